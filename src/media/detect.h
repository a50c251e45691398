// Object detector: finds people, vehicles and animals in one video frame
// with a YOLOX model (input "images" [1, 3, 416, 416] float, B/G/R planes with
// values 0..255; output "output" [1, N, 85]) run through ONNX Runtime.
//
// Frames are packed 24-bit RGB: width × height pixels, rows top to bottom,
// three bytes red, green, blue per pixel, no row padding.
//
// Only the 13 classes of the class map are ever reported. Results are at most
// 20 detections, best score first, with boxes as fractions of the frame.
//
// Two sessions of the same model: one with the pool of the detector's
// thread count, one with a single thread. A run that fewer than
// kDetectPoolQueue callers wait behind (a camera's runs are hundreds of
// milliseconds apart, and eight cameras with motion rarely meet) takes the
// single-threaded session, whose processor time is the work alone; the
// pool's threads cost about twice that per run, on waking and waiting.
// While callers queue deeper (many cameras with motion at once) each run
// takes the pool, which empties the queue sooner. The two sessions gave
// bit-identical outputs on every held picture, and the tests hold their
// detections equal: what is detected does not depend on the session that
// ran. The second session costs about 14 MB resident with the nano model
// (its memory arena and the prepared weights); with one thread there is
// only the one session.
//
// Locking: one Detector serves every camera; its mutex serialises whole
// detections (the input buffer is shared), so concurrent callers queue.
// The count of waiting callers is an atomic, raised before the mutex is
// taken and lowered once it is held.
// decodeYOLOX, iou and prepareInput are pure functions.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "ort.h"
#include "thread_annotations.h"

namespace nb {

// One detected object. Box edges are fractions of the frame, 0 to 1.
struct Detection {
  std::string Kind;   // "person", "vehicle" or "animal"
  std::string Label;  // class label such as "car"
  double Score = 0;   // objectness × class probability
  double X = 0, Y = 0, W = 0, H = 0;

  bool operator==(const Detection&) const = default;
};

// One entry of the class map: COCO class index (model output order) → kind, label.
struct DetectClass {
  int index;
  std::string_view kind;
  std::string_view label;
};
// The 13 reported classes, in class-index order.
const std::array<DetectClass, 13>& classMap();

// Model input side and sizes.
inline constexpr int kDetectInput = 416;
inline constexpr size_t kDetectPlane = size_t(kDetectInput) * kDetectInput;  // 173,056
inline constexpr size_t kDetectInputLen = 3 * kDetectPlane;                   // 519,168
inline constexpr int kDetectRowLen = 85;
inline constexpr int kDetectMaxResults = 20;
inline constexpr double kDetectNMS = 0.45;

inline constexpr int kDetectPoolQueue = 2;  // callers waiting behind a run that send it to the pool

// How many runs took each session so far (for tests and benchmarks).
struct DetectorRuns {
  uint64_t single = 0;  // the single-threaded session
  uint64_t pool = 0;    // the pool-sized session
};

class Detector {
 public:
  // Use NewDetector. `pool` serves a run with at least kDetectPoolQueue
  // callers waiting behind it, `single` (one intra-op thread) every other
  // run. Without `single` every run takes `pool`.
  explicit Detector(std::shared_ptr<OrtSession> pool, std::shared_ptr<OrtSession> single = nullptr);
  Detector(const Detector&) = delete;
  Detector& operator=(const Detector&) = delete;

  // Finds objects scoring at least `minScore` in `frame` (width × height RGB,
  // at least width × height × 3 bytes; a smaller frame or a size below 1 is
  // refused with an error). Runtime errors pass through; an output that is
  // not [*, *, 85] gives the coded error "unexpected detection model output".
  Result<std::vector<Detection>> Detect(std::span<const uint8_t> frame, int width, int height, double minScore);

  // The runs so far per session.
  DetectorRuns Runs();

 private:
  std::shared_ptr<OrtSession> pool_;
  std::shared_ptr<OrtSession> single_;  // null: pool_ serves every run
  // Callers in Detect that have not yet taken mu_.
  std::atomic<int> waiting_{0};
  Mutex mu_;
  DetectorRuns runs_ NB_GUARDED_BY(mu_);
  // kDetectInputLen floats, rewritten for every frame under mu_ (the
  // analysis cannot follow a unique_ptr's pointee).
  std::unique_ptr<float[]> buf_;
  int padW_ NB_GUARDED_BY(mu_) = 0;  // frame size whose padding buf_ holds (0: none yet)
  int padH_ NB_GUARDED_BY(mu_) = 0;
};

// Creates the sessions of the model (input "images", output "output"): one
// with `threads` intra-op threads (whose pool waits as `wait` says, ort.h)
// and, when `threads` is above 1, one with a single thread; then allocates
// the input buffer. Session errors are returned unchanged.
Result<std::shared_ptr<Detector>> NewDetector(const std::string& modelPath, int threads,
                                              OrtPoolWait wait = OrtPoolWait::Sleep);

// What the program's entry needs at start: the detector (null when it could
// not be made), its error text (empty on success) and the log line to write:
// "detection ready (<model file name>, <n> threads)" or "detection is OFF: <error>".
// A runtime library that cannot be loaded and a model file that is not there
// give errors that say what to do.
struct DetectorStart {
  std::shared_ptr<Detector> detector;
  std::string error;
  std::string logLine;
};
DetectorStart StartDetector(const std::string& modelPath, int threads);
// Detector threads for this machine: half the logical processors this
// process may run on, at least 1 and at most 4.
int DetectorThreads();
// The rule itself for `logicalProcessors` processors.
int detectorThreads(int logicalProcessors);

// --- Building blocks, exposed for tests, fuzzing and benchmarks ---

// Candidate box in pixels of the caller's frame.
struct DetectBox {
  int cls = 0;
  double score = 0;
  double x1 = 0, y1 = 0, x2 = 0, y2 = 0;
};

// Writes the model input for `frame` into `buf` (kDetectInputLen floats):
// nearest-neighbour resize keeping the aspect ratio, top-left placement,
// padding 114, planes blue, green, red. Returns the scale used. With
// `padded`, `buf` already holds the padding for a frame of this size (from
// the previous call) and only the picture area is written.
double prepareInput(const uint8_t* frame, int width, int height, float* buf, bool padded = false);

// Decodes YOLOX output rows (85 values each; `rows` of them in `out`) into
// at most 20 detections: objectness gate, best mapped class, per-class
// suppression above 0.45 IoU, clamping, and the 1 % size filter.
std::vector<Detection> decodeYOLOX(std::span<const float> out, int64_t rows, int width, int height, double scale,
                                   double minScore);

// Intersection over union of two boxes given by their corners.
double iou(const DetectBox& a, const DetectBox& b);

}  // namespace nb
