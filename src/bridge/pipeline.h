// The camera pipeline from frame to event: the rules of the detection loop
// (frame size and rate, the ffmpeg arguments, the motion gate and detector
// spacing, sensitivity, reconnection delays), the event decision with its
// JPEG snapshot, and clip recording.
//
// The worker side lives in camera_detect.cpp (the loop), camera_event.cpp
// (handleDetections, sendEvent, snapshots) and camera_clip.cpp (recordClip).
// Everything else here is a pure function or a small value type, so the
// rules can be tested without a camera, a cloud or a detector.
//
// Background work. An event post (30 s deadline) and the clip that may
// follow it (60 s deadline) run on a task of the worker's host
// (`CameraHost::spawn`, the Manager's), holding the worker alive with a
// shared pointer. They are not ended by the worker's Stop, but their
// contexts derive from the host's lifetime (`CameraHost::lifetime`): the
// Manager's Shutdown ends them at once (the post unsent, the clip child
// killed and its file deleted, each said in one log line) and joins them.
//
// Locking. `handleDetections` takes the worker's mutex once for the whole
// per-kind decision, snapshot encoding included; `recordClip` takes it only
// to test and set `clipBusy`, to read the stream size and to clear the flag.
// `decideEvents` and the other functions here take no lock.
//
// Test instrumentation (the pipeline observer, the stream guard) reaches the
// loop and the clip through the worker's host (camera_host.h); nothing here
// is process-wide.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "api.h"
#include "context.h"
#include "detect.h"
#include "errors.h"
#include "sys.h"
#include "ffmpeg.h"

namespace nb {

class Camera;

// ---- detection loop rules ----------------------------------------------------

inline constexpr int kFrameMaxW = 960;
inline constexpr int kFrameMaxH = 540;
inline constexpr double kMotionShare = 0.004;  // a frame "moves" above this share
inline constexpr auto kMotionHold = std::chrono::seconds(3);
inline constexpr auto kDetectSpacing = std::chrono::milliseconds(450);
inline constexpr auto kFrameWatchdog = std::chrono::seconds(20);
inline constexpr auto kFirstRetry = std::chrono::seconds(3);
inline constexpr auto kEventCooldown = std::chrono::seconds(61);
inline constexpr auto kEventDeadline = std::chrono::seconds(30);
inline constexpr auto kClipDeadline = std::chrono::seconds(60);
inline constexpr size_t kSnapshotLimit = 296960;  // 290 KiB
inline constexpr size_t kClipMin = 1024;
inline constexpr size_t kClipMax = 8388608;  // 8 MiB

// The detection frame size for a probed W x H stream (at most 960 x 540).
Size frameSize(int w, int h);
// DetectFPS as used: 4 when it is 0 or less or more than 10.
double effectiveFPS(double detectFPS);
// "fps=4.0,scale=960:540"
std::string detectFilter(double fps, int w, int h);
// The whole argument list after the ones ffmpegCmd puts first.
std::vector<std::string> detectArgs(const std::string& url, double fps, int w, int h);
// The cloud's sensitivity as used: 0.6 when below 0.3 or above 0.9.
double effectiveSensitivity(double s);
// The next reconnection delay after `d`: doubled while below 60 s.
Clock::duration nextRetryDelay(Clock::duration d);

// The motion gate and detector spacing of one attempt.
struct DetectGate {
  Clock::time_point lastMotion{};  // zero: no motion yet
  Clock::time_point lastRun{};     // zero: no detector run yet
  bool moved = false;              // a motion was seen in this attempt
  bool ran = false;                // the detector ran in this attempt

  // Records the motion share of a frame read at `now`.
  void motion(Clock::time_point now, double share);
  // True when the detector is due at `now` (recent motion, spacing kept).
  bool due(Clock::time_point now) const;
  void run(Clock::time_point now) {
    lastRun = now;
    ran = true;
  }
};

// Reads exactly buf.size() bytes from fd. Success, or an error whose message
// is "EOF" (nothing read) or "unexpected EOF" (a partial frame), or the read
// error. When `deadline` passes before the frame is whole, `onTimeout` is
// called once (it ends the child, so the read then fails).
Status readFrame(int fd, std::span<uint8_t> buf, Clock::time_point deadline, const std::function<void()>& onTimeout);

// ---- event decision ---------------------------------------------------------

// A reference point inside at least one zone (edges included).
bool inZones(const Detection& d, const std::vector<Zone>& zones);

// What the decision keeps between runs (a worker's `hits` and `sent`).
struct DecisionState {
  std::map<std::string, int>& hits;
  std::map<std::string, Clock::time_point>& sent;
};

// One event to send.
struct EventPlan {
  std::string kind;
  Detection best;                  // label and score of the event
  std::vector<Detection> boxes;    // every passing detection of the kind
};

// The per-kind decision of one detector run; updates hits and sent.
std::vector<EventPlan> decideEvents(DecisionState st, const std::vector<Detection>& dets, double sensitivity,
                                    const Settings& settings, bool armed, Clock::time_point now);

// ---- snapshot -----------------------------------------------------------------

// Draws the boxes into an RGBA picture (3-pixel outline, colour 255,196,0).
void drawBoxes(std::vector<uint8_t>& rgba, int w, int h, const std::vector<Detection>& dets);
// Encodes RGBA as a baseline JPEG at `quality`; nullopt on failure.
using JPEGEncoder = std::function<std::optional<std::string>(const std::vector<uint8_t>& rgba, int w, int h,
                                                             int quality)>;
std::optional<std::string> encodeJPEG(const std::vector<uint8_t>& rgba, int w, int h, int quality);
// The snapshot: quality 82, then 65, then 50, the first under 296,960 bytes;
// empty when none is. `enc` replaces the encoder (tests).
std::string snapshotJPEG(std::span<const uint8_t> frame, int w, int h, const std::vector<Detection>& dets,
                         const JPEGEncoder& enc = nullptr);

// The preview the setup page shows of a camera: the frame cut down to at
// most kPreviewMaxW pixels wide (aspect kept, nearest pixel), quality 70;
// empty when it cannot be encoded. Made at most every kPreviewEvery.
inline constexpr int kPreviewMaxW = 320;
inline constexpr auto kPreviewEvery = std::chrono::seconds(5);
std::string previewJPEG(std::span<const uint8_t> frame, int w, int h, const JPEGEncoder& enc = nullptr);

// ---- clip --------------------------------------------------------------------

// The clip's ffmpeg arguments (after the ones ffmpegCmd puts first).
std::vector<std::string> clipArgs(const std::string& url, int w, int h, const std::string& path);
// A new empty "nadrel-clip-*.mp4" (mode 0600) in `dir`: its full path, and
// the open file holding an exclusive lock (flock) on it. The lock marks the
// clip as in use for as long as the handle lives, and ends with the process
// however it ends.
struct ClipFile {
  std::string path;
  Fd lock;
};
Result<ClipFile> makeClipFile(const std::string& dir);
// Deletes the "nadrel-clip-*.mp4" files in `dir` that belong to this user,
// are older than a few seconds and that no process holds locked: the clips
// of a bridge that was killed. Returns how many were deleted.
int sweepClipFiles(const std::string& dir);
// True when a clip of that many bytes is uploaded.
inline bool clipSizeOK(uint64_t n) { return n >= kClipMin && n <= kClipMax; }

// ---- worker operations (camera_event.cpp, camera_clip.cpp) ----------------------

// The event decision for one detector run, on the detection loop's task.
void handleDetections(Camera& cam, std::span<const uint8_t> frame, int w, int h, const std::vector<Detection>& dets,
                      double sensitivity, const Settings& settings, bool armed);
// Posts one event (30 s deadline, ended early by the host's lifetime) and
// records the clip that may follow.
void sendEvent(Camera& cam, const std::string& kind, const std::string& label, double score,
               const std::string& snapshot, bool premium);
// Records an 8-second clip and uploads it under eventID (60 s deadline,
// ended early by the host's lifetime).
void recordClip(Camera& cam, const std::string& eventID);

// One detection attempt of the loop: the reason it ended.
Status detectAttempt(Camera& cam, const Ctx& ctx);

}  // namespace nb
