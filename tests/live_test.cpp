// Live view against real peers: a LiveKit server on loopback, a subscriber
// that is the LiveKit Python SDK, and ffmpeg encoding a live test pattern.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "live.h"
#include "livekit_server.h"
#include "log.h"
#include "rtsp_server.h"

using namespace std::chrono_literals;
using nb::Clock;

namespace {

// Collects log lines and status changes of one camera.
struct FakeCamera {
  std::mutex mu;
  std::vector<std::pair<Clock::time_point, std::string>> logs;
  int viewers = 0;
  bool live = false;
  std::vector<std::pair<Clock::time_point, bool>> liveChanges;
  std::atomic<int> tokenCalls{0};

  nb::LiveHost host(std::function<nb::Result<nb::LiveJoin>(const nb::Ctx&)> token, std::string url,
                    nb::StreamInfo info = {"h264", 1920, 1080, 15}) {
    nb::LiveHost h;
    h.token = [this, token](const nb::Ctx& ctx) {
      ++tokenCalls;
      return token(ctx);
    };
    h.liveURL = [url] { return url; };
    h.info = [info] { return info; };
    h.viewers = [this] {
      std::lock_guard lk(mu);
      return viewers;
    };
    h.setViewers = [this](int n) {
      std::lock_guard lk(mu);
      viewers = n;
    };
    h.setLive = [this](bool on) {
      std::lock_guard lk(mu);
      if (on != live) liveChanges.push_back({Clock::now(), on});
      live = on;
    };
    h.log = [this](const std::string& line) {
      nb::logLine("[cam] " + line);
      std::lock_guard lk(mu);
      logs.push_back({Clock::now(), line});
    };
    return h;
  }
  int count(std::string_view prefix) {
    std::lock_guard lk(mu);
    int n = 0;
    for (auto& [t, l] : logs)
      if (l.starts_with(prefix)) ++n;
    return n;
  }
  bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      std::lock_guard lk(mu);
      if (pred()) return true;
    }
    std::lock_guard lk(mu);
    return pred();
  }
  std::vector<std::string> lines() {
    std::lock_guard lk(mu);
    std::vector<std::string> v;
    for (auto& [t, l] : logs) v.push_back(l);
    return v;
  }
};

// Runs liveLoop on its own thread until the test ends it.
struct LoopRunner {
  nb::CancelCtx cc = nb::withCancel(nb::background());
  std::thread th;
  std::atomic<bool> ended{false};
  explicit LoopRunner(nb::LiveHost& h) {
    th = std::thread([this, &h] {
      nb::liveLoop(cc.ctx, h);
      ended = true;
    });
  }
  void stop() {
    cc.cancel();
    if (th.joinable()) th.join();
  }
  ~LoopRunner() { stop(); }
};

#define NEED_SERVER(srv) \
  if (!(srv).available()) GTEST_SKIP() << (srv).why()

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (auto& l : v) s += l + "\n";
  return s;
}

std::string viewerText(const nbtest::LiveViewer& v) {
  std::string s;
  for (auto& j : v.lines()) s += j.dump() + "\n";
  return s;
}

}  // namespace

// The whole way of one live view: the viewer joins, frames of the expected
// size arrive at about 15 per second, the status shows one viewer and live;
// the viewer leaves and the publisher stops 20 to 22 s later.
TEST(Live, ViewerGetsFramesAndPublisherStopsAfterGrace) {
  nbtest::LiveKitServer srv;
  NEED_SERVER(srv);
  nbtest::RTSPCamera src({.width = 1920, .height = 1080, .fps = 15});
  if (!src.ok()) GTEST_SKIP() << src.error();
  FakeCamera cam;
  nb::SetRoomClientVerbose(getenv("NB_LIVE_VERBOSE") != nullptr);
  auto h = cam.host([&](const nb::Ctx&) -> nb::Result<nb::LiveJoin> {
    return nb::LiveJoin{srv.url(), nbtest::liveKitToken("bridge-cam-1", "cam-1")};
  }, src.url());
  LoopRunner loop(h);
  ASSERT_TRUE(cam.waitFor([&] { return cam.logs.size() >= 1; }, 15s)) << srv.logText();
  ASSERT_EQ(cam.lines().at(0), "live room joined") << joined(cam.lines());

  auto joinedAt = Clock::now();
  nbtest::LiveViewer viewer(srv.url(), nbtest::liveKitToken("halvo-view-1", "cam-1"), 18);
  ASSERT_TRUE(viewer.started());
  ASSERT_TRUE(viewer.waitFor([](auto& j) { return j["ev"] == "frame"; }, 17s))
      << joined(cam.lines()) << viewerText(viewer);
  auto firstFrame = Clock::now();
  if (getenv("NB_LIVE_DEBUG")) std::filesystem::copy_file(srv.logPath(), "/tmp/lk-server.log", std::filesystem::copy_options::overwrite_existing);
  EXPECT_LT(firstFrame - joinedAt, 15s) << viewerText(viewer).substr(0, 3000);
  EXPECT_TRUE(cam.waitFor([&] { return cam.live && cam.viewers == 1; }, 3s));

  viewer.wait();
  auto lines = viewer.lines();
  int frames = 0;
  double first = 0, last = 0, left = 0;
  for (auto& j : lines) {
    if (j["ev"] == "subscribed") {
      EXPECT_EQ(j["name"], "camera");
      EXPECT_EQ(j["source"], 1);  // SOURCE_CAMERA
      EXPECT_EQ(j["mime"], "video/H264");
    }
    if (j["ev"] == "frame") {
      EXPECT_EQ(j["w"], 1280);
      EXPECT_EQ(j["h"], 720);
      if (frames++ == 0) first = j["t"];
      last = j["t"];
    }
    if (j["ev"] == "left") left = j["t"];
  }
  ASSERT_GT(left, 0);
  double fps = (frames - 1) / (last - first);
  EXPECT_GT(fps, 11.0) << frames << " frames";
  EXPECT_LT(fps, 18.0) << frames << " frames";
  auto leftAt = Clock::now();

  // The publisher stops at the first evaluation more than 20 s after the
  // viewer left (the leave itself is evaluated at once).
  ASSERT_TRUE(cam.waitFor([&] { return !cam.live; }, 30s));
  Clock::time_point stoppedAt;
  {
    std::lock_guard lk(cam.mu);
    stoppedAt = cam.liveChanges.back().first;
    EXPECT_EQ(cam.viewers, 0);
  }
  auto after = stoppedAt - leftAt;
  EXPECT_GE(after, 19500ms) << std::chrono::duration<double>(after).count();
  EXPECT_LE(after, 22500ms) << std::chrono::duration<double>(after).count();

  // Stopping the camera leaves the room without a log line and ends the encoder.
  size_t before = cam.lines().size();
  loop.stop();
  auto all = cam.lines();
  EXPECT_EQ(all.size(), before) << joined(all);
  EXPECT_EQ(cam.count("live: sending 1280x720 to 1 viewer(s)"), 1) << joined(all);
  EXPECT_EQ(cam.count("live encoder stopped"), 0) << joined(all);
  EXPECT_EQ(cam.count("live: "), 1) << joined(all);
}
