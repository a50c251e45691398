// The camera worker: lifecycle, status, stream addresses and the device
// heartbeat. The detection loop is in camera_detect.cpp, the live loop in
// camera_live.cpp.
#include "camera.h"

#include <chrono>

#include <exception>

#include "brands.h"
#include "pipeline.h"
#include "repeat_log.h"
#include "sys.h"

namespace nb {

using namespace std::chrono_literals;

// Members are initialised in declaration order, so ref_ has to be declared before cfg_: it reads
// cfg.Ref, which the move may empty.
Camera::Camera(CameraHost& host, CameraConfig cfg) : host_(host), ref_(cfg.Ref), cfg_(std::move(cfg)) {}

std::shared_ptr<Camera> newCamera(CameraHost& host, const CameraConfig& cfg) {
  return std::make_shared<Camera>(host, cfg);
}

// The loops watch the context, not the jthread's stop token, so the join in the jthread destructor
// alone would not end them. Stop cancels the context first. lifeMu_ is released before the call
// because Stop takes it again.
Camera::~Camera() {
  bool running;
  {
    MutexLock lock(lifeMu_);
    running = started_ && !stopped_;
  }
  if (running) Stop("stopped");
}

Result<void> Camera::Start() {
  MutexLock lock(lifeMu_);
  if (started_ || stopped_) return {};  // a worker runs at most once
  started_ = true;
  // A fresh root context: the worker's life is not tied to its caller's.
  auto [ctx, cancel] = withCancel(background());
  cancel_ = cancel;
  struct Loop {
    const char* thread;
    std::string_view what;
    void (Camera::*run)(const Ctx&);
  };
  static constexpr Loop kLoops[] = {{"cam-heartbeat", "heartbeat loop", &Camera::heartbeatLoop},
                                    {"cam-live", "live loop", &Camera::liveLoop},
                                    {"cam-detect", "detection loop", &Camera::detectLoop}};
  static_assert(std::size(kLoops) == std::extent_v<decltype(loops_)>);
  for (size_t i = 0; i < std::size(kLoops); ++i) {
    const Loop& l = kLoops[i];
    try {
      loops_[i] = host_.startThread([this, ctx, &l] {
        sys::nameThisThread(l.thread);
        runLoop(l.what, ctx, l.run);
      });
    } catch (const std::exception& e) {  // std::system_error: no thread to be had now
      // Not half a worker: the loops already running end again.
      stopped_ = true;
      cancel_();
      for (auto& t : loops_) {
        if (t.joinable()) t.join();
      }
      std::string why = fmt::format("no thread for the {}: {}", l.what, e.what());
      set([&](CameraFields& f) {
        f.state = "error";
        f.lastErr = why;
      });
      return fail(Error::msg(why));
    }
  }
  return {};
}

// Keeps one loop alive across exceptions. A normal return of the loop ends its thread for good; an
// exception puts the camera in "reconnecting", waits and calls the loop again from its beginning,
// so the loop's local state is lost.
void Camera::runLoop(std::string_view what, const Ctx& ctx, void (Camera::*loop)(const Ctx&)) {
  Clock::duration delay = kFirstRetry;
  for (;;) {
    std::string why;
    try {
      (this->*loop)(ctx);
      return;
    } catch (const std::exception& e) {
      why = e.what();
    } catch (...) {
      why = "unknown exception";
    }
    if (ctx->done()) {  // stopped meanwhile: nothing to retry
      logf("{}: unexpected error: {}", what, why);
      return;
    }
    set([&](CameraFields& f) {
      f.state = "reconnecting";
      f.lastErr = why;
    });
    logf("{}: unexpected error: {} (retry in {})", what, why, fmtDuration(delay));
    // True means the context ended during the wait, so Stop need not sit out the delay.
    if (ctx->sleep(delay)) return;
    delay = nextRetryDelay(delay);
  }
}

// Cancels first, then joins, since a join before the cancel would wait for loops that have no
// reason to end. It must not run on one of the three loops, which would be joining itself. A
// second call finds nothing to join but still replaces the state with its own reason.
void Camera::Stop(std::string_view reason) {
  {
    // Held while the loops end, so a concurrent Stop returns only once they have.
    MutexLock lock(lifeMu_);
    stopped_ = true;
    if (cancel_) cancel_();
    for (auto& t : loops_) {
      if (t.joinable()) t.join();
    }
  }
  // Written only after the loops have ended, so none of them can overwrite the final state.
  MutexLock lock(mu_);
  f_.state = std::string(reason);
  f_.live = false;
  f_.viewers = 0;
}

// Waits for lifeMu_ while a Stop is joining, so a loop must not call it. A camera stopped before
// it was started counts as done, because its threads were never joinable; loops that returned by
// themselves do not count until Stop has joined them.
bool Camera::done() const {
  MutexLock lock(lifeMu_);
  if (!stopped_) return false;
  for (auto& t : loops_) {
    if (t.joinable()) return false;
  }
  return true;
}

// Copies everything under one lock, so configuration and run-time fields belong to the same
// moment.
CameraStatus Camera::Status() const {
  MutexLock lock(mu_);
  CameraStatus s;
  s.Ref = cfg_.Ref;
  // A configured name wins; the name from the last heartbeat only fills a gap. name() has no such
  // fallback.
  s.Name = cfg_.Name.empty() ? f_.beat.Name : cfg_.Name;
  s.Brand = cfg_.Brand;
  s.Model = cfg_.Model;
  s.Host = hostOf(cfg_.MainURL);
  s.DeviceID = cfg_.DeviceID;
  s.State = f_.state;
  s.Error = f_.lastErr;
  s.Info = f_.info;
  s.SubStream = !cfg_.SubURL.empty();
  s.Armed = f_.beat.Armed;
  s.Plan = f_.beat.Plan;
  s.Viewers = f_.viewers;
  s.Live = f_.live;
  s.LastEvent = f_.lastEvent;
  // The default time point means no event yet, and LastAt then keeps its initial value.
  if (f_.lastEventT != std::chrono::system_clock::time_point{}) {
    s.LastAt = std::chrono::duration_cast<std::chrono::milliseconds>(f_.lastEventT.time_since_epoch()).count();
  }
  s.Events = f_.events;
  s.Removed = cfg_.Removed;
  s.Enabled = cfg_.Enabled;
  // Before the first successful heartbeat the settings are only defaults, so Detect is left as it
  // was.
  if (f_.beatOK) s.Detect = f_.beat.Settings.Detect;
  s.Preview = f_.preview != nullptr;
  return s;
}

// Hands out shared ownership: a caller can go on reading its preview after f_.preview has been
// replaced.
std::shared_ptr<const std::string> Camera::preview() const {
  MutexLock lock(mu_);
  return f_.preview;
}

std::string Camera::credential() const {
  MutexLock lock(mu_);
  return cfg_.Credential;
}

std::string Camera::name() const {
  MutexLock lock(mu_);
  return cfg_.Name;
}

CameraConfig Camera::record() const {
  MutexLock lock(mu_);
  return cfg_;
}

// Replaces the whole record while the loops run. They pick up changes when they next ask: the
// heartbeat reads the credential anew for each beat. ref_ does not follow a changed Ref.
void Camera::setRecord(const CameraConfig& cfg) {
  MutexLock lock(mu_);
  cfg_ = cfg;
}

std::string Camera::detectURL() const {
  MutexLock lock(mu_);
  // Detection takes the sub stream whenever there is one, whatever the live quality setting says.
  const std::string& url = cfg_.SubURL.empty() ? cfg_.MainURL : cfg_.SubURL;
  return withCredentials(url, cfg_.Username, cfg_.Password);
}

std::string Camera::liveURL() const {
  MutexLock lock(mu_);
  // The main stream is used when asked for or when no sub stream exists. liveQuality() runs with
  // mu_ held here, so it must not lock mu_ itself.
  bool sub = !cfg_.SubURL.empty() && liveQuality() != "main";
  return withCredentials(sub ? cfg_.SubURL : cfg_.MainURL, cfg_.Username, cfg_.Password);
}

// Reports whether frames are arriving and stores the cloud's answer for Status. A success sets the
// next interval from the reply, an ordinary failure retries after 20 s, and a refused device ends
// the loop.
void Camera::heartbeatLoop(const Ctx& ctx) {
  Clock::duration next = 0s;  // the first beat goes out at once
  RepeatLog repeats;          // a failing cloud is logged once, then summed up
  for (;;) {
    if (host_.deviceWait(ctx, next)) return;
    bool on = read([](const CameraFields& f) {
      // A camera that has never delivered a frame is reported as off, as is one whose last frame
      // is 15 s old or more.
      return f.lastFrame != Clock::time_point{} && Clock::now() - f.lastFrame < 15s;
    });
    auto beat = api().DeviceHeartbeat(ctx, credential(), on);
    if (ctx->done()) return;  // stopped meanwhile: nothing to report
    if (beat) {
      if (auto after = repeats.ended(host_.now())) logf("heartbeat: works again {}", *after);
      // Taken from the reply before the reply is moved into the fields.
      next = cloudInterval(beat->IntervalSeconds);
      set([&](CameraFields& f) {
        f.beat = std::move(*beat);
        f.beatOK = true;
      });
      continue;
    }
    const std::string type = apiErrType(beat.error());
    if (type == "device_revoked" || type == "device_unauthorized") {
      // Both stop this very worker and wait for this loop: hand over on a
      // task of the host's and end here.
      CameraHost& host = host_;
      std::string ref = ref_;
      bool revoked = type == "device_revoked";
      host.spawn([&host, ref, revoked] {
        if (revoked) {
          host.ownerRemoved(ref);
        } else {
          host.reRegister(ref);
        }
      });
      // A normal return, so runLoop does not start the heartbeat again.
      return;
    }
    if (auto note = repeats.failed(beat.error(), host_.now())) logf("heartbeat: {}{}", beat.error(), *note);
    next = 20s;
  }
}

}  // namespace nb
