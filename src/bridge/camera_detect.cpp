// The detection loop of a camera worker: keeps an ffmpeg child delivering
// small RGB frames at a low rate, records that frames arrive, gates them
// with the motion detector, runs the shared object detector while something
// moves, and hands its findings to the event decision. A failed attempt is
// retried after 3, 6, 12, 24, 48, then 96 seconds (never reset).
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "camera.h"
#include "detect.h"
#include "motion.h"
#include "pipeline.h"
#include "repeat_log.h"

namespace nb {

using namespace std::chrono_literals;

// ---- rules ----------------------------------------------------------------------

Size frameSize(int w, int h) { return scaledSize(w, h, kFrameMaxW, kFrameMaxH); }

double effectiveFPS(double fps) { return (fps <= 0 || fps > 10) ? 4.0 : fps; }

// The area scaler averages what it shrinks (no aliasing for the motion
// gate and the detector to see) and is among the cheapest; with the
// sink's rgb24 it converts and scales in one pass.
std::string detectFilter(double fps, int w, int h) {
  return fmt::format("fps={:.1f},scale={}:{}:flags=area", fps, w, h);
}

std::vector<std::string> detectArgs(const std::string& url, double fps, int w, int h) {
  auto a = rtspInput(url);
  // One decoding thread: every picture of the stream is decoded to keep a
  // few a second, and the default pool of frame threads (one or more per
  // processor) costs about a tenth more processor time, two dozen threads
  // and a picture buffer per thread for no more frames. The filters run on
  // that thread too.
  a.insert(std::find(a.begin(), a.end(), "-i"), {"-threads", "1"});
  for (const char* s : {"-an", "-filter_threads", "1", "-vf"}) a.emplace_back(s);
  a.push_back(detectFilter(fps, w, h));
  // "-threads 1" after the input is the raw output's: by default it keeps
  // a thread and a copy of the frame per processor (nproc + 1 of each; 15
  // threads and about 20 MB on a machine of 15, for the same bytes on the
  // pipe).
  // One thread: a 1080p child drops from 16 threads to 1 and its PSS from
  // 49 to 28 MB, for no change in processor time (ffmpeg 5.1; the 9.0
  // that ships with the release: 21 threads to 6, 60 to 39 MB alone).
  for (const char* s : {"-pix_fmt", "rgb24", "-threads", "1", "-f", "rawvideo", "pipe:1"}) a.emplace_back(s);
  return a;
}

double effectiveSensitivity(double s) { return (s < 0.3 || s > 0.9) ? 0.6 : s; }

Clock::duration nextRetryDelay(Clock::duration d) { return d < 60s ? d * 2 : d; }

void DetectGate::motion(Clock::time_point now, double share) {
  if (share > kMotionShare) {
    lastMotion = now;
    moved = true;
  }
}

bool DetectGate::due(Clock::time_point now) const {
  if (!moved || now - lastMotion > kMotionHold) return false;
  return !ran || now - lastRun >= kDetectSpacing;
}

Status readFrame(int fd, std::span<uint8_t> buf, Clock::time_point deadline, const std::function<void()>& onTimeout) {
  size_t got = 0;
  bool fired = false;
  while (got < buf.size()) {
    if (!fired) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) {
        // The watchdog ends the child; the reads below then see the pipe close.
        fired = true;
        if (onTimeout) onTimeout();
        continue;
      }
      int r = sys::waitReadable(fd, std::chrono::milliseconds(std::min<long long>(left, 1000 * 1000)));
      if (r < 0) return fail(errorf("read |0: {}", std::strerror(errno)));
      if (r == 0) continue;
    }
    ssize_t n = ::read(fd, buf.data() + got, buf.size() - got);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return fail(errorf("read |0: {}", std::strerror(errno)));
    }
    if (n == 0) return fail(Error::msg(got == 0 ? "EOF" : "unexpected EOF"));
    got += size_t(n);
  }
  return {};
}

// ---- the loop --------------------------------------------------------------------

Status detectAttempt(Camera& cam, const Ctx& ctx) {
  const std::string url = cam.detectURL();
  auto info = cam.host().probe(ctx, url);
  if (!info) return fail(info.error());
  cam.set([&](CameraFields& f) { f.info = *info; });

  const Size sz = frameSize(info->Width, info->Height);
  const double fps = effectiveFPS(cam.detectFPS());
  const int w = sz.width, h = sz.height;

  auto [actx, cancelAttempt] = withCancel(ctx);
  ffmpegCmd cmd(actx, detectArgs(url, fps, w, h));
  cmd.hideWindow();
  tail errs;
  auto out = cmd.stdoutPipe();
  if (!out) {
    cancelAttempt();
    return fail(out.error());
  }
  // A pipe that holds a whole frame (up to the system's limit) lets a frame
  // arrive in a few reads instead of dozens.
  sys::widenPipe(out->get(), size_t(w) * size_t(h) * 3);
  cmd.setStderr(errs);
  if (auto st = cmd.start(); !st) {
    cancelAttempt();
    return failCode(ffmpegStartFailureCode(st.error()));
  }
  trackChild(cmd);
  const auto obs = cam.host().pipelineObserver();
  if (obs && obs->child) obs->child(cam.ref(), cmd.pid());

  std::vector<uint8_t> frame(size_t(w) * size_t(h) * 3);  // one buffer per attempt
  Motion motion;
  DetectGate gate;
  const auto& detector = cam.detector();
  bool first = true;
  Status readErr;
  for (;;) {
    readErr = readFrame(out->get(), frame, Clock::now() + kFrameWatchdog, [&] { cancelAttempt(); });
    if (!readErr) break;
    const auto now = Clock::now();
    if (first) {
      cam.logf("streaming {}x{} ({} {}x{})", w, h, info->Codec, info->Width, info->Height);
      first = false;
    }
    const bool previewDue = cam.set([&](CameraFields& f) {
      f.lastFrame = now;
      f.state = "streaming";
      f.lastErr.clear();
      return !f.preview || now - f.previewAt >= kPreviewEvery;
    });
    if (obs && obs->frame) obs->frame(cam.ref(), now, frame, w, h);
    if (previewDue) {
      // Encoded outside the worker's lock; only the finished picture is put in.
      auto jpg = std::make_shared<const std::string>(previewJPEG(frame, w, h));
      if (!jpg->empty()) cam.set([&](CameraFields& f) {
        f.preview = std::move(jpg);
        f.previewAt = now;
      });
    }
    gate.motion(now, motion.Update(frame, w, h));
    if (!detector || !gate.due(now)) continue;

    struct Snap {
      Settings settings;
      bool armed, beatOK;
    };
    Snap s = cam.read([](const CameraFields& f) { return Snap{f.beat.Settings, f.beat.Armed, f.beatOK}; });
    if (!s.beatOK || s.settings.Detect.empty()) continue;
    gate.run(now);
    const double sens = effectiveSensitivity(s.settings.Sensitivity);
    if (obs && obs->detector) obs->detector(cam.ref(), now);
    auto dets = detector->Detect(frame, w, h, 0.8 * sens);
    if (!dets) {
      cam.logf("detect: {}", dets.error());
      continue;
    }
    handleDetections(cam, frame, w, h, *dets, sens, s.settings, s.armed);
  }
  // Every way out waits for the child and then ends the attempt's context.
  // A pipe that cannot be read any more (not an end of stream) leaves the
  // child without a reader: end it rather than wait for it.
  if (auto m = readErr.error().message(); m != "EOF" && m != "unexpected EOF") cancelAttempt();
  Status exited = cmd.wait();
  const bool endedByUs = actx->done();
  cancelAttempt();
  std::string t = errs.String();
  if (!t.empty()) return fail(Error::msg(t));
  // A child that failed on its own without a word (a crash, an out-of-memory
  // kill) is reported as how it ended, not as the end of stream its closed
  // pipe reads as. One ended by us (watchdog, read error, stop) is not.
  if (!exited && !endedByUs) return exited;
  return readErr;
}

void Camera::detectLoop(const Ctx& ctx) {
  Clock::duration delay = kFirstRetry;
  RepeatLog repeats;  // a camera that stays down is logged once, then summed up
  if (!host_.streamAllowed(detectURL())) {
    // A test program's worker for a made-up address: it stays idle.
    ctx->wait();
    return;
  }
  while (!ctx->done()) {
    nb::Status st = detectAttempt(*this, ctx);
    if (ctx->done()) return;
    std::string reason = st ? std::string("stream ended") : st.error().message();
    set([&](CameraFields& f) {
      f.state = "reconnecting";
      f.lastErr = reason;
    });
    if (auto note = repeats.failed(reason, host_.now()))
      logf("stream: {}{} (retry in {})", logSafe(reason), *note, fmtDuration(delay));
    if (ctx->sleep(delay)) return;
    delay = nextRetryDelay(delay);
  }
}

}  // namespace nb
