// The stream probe: reading ffmpeg's stream description, the failure codes,
// ffmpeg that is missing, fails or says too much, and a camera that never
// answers. On Linux and Windows (under Wine); the probes of the RTSP test
// camera are in probe_camera_test.cpp.
#include <gtest/gtest.h>

#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "context.h"
#include "ffmpeg.h"
#include "files.h"
#include "jsonx.h"
#include "log.h"
#include "loopback_tcp.h"
#include "paths.h"
#include "probe.h"
#include "sys.h"
#include "testutil.h"

using namespace nb;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using LocationOverride = nbtest::FFmpegLocationOverride;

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
    LocationOverride o(pathText(d / "ffmpeg"));
    EXPECT_EQ(codeOf(Probe(background(), "rtsp://127.0.0.1:1/x")), "ffmpeg_missing");
  }
  {
    LocationOverride o("ffmpeg-not-on-the-path");
    EXPECT_EQ(codeOf(Probe(background(), "rtsp://127.0.0.1:1/x")), "ffmpeg_missing");
  }
  {
    // There, but no child comes of it (not a program: ENOEXEC; out of
    // processes or descriptors alike): not the camera's fault.
    const fs::path junk = d / ("junk" + std::string(sys::kProgramSuffix));  // Windows runs only .exe and kin
    std::ofstream(junk) << "\x01\x02 not a program\n";
    fs::permissions(junk, fs::perms::owner_all);
    LocationOverride o(pathText(junk));
    EXPECT_EQ(codeOf(Probe(background(), "rtsp://127.0.0.1:1/x")), "ffmpeg_start_failed");
  }
  // An ffmpeg that starts, says nothing useful and fails.
  {
    nbtest::FakeFFmpeg fake("something odd\n", 1);
    EXPECT_EQ(codeOf(Probe(background(), "rtsp://127.0.0.1:1/x")), "camera_stream");
  }
  // A stream line counts even when ffmpeg then fails.
  {
    nbtest::FakeFFmpeg fake("  Stream #0:0: Video: h264 (Main), yuv420p, 1280x720, 20 fps\nError while decoding\n", 1);
    auto r = Probe(background(), "rtsp://127.0.0.1:1/x");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(*r, (StreamInfo{"h264", 1280, 720, 20}));
  }
}

TEST(ProbeFake, NothingOfTheOutputIsLogged) {
  nbtest::FakeFFmpeg fake("{args}\n[rtsp @ 0x1] method DESCRIBE failed: 401 Unauthorized\n"
                          "rtsp://admin:hunter2@h/x: Server returned 401 Unauthorized (authorization failed)\n",
                          0);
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

TEST(ProbeDeadline, SilentHostEndsWithTheCallersContext) {
  nbtest::SilentServer silent;
  auto [ctx, cancel] = withTimeout(background(), 1500ms);
  auto t0 = Clock::now();
  auto r = Probe(ctx, "rtsp://127.0.0.1:" + std::to_string(silent.port()) + "/x");
  auto took = Clock::now() - t0;
  EXPECT_EQ(codeOf(r), "camera_unreachable");
  EXPECT_LT(took, 10s);
}

