// The room type against a real LiveKit server, with the LiveKit Python SDK
// as the other participant.
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>
#include <mutex>

#include "livekit_room.h"
#include "livekit_server.h"
#include "manager_harness.h"
#include "testutil.h"

using namespace std::chrono_literals;

namespace {

struct Seen {
  std::mutex mu;
  std::vector<std::string> joined, left;
  std::vector<std::string> subscribed;  // track identifiers
  std::atomic<int> gone{0};
  nb::RoomHooks hooks() {
    return {
        .participantConnected = [this](const std::string& id) { std::lock_guard lk(mu); joined.push_back(id); },
        .participantDisconnected = [this](const std::string& id) { std::lock_guard lk(mu); left.push_back(id); },
        .trackSubscribed = [this](const std::string& sid) { std::lock_guard lk(mu); subscribed.push_back(sid); },
        .disconnected = [this] { ++gone; },
    };
  }
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    for (auto until = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      std::lock_guard lk(mu);
      if (pred()) return true;
    }
    return false;
  }
};

bool has(const std::vector<nb::RemoteParticipant>& ps, const std::string& id) {
  for (auto& p : ps)
    if (p.identity == id) return true;
  return false;
}

// Sockets this process holds.
int socketsOpen() {
  int n = 0;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code ec;
    if (std::filesystem::read_symlink(e.path(), ec).string().starts_with("socket:")) ++n;
  }
  return n;
}

}  // namespace

// Joins, sees a participant come and go through the hooks and the list,
// and leaves; a hook never runs after the room is gone.
TEST(LiveKitRoom, HooksParticipantsAndLeave) {
  nbtest::LiveKitServer srv;
  NB_REQUIRE_PIECE(srv.available(), srv.why());
  Seen seen;
  auto room = nb::Room::Connect(nb::background(), srv.url(), nbtest::liveKitToken("bridge-a", "room-a"), seen.hooks());
  ASSERT_TRUE(room) << room.error().message();
  EXPECT_EQ((*room)->Identity(), "bridge-a");
  EXPECT_EQ((*room)->Name(), "room-a");
  EXPECT_TRUE((*room)->RemoteParticipants().empty());

  {
    nbtest::LiveViewer v(srv.url(), nbtest::liveKitToken("halvo-view-7", "room-a"), 3);
    ASSERT_TRUE(v.started());
    ASSERT_TRUE(seen.waitFor([&] { return seen.joined.size() == 1; }, 15s));
    EXPECT_EQ(seen.joined[0], "halvo-view-7");
    EXPECT_TRUE(has((*room)->RemoteParticipants(), "halvo-view-7"));
    v.wait();
  }
  ASSERT_TRUE(seen.waitFor([&] { return seen.left.size() == 1; }, 15s));
  EXPECT_EQ(seen.left[0], "halvo-view-7");
  EXPECT_FALSE(has((*room)->RemoteParticipants(), "halvo-view-7"));

  (*room)->Disconnect();
  nbtest::LiveViewer late(srv.url(), nbtest::liveKitToken("halvo-view-8", "room-a"), 1);
  late.wait();
  std::this_thread::sleep_for(500ms);
  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.joined.size(), 1u);
  EXPECT_EQ(seen.gone, 0);  // our own leave is not a lost connection
}

// A participant who joins and subscribes to our published track is
// reported through the subscription hook, with the track's identifier.
TEST(LiveKitRoom, FirstSubscriptionToOurTrackIsReported) {
  nbtest::LiveKitServer srv;
  NB_REQUIRE_PIECE(srv.available(), srv.why());
  Seen seen;
  auto room = nb::Room::Connect(nb::background(), srv.url(), nbtest::liveKitToken("bridge-s", "room-s"), seen.hooks());
  ASSERT_TRUE(room) << room.error().message();
  auto track = (*room)->PublishVideo(nb::background(), {.name = "camera", .width = 640, .height = 360});
  ASSERT_TRUE(track) << track.error().message();
  EXPECT_FALSE((*track)->sid().empty());

  nbtest::LiveViewer v(srv.url(), nbtest::liveKitToken("halvo-view-9", "room-s"), 8);
  ASSERT_TRUE(v.started());
  ASSERT_TRUE(seen.waitFor([&] { return !seen.subscribed.empty(); }, 15s)) << srv.logText().substr(0, 3000);
  std::lock_guard lk(seen.mu);
  EXPECT_EQ(seen.subscribed, std::vector<std::string>{(*track)->sid()});
}

// A token the server refuses and a server that is not there both fail the
// connect with an error, in bounded time.
TEST(LiveKitRoom, ConnectFailures) {
  nbtest::LiveKitServer srv;
  NB_REQUIRE_PIECE(srv.available(), srv.why());
  Seen seen;
  auto bad = nb::Room::Connect(nb::background(), srv.url(),
                               nbtest::liveKitToken("bridge-b", "room-b", std::chrono::hours(1), "devkey", "wrong"),
                               seen.hooks());
  ASSERT_FALSE(bad);
  EXPECT_FALSE(bad.error().message().empty());

  auto port = nbtest::freeLoopbackPort();
  auto t0 = std::chrono::steady_clock::now();
  auto none = nb::Room::Connect(nb::background(), "ws://127.0.0.1:" + std::to_string(port),
                                nbtest::liveKitToken("bridge-b", "room-b"), seen.hooks());
  ASSERT_FALSE(none);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 60s);

  // Cancellation ends a connect at once.
  auto [ctx, cancel] = nb::withCancel(nb::background());
  cancel();
  auto cancelled = nb::Room::Connect(ctx, srv.url(), nbtest::liveKitToken("bridge-c", "room-b"), seen.hooks());
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(cancelled.error().isContextEnd());
}

// A connect that completes after its caller gave up (a camera stopped while
// joining) is left at once: its sockets are released and it does not stay in
// the room until some later connect comes along.
TEST(LiveKitRoom, ConnectCompletedAfterTheCallerGaveUpIsLeftAtOnce) {
  nbtest::LiveKitServer srv;
  NB_REQUIRE_PIECE(srv.available(), srv.why());
  Seen seen;
  {
    // The library's own long-lived sockets exist before the count.
    auto warm = nb::Room::Connect(nb::background(), srv.url(), nbtest::liveKitToken("bridge-w", "room-w"), seen.hooks());
    ASSERT_TRUE(warm) << warm.error().message();
    (*warm)->Disconnect();
  }
  std::this_thread::sleep_for(1s);
  const int before = socketsOpen();
  const int orphans = nb::RoomClientOrphansForTests();
  for (int ms : {2, 5, 10, 20, 40, 80, 160, 320, 640}) {
    auto cancellable = nb::withCancel(nb::background());
    auto cancel = cancellable.cancel;
    std::thread canceller([cancel, ms] {
      std::this_thread::sleep_for(std::chrono::milliseconds(ms));
      cancel();
    });
    auto room = nb::Room::Connect(cancellable.ctx, srv.url(), nbtest::liveKitToken("bridge-o", "room-o"), seen.hooks());
    canceller.join();
    if (room) {  // joined before the cancel came
      (*room)->Disconnect();
      continue;
    }
    if (nbtest::eventually([&] { return nb::RoomClientOrphansForTests() > orphans; }, 15s)) break;
  }
  ASSERT_GT(nb::RoomClientOrphansForTests(), orphans) << "no connect completed after its caller gave up";
  EXPECT_TRUE(nbtest::eventually([&] { return socketsOpen() <= before; }, 10s))
      << socketsOpen() << " sockets, " << before << " before the connect";
}

