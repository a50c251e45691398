/*
 * Binds the LiveKit client library at run time and uses it to join rooms and publish already
 * encoded H.264 video. Requests and events cross the C boundary as serialized protobuf messages,
 * and objects in the library are named by numeric handles that must be dropped. An operation that
 * finishes later is registered under an async id, sent, then waited for, while the library's
 * callback thread decodes the completion and hands it to the waiter. Room events take the same
 * callback but are routed by room handle to that room's shared state, which runs the hooks. The
 * library must be loaded before a request can succeed, and a connect that completes after its
 * caller gave up is queued and left by a background thread.
 */
#include "livekit_room.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "library.h"
#include "livekit_ffi.pb.h"
#include "log.h"
#include "sys.h"
#include "thread_annotations.h"

namespace nb {

namespace pb = nb::lkproto;
using namespace std::chrono_literals;

namespace {

// The library's C entry points.
using EventCallbackFn = void (*)(const uint8_t* data, size_t len);
using InitializeFn = void (*)(EventCallbackFn cb, bool captureLogs, const char* sdk, const char* sdkVersion);
using RequestFn = uint64_t (*)(const uint8_t* data, size_t len, const uint8_t** resPtr, size_t* resLen);
using DropHandleFn = bool (*)(uint64_t handle);

// The system's file name of the library (src/livekit/livekit.cmake).
constexpr const char* kLibraryName = NB_ROOM_CLIENT_LIBRARY;

// A request whose completion arrives later as an event.
struct Pending {
  // Guards the two fields below. The callback thread fills event before setting done, both under
  // this lock, so a waiter that sees done true can read a complete event.
  Mutex mu;
  std::condition_variable cv;
  bool done NB_GUARDED_BY(mu) = false;
  pb::FfiEvent event NB_GUARDED_BY(mu);
};

// Declared ahead because load() passes its address to the library, while its body needs
// Room::State to be a complete type.
void onLibraryEvent(const uint8_t* data, size_t len);

// The process-wide binding to the library. Lives until the process ends
// (like the library itself, which cannot be unloaded safely).
class Client {
 public:
  static Client& get() {
    static Client* c = new Client();  // never destroyed: the library's threads may call in at exit
    return *c;
  }

  // Atomic because any thread may switch it while the callback thread reads it without a lock.
  std::atomic<bool> verbose{false};

  // Does the work once: after a success later calls return at the request_ test. A failed attempt
  // leaves request_ null, so the next call tries again from the start.
  Status load() {
    MutexLock lk(loadMu_);
    if (request_) return {};
    // The copy beside the program first, then the system's search.
    std::string errors;
    // Starts out as a failure so that the system search below also runs when no path beside the
    // program was found. This text is not reported, as only errors from open() are collected.
    Result<NativeLibrary> lib = fail(Error::msg("not found"));
    if (auto beside = besideProgram(kLibraryName)) {
      lib = NativeLibrary::open(*beside);
      if (!lib) errors = lib.error().message();
    }
    if (!lib) {
      lib = NativeLibrary::open(kLibraryName);
      if (!lib) {
        if (!errors.empty()) errors += "; ";
        errors += lib.error().message();
        return fail(errorf("room client library {} cannot be loaded ({}): put it next to the program "
                           "(it comes in the release package; scripts/setup.sh fetches it for a build from source); "
                           "live view stays off until then",
                           kLibraryName, errors));
      }
    }
    auto init = reinterpret_cast<InitializeFn>(lib->symbol("livekit_ffi_initialize"));
    auto req = reinterpret_cast<RequestFn>(lib->symbol("livekit_ffi_request"));
    auto drop = reinterpret_cast<DropHandleFn>(lib->symbol("livekit_ffi_drop_handle"));
    if (!init || !req || !drop)
      return fail(errorf("{}: entry points missing (not a LiveKit client library?)", kLibraryName));
    lib->keep();  // its threads call back into us until the process ends
    // Log records always come to us as events; without "verbose" we drop
    // them, so nothing of the library reaches the console.
    init(&onLibraryEvent, true, "cpp", NB_VERSION);
    // Plain, not atomic, so it has to be written before request_ is stored: a thread that loads a
    // non-null request_ is then sure to see this value too.
    drop_ = drop;
    request_ = req;  // last: marks the client usable
    return {};
  }

  bool loaded() const { return request_.load() != nullptr; }

  // Sends one request; the reply is decoded and its buffer released.
  Result<pb::FfiResponse> request(const pb::FfiRequest& req) {
    auto fn = request_.load();
    if (!fn) return fail(Error::msg("room client not loaded"));
    std::string bytes;
    if (!req.SerializeToString(&bytes)) return fail(Error::msg("room client: request not encodable"));
    const uint8_t* resPtr = nullptr;
    size_t resLen = 0;
    uint64_t h = fn(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), &resPtr, &resLen);
    if (h == 0) return fail(Error::msg("room client refused the request"));
    pb::FfiResponse res;
    // Parsing copies the reply out of the library's buffer, so the handle that owns the buffer can
    // be dropped straight after, also when the parse failed.
    bool ok = res.ParseFromArray(resPtr, static_cast<int>(resLen));
    drop_(h);
    if (!ok) return fail(Error::msg("room client: reply not decodable"));
    return res;
  }

  // Zero means no handle, which is also what an unset protobuf field reads as, so callers can pass
  // a handle field without testing it first.
  void dropHandle(uint64_t h) {
    if (h != 0 && drop_) drop_(h);
  }

  // Returns the value before the increment: the first id is 2^48 = 281474976710656, the next one
  // 281474976710657.
  uint64_t nextAsyncID() { return nextID_.fetch_add(1); }

  // Must be called before the request is sent. The completion comes on another thread and can
  // arrive before the request call returns; without an entry it would count as unwanted.
  std::shared_ptr<Pending> expect(uint64_t asyncID) {
    auto p = std::make_shared<Pending>();
    MutexLock lk(mu_);
    pending_[asyncID] = p;
    return p;
  }
  // For requests that failed to go out or are no longer waited for. An id that complete() has
  // already removed is simply not found.
  void forget(uint64_t asyncID) {
    MutexLock lk(mu_);
    pending_.erase(asyncID);
  }
  // Hands a completion to its waiter; false when nobody waits for it.
  bool complete(uint64_t asyncID, const pb::FfiEvent& ev) {
    std::shared_ptr<Pending> p;
    {
      MutexLock lk(mu_);
      auto it = pending_.find(asyncID);
      if (it == pending_.end()) return false;
      // Taking the entry out of the map means an id is completed at most once. The waiter holds
      // its own shared pointer, and mu_ is released before the entry's own lock is taken, so the
      // two are not nested.
      p = std::move(it->second);
      pending_.erase(it);
    }
    {
      MutexLock lk(p->mu);
      p->event = ev;
      p->done = true;
    }
    p->cv.notify_all();
    return true;
  }

  // Waits for a completion until it arrives, the context ends or `limit`
  // passes. Gives up the registration on the way out without a result.
  Result<pb::FfiEvent> wait(uint64_t asyncID, const std::shared_ptr<Pending>& p, const Ctx& ctx,
                            Clock::duration limit, const char* what) {
    // Taking and releasing the lock before notifying closes a gap: a waiter that has just found
    // the context still running holds the lock until it sleeps, so the notification cannot fall
    // between its test and its sleep.
    auto wake = ctx->onDone([p] {
      { MutexLock lk(p->mu); }
      p->cv.notify_all();
    });
    auto until = Clock::now() + limit;
    // The loop tests its conditions again after each wake, so spurious wakes do no harm. A
    // completion that arrives together with a cancellation wins, because done is looked at first
    // after the loop.
    UniqueLock lk(p->mu);
    while (!p->done && !ctx->done() && Clock::now() < until) p->cv.wait_until(lk.native(), until);
    if (p->done) return p->event;
    // Released first because forget() takes mu_, and the entry's lock is not to be held while
    // doing so.
    lk.unlock();
    forget(asyncID);
    {
      // The completion may have slipped in between.
      MutexLock lk2(p->mu);
      if (p->done) return p->event;
    }
    // If the context ended and the limit passed as well, the context's error is the one returned.
    if (ctx->done()) return fail(ctx->err().error());
    return fail(errorf("room client: {} timed out", what));
  }

  void addRoom(uint64_t handle, std::shared_ptr<Room::State> st) {
    MutexLock lk(mu_);
    rooms_[handle] = std::move(st);
  }
  void removeRoom(uint64_t handle) {
    MutexLock lk(mu_);
    rooms_.erase(handle);
  }
  // Returns a shared pointer, so the state stays alive during a dispatch even if the room is
  // removed and destroyed meanwhile.
  std::shared_ptr<Room::State> room(uint64_t handle) {
    MutexLock lk(mu_);
    auto it = rooms_.find(handle);
    return it == rooms_.end() ? nullptr : it->second;
  }

  // Connections whose connect completed after the caller gave up (a camera
  // stopped while it was joining): left at once by the janitor thread, as
  // requests may not be made from the library's own thread. Until then the
  // connection holds its sockets and its place in the room.
  void addOrphan(uint64_t roomHandle, uint64_t localHandle) {
    {
      MutexLock lk(mu_);
      orphans_.push_back({roomHandle, localHandle});
      ++orphansSeen_;
      // Started at most once. The new thread needs mu_ first, which is still held here, so it
      // begins its wait after this block and finds the orphan already queued.
      if (!janitor_.joinable()) janitor_ = std::jthread([this](std::stop_token stop) { janitor(stop); });
    }
    orphanCv_.notify_all();
  }
  int orphansSeen() {
    MutexLock lk(mu_);
    return orphansSeen_;
  }
  // Run by the janitor and at the start of each Connect. The swap gives each caller its own list,
  // so no orphan is left twice, and the requests go out without mu_ held, which the callback
  // thread needs.
  void leaveOrphans() {
    std::vector<std::pair<uint64_t, uint64_t>> list;
    {
      MutexLock lk(mu_);
      list.swap(orphans_);
    }
    for (auto [room, local] : list) {
      pb::FfiRequest req;
      auto* d = req.mutable_disconnect();
      d->set_room_handle(room);
      // No expect() for this id, so complete() finds no waiter and the disconnect event is
      // discarded.
      d->set_request_async_id(nextAsyncID());  // completion ignored
      d->set_reason(pb::CLIENT_INITIATED);
      (void)request(req);
      // Dropped after the disconnect request, which still names the room by its handle.
      dropHandle(local);
      dropHandle(room);
    }
  }

  void janitor(std::stop_token stop) {
    sys::nameThisThread("room-janitor");
    for (;;) {
      {
        UniqueLock lk(mu_);
        // Wakes for a queued orphan or a stop request. The lock ends with this block, as
        // leaveOrphans() takes mu_ itself.
        orphanCv_.wait(lk, stop, [this]() NB_REQUIRES(mu_) { return !orphans_.empty(); });
        if (stop.stop_requested()) return;
      }
      leaveOrphans();
    }
  }

 private:
  Client() = default;
  Mutex loadMu_;  // one load at a time
  std::atomic<RequestFn> request_{nullptr};
  DropHandleFn drop_ = nullptr;  // set before request_, read after it
  // Our own async ids, kept far from the ones the library picks itself.
  std::atomic<uint64_t> nextID_{uint64_t(1) << 48};
  Mutex mu_;
  std::map<uint64_t, std::shared_ptr<Pending>> pending_ NB_GUARDED_BY(mu_);
  std::map<uint64_t, std::shared_ptr<Room::State>> rooms_ NB_GUARDED_BY(mu_);
  std::vector<std::pair<uint64_t, uint64_t>> orphans_ NB_GUARDED_BY(mu_);
  int orphansSeen_ NB_GUARDED_BY(mu_) = 0;
  // The "any" variant is needed because the wait that takes a stop token exists only there.
  std::condition_variable_any orphanCv_;
  // Started with the first orphan; lives, like this object, until the
  // process ends.
  std::jthread janitor_ NB_GUARDED_BY(mu_);
};

const char* levelName(int level) {
  switch (level) {
    case pb::LOG_ERROR: return "ERROR";
    case pb::LOG_WARN: return "WARN";
    case pb::LOG_INFO: return "INFO";
    case pb::LOG_DEBUG: return "DEBUG";
    default: return "TRACE";
  }
}

}  // namespace

// Per-room state that the library's callback thread reaches.
struct Room::State {
  // Held while hooks run. A hook must therefore not call RemoteParticipants() or Disconnect() on
  // the same room, as both take this lock.
  Mutex mu;
  RoomHooks hooks NB_GUARDED_BY(mu);
  std::map<std::string, std::string> participants NB_GUARDED_BY(mu);  // identity -> sid
  // Set by Disconnect(). From then on dispatch() calls no hook.
  bool closed NB_GUARDED_BY(mu) = false;
  // Makes the disconnected hook run at most once, since both a disconnect event and an
  // end-of-stream event can report the end.
  bool gone NB_GUARDED_BY(mu) = false;

  // Handles to release are collected in drop instead of being released here, so the caller does it
  // after the lock is gone.
  void dispatch(const pb::RoomEvent& ev, std::vector<uint64_t>& drop) {
    MutexLock lk(mu);
    if (closed) {
      // The event passes us a participant handle even though the room is closed, so it still has
      // to be released.
      if (ev.has_participant_connected()) drop.push_back(ev.participant_connected().info().handle().id());
      return;
    }
    switch (ev.message_case()) {
      case pb::RoomEvent::kParticipantConnected: {
        const auto& p = ev.participant_connected().info();
        drop.push_back(p.handle().id());  // only the identity is kept
        // Keyed by identity: a participant who comes back under the same identity replaces the old
        // sid instead of adding a second entry.
        participants[p.info().identity()] = p.info().sid();
        if (hooks.participantConnected) hooks.participantConnected(p.info().identity());
        break;
      }
      case pb::RoomEvent::kParticipantDisconnected: {
        const auto& id = ev.participant_disconnected().participant_identity();
        participants.erase(id);
        if (hooks.participantDisconnected) hooks.participantDisconnected(id);
        break;
      }
      case pb::RoomEvent::kLocalTrackSubscribed:
        if (hooks.trackSubscribed) hooks.trackSubscribed(ev.local_track_subscribed().track_sid());
        break;
      case pb::RoomEvent::kDisconnected:
      case pb::RoomEvent::kEos:
        if (!gone) {
          gone = true;
          if (hooks.disconnected) hooks.disconnected();
        }
        break;
      default:
        break;
    }
  }
};

namespace {

// Runs on the library's own thread, so it may drop handles but must not send requests. Data that
// does not parse is ignored.
void onLibraryEvent(const uint8_t* data, size_t len) {
  pb::FfiEvent ev;
  if (!ev.ParseFromArray(data, static_cast<int>(len))) return;
  auto& c = Client::get();
  switch (ev.message_case()) {
    case pb::FfiEvent::kLogs:
      if (c.verbose.load(std::memory_order_relaxed)) {
        for (const auto& r : ev.logs().records()) {
          // Level numbers grow as records get less severe, so this keeps errors, warnings and
          // info.
          if (r.level() > pb::LOG_INFO) continue;  // debug and trace: thousands of lines a minute
          logf("livekit {} {}: {}", levelName(r.level()), r.target(), r.message());
        }
      }
      break;
    case pb::FfiEvent::kPanic:
      logf("livekit: panic: {}", ev.panic().message());
      break;
    case pb::FfiEvent::kRoomEvent: {
      std::vector<uint64_t> drop;
      if (auto st = c.room(ev.room_event().room_handle())) {
        st->dispatch(ev.room_event(), drop);
      } else if (ev.room_event().has_participant_connected()) {
        // The room is not registered, either not yet or no longer, but the participant handle in
        // the event is still ours to release.
        drop.push_back(ev.room_event().participant_connected().info().handle().id());
      }
      for (auto h : drop) c.dropHandle(h);
      break;
    }
    case pb::FfiEvent::kConnect:
      // The order matters: complete() is tried first, and only an unclaimed result counts as an
      // orphan. A failed connect carries no result, so there is nothing to leave.
      if (!c.complete(ev.connect().async_id(), ev) && ev.connect().has_result()) {
        // Nobody waits any more: leave that room at the next chance.
        const auto& r = ev.connect().result();
        // Participant handles can go at once. The room and local handles are kept in the orphan
        // entry because the disconnect request needs the room.
        for (const auto& p : r.participants()) c.dropHandle(p.participant().handle().id());
        c.addOrphan(r.room().handle().id(), r.local_participant().handle().id());
      }
      break;
    case pb::FfiEvent::kDisconnect:
      c.complete(ev.disconnect().async_id(), ev);
      break;
    case pb::FfiEvent::kPublishTrack:
      // A publication that arrives after its caller gave up has no owner, so its handle is
      // released here.
      if (!c.complete(ev.publish_track().async_id(), ev) && ev.publish_track().has_publication())
        c.dropHandle(ev.publish_track().publication().handle().id());
      break;
    case pb::FfiEvent::kUnpublishTrack:
      c.complete(ev.unpublish_track().async_id(), ev);
      break;
    default:
      break;
  }
}

// Puts the failed step in front of the cause: "publish" with "room client not loaded" gives
// "publish: room client not loaded".
Error roomErr(std::string_view what, const Error& e) { return Error::wrapPrefix(std::string(what) + ": ", e); }

}  // namespace

// Feeds a serialized event through the same path as the library's callback.
void HandleRoomClientEvent(const uint8_t* data, size_t len) { onLibraryEvent(data, len); }

void SetRoomClientVerbose(bool verbose) { Client::get().verbose.store(verbose); }

Status LoadRoomClient() { return Client::get().load(); }

int RoomClientOrphansForTests() { return Client::get().orphansSeen(); }

// ---- Room ------------------------------------------------------------------

Result<std::unique_ptr<Room>> Room::Connect(const Ctx& ctx, const std::string& url, const std::string& token,
                                            RoomHooks hooks) {
  auto& c = Client::get();
  if (auto st = c.load(); !st) return fail(roomErr("room client", st.error()));
  // Abandoned connections are told to leave before the new join, since each still holds its place
  // in a room.
  c.leaveOrphans();
  if (ctx->done()) return fail(ctx->err().error());

  uint64_t id = c.nextAsyncID();
  pb::FfiRequest req;
  auto* cr = req.mutable_connect();
  cr->set_url(url);
  cr->set_token(token);
  cr->set_request_async_id(id);
  auto* opt = cr->mutable_options();
  opt->set_auto_subscribe(false);
  opt->set_adaptive_stream(false);
  opt->set_dynacast(false);
  // 10 seconds for the library's own connect limit, well inside the 60 seconds waited below, so
  // the library has time to report its failure itself.
  opt->set_connect_timeout_ms(10000);
  auto pending = c.expect(id);
  if (auto res = c.request(req); !res) {
    c.forget(id);
    return fail(res.error());
  }
  // If this gives up, the entry is gone, and a connect that succeeds later is taken over as an
  // orphan by the event callback.
  auto ev = c.wait(id, pending, ctx, 60s, "connect");
  if (!ev) return fail(ev.error());
  const auto& cb = ev->connect();
  if (!cb.has_result()) return fail(Error::msg(cb.error().empty() ? "connect failed" : cb.error()));

  const auto& r = cb.result();
  std::unique_ptr<Room> room(new Room());
  room->room_ = r.room().handle().id();
  room->local_ = r.local_participant().handle().id();
  room->identity_ = r.local_participant().info().identity();
  room->roomName_ = r.room().info().name();
  room->st_ = std::make_shared<State>();
  {
    // No event reaches the state before addRoom below; locked all the same,
    // as its members are.
    MutexLock lk(room->st_->mu);
    room->st_->hooks = std::move(hooks);
    for (const auto& p : r.participants())
      room->st_->participants[p.participant().info().identity()] = p.participant().info().sid();
  }
  // Only identities and sids are kept, so the handles that came with the participants and their
  // publications are released here.
  for (const auto& p : r.participants()) {
    c.dropHandle(p.participant().handle().id());
    for (const auto& pubn : p.publications()) c.dropHandle(pubn.handle().id());
  }
  // Must come before the ready request below: an event that arrives while the room is not in the
  // map reaches no hook.
  c.addRoom(room->room_, room->st_);
  // Events of this room were held back by the library until now.
  pb::FfiRequest ready;
  ready.mutable_ready_for_room_event()->set_room_handle(room->room_);
  (void)c.request(ready);
  return room;
}

Room::~Room() { Disconnect(); }

// Blocks for up to 5 seconds while the library confirms. The destructor calls it too, and left_
// turns the second call into a no-op.
void Room::Disconnect() {
  if (left_) return;
  left_ = true;
  auto& c = Client::get();
  {
    MutexLock lk(st_->mu);
    // Dispatch holds the same lock while it runs hooks, so once this block is passed no hook is
    // running and none will start. The caller may then destroy what the hooks refer to.
    st_->closed = true;
  }
  c.removeRoom(room_);
  uint64_t id = c.nextAsyncID();
  pb::FfiRequest req;
  auto* d = req.mutable_disconnect();
  d->set_room_handle(room_);
  d->set_request_async_id(id);
  d->set_reason(pb::CLIENT_INITIATED);
  auto pending = c.expect(id);
  // Waits on the background context so that a caller's cancellation does not cut the goodbye
  // short. The outcome is ignored, as the handles are dropped either way.
  if (c.request(req)) {
    (void)c.wait(id, pending, background(), 5s, "disconnect");
  } else {
    c.forget(id);
  }
  c.dropHandle(local_);
  c.dropHandle(room_);
}

// Returns a copy taken under the lock, in order of identity because the map is sorted by it. It
// can be out of date as soon as it is returned.
std::vector<RemoteParticipant> Room::RemoteParticipants() const {
  MutexLock lk(st_->mu);
  std::vector<RemoteParticipant> out;
  out.reserve(st_->participants.size());
  for (const auto& [identity, sid] : st_->participants) out.push_back({sid, identity});
  return out;
}

// Works in three steps: a video source, a track made from it, then the publication. The first two
// are answered in the reply itself, the last by a later event. The track object holds the handles
// from the start, so an early return releases them through its destructor.
Result<std::unique_ptr<VideoTrack>> Room::PublishVideo(const Ctx& ctx, const VideoPublication& pubn) {
  auto& c = Client::get();
  std::unique_ptr<VideoTrack> t(new VideoTrack());
  t->width_ = pubn.width;
  t->height_ = pubn.height;

  pb::FfiRequest src;
  auto* ns = src.mutable_new_video_source();
  // The source takes frames that are already compressed, which goes together with the pre-encoded
  // backend chosen in the publish options; write() supplies H.264 to match.
  ns->set_type(pb::VIDEO_SOURCE_ENCODED);
  ns->mutable_resolution()->set_width(static_cast<uint32_t>(pubn.width));
  ns->mutable_resolution()->set_height(static_cast<uint32_t>(pubn.height));
  auto sres = c.request(src);
  if (!sres) return fail(roomErr("video source", sres.error()));
  t->source_ = sres->new_video_source().source().handle().id();
  if (t->source_ == 0) return fail(Error::msg("video source: no handle"));

  pb::FfiRequest trk;
  trk.mutable_create_video_track()->set_name(pubn.name);
  trk.mutable_create_video_track()->set_source_handle(t->source_);
  auto tres = c.request(trk);
  if (!tres) return fail(roomErr("video track", tres.error()));
  t->track_ = tres->create_video_track().track().handle().id();
  if (t->track_ == 0) return fail(Error::msg("video track: no handle"));

  uint64_t id = c.nextAsyncID();
  pb::FfiRequest req;
  auto* p = req.mutable_publish_track();
  p->set_local_participant_handle(local_);
  p->set_track_handle(t->track_);
  p->set_request_async_id(id);
  auto* o = p->mutable_options();
  o->set_video_codec(pb::H264);
  o->set_video_encoder(pb::ENCODER_BACKEND_PRE_ENCODED);
  o->set_simulcast(false);
  o->set_source(pb::SOURCE_CAMERA);
  // The frame rate limit depends on the bit rate: with maxBitrate 0 and maxFramerate 15 neither is
  // sent, and the library's defaults apply.
  if (pubn.maxBitrate > 0) {
    o->mutable_video_encoding()->set_max_bitrate(pubn.maxBitrate);
    o->mutable_video_encoding()->set_max_framerate(pubn.maxFramerate);
  }
  auto pending = c.expect(id);
  if (auto res = c.request(req); !res) {
    c.forget(id);
    return fail(roomErr("publish", res.error()));
  }
  auto ev = c.wait(id, pending, ctx, 20s, "publish");
  if (!ev) return fail(ev.error());
  const auto& cb = ev->publish_track();
  if (!cb.has_publication()) return fail(Error::msg(cb.error().empty() ? "publish failed" : cb.error()));
  t->sid_ = cb.publication().info().sid();
  // The sid is enough to unpublish later, so the publication handle is not kept.
  c.dropHandle(cb.publication().handle().id());
  return t;
}

Status Room::Unpublish(const Ctx& ctx, const std::string& sid) {
  // Disconnect() drops the local participant handle used below, so nothing may be sent with it
  // after leaving.
  if (left_) return fail(Error::msg("room left"));
  auto& c = Client::get();
  uint64_t id = c.nextAsyncID();
  pb::FfiRequest req;
  auto* u = req.mutable_unpublish_track();
  u->set_local_participant_handle(local_);
  u->set_track_sid(sid);
  u->set_stop_on_unpublish(true);
  u->set_request_async_id(id);
  auto pending = c.expect(id);
  if (auto res = c.request(req); !res) {
    c.forget(id);
    return fail(res.error());
  }
  auto ev = c.wait(id, pending, ctx, 5s, "unpublish");
  if (!ev) return fail(ev.error());
  // Here the completion reports failure through its text alone; an empty error means success.
  if (!ev->unpublish_track().error().empty()) return fail(Error::msg(ev->unpublish_track().error()));
  return {};
}

// ---- VideoTrack --------------------------------------------------------------

VideoTrack::~VideoTrack() {
  // The track goes before the source it was made from. Handles still at zero, as after a failed
  // publish step, are skipped by dropHandle().
  auto& c = Client::get();
  c.dropHandle(track_);
  c.dropHandle(source_);
}

// Hands over one encoded frame. Only the address and length of the bytes go into the message, so
// au must stay valid and unchanged until the request returns.
Status VideoTrack::write(std::span<const uint8_t> au, bool keyFrame, int64_t timestampUs) {
  pb::FfiRequest req;
  auto* f = req.mutable_capture_encoded_video_frame();
  f->set_source_handle(source_);
  f->mutable_buffer()->set_data_ptr(reinterpret_cast<uint64_t>(au.data()));
  f->mutable_buffer()->set_data_len(au.size());
  f->set_codec(pb::H264);
  f->set_frame_type(keyFrame ? pb::ENCODED_FRAME_KEY : pb::ENCODED_FRAME_DELTA);
  f->set_width(static_cast<uint32_t>(width_));
  f->set_height(static_cast<uint32_t>(height_));
  f->set_timestamp_us(timestampUs);
  auto res = Client::get().request(req);
  if (!res) return fail(roomErr("write", res.error()));
  return {};
}

bool VideoTrack::takeKeyFrameRequest() {
  pb::FfiRequest req;
  req.mutable_take_encoded_video_source_feedback()->set_source_handle(source_);
  auto res = Client::get().request(req);
  // A failed request reads as false, so the caller cannot tell it from no key frame being asked
  // for.
  return res && res->take_encoded_video_source_feedback().keyframe_requested();
}

}  // namespace nb
