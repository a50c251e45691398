// Live view: keeps a camera present in its LiveKit room and sends its
// picture while somebody watches.
//
// `liveLoop` runs for the life of a camera worker: it fetches a room token
// from the cloud, joins the camera's room (`liveSession`) and, whatever way
// a session ends, waits 3, 6, 12, 24, 48, 96 s (then 3 s again) and joins
// anew, until the worker's context ends or the cloud refuses the device
// credential ("device_revoked", "device_unauthorized"). On joining, the
// session publishes the camera's track at once, with nothing sent on it
// yet, so that a viewer who joins subscribes to it at once. Inside a
// session the viewers (remote participants whose identity begins with "halvo-view-",
// byte for byte) are counted at once on every join or leave and every 2 s;
// the room lists a participant who only watches up to 3 s late, so a first
// subscription to our track, reported at once, counts as one viewer for
// `LiveTiming::announce` while the room lists none. The first viewer
// starts a `Publisher` on the waiting track: ffmpeg reads and scales the
// camera and the bridge encodes it into constrained-baseline H.264 (15 fps,
// at most 1280x720, capped bit rate), answering each receiver's request for
// a key picture with the next picture (KeyPictures); the publisher stops at
// the first evaluation more than 20 s after the viewers have gone. A session
// lasts at most 5 hours (18,000 s), then the loop fetches a new token.
//
// A publisher that ends while viewers remain (the camera is down, ffmpeg is
// missing) is replaced after the delays of the camera's own reconnect: 3 s,
// doubled up to 96 s, counted across stays and started again from 3 s once
// an encoder delivers pictures or the viewers have gone. The first failure
// is logged with its reason and the delay; the ones after it only as a
// summary (the newest failure's line ending in " (same error N times in the
// last M minutes)", base/repeat_log.h) at most every `failureSummary`, and
// "live: sending ..." is not repeated while failures go on.
//
// A publisher started before the camera's probe told its picture size runs
// at the largest (1280x720); once the size is known it is replaced by one at
// the camera's own size.
//
// A stay also ends, and the loop joins again without waiting, when its
// publisher stops after the viewers left, when the viewers leave after its
// publisher died (nothing is kept for the grace period then), and when it
// has published `tracksPerStay` tracks and the next replacement is due: the
// room client releases a track, and the connection it was sent over with
// its sockets, only when it leaves the room. The room is left right before
// that replacement, at the pace of the delays, never at once.
//
// An exception from any of this (a thread that cannot be created, memory
// that runs out) never leaves the loop's thread or an encoder thread: it
// ends the publisher or the stay like an error, is logged, and the loop
// tries again later.
//
// What the live view needs of its camera worker comes through `LiveHost`
// (the worker fills it, camera_live.cpp); its status fields `viewers` and
// `live` are written only through the host's setters, which take the
// worker's mutex. Threads: the loop and the session run on the caller's
// thread; each publisher has one encoder thread of its own, which alone
// reads the encoder and writes the track; the room client's hooks only post
// to the session's wake-up queue or fire its disconnected signal.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "context.h"
#include "errors.h"
#include "ffmpeg.h"
#include "probe.h"
#include "livekit_room.h"

namespace nb {

// The address and access token of the camera's room.
struct LiveJoin {
  std::string URL;
  std::string Token;
};

// Nominal duration of one picture at 15 fps, in whole nanoseconds.
inline constexpr int64_t kLiveFrameNs = 66'666'666;

struct LiveTiming {
  std::chrono::milliseconds tick{2000};             // periodic evaluation
  std::chrono::milliseconds grace{20000};           // publisher kept this long after the viewers left
  std::chrono::milliseconds lifetime{18000 * 1000}; // one stay in the room
  std::chrono::milliseconds firstRetry{3000};       // loop delays: doubled while below 60 s
  // The room client keeps a thread for every track published in a room
  // until it leaves the room. So a stay ends, and the loop joins again at
  // once with a fresh token, when the publisher stops after the viewers
  // have gone, and when this many tracks have been published and the next
  // replacement of a dead publisher is due (a camera that stays down while
  // someone watches).
  int tracksPerStay = 8;
  // First delay before a failed encoder is started again; doubled like the
  // camera's reconnect delay (nextRetryDelay in pipeline.h), whose first
  // delay this is by default.
  std::chrono::milliseconds encoderRetry{3000};
  // Failures after the first of a streak are summed up at most this often.
  std::chrono::milliseconds failureSummary{10 * 60 * 1000};
  // A subscription to our track counts as one viewer this long, until the
  // room has listed the participant who subscribed (the room server sends
  // the arrival of one who only watches every 3 s).
  std::chrono::milliseconds announce{5000};
};

struct LiveHost {
  // The cloud's room token for this camera (CameraToken with the device
  // credential); cloud errors keep their type (apiErrType).
  std::function<Result<LiveJoin>(const Ctx&)> token;
  // The stream address (credentials included) that live view reads.
  std::function<std::string()> liveURL;
  // The camera's stream information, read under the worker's mutex.
  std::function<StreamInfo()> info;
  // The worker's current viewer count (its Status).
  std::function<int()> viewers;
  // Status changes, each under the worker's mutex.
  std::function<void(int)> setViewers;
  std::function<void(bool)> setLive;
  // One log line with the camera's prefix.
  std::function<void(const std::string&)> log;
  LiveTiming timing;
};

// A remote participant counts as a viewer when its identity begins with
// "halvo-view-" (at least 11 bytes, case-sensitive).
bool isViewer(std::string_view identity);

// Encoder output size and bit rate for a stream: within 1280x720, never
// enlarged, even; kbit/s 600 up to a height of 480, else 1400.
struct LiveFormat {
  int width = 0, height = 0;
  int kbps = 0;  // -b:v and -maxrate; -bufsize is twice this
};
LiveFormat liveFormat(const StreamInfo& info);

// The arguments of the live view's ffmpeg after ffmpegCmd's common ones: it
// reads the camera, scales it to the output size at 15 fps, and writes
// I420 pictures (rawvideo) to standard output, each flushed whole. The
// input is probed as little as possible. The bridge encodes the pictures
// itself (h264enc.h), so that a viewer's request for a key picture is
// answered with the next picture.
std::vector<std::string> liveDecoderArgs(const std::string& liveURL, const LiveFormat& f);

// When the live encoder makes a key picture: the first `kLeadingKeys`
// pictures of a track (the first two key pictures of a new track never
// reach a viewer with this room client and server, however far apart they
// are), every picture the encoder's own interval asks for, and the next
// picture after a receiver asked for one (a new subscriber, a lost
// picture), but not within `kKeyRequestGap` pictures of the last key
// picture: a request is then kept until the gap has passed. Requests are
// kept until a key picture has been made (the rate control may drop the
// picture that was to be one).
class KeyPictures {
 public:
  static constexpr int kLeadingKeys = 3;
  static constexpr int kKeyRequestGap = 3;
  // For the next picture: whether to force a key picture; `requested`
  // when a receiver asked for one since the last call.
  bool next(bool requested);
  // What the encoder made of it: a key picture or not.
  void made(bool key);

 private:
  bool wanted_ = false;
  int sinceKey_ = 0;
  int64_t pictures_ = 0;
};

// Publishes the live video track for encoder output of format `f`.
Result<std::unique_ptr<VideoTrack>> publishLiveTrack(const Ctx& ctx, Room& room, const LiveFormat& f);

// One running publisher: a published track fed by ffmpeg's pictures of the
// camera, encoded on the publisher's own thread.
class Publisher {
 public:
  // startPublisher: publishes the track and launches the encoder task;
  // returns once the track is published (the encoder starts in background).
  // `announce`: log "live: sending ..." once the encoder has started. When
  // the encoder thread cannot be created the track is withdrawn again and
  // the reason returned.
  // `ready`: a track published before (for the viewers to subscribe to),
  // used when its size is the encoder's; otherwise a new one is published
  // and `ready` withdrawn.
  static Result<std::unique_ptr<Publisher>> Start(const Ctx& sessionCtx, Room& room, LiveHost& host,
                                                  bool announce = true, std::unique_ptr<VideoTrack> ready = nullptr);
  ~Publisher();  // stops (without unpublishing) when stop() was not called
  Publisher(const Publisher&) = delete;
  Publisher& operator=(const Publisher&) = delete;

  // Cancels the encoder, waits for its task to end, then unpublishes the
  // track (the unpublish result is ignored).
  void stop(Room& room);
  // True once the encoder task has ended; never blocks.
  bool dead() const;
  // True once a picture has been written to the track.
  bool sentPicture() const { return sent_.load(); }
  // Why the encoder task ended ("live encoder: ...", "live encoder stopped:
  // ..."); empty when it was stopped by us. Only once dead() is true.
  const std::string& endReason() const { return endReason_; }
  const std::string& sid() const { return sid_; }
  // True when `info` gives a picture size and the encoder runs at another:
  // it started before the camera's probe told the size, at the largest.
  bool sizeOutdated(const StreamInfo& info) const;

 private:
  Publisher() = default;
  void run(LiveHost& host, LiveFormat f, std::string url, bool announce);
  void encode(LiveHost& host, LiveFormat f, const std::string& url, bool announce);
  std::string sid_;
  // Written by the encoder task before it sets *done_, read by the owner
  // only after dead() has returned true.
  std::string endReason_;
  std::atomic<bool> sent_{false};
  std::unique_ptr<VideoTrack> track_;
  LiveFormat format_;
  Ctx ctx_;
  std::function<void()> cancel_;
  std::shared_ptr<std::atomic<bool>> done_ = std::make_shared<std::atomic<bool>>(false);
  std::jthread task_;
  bool stopped_ = false;
};

// One stay in the room; an error, or success when it ended normally
// (lifetime reached, context cancelled).
Status liveSession(const Ctx& ctx, LiveHost& host);

// Runs sessions until ctx ends or the device credential is refused.
void liveLoop(const Ctx& ctx, LiveHost& host);

}  // namespace nb
