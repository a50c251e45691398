// A bridge whose folder lacks the room client library: this test program is
// built into a folder of its own, without liblivekit_ffi.so beside it and
// with none on the system's search path. The live loop says why in its
// retry line, once, and keeps retrying; the camera worker and the heartbeats
// run on.
#include <gtest/gtest.h>

#include <mutex>
#include <regex>

#include "livekit_room.h"
#include "log.h"
#include "manager_harness.h"

using namespace std::chrono_literals;

TEST(RoomClientMissing, LiveLoopRetriesWithTheReasonAndTheRestRunsOn) {
  auto loaded = nb::LoadRoomClient();
  ASSERT_FALSE(loaded) << "the library was found; this test needs a folder without it";
  // One plain line: the library, the system's reason, what to do.
  EXPECT_TRUE(std::regex_match(loaded.error().message(),
                               std::regex(R"(room client library liblivekit_ffi\.so cannot be loaded \(.*cannot open )"
                                          R"(shared object file.*\): put it next to the program .*)")))
      << loaded.error().message();

  std::mutex mu;
  std::vector<std::string> lines;
  nb::logCapture([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  auto count = [&](const std::regex& re) {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& l : lines) n += std::regex_search(l, re);
    return n;
  };
  {
    nbtest::HarnessOptions o;
    o.manualBridge = false;
    nbtest::Harness h(o);
    h.pair();
    auto ref = h.add("rtsp://127.0.0.1:1/none");
    ASSERT_FALSE(ref.empty());
    const std::regex retry(R"(live: .*liblivekit_ffi\.so.* \(retry in 3s\))");
    EXPECT_TRUE(nbtest::eventually([&] { return count(retry) == 1; }, 20s));
    // It keeps trying (a new token for every try), without a line each time.
    EXPECT_TRUE(h.sim->waitRequests(nbtest::Endpoint::CameraToken, 2, 20s)) << "the loop gave up";
    EXPECT_EQ(count(std::regex("live: ")), 1);
    // The camera's heartbeats go on.
    size_t beats = h.deviceWaits->count();
    EXPECT_TRUE(h.deviceWaits->waitCount(beats + 2, 20s));
    EXPECT_FALSE(h.status(ref).Live);
  }
  nb::logCapture(nullptr);
}
