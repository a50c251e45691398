/*
 * Takes an RGB frame to a list of labelled boxes: Detect validates the frame, picks a session, has
 * prepareInput fill the shared input buffer, runs the model and passes the raw rows to
 * decodeYOLOX. The scale returned by prepareInput must reach decodeYOLOX unchanged, since it maps
 * model pixels back to frame pixels. Input buffer, remembered padding size and run counters belong
 * together under the detector's mutex. StartDetector sits on top and turns each failure to build a
 * detector into text instead of an error value.
 */
#include "detect.h"
#include "files.h"
#include "sys.h"

#include <algorithm>
#include <cmath>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

namespace nb {

namespace {

constexpr float kPadding = 114.0f;
// The order matters: decodeYOLOX walks the output rows grid by grid in this sequence.
constexpr int kStrides[] = {8, 16, 32};

constexpr std::array<DetectClass, 13> kClassMap{{
    {0, "person", "person"},
    {1, "vehicle", "bicycle"},
    {2, "vehicle", "car"},
    {3, "vehicle", "motorcycle"},
    {5, "vehicle", "bus"},
    {7, "vehicle", "truck"},
    {14, "animal", "bird"},
    {15, "animal", "cat"},
    {16, "animal", "dog"},
    {17, "animal", "horse"},
    {18, "animal", "sheep"},
    {19, "animal", "cow"},
    {21, "animal", "bear"},
}};

const DetectClass* classOf(int cls) {
  for (const auto& c : kClassMap)
    if (c.index == cls) return &c;
  return nullptr;
}

// A NaN fails both comparisons and comes back as NaN, which the size filter in decodeYOLOX relies
// on.
double clamp01(double v) { return v < 0 ? 0 : (v > 1 ? 1 : v); }

// float(v) for every byte value: a lookup instead of an int-to-float
// conversion per channel, whose false register dependency serialises the loop.
struct ByteFloats {
  float v[256];
};
constexpr ByteFloats makeByteFloats() {
  ByteFloats t{};
  for (int i = 0; i < 256; i++) t.v[i] = float(i);
  return t;
}
constexpr ByteFloats kByteFloat = makeByteFloats();

}  // namespace

const std::array<DetectClass, 13>& classMap() { return kClassMap; }

double prepareInput(const uint8_t* frame, int width, int height, float* buf, bool padded) {
  // The smaller ratio wins, so the whole picture fits: 640x480 gives 0.65, a 416x312 picture and
  // 104 padding rows below it.
  const double scale = std::min(double(kDetectInput) / height, double(kDetectInput) / width);
  // Truncation toward zero; never more than the input side (guards rounding).
  const int sw = std::min(kDetectInput, int(width * scale));
  // Can be 0 for an extremely flat frame (1000x1 gives int(0.416)); the row loop is then skipped
  // and the last fill greys the whole planes.
  const int sh = std::min(kDetectInput, int(height * scale));
  float* blue = buf;
  float* green = buf + kDetectPlane;
  float* red = buf + 2 * kDetectPlane;
  // Source columns depend only on the target column: work them out once per call.
  int cols[kDetectInput];
  // Holds byte offsets, hence the factor 3; the clamp keeps a rounded-up quotient inside the row.
  for (int i = 0; i < sw; i++) cols[i] = std::min(width - 1, int(i / scale)) * 3;
  // Every element is written once: the picture top-left, the padding grey
  // to its right and below (rather than filling all 2 MB first). With
  // `padded`, the padding of this very size is already there.
  for (int j = 0; j < sh; j++) {
    const int sy = std::min(height - 1, int(j / scale));
    const uint8_t* row = frame + size_t(sy) * size_t(width) * 3;
    const size_t o = size_t(j) * kDetectInput;
    for (int i = 0; i < sw; i++) {
      const uint8_t* p = row + cols[i];
      blue[o + i] = kByteFloat.v[p[2]];
      green[o + i] = kByteFloat.v[p[1]];
      red[o + i] = kByteFloat.v[p[0]];
    }
    if (!padded)
      for (float* plane : {blue, green, red}) std::fill(plane + o + sw, plane + o + kDetectInput, kPadding);
  }
  if (!padded)
    for (float* plane : {blue, green, red})
      std::fill(plane + size_t(sh) * kDetectInput, plane + kDetectPlane, kPadding);
  return scale;
}

double iou(const DetectBox& a, const DetectBox& b) {
  // Without the floor at 0, boxes apart on both axes would multiply two negative lengths into a
  // positive overlap.
  const double ow = std::max(0.0, std::min(a.x2, b.x2) - std::max(a.x1, b.x1));
  const double oh = std::max(0.0, std::min(a.y2, b.y2) - std::max(a.y1, b.y1));
  const double inter = ow * oh;
  const double uni = (a.y2 - a.y1) * (a.x2 - a.x1) + (b.y2 - b.y1) * (b.x2 - b.x1) - inter;
  // Written negated so that a NaN union also gives 0, as does a pair of empty boxes, and nothing
  // is divided by zero.
  if (!(uni > 0)) return 0;
  return inter / uni;
}

std::vector<Detection> decodeYOLOX(std::span<const float> out, int64_t rows, int width, int height, double scale,
                                   double minScore) {
  // Never read past the values actually handed over.
  rows = std::min<int64_t>(rows, int64_t(out.size() / kDetectRowLen));
  std::vector<DetectBox> cands;
  // Runs on across all three grids, 52x52 + 26x26 + 13x13 = 3549 cells, and advances for rejected
  // cells too; otherwise later rows would be paired with the wrong cell.
  int64_t k = 0;
  for (int stride : kStrides) {
    const int grid = kDetectInput / stride;
    for (int gy = 0; gy < grid && k < rows; gy++) {
      for (int gx = 0; gx < grid && k < rows; gx++, k++) {
        const float* r = out.data() + size_t(k) * kDetectRowLen;
        const double obj = r[4];
        if (obj < minScore) continue;
        int best = -1;
        double bestScore = 0;
        // Only mapped classes compete, so a stronger unmapped class does not hide a mapped one.
        // NaN scores never win the comparison, which also keeps them out of the sort below.
        for (const auto& c : kClassMap) {
          const double s = double(r[5 + c.index]) * obj;
          if (s > bestScore) {
            bestScore = s;
            best = c.index;
          }
        }
        if (best < 0 || bestScore < minScore) continue;
        // Offsets are in cells and sizes are logarithms of cells. With stride 8, scale 0.5, gx 10,
        // r[0] 0.5 and r[2] 0, the centre is 10.5 * 8 / 0.5 = 168 and the half width 8, so x runs
        // from 160 to 176.
        const double cx = (gx + double(r[0])) * stride / scale;
        const double cy = (gy + double(r[1])) * stride / scale;
        const double hw = std::exp(double(r[2])) * stride / scale * 0.5;
        const double hh = std::exp(double(r[3])) * stride / scale * 0.5;
        cands.push_back({best, bestScore, cx - hw, cy - hh, cx + hw, cy + hh});
      }
    }
  }

  // Suppression below is greedy and needs the best box first: a candidate is compared only with
  // boxes already kept.
  std::sort(cands.begin(), cands.end(), [](const DetectBox& a, const DetectBox& b) { return a.score > b.score; });

  std::vector<DetectBox> kept;
  kept.reserve(kDetectMaxResults);
  for (const auto& c : cands) {
    if (kept.size() >= size_t(kDetectMaxResults)) break;
    bool suppressed = false;
    for (const auto& k2 : kept) {
      // Two 10x10 boxes of one class shifted by 3 overlap 70 / 130 = 0.54, and the weaker goes;
      // shifted by 4, 60 / 140 = 0.43, both stay.
      if (k2.cls == c.cls && iou(k2, c) > kDetectNMS) {
        suppressed = true;
        break;
      }
    }
    if (!suppressed) kept.push_back(c);
  }

  std::vector<Detection> res;
  res.reserve(kept.size());
  for (const auto& b : kept) {
    // Clamped before measuring, so the size filter judges only the part inside the frame.
    const double l = clamp01(b.x1 / width), t = clamp01(b.y1 / height);
    const double rr = clamp01(b.x2 / width), bt = clamp01(b.y2 / height);
    const double w = rr - l, h = bt - t;
    // A NaN size fails this test too and is dropped.
    if (!(w >= 0.01) || !(h >= 0.01)) continue;
    // Never null: b.cls was taken from kClassMap.
    const DetectClass* cls = classOf(b.cls);
    res.push_back(Detection{std::string(cls->kind), std::string(cls->label), b.score, l, t, w, h});
  }
  return res;
}

Detector::Detector(std::shared_ptr<OrtSession> pool, std::shared_ptr<OrtSession> single)
    : pool_(std::move(pool)), single_(std::move(single)), buf_(std::make_unique<float[]>(kDetectInputLen)) {}

Result<std::shared_ptr<Detector>> NewDetector(const std::string& modelPath, int threads, OrtPoolWait wait) {
  auto pool = newORTSession(modelPath, "images", "output", threads, wait);
  if (!pool) return fail(pool.error());
  std::shared_ptr<OrtSession> single;
  // With one thread `single` stays null, which Detect reads as "use the pool session for every
  // run".
  if (threads > 1) {
    auto one = newORTSession(modelPath, "images", "output", 1, wait);
    if (!one) return fail(one.error());
    single = std::move(*one);
  }
  return std::make_shared<Detector>(std::move(*pool), std::move(single));
}

DetectorRuns Detector::Runs() {
  // Waits for a detection in progress, as Detect holds the mutex throughout.
  MutexLock lock(mu_);
  return runs_;
}

Result<std::vector<Detection>> Detector::Detect(std::span<const uint8_t> frame, int width, int height,
                                                double minScore) {
  // Dividing the byte count avoids overflow in width * height * 3, and the size tests come first
  // so the divisor is never 0. For 640x480, 921600 bytes give exactly 480 rows; one byte less
  // gives 479 and is refused.
  if (width < 1 || height < 1 || uint64_t(frame.size()) / 3 / uint64_t(width) < uint64_t(height))
    return fail(errorf("detect: frame of {} bytes is too small for {}x{}", frame.size(), width, height));
  waiting_.fetch_add(1, std::memory_order_relaxed);
  MutexLock lock(mu_);
  // Whoever arrived after this caller and has not run yet is waiting now.
  const int behind = waiting_.fetch_sub(1, std::memory_order_relaxed) - 1;
  // If the counter stood at 3 including this caller, two remain behind it and the run takes the
  // pool.
  const bool onPool = !single_ || behind >= kDetectPoolQueue;
  OrtSession& sess = onPool ? *pool_ : *single_;
  (onPool ? runs_.pool : runs_.single)++;
  // The runtime only reads the buffer, so the grey padding of the previous
  // frame is still in place when the size has not changed.
  const bool padded = width == padW_ && height == padH_;
  const double scale = prepareInput(frame.data(), width, height, buf_.get(), padded);
  // Recorded even if the run then fails, because the buffer already holds this size's padding. The
  // initial 0 matches no accepted frame, so the first call always writes it.
  padW_ = width;
  padH_ = height;
  static constexpr int64_t kShape[] = {1, 3, kDetectInput, kDetectInput};
  auto out = sess.run(std::span<const float>(buf_.get(), kDetectInputLen), kShape);
  if (!out) return fail(out.error());
  if (out->shape.size() != 3 || out->shape[2] != kDetectRowLen) return failCode("unexpected detection model output");
  return decodeYOLOX(out->values, out->shape[1], width, height, scale, minScore);
}

// 1 processor gives 1, 6 give 3, 16 give 4.
int detectorThreads(int logical) { return std::clamp(logical / 2, 1, 4); }

int DetectorThreads() { return detectorThreads(sys::logicalProcessors()); }

DetectorStart StartDetector(const std::string& modelPath, int threads) {
  DetectorStart s;
  // The two pieces a PC most often lacks are named with what to do, before
  // the runtime's own words.
  std::error_code ec;
  // The runtime is tried before the model file, so with both absent the runtime's error is the one
  // reported.
  if (auto rt = loadORT(); !rt) {
    s.error = fmt::format("{}; {}", rt.error().message(), ortLibraryRemedy(rt.error()));
  } else if (!std::filesystem::is_regular_file(modelPath, ec)) {
    s.error = fmt::format("detection model {} not found: put the model file there or name one with -model", modelPath);
  } else if (auto det = NewDetector(modelPath, threads); !det) {
    s.error = det.error().message();
  } else {
    s.detector = std::move(*det);
  }
  if (!s.detector) {
    s.logLine = fmt::format("detection is OFF: {}", s.error);
    return s;
  }
  s.logLine = fmt::format("detection ready ({}, {} threads)",
                          pathText(fsPath(modelPath).filename()), threads);
  return s;
}

}  // namespace nb
