// The ffmpeg runner: where ffmpeg is found, the input arguments, sizes, the
// masked error tail, and the children: context binding, exit states,
// reaping, descriptors, and death with the parent (kill -9).
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <thread>

#include "testutil.h"
#include "context.h"
#include "ffmpeg.h"
#include "log.h"
#include "paths.h"
#include "sys.h"

using namespace nb;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

using nbtest::writeExecutable;

// Makes `path` the ffmpeg location for one test.
using LocationOverride = nbtest::FFmpegLocationOverride;

// "R" running, "S" sleeping, "Z" zombie...; empty when there is no such process.
std::string procState(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto close = all.rfind(')');
  if (close == std::string::npos || close + 2 >= all.size()) return "";
  return all.substr(close + 2, 1);
}

bool runsFFmpeg(pid_t pid) {
  std::string st = procState(pid);
  if (st.empty() || st == "Z" || st == "X") return false;
  std::ifstream in("/proc/" + std::to_string(pid) + "/cmdline");
  std::string cmd((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return cmd.find("ffmpeg") != std::string::npos;
}

// Reaped: no longer our child at all (not even a zombie).
bool reapedChild(pid_t pid) { return ::waitpid(pid, nullptr, WNOHANG) == -1 && errno == ECHILD; }

std::string readAll(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  return out;
}

// Children of this process that are zombies (exited, not reaped).
std::vector<pid_t> zombieChildren() {
  std::vector<pid_t> out;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "stat");
    std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto close = all.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream rest(all.substr(close + 2));
    std::string state;
    pid_t ppid = 0;
    rest >> state >> ppid;
    if (state == "Z" && ppid == ::getpid()) out.push_back(pid_t(std::stoi(name)));
  }
  return out;
}

const std::vector<std::string> kForever = {"-re", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=5", "-f", "null", "-"};

}  // namespace

TEST(FFmpegLocation, BesideTheProgramThenBinThenPath) {
  nbtest::TempDir d;
  fs::path exe = d / "app", other = d / "elsewhere";
  writeExecutable(exe / "ffmpeg", "#!/bin/sh\n");
  writeExecutable(exe / "bin" / "ffmpeg", "#!/bin/sh\n");
  writeExecutable(other / "ffmpeg", "#!/bin/sh\n");
  std::string path = other.string() + ":/nonexistent";

  EXPECT_EQ(locateFFmpeg(exe, path), (exe / "ffmpeg").string());
  fs::remove(exe / "ffmpeg");
  EXPECT_EQ(locateFFmpeg(exe, path), (exe / "bin" / "ffmpeg").string());
  fs::remove(exe / "bin" / "ffmpeg");
  EXPECT_EQ(locateFFmpeg(exe, path), (other / "ffmpeg").string());
  EXPECT_EQ(locateFFmpeg(exe, "/nonexistent"), "ffmpeg");
  EXPECT_EQ(locateFFmpeg("", path), (other / "ffmpeg").string());
  // A folder named ffmpeg is not a program.
  fs::create_directories(exe / "ffmpeg");
  EXPECT_EQ(locateFFmpeg(exe, "/nonexistent"), "ffmpeg");
}

TEST(FFmpegArgs, RTSPInput) {
  const std::vector<std::string> tcp = {"-rtsp_transport", "tcp", "-timeout", "10000000"};
  struct Case {
    std::string address;
    bool rtsp;
  };
  for (const auto& c : std::vector<Case>{{"rtsp://u:p@h/x", true},
                                         {"rtsps://h/x", true},
                                         {"http://h/x", false},
                                         {"RTSP://h/x", false},
                                         {"/tmp/file.mp4", false}}) {
    std::vector<std::string> want = {"-fflags", "nobuffer", "-flags", "low_delay"};
    if (c.rtsp) want.insert(want.end(), tcp.begin(), tcp.end());
    want.insert(want.end(), {"-i", c.address});
    EXPECT_EQ(rtspInput(c.address), want) << c.address;
    // A clip keeps what ffmpeg reads while it looks at the stream.
    want.erase(want.begin(), want.begin() + 4);
    EXPECT_EQ(rtspInput(c.address, InputStart::Whole), want) << c.address;
  }
}

// Which inputs are taken off the command line, and what the child gets
// instead: the list names the address and carries that input's stream
// options; the other inputs and the output are left as they are.
TEST(FFmpegArgs, HideInputAddress) {
  using V = std::vector<std::string>;
  const FFmpegVersion v51{"5.1.6-0+deb12u1", 5, 1}, v44{"4.4.2", 4, 4}, git{"N-112345-gabcdef", 0, 0};
  const V concat = {"-protocol_whitelist", std::string(kHiddenInputProtocols), "-f", "concat", "-safe", "0", "-i",
                    "/dev/fd/3"};
  auto cat = [](V a, const V& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    std::string name;
    V args;
    FFmpegVersion version;
    std::optional<HiddenInput> want;
  };
  const std::string head = "ffconcat version 1.0\nfile ";
  for (const auto& c : std::vector<Case>{
           {"detection input",
            cat(rtspInput("rtsp://admin:S3cretPass@10.0.0.5/Streaming/Channels/101", v51), {"-an", "pipe:1"}),
            v51,
            HiddenInput{cat(cat({"-fflags", "nobuffer", "-flags", "low_delay"}, concat), {"-an", "pipe:1"}),
                        head + "'rtsp://admin:S3cretPass@10.0.0.5/Streaming/Channels/101'\n"
                               "option fflags 'nobuffer'\noption rtsp_transport 'tcp'\noption timeout '10000000'\n"}},
           {"git build, live's probing options",
            {"-probesize", "32", "-analyzeduration", "0", "-rtsp_transport", "tcp", "-i", "rtsp://u:p@h/x", "-f", "h264",
             "pipe:1"},
            git,
            HiddenInput{cat(cat({"-probesize", "32", "-analyzeduration", "0"}, concat), {"-f", "h264", "pipe:1"}),
                        head + "'rtsp://u:p@h/x'\noption probesize '32'\noption analyzeduration '0'\n"
                               "option rtsp_transport 'tcp'\n"}},
           {"a quote and a raw @ in the password",
            {"-i", "rtsp://admin:it's@me@h/x", "out.mp4"},
            v51,
            HiddenInput{cat(concat, {"out.mp4"}), head + "'rtsp://admin:it'\\''s@me@h/x'\n"}},
           {"the options of an earlier input stay with it",
            {"-f", "lavfi", "-timeout", "5", "-i", "testsrc", "-timeout", "7", "-i", "rtsp://u:p@h/x", "-"},
            v51,
            HiddenInput{cat({"-f", "lavfi", "-timeout", "5", "-i", "testsrc"}, cat(concat, {"-"})),
                        head + "'rtsp://u:p@h/x'\noption timeout '7'\n"}},
           {"no credentials", rtspInput("rtsp://10.0.0.5/x", v51), v51, std::nullopt},
           {"a file", {"-i", "/tmp/a@b.mp4"}, v51, std::nullopt},
           {"4.x: its lists have no options", rtspInput("rtsp://u:p@h/x", v44), v44, std::nullopt},
       }) {
    auto got = hideInputAddress(c.args, c.version);
    ASSERT_TRUE(got.has_value()) << c.name << ": " << got.error().message();
    ASSERT_EQ(got->has_value(), c.want.has_value()) << c.name;
    if (!c.want) continue;
    EXPECT_EQ((*got)->args, c.want->args) << c.name;
    EXPECT_EQ((*got)->list, c.want->list) << c.name;
  }
  // Refused: one descriptor 3, and a list read line by line.
  for (const auto& args : std::vector<V>{{"-i", "rtsp://u:p@a/x", "-i", "rtsp://u:p@b/x", "-"},
                                         {"-i", "rtsp://u:p@h/x\nfile /etc/passwd", "-"}}) {
    EXPECT_FALSE(hideInputAddress(args, v51).has_value()) << args[1];
  }
}

TEST(FFmpegArgs, ScaledSize) {
  struct Case {
    int w, h, maxW, maxH;
    Size want;
  };
  for (const auto& c : std::vector<Case>{
           {1920, 1080, 960, 540, {960, 540}},
           {1280, 720, 960, 540, {960, 540}},
           {640, 480, 960, 540, {640, 480}},
           {704, 576, 960, 540, {660, 540}},
           {0, 1080, 960, 540, {960, 540}},
           {1920, -1, 1280, 720, {1280, 720}},
           {3, 3, 960, 540, {2, 2}},        // odd sizes round down to even
           {5000, 1, 960, 540, {960, 2}},   // never below 2
           {2560, 1440, 1280, 720, {1280, 720}},
           {641, 481, 960, 540, {640, 480}},
       }) {
    EXPECT_EQ(scaledSize(c.w, c.h, c.maxW, c.maxH), c.want) << c.w << "x" << c.h;
  }
}

TEST(FFmpegTail, Redact) {
  struct Case {
    std::string in, want;
  };
  for (const auto& c : std::vector<Case>{
           {"rtsp://admin:secret@10.0.0.9:554/x", "rtsp://***@10.0.0.9:554/x"},
           {"RTSPS://admin:secret@h/x", "RTSPS://***@h/x"},
           {"failed: Http://u:p@h/a and hTTps://x@y/z", "failed: Http://***@h/a and hTTps://***@y/z"},
           {"rtsp://10.0.0.9/x", "rtsp://10.0.0.9/x"},
           {"no address here: a@b", "no address here: a@b"},
           {"ftp://u:p@h/x", "ftp://u:p@h/x"},
           {"rtsp://u:p\xff\xfe@h/x", "rtsp://***@h/x"},  // stray bytes are masked too
           {"'rtsp://admin:p w@h/x'", "'rtsp://admin:p w@h/x'"},  // a blank ends the user part
           {"", ""},
       }) {
    EXPECT_EQ(redact(c.in), c.want) << c.in;
  }
}

TEST(FFmpegTail, KeepsLastFiveMaskedLines) {
  tail t;
  EXPECT_EQ(t.String(), "");
  t.Write("1\n2\n3\nrtsp://admin:pw@cam/x failed\n5\n6\nRTSP://u:p@h: 401\n");
  EXPECT_EQ(t.String(), "3 | rtsp://***@cam/x failed | 5 | 6 | RTSP://***@h: 401");

  tail crlf;
  crlf.Write("a\r\nb");
  EXPECT_EQ(crlf.String(), "a | b");
  crlf.Write("\n\nc\r");  // empty lines are lines; a final "\r" is dropped
  EXPECT_EQ(crlf.String(), "a | b |  |  | c");

  tail big;
  big.Write(std::string(70 * 1024, 'x') + "\nafter\n");  // a giant line ends that chunk
  big.Write("next\n");
  EXPECT_EQ(big.String(), "next");
}

// A stand-in for ffmpeg: a shell script at the ffmpeg location.
class FakeFFmpeg : public ::testing::Test {
 protected:
  void install(const std::string& body) {
    path_ = dir_ / "ffmpeg";
    writeExecutable(path_, "#!/bin/sh\n" + body);
    loc_.emplace(path_.string());
  }
  nbtest::TempDir dir_;
  fs::path path_;
  std::optional<LocationOverride> loc_;
};

TEST_F(FakeFFmpeg, ArgumentsOutputsAndExitStatus) {
  install(
      "for a in \"$@\"; do echo \"[$a]\"; done\n"
      "cat /dev/fd/3\n"
      "i=1; while [ $i -le 7 ]; do echo \"line $i rtsp://user:pass@cam/x\" >&2; i=$((i+1)); done\n"
      "exit 3\n");
  tail errs;
  ffmpegCmd cmd(background(), {"-i", "rtsp://u:p w@h/x;rm -rf /", "pipe:1"});
  EXPECT_EQ(cmd.path(), path_.string());
  auto out = cmd.stdoutPipe();
  ASSERT_TRUE(out.has_value());
  cmd.setStderr(errs);
  ASSERT_TRUE(cmd.start().has_value());
  trackChild(cmd);
  std::string got = readAll(out->get());
  auto st = cmd.wait();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "exit status 3");
  // Each argument arrives whole, as given: no shell in between. The address
  // with credentials comes on descriptor 3, whole too.
  EXPECT_EQ(got,
            "[-hide_banner]\n[-nostdin]\n[-loglevel]\n[error]\n[-protocol_whitelist]\n[" +
                std::string(kHiddenInputProtocols) +
                "]\n[-f]\n[concat]\n[-safe]\n[0]\n[-i]\n[/dev/fd/3]\n[pipe:1]\n"
                "ffconcat version 1.0\nfile 'rtsp://u:p w@h/x;rm -rf /'\n");
  EXPECT_EQ(errs.String(),
            "line 3 rtsp://***@cam/x | line 4 rtsp://***@cam/x | line 5 rtsp://***@cam/x | "
            "line 6 rtsp://***@cam/x | line 7 rtsp://***@cam/x");
  // wait() again gives the same answer; the child is gone.
  EXPECT_EQ(cmd.wait().error().message(), "exit status 3");
  EXPECT_TRUE(reapedChild(cmd.pid()));
}

TEST_F(FakeFFmpeg, ChildSeesOnlyItsThreeStreams) {
  install("exec ls -1 /proc/self/fd\n");
  // A descriptor of ours without close-on-exec must not reach the child.
  int leak = ::dup2(STDERR_FILENO, 200);
  ASSERT_EQ(leak, 200);
  auto cmd = ffmpegCmd::withArgs(background(), {});
  auto out = cmd.stdoutPipe();
  ASSERT_TRUE(out.has_value());
  ASSERT_TRUE(cmd.start().has_value());
  std::string got = readAll(out->get());
  EXPECT_TRUE(cmd.wait().has_value());
  ::close(leak);
  // 0, 1, 2 and the directory that ls itself reads.
  EXPECT_EQ(got, "0\n1\n2\n3\n");
}

TEST_F(FakeFFmpeg, StdinIsTheNullDevice) {
  install("cat; echo done\n");
  auto cmd = ffmpegCmd::withArgs(background(), {});
  auto out = cmd.stdoutPipe();
  ASSERT_TRUE(cmd.start().has_value());
  EXPECT_EQ(readAll(out->get()), "done\n");
  EXPECT_TRUE(cmd.wait().has_value());
}

TEST_F(FakeFFmpeg, SinkThatThrowsEndsNeitherTheProgramNorTheChild) {
  // More error output than a pipe holds: the child finishes only if the
  // rest is still read after the sink gave up.
  install("head -c 300000 /dev/zero >&2\necho done\n");
  std::vector<std::string> lines;
  logCapture([&](std::string_view l) { lines.emplace_back(l); });
  auto cmd = ffmpegCmd::withArgs(background(), {});
  auto out = cmd.stdoutPipe();
  ASSERT_TRUE(out.has_value());
  cmd.setStderr([](std::string_view) { throw std::bad_alloc(); });
  ASSERT_TRUE(cmd.start().has_value());
  EXPECT_EQ(readAll(out->get()), "done\n");
  EXPECT_TRUE(cmd.wait().has_value());
  logCapture(nullptr);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_NE(lines[0].find("ffmpeg: its error output is dropped from here on: std::bad_alloc"), std::string::npos)
      << lines[0];
}

TEST(FFmpegCmd, MissingProgramIsNotFound) {
  nbtest::TempDir d;
  for (std::string loc : {(d / "ffmpeg").string(), std::string("no-such-ffmpeg-program")}) {
    LocationOverride o(loc);
    ffmpegCmd cmd(background(), {"-version"});
    auto st = cmd.start();
    ASSERT_FALSE(st.has_value()) << loc;
    EXPECT_TRUE(sys::isExecNotFound(st.error())) << st.error().message();
    EXPECT_NE(st.error().message().find("executable file not found"), std::string::npos);
    EXPECT_FALSE(cmd.wait().has_value());
  }
}

// A start that fails says why: no program to run ("ffmpeg_missing"), or a
// program but no child to be had ("ffmpeg_start_failed").
TEST(FFmpegCmd, StartFailureCodeTellsMissingFromNoChild) {
  nbtest::TempDir d;
  // A script whose interpreter may not be run: exec fails with EACCES.
  std::ofstream(d / "interp") << "";
  fs::permissions(d / "interp", fs::perms::owner_read | fs::perms::owner_write);
  writeExecutable(d / "denied", "#!" + (d / "interp").string() + "\n");
  // Not a program at all: exec fails with ENOEXEC.
  writeExecutable(d / "junk", std::string("\x01\x02 not a program\n"));
  struct Case {
    std::string loc, code;
  } cases[] = {
      {(d / "ffmpeg").string(), "ffmpeg_missing"},
      {"no-such-ffmpeg-program", "ffmpeg_missing"},
      {(d / "denied").string(), "ffmpeg_missing"},
      {(d / "junk").string(), "ffmpeg_start_failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.loc);
    LocationOverride o(c.loc);
    for (bool withErrors : {false, true}) {
      ffmpegCmd cmd(background(), {"-version"});
      tail errs;
      if (withErrors) cmd.setStderr(errs);
      auto st = cmd.start();
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(ffmpegStartFailureCode(st.error()), c.code) << st.error().message();
    }
  }
}

// Out of descriptors, in a process of its own (gtest's threadsafe death-test
// style runs this test again in a fresh one): the start is an error value
// with its own code, for the pipes and for the child alike.
TEST(FFmpegCmd, OutOfDescriptorsIsNotAMissingProgram) {
  if (NB_SANITIZED_BUILD) GTEST_SKIP() << "the sanitizers' runtime needs descriptors of its own";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        struct rlimit rl {};
        ::getrlimit(RLIMIT_NOFILE, &rl);
        rl.rlim_cur = 64;
        ::setrlimit(RLIMIT_NOFILE, &rl);
        while (::open("/dev/null", O_RDONLY | O_CLOEXEC) >= 0) {
        }
        std::string got;
        for (bool withErrors : {false, true}) {
          ffmpegCmd cmd(background(), {"-version"});
          tail errs;
          if (withErrors) cmd.setStderr(errs);
          auto st = cmd.start();
          got += st ? std::string("started") : ffmpegStartFailureCode(st.error());
          got += ";";
        }
        std::fprintf(stderr, "[%s]\n", got.c_str());
        std::_Exit(0);
      },
      testing::ExitedWithCode(0), "\\[ffmpeg_start_failed;ffmpeg_start_failed;\\]");
}

// No thread to be had (the address space is capped just above what the
// process uses, so no new thread's stack fits), in a fresh process: neither
// the spawner's thread nor the error copier's may end the program; each
// start is an error value, and once there is room again a start works.
TEST(FFmpegCmd, NoThreadToSpareFailsTheStartNotTheProgram) {
  if (NB_SANITIZED_BUILD) GTEST_SKIP() << "the sanitizers' own mappings do not fit under a capped address space";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        auto capAddressSpace = [](bool on) {
          struct rlimit rl {};
          ::getrlimit(RLIMIT_AS, &rl);
          rl.rlim_cur = rl.rlim_max;
          if (on) {
            std::ifstream in("/proc/self/statm");
            size_t pages = 0;
            in >> pages;
            rl.rlim_cur = pages * size_t(::sysconf(_SC_PAGESIZE)) + (1u << 20);
          }
          ::setrlimit(RLIMIT_AS, &rl);
        };
        std::string got;
        auto attempt = [&](bool withErrors) {
          ffmpegCmd cmd(background(), {"-version"});
          tail errs;
          if (withErrors) cmd.setStderr(errs);
          auto st = cmd.start();
          got += st ? (cmd.wait() ? "ran" : "started") : st.error().message();
          got += ";";
        };
        // Where ffmpeg is, said here: settling it would run `ffmpeg -version`,
        // which makes the spawner's thread before the cap.
        const char* pathEnv = std::getenv("PATH");
        setFFmpegLocationForTests(locateFFmpeg({}, pathEnv ? pathEnv : ""), {});
        capAddressSpace(true);
        attempt(false);  // the spawner's thread is made on first use
        capAddressSpace(false);
        attempt(false);
        capAddressSpace(true);
        attempt(true);  // the copier's thread
        capAddressSpace(false);
        attempt(true);
        std::fprintf(stderr, "[%s]\n", got.c_str());
        std::_Exit(0);
      },
      testing::ExitedWithCode(0),
      "\\[fork/exec [^;]*: no spawner thread: [^;]*;ran;ffmpeg: no thread for its error output: [^;]*;ran;\\]");
}

TEST(FFmpegCmd, EndedContextKillsAndReaps) {
  // Cancel while running: killed at once, then reaped by wait().
  auto [ctx, cancel] = withCancel(background());
  ffmpegCmd cmd(ctx, kForever);
  ASSERT_TRUE(cmd.start().has_value());
  trackChild(cmd);
  pid_t pid = cmd.pid();
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(runsFFmpeg(pid));
  auto t0 = Clock::now();
  cancel();
  auto st = cmd.wait();
  EXPECT_LT(Clock::now() - t0, 5s);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "signal: killed");
  EXPECT_TRUE(reapedChild(pid));

  // A deadline does the same.
  auto [dctx, dcancel] = withTimeout(background(), 300ms);
  ffmpegCmd timed(dctx, kForever);
  ASSERT_TRUE(timed.start().has_value());
  EXPECT_EQ(timed.wait().error().message(), "signal: killed");
  EXPECT_TRUE(reapedChild(timed.pid()));

  // A context that already ended starts nothing.
  ffmpegCmd late(ctx, kForever);
  auto lst = late.start();
  ASSERT_FALSE(lst.has_value());
  EXPECT_TRUE(lst.error().isContextEnd());
}

TEST(FFmpegCmd, DestroyedWithoutWaitLeavesNoZombie) {
  pid_t pid;
  {
    ffmpegCmd cmd(background(), kForever);
    tail errs;
    cmd.setStderr(errs);
    ASSERT_TRUE(cmd.start().has_value());
    pid = cmd.pid();
  }
  EXPECT_TRUE(reapedChild(pid));
  EXPECT_FALSE(runsFFmpeg(pid));

  // Many at once, cancelled together.
  auto [ctx, cancel] = withCancel(background());
  std::vector<ffmpegCmd> cmds;
  std::vector<pid_t> pids;
  for (int i = 0; i < 8; i++) {
    cmds.emplace_back(ctx, kForever);
    ASSERT_TRUE(cmds.back().start().has_value());
    pids.push_back(cmds.back().pid());
  }
  cancel();
  for (auto& c : cmds) EXPECT_FALSE(c.wait().has_value());
  for (pid_t p : pids) EXPECT_TRUE(reapedChild(p)) << p;
  EXPECT_EQ(zombieChildren(), std::vector<pid_t>{});
}

TEST(FFmpegCmd, SuccessfulRun) {
  ffmpegCmd cmd(background(), {"-f", "lavfi", "-i", "testsrc=size=64x48:rate=5", "-frames:v", "2", "-pix_fmt",
                               "rgb24", "-f", "rawvideo", "pipe:1"});
  auto out = cmd.stdoutPipe();
  ASSERT_TRUE(out.has_value());
  tail errs;
  cmd.setStderr(errs);
  ASSERT_TRUE(cmd.start().has_value());
  EXPECT_EQ(readAll(out->get()).size(), size_t(64 * 48 * 3 * 2));
  auto st = cmd.wait();
  EXPECT_TRUE(st.has_value()) << st.error().message() << " " << errs.String();
}

TEST(FFmpegCmd, ChildrenDieWithTheParentOnKill9) {
  fs::path helper = nbtest::buildDir() / "ffmpeg_spawn_helper";
  ASSERT_TRUE(fs::exists(helper)) << "build the ffmpeg_spawn_helper target";
  auto pipe = sys::makePipe();
  ASSERT_TRUE(pipe.has_value());
  auto proc = sys::Process::start({.program = helper.string(), .args = {"3"}, .stdoutFd = pipe->write.get()});
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  pipe->write.reset();

  std::string line;
  char c;
  while (::read(pipe->read.get(), &c, 1) == 1 && c != '\n') line += c;
  std::istringstream in(line);
  std::vector<pid_t> pids;
  for (pid_t p; in >> p;) pids.push_back(p);
  ASSERT_EQ(pids.size(), 3u) << "helper said: " << line;
  for (pid_t p : pids) EXPECT_TRUE(runsFFmpeg(p)) << p;

  ::kill(proc->pid(), SIGKILL);
  EXPECT_EQ(proc->wait().text(), "signal: killed");
  std::this_thread::sleep_for(1s);
  for (pid_t p : pids) EXPECT_FALSE(runsFFmpeg(p)) << "ffmpeg " << p << " outlived its parent";
}

TEST(Sys, ExitStateText) {
  EXPECT_EQ((sys::ExitState{.code = 1}).text(), "exit status 1");
  EXPECT_EQ((sys::ExitState{.signaled = true, .signal = SIGKILL}).text(), "signal: killed");
  EXPECT_EQ((sys::ExitState{.signaled = true, .signal = SIGTERM}).text(), "signal: terminated");
}

TEST(Sys, LookPath) {
  nbtest::TempDir d;
  writeExecutable(d / "b" / "tool", "#!/bin/sh\n");
  fs::create_directories(d / "a");
  std::ofstream(d / "a" / "tool") << "not executable";
  std::string path = (d / "a").string() + ":" + (d / "b").string();
  EXPECT_EQ(sys::lookPath("tool", path), (d / "b" / "tool").string());
  EXPECT_EQ(sys::lookPath("missing", path), std::nullopt);
  EXPECT_EQ(sys::lookPath((d / "b" / "tool").string(), ""), (d / "b" / "tool").string());
  EXPECT_EQ(sys::lookPath((d / "a" / "tool").string(), ""), std::nullopt);
}

TEST(Sys, OpenBrowserPassesTheAddressAsOneArgument) {
  nbtest::TempDir d;
  fs::path got = d / "got";
  writeExecutable(d / "bin" / "xdg-open", "#!/bin/sh\nprintf '%s|%s' \"$#\" \"$1\" > " + got.string() + ".tmp\nmv " +
                                               got.string() + ".tmp " + got.string() + "\n");
  std::string savedPath = std::getenv("PATH") ? std::getenv("PATH") : "";
  ::setenv("PATH", ((d / "bin").string() + ":" + savedPath).c_str(), 1);
  const std::string address = "http://127.0.0.1:8737/?a=1&b=2 $(touch x)";
  sys::openBrowser(address);
  ::setenv("PATH", savedPath.c_str(), 1);
  for (int i = 0; i < 100 && !fs::exists(got); i++) std::this_thread::sleep_for(50ms);
  std::ifstream in(got);
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_EQ(text, "1|" + address);
  EXPECT_FALSE(fs::exists(fs::current_path() / "x"));
  // The helper is not our child: nothing is left to reap.
  EXPECT_EQ(zombieChildren(), std::vector<pid_t>{});
  // No xdg-open at all: nothing happens.
  ::setenv("PATH", d.path().c_str(), 1);
  sys::openBrowser(address);
  ::setenv("PATH", savedPath.c_str(), 1);
}

// The private input a child is handed as descriptor 3: the child gets
// exactly it (and its three streams, nothing else of ours), reads the
// content from the start, and nobody can change it any more.
TEST(Sys, PrivateInputReachesTheChildAsDescriptor3Only) {
  auto mem = sys::PrivateInput::make("ffconcat version 1.0\nfile 'rtsp://u:p@h/x'\n");
  ASSERT_TRUE(mem.has_value()) << mem.error().message();
  EXPECT_EQ(mem->name(), "/dev/fd/3");
  EXPECT_LT(::write(mem->fd(), "x", 1), 0);  // sealed
  int leak = ::dup2(STDERR_FILENO, 201);      // not close-on-exec: must not reach the child
  ASSERT_EQ(leak, 201);
  auto out = sys::makePipe();
  ASSERT_TRUE(out.has_value());
  auto proc = sys::Process::start({.program = "/bin/sh",
                                   .args = {"-c", "ls -1 /proc/self/fd | sort -n | tr '\\n' ' '; cat " +
                                                      mem->name()},
                                   .stdoutFd = out->write.get(),
                                   .fd3 = mem->fd()});
  ::close(leak);
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  out->write.reset();
  std::string got = readAll(out->read.get());
  EXPECT_TRUE(proc->wait().success());
  // ls sees its own directory handle too (the highest number).
  EXPECT_TRUE(got.starts_with("0 1 2 3 4 ")) << got;
  EXPECT_EQ(got.find("201"), std::string::npos) << got;
  EXPECT_NE(got.find("ffconcat version 1.0\nfile 'rtsp://u:p@h/x'\n"), std::string::npos) << got;
}
