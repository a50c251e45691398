// The stream probe against the RTSP test camera (GStreamer, on loopback),
// on a test LAN's camera that is down, and what other accounts see of a
// camera's password: Linux only (the test camera and the namespaces are
// Linux's). probe_test.cpp has the probe's tests that run everywhere.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <thread>

#include "context.h"
#include "ffmpeg.h"
#include "ffmpeg_version.h"
#include "files.h"
#include "log.h"
#include "loopback_tcp.h"
#include "netns.h"
#include "paths.h"
#include "probe.h"
#include "rtsp_server.h"
#include "testutil.h"

using namespace nb;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using LocationOverride = nbtest::FFmpegLocationOverride;
using nbtest::closedPort;
using nbtest::SilentServer;

std::string codeOf(const Result<StreamInfo>& r) { return r ? "ok" : r.error().message(); }

}  // namespace

class ProbeCamera : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    cam_ = new nbtest::RTSPCamera({.user = "admin", .password = "p@ss:w0rd", .width = 320, .height = 240, .fps = 12});
  }
  static void TearDownTestSuite() {
    delete cam_;
    cam_ = nullptr;
  }
  void SetUp() override {
    NB_REQUIRE_PIECE(cam_->ok(), "RTSP test camera: " << cam_->error());
  }
  static nbtest::RTSPCamera* cam_;
};
nbtest::RTSPCamera* ProbeCamera::cam_ = nullptr;

TEST_F(ProbeCamera, GoodStream) {
  auto r = Probe(background(), cam_->url("admin", "p@ss:w0rd"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (StreamInfo{"h264", 320, 240, 12}));
}

// An H.265 camera is described as ffmpeg names the codec.
TEST(ProbeCodecs, H265Camera) {
  nbtest::RTSPCamera cam({.width = 320, .height = 240, .fps = 12, .codec = "h265"});
  NB_REQUIRE_PIECE(cam.ok(), "RTSP test camera: " << cam.error());
  auto r = Probe(background(), cam.url());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, (StreamInfo{"hevc", 320, 240, 12}));
}

TEST_F(ProbeCamera, Failures) {
  struct Case {
    std::string name, url, code;
  };
  const std::string host = "rtsp://admin:p%40ss%3Aw0rd@127.0.0.1:" + std::to_string(cam_->port());
  const std::vector<Case> cases = {
      {"wrong password", cam_->url("admin", "wrong"), "camera_auth"},
      {"no credentials", cam_->url(), "camera_auth"},
      {"wrong path", host + "/nothing-here", "camera_path"},
      {"closed port", "rtsp://admin:x@127.0.0.1:" + std::to_string(closedPort()) + "/stream", "camera_unreachable"},
  };
  for (const auto& c : cases) EXPECT_EQ(codeOf(Probe(background(), c.url)), c.code) << c.name;
}

TEST_F(ProbeCamera, DigestAuthentication) {
  nbtest::RTSPCamera digest({.user = "viewer", .password = "s3cret", .digest = true, .width = 160, .height = 120});
  NB_REQUIRE_PIECE(digest.ok(), digest.error());
  auto r = Probe(background(), digest.url("viewer", "s3cret"));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(r->Width, 160);
  EXPECT_EQ(codeOf(Probe(background(), digest.url("viewer", "nope"))), "camera_auth");
}

// A Hikvision-style address whose channel (4, main stream) and password
// hold 401 and 404: on a camera that answers, that refuses and that hangs,
// the code is what the camera did, not what the address reads like.
TEST(ProbeStatusDigitsInTheAddress, AnsweringRefusingAndSilentCameras) {
  const std::string channel = "Streaming/Channels/401", password = "pw401x404";
  nbtest::RTSPCamera cam({.path = channel, .user = "admin", .password = password, .width = 160, .height = 120});
  NB_REQUIRE_PIECE(cam.ok(), "RTSP test camera: " << cam.error());
  SilentServer silent;
  const std::string at = "@127.0.0.1:";
  struct Case {
    std::string name, url, code;
    bool callerDeadline = false;
  };
  const std::vector<Case> cases = {
      {"answers", cam.url("admin", password), "ok"},
      {"wrong password with 404", cam.url("admin", "x404"), "camera_auth"},
      {"wrong channel", "rtsp://admin:" + password + at + std::to_string(cam.port()) + "/Streaming/Channels/404",
       "camera_path"},
      {"refuses", "rtsp://admin:" + password + at + std::to_string(closedPort()) + "/" + channel,
       "camera_unreachable"},
      {"hangs", "rtsp://admin:" + password + at + std::to_string(silent.port()) + "/" + channel,
       "camera_unreachable", true},
      // ffmpeg's own socket time-out (10 s) ends it before the probe's 15 s.
      {"hangs past ffmpeg's time-out", "rtsp://admin:" + password + at + std::to_string(silent.port()) + "/" + channel,
       "camera_unreachable"},
  };
  for (const auto& c : cases) {
    auto [ctx, cancel] = withTimeout(background(), c.callerDeadline ? 1500ms : 15s);
    EXPECT_EQ(codeOf(Probe(ctx, c.url)), c.code) << c.name;
  }
}

// The same address on a camera that is down: an address of a test LAN
// (network namespaces) that no host holds. ffmpeg runs inside the LAN's
// one host, through `ip netns exec`, so nothing leaves the test LAN.
TEST(ProbeStatusDigitsInTheAddress, CameraThatIsDown) {
  auto why = nbtest::TestLAN::unavailable();
  NB_REQUIRE_PIECE(why.empty(), "test LAN (network namespaces, as root): " << why);
  nbtest::TestLAN lan;
  lan.addHost("pc", {"192.168.79.20/24"});
  nbtest::TempDir d;
  fs::path wrapper = d / "ffmpeg";
  std::ofstream(wrapper) << "#!/bin/sh\nexec ip netns exec '" << lan.nsName("pc") << "' '" << ffmpegLocation()
                         << "' \"$@\"\n";
  fs::permissions(wrapper, fs::perms::owner_all);
  LocationOverride o(wrapper.string(), ffmpegVersion());
  auto r = Probe(background(), "rtsp://admin:pw401x404@192.168.79.77:554/Streaming/Channels/401");
  EXPECT_EQ(codeOf(r), "camera_unreachable");
}

// The probe with each ffmpeg release at hand, its version read the way the
// program reads it at start: the system's (Debian 12's 5.1), the static
// 4.2.2 and 7.0.2 builds that set-up places in .deps/ffmpeg-builds (a 4.x
// takes "-stimeout" for the socket time-out; "-timeout" would make it listen),
// and the release archive's build in .deps/linux-ffmpeg when set-up placed it.
// Each one opens H.264 and H.265 streams and tells a wrong password, a wrong
// path and a refused connection apart, with 401 and 404 in the address.
TEST(ProbeFFmpegBuilds, EveryReleaseGivesTheSameAnswers) {
  const fs::path deps = nbtest::sourceDir() / ".deps";
  std::vector<std::string> programs = {ffmpegLocation()};
#if defined(__x86_64__)  // the only builds set-up fetches
  for (const char* release : {"4.2.2", "7.0.2"}) {
    const fs::path p = deps / "ffmpeg-builds" / release / "ffmpeg";
    NB_REQUIRE_PIECE(fs::exists(p), "ffmpeg " << release << " in .deps/ffmpeg-builds");
    programs.push_back(p.string());
  }
#endif
  if (fs::exists(deps / "linux-ffmpeg" / "ffmpeg")) programs.push_back((deps / "linux-ffmpeg" / "ffmpeg").string());

  const std::string channel = "Streaming/Channels/401", password = "pw401x404";
  nbtest::RTSPCamera avc(
      {.path = channel, .user = "admin", .password = password, .width = 160, .height = 120, .fps = 10});
  nbtest::RTSPCamera hevc({.width = 160, .height = 120, .fps = 10, .codec = "h265"});
  NB_REQUIRE_PIECE(avc.ok() && hevc.ok(), "RTSP test camera: " << avc.error() << hevc.error());
  auto result = [](const Result<StreamInfo>& r) {
    return r ? fmt::format("{} {}x{} {} fps", r->Codec, r->Width, r->Height, r->FPS) : r.error().message();
  };
  const std::string at = "@127.0.0.1:";
  struct Case {
    std::string name, url, want;
  };
  const std::vector<Case> cases = {
      {"H.264", avc.url("admin", password), "h264 160x120 10 fps"},
      {"H.265", hevc.url(), "hevc 160x120 10 fps"},
      {"wrong password", avc.url("admin", "x404"), "camera_auth"},
      {"wrong channel", "rtsp://admin:" + password + at + std::to_string(avc.port()) + "/Streaming/Channels/404",
       "camera_path"},
      {"refused", "rtsp://admin:" + password + at + std::to_string(closedPort()) + "/" + channel,
       "camera_unreachable"},
  };
  for (const auto& program : programs) {
    auto version = readFFmpegVersion(background(), program);
    ASSERT_TRUE(version.has_value()) << program << ": " << version.error().message();
    SCOPED_TRACE(program + " (" + version->text + ")");
    LocationOverride o(program, *version);
    // The cases side by side: each probe waits a second or so for a key picture.
    std::vector<std::future<std::string>> got;
    for (const auto& c : cases) {
      got.push_back(std::async(std::launch::async, [&] { return result(Probe(background(), c.url)); }));
    }
    for (size_t i = 0; i < cases.size(); ++i) EXPECT_EQ(got[i].get(), cases[i].want) << cases[i].name;
  }
}

// The test camera's pictures and clock, read the way the detection loop
// reads frames: rtspInput + raw rgb24 on standard output.
TEST(RTSPCameraFixture, PicturesAlternateAndCarryTheClock) {
  const int w = 320, h = 240;
  fs::path images = nbtest::sharedDir() / "images";
  NB_REQUIRE_PIECE(fs::exists(images / "dog.jpg"), "test pictures in " << images);
  nbtest::RTSPCamera cam({.width = w,
                          .height = h,
                          .fps = 10,
                          .images = {(images / "dog.jpg").string(), (images / "coco_000000000139.jpg").string()},
                          .switchSeconds = 0.5,
                          .clock = true});
  NB_REQUIRE_PIECE(cam.ok(), "RTSP test camera: " << cam.error());
  auto [ctx, cancel] = withTimeout(background(), 30s);
  auto args = rtspInput(cam.url());
  args.insert(args.end(), {"-an", "-vf", "scale=320:240", "-pix_fmt", "rgb24", "-f", "rawvideo", "pipe:1"});
  ffmpegCmd cmd(ctx, args);
  tail errs;
  auto out = cmd.stdoutPipe();
  ASSERT_TRUE(out.has_value());
  cmd.setStderr(errs);
  ASSERT_TRUE(cmd.start().has_value());
  trackChild(cmd);

  std::vector<std::vector<uint8_t>> frames;
  std::vector<uint8_t> f(size_t(w) * h * 3);
  while (frames.size() < 15) {
    size_t got = 0;
    while (got < f.size()) {
      ssize_t r = ::read(out->get(), f.data() + got, f.size() - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    ASSERT_EQ(got, f.size()) << errs.String();
    frames.push_back(f);
  }
  cancel();
  EXPECT_FALSE(cmd.wait().has_value());

  auto nowMs = uint32_t(std::chrono::duration_cast<std::chrono::milliseconds>(
                            std::chrono::system_clock::now().time_since_epoch())
                            .count());
  auto stamp = nbtest::readClockStamp(frames.back().data(), w, h);
  ASSERT_TRUE(stamp.has_value());
  EXPECT_LT(nowMs - *stamp, 10000u) << "stamp " << *stamp << " now " << nowMs;
  // Over 1.5 s the two pictures take turns: the middle of the frame changes.
  auto mid = [&](const std::vector<uint8_t>& fr) {
    return std::vector<uint8_t>(fr.begin() + long(fr.size() / 2), fr.begin() + long(fr.size() / 2) + 300);
  };
  bool changed = false;
  for (const auto& fr : frames) changed = changed || mid(fr) != mid(frames.front());
  EXPECT_TRUE(changed);
}

// A camera's password is on no ffmpeg command line, where every account of
// the machine reads it (ps, /proc/PID/cmdline), nor in its environment: the
// child reads the address from its descriptor 3, which only our own user can
// open. Another account (uid 65534, when the test runs as root) sees the
// child in ps, and neither the password there nor a way into the descriptor.
TEST(FFmpegCredentials, NoOtherAccountReadsTheCameraPassword) {
  const std::string password = "Nadrel-S3cretPass";
  nbtest::RTSPCamera cam({.user = "admin", .password = password, .width = 160, .height = 120, .fps = 10});
  NB_REQUIRE_PIECE(cam.ok(), "RTSP test camera: " << cam.error());
  auto [ctx, cancel] = withTimeout(background(), 30s);
  auto args = rtspInput(cam.url("admin", password));
  args.insert(args.end(), {"-an", "-pix_fmt", "rgb24", "-f", "rawvideo", "pipe:1"});
  ffmpegCmd cmd(ctx, args);
  tail errs;
  auto out = cmd.stdoutPipe();
  ASSERT_TRUE(out.has_value());
  cmd.setStderr(errs);
  ASSERT_TRUE(cmd.start().has_value());
  trackChild(cmd);
  // One whole frame: the camera took the credentials.
  std::vector<uint8_t> frame(160 * 120 * 3);
  size_t got = 0;
  while (got < frame.size()) {
    ssize_t r = ::read(out->get(), frame.data() + got, frame.size() - got);
    if (r <= 0) break;
    got += size_t(r);
  }
  ASSERT_EQ(got, frame.size()) << errs.String();

  const std::string proc = "/proc/" + std::to_string(cmd.pid());
  const std::string cmdline = nbtest::readFile(proc + "/cmdline");
  EXPECT_NE(cmdline.find("ffmpeg"), std::string::npos);
  EXPECT_EQ(cmdline.find(password), std::string::npos) << cmdline;
  EXPECT_EQ(nbtest::readFile(proc + "/environ").find(password), std::string::npos);
  // Where it is: the list on descriptor 3, for our own user.
  EXPECT_NE(nbtest::readFile(proc + "/fd/3").find(password), std::string::npos);

  if (::geteuid() != 0 || !sys::lookPath("setpriv")) {
    GTEST_SKIP() << "another account's view needs root and setpriv";
  }
  std::string shell = "setpriv --reuid=65534 --regid=65534 --clear-groups -- sh -c '"
                      "ps -o pid=,args= -p " + std::to_string(cmd.pid()) + "; cat " + proc + "/cmdline " + proc + "/environ " + proc + "/fd/3 " + proc +
                      "/fdinfo/3; ls -l " + proc + "/fd/' 2>&1";
  std::string seen;
  if (FILE* p = ::popen(shell.c_str(), "r")) {
    char buf[4096];
    size_t n;
    while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) seen.append(buf, n);
    ::pclose(p);
  }
  EXPECT_NE(seen.find(std::to_string(cmd.pid()) + " " + cmd.path() + " "), std::string::npos) << seen;  // it sees the child
  EXPECT_NE(seen.find("/fd/3: Permission denied"), std::string::npos) << seen;
  EXPECT_EQ(seen.find(password), std::string::npos) << seen;
  cancel();
  (void)cmd.wait();
}
