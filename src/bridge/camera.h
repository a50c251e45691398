// The camera worker: watches one registered camera.
//
// Its owner (the Manager, through `CameraHost`, camera_host.h) makes a
// `Camera` for a camera record (`newCamera`, state "starting") and starts
// it; `Start` runs three loops side by side, each on a thread the worker
// owns: the device heartbeat (`heartbeatLoop`), the live loop (`liveLoop`)
// and the detection loop (`detectLoop`), all under the worker's own
// cancellation context. `Stop(reason)` cancels that context, waits until all
// three loops have returned and then sets the state to the reason; it is
// idempotent and safe on a worker that was never started. A worker is
// started at most once (a restart makes a new one; `Start` after `Stop` does
// nothing).
//
// Locking. `mu_` protects the worker's fields (`CameraFields`) and its copy
// of the camera record; it is a leaf lock, held only for short reads and
// writes (the event snapshot may be encoded under it), never while a request,
// a child process or another lock is waited for. Every change of the fields
// goes through `set`. The record copy is replaced only by the Manager
// (`setRecord`, called while the Manager holds its own mutex: order
// Manager::mu_ -> Camera::mu_); the worker never takes the Manager's mutex:
// it sees its owner only through the host interface, and hands the calls
// that take that mutex (`ownerRemoved`, `reRegister`) to a task of the host's.
// `lifeMu_` serialises Start and Stop and is never taken under `mu_`.
//
// Background work that must outlive `Stop` (event posts, clip uploads) runs
// through `host().spawn(...)`, holding `shared_from_this()` and bounded by
// its own deadline and by the host's lifetime; it may still update
// `lastEvent`, `lastEventT`, `events` and `clipBusy` after `Stop`, never
// `state`.
//
// Failures. Each loop reports its failures as values; an exception that
// escapes one anyway (a library's, an allocation's) is caught where its
// thread begins: it is logged, the worker shows "reconnecting" with the
// exception's text, and that loop runs again after the reconnect delay
// (3 s, doubling up to 96 s), so the program and the other loops go on.
// A loop whose thread cannot be made (the host makes them, `startThread`)
// fails the start instead: no worker runs half of its loops.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <type_traits>
#include <utility>

#include <fmt/format.h>

#include "api.h"
#include "camera_host.h"
#include "config.h"
#include "context.h"
#include "ffmpeg.h"
#include "jsonx.h"
#include "probe.h"
#include "log.h"
#include "text.h"
#include "thread_annotations.h"

namespace nb {

// One camera's entry in the state record; JSON members in declaration order.
struct CameraStatus {
  std::string Ref;
  std::string Name;
  std::string Brand;
  std::string Model;
  std::string Host;
  std::string DeviceID;
  std::string State;
  std::string Error;
  StreamInfo Info;
  // Detection reads the camera's sub stream; false when the camera has none
  // and the main stream (often 1080p or more) is decoded instead.
  bool SubStream = false;
  bool Armed = false;
  std::string Plan;
  int Viewers = 0;
  bool Live = false;
  std::string LastEvent;
  int64_t LastAt = 0;  // ms since the Unix epoch, 0 for none
  int64_t Events = 0;
  bool Removed = false;
  bool Enabled = false;
  std::vector<std::string> Detect;  // object kinds the cloud asks for (last device heartbeat)
  bool Preview = false;             // a preview picture is there (GET .../snapshot)

  ojson toJSON() const;
};

// The worker's mutable fields, protected by Camera::mu_.
struct CameraFields {
  std::string state = "starting";  // starting, streaming, reconnecting, error, stopped, removed
  std::string lastErr;             // empty while frames arrive
  Clock::time_point lastFrame{};   // last frame read by the detection loop; epoch before the first
  StreamInfo info;                 // from the last successful probe
  DeviceBeat beat;                 // last successful device heartbeat reply
  bool beatOK = false;             // a device heartbeat has succeeded (never cleared)
  int viewers = 0;                 // live viewers present (live loop)
  bool live = false;               // live publisher running (live loop)
  std::string lastEvent;           // label of the last event the cloud stored
  std::chrono::system_clock::time_point lastEventT{};  // when it was stored; epoch before the first
  int64_t events = 0;                                  // events stored since this worker was made
  std::map<std::string, int> hits;                     // consecutive detection runs per kind
  std::map<std::string, Clock::time_point> sent;       // last event sent per kind
  bool clipBusy = false;                               // a clip is being recorded
  std::shared_ptr<const std::string> preview;          // small JPEG of a recent frame (previewJPEG); null before one
  Clock::time_point previewAt{};                       // when it was made
};

// Always owned by a shared_ptr (newCamera): work that outlives Stop keeps
// the worker alive with shared_from_this().
class Camera : public std::enable_shared_from_this<Camera> {
 public:
  // newCamera: a worker for the record in the state "starting".
  Camera(CameraHost& host, CameraConfig cfg);
  // Stops the worker (reason "stopped") when it is still running.
  ~Camera();
  Camera(const Camera&) = delete;
  Camera& operator=(const Camera&) = delete;

  // Starts the three loops and returns at once. When a loop's thread cannot
  // be made, the loops already running are ended again, the worker is
  // stopped in the state "error" (the reason as its error) and the reason
  // is returned; the owner starts a new worker later.
  Result<void> Start() NB_EXCLUDES(lifeMu_);
  // Cancels the loops, waits until all have returned, then sets state to
  // `reason`, live to false and viewers to 0.
  void Stop(std::string_view reason) NB_EXCLUDES(lifeMu_, mu_);
  // True once started and all loops have returned (or never started and stopped).
  bool done() const NB_EXCLUDES(lifeMu_);

  // The status entry of the state record, filled in one step under mu_.
  CameraStatus Status() const NB_EXCLUDES(mu_);

  // Runs fn(CameraFields&) with mu_ held and returns its result.
  template <class F>
  decltype(auto) set(F&& fn) NB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return std::forward<F>(fn)(f_);
  }
  template <class F>
  decltype(auto) read(F&& fn) const NB_EXCLUDES(mu_) {
    MutexLock lock(mu_);
    return std::forward<F>(fn)(static_cast<const CameraFields&>(f_));
  }

  // The latest preview picture (see previewJPEG), or null before the first.
  std::shared_ptr<const std::string> preview() const NB_EXCLUDES(mu_);

  // The device credential in clear (from the record copy).
  std::string credential() const NB_EXCLUDES(mu_);
  // Sub stream when there is one, else main; with the user name and password put in.
  std::string detectURL() const NB_EXCLUDES(mu_);
  // Sub stream when there is one and live quality is not "main"; else main;
  // with the user name and password put in.
  std::string liveURL() const NB_EXCLUDES(mu_);
  // The camera's reference (never changes).
  const std::string& ref() const { return ref_; }
  std::string name() const NB_EXCLUDES(mu_);
  // A copy of the worker's camera record.
  CameraConfig record() const NB_EXCLUDES(mu_);
  // The Manager replaces the record copy after changing the record.
  void setRecord(const CameraConfig& cfg) NB_EXCLUDES(mu_);

  // One log line: "[name] " followed by the formatted text. The name may
  // come from the cloud or a camera: it is cut and made one line (logSafe).
  template <class... A>
  void logf(fmt::format_string<A...> f, A&&... a) const NB_EXCLUDES(mu_) {
    logLine(fmt::format("[{}] ", logSafe(name())) + fmt::format(f, std::forward<A>(a)...));
  }

  CameraHost& host() const { return host_; }
  API& api() const { return host_.api(); }
  const std::shared_ptr<Detector>& detector() const { return host_.detector(); }
  double detectFPS() const { return host_.detectFPS(); }
  const std::string& liveQuality() const { return host_.liveQuality(); }

  // The three loops; each returns when ctx ends (the heartbeat also when it
  // hands the camera back to its host).
  void heartbeatLoop(const Ctx& ctx);
  void detectLoop(const Ctx& ctx);  // camera_detect.cpp
  void liveLoop(const Ctx& ctx);    // camera_live.cpp

 private:
  // The body of one loop's thread: runs `loop` until it returns, again
  // after the reconnect delay each time an exception escapes it (see
  // "Failures" above).
  void runLoop(std::string_view what, const Ctx& ctx, void (Camera::*loop)(const Ctx&));

  CameraHost& host_;
  const std::string ref_;

  mutable Mutex mu_;
  CameraConfig cfg_ NB_GUARDED_BY(mu_);
  CameraFields f_ NB_GUARDED_BY(mu_);

  mutable Mutex lifeMu_;
  bool started_ NB_GUARDED_BY(lifeMu_) = false;
  bool stopped_ NB_GUARDED_BY(lifeMu_) = false;
  std::function<void()> cancel_ NB_GUARDED_BY(lifeMu_);
  std::jthread loops_[3] NB_GUARDED_BY(lifeMu_);
};

// newCamera.
std::shared_ptr<Camera> newCamera(CameraHost& host, const CameraConfig& cfg);

}  // namespace nb
