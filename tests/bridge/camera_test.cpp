// The camera worker: lifecycle, status, stream addresses, the device
// heartbeat and its interval rule.
#include <gtest/gtest.h>

#include "manager_harness.h"

using namespace nb;
using namespace nbtest;
using namespace std::chrono_literals;

TEST(CameraHost, KeepsHostAndPortOnly) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"rtsp://admin:secret@192.168.1.64:554/Streaming/Channels/101", "192.168.1.64:554"},
      {"rtsp://192.168.1.64:554", "192.168.1.64:554"},
      {"rtsp://cam.local?channel=1", "cam.local"},
      {"rtsps://user:p@ss@host:322/live", "host:322"},
      {"rtsp://[fe80::1]:554/x", "[fe80::1]:554"},
      {"rtsps://rtsp://double/x", "double"},
      {"host-only", "host-only"},
      {"", ""},
  };
  for (auto& [in, want] : cases) EXPECT_EQ(hostOf(in), want) << in;
}

// A worker for a camera registered directly at the simulator.
struct Registered {
  Harness h;
  SimDevice dev;
  CameraConfig rec;
  explicit Registered(HarnessOptions o = {}) : h(o) {
    auto bridge = h.sim->addBridge();
    dev = h.sim->addDevice(bridge.id, "ref1", "Cloud name");
    rec.Ref = "ref1";
    rec.Name = "Porch";
    rec.Brand = "Hikvision";
    rec.Model = "DS-2CD";
    rec.MainURL = "rtsp://10.1.2.3:554/main";
    rec.SubURL = "rtsp://10.1.2.3:554/sub";
    rec.Username = "admin";
    rec.Password = "p@ss word";
    rec.Enabled = true;
    rec.DeviceID = dev.id;
    rec.Credential = dev.credential;
  }
};

TEST(CameraWorker, FirstHeartbeatAtOnceThenTheIntervalRule) {
  HarnessOptions o;
  o.manualDevice = true;
  Registered r(o);
  r.h.sim->updateDevice(r.dev.id, [](SimDevice& d) { d.intervalSeconds = 4; });
  auto cam = newCamera(*r.h.mgr, r.rec);
  ASSERT_TRUE(cam->Start().has_value());
  ASSERT_TRUE(r.h.deviceWaits->waitCount(1));
  auto beats = r.h.sim->requests(Endpoint::DeviceHeartbeat);
  ASSERT_EQ(beats.size(), 1u);
  EXPECT_EQ(beats[0].json()["camera_on"], false);
  EXPECT_EQ(beats[0].header("X-Halvo-Device"), r.dev.credential);
  EXPECT_EQ(r.h.deviceWaits->seen()[0], 20s);

  const std::vector<std::pair<int, Clock::duration>> cases = {{121, 20s}, {5, 5s}, {120, 120s}, {0, 20s}};
  size_t n = 1;
  for (auto [interval, want] : cases) {
    SCOPED_TRACE(interval);
    r.h.sim->updateDevice(r.dev.id, [&](SimDevice& d) { d.intervalSeconds = interval; });
    r.h.deviceWaits->release();
    ASSERT_TRUE(r.h.deviceWaits->waitCount(++n));
    EXPECT_EQ(r.h.deviceWaits->seen().back(), want);
  }
  // A failing beat waits 20 s and does not stop the worker.
  r.h.sim->updateDevice(r.dev.id, [&](SimDevice& d) { d.intervalSeconds = 7; });
  r.h.sim->fault(Endpoint::DeviceHeartbeat, Fault::error(500, "oops"));
  r.h.deviceWaits->release();
  ASSERT_TRUE(r.h.deviceWaits->waitCount(++n));
  EXPECT_EQ(r.h.deviceWaits->seen().back(), 20s);
  EXPECT_EQ(cam->Status().State, "starting");

  auto s = cam->Status();
  EXPECT_TRUE(s.Armed);
  EXPECT_EQ(s.Plan, r.h.sim->device(r.dev.id)->plan);
  EXPECT_TRUE(cam->read([](const CameraFields& f) { return f.beatOK; }));
  cam->Stop("stopped");
}

TEST(CameraWorker, StopWaitsForEveryLoopAndIsIdempotent) {
  Registered r;
  auto cam = newCamera(*r.h.mgr, r.rec);
  cam->set([](CameraFields& f) {
    f.viewers = 3;
    f.live = true;
  });
  ASSERT_TRUE(cam->Start().has_value());
  ASSERT_TRUE(r.h.sim->waitRequests(Endpoint::DeviceHeartbeat, 2, 10s));
  cam->Stop("stopped");
  EXPECT_TRUE(cam->done());
  auto beats = r.h.sim->count(Endpoint::DeviceHeartbeat);
  auto t0 = Clock::now();
  cam->Stop("stopped");
  EXPECT_LT(Clock::now() - t0, 1s);
  auto s = cam->Status();
  EXPECT_EQ(s.State, "stopped");
  EXPECT_EQ(s.Viewers, 0);
  EXPECT_FALSE(s.Live);
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.h.sim->count(Endpoint::DeviceHeartbeat), beats);

  // A stopped worker never starts again.
  ASSERT_TRUE(cam->Start().has_value());
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(r.h.sim->count(Endpoint::DeviceHeartbeat), beats);

  // Stop on a worker that never started only sets the fields.
  auto idle = newCamera(*r.h.mgr, r.rec);
  idle->Stop("removed");
  EXPECT_EQ(idle->Status().State, "removed");
}

TEST(CameraWorker, StatusReportsTheRecordAndTheLastHeartbeat) {
  Registered r;
  r.rec.Name = "";  // shown with the cloud's name
  auto cam = newCamera(*r.h.mgr, r.rec);
  auto s = cam->Status();
  EXPECT_EQ(s.State, "starting");
  EXPECT_EQ(s.Name, "");
  EXPECT_EQ(s.LastAt, 0);
  ASSERT_TRUE(cam->Start().has_value());
  ASSERT_TRUE(eventually([&] { return cam->Status().Name == "Cloud name"; }));
  cam->Stop("stopped");

  auto at = std::chrono::system_clock::time_point(std::chrono::milliseconds(1'700'000'000'123));
  cam->set([&](CameraFields& f) {
    f.lastEvent = "car";
    f.lastEventT = at;
    f.events = 2;
    f.info = StreamInfo{.Codec = "hevc", .Width = 1920, .Height = 1080, .FPS = 25};
  });
  s = cam->Status();
  EXPECT_EQ(s.Ref, "ref1");
  EXPECT_EQ(s.Host, "10.1.2.3:554");
  EXPECT_EQ(s.DeviceID, r.dev.id);
  EXPECT_EQ(s.LastEvent, "car");
  EXPECT_EQ(s.LastAt, 1'700'000'000'123);
  EXPECT_EQ(s.Events, 2);
  EXPECT_EQ(s.Info.Width, 1920);
  EXPECT_TRUE(s.Enabled);
  EXPECT_FALSE(s.Removed);

  auto j = s.toJSON();
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  const std::vector<std::string> want = {"ref",   "name",          "brand",  "model",   "host",
                                         "device_id", "state",      "error", "info", "sub_stream",
                                         "armed", "plan",          "viewers", "live",   "last_event",
                                         "last_event_at", "events", "removed_by_owner", "enabled", "detect", "preview"};
  EXPECT_EQ(keys, want);
  EXPECT_EQ(j["info"]["codec"], "hevc");
}

TEST(CameraWorker, StreamAddressesCarryTheCredentials) {
  struct Case {
    std::string quality;
    bool sub;
    std::string detect, live;
  };
  const std::vector<Case> cases = {
      {"", true, "/sub", "/sub"},
      {"main", true, "/sub", "/main"},
      {"Main", true, "/sub", "/sub"},
      {"main", false, "/main", "/main"},
      {"", false, "/main", "/main"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.quality + (c.sub ? " with sub" : " main only"));
    HarnessOptions o;
    o.liveQuality = c.quality;
    Registered r(o);
    if (!c.sub) r.rec.SubURL.clear();
    auto cam = newCamera(*r.h.mgr, r.rec);
    EXPECT_EQ(cam->detectURL(), "rtsp://admin:p%40ss%20word@10.1.2.3:554" + c.detect);
    EXPECT_EQ(cam->liveURL(), "rtsp://admin:p%40ss%20word@10.1.2.3:554" + c.live);
    // The setup page can say when detection has to decode the main stream.
    EXPECT_EQ(cam->Status().SubStream, c.sub);
  }
}

TEST(CameraWorker, LogLinesStartWithTheCameraName) {
  Registered r;
  auto cam = newCamera(*r.h.mgr, r.rec);
  std::vector<std::string> lines;
  logCapture([&](std::string_view l) { lines.emplace_back(l); });
  cam->logf("stream: {} (retry in {})", "EOF", fmtDuration(3s));
  logCapture(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("[Porch] stream: EOF (retry in 3s)"), std::string::npos);
}
