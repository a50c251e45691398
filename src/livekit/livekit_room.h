// The LiveKit room client: a small C++ face over LiveKit's native client
// library (liblivekit_ffi.so, livekit_ffi.dll), which brings its own WebRTC stack.
//
// The library is loaded at run time (library.h), first from the program's
// own folder, then through the system's library search; it is loaded and
// initialised once per process and stays loaded. We speak its protocol:
// requests and replies are protobuf messages (proto/livekit_ffi.proto), and
// the library reports completions, room events and its own log records on
// its threads through one callback. A process without the library runs on;
// every room operation then fails with the loader's reason.
//
// `Room` is one connection to one room, joined with automatic subscription
// off (the bridge never receives media). Its hooks run on the
// library's threads, under the room's own lock: they must be short, must not
// block and must not call back into the `Room`. No hook runs once the `Room`
// has been destroyed. `VideoTrack` is a published H.264 track fed with whole
// pre-encoded access units (the library's pass-through encoder packetises
// them, RFC 6184); one thread writes it at a time.
//
// Locking: each Room has one mutex (a leaf) for its participant list and its
// hooks; the process-wide client has one mutex for its table of pending
// requests and its table of rooms, never held while a hook runs.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "context.h"
#include "errors.h"

namespace nb {

// Called once by the entry with the "verbose" flag: with it, the library's
// own log records (its WebRTC connection details) go through the bridge's
// log; without it they are discarded. Rooms may be opened before or after.
void SetRoomClientVerbose(bool verbose);

// Loads and initialises the library when that has not happened yet.
// Fails with the loader's reason; a later call tries again.
Status LoadRoomClient();

// Tests only: how many connections completed after their caller gave up
// (each is left at once, from a thread of the client's own).
int RoomClientOrphansForTests();

// Handles one serialised event as the library's callback delivers it
// (completions, room events, log records). Malformed events and events for
// unknown requests or rooms are ignored.
void HandleRoomClientEvent(const uint8_t* data, size_t len);

struct RoomHooks {
  std::function<void(const std::string& identity)> participantConnected;
  std::function<void(const std::string& identity)> participantDisconnected;
  // A track we published got its first subscriber, by the track's
  // identifier. The room service reports this once per track, at once,
  // while it announces a participant that only subscribes up to seconds
  // later; it does not say who subscribed.
  std::function<void(const std::string& trackSid)> trackSubscribed;
  // The connection is gone for good (the library gave up reconnecting, the
  // server closed the room or removed us). Runs at most once per Room.
  std::function<void()> disconnected;
};

struct RemoteParticipant {
  std::string sid;
  std::string identity;
};

// How a video track is offered in the room.
struct VideoPublication {
  std::string name;     // "camera"
  int width = 0;        // the encoded picture size
  int height = 0;
  uint64_t maxBitrate = 0;   // bit/s, a hint for the room's bandwidth planning
  double maxFramerate = 15;
};

class Room;

class VideoTrack {
 public:
  ~VideoTrack();
  VideoTrack(const VideoTrack&) = delete;
  VideoTrack& operator=(const VideoTrack&) = delete;

  // The identifier the room service gave the publication.
  const std::string& sid() const { return sid_; }
  int width() const { return width_; }
  int height() const { return height_; }

  // Sends one whole H.264 access unit (Annex B, start codes included) with
  // its capture time. Fails when the library no longer knows the track.
  // A unit that the library's queue had no room for is dropped silently.
  Status write(std::span<const uint8_t> accessUnit, bool keyFrame, int64_t timestampUs);
  // True once since the last call when a receiver asked for a key frame
  // (a new subscriber, a lost picture): the library collects the requests
  // and hands them over when asked.
  bool takeKeyFrameRequest();

 private:
  friend class Room;
  VideoTrack() = default;
  uint64_t source_ = 0, track_ = 0;
  std::string sid_;
  int width_ = 0, height_ = 0;
};

class Room {
 public:
  // Joins the room at `url` with `token`; automatic subscription off.
  // The hooks are installed before the first room event can arrive.
  static Result<std::unique_ptr<Room>> Connect(const Ctx& ctx, const std::string& url,
                                               const std::string& token, RoomHooks hooks);
  // Leaves the room (as Disconnect) when that has not been done.
  ~Room();
  Room(const Room&) = delete;
  Room& operator=(const Room&) = delete;

  // A snapshot of the other participants now in the room.
  std::vector<RemoteParticipant> RemoteParticipants() const;
  // Our own identity in the room (from the token).
  const std::string& Identity() const { return identity_; }
  const std::string& Name() const { return roomName_; }

  // Publishes an H.264 video track fed by pre-encoded units.
  Result<std::unique_ptr<VideoTrack>> PublishVideo(const Ctx& ctx, const VideoPublication& pub);
  // Withdraws a published track by its identifier.
  Status Unpublish(const Ctx& ctx, const std::string& sid);
  // Leaves the room with the reason CLIENT_INITIATED; waits at most a few
  // seconds for the library to confirm. Later calls do nothing.
  void Disconnect();

  struct State;  // shared with the library's callback thread

 private:
  Room() = default;
  std::shared_ptr<State> st_;
  uint64_t room_ = 0, local_ = 0;
  std::string identity_, roomName_;
  bool left_ = false;
};

}  // namespace nb
