// Live view against real peers: a LiveKit server on loopback, a subscriber
// that is the LiveKit Python SDK, and ffmpeg encoding a live test pattern.
#include <csignal>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <mutex>
#include <system_error>
#include <thread>

#include "testutil.h"
#include "live.h"
#include "livekit_server.h"
#include "log.h"
#include "paths.h"
#include "pipeline.h"
#include "rtsp_server.h"
#include "cloudsim.h"
#include "api.h"
#include "sys.h"
#include "ffmpeg.h"

#include <fstream>
#include <sstream>
#include <unistd.h>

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
  std::vector<std::pair<Clock::time_point, int>> viewerChanges;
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
      if (n != viewers) viewerChanges.push_back({Clock::now(), n});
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
    return countLocked(prefix);
  }
  // count() for waitFor's predicate, which runs under mu.
  int countLocked(std::string_view prefix) {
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
  NB_REQUIRE_PIECE((srv).available(), (srv).why())

std::string joined(const std::vector<std::string>& v) {
  std::string s;
  for (auto& l : v) s += l + "\n";
  return s;
}

nbtest::RTSPCamera::Options cameraOptions(int width, int height) {
  nbtest::RTSPCamera::Options o;
  o.width = width;
  o.height = height;
  o.fps = 15;
  return o;
}

std::string viewerText(const nbtest::LiveViewer& v) {
  std::string s;
  for (auto& j : v.lines()) s += j.dump() + "\n";
  return s;
}

}  // namespace

// The whole way of one live view: the viewer joins, frames of the expected
// size arrive at about 15 per second, the status shows one viewer and live;
// the viewer leaves and the publisher stops 20 to 22 s later; the bridge
// then leaves the room and joins it again.
TEST(Live, ViewerGetsFramesAndPublisherStopsAfterGrace) {
  nbtest::LiveKitServer srv;
  NEED_SERVER(srv);
  nbtest::RTSPCamera src(cameraOptions(1920, 1080));
  NB_REQUIRE_PIECE(src.ok(), src.error());
  FakeCamera cam;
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
  // The publisher stops at the first evaluation more than 20 s after the
  // one that found the viewer gone (the room reports a leave within a
  // second or two; the bridge evaluates it at once).
  ASSERT_TRUE(cam.waitFor([&] { return !cam.live; }, 30s));
  Clock::time_point stoppedAt, leftAt;
  {
    std::lock_guard lk(cam.mu);
    stoppedAt = cam.liveChanges.back().first;
    EXPECT_EQ(cam.viewers, 0);
    ASSERT_FALSE(cam.viewerChanges.empty());
    leftAt = cam.viewerChanges.back().first;
    EXPECT_EQ(cam.viewerChanges.back().second, 0);
  }
  auto after = stoppedAt - leftAt;
  EXPECT_GE(after, 19500ms) << std::chrono::duration<double>(after).count();
  EXPECT_LE(after, 22500ms) << std::chrono::duration<double>(after).count();

  // With the publisher stopped the bridge leaves and joins again at once,
  // which releases what the room client kept for the finished track.
  EXPECT_TRUE(cam.waitFor([&] {
    int joins = 0;
    for (auto& [t, l] : cam.logs) joins += l == "live room joined";
    return joins == 2;
  }, 15s)) << joined(cam.lines());
  EXPECT_EQ(nbtest::threadsNamed("VideoEncoderQue"), 0);

  // Stopping the camera leaves the room without a log line and ends the encoder.
  size_t before = cam.lines().size();
  loop.stop();
  auto all = cam.lines();
  EXPECT_EQ(all.size(), before) << joined(all);
  EXPECT_EQ(cam.count("live: sending 1280x720 to 1 viewer(s)"), 1) << joined(all);
  EXPECT_EQ(cam.count("live encoder stopped"), 0) << joined(all);
  EXPECT_EQ(cam.count("live: "), 1) << joined(all);
  auto serverLog = nbtest::readFile(srv.logPath());
  EXPECT_NE(serverLog.find("\"participant\": \"bridge-cam-1\""), std::string::npos);
  EXPECT_TRUE(cam.waitFor([&] {
    auto t = nbtest::readFile(srv.logPath());
    auto at = t.rfind("participant closing");
    return at != std::string::npos && t.find("bridge-cam-1", at) < t.find('\n', at) &&
           t.find("CLIENT_REQUEST_LEAVE", at) < t.find('\n', at);
  }, 5s)) << "the bridge did not leave the room";
}

// A viewer who comes before the camera's probe has told its size gets the
// largest size at first; once the size is known the picture is the
// camera's own, not a 640x360 camera blown up to 1280x720 for the whole view.
TEST(Live, SizeLearntWhileWatchingGivesTheCamerasOwnSize) {
  nbtest::LiveKitServer srv;
  NEED_SERVER(srv);
  nbtest::RTSPCamera src(cameraOptions(640, 360));
  NB_REQUIRE_PIECE(src.ok(), src.error());
  FakeCamera cam;
  auto h = cam.host([&](const nb::Ctx&) -> nb::Result<nb::LiveJoin> {
    return nb::LiveJoin{srv.url(), nbtest::liveKitToken("bridge-cam-9", "cam-9")};
  }, src.url());
  std::atomic<bool> probed{false};
  h.info = [&probed] { return probed ? nb::StreamInfo{"h264", 640, 360, 15} : nb::StreamInfo{}; };
  LoopRunner loop(h);
  ASSERT_TRUE(cam.waitFor([&] { return cam.logs.size() >= 1; }, 15s)) << srv.logText();
  nbtest::LiveViewer viewer(srv.url(), nbtest::liveKitToken("halvo-view-1", "cam-9"), 30);
  auto frameOf = [](int w, int hgt) {
    return [w, hgt](auto& j) { return j["ev"] == "frame" && j["w"] == w && j["h"] == hgt; };
  };
  ASSERT_TRUE(viewer.waitFor(frameOf(1280, 720), 20s)) << joined(cam.lines()) << viewerText(viewer);
  probed = true;
  ASSERT_TRUE(viewer.waitFor(frameOf(640, 360), 10s)) << joined(cam.lines()) << viewerText(viewer);
  loop.stop();
  EXPECT_EQ(cam.count("live: sending 1280x720 to 1 viewer(s)"), 1) << joined(cam.lines());
  EXPECT_EQ(cam.count("live: sending 640x360 to 1 viewer(s)"), 1) << joined(cam.lines());
  EXPECT_EQ(cam.count("live encoder stopped"), 0) << joined(cam.lines());
}

// ---- pieces without peers -------------------------------------------------------

TEST(LiveFormat, SizeAndBitRate) {
  struct Case {
    int w, h;
    int ow, oh, kbps;
  } cases[] = {
      {1920, 1080, 1280, 720, 1400}, {640, 360, 640, 360, 600},   {704, 576, 704, 576, 1400},
      {2592, 1944, 960, 720, 1400},  {1280, 960, 960, 720, 1400}, {0, 0, 1280, 720, 1400},
      {1921, 1081, 1278, 720, 1400}, {640, 480, 640, 480, 600},   {642, 482, 642, 482, 1400},
  };
  for (auto c : cases) {
    auto f = nb::liveFormat({"h264", c.w, c.h, 15});
    EXPECT_EQ(f.width, c.ow) << c.w << "x" << c.h;
    EXPECT_EQ(f.height, c.oh) << c.w << "x" << c.h;
    EXPECT_EQ(f.kbps, c.kbps) << c.w << "x" << c.h;
  }
}

TEST(LiveFormat, DecoderArguments) {
  auto a = nb::liveDecoderArgs("rtsp://u:p@cam/s", {1280, 720, 1400});
  std::vector<std::string> want = {
      "-probesize", "32", "-analyzeduration", "0", "-flags", "low_delay", "-rtsp_transport", "tcp", "-timeout",
      "10000000", "-threads", "1", "-i", "rtsp://u:p@cam/s", "-an", "-vf", "scale=1280:720", "-r", "15",
      "-pix_fmt", "yuv420p", "-threads", "1", "-flush_packets", "1", "-f", "rawvideo", "pipe:1"};
  EXPECT_EQ(a, want);
  auto h = nb::liveDecoderArgs("http://cam/live", {640, 360, 600});
  EXPECT_EQ(std::count(h.begin(), h.end(), "-rtsp_transport"), 0);
  EXPECT_EQ(std::vector<std::string>(h.begin() + 6, h.begin() + 9), (std::vector<std::string>{"-threads", "1", "-i"}));
}

// The real child on a camera: its threads do not grow with the machine's
// processors (by default ffmpeg gives the decoder and the raw output a
// thread each per processor). Stage threads of newer ffmpeg builds
// (demuxer, decoder, filters, encoder, muxer, main) are allowed.
TEST(LiveFormat, TheChildsThreadsDoNotGrowWithTheProcessors) {
  const unsigned processors = std::thread::hardware_concurrency();
  if (processors < 8) GTEST_SKIP() << processors << " processors: too few to tell";
  nbtest::RTSPCamera cam({.width = 320, .height = 240, .fps = 10});
  NB_REQUIRE_PIECE(cam.ok(), "RTSP test camera: " << cam.error());
  // A few pictures: ffmpeg starts its output's threads with the first ones.
  auto r = nbtest::ffmpegThreadsWhileReading(nb::liveDecoderArgs(cam.url(), {320, 240, 600}), 320 * 240 * 3 / 2, 5);
  ASSERT_EQ(r.error, "");
  EXPECT_LE(r.threads, 6u) << "on " << processors << " processors";
}

// Key pictures: the first three of a track, then only when a receiver asks
// (the encoder keeps its own interval), on the next picture but not within
// three pictures of the last key picture, and asked again until one is made.
TEST(LiveKeyPictures, WhenAskedForAndNotTooOften) {
  struct Step {
    bool requested;  // a receiver asked since the last picture
    bool made;       // what the encoder made (it may drop a picture)
    bool key;        // forced as key?
  };
  std::vector<Step> steps = {
      {false, true, true},   {false, true, true},   {true, true, true},    // the leading key pictures
      {false, false, false}, {true, false, false},  {false, false, false},  // asked within the gap: waits
      {false, true, true},                                                  // the gap passed
      {false, false, false}, {false, false, false}, {false, false, false}, {false, false, false},
      {true, false, true},                                                  // asked: the next picture
      {false, true, true},                                                  // dropped: asked again
      {false, false, false},
  };
  nb::KeyPictures keys;
  for (size_t i = 0; i < steps.size(); ++i) {
    EXPECT_EQ(keys.next(steps[i].requested), steps[i].key) << "picture " << i;
    keys.made(steps[i].made);
  }
}

TEST(LiveViewerRule, Identities) {
  EXPECT_TRUE(nb::isViewer("halvo-view-"));
  EXPECT_TRUE(nb::isViewer("halvo-view-1"));
  EXPECT_FALSE(nb::isViewer("halvo-view"));
  EXPECT_FALSE(nb::isViewer("HALVO-VIEW-1"));
  EXPECT_FALSE(nb::isViewer("bridge-halvo-view-1"));
  EXPECT_FALSE(nb::isViewer(""));
}

// ---- more real peers -------------------------------------------------------------

// Only identities beginning with "halvo-view-" count: "halvo-view" (10
// bytes) and the prefix in capitals are never counted. Their subscription
// to the waiting track, reported before the room lists them, starts the
// encoder once at most: it stops as soon as the room has had time to list
// them without a viewer among them, and nothing starts again while they
// stay. "halvo-view-" itself is counted and watches.
TEST(Live, OnlyViewerIdentitiesCount) {
  nbtest::LiveKitServer srv;
  NEED_SERVER(srv);
  nbtest::RTSPCamera src(cameraOptions(640, 360));
  NB_REQUIRE_PIECE(src.ok(), src.error());
  FakeCamera cam;
  auto h = cam.host([&](const nb::Ctx&) -> nb::Result<nb::LiveJoin> {
    return nb::LiveJoin{srv.url(), nbtest::liveKitToken("bridge-cam-2", "cam-2")};
  }, src.url(), {"h264", 640, 360, 15});
  LoopRunner loop(h);
  ASSERT_TRUE(cam.waitFor([&] { return cam.logs.size() >= 1; }, 15s)) << srv.logText();
  std::this_thread::sleep_for(1s);  // the track is published

  nbtest::LiveViewer a(srv.url(), nbtest::liveKitToken("halvo-view", "cam-2"), 60);
  nbtest::LiveViewer b(srv.url(), nbtest::liveKitToken("HALVO-VIEW-2", "cam-2"), 60);
  ASSERT_TRUE(a.waitFor([](auto& j) { return j["ev"] == "connected"; }, 15s));
  ASSERT_TRUE(b.waitFor([](auto& j) { return j["ev"] == "connected"; }, 15s));
  // The room lists them within a few seconds; the announce window (5 s) and
  // one tick later any encoder they started has stopped.
  std::this_thread::sleep_for(9s);
  {
    std::lock_guard lk(cam.mu);
    EXPECT_EQ(cam.viewers, 0);
    EXPECT_FALSE(cam.live);
    EXPECT_LE(cam.countLocked("live: sending"), 1);
  }
  int sending = cam.count("live: sending");
  std::this_thread::sleep_for(6s);
  EXPECT_EQ(cam.count("live: sending"), sending) << joined(cam.lines());
  {
    std::lock_guard lk(cam.mu);
    EXPECT_EQ(cam.viewers, 0);
    EXPECT_FALSE(cam.live);
    for (auto& [t, n] : cam.viewerChanges) EXPECT_LE(n, 1);
  }

  nbtest::LiveViewer c(srv.url(), nbtest::liveKitToken("halvo-view-", "cam-2"), 30);
  EXPECT_TRUE(cam.waitFor([&] { return cam.viewers == 1 && cam.live; }, 15s)) << joined(cam.lines());
  EXPECT_TRUE(cam.waitFor([&] { return cam.countLocked("live: sending 640x360 to 1 viewer(s)") == sending + 1; },
                          15s))
      << joined(cam.lines());
  EXPECT_TRUE(c.waitFor([](auto& j) { return j["ev"] == "frame"; }, 15s)) << viewerText(c);
}

// A viewer who joins while another watches asks for a key picture and gets
// one with the next pictures, instead of waiting for the encoder's own
// interval (30 pictures): the first viewer receives only a few pictures
// between the newcomer's subscription and the newcomer's first picture.
TEST(Live, ViewerJoiningLaterGetsAKeyPictureAtOnce) {
  nbtest::LiveKitServer srv;
  NEED_SERVER(srv);
  nbtest::RTSPCamera src(cameraOptions(640, 360));
  NB_REQUIRE_PIECE(src.ok(), src.error());
  FakeCamera cam;
  auto h = cam.host([&](const nb::Ctx&) -> nb::Result<nb::LiveJoin> {
    return nb::LiveJoin{srv.url(), nbtest::liveKitToken("bridge-cam-8", "cam-8")};
  }, src.url(), {"h264", 640, 360, 15});
  LoopRunner loop(h);
  ASSERT_TRUE(cam.waitFor([&] { return cam.logs.size() >= 1; }, 15s)) << srv.logText();
  nbtest::LiveViewer first(srv.url(), nbtest::liveKitToken("halvo-view-1", "cam-8"), 40);
  ASSERT_TRUE(first.waitFor([](auto& j) { return j["ev"] == "frame"; }, 20s)) << joined(cam.lines());
  // Two newcomers, one after the other, each well after the last key picture
  // the first viewer's own arrival brought.
  for (int i = 2; i <= 3; ++i) {
    std::this_thread::sleep_for(2500ms);
    nbtest::LiveViewer late(srv.url(), nbtest::liveKitToken("halvo-view-" + std::to_string(i), "cam-8"), 6);
    ASSERT_TRUE(late.waitFor([](auto& j) { return j["ev"] == "frame"; }, 6s)) << viewerText(late);
    double subscribed = 0, firstPicture = 0;
    for (auto& j : late.lines()) {
      if (j["ev"] == "subscribed" && subscribed == 0) subscribed = j["t"];
      if (j["ev"] == "frame" && firstPicture == 0) firstPicture = j["t"];
    }
    ASSERT_GT(subscribed, 0);
    int between = 0;
    for (auto& j : first.lines())
      if (j["ev"] == "frame" && double(j["t"]) > subscribed && double(j["t"]) < firstPicture) ++between;
    EXPECT_LE(between, 8) << "viewer " << i << " waited " << between << " pictures for its first";
  }
}

// The cloud refusing the device credential ends the live loop after one
// retry line; the token comes from the cloud simulator through the real
// cloud client.
TEST(Live, RevokedDeviceEndsTheLoop) {
  nbtest::LiveKitServer srv;
  NEED_SERVER(srv);
  nbtest::CloudSim sim;
  ASSERT_TRUE(sim.running());
  auto bridge = sim.addBridge();
  auto dev = sim.addDevice(bridge.id, "cam-3", "Door");
  sim.updateDevice(dev.id, [&](nbtest::SimDevice& d) {
    d.live = {.Token = nbtest::liveKitToken("bridge-cam-3", "cam-3"), .URL = srv.url(), .Room = "cam-3", .TTL = 3600};
  });
  auto api = nb::NewAPI(sim.baseURL());
  FakeCamera cam;
  auto h = cam.host([&](const nb::Ctx& ctx) -> nb::Result<nb::LiveJoin> {
    auto t = api->CameraToken(ctx, dev.credential);
    if (!t) return nb::fail(t.error());
    return nb::LiveJoin{t->URL, t->Token};
  }, "rtsp://127.0.0.1:1/none");
  h.timing.lifetime = 1500ms;  // sessions end quickly, so the loop asks for tokens again
  LoopRunner loop(h);
  ASSERT_TRUE(cam.waitFor([&] { return cam.logs.size() >= 1; }, 15s)) << srv.logText();
  EXPECT_EQ(cam.lines().at(0), "live room joined");
  sim.revokeDevice(dev.id);
  ASSERT_TRUE(cam.waitFor([&] { return loop.ended.load(); }, 20s)) << joined(cam.lines());
  auto lines = cam.lines();
  ASSERT_EQ(lines.size(), 2u) << joined(lines);
  EXPECT_TRUE(lines[1].starts_with("live: 403 device_revoked")) << lines[1];
  // The first session ended at its lifetime (no line) and the wait doubled the delay.
  EXPECT_TRUE(lines[1].ends_with("(retry in 6s)")) << lines[1];
  int calls = cam.tokenCalls;
  std::this_thread::sleep_for(4s);
  EXPECT_EQ(cam.tokenCalls, calls);
}

// A room server that refuses every connection: the loop keeps trying at its
// pace, but the log gets the failure once, not a line per attempt; when a
// stay works again that is said once too.
TEST(Live, RefusedRoomIsLoggedOnceNotAtEveryRetry) {
  FakeCamera cam;
  std::atomic<bool> refuse{true};
  auto h = cam.host([&](const nb::Ctx&) -> nb::Result<nb::LiveJoin> {
    if (refuse) return nb::fail(nb::Error::msg("connect to 127.0.0.1:7880: Connection refused"));
    return nb::fail(nb::Error::msg("unexpected"));  // a different failure: logged at once
  }, "rtsp://127.0.0.1:1/none");
  h.timing.firstRetry = 10ms;
  LoopRunner loop(h);
  ASSERT_TRUE(cam.waitFor([&] { return cam.tokenCalls >= 6; }, 20s));
  EXPECT_EQ(cam.count("live: connect to 127.0.0.1:7880: Connection refused (retry in 10ms)"), 1) << joined(cam.lines());
  EXPECT_EQ(cam.count("live: "), 1) << joined(cam.lines());
  refuse = false;
  ASSERT_TRUE(cam.waitFor([&] { return cam.countLocked("live: unexpected") == 1; }, 20s)) << joined(cam.lines());
}

// Losing the room (server killed) ends the session with "disconnected" (or
// the error of the track being published then); the loop retries and joins
// again once the server is back.
TEST(Live, ServerLossIsRetriedAndRejoined) {
  nbtest::LiveKitServer srv;
  NEED_SERVER(srv);
  FakeCamera cam;
  auto h = cam.host([&](const nb::Ctx&) -> nb::Result<nb::LiveJoin> {
    return nb::LiveJoin{srv.url(), nbtest::liveKitToken("bridge-cam-4", "cam-4")};
  }, "rtsp://127.0.0.1:1/none");
  LoopRunner loop(h);
  ASSERT_TRUE(cam.waitFor([&] { return cam.logs.size() >= 1; }, 15s)) << srv.logText();
  srv.kill();
  ASSERT_TRUE(cam.waitFor([&] { return cam.logs.size() >= 2; }, 60s)) << joined(cam.lines());
  // Lost while the bridge published its waiting track, the room may end
  // with the publish's error instead.
  auto line = cam.lines()[1];
  EXPECT_TRUE(line == "live: disconnected (retry in 3s)" ||
              (line.starts_with("live: publish: ") && line.ends_with(" (retry in 3s)")))
      << line;
  ASSERT_TRUE(srv.restart()) << srv.why();
  EXPECT_TRUE(cam.waitFor([&] {
    int joins = 0;
    for (auto& [t, l] : cam.logs) joins += l == "live room joined";
    return joins == 2;
  }, 60s)) << joined(cam.lines());
}


namespace {

// A stand-in for ffmpeg: a shell script that notes the wall-clock time of
// each start and then runs `body`.
struct FakeEncoder {
  nbtest::TempDir dir;
  std::string old = nb::ffmpegLocation();
  explicit FakeEncoder(const std::string& body) {
    auto path = dir / "ffmpeg";
    std::ofstream(path) << "#!/bin/sh\necho $(date +%s%N) >> '" << (dir / "starts").string() << "'\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    nb::setFFmpegLocationForTests(path.string());
  }
  ~FakeEncoder() { nb::setFFmpegLocationForTests(old); }
  std::vector<std::chrono::system_clock::time_point> starts() {
    std::ifstream f(dir / "starts");
    std::vector<std::chrono::system_clock::time_point> out;
    for (std::string l; std::getline(f, l);)
      if (l.size() > 9) out.emplace_back(std::chrono::nanoseconds(std::stoll(l)));
    return out;
  }
};

}  // namespace

// A camera that is down while somebody watches: its encoder fails at once,
// every time. It is started again after growing delays (the camera's
// reconnect pace, shortened here), the failure is logged once and then only
// summed up, "live: sending" is not repeated, and after `tracksPerStay`
// tracks the bridge leaves and joins the room right before the next start,
// not at once; the room client's per-track threads do not pile up.
TEST(Live, DeadEncoderIsRestartedWithGrowingDelaysAndLoggedOnce) {
  nbtest::LiveKitServer srv;
  NEED_SERVER(srv);
  FakeEncoder enc("echo 'rtsp://127.0.0.1:1/none: Connection refused' >&2; exit 1");
  FakeCamera cam;
  auto h = cam.host([&](const nb::Ctx&) -> nb::Result<nb::LiveJoin> {
    return nb::LiveJoin{srv.url(), nbtest::liveKitToken("bridge-cam-5", "cam-5")};
  }, "rtsp://127.0.0.1:1/none");
  h.timing.tick = 100ms;
  h.timing.tracksPerStay = 3;
  h.timing.encoderRetry = 200ms;
  h.timing.failureSummary = 2s;
  std::mutex joinsMu;
  std::vector<std::chrono::system_clock::time_point> joins;
  h.log = [&, log = h.log](const std::string& l) {
    if (l == "live room joined") {
      std::lock_guard lk(joinsMu);
      joins.push_back(std::chrono::system_clock::now());
    }
    log(l);
  };
  LoopRunner loop(h);
  ASSERT_TRUE(cam.waitFor([&] { return cam.logs.size() >= 1; }, 15s)) << srv.logText();
  nbtest::LiveViewer viewer(srv.url(), nbtest::liveKitToken("halvo-view-5", "cam-5"), 40);
  std::atomic<int> most{0};
  std::atomic<bool> watching{true};
  std::thread counter([&] {
    while (watching) {
      most = std::max(most.load(), nbtest::threadsNamed("VideoEncoderQue"));
      std::this_thread::sleep_for(50ms);
    }
  });
  // Starts at about 0, 0.2, 0.6, 1.4, 3.0 and 6.2 s.
  for (auto until = Clock::now() + 40s; enc.starts().size() < 6 && Clock::now() < until;)
    std::this_thread::sleep_for(50ms);
  EXPECT_GE(enc.starts().size(), 6u) << joined(cam.lines());
  EXPECT_TRUE(cam.waitFor(
      [&] {
        return std::any_of(cam.logs.begin(), cam.logs.end(),
                           [](auto& tl) { return tl.second.find("(same error ") != std::string::npos; });
      },
      10s))
      << joined(cam.lines());
  watching = false;
  counter.join();
  loop.stop();

  auto starts = enc.starts();
  ASSERT_GE(starts.size(), 6u);
  for (size_t i = 1; i < 6; ++i)
    EXPECT_GE(starts[i] - starts[i - 1], 200ms * (1 << (i - 1))) << "start " << i << "\n" << joined(cam.lines());
  auto lines = cam.lines();
  ASSERT_GE(lines.size(), 2u);
  int first = 0, summaries = 0;
  EXPECT_EQ(cam.count("live: sending"), 1) << joined(lines);
  EXPECT_EQ(cam.count("publish: "), 0) << joined(lines);
  for (auto& l : lines) {
    if (!l.starts_with("live encoder stopped: ")) continue;
    EXPECT_NE(l.find("Connection refused"), std::string::npos) << l;
    if (l.find("(same error ") == std::string::npos) {
      ++first;
      EXPECT_TRUE(l.ends_with("(retry in 200ms)")) << l;
    } else {
      ++summaries;
      EXPECT_TRUE(l.ends_with("in the last 1 minute)")) << l;
    }
  }
  EXPECT_EQ(first, 1) << joined(lines);
  EXPECT_GE(summaries, 1) << joined(lines);
  EXPECT_LT(summaries, 3) << joined(lines);
  {
    // The third track's encoder failed; the room is left and joined again
    // when the fourth start is due (800 ms later), not at once.
    std::lock_guard lk(joinsMu);
    ASSERT_GE(joins.size(), 2u) << joined(lines);
    EXPECT_GE(joins[1] - starts[2], 800ms) << joined(lines);
  }
  EXPECT_LE(most.load(), 3) << "threads of finished tracks were kept";
  std::lock_guard lk(cam.mu);
  EXPECT_FALSE(cam.live);
  EXPECT_EQ(cam.viewers, 0);
}

// An exception on the live loop's thread (a host call while a publisher
// starts) or on an encoder thread (its first log line) does not end the
// program: it is logged, and the live view is tried again, up to an encoder
// that runs.
TEST(Live, ExceptionsInLiveThreadsAreLoggedAndRetried) {
  nbtest::LiveKitServer srv;
  NEED_SERVER(srv);
  FakeEncoder enc("exec sleep 60");
  FakeCamera cam;
  auto h = cam.host([&](const nb::Ctx&) -> nb::Result<nb::LiveJoin> {
    return nb::LiveJoin{srv.url(), nbtest::liveKitToken("bridge-cam-6", "cam-6")};
  }, "rtsp://127.0.0.1:1/none", {"h264", 640, 360, 15});
  h.timing.tick = 100ms;
  h.timing.firstRetry = 200ms;
  h.timing.encoderRetry = 200ms;
  std::atomic<bool> infoThrew{false}, viewersThrew{false};
  h.info = [&, info = h.info] {
    if (!infoThrew.exchange(true)) throw std::system_error(EAGAIN, std::generic_category(), "no thread for you");
    return info();
  };
  h.viewers = [&, viewers = h.viewers] {
    if (!viewersThrew.exchange(true)) throw std::system_error(EAGAIN, std::generic_category(), "nor for you");
    return viewers();
  };
  LoopRunner loop(h);
  ASSERT_TRUE(cam.waitFor([&] { return cam.logs.size() >= 1; }, 15s)) << srv.logText();
  nbtest::LiveViewer viewer(srv.url(), nbtest::liveKitToken("halvo-view-6", "cam-6"), 40);
  ASSERT_TRUE(cam.waitFor([&] { return cam.countLocked("live encoder: ") == 1; }, 30s)) << joined(cam.lines());
  // The failed encoder's child is gone; the next one is started and runs.
  size_t before = enc.starts().size();
  for (auto until = Clock::now() + 15s; enc.starts().size() == before && Clock::now() < until;)
    std::this_thread::sleep_for(20ms);
  EXPECT_GT(enc.starts().size(), before);
  EXPECT_TRUE(cam.waitFor([&] { return cam.live; }, 5s));
  loop.stop();
  auto lines = cam.lines();
  auto has = [&](std::string_view prefix, std::string_view what) {
    return std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
      return l.starts_with(prefix) && l.find(what) != std::string::npos;
    });
  };
  EXPECT_TRUE(has("live: unexpected failure: ", "no thread for you")) << joined(lines);
  EXPECT_TRUE(has("live encoder: ", "nor for you")) << joined(lines);
}

// The encoder died while the viewer watched and is not due again yet when
// the viewer leaves: with no publisher left to keep for the grace period,
// the bridge leaves the room and joins again, which is what releases the
// finished track and the connection it was sent over (the room client keeps
// both, with their sockets and threads, until it leaves the room).
TEST(Live, ViewerLeavingAfterTheEncoderDiedReleasesTheTrack) {
  nbtest::LiveKitServer srv;
  NEED_SERVER(srv);
  FakeEncoder enc("exit 1");
  FakeCamera cam;
  auto h = cam.host([&](const nb::Ctx&) -> nb::Result<nb::LiveJoin> {
    return nb::LiveJoin{srv.url(), nbtest::liveKitToken("bridge-cam-7", "cam-7")};
  }, "rtsp://127.0.0.1:1/none");
  h.timing.tick = 200ms;
  h.timing.encoderRetry = 10min;  // not started again while the test runs
  LoopRunner loop(h);
  ASSERT_TRUE(cam.waitFor([&] { return cam.logs.size() >= 1; }, 15s)) << srv.logText();
  {
    nbtest::LiveViewer viewer(srv.url(), nbtest::liveKitToken("halvo-view-7", "cam-7"), 4);
    ASSERT_TRUE(cam.waitFor([&] { return cam.countLocked("live encoder stopped: ") == 1; }, 20s))
        << joined(cam.lines());
    // The room client keeps the finished track (its encoder thread among
    // what it holds) while the bridge stays in the room.
    EXPECT_TRUE(cam.waitFor([] { return nbtest::threadsNamed("VideoEncoderQue") == 1; }, 5s));
    viewer.wait();
  }
  EXPECT_TRUE(cam.waitFor([&] { return cam.countLocked("live room joined") == 2 && cam.viewers == 0; }, 20s))
      << joined(cam.lines());
  EXPECT_EQ(nbtest::threadsNamed("VideoEncoderQue"), 0);
  EXPECT_EQ(enc.starts().size(), 1u);
}

// ffmpeg hands a picture to its pipe in pieces (32 KiB writes), and on a
// busy machine a piece may come long after the one before it. A stand-in
// for the decoder writes 640x360 pictures in pieces of 32 KiB, 15 ms apart,
// the last piece of each running on into the next picture; each picture
// carries its number in the top strip as the test camera's clock does. The
// viewer reads every number back, in order and none garbled: a picture is
// made whole by its size, never ended by a pause.
TEST(Live, PicturesWrittenInPiecesWithPausesArriveWhole) {
  nbtest::LiveKitServer srv;
  NEED_SERVER(srv);
  constexpr uint32_t kMark = 0x5a5a0000;  // the high half of every number written
  FakeEncoder enc(fmt::format(R"(exec python3 -c '
import os, sys, time
w, h = 640, 360
mark = {}
out = b""
for n in range(10000):
    v = mark + n
    row = bytearray(w)
    for i in range(32):
        if v >> (31 - i) & 1:
            row[i * w // 32:(i + 1) * w // 32] = b"\xeb" * ((i + 1) * w // 32 - i * w // 32)
    y = bytes(row) * (h // 16) + b"\x10" * (w * (h - h // 16))
    out += y + b"\x80" * (w * h // 2)
    while len(out) >= 32768:
        os.write(1, out[:32768])
        out = out[32768:]
        time.sleep(0.015)
')", kMark));
  FakeCamera cam;
  auto h = cam.host([&](const nb::Ctx&) -> nb::Result<nb::LiveJoin> {
    return nb::LiveJoin{srv.url(), nbtest::liveKitToken("bridge-cam-10", "cam-10")};
  }, "rtsp://127.0.0.1:1/none", {"h264", 640, 360, 15});
  LoopRunner loop(h);
  ASSERT_TRUE(cam.waitFor([&] { return cam.logs.size() >= 1; }, 15s)) << srv.logText();
  nbtest::LiveViewer viewer(srv.url(), nbtest::liveKitToken("halvo-view-10", "cam-10"), 10, true);
  ASSERT_TRUE(viewer.started());
  viewer.wait();
  loop.stop();
  int64_t last = -1;
  int pictures = 0;
  for (auto& j : viewer.lines()) {
    if (j["ev"] != "frame") continue;
    ++pictures;
    EXPECT_EQ(j["w"], 640);
    EXPECT_EQ(j["h"], 360);
    const uint32_t v = j["clock"];
    ASSERT_EQ(v & 0xffff0000u, kMark) << fmt::format("picture {} reads {:#x}", pictures, v) << "\n"
                                      << viewerText(viewer).substr(0, 3000);
    EXPECT_GT(int64_t(v & 0xffff), last) << "picture " << pictures;
    last = v & 0xffff;
  }
  // About 6 pictures a second are written (11 pieces each, 15 ms apart).
  EXPECT_GE(pictures, 15) << joined(cam.lines()) << viewerText(viewer).substr(0, 3000);
  EXPECT_EQ(cam.count("live encoder stopped"), 0) << joined(cam.lines());
}
