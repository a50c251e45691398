// The camera registry of the Manager: adding (against a real RTSP test
// camera and with a stand-in probe), duplicates, removal, restore, the LAN
// scan and the state record.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <future>
#include <mutex>

#include "brands.h"
#include "log.h"
#include "loopback_tcp.h"
#include "manager_harness.h"
#include "rtsp_server.h"
#include "testutil.h"

using namespace nb;
using namespace nbtest;
using namespace std::chrono_literals;

namespace {

CameraConfig cameraAt(std::string mainURL, std::string subURL = "") {
  CameraConfig c;
  c.Name = "Till";
  c.Brand = "Generic";
  c.MainURL = std::move(mainURL);
  c.SubURL = std::move(subURL);
  return c;
}

std::vector<std::string> keysOf(const ojson& j) {
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  return keys;
}

}  // namespace

TEST(RegistryAdd, SubStreamFailingButMainWorkingAddsTheCameraWithoutSub) {
  RTSPCamera::Options opt;
  opt.user = "admin";
  opt.password = "pw 1";
  opt.width = 320;
  opt.height = 240;
  RTSPCamera cam(opt);
  NB_REQUIRE_PIECE(cam.ok(), "RTSP test camera: " << cam.error());
  HarnessOptions o;
  o.fakeProbe = false;
  Harness h(o);
  h.pair();

  std::string main = cam.url();
  std::string sub = main.substr(0, main.rfind('/')) + "/no-such-path";
  auto c = cameraAt(main, sub);
  c.Username = "admin";
  c.Password = "pw 1";
  auto info = h.mgr->AddCamera(background(), c);
  ASSERT_TRUE(info.has_value()) << info.error().message();
  EXPECT_EQ(info->Codec, "h264");
  EXPECT_EQ(info->Width, 320);
  EXPECT_EQ(info->Height, 240);

  auto disk = h.onDisk();
  ASSERT_EQ(disk.Cameras.size(), 1u);
  EXPECT_EQ(disk.Cameras[0].MainURL, main);
  EXPECT_EQ(disk.Cameras[0].SubURL, "");
  EXPECT_EQ(disk.Cameras[0].Password, "pw 1");
  EXPECT_TRUE(disk.Cameras[0].Enabled);
  EXPECT_FALSE(disk.Cameras[0].DeviceID.empty());
  auto reg = h.sim->requests(Endpoint::AddCamera);
  ASSERT_EQ(reg.size(), 1u);
  EXPECT_EQ(reg[0].json()["ref"], disk.Cameras[0].Ref);
  EXPECT_EQ(reg[0].json()["name"], "Till");

  // The wrong password: the probe's code, nothing stored, nothing sent.
  auto bad = cameraAt(main);
  bad.Username = "admin";
  bad.Password = "wrong";
  auto refused = h.mgr->AddCamera(background(), bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().isCode("camera_auth")) << refused.error().message();
  // The same with a sub-stream path this camera lacks: the password is
  // what is wrong, not the path.
  bad.SubURL = sub;
  refused = h.mgr->AddCamera(background(), bad);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().isCode("camera_auth")) << refused.error().message();
  EXPECT_EQ(h.sim->count(Endpoint::AddCamera), 1u);
  EXPECT_EQ(h.onDisk().Cameras.size(), 1u);
}

// A Hikvision recorder's channel 4 (main stream /Streaming/Channels/401,
// sub stream .../402) with a password holding 404, added by brand, host and
// channel: the address's digits say nothing. The camera answers: added, on
// its main stream alone when the sub stream's path is not there; a wrong
// password: camera_auth; the camera is down (its port refuses):
// camera_unreachable, for both streams.
TEST(RegistryAdd, StatusDigitsInTheAddressesOfAHikvisionChannelFour) {
  const std::string password = "pw401x404";
  RTSPCamera cam(
      {.path = "Streaming/Channels/401", .user = "admin", .password = password, .width = 320, .height = 240});
  NB_REQUIRE_PIECE(cam.ok(), "RTSP test camera: " << cam.error());
  HarnessOptions o;
  o.fakeProbe = false;
  Harness h(o);
  h.pair();
  auto hikvision = [](int port) {
    auto urls = BuildURLs("hikvision", "127.0.0.1", port, 4, "");
    EXPECT_TRUE(urls.has_value());
    CameraConfig c = cameraAt(urls->main, urls->sub);
    c.Brand = "Hikvision";
    c.Username = "admin";
    return c;
  };
  const int down = closedPort();
  struct Case {
    std::string name;
    int port;
    std::string pass, want;
  };
  for (const auto& c : std::vector<Case>{
           {"down", down, password, "camera_unreachable"},
           {"wrong password", cam.port(), "x401", "camera_auth"},
           {"answers", cam.port(), password, "h264 320x240"},
       }) {
    auto cfg = hikvision(c.port);
    EXPECT_TRUE(cfg.MainURL.ends_with("/Streaming/Channels/401")) << cfg.MainURL;
    cfg.Password = c.pass;
    auto r = h.mgr->AddCamera(background(), cfg);
    EXPECT_EQ(r ? r->Codec + " " + std::to_string(r->Width) + "x" + std::to_string(r->Height) : r.error().message(),
              c.want)
        << c.name;
  }
  auto disk = h.onDisk();
  ASSERT_EQ(disk.Cameras.size(), 1u);
  EXPECT_EQ(disk.Cameras[0].MainURL, hikvision(cam.port()).MainURL);
  EXPECT_EQ(disk.Cameras[0].SubURL, "");  // no .../402 on this camera
  EXPECT_EQ(h.sim->count(Endpoint::AddCamera), 1u);
}

TEST(RegistryAdd, NotPairedProbesNothing) {
  std::atomic<int> probes{0};
  Harness h;
  h.mgr.reset();
  h.hooks.probe = [&](const Ctx& ctx, const std::string& url) {
    probes++;
    return fakeProbe(ctx, url);
  };
  h.mgr = std::make_unique<Manager>(h.cfg, h.api, nullptr, "", h.hooks);
  auto r = h.mgr->AddCamera(background(), cameraAt("rtsp://10.0.0.1/a"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isCode("not_paired"));
  EXPECT_EQ(probes.load(), 0);
  EXPECT_EQ(h.sim->count(Endpoint::AddCamera), 0u);
}

TEST(RegistryAdd, ProbeErrorsAreReturnedAndNothingIsStored) {
  Harness h;
  h.pair();
  // No sub stream: the main probe's error.
  auto r = h.mgr->AddCamera(background(), cameraAt("rtsp://10.0.0.1/bad"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isCode("camera_path"));
  // Both fail: the first (sub) probe's error.
  r = h.mgr->AddCamera(background(), cameraAt("rtsp://10.0.0.1/bad-main", "rtsp://10.0.0.1/bad-sub"));
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().isCode("camera_path"));
  EXPECT_TRUE(h.mgr->State().Cameras.empty());
  EXPECT_EQ(h.sim->count(Endpoint::AddCamera), 0u);
}

// Sub and main stream both fail: the more telling of the two codes is the
// answer (a wrong password over a sub-stream path the camera lacks).
TEST(RegistryAdd, BothStreamsFailingGiveTheMoreTellingError) {
  Harness h;
  h.mgr.reset();
  // The address's last segment is the code its probe gives.
  h.hooks.probe = [](const Ctx&, const std::string& url) -> Result<StreamInfo> {
    return failCode(url.substr(url.rfind('/') + 1));
  };
  h.mgr = std::make_unique<Manager>(h.cfg, h.api, nullptr, "", h.hooks);
  h.pair();
  struct Case {
    std::string sub, main, want;
  };
  for (const auto& c : std::vector<Case>{
           {"camera_path", "camera_auth", "camera_auth"},
           {"camera_auth", "camera_path", "camera_auth"},
           {"camera_unreachable", "camera_path", "camera_path"},
           {"camera_path", "camera_unreachable", "camera_path"},
           {"camera_unreachable", "camera_stream", "camera_stream"},
           {"camera_stream", "camera_unreachable", "camera_stream"},
           {"camera_unreachable", "ffmpeg_missing", "camera_unreachable"},
           {"ffmpeg_missing", "ffmpeg_missing", "ffmpeg_missing"},
       }) {
    auto r = h.mgr->AddCamera(background(), cameraAt("rtsp://10.0.0.1/m/" + c.main, "rtsp://10.0.0.1/s/" + c.sub));
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().isCode(c.want)) << c.sub << " + " << c.main << ": " << r.error().message();
  }
  EXPECT_EQ(h.sim->count(Endpoint::AddCamera), 0u);
}

TEST(RegistryAdd, SameMainAddressExistsUnlessRemovedByTheOwner) {
  Harness h;
  h.pair();
  std::string first = h.add("rtsp://10.0.0.1/a");
  auto again = h.mgr->AddCamera(background(), cameraAt("rtsp://10.0.0.1/a", "rtsp://10.0.0.1/other-sub"));
  ASSERT_FALSE(again.has_value());
  EXPECT_TRUE(again.error().isCode("camera_exists"));
  EXPECT_EQ(h.sim->count(Endpoint::AddCamera), 1u);  // the cloud was not called

  h.mgr->ownerRemoved(first);
  auto second = h.mgr->AddCamera(background(), cameraAt("rtsp://10.0.0.1/a"));
  ASSERT_TRUE(second.has_value()) << second.error().message();
  auto cams = h.mgr->State().Cameras;
  ASSERT_EQ(cams.size(), 2u);
  EXPECT_NE(cams[0].Ref, cams[1].Ref);
  EXPECT_EQ(cams[0].State, "removed");
  EXPECT_TRUE(eventually([&] { return h.status(cams[1].Ref).State == "starting"; }));
}

TEST(RegistryState, TextIsTheRecordAsDumpJSONWritesIt) {
  // Texts of every kind the writer tells apart: plain ASCII, what JSON or
  // the HTML escapes change, Persian, invalid UTF-8, U+2028, control bytes.
  const std::vector<std::string> texts = {
      "",     "plain", "say \"hi\"", "back\\slash", "a<b", "a>b", "a&b", "~ ! space",
      "\xD8\xAF\xD9\x88\xD8\xB1\xD8\xA8\xDB\x8C\xD9\x86", "bad \xFF\xFE end", "line\xE2\x80\xA8sep",
      "tab\tnl\ncr\r\x01", "del\x7F", "cut \xE2\x80",
  };
  auto text = [&](size_t i) { return texts[i % texts.size()]; };
  State s;
  for (size_t round = 0; round < texts.size(); round++) {
    s.Version = text(round);
    s.API = text(round + 1);
    s.Paired = round % 2 == 0;
    s.BridgeName = text(round + 2);
    s.Online = round % 3 == 0;
    s.CloudSeenAt = round == 0 ? 0 : 1781234567890 + int64_t(round);
    s.StartedAt = -int64_t(round);
    s.Error = text(round + 3);
    s.Plan = text(round + 4);
    s.MaxDevices = int64_t(round) * 1000000007;
    s.DetectError = text(round + 5);
    s.FFmpeg = text(round + 6);
    s.Cameras.clear();
    for (size_t i = 0; i < round % 3 + (round == 0 ? 0 : 1); i++) {
      CameraStatus c;
      c.Ref = text(round + i);
      c.Name = text(round + i + 1);
      c.Error = text(round + i + 2);
      c.Info = StreamInfo{text(round + i + 3), 1920, 1080, i % 2 ? 12.5 : 25.0};
      c.SubStream = i % 2 == 1;
      c.Viewers = int(i) - 1;
      c.LastAt = int64_t(i) << 40;
      c.Detect = {};
      for (size_t k = 0; k < i; k++) c.Detect.push_back(text(round + k));
      c.Preview = true;
      s.Cameras.push_back(c);
    }
    s.Found.clear();
    if (round % 2) s.Found.push_back(Found{.Key = "10.0.0.9", .IP = "10.0.0.9", .Name = text(round), .ONVIF = true});
    if (round % 3 == 0)
      s.Found.push_back(Found{.Key = "10.0.0.10", .IP = "10.0.0.10", .XAddr = "http://10.0.0.10/onvif/device_service",
                              .Brand = text(round + 1), .Model = text(round + 2), .RTSP = true});
    s.Scanning = round % 2 == 1;
    s.ScannedAt = int64_t(round);
    s.Brands = round % 2 ? std::span<const Brand>(BrandCatalogue()) : std::span<const Brand>();
    EXPECT_EQ(s.toJSONText(), dumpJSON(s.toJSON())) << "round " << round;
  }
}

TEST(RegistryState, CamerasKeepTheSettingsOrderWhetherOrNotAWorkerRuns) {
  Harness h;
  h.pair();
  std::vector<std::string> refs;
  for (std::string n : {"A", "B", "C", "D"}) refs.push_back(h.add("rtsp://10.0.0.1/" + n, n));
  // Started again with A and C removed: those get no worker and are
  // described from their settings, between the others.
  h.mgr.reset();
  for (size_t i : {0, 2}) {
    h.cfg->Cameras[i].Removed = true;
    h.cfg->Cameras[i].Enabled = false;
  }
  h.mgr = std::make_unique<Manager>(h.cfg, h.api, nullptr, "", h.hooks);
  h.mgr->Start();
  auto cams = h.mgr->State().Cameras;
  ASSERT_EQ(cams.size(), 4u);
  const bool removed[] = {true, false, true, false};
  for (size_t i = 0; i < cams.size(); i++) {
    EXPECT_EQ(cams[i].Ref, refs[i]) << i;
    EXPECT_EQ(cams[i].Name, std::string(1, char('A' + i))) << i;
    EXPECT_EQ(cams[i].State == "removed", removed[i]) << i << ": " << cams[i].State;
  }
}

TEST(RegistryAdd, SecondAdditionOfAnAddressUnderWayIsRefused) {
  Harness h;
  h.pair();
  h.sim->setDelay(Endpoint::AddCamera, 400ms);
  auto firstAdd = std::async(std::launch::async, [&] { return h.mgr->AddCamera(background(), cameraAt("rtsp://10.0.0.1/a")); });
  ASSERT_TRUE(h.sim->waitRequests(Endpoint::AddCamera, 1, 10s));
  auto second = h.mgr->AddCamera(background(), cameraAt("rtsp://10.0.0.1/a"));
  ASSERT_FALSE(second.has_value());
  EXPECT_TRUE(second.error().isCode("camera_exists"));
  auto first = firstAdd.get();
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(h.mgr->State().Cameras.size(), 1u);

  // A failed addition frees the address again.
  h.sim->setDelay(Endpoint::AddCamera, 0ms);
  h.sim->fault(Endpoint::AddCamera, Fault::error(403, "device_limit"));
  auto limited = h.mgr->AddCamera(background(), cameraAt("rtsp://10.0.0.2/a"));
  ASSERT_FALSE(limited.has_value());
  EXPECT_EQ(apiErrType(limited.error()), "device_limit");
  EXPECT_TRUE(h.mgr->AddCamera(background(), cameraAt("rtsp://10.0.0.2/a")).has_value());
}

// The cloud holds a new camera's registration while the bridge is unpaired
// (or paired anew): the camera is neither kept nor started, the device the
// cloud made for it is deleted again, and the caller hears "not_paired".
TEST(RegistryAdd, PairingChangedDuringTheRegistrationKeepsNoCamera) {
  struct Case {
    const char* what;
    std::function<void(Harness&)> change;
  } cases[] = {
      {"unpaired", [](Harness& h) { h.mgr->Unpair(background()); }},
      {"paired anew",
       [](Harness& h) { ASSERT_TRUE(h.mgr->Pair(background(), h.sim->issueCode()).has_value()); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    Harness h;
    h.pair();
    h.sim->fault(Endpoint::AddCamera, Fault::hold());
    auto adding =
        std::async(std::launch::async, [&] { return h.mgr->AddCamera(background(), cameraAt("rtsp://10.0.0.1/a")); });
    ASSERT_TRUE(h.sim->waitRequests(Endpoint::AddCamera, 1, 10s));
    c.change(h);
    h.sim->releaseHangs();
    auto added = adding.get();
    ASSERT_FALSE(added.has_value());
    EXPECT_TRUE(added.error().isCode("not_paired")) << added.error().message();
    EXPECT_TRUE(h.mgr->State().Cameras.empty());
    EXPECT_TRUE(h.onDisk().Cameras.empty());
    EXPECT_TRUE(h.sim->waitUntil([&] { return h.sim->devices().empty(); }, 10s));
    // A worker would have sent its first device heartbeat at once.
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(h.sim->count(Endpoint::DeviceHeartbeat), 0u);
    // The address is free again.
    if (h.mgr->paired()) {
      EXPECT_TRUE(h.mgr->AddCamera(background(), cameraAt("rtsp://10.0.0.1/a")).has_value());
    }
  }
}

// The same for a camera registered again (a restore) while the bridge is
// unpaired: no device identity of the old pairing is stored, no worker runs.
TEST(RegistryRestore, UnpairingDuringTheRegistrationStoresNoIdentity) {
  Harness h;
  h.pair();
  std::string ref = h.add("rtsp://10.0.0.1/a");
  ASSERT_TRUE(eventually([&] { return h.mgr->worker(ref) != nullptr; }));
  h.mgr->ownerRemoved(ref);
  h.sim->fault(Endpoint::AddCamera, Fault::hold());
  ASSERT_TRUE(h.mgr->Restore(ref).has_value());
  ASSERT_TRUE(h.sim->waitRequests(Endpoint::AddCamera, 2, 10s));
  h.mgr->Unpair(background());
  size_t beats = h.sim->count(Endpoint::DeviceHeartbeat);
  h.sim->releaseHangs();
  // The device the held registration made is deleted again (the first one
  // stays: only the bridge dropped it).
  ASSERT_TRUE(h.sim->waitUntil([&] { return h.sim->count(Endpoint::RemoveCamera) == 1; }, 10s));
  EXPECT_EQ(h.sim->devices().size(), 1u);
  std::this_thread::sleep_for(200ms);
  auto rec = h.onDisk().Cameras.at(0);
  EXPECT_EQ(rec.DeviceID, "");
  EXPECT_EQ(rec.Credential, "");
  EXPECT_NE(h.status(ref).State, "starting");
  EXPECT_EQ(h.status(ref).Error, "");
  EXPECT_EQ(h.sim->count(Endpoint::DeviceHeartbeat), beats);
  EXPECT_EQ(h.retryWaits->count(), 0u);
}

// A camera restored while the bridge is not paired waits for the next
// pairing: nothing is sent, no worker (not even one in "error") is made.
TEST(RegistryRestore, NotPairedSendsNothingAndStartsNothing) {
  Harness h;
  h.pair();
  std::string ref = h.add("rtsp://10.0.0.1/a");
  ASSERT_TRUE(eventually([&] { return h.mgr->worker(ref) != nullptr; }));
  h.mgr->ownerRemoved(ref);
  h.mgr->Unpair(background());
  size_t adds = h.sim->count(Endpoint::AddCamera);
  ASSERT_TRUE(h.mgr->Restore(ref).has_value());
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(h.sim->count(Endpoint::AddCamera), adds);
  EXPECT_TRUE(h.mgr->worker(ref) == nullptr);
  EXPECT_EQ(h.status(ref).State, "stopped");
  EXPECT_EQ(h.status(ref).Error, "");
}

TEST(RegistryRemove, RemovesLocallyWhateverTheCloudSays) {
  Harness h;
  h.pair();
  std::string a = h.add("rtsp://10.0.0.1/a");
  std::string b = h.add("rtsp://10.0.0.2/a");
  std::string c = h.add("rtsp://10.0.0.3/a");

  // The cloud no longer knows the device: removed without a log line.
  h.sim->fault(Endpoint::RemoveCamera, Fault::error(404, "device_not_found"));
  {
    LogLines log;
    ASSERT_TRUE(h.mgr->RemoveCamera(background(), b).has_value());
    EXPECT_EQ(log.count("remove camera"), 0u);
  }
  // Any other refusal is logged, and the camera goes all the same.
  h.sim->fault(Endpoint::RemoveCamera, Fault::error(500, "oops"));
  {
    LogLines log;
    ASSERT_TRUE(h.mgr->RemoveCamera(background(), a).has_value());
    EXPECT_GE(log.count("remove camera: 500 oops: "), 1u);
  }
  auto cams = h.mgr->State().Cameras;
  ASSERT_EQ(cams.size(), 1u);
  EXPECT_EQ(cams[0].Ref, c);
  EXPECT_EQ(h.mgr->worker(a), nullptr);
  EXPECT_EQ(h.mgr->worker(b), nullptr);
  auto disk = h.onDisk();
  ASSERT_EQ(disk.Cameras.size(), 1u);
  EXPECT_EQ(disk.Cameras[0].Ref, c);
  EXPECT_EQ(h.sim->count(Endpoint::RemoveCamera), 2u);

  // The last one: the file keeps an empty list.
  ASSERT_TRUE(h.mgr->RemoveCamera(background(), c).has_value());
  EXPECT_TRUE(h.onDisk().Cameras.empty());
  EXPECT_TRUE(h.mgr->State().Cameras.empty());
  EXPECT_EQ(h.sim->count(Endpoint::RemoveCamera), 3u);
}

TEST(RegistryRemove, UnknownReferenceIsCameraNotFound) {
  Harness h;
  h.pair();
  auto r = h.mgr->RemoveCamera(background(), "nope");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "camera not found");
  auto s = h.mgr->Restore("nope");
  ASSERT_FALSE(s.has_value());
  EXPECT_EQ(s.error().message(), "camera not found");
}

TEST(RegistryScan, OneScanAtATimeAndItsResultInTheState) {
  std::mutex mu;
  std::condition_variable cv;
  bool release = false;
  std::atomic<int> scans{0};
  Clock::duration listen{};
  HarnessOptions o;
  o.discover = [&](const Ctx& ctx, Clock::duration l) {
    scans++;
    listen = l;
    EXPECT_TRUE(ctx->deadline().has_value());
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return release; });
    Found a;
    a.Key = a.IP = "192.168.1.10";
    a.RTSP = true;
    Found b;
    b.Key = b.IP = "192.168.1.11";
    b.ONVIF = true;
    b.XAddr = "http://192.168.1.11/onvif/device_service";
    return std::vector<Found>{a, b};
  };
  Harness h(o);
  auto before = h.mgr->State();
  EXPECT_TRUE(before.Found.empty());
  EXPECT_FALSE(before.Scanning);
  EXPECT_EQ(before.ScannedAt, 0);
  EXPECT_TRUE(before.toJSON()["found"].is_array());

  LogLines log;
  h.mgr->Scan();
  ASSERT_TRUE(eventually([&] { return scans.load() == 1; }));
  h.mgr->Scan();  // accepted, nothing new started
  EXPECT_TRUE(h.mgr->State().Scanning);
  {
    std::lock_guard lock(mu);
    release = true;
  }
  cv.notify_all();
  ASSERT_TRUE(eventually([&] { return !h.mgr->State().Scanning; }));
  auto s = h.mgr->State();
  EXPECT_EQ(scans.load(), 1);
  EXPECT_EQ(listen, 3s);
  ASSERT_EQ(s.Found.size(), 2u);
  EXPECT_GT(s.ScannedAt, 1'600'000'000'000);
  EXPECT_GE(log.count("scan: 2 device(s) found"), 1u);
  EXPECT_EQ(s.toJSON()["found"][1]["xaddr"], "http://192.168.1.11/onvif/device_service");

  // The number found goes with the bridge heartbeats.
  h.pair();
  ASSERT_TRUE(h.sim->waitRequests(Endpoint::BridgeHeartbeat, 1, 10s));
  EXPECT_EQ(h.sim->requests(Endpoint::BridgeHeartbeat)[0].json()["cameras_found"], 2);
}

TEST(RegistryState, MembersInOrderAndCamerasWithoutWorkers) {
  Harness h;
  // Records left from an earlier pairing: not paired now, so no worker runs.
  auto record = [](std::string ref, std::string dev, bool removed) {
    CameraConfig c;
    c.Ref = std::move(ref);
    c.Name = "Cam " + c.Ref;
    c.MainURL = "rtsp://u:p@10.0.0.5:554/live";
    c.DeviceID = std::move(dev);
    c.Enabled = !removed;
    c.Removed = removed;
    return c;
  };
  h.mgr.reset();
  h.cfg->Cameras = {record("a", "dev-a", false), record("b", "", true)};
  h.mgr = std::make_unique<Manager>(h.cfg, h.api, nullptr, "model missing", h.hooks);
  h.mgr->Start();  // not paired: starts nothing
  auto s = h.mgr->State();
  EXPECT_EQ(s.Version, "0.1.1");
  EXPECT_EQ(s.API, h.sim->baseURL());
  EXPECT_FALSE(s.Paired);
  EXPECT_FALSE(s.Online);
  EXPECT_FALSE(s.Detection);
  EXPECT_EQ(s.DetectError, "model missing");
  ASSERT_EQ(s.Cameras.size(), 2u);
  EXPECT_EQ(s.Cameras[0].State, "stopped");
  EXPECT_EQ(s.Cameras[0].DeviceID, "");
  EXPECT_EQ(s.Cameras[0].Host, "10.0.0.5:554");
  EXPECT_EQ(s.Cameras[1].State, "removed");
  EXPECT_TRUE(s.Cameras[1].Removed);
  EXPECT_FALSE(s.Cameras[1].Enabled);
  EXPECT_EQ(h.sim->count(Endpoint::BridgeHeartbeat), 0u);
  EXPECT_EQ(s.CloudSeenAt, 0) << "no answer from the cloud yet";

  auto j = s.toJSON();
  const std::vector<std::string> want = {"version",  "api",        "paired",      "bridge_name", "online",
                                         "cloud_seen_at", "started_at",
                                         "error",    "armed",      "plan",        "max_devices", "used_devices",
                                         "detection", "detect_error", "ffmpeg",   "cameras",     "found",
                                         "scanning", "scanned_at", "brands"};
  EXPECT_EQ(keysOf(j), want);
  EXPECT_EQ(j["cameras"][0]["info"], ojson::parse(R"({"codec":"","width":0,"height":0,"fps":0})"));
  EXPECT_EQ(j["brands"].size(), BrandCatalogue().size());
  EXPECT_EQ(j["brands"][0]["id"], "hikvision");
}

TEST(RegistryState, OnlineForSixtyFiveSecondsAfterTheLastBeat) {
  Harness h;
  h.sim->updateAccount([](SimAccount& a) {
    a.plan = "premium";
    a.armed = false;
    a.maxDevices = 7;
  });
  h.pair();
  ASSERT_TRUE(h.bridgeWaits->waitCount(1));
  auto s = h.mgr->State();
  EXPECT_TRUE(s.Online);
  EXPECT_EQ(s.Plan, "premium");
  EXPECT_FALSE(s.Armed);
  EXPECT_EQ(s.MaxDevices, 7);
  EXPECT_EQ(s.BridgeName, "Shop PC");
  h.skewMs->store(64'000);
  EXPECT_TRUE(h.mgr->State().Online);
  h.skewMs->store(65'000);
  s = h.mgr->State();
  EXPECT_FALSE(s.Online);
  // When the cloud last answered, for the page to say how long ago.
  const int64_t nowMs = std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch()).count();
  EXPECT_NEAR(double(nowMs - s.CloudSeenAt), 65'000.0, 5'000.0);
  EXPECT_NEAR(double(nowMs - s.StartedAt), 0.0, 60'000.0);
}

// What an installer reads in the console: each change by name, with the
// camera's host, never a password or a credential.
TEST(RegistryLog, ChangesAreLoggedByNameWithoutSecrets) {
  Harness h;
  LogLines log;
  h.pair();
  std::string ref = h.add("rtsp://admin:S3cretPass@10.0.0.9:8554/live", "Till \x1b[2J");
  ASSERT_FALSE(ref.empty());
  ASSERT_TRUE(h.mgr->RemoveCamera(background(), ref).has_value());
  h.add("rtsp://admin:S3cretPass@10.0.0.10/live", "Door");
  h.mgr->Unpair(background());

  EXPECT_EQ(log.count("paired with Halvo as \""), 1u);
  auto added = log.matching("camera added: ");
  ASSERT_EQ(added.size(), 2u);
  EXPECT_NE(added[0].find("at 10.0.0.9:8554"), std::string::npos) << added[0];
  EXPECT_EQ(log.count("camera removed: \"Till"), 1u);
  EXPECT_EQ(log.count("unpaired: this PC is no longer linked to Halvo; 1 camera(s) removed"), 1u);
  for (const auto& line : log.all()) {
    EXPECT_EQ(line.find("S3cretPass"), std::string::npos) << line;
    EXPECT_EQ(line.find("admin"), std::string::npos) << line;
    EXPECT_EQ(line.find('\x1b'), std::string::npos) << line;
  }
}
