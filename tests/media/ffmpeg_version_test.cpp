// Which ffmpeg the bridge runs: reading `ffmpeg -version`, the RTSP time-out
// option each release needs, and that every child's input follows the
// version read at start.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "context.h"
#include "ffmpeg.h"
#include "ffmpeg_version.h"
#include "files.h"
#include "probe.h"
#include "scoped_env.h"
#include "sys.h"
#include "paths.h"
#include "testutil.h"

using namespace nb;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

// First lines of `ffmpeg -version` as real builds print them.
TEST(FFmpegVersion, FirstLinesOfRealBuilds) {
  struct Case {
    std::string line;
    FFmpegVersion want;
    std::string timeoutOption;
  };
  const std::vector<Case> cases = {
      // Ubuntu 22.04: "-timeout" there makes ffmpeg listen for the camera.
      {"ffmpeg version 4.4.2-0ubuntu0.22.04.1 Copyright (c) 2000-2021 the FFmpeg developers",
       {"4.4.2-0ubuntu0.22.04.1", 4, 4}, "-stimeout"},
      {"ffmpeg version 4.2.2-static https://johnvansickle.com/ffmpeg/  Copyright (c) 2000-2019 the FFmpeg developers",
       {"4.2.2-static", 4, 2}, "-stimeout"},
      {"ffmpeg version 3.4.11-0ubuntu0.1 Copyright (c) 2000-2022 the FFmpeg developers", {"3.4.11-0ubuntu0.1", 3, 4},
       "-stimeout"},
      // Debian 12.
      {"ffmpeg version 5.1.6-0+deb12u1 Copyright (c) 2000-2024 the FFmpeg developers", {"5.1.6-0+deb12u1", 5, 1},
       "-timeout"},
      {"ffmpeg version n6.1 Copyright (c) 2000-2023 the FFmpeg developers", {"n6.1", 6, 1}, "-timeout"},
      {"ffmpeg version 6.0-full_build-www.gyan.dev Copyright (c) 2000-2023 the FFmpeg developers",
       {"6.0-full_build-www.gyan.dev", 6, 0}, "-timeout"},
      {"ffmpeg version 7.0.2-static https://johnvansickle.com/ffmpeg/  Copyright (c) 2000-2024 the FFmpeg developers",
       {"7.0.2-static", 7, 0}, "-timeout"},
      {"ffmpeg version 7-1 Copyright", {"7-1", 7, 0}, "-timeout"},
      {"ffmpeg version 10.2\r", {"10.2", 10, 2}, "-timeout"},
      // Git builds name no release; they are newer than 5.0.
      {"ffmpeg version N-112345-gabcdef Copyright (c) 2000-2023 the FFmpeg developers", {"N-112345-gabcdef", 0, 0},
       "-timeout"},
      {"ffmpeg version 2023-03-05-git-912ac82ed2-full_build-www.gyan.dev Copyright (c) 2000-2023",
       {"2023-03-05-git-912ac82ed2-full_build-www.gyan.dev", 0, 0}, "-timeout"},
      {"ffmpeg version git-2020-08-31-4a11a6f Copyright", {"git-2020-08-31-4a11a6f", 0, 0}, "-timeout"},
      {"ffmpeg version 12345.1", {"12345.1", 0, 0}, "-timeout"},
      {"ffmpeg version 4x", {"4x", 0, 0}, "-timeout"},
  };
  for (const auto& c : cases) {
    auto v = parseFFmpegVersion(c.line);
    ASSERT_TRUE(v.has_value()) << c.line;
    EXPECT_EQ(*v, c.want) << c.line;
    EXPECT_EQ(rtspTimeoutOption(*v), c.timeoutOption) << c.line;
  }
  for (std::string_view bad : {"", "ffmpeg version ", "ffmpeg version", "Unrecognized option 'version'.",
                               "avconv version 12.3", " ffmpeg version 5.1"}) {
    EXPECT_FALSE(parseFFmpegVersion(bad).has_value()) << bad;
  }
  EXPECT_EQ(ffmpegVersionLine({"5.1.6-0+deb12u1", 5, 1}, "/usr/bin/ffmpeg"), "ffmpeg 5.1.6-0+deb12u1 (/usr/bin/ffmpeg)");
  EXPECT_NE(ffmpegVersionLine({"3.4.11", 3, 4}, "/usr/bin/ffmpeg").find("older than 4.0"), std::string::npos);
  EXPECT_NE(ffmpegVersionLine({"4.4.2", 4, 4}, "/usr/bin/ffmpeg").find("camera passwords show in the process list"),
            std::string::npos);
  EXPECT_EQ(ffmpegVersionLine({}, "/opt/ffmpeg"), "ffmpeg /opt/ffmpeg: its version could not be read");
}

TEST(FFmpegVersion, ReadFromTheProgram) {
  nbtest::TempDir d;
  const std::string fake = pathText(nbtest::helperProgram("fake_ffmpeg"));
  struct Case {
    std::string name, out, sleepMs, want;  // want: the version text or the error
  };
  const std::vector<Case> cases = {
      {"a 4.4 build", "ffmpeg version 4.4.2-0ubuntu0.22.04.1 Copyright (c) 2000-2021\nbuilt with gcc\n", "",
       "4.4.2-0ubuntu0.22.04.1"},
      {"a Windows build", "ffmpeg version 9.0.2-essentials_build-www.gyan.dev Copyright (c) 2000-2026\r\nbuilt with gcc\r\n",
       "", "9.0.2-essentials_build-www.gyan.dev"},
      {"silent", "", "", "ffmpeg -version: no answer"},
      {"not ffmpeg", "usage: something else\n", "", "ffmpeg -version: unexpected first line \"usage: something else\""},
      // Never answers: the 5 s bound (here the caller's shorter one) ends it.
      {"hangs", "", "30000", "ffmpeg -version: no answer"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    nbtest::ScopedEnv out("NB_FAKE_FFMPEG_STDOUT", c.out), sleep("NB_FAKE_FFMPEG_SLEEP_MS", c.sleepMs);
    auto [ctx, cancel] = withTimeout(background(), 2s);
    auto t0 = Clock::now();
    auto v = readFFmpegVersion(ctx, fake);
    EXPECT_LT(Clock::now() - t0, 5s);
    EXPECT_EQ(v ? v->text : v.error().message(), c.want);
  }
  auto missing = readFFmpegVersion(background(), pathText(d / "none"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(sys::isExecNotFound(missing.error()));
}

// The version is read once with the location, from the program found.
TEST(FFmpegVersion, SettledWithTheLocation) {
  const FFmpegVersion settled = ffmpegVersion();
  auto direct = readFFmpegVersion(background(), ffmpegLocation());
  NB_REQUIRE_PIECE(direct.has_value(), "ffmpeg on this machine: " << direct.error().message());
  EXPECT_EQ(settled, *direct);
  EXPECT_FALSE(settled.text.empty());
}

// Every child's input follows the settled version: with a 4.x ffmpeg the
// probe asks for "-stimeout", with a newer one for "-timeout".
TEST(FFmpegVersion, ProbeInputFollowsTheSettledVersion) {
  EXPECT_EQ(rtspInput("rtsp://h/x", {"4.4.2", 4, 4}),
            (std::vector<std::string>{"-fflags", "nobuffer", "-flags", "low_delay", "-rtsp_transport", "tcp",
                                      "-stimeout", "10000000", "-i", "rtsp://h/x"}));
  EXPECT_EQ(rtspInput("http://h/x", {"4.4.2", 4, 4}),
            (std::vector<std::string>{"-fflags", "nobuffer", "-flags", "low_delay", "-i", "http://h/x"}));
  nbtest::TempDir d;
  const std::string fake = pathText(nbtest::helperProgram("fake_ffmpeg"));
  auto argsFile = d / "args";
  // Writes its arguments one a line and the list it got after "-i", then
  // a stream description.
  nbtest::ScopedEnv argsEnv("NB_FAKE_FFMPEG_ARGS", pathText(argsFile)),
      err("NB_FAKE_FFMPEG_STDERR", "  Stream #0:0: Video: h264, yuv420p, 320x240, 10 fps\n");
  // From 5.0 on the address and its options come in the list the child
  // opens by name; before, on the command line.
  for (const auto& [version, option] : std::vector<std::pair<FFmpegVersion, std::string>>{
           {{"4.4.2-0ubuntu0.22.04.1", 4, 4}, "\ntcp\n-stimeout\n10000000\n-i\nrtsp://u:p@127.0.0.1:1/x\n"},
           {{"5.1.6-0+deb12u1", 5, 1}, "\noption rtsp_transport 'tcp'\noption timeout '10000000'\n"},
           {{"N-112345-gabcdef", 0, 0}, "\noption rtsp_transport 'tcp'\noption timeout '10000000'\n"}}) {
    nbtest::FFmpegLocationOverride o(fake, version);
    ASSERT_TRUE(Probe(background(), "rtsp://u:p@127.0.0.1:1/x").has_value());
    std::string args = nbtest::readFile(argsFile);
    EXPECT_NE(args.find(option), std::string::npos) << version.text << "\n" << args;
  }
}
