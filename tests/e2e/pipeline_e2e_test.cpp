// The camera pipeline with real peers: the RTSP test camera (GStreamer),
// ffmpeg, the YOLOX nano model through ONNX Runtime, a Manager paired to
// the in-process cloud simulator, and for live view a LiveKit server with a
// viewer that is the LiveKit Python SDK.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camera.h"
#include "detect.h"
#include "livekit_server.h"
#include "log.h"
#include "manager_harness.h"
#include "paths.h"
#include "pipeline.h"
#include "rtsp_server.h"
#include "sys.h"
#include "testutil.h"

using namespace std::chrono_literals;

namespace {

// Pictures the nano model finds people in, and one it finds nothing in.
std::string image(const char* name) { return (nbtest::sharedDir() / "images" / name).string(); }
const char* kPeople = "coco_000000001000.jpg";
const char* kEmpty = "coco_000000000632.jpg";
// A person the model finds, in a picture whose stream stays still (the test
// camera's key frames of busier pictures flicker enough to count as motion).
const char* kStillPerson = "coco_000000000785.jpg";

using nbtest::ffmpegChildren;

std::vector<std::string> clipFiles(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    if (e.path().filename().string().starts_with("nadrel-clip-")) out.push_back(e.path().string());
  }
  return out;
}

using Logs = nbtest::LogLines;

// Frames, detector calls and children seen by the pipeline.
struct Watch {
  std::mutex mu;
  std::vector<nb::Clock::time_point> frames, runs;
  std::vector<pid_t> children;
  // Handed to the bridge's Manager through its hooks.
  std::shared_ptr<nb::PipelineObserver> observer = std::make_shared<nb::PipelineObserver>();
  Watch() {
    observer->frame = [this](const std::string&, nb::Clock::time_point t, std::span<const uint8_t>, int, int) {
      std::lock_guard lock(mu);
      frames.push_back(t);
    };
    observer->detector = [this](const std::string&, nb::Clock::time_point t) {
      std::lock_guard lock(mu);
      runs.push_back(t);
    };
    observer->child = [this](const std::string&, pid_t p) {
      std::lock_guard lock(mu);
      children.push_back(p);
    };
  }
  size_t frameCount() {
    std::lock_guard lock(mu);
    return frames.size();
  }
  std::vector<nb::Clock::time_point> detectorRuns() {
    std::lock_guard lock(mu);
    return runs;
  }
  pid_t lastChild() {
    std::lock_guard lock(mu);
    return children.empty() ? 0 : children.back();
  }
};

// A bridge with the real detector, paired to the simulator (premium, every
// kind wanted), with its own temporary folder for clips. With `live`, the
// simulator hands out tokens for that LiveKit server.
struct Bridge {
  nbtest::TempDir tmp;
  std::string oldTmp;
  std::unique_ptr<nbtest::Harness> h;
  std::string skip;

  explicit Bridge(std::shared_ptr<const nb::PipelineObserver> observer, const nbtest::LiveKitServer* live = nullptr) {
    if (const char* t = std::getenv("TMPDIR")) oldTmp = t;
    ::setenv("TMPDIR", tmp.path().c_str(), 1);
    auto model = nbtest::sharedDir() / "models" / "yolox_nano.onnx";
    auto det = nb::NewDetector(model.string(), 2);
    if (!det) {
      skip = "detector unavailable: " + det.error().message();
      return;
    }
    nbtest::HarnessOptions o;
    o.fakeProbe = false;
    o.manualDevice = true;  // one device heartbeat at start, then quiet
    o.pipeline = std::move(observer);
    h = std::make_unique<nbtest::Harness>(o);
    h->mgr->Shutdown();
    h->mgr = std::make_unique<nb::Manager>(h->cfg, h->api, *det, "", h->hooks);
    h->sim->updateAccount([live](nbtest::SimAccount& a) {
      a.plan = "premium";
      a.settings.Detect = {"person", "vehicle", "animal"};
      a.settings.Sensitivity = 0.5;
      if (live) {
        a.liveURL = live->url();
        a.liveKitKey = "devkey";
        a.liveKitSecret = "secret";
      }
    });
    h->pair();
  }
  ~Bridge() {
    if (h) h->mgr->Shutdown();
    h.reset();
    if (oldTmp.empty()) {
      ::unsetenv("TMPDIR");
    } else {
      ::setenv("TMPDIR", oldTmp.c_str(), 1);
    }
  }
  std::shared_ptr<nb::Camera> add(const std::string& url) {
    // The real probe: on a machine loaded by sanitizer builds the test
    // camera's first answer can come too late, which reads as unreachable.
    // Such a refusal is asked again; any other is the test's failure.
    std::string ref;
    for (int attempt = 1; ref.empty(); ++attempt) {
      nb::CameraConfig c;
      c.Name = "Door";
      c.Brand = "Generic";
      c.MainURL = url;
      auto r = h->mgr->AddCamera(nb::background(), c);
      if (r) {
        ref = h->mgr->State().Cameras.back().Ref;
      } else if (r.error().message() != "camera_unreachable" || attempt == 3) {
        ADD_FAILURE() << "add camera: " << r.error().message();
        return nullptr;
      }
    }
    std::shared_ptr<nb::Camera> cam;
    EXPECT_TRUE(nbtest::eventually([&] { return (cam = h->mgr->worker(ref)) != nullptr; }));
    return cam;
  }
};

// The test camera's credentials: a password that no child's command line or
// environment may hold.
const std::string kUser = "admin", kPassword = "Nadrel-S3cretPass";

// Every ffmpeg child of this process while it lives: which kinds ran (by
// their arguments), and whether any command line or environment, which ps
// shows, held the camera's password.
class ChildCensus {
 public:
  ChildCensus() {
    thread_ = std::jthread([this](std::stop_token stop) {
      while (!stop.stop_requested()) {
        for (pid_t pid : ffmpegChildren()) look(pid);
        std::this_thread::sleep_for(10ms);
      }
    });
  }
  // "probe", "detection", "clip", "live": the kinds seen.
  std::set<std::string> kinds() {
    std::lock_guard lock(mu_);
    return kinds_;
  }
  // The command lines or environments that held the password.
  std::vector<std::string> leaks() {
    std::lock_guard lock(mu_);
    return leaks_;
  }

 private:
  void look(pid_t pid) {
    const std::string proc = "/proc/" + std::to_string(pid);
    std::string cmdline = nbtest::readFile(proc + "/cmdline"), env = nbtest::readFile(proc + "/environ");
    std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
    // A child in the middle of exec already has ffmpeg's name but not yet
    // its arguments: it is looked at again on the next round.
    if (cmdline.empty()) return;
    std::lock_guard lock(mu_);
    if (!seen_.insert(pid).second) return;
    for (const auto& [kind, mark] : {std::pair{"probe", " -frames:v 1 "}, {"detection", " rawvideo "},
                                     {"clip", " veryfast "}, {"live", " -flush_packets 1 -f rawvideo "}}) {
      if (cmdline.find(mark) != std::string::npos) kinds_.insert(kind);
    }
    if (cmdline.find(kPassword) != std::string::npos) leaks_.push_back(cmdline);
    if (env.find(kPassword) != std::string::npos) leaks_.push_back("environment of " + cmdline);
  }

  std::mutex mu_;
  std::set<pid_t> seen_;
  std::set<std::string> kinds_;
  std::vector<std::string> leaks_;
  std::jthread thread_;  // last: stopped and joined first
};

nbtest::RTSPCamera::Options cameraOptions(std::vector<std::string> images, double switchSeconds = 2) {
  nbtest::RTSPCamera::Options o;
  o.user = kUser;
  o.password = kPassword;
  o.width = 640;
  o.height = 480;
  o.fps = 10;
  o.images = std::move(images);
  o.switchSeconds = switchSeconds;
  return o;
}

bool decodesAs(const std::string& jpg, int w, int h) {
  tjhandle tj = tjInitDecompress();
  int dw = 0, dh = 0, sub = 0, cs = 0;
  bool ok = tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpg.data()), jpg.size(), &dw, &dh, &sub,
                                &cs) == 0;
  std::vector<uint8_t> px(size_t(std::max(dw, 1)) * std::max(dh, 1) * 3);
  ok = ok && tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpg.data()), jpg.size(), px.data(), dw, 0, dh,
                           TJPF_RGB, 0) == 0;
  tjDestroy(tj);
  return ok && dw == w && dh == h;
}

// ffprobe's view of an MP4's video track: codec, profile, size, and when
// its pictures start and how long they last (the track's own figures, not
// the container's, which counts a gap before the first picture as video).
std::string ffprobe(const std::string& path) {
  std::string cmd = "ffprobe -v error -select_streams v:0 "
                    "-show_entries stream=codec_name,profile,width,height,start_time,duration "
                    "-of default=nw=1 '" + path + "' 2>&1";
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p)) out += buf;
    ::pclose(p);
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// One camera codec: what the test camera sends and what ffmpeg calls it.
struct Codec {
  std::string name, camera, probed;
};

void PrintTo(const Codec& c, std::ostream* os) { *os << c.name; }

class PipelineE2ECodec : public ::testing::TestWithParam<Codec> {};

// A camera added by its address, whatever it streams: a person event with a
// snapshot, an 8 s clip that browsers play (H.264 in MP4, whatever the
// camera sends), and live frames in the camera's room (H.264 too).
TEST_P(PipelineE2ECodec, PersonEventWithSnapshotThenAPlayableEightSecondClipAndLiveFrames) {
  const Codec& codec = GetParam();
  Logs logs;
  Watch watch;
  ChildCensus census;
  nbtest::LiveKitServer live;
  NB_REQUIRE_PIECE(live.available(), live.why());
  auto opt = cameraOptions({image(kEmpty), image(kPeople)}, 2);
  opt.codec = codec.camera;
  nbtest::RTSPCamera rtsp(opt);
  NB_REQUIRE_PIECE(rtsp.ok(), "RTSP test camera: " << rtsp.error());
  Bridge b(watch.observer, &live);
  NB_REQUIRE_PIECE(b.skip.empty(), b.skip);
  auto cam = b.add(rtsp.url(kUser, kPassword));
  ASSERT_TRUE(cam);
  EXPECT_TRUE(nbtest::eventually([&] { return cam->Status().Info.Codec == codec.probed; }, 20s))
      << cam->Status().Info.Codec;

  // A viewer in the camera's room while the pipeline works.
  const std::string room = "cam-" + b.h->mgr->State().Cameras.back().DeviceID;
  nbtest::LiveViewer viewer(live.url(), nbtest::liveKitToken("halvo-view-1", room), 12);
  ASSERT_TRUE(viewer.started());

  ASSERT_TRUE(b.h->sim->waitEvents(1, 40s)) << "no event";
  auto ev = b.h->sim->events()[0];
  EXPECT_EQ(ev.kind, "person");
  EXPECT_EQ(ev.label, "person");
  EXPECT_GE(ev.score, 0.5);
  EXPECT_TRUE(decodesAs(ev.snapshot, 640, 480)) << ev.snapshot.size() << " bytes";
  EXPECT_EQ(logs.matching("[Door] streaming 640x480 (" + codec.probed + " 640x480)").size(), 1u);
  // Logged once the reply is in, a moment after the simulator stored it.
  EXPECT_TRUE(nbtest::eventually([&] { return logs.matching("[Door] event person ").size() == 1; }));

  ASSERT_TRUE(b.h->sim->waitClips(1, 40s)) << "no clip";
  auto clip = b.h->sim->clips()[0];
  EXPECT_EQ(clip.eventID, ev.eventID);
  EXPECT_EQ(clip.contentType, "video/mp4");
  auto mp4 = b.tmp / "check.mp4";  // not a clip name
  std::ofstream(mp4, std::ios::binary) << clip.bytes;
  auto probe = ffprobe(mp4.string());
  EXPECT_NE(probe.find("codec_name=h264"), std::string::npos) << probe;
  EXPECT_NE(probe.find("profile=Main"), std::string::npos) << probe;
  EXPECT_NE(probe.find("width=640"), std::string::npos) << probe;
  auto figure = [&](const std::string& key) {
    auto at = probe.find("\n" + key + "=");
    return at == std::string::npos ? -1.0 : std::stod(probe.substr(at + key.size() + 2));
  };
  // Eight seconds of pictures from the start of the file.
  EXPECT_NEAR(figure("duration"), 8.0, 0.5) << probe;
  EXPECT_NEAR(figure("start_time"), 0.0, 0.2) << probe;

  // The detector ran while the scene changed, never twice within 450 ms.
  auto runs = watch.detectorRuns();
  EXPECT_GE(runs.size(), 2u);
  for (size_t i = 1; i < runs.size(); i++) EXPECT_GE(runs[i] - runs[i - 1], 450ms) << "run " << i;
  EXPECT_EQ(cam->Status().State, "streaming");

  // Live: H.264 pictures of the camera's size reached the viewer.
  ASSERT_TRUE(viewer.waitFor([](auto& j) { return j["ev"] == "frame"; }, 30s))
      << joined(logs.matching("[Door] live")) << live.logText().substr(0, 3000);
  viewer.wait();
  int frames = 0;
  for (auto& j : viewer.lines()) {
    if (j["ev"] == "subscribed") {
      EXPECT_EQ(j["mime"], "video/H264");
    }
    if (j["ev"] == "frame") {
      EXPECT_EQ(j["w"], 640);
      EXPECT_EQ(j["h"], 480);
      ++frames;
    }
  }
  EXPECT_GE(frames, 15);
  EXPECT_GE(logs.matching("[Door] live: sending 640x480 to 1 viewer(s)").size(), 1u);
  EXPECT_TRUE(logs.matching("[Door] live encoder stopped").empty());

  b.h->mgr->Shutdown();
  EXPECT_TRUE(nbtest::eventually([] { return ffmpegChildren().empty(); }, 5s));
  EXPECT_TRUE(clipFiles(b.tmp.path()).empty());
  // Every kind of child ran with the camera's credentials, and none showed them.
  EXPECT_EQ(census.kinds(), (std::set<std::string>{"clip", "detection", "live", "probe"}));
  EXPECT_EQ(census.leaks(), std::vector<std::string>{});
}

INSTANTIATE_TEST_SUITE_P(PipelineE2E, PipelineE2ECodec,
                         ::testing::Values(Codec{"H264", "h264", "h264"}, Codec{"H265", "h265", "hevc"}),
                         [](const auto& info) { return info.param.name; });

TEST(PipelineE2E, StillSceneNeverRunsTheDetectorAndStopEndsTheChildAtOnce) {
  Watch watch;
  nbtest::RTSPCamera rtsp(cameraOptions({image(kStillPerson)}));
  NB_REQUIRE_PIECE(rtsp.ok(), "RTSP test camera: " << rtsp.error());
  Bridge b(watch.observer);
  NB_REQUIRE_PIECE(b.skip.empty(), b.skip);
  auto cam = b.add(rtsp.url(kUser, kPassword));
  ASSERT_TRUE(cam);
  // A person in a picture that never changes: frames come, the detector idles.
  ASSERT_TRUE(nbtest::eventually([&] { return watch.frameCount() >= 24; }, 40s));
  EXPECT_TRUE(watch.detectorRuns().empty());
  EXPECT_EQ(b.h->sim->events().size(), 0u);
  EXPECT_EQ(cam->Status().State, "streaming");

  pid_t child = watch.lastChild();
  ASSERT_GT(child, 0);
  ASSERT_EQ(::kill(child, 0), 0);
  auto t0 = std::chrono::steady_clock::now();
  cam->Stop("stopped");
  auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_LT(took, 3s);
  EXPECT_EQ(cam->Status().State, "stopped");
  EXPECT_TRUE(ffmpegChildren().empty());
  EXPECT_NE(::kill(child, 0), 0);  // gone and reaped
}

TEST(PipelineE2E, LostCameraReconnectsWithGrowingDelays) {
  Logs logs;
  Watch watch;
  nbtest::RTSPCamera rtsp(cameraOptions({image(kEmpty)}));
  NB_REQUIRE_PIECE(rtsp.ok(), "RTSP test camera: " << rtsp.error());
  Bridge b(watch.observer);
  NB_REQUIRE_PIECE(b.skip.empty(), b.skip);
  auto cam = b.add(rtsp.url(kUser, kPassword));
  ASSERT_TRUE(cam);
  ASSERT_TRUE(nbtest::eventually([&] { return watch.frameCount() >= 2; }, 40s));
  const int port = rtsp.port();
  rtsp.stop();
  // The camera's port stays ours, bound but not listening: connections are
  // refused, and no server of a test running beside this one can take it.
  // (SO_REUSEADDR: the camera's own connections may still be in TIME_WAIT;
  // a port chosen by the system is never one that is bound.)
  nb::Fd hold(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  int one = 1;
  ::setsockopt(hold.get(), SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(hold.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << "port " << port << " taken";
  ASSERT_TRUE(nbtest::eventually([&] { return cam->Status().State == "reconnecting"; }, 40s));
  EXPECT_FALSE(cam->Status().Error.empty());
  // Only the detection loop's lines: the live loop retries on its own.
  auto streamRetries = [&](std::string_view delay) {
    std::vector<std::string> out;
    for (auto& l : logs.matching("[Door] stream: "))
      if (l.find(delay) != std::string::npos) out.push_back(l);
    return out;
  };
  ASSERT_TRUE(nbtest::eventually([&] { return streamRetries("(retry in 6s)").size() == 1; }, 30s));
  auto first = streamRetries("(retry in 3s)");
  ASSERT_EQ(first.size(), 1u);
  EXPECT_NE(first[0].find("[Door] stream: "), std::string::npos) << first[0];
  // The camera is gone for good: the next attempt fails at the probe.
  EXPECT_NE(logs.matching("[Door] stream: camera_unreachable (retry in 6s)").size(), 0u);
  EXPECT_EQ(cam->Status().Error, "camera_unreachable");
  b.h->mgr->Shutdown();
  EXPECT_TRUE(ffmpegChildren().empty());
}

}  // namespace
