#include "live.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>

#include "log.h"
#include "pipeline.h"
#include "repeat_log.h"
#include "sys.h"
#include "thread_annotations.h"

namespace nb {

using namespace std::chrono_literals;

bool isViewer(std::string_view identity) {
  constexpr std::string_view prefix = "halvo-view-";
  return identity.size() >= prefix.size() && identity.substr(0, prefix.size()) == prefix;
}

LiveFormat liveFormat(const StreamInfo& info) {
  auto s = scaledSize(info.Width, info.Height, 1280, 720);
  return {s.width, s.height, s.height <= 480 ? 600 : 1400};
}

std::vector<std::string> liveEncoderArgs(const std::string& url, const LiveFormat& f) {
  // The common input flags with one change: the probe is as small as it
  // can be and "nobuffer" goes. With "nobuffer" ffmpeg throws away what it
  // read while probing, the camera's first key picture among it, and the
  // encoder then waits a whole camera GOP (and ~2 s of frame-rate probing)
  // before its first picture. The stream's parameters come with that first
  // key picture, so nothing is lost by probing less.
  auto args = rtspInput(url);
  if (args.size() >= 2 && args[0] == "-fflags" && args[1] == "nobuffer") args.erase(args.begin(), args.begin() + 2);
  args.insert(args.begin(), {"-probesize", "32", "-analyzeduration", "0"});
  auto r = std::to_string(f.kbps) + "k";
  auto r2 = std::to_string(2 * f.kbps) + "k";
  for (const char* a : {"-an", "-vf"}) args.emplace_back(a);
  args.push_back(fmt::format("scale={}:{},fps=15", f.width, f.height));
  for (const char* a : {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-profile:v", "baseline",
                        "-level", "3.1", "-pix_fmt", "yuv420p", "-g", "30", "-keyint_min", "15", "-bf", "0",
                        "-x264-params", "sliced-threads=0:slices=1:repeat-headers=1:threads=1",
                        "-force_key_frames", "expr:lt(n,3)+eq(n,15)"})
    args.emplace_back(a);
  for (const auto& a : {std::string("-b:v"), r, std::string("-maxrate"), r, std::string("-bufsize"), r2})
    args.push_back(a);
  // FLV: each picture comes in a tag that states its length, so the reader
  // knows a picture is whole the moment its last byte arrives (annexb.h).
  // One packet, one flush; nothing to seek back to on a pipe.
  for (const char* a : {"-flush_packets", "1", "-flvflags", "no_metadata+no_duration_filesize", "-f", "flv", "pipe:1"})
    args.emplace_back(a);
  return args;
}

// ---- Publisher ------------------------------------------------------------------

Result<std::unique_ptr<Publisher>> Publisher::Start(const Ctx& sessionCtx, Room& room, LiveHost& host,
                                                     bool announce) {
  auto f = liveFormat(host.info());
  VideoPublication pubn{.name = "camera",
                        .width = f.width,
                        .height = f.height,
                        .maxBitrate = static_cast<uint64_t>(f.kbps) * 1000,
                        .maxFramerate = 15};
  auto track = room.PublishVideo(sessionCtx, pubn);
  if (!track) return fail(track.error());
  std::unique_ptr<Publisher> p(new Publisher());
  p->track_ = std::move(*track);
  p->sid_ = p->track_->sid();
  auto [ctx, cancel] = withCancel(sessionCtx);
  p->ctx_ = ctx;
  p->cancel_ = cancel;
  std::string url = host.liveURL();
  Publisher* self = p.get();
  try {
    p->task_ = std::jthread([self, &host, f, url, announce] { self->run(host, f, url, announce); });
  } catch (const std::exception& e) {  // std::system_error: no thread to be had now
    (void)room.Unpublish(background(), p->sid_);  // best effort; the stay's leave releases it too
    p->stopped_ = true;
    return fail(errorf("live encoder: no thread: {}", e.what()));
  }
  return p;
}

void Publisher::run(LiveHost& host, LiveFormat f, std::string url, bool announce) {
  struct Done {
    std::atomic<bool>& d;
    ~Done() { d.store(true); }
  } done{*done_};
  // The thread's entry: nothing may leave it, or the program ends.
  try {
    encode(host, f, url, announce);
  } catch (const std::exception& e) {
    endReason_ = fmt::format("live encoder: {}", e.what());
  } catch (...) {
    endReason_ = "live encoder: unknown exception";
  }
}

void Publisher::encode(LiveHost& host, LiveFormat f, const std::string& url, bool announce) {
  sys::nameThisThread("live-encoder");
  tail errs;  // outlives the command, whose thread copies into it until the child is reaped
  ffmpegCmd cmd(ctx_, liveEncoderArgs(url, f));
  auto out = cmd.stdoutPipe();
  if (!out) {
    endReason_ = fmt::format("live encoder: {}", out.error());
    return;
  }
  cmd.setStderr(errs);
  if (auto st = cmd.start(); !st) {
    if (!ctx_->done()) endReason_ = fmt::format("live encoder: {}", st.error());
    return;
  }
  trackChild(cmd);
  if (announce) host.log(fmt::format("live: sending {}x{} to {} viewer(s)", f.width, f.height, host.viewers()));
  VideoTrack& track = *track_;
  Error e = pumpH264(out->get(), [this, &track](std::span<const uint8_t> au, bool key, int64_t ts) {
    auto st = track.write(au, key, ts);
    if (st) sent_.store(true);
    return st;
  });
  out->reset();  // nobody reads any more; the child ends when cancelled
  (void)cmd.wait();
  if (!ctx_->done()) {
    std::string why = errs.String();
    endReason_ = fmt::format("live encoder stopped: {}{}{}", e, why.empty() ? "" : " ", why);
  }
}

void Publisher::stop(Room& room) {
  if (stopped_) return;
  stopped_ = true;
  cancel_();
  if (task_.joinable()) task_.join();
  (void)room.Unpublish(background(), sid_);
}

bool Publisher::dead() const { return done_->load(); }

Publisher::~Publisher() {
  if (cancel_) cancel_();
  if (task_.joinable()) task_.join();
}

// ---- Session ----------------------------------------------------------------------

namespace {

// What the room client's hooks may touch: a wake-up queue of capacity one
// and a once-only disconnected signal, both under mu.
struct SessionSignals {
  Mutex mu;
  std::condition_variable cv;
  bool wake NB_GUARDED_BY(mu) = false;
  bool gone NB_GUARDED_BY(mu) = false;

  void post() {
    { MutexLock lk(mu); wake = true; }
    cv.notify_all();
  }
  void fireGone() {
    {
      MutexLock lk(mu);
      if (gone) return;
      gone = true;
    }
    cv.notify_all();
  }
};

}  // namespace

namespace {

static_assert(LiveTiming{}.encoderRetry == kFirstRetry, "the encoder restarts at the camera's reconnect pace");

// Restarts of a failing encoder while somebody watches (see live.h): when
// the next one is due and what is logged. Kept by the loop across stays;
// used on the loop's thread only.
class EncoderRetry {
 public:
  explicit EncoderRetry(const LiveTiming& t) : t_(t), delay_(t.encoderRetry), log_(t.failureSummary) {}

  bool due(Clock::time_point now) const { return now >= next_; }
  Clock::time_point next() const { return next_; }
  bool failing() const { return failures_ > 0; }

  void failed(Clock::time_point now, const std::string& why, LiveHost& host) {
    ++failures_;
    // Whatever the encoder said, it is the same failure for the log: the
    // camera is down, or ffmpeg cannot run, until pictures come again.
    if (auto note = log_.failed(std::string_view("live encoder"), now))
      host.log(fmt::format("{} (retry in {}){}", why, fmtDuration(delay_), *note));
    next_ = now + delay_;
    delay_ = std::chrono::duration_cast<std::chrono::milliseconds>(nextRetryDelay(delay_));
  }
  // An encoder delivers pictures again.
  void recovered(Clock::time_point now, LiveHost& host) {
    if (failures_ > 0) {
      auto streak = log_.ended(now);
      host.log(streak ? "live encoder works again " + *streak : std::string("live encoder works again"));
    }
    reset(now);
  }
  // Nobody watches: the next viewer starts an encoder at once.
  void reset(Clock::time_point now) {
    (void)log_.ended(now);  // a streak nobody watches any more is not reported
    failures_ = 0;
    delay_ = t_.encoderRetry;
    next_ = {};
  }

 private:
  const LiveTiming& t_;
  std::chrono::milliseconds delay_;
  Clock::time_point next_{};  // no start before this
  RepeatLog log_;
  int failures_ = 0;
};

// How a stay in the room ended without an error.
enum class StayEnd { normal, rejoin };

Result<StayEnd> stayInRoom(const Ctx& ctx, LiveHost& host, EncoderRetry& retry) {
  auto join = host.token(ctx);
  if (!join) return fail(join.error());

  auto sig = std::make_shared<SessionSignals>();
  RoomHooks hooks{
      .participantConnected = [sig](const std::string&) { sig->post(); },
      .participantDisconnected = [sig](const std::string&) { sig->post(); },
      .disconnected = [sig] { sig->fireGone(); },
  };
  auto connected = Room::Connect(ctx, join->URL, join->Token, std::move(hooks));
  if (!connected) return fail(connected.error());
  Room& room = **connected;

  std::unique_ptr<Publisher> pub;
  struct Cleanup {
    Room& room;
    std::unique_ptr<Publisher>& pub;
    LiveHost& host;
    ~Cleanup() {
      // periodic timer, publisher and status, lifetime timer, room: in this order
      if (pub) {
        pub->stop(room);
        pub.reset();
      }
      host.setLive(false);
      host.setViewers(0);
      room.Disconnect();
    }
  } cleanup{room, pub, host};

  host.log("live room joined");

  const auto& t = host.timing;
  auto start = Clock::now();
  auto lifetimeEnd = start + t.lifetime;
  auto nextTick = start + t.tick;
  constexpr auto kNever = Clock::time_point::max();
  auto retryAt = kNever;  // an evaluation when the next encoder start is due
  bool idleSet = false;   // the idle mark
  Clock::time_point idleMark{};
  int published = 0;     // tracks published in this stay
  bool rejoin = false;   // leave and join again, releasing finished tracks
  sig->post();  // first evaluation at once

  auto wakeOnCancel = ctx->onDone([sig] {
    { MutexLock lk(sig->mu); }
    sig->cv.notify_all();
  });

  auto evaluate = [&] {
    int n = 0;
    for (const auto& p : room.RemoteParticipants())
      if (isViewer(p.identity)) ++n;
    host.setViewers(n);
    auto now = Clock::now();
    if (n > 0) {
      if (pub && pub->dead()) {
        std::string why = pub->endReason();
        bool delivered = pub->sentPicture();
        pub->stop(room);
        pub.reset();
        host.setLive(false);
        if (delivered) retry.recovered(now, host);
        retry.failed(now, why.empty() ? "live encoder stopped" : why, host);
      }
      if (pub) {
        if (pub->sentPicture() && retry.failing()) retry.recovered(now, host);
        return;
      }
      if (!retry.due(now)) {
        retryAt = retry.next();
        return;
      }
      if (published >= t.tracksPerStay) {
        rejoin = true;  // release the finished tracks right before the next start
        return;
      }
      auto started = Publisher::Start(ctx, room, host, !retry.failing());
      if (!started) {
        if (ctx->done()) return;
        retry.failed(now, fmt::format("publish: {}", started.error()), host);
        retryAt = retry.next();
        return;
      }
      pub = std::move(*started);
      ++published;
      host.setLive(true);
      idleSet = false;
      return;
    }
    retry.reset(now);
    if (!pub) {
      // Tracks of this stay whose encoder died: nothing to keep for the
      // grace period, and only leaving the room releases them.
      if (published > 0) rejoin = true;
      return;
    }
    if (!idleSet) {
      idleSet = true;
      idleMark = now;
    } else if (now - idleMark > t.grace) {
      pub->stop(room);
      pub.reset();
      host.setLive(false);
      rejoin = true;
    }
  };

  for (;;) {
    bool doEval = false;
    {
      UniqueLock lk(sig->mu);
      for (;;) {
        if (ctx->done()) return StayEnd::normal;
        if (sig->gone) return fail(Error::msg("disconnected"));
        if (rejoin) return StayEnd::rejoin;
        auto now = Clock::now();
        if (now >= lifetimeEnd) return StayEnd::normal;
        if (sig->wake) {
          sig->wake = false;
          doEval = true;
          break;
        }
        if (now >= retryAt) {
          retryAt = kNever;
          doEval = true;
          break;
        }
        if (now >= nextTick) {
          while (nextTick <= now) nextTick += t.tick;  // a slow evaluation drops ticks
          doEval = true;
          break;
        }
        sig->cv.wait_until(lk.native(), std::min({nextTick, lifetimeEnd, retryAt}));
      }
    }
    if (doEval) evaluate();
  }
}

// One stay; an exception from it (no thread to be had, no memory) ends it
// like an error, so that the caller's thread goes on.
Result<StayEnd> guardedStay(const Ctx& ctx, LiveHost& host, EncoderRetry& retry) {
  try {
    return stayInRoom(ctx, host, retry);
  } catch (const std::exception& e) {
    return fail(errorf("unexpected failure: {}", e.what()));
  } catch (...) {
    return fail(Error::msg("unexpected failure"));
  }
}

}  // namespace

Status liveSession(const Ctx& ctx, LiveHost& host) {
  EncoderRetry retry(host.timing);
  auto end = guardedStay(ctx, host, retry);
  if (!end) return fail(end.error());
  return {};
}

void liveLoop(const Ctx& ctx, LiveHost& host) {
  auto delay = host.timing.firstRetry;
  EncoderRetry retry(host.timing);
  for (;;) {
    if (ctx->done()) return;
    auto end = guardedStay(ctx, host, retry);
    if (ctx->done()) return;
    if (end && *end == StayEnd::rejoin) continue;
    Status st = end ? Status{} : Status{fail(end.error())};
    if (!st) {
      try {
        host.log(fmt::format("live: {} (retry in {})", st.error(), fmtDuration(delay)));
      } catch (...) {  // the line is lost; the loop goes on
      }
      auto type = apiErrType(st.error());
      if (type == "device_revoked" || type == "device_unauthorized") return;
    }
    if (ctx->sleep(delay)) return;
    if (delay < 60s) {
      delay *= 2;
    } else {
      delay = host.timing.firstRetry;
    }
  }
}

}  // namespace nb
