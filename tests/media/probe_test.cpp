// The stream probe: reading ffmpeg's stream description, the failure codes,
// and the real thing against the RTSP test camera on loopback.
#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "testutil.h"
#include "context.h"
#include "ffmpeg.h"
#include "probe.h"
#include "jsonx.h"
#include "log.h"
#include "paths.h"
#include "netns.h"
#include "rtsp_server.h"

using namespace nb;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using LocationOverride = nbtest::FFmpegLocationOverride;

// A TCP listener on 127.0.0.1 that accepts and then says nothing.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentServer() { ::close(fd_); }
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A loopback port that nobody listens on.
int closedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

std::string codeOf(const Result<StreamInfo>& r) { return r ? "ok" : r.error().message(); }

}  // namespace

TEST(ProbeParse, StreamDescriptions) {
  struct Case {
    std::string output;
    StreamInfo want;
  };
  const std::vector<Case> cases = {
      {"  Stream #0:0: Video: h264 (Main), yuvj420p(pc, bt709, progressive), 1920x1080, 25 fps, 25 tbr, 90k tbn\n",
       {"h264", 1920, 1080, 25}},
      {"  Stream #0:0: Video: hevc (Main), yuv420p(tv), 2560x1440\n  Stream #0:1: Audio: aac, 16000 Hz\n",
       {"hevc", 2560, 1440, 15}},
      {"Stream #0:0: Video: h264 (High), yuv420p(progressive), 1280x720, 0.5 fps, 90k tbn\n",
       {"h264", 1280, 720, 0.5}},
      {"Stream #0:0: Video: h264, yuv420p, 1280x720, 120 fps\n", {"h264", 1280, 720, 15}},
      {"Stream #0:0: Video: h264, yuv420p, 1280x720, 150 fps\n", {"h264", 1280, 720, 15}},
      {"Stream #0:0: Video: mjpeg (Baseline), yuvj422p(pc, bt470bg/unknown/unknown), 640x480 [SAR 1:1 DAR 4:3], "
       "30 tbr\n",
       {"mjpeg", 640, 480, 15}},
      // The rate is the first "N fps" anywhere in the output.
      {"Input #0, rtsp\n  Stream #0:0: Video: h264, yuv420p, 704x576, 12.5 fps\n"
       "Stream #0:0: Video: wrapped_avframe, yuv420p, 704x576, 10 fps\n",
       {"h264", 704, 576, 12.5}},
      {"Stream #0:0: Video: h264, yuv420p, 704x576, 1.2.3 fps\n", {"h264", 704, 576, 15}},
      // A description followed by a decoding failure still counts.
      {"Stream #0:0: Video: h264 (Main), yuv420p, 1920x1080, 25 fps\n[h264 @ 0x1] no frame!\n"
       "Error while decoding stream #0:0: Invalid data found when processing input\n",
       {"h264", 1920, 1080, 25}},
  };
  for (const auto& c : cases) {
    auto got = parseStreamInfo(c.output);
    ASSERT_TRUE(got.has_value()) << c.output;
    EXPECT_EQ(*got, c.want) << c.output;
  }
  for (std::string none : {"", "Stream #0:0: Audio: aac, 16000 Hz", "Video: h264, 1x1",
                           "method DESCRIBE failed: 401 Unauthorized"}) {
    EXPECT_FALSE(parseStreamInfo(none).has_value()) << none;
  }
}

// What ffmpeg prints when a stream does not open, line for line as 4.2.2
// (static build, with -stimeout), 5.1 (Debian 12) and 7.0.2 (static build)
// printed it against the RTSP test camera, with a Hikvision channel 4 main
// stream path (/Streaming/Channels/401) or a password holding 401 or 404 in
// the address. Only the server's reply decides, never the address.
TEST(ProbeParse, FailureCodesFromTheServersReply) {
  struct Case {
    std::string name, output;
    bool ended, notFound;
    std::string code;
  };
  const std::vector<Case> cases = {
      {"5.1 wrong password",
       "[rtsp @ 0x558d27d51a40] method DESCRIBE failed: 401 Unauthorized\n"
       "rtsp://admin:wrong@127.0.0.1:35377/stream: Server returned 401 Unauthorized (authorization failed)\n",
       false, false, "camera_auth"},
      {"5.1 wrong path ending in 401",
       "[rtsp @ 0x563530b30a40] method DESCRIBE failed: 404 Not Found\n"
       "rtsp://admin:secret@127.0.0.1:35377/Streaming/Channels/401: Server returned 404 Not Found\n",
       false, false, "camera_path"},
      {"5.1 refused, path ending in 401",
       "[tcp @ 0x5614c9c6e900] Connection to tcp://127.0.0.1:1?timeout=10000000 failed: Connection refused\n"
       "rtsp://admin:secret@127.0.0.1:1/Streaming/Channels/401: Connection refused\n",
       false, false, "camera_unreachable"},
      {"5.1 refused, password with 404",
       "[tcp @ 0x5596649da900] Connection to tcp://127.0.0.1:1?timeout=10000000 failed: Connection refused\n"
       "rtsp://admin:pw404@127.0.0.1:1/x: Connection refused\n",
       false, false, "camera_unreachable"},
      {"host down, path ending in 401",
       "[tcp @ 0x55e0c3f1c900] Connection to tcp://10.77.0.9:554?timeout=10000000 failed: No route to host\n"
       "rtsp://admin:x401@10.77.0.9/Streaming/Channels/401: No route to host\n",
       false, false, "camera_unreachable"},
      {"no answer in time, password with 401",
       "[tcp @ 0x1] Connection to tcp://10.77.0.9:554?timeout=10000000 failed: Connection timed out\n"
       "rtsp://admin:401x@10.77.0.9/Streaming/Channels/101: Connection timed out\n",
       false, false, "camera_unreachable"},
      {"probe deadline, silent host, path ending in 401", "", true, false, "camera_unreachable"},
      {"silent host cut by ffmpeg's time-out, password 'unauthorized'",
       "rtsp://admin:unauthorized@127.0.0.1:44601/Streaming/Channels/401: Invalid data found when processing input\n",
       false, false, "camera_stream"},
      {"7.0 wrong password",
       "[rtsp @ 0xdd82fc0] method DESCRIBE failed: 401 Unauthorized\n"
       "[in#0 @ 0xdd82cc0] Error opening input: Server returned 401 Unauthorized (authorization failed)\n"
       "Error opening input file rtsp://admin:wrong@127.0.0.1:35377/stream.\n"
       "Error opening input files: Server returned 401 Unauthorized (authorization failed)\n",
       false, false, "camera_auth"},
      {"7.0 wrong path ending in 401",
       "[rtsp @ 0x37fc6fc0] method DESCRIBE failed: 404 Not Found\n"
       "[in#0 @ 0x37fc6cc0] Error opening input: Server returned 404 Not Found\n"
       "Error opening input file rtsp://admin:secret@127.0.0.1:35377/Streaming/Channels/401.\n"
       "Error opening input files: Server returned 404 Not Found\n",
       false, false, "camera_path"},
      {"7.0 refused, path ending in 401",
       "[tcp @ 0x3686c080] Connection to tcp://127.0.0.1:1?timeout=10000000 failed: Connection refused\n"
       "[in#0 @ 0x36868cc0] Error opening input: Connection refused\n"
       "Error opening input file rtsp://admin:secret@127.0.0.1:1/Streaming/Channels/401.\n"
       "Error opening input files: Connection refused\n",
       false, false, "camera_unreachable"},
      {"4.2 given -timeout (listen) instead of -stimeout",
       "[rtsp @ 0x23190600] Unable to open RTSP for listening\n"
       "rtsp://admin:secret@127.0.0.1:35377/Streaming/Channels/401: Address already in use\n",
       false, false, "camera_stream"},
      {"a camera's own reason phrase", "[rtsp @ 0x1] method DESCRIBE failed: 404 Stream Not Found\n", false, false,
       "camera_path"},
      {"another status, address with 401",
       "[rtsp @ 0x1] method DESCRIBE failed: 403 Forbidden\n"
       "rtsp://u:p@h/Streaming/Channels/401: Server returned 403 Forbidden (access denied)\n",
       false, false, "camera_stream"},
      {"a reason phrase that reads like a connection error",
       "[rtsp @ 0x1] method SETUP failed: 461 Connection refused\n", false, false, "camera_stream"},
      {"HTTP camera, path with 404",
       "[http @ 0x55f309b91280] HTTP error 401 Unauthorized\n"
       "http://u:p@h/cgi-bin/404.mjpg: Server returned 401 Unauthorized (authorization failed)\n",
       false, false, "camera_auth"},
      {"HTTP not found", "[http @ 0x1] HTTP error 404 Not Found\nhttp://h/x: Server returned 404 Not Found\n", false,
       false, "camera_path"},
      {"CRLF line ends", "[rtsp @ 0x1] method DESCRIBE failed: 401 Unauthorized\r\n", false, false, "camera_auth"},
      // The order: the camera's answer says more than a connection that failed.
      {"401 and 404 and refused",
       "[rtsp @ 0x1] method DESCRIBE failed: 404 Not Found\n[rtsp @ 0x1] method DESCRIBE failed: 401 Unauthorized\n"
       "x: Connection refused\n",
       true, true, "camera_auth"},
      {"404 and refused",
       "[rtsp @ 0x1] method DESCRIBE failed: 404 Not Found\nx: Connection refused\n", true, false, "camera_path"},
      {"timeout word", "rtsp: TIMEOUT", false, false, "camera_unreachable"},
      {"ended and not found", "", true, true, "camera_unreachable"},
      {"not found", "", false, true, "ffmpeg_missing"},
      {"nothing useful", "Invalid data found when processing input", false, false, "camera_stream"},
      {"nothing", "", false, false, "camera_stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(probeFailureCode(c.output, c.ended, c.notFound), c.code) << c.name;
}

TEST(ProbeParse, ArgumentsAndJSON) {
  EXPECT_EQ(probeArgs("rtsp://u:p@h/x"),
            (std::vector<std::string>{"-hide_banner", "-nostdin", "-loglevel", "info", "-fflags", "nobuffer",
                                      "-flags", "low_delay", "-rtsp_transport", "tcp", "-timeout", "10000000", "-i",
                                      "rtsp://u:p@h/x", "-frames:v", "1", "-an", "-f", "null", "-"}));
  EXPECT_EQ(probeArgs("http://h/x")[8], "-i");
  StreamInfo s{"h264", 1920, 1080, 25};
  EXPECT_EQ(dumpJSON(json(s)), R"({"codec":"h264","fps":25,"height":1080,"width":1920})");
  EXPECT_EQ(dumpJSON(ojson(StreamInfo{"hevc", 640, 480, 12.5})),
            R"({"codec":"hevc","width":640,"height":480,"fps":12.5})");
  EXPECT_EQ(dumpJSON(json(StreamInfo{})), R"({"codec":"","fps":0,"height":0,"width":0})");
  StreamInfo back;
  json(s).get_to(back);
  EXPECT_EQ(back, s);
}

TEST(ProbeFake, MissingOrSilentFFmpeg) {
  nbtest::TempDir d;
  {
    LocationOverride o((d / "ffmpeg").string());
    EXPECT_EQ(codeOf(Probe(background(), "rtsp://127.0.0.1:1/x")), "ffmpeg_missing");
  }
  {
    LocationOverride o("ffmpeg-not-on-the-path");
    EXPECT_EQ(codeOf(Probe(background(), "rtsp://127.0.0.1:1/x")), "ffmpeg_missing");
  }
  {
    // There, but no child comes of it (not a program: ENOEXEC; out of
    // processes or descriptors alike): not the camera's fault.
    std::ofstream(d / "junk") << "\x01\x02 not a program\n";
    fs::permissions(d / "junk", fs::perms::owner_all);
    LocationOverride o((d / "junk").string());
    EXPECT_EQ(codeOf(Probe(background(), "rtsp://127.0.0.1:1/x")), "ffmpeg_start_failed");
  }
  // An ffmpeg that starts, says nothing useful and fails.
  fs::path fake = d / "bin" / "ffmpeg";
  fs::create_directories(fake.parent_path());
  std::ofstream(fake) << "#!/bin/sh\necho 'something odd' >&2\nexit 1\n";
  fs::permissions(fake, fs::perms::owner_all);
  {
    LocationOverride o(fake.string());
    EXPECT_EQ(codeOf(Probe(background(), "rtsp://127.0.0.1:1/x")), "camera_stream");
  }
  // A stream line counts even when ffmpeg then fails.
  std::ofstream(fake) << "#!/bin/sh\necho '  Stream #0:0: Video: h264 (Main), yuv420p, 1280x720, 20 fps' >&2\n"
                         "echo 'Error while decoding' >&2\nexit 1\n";
  {
    LocationOverride o(fake.string());
    auto r = Probe(background(), "rtsp://127.0.0.1:1/x");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, (StreamInfo{"h264", 1280, 720, 20}));
  }
}

TEST(ProbeFake, NothingOfTheOutputIsLogged) {
  nbtest::TempDir d;
  fs::path fake = d / "ffmpeg";
  std::ofstream(fake) << "#!/bin/sh\necho \"$@\" >&2\necho '[rtsp @ 0x1] method DESCRIBE failed: 401 Unauthorized' >&2\n"
                         "echo 'rtsp://admin:hunter2@h/x: Server returned 401 Unauthorized (authorization failed)' >&2\n";
  fs::permissions(fake, fs::perms::owner_all);
  LocationOverride o(fake.string());
  std::vector<std::string> lines;
  std::mutex mu;
  logCapture([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  auto r = Probe(background(), "rtsp://admin:hunter2@127.0.0.1:1/x");
  logCapture(nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "camera_auth");
  for (const auto& l : lines) EXPECT_EQ(l.find("hunter2"), std::string::npos) << l;
}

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

TEST(ProbeDeadline, SilentHostEndsWithTheCallersContext) {
  SilentServer silent;
  auto [ctx, cancel] = withTimeout(background(), 1500ms);
  auto t0 = Clock::now();
  auto r = Probe(ctx, "rtsp://127.0.0.1:" + std::to_string(silent.port()) + "/x");
  auto took = Clock::now() - t0;
  EXPECT_EQ(codeOf(r), "camera_unreachable");
  EXPECT_LT(took, 10s);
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
