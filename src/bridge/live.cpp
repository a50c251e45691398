#include "live.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <utility>

#include "h264enc.h"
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

std::vector<std::string> liveDecoderArgs(const std::string& url, const LiveFormat& f) {
  // The common input flags with one change: the probe is as small as it
  // can be and "nobuffer" goes. With "nobuffer" ffmpeg throws away what it
  // read while probing, the camera's first key picture among it, and the
  // first picture then waits a whole camera GOP (and ~2 s of frame-rate
  // probing). The stream's parameters come with that first key picture, so
  // nothing is lost by probing less.
  auto args = rtspInput(url);
  if (args.size() >= 2 && args[0] == "-fflags" && args[1] == "nobuffer") args.erase(args.begin(), args.begin() + 2);
  args.insert(args.begin(), {"-probesize", "32", "-analyzeduration", "0"});
  // One decoder thread: with "low_delay" ffmpeg decodes without frame
  // threads anyway, and a camera's one slice a picture leaves the slice
  // threads it keeps per processor all but idle (they gained about 2 ms a
  // picture, for 15 threads, 2 MB and a tenth of the processor time more).
  args.insert(std::find(args.begin(), args.end(), "-i"), {"-threads", "1"});
  for (const char* a : {"-an", "-vf"}) args.emplace_back(a);
  args.push_back(fmt::format("scale={}:{}", f.width, f.height));
  // 15 pictures a second by the output's rate, not by the fps filter: the
  // filter holds each picture until the next one arrives (a picture's worth
  // of delay). Whole pictures, each handed on the moment it is made.
  // "-threads 1" after the input is the raw output's: by default it keeps a
  // thread and a copy of the picture per processor and hands each picture
  // on about 75 ms later. Both together, for a 1080p25 camera on a machine
  // of 15 processors: 61 threads to 1 (ffmpeg 9.0: 66 to 6, its pipeline
  // stages), 55 to 30 MB PSS, 0.25 to 0.20 core, and pictures out 56 ms
  // after the camera made them instead of 131.
  for (const char* a :
       {"-r", "15", "-pix_fmt", "yuv420p", "-threads", "1", "-flush_packets", "1", "-f", "rawvideo", "pipe:1"})
    args.emplace_back(a);
  return args;
}

// ---- Publisher ------------------------------------------------------------------

bool KeyPictures::next(bool requested) {
  if (requested) wanted_ = true;
  ++sinceKey_;
  ++pictures_;
  // The first pictures of a track do not all reach a viewer; the first
  // few are key pictures so that the first to arrive shows.
  if (pictures_ <= kLeadingKeys) return true;
  return wanted_ && sinceKey_ > kKeyRequestGap;
}

void KeyPictures::made(bool key) {
  if (!key) return;
  wanted_ = false;
  sinceKey_ = 0;
}

Result<std::unique_ptr<VideoTrack>> publishLiveTrack(const Ctx& ctx, Room& room, const LiveFormat& f) {
  VideoPublication pubn{.name = "camera",
                        .width = f.width,
                        .height = f.height,
                        .maxBitrate = static_cast<uint64_t>(f.kbps) * 1000,
                        .maxFramerate = 15};
  return room.PublishVideo(ctx, pubn);
}

Result<std::unique_ptr<Publisher>> Publisher::Start(const Ctx& sessionCtx, Room& room, LiveHost& host,
                                                     bool announce, std::unique_ptr<VideoTrack> ready) {
  auto f = liveFormat(host.info());
  if (ready && (ready->width() != f.width || ready->height() != f.height)) {
    // Published for another picture size (the stream's size was learnt
    // since): a new track in its place.
    (void)room.Unpublish(sessionCtx, ready->sid());
    ready.reset();
  }
  if (!ready) {
    auto track = publishLiveTrack(sessionCtx, room, f);
    if (!track) return fail(track.error());
    ready = std::move(*track);
  }
  std::unique_ptr<Publisher> p(new Publisher());
  p->track_ = std::move(ready);
  p->format_ = f;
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
  auto enc = H264Encoder::Open({.width = f.width, .height = f.height, .kbps = f.kbps, .fps = 15, .keyInterval = 30});
  if (!enc) {
    endReason_ = fmt::format("live encoder: {}", enc.error());
    return;
  }
  tail errs;  // outlives the command, whose thread copies into it until the child is reaped
  ffmpegCmd cmd(ctx_, liveDecoderArgs(url, f));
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
  std::vector<uint8_t> picture((*enc)->pictureBytes()), au;
  KeyPictures keys;
  Error e = Error::msg("EOF");
  for (int64_t n = 0;; ++n) {
    if (auto st = readFrame(out->get(), picture, Clock::time_point::max(), nullptr); !st) {
      e = st.error();
      break;
    }
    bool key = keys.next(track.takeKeyFrameRequest());
    auto made = (*enc)->Encode(picture, key, au);
    if (!made) {
      e = made.error();
      break;
    }
    keys.made(*made);
    if (au.empty()) continue;  // dropped by the rate control
    if (auto st = track.write(au, *made, n * kLiveFrameNs / 1000); !st) {
      e = st.error();
      break;
    }
    sent_.store(true);
  }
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

bool Publisher::sizeOutdated(const StreamInfo& info) const {
  if (info.Width <= 0 || info.Height <= 0) return false;
  const LiveFormat f = liveFormat(info);
  return f.width != format_.width || f.height != format_.height;
}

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
  bool subscribed NB_GUARDED_BY(mu) = false;  // a track of ours got its first subscriber

  void post() {
    { MutexLock lk(mu); wake = true; }
    cv.notify_all();
  }
  void postSubscribed() {
    {
      MutexLock lk(mu);
      subscribed = true;
      wake = true;
    }
    cv.notify_all();
  }
  bool takeSubscribed() {
    MutexLock lk(mu);
    return std::exchange(subscribed, false);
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
      .trackSubscribed = [sig](const std::string&) { sig->postSubscribed(); },
      .disconnected = [sig] { sig->fireGone(); },
  };
  auto connected = Room::Connect(ctx, join->URL, join->Token, std::move(hooks));
  if (!connected) return fail(connected.error());
  Room& room = **connected;

  std::unique_ptr<Publisher> pub;
  std::unique_ptr<VideoTrack> ready;  // published, no encoder yet: waits for a viewer
  struct Cleanup {
    Room& room;
    std::unique_ptr<Publisher>& pub;
    std::unique_ptr<VideoTrack>& ready;
    LiveHost& host;
    ~Cleanup() {
      // periodic timer, publisher and status, lifetime timer, room: in this order
      if (pub) {
        pub->stop(room);
        pub.reset();
      }
      host.setLive(false);
      host.setViewers(0);
      room.Disconnect();  // withdraws the waiting track too
      ready.reset();
    }
  } cleanup{room, pub, ready, host};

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
  bool readyTried = false;            // one waiting track per stay
  std::optional<Error> failed;        // the stay ends with this error
  // A first subscription to a track of ours, while the room listed nobody
  // but viewers: somebody the room has not listed yet, most likely a viewer.
  Clock::time_point subscribedAt{};
  bool subscribedSeen = false;
  bool listedViewer = false;  // the current publisher has had a listed viewer
  sig->post();  // first evaluation at once

  auto wakeOnCancel = ctx->onDone([sig] {
    { MutexLock lk(sig->mu); }
    sig->cv.notify_all();
  });

  auto evaluate = [&] {
    int n = 0;
    bool others = false;  // participants that are not viewers
    for (const auto& p : room.RemoteParticipants()) {
      if (isViewer(p.identity)) {
        ++n;
      } else {
        others = true;
      }
    }
    auto now = Clock::now();
    // A subscription from one the room has not listed yet counts as one
    // viewer until the room's list has had time to catch up. With others
    // in the room it may be theirs, and waits for the list.
    if (sig->takeSubscribed() && !others) {
      subscribedSeen = true;
      subscribedAt = now;
    }
    bool onTheWay = subscribedSeen && now - subscribedAt < t.announce;
    const int listed = n;
    if (listed > 0 && pub) listedViewer = true;
    if (n == 0 && onTheWay) n = 1;
    host.setViewers(n);
    if (n == 0 && pub && !listedViewer) {
      // The subscription came from somebody who is not a viewer: stop at
      // once. The next stay's track waits for viewers again, and the one
      // who subscribed is then listed from the start.
      pub->stop(room);
      pub.reset();
      host.setLive(false);
      rejoin = true;
      return;
    }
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
      if (pub && pub->sizeOutdated(host.info())) {
        // Begun before the camera's probe told its size: again at that size.
        pub->stop(room);
        pub.reset();
        host.setLive(false);
      }
      if (pub) {
        if (pub->sentPicture() && retry.failing()) retry.recovered(now, host);
        return;
      }
      if (!retry.due(now)) {
        retryAt = retry.next();
        return;
      }
      if (!ready && published >= t.tracksPerStay) {
        rejoin = true;  // release the finished tracks right before the next start
        return;
      }
      std::string readySid = ready ? ready->sid() : std::string();
      auto started = Publisher::Start(ctx, room, host, !retry.failing(), std::move(ready));
      if (!started) {
        if (ctx->done()) return;
        retry.failed(now, fmt::format("publish: {}", started.error()), host);
        retryAt = retry.next();
        return;
      }
      pub = std::move(*started);
      listedViewer = listed > 0;
      if (pub->sid() != readySid) ++published;
      host.setLive(true);
      idleSet = false;
      return;
    }
    retry.reset(now);
    if (!pub) {
      // Tracks of this stay whose encoder died: nothing to keep for the
      // grace period, and only leaving the room releases them.
      if (published > (ready ? 1 : 0)) {
        rejoin = true;
        return;
      }
      // A track published ahead of the viewers: a viewer who joins
      // subscribes to it at once, and that subscription is reported to us
      // at once (the room announces a participant that only watches up to
      // seconds later).
      // Published once the stream's size is known (the camera's probe), so
      // that it is the size the encoder makes.
      StreamInfo info;
      if (!ready && !readyTried && (info = host.info()).Width > 0 && info.Height > 0) {
        readyTried = true;
        auto track = publishLiveTrack(ctx, room, liveFormat(info));
        if (track) {
          ready = std::move(*track);
          ++published;
        } else if (!ctx->done()) {
          // A room that takes no track is of no use; the room client may
          // not even report that the connection is gone (the server died
          // while we published). The stay ends and the loop joins again.
          failed = errorf("publish: {}", track.error());
        }
      }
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
        if (failed) return fail(*failed);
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
  // A room that cannot be reached (a refused connection every few seconds
  // for as long as the server is down) is logged once, then summed up.
  RepeatLog failures(host.timing.failureSummary);
  for (;;) {
    if (ctx->done()) return;
    auto end = guardedStay(ctx, host, retry);
    if (ctx->done()) return;
    if (end) {
      if (auto after = failures.ended(Clock::now())) host.log("live: works again " + *after);
    }
    if (end && *end == StayEnd::rejoin) continue;
    Status st = end ? Status{} : Status{fail(end.error())};
    if (!st) {
      try {
        if (auto note = failures.failed(st.error(), Clock::now()))
          host.log(fmt::format("live: {} (retry in {}){}", st.error(), fmtDuration(delay), *note));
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
