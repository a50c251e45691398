// The program entry, run as a child process: banner, log lines, the log
// file, stop requests and the exit statuses 0, 1 and 2.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <httplib.h>

#include "cloudsim.h"
#include "paths.h"
#include "rtsp_server.h"
#include "testutil.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The Bridge constructor reads this to hand the test's own environment on to the child.
extern char** environ;

using nbtest::readFile;

namespace {


// The bridge as a child process with its standard output and error read
// through pipes.
class Bridge {
 public:
  // Starts the program at once. `args` leaves out the program name, and `env` holds NAME=value
  // entries that take the place of inherited ones with the same name.
  Bridge(const std::vector<std::string>& args, const std::vector<std::string>& env) {
    int out[2], err[2];
    // Close-on-exec keeps these descriptors out of the program and of other children started
    // meanwhile. The copies dup2 makes as 1 and 2 lack the flag, so they survive execve.
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) return;
    std::vector<std::string> envStrings;
    for (char** e = environ; *e; e++) {
      std::string s = *e;
      bool replaced = false;
      // Names are compared up to and including the "=": an inherited "PATH=/usr/bin" gives way to
      // "PATH=/nonexistent-nadrel", while "PATHEXT=x" stays, as "PATHEXT=" differs from "PATH=".
      for (const auto& mine : env)
        if (s.substr(0, s.find('=') + 1) == mine.substr(0, mine.find('=') + 1)) replaced = true;
      if (!replaced) envStrings.push_back(s);
    }
    for (const auto& e : env) envStrings.push_back(e);
    std::string bin = nbtest::bridgeBinary().string();
    // execve takes arrays of mutable char pointers ended by a null. The pointers lead into `bin`,
    // `argsCopy` and `envStrings`, so they are gathered only once those are complete: a later
    // push_back could move the strings.
    std::vector<char*> argv{bin.data()}, envp;
    std::vector<std::string> argsCopy = args;
    for (auto& a : argsCopy) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    // All allocation is done before the fork. A test may have other threads running, and one of
    // them could hold the heap's lock at that moment, so the child calls only dup2, execve and
    // _exit. Status 127 tells of a failed execve.
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], 1);
      ::dup2(err[1], 2);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    // With the parent's write ends closed, a read meets the end of file once the last process
    // holding the child's output has closed it.
    out_ = out[0];
    err_ = err[0];
  }
  ~Bridge() {
    // A failed ASSERT leaves the test early with the child still running, so it is killed and
    // reaped here. After wait() the pid may belong to another process and must not be signalled.
    if (pid_ > 0 && !exited_) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  // Reads until `needle` shows in the standard output or the time is up.
  bool waitStdout(const std::string& needle, std::chrono::milliseconds limit = 20s) {
    auto end = std::chrono::steady_clock::now() + limit;
    // The search covers everything read so far and consumes nothing, so a text that came earlier
    // counts at once. Reading goes through pump, which empties the error pipe too, so the child
    // cannot stall on it.
    while (stdout_.find(needle) == std::string::npos) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0 || !pump(static_cast<int>(left.count()))) return stdout_.find(needle) != std::string::npos;
    }
    return true;
  }

  void signal(int sig) { ::kill(pid_, sig); }
  pid_t pid() const { return pid_; }

  // Waits for the exit (reading all output); the exit status, or 128+signal.
  int wait(std::chrono::milliseconds limit = 30s) {
    // One deadline covers both reading and reaping. The output is drained first, because a child
    // blocked on a full pipe would never exit.
    auto end = std::chrono::steady_clock::now() + limit;
    while ((out_ >= 0 || err_ >= 0) && std::chrono::steady_clock::now() < end) pump(100);
    int status = 0;
    for (;;) {
      // WNOHANG keeps the deadline in force even when the child has closed its output but does not
      // end.
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) break;
      // A child that overstays is killed, which normally gives 128 + 9 = 137, so a hang shows up
      // as a wrong status and does not block the test run.
      if (std::chrono::steady_clock::now() >= end) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(10ms);
    }
    exited_ = true;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }

  const std::string& out() const { return stdout_; }
  const std::string& err() const { return stderr_; }

 private:
  // One poll round; false when both pipes are closed.
  bool pump(int timeoutMs) {
    // A closed pipe has descriptor -1 here; poll skips negative descriptors and leaves their
    // revents at 0.
    pollfd fds[2] = {{out_, POLLIN, 0}, {err_, POLLIN, 0}};
    if (out_ < 0 && err_ < 0) return false;
    // A timeout or an interrupted poll also returns true: the pipes are still open, and the
    // callers check their own deadlines.
    if (::poll(fds, 2, timeoutMs) <= 0) return true;
    for (int i = 0; i < 2; i++) {
      // POLLHUP can come without POLLIN when the writer has gone and nothing is left to read; the
      // read is still needed then to see the end of file.
      if (!(fds[i].revents & (POLLIN | POLLHUP))) continue;
      char buf[4096];
      ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      // A reference to the member, so that setting it to -1 below is what wait, the destructor and
      // the next round see.
      int& fd = i == 0 ? out_ : err_;
      if (n <= 0) {
        ::close(fd);
        fd = -1;
      } else {
        (i == 0 ? stdout_ : stderr_).append(buf, static_cast<size_t>(n));
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1, err_ = -1;
  bool exited_ = false;
  std::string stdout_, stderr_;
};

// The tests compare this text byte for byte and use its length to find where the log lines begin.
const std::string banner =
    "Nadrel Bridge 0.1.1 - Nadrel Halvo for your existing cameras\n"
    "Keep this window open while the cameras should be watched. Close it to stop.\n";

// Matches exactly one log line: with regex_match a second line fails, since the text part cannot
// cross a line feed.
const std::regex logLine(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)");

class Entry : public ::testing::Test {
 protected:
  // Must stay the first member, because the initializers of `data` and `env` use it.
  nbtest::TempDir tmp;
  // Two levels that do not exist yet, so the program has to create the parent folder as well.
  std::string data = (tmp / "data" / "nested").string();
  // The seal key and HOME lie in the temporary folder, so a run stays off the user's own files.
  // NADREL_BRIDGE_DATA names a folder that runs with -data should leave alone; it must stay the
  // second entry, as one test replaces env[1].
  std::vector<std::string> env{"NADREL_BRIDGE_SEAL_KEY=" + (tmp / "seal.key").string(),
                               "NADREL_BRIDGE_DATA=" + (tmp / "unused").string(), "HOME=" + tmp.path().string()};
};

}  // namespace

TEST_F(Entry, RunsUntilAStopRequestThenExitsZero) {
  // The three runs share one data folder, so the later ones also show that the log is appended to.
  for (int sig : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    // Port 0 takes any free port, so parallel runs do not collide, and names under .invalid never
    // resolve, so no real cloud is reached.
    Bridge b({"-data", data, "-no-browser", "-port", "0", "-api", "https://cloud.invalid//"}, env);
    ASSERT_TRUE(b.waitStdout("detection ")) << b.out() << b.err();
    b.signal(sig);
    EXPECT_EQ(b.wait(), 0) << b.out() << b.err();
    EXPECT_TRUE(b.out().starts_with(banner)) << b.out();

    // After the banner: whole log lines with the date and time prefix.
    std::string logged = b.out().substr(banner.size());
    EXPECT_TRUE(std::regex_match(logged, std::regex(R"((\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} [^\n]*\n)+)"))) << logged;
    // Without -model and without a Tiny file, the model shipped beside the program.
    EXPECT_NE(logged.find(" detection ready (yolox_nano.onnx, "), std::string::npos) << logged;
    // The middle part cannot cross a line feed, so "stopped" has to be on the line right after
    // "stopping..." and be the last one.
    EXPECT_TRUE(std::regex_search(logged, std::regex(R"( stopping\.\.\.\n[^\n]* stopped\n$)"))) << logged;
    EXPECT_EQ(b.err(), "");

    // The log file holds the same lines (appended run after run), but for
    // the address with the page's key, which is for the console only.
    std::smatch open;
    // The match splits the console text into what precedes and what follows the address line;
    // joined, the two parts are what this run should have added to the file. `open` points into
    // `logged`, which must stay unchanged meanwhile.
    ASSERT_TRUE(std::regex_search(logged, open, std::regex(R"([^\n]* open http://127\.0\.0\.1:\d+/#token=[0-9a-f]{32} in a browser [^\n]*\n)")))
        << logged;
    std::string file = readFile(fs::path(data) / "bridge.log");
    EXPECT_TRUE(file.ends_with(open.prefix().str() + open.suffix().str())) << file;
    EXPECT_EQ(file.find("#token="), std::string::npos);
    struct stat st {};
    ASSERT_EQ(::stat((fs::path(data) / "bridge.log").c_str(), &st), 0);
    // The mask drops the file type bits that st_mode also carries.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    ASSERT_EQ(::stat(data.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
  }
  // Three runs, three times the lines of the stop.
  std::string file = readFile(fs::path(data) / "bridge.log");
  size_t count = 0;
  // Stepping one past each match keeps find from returning the same place for ever.
  for (size_t at = 0; (at = file.find("stopping...", at)) != std::string::npos; at++) count++;
  EXPECT_EQ(count, 3u);
  // Nothing is saved at start or stop.
  EXPECT_FALSE(fs::exists(fs::path(data) / "config.json"));
}

// The console tells an installer which address to open and what to do
// there; a picture check ends by itself, so it does not ask to keep the
// window open.
TEST_F(Entry, SaysWhatToOpenAndTheSelfTestDoesNotAskToKeepTheWindow) {
  {
    Bridge b({"-data", data, "-no-browser", "-port", "0", "-api", "https://cloud.invalid//"}, env);
    ASSERT_TRUE(b.waitStdout("pairing code")) << b.out() << b.err();
    // Output arrives in pieces that may end in mid-line; waiting for the line's end makes sure the
    // whole sentence can be checked.
    ASSERT_TRUE(b.waitStdout("panel\n")) << b.out();
    std::smatch m;
    // `m` points into the output that `b` keeps, so it is used before the next read can append to
    // that string.
    ASSERT_TRUE(std::regex_search(b.out(), m, std::regex(R"(setup page: (http://127\.0\.0\.1:\d+/\S*)\n)"))) << b.out();
    EXPECT_NE(b.out().find(" open " + m[1].str() + "#token="), std::string::npos) << b.out();
    EXPECT_NE(b.out().find(" in a browser and enter the pairing code from the Halvo panel\n"),
              std::string::npos)
        << b.out();
    b.signal(SIGTERM);
    EXPECT_EQ(b.wait(), 0);
  }
  // No signal is sent: the picture check has to end by itself with status 0.
  Bridge t({"-data", data, "-test-image", (nbtest::sharedDir() / "images" / "dog.jpg").string()}, env);
  EXPECT_EQ(t.wait(), 0) << t.out() << t.err();
  // Only the banner's first line is expected here, so the comparison stops after its line feed.
  EXPECT_TRUE(t.out().starts_with(banner.substr(0, banner.find('\n') + 1))) << t.out();
  EXPECT_EQ(t.out().find("Keep this window open"), std::string::npos) << t.out();
  EXPECT_NE(t.out().find("detection(s) in "), std::string::npos) << t.out();
}

// A log file from earlier runs that reached its size is moved aside whole
// at the first line; this run's lines start a new file.
TEST_F(Entry, ALogFileAtItsSizeIsMovedAside) {
  fs::create_directories(data);
  std::string old;
  // Each line has 33 + 60 + 1 = 94 bytes, so the loop below stops after 111551 lines at 10485794
  // bytes, just past 10 MiB (10485760).
  const std::string filler = "2024/01/01 00:00:00 an older line" + std::string(60, '.') + "\n";
  while (old.size() < 10 * 1024 * 1024) old += filler;
  // The temporary stream is closed at the end of the statement, so the whole file is on disk
  // before the program starts.
  std::ofstream(fs::path(data) / "bridge.log", std::ios::binary) << old;
  std::ofstream(fs::path(data) / "bridge.log.1", std::ios::binary) << "the oldest\n";

  Bridge b({"-data", data, "-no-browser", "-port", "0", "-api", "https://cloud.invalid"}, env);
  ASSERT_TRUE(b.waitStdout("detection ")) << b.out() << b.err();
  b.signal(SIGTERM);
  EXPECT_EQ(b.wait(), 0) << b.out() << b.err();
  ASSERT_TRUE(b.out().starts_with(banner)) << b.out();
  std::string console = b.out().substr(banner.size());
  // The new file must equal this run's console output without the banner and without the address
  // line that carries the token.
  EXPECT_EQ(readFile(fs::path(data) / "bridge.log"),
            std::regex_replace(console, std::regex(R"([^\n]* open http://[^\n]*#token=[^\n]*\n)"), ""));
  // Compared with == inside EXPECT_TRUE so that a failure does not print two texts of 10 MiB.
  EXPECT_TRUE(readFile(fs::path(data) / "bridge.log.1") == old) << "the earlier file, whole";
  EXPECT_EQ(readFile(fs::path(data) / "bridge.log.2"), "the oldest\n");
}

TEST_F(Entry, MissingFFmpegIsNamedWithWhatToDo) {
  std::vector<std::string> e = env;
  // Takes the place of the inherited PATH, so an ffmpeg installed on the test machine is not found
  // there.
  e.push_back("PATH=/nonexistent-nadrel");
  Bridge b({"-data", data, "-no-browser", "-port", "0", "-api", "https://cloud.invalid"}, e);
  ASSERT_TRUE(b.waitStdout("ffmpeg not found")) << b.out() << b.err();
  b.signal(SIGTERM);
  EXPECT_EQ(b.wait(), 0);
  EXPECT_NE(b.out().find(" ffmpeg not found next to the program, in bin/ beside it or on the PATH: no camera can be "
                         "watched until it is there (install ffmpeg, or put the ffmpeg program next to nadrel-bridge)\n"),
            std::string::npos)
      << b.out();
}

TEST_F(Entry, DataFolderFromTheEnvironmentAndAnExistingModel) {
  std::string model = (tmp / "model.onnx").string();
  // The file exists but holds no model, so loading it fails where a missing file would be another
  // case.
  std::ofstream(model) << "not really a model";
  std::vector<std::string> e = env;
  // Replaced and not appended: the constructor filters inherited entries only, so a second entry
  // of the same name would reach the child beside the first.
  e[1] = "NADREL_BRIDGE_DATA=" + data;
  Bridge b({"-no-browser", "-model", model}, e);
  ASSERT_TRUE(b.waitStdout("detection is OFF: ")) << b.out() << b.err();
  b.signal(SIGTERM);
  EXPECT_EQ(b.wait(), 0);
  EXPECT_TRUE(fs::exists(fs::path(data) / "bridge.log"));
  // The message may give the reason but must not put the model's full path in front of it.
  EXPECT_EQ(b.out().find(model + ":"), std::string::npos) << b.out();
}

TEST_F(Entry, CommandLineErrorsExitTwoAndHelpExitsZero) {
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string firstLine;
  } cases[] = {
      {{"-h"}, 0, "Usage of "},
      {{"--help"}, 0, "Usage of "},
      {{"-nope"}, 2, "flag provided but not defined: -nope"},
      {{"-port", "abc"}, 2, "invalid value \"abc\" for flag -port: parse error"},
      {{"-api"}, 2, "flag needs an argument: -api"},
  };
  for (const auto& c : cases) {
    Bridge b(c.args, env);
    EXPECT_EQ(b.wait(), c.status) << c.firstLine;
    EXPECT_EQ(b.out(), "") << c.firstLine;
    // After an error the usage text follows on the next line; for help it is the first line. Both
    // go to the error stream.
    EXPECT_TRUE(b.err().starts_with(c.firstLine + (c.status == 0 ? "" : "\nUsage of "))) << b.err();
    EXPECT_NE(b.err().find("  -no-browser\n    \tdo not open the setup page\n"), std::string::npos) << b.err();
  }
  // `env` names this folder as the data folder, so its absence shows that these runs end before
  // creating it.
  EXPECT_FALSE(fs::exists(tmp / "unused"));
}

TEST_F(Entry, UncreatableDataFolderExitsOneBeforeTheBanner) {
  // A regular file where a folder is needed makes the creation fail whatever rights the test runs
  // with, root included.
  std::ofstream(tmp / "file") << "x";
  Bridge b({"-data", (tmp / "file" / "sub").string(), "-no-browser"}, env);
  EXPECT_EQ(b.wait(), 1);
  EXPECT_EQ(b.out(), "");
  // Exactly one line in log format, and on the error stream, since there is no folder to hold a
  // log file.
  EXPECT_TRUE(std::regex_match(b.err(), logLine)) << b.err();
  EXPECT_NE(b.err().find("mkdir " + (tmp / "file").string() + ": not a directory"), std::string::npos) << b.err();
}

TEST_F(Entry, BrokenSettingsExitOneAndStayUntouched) {
  fs::create_directories(data);
  fs::permissions(data, fs::perms::owner_all);  // private, as the bridge makes it: no repair to log
  // Well-formed JSON with a number where the cameras belong, so the failure comes from the
  // member's type and not from the syntax.
  const std::string broken = "{\"api\": \"x\", \"cameras\": 5}";
  std::ofstream(fs::path(data) / "config.json") << broken;
  Bridge b({"-data", data, "-no-browser"}, env);
  EXPECT_EQ(b.wait(), 1);
  EXPECT_TRUE(b.out().starts_with(banner)) << b.out();
  std::string logged = b.out().substr(banner.size());
  EXPECT_TRUE(std::regex_match(logged, logLine)) << logged;
  EXPECT_NE(logged.find(" settings: " + data + "/config.json: json: cannot unmarshal number"), std::string::npos)
      << logged;
  EXPECT_EQ(readFile(fs::path(data) / "config.json"), broken);
  // The log file holds the one line the console shows after the banner, so the failure is recorded
  // there too.
  EXPECT_EQ(readFile(fs::path(data) / "bridge.log"), logged);
}

TEST_F(Entry, UnopenableLogFileSendsTheLogToStandardError) {
  fs::create_directories(fs::path(data) / "bridge.log");  // a folder: cannot be opened for writing
  Bridge b({"-data", data, "-no-browser"}, env);
  ASSERT_TRUE(b.waitStdout(banner)) << b.out();
  // The banner is on the standard output; log lines go to the error stream.
  auto end = std::chrono::steady_clock::now() + 20s;
  // waitStdout serves as a timed read here: its needle does not come, but each call of up to 100
  // ms also collects the error stream.
  while (b.err().find("detection ready") == std::string::npos && std::chrono::steady_clock::now() < end)
    b.waitStdout("never", 100ms);
  b.signal(SIGTERM);
  EXPECT_EQ(b.wait(), 0);
  EXPECT_EQ(b.out(), banner);
  EXPECT_NE(b.err().find("detection ready"), std::string::npos) << b.err();
  EXPECT_TRUE(b.err().ends_with(" stopped\n")) << b.err();
}

namespace {

// A child of `parent` whose command line holds `arg`.
bool hasChildWithArgument(pid_t parent, const std::string& arg) {
  // The error code form keeps a failure to open /proc from throwing; the result is then false.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string stat = readFile(e.path() / "stat");
    // The name in parentheses may itself hold spaces and parentheses, so the fields are counted
    // from the last one: "12 (a) b) S 77" leaves " S 77", state S and parent 77.
    auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    std::string state;
    pid_t ppid = 0;
    fields >> state >> ppid;
    // Only direct children count; a process started by a child is passed over.
    if (ppid != parent) continue;
    std::string cmdline = readFile(e.path() / "cmdline");
    // The kernel ends each argument with a zero byte. With those turned into line feeds and one
    // put in front, `arg` matches whole arguments only: "+faststart" is found in
    // "\n-movflags\n+faststart\n" but not inside a longer word.
    std::replace(cmdline.begin(), cmdline.end(), '\0', '\n');
    if (("\n" + cmdline).find("\n" + arg + "\n") != std::string::npos) return true;
  }
  return false;
}

}  // namespace

// The program watching a camera with a person in view, paired with a cloud
// that never answers a bridge heartbeat: a stop request (Ctrl+C, the
// terminal closed, a plain TERM) still ends it within 3 s, in order, saying
// so, whether the cloud hangs the event post, the event's clip is being
// recorded, or the cloud hangs the clip's upload. The post used to hold the
// stop for its whole 30 s deadline, a clip for 60 s.
TEST_F(Entry, StopsWithinThreeSecondsWhileTheCloudHangsOrAClipIsUnderWay) {
  // The point a run must have reached before the stop request is sent.
  enum class Until { EventPost, ClipRecording, ClipUpload };
  struct Case {
    const char* name;
    int signal;
    Until until;
    const char* said;  // the camera's line about the work the stop ended
  };
  const Case cases[] = {
      {"event post hangs", SIGINT, Until::EventPost, "[Door] event person: not sent, the bridge is stopping\n"},
      {"clip being recorded", SIGHUP, Until::ClipRecording, "[Door] clip: dropped, the bridge is stopping\n"},
      {"clip upload hangs", SIGTERM, Until::ClipUpload, "[Door] clip: dropped, the bridge is stopping\n"},
  };
  nbtest::RTSPCamera::Options o;
  for (const char* picture : {"coco_000000000632.jpg", "coco_000000001000.jpg"})  // nobody, then people
    o.images.push_back((nbtest::sharedDir() / "images" / picture).string());
  o.switchSeconds = 2;
  nbtest::RTSPCamera camera(o);
  NB_REQUIRE_PIECE(camera.ok(), "RTSP test camera: " << camera.error());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without the pairing, cameras and log of the one before.
    fs::remove_all(data);
    nbtest::CloudSimOptions so;
    if (c.until != Until::EventPost) so.account.plan = "premium";
    nbtest::CloudSim sim(so);
    Bridge b({"-data", data, "-no-browser", "-port", "0", "-api", sim.baseURL()}, env);
    ASSERT_TRUE(b.waitStdout("setup page: http://127.0.0.1:")) << b.out() << b.err();
    // The address may arrive cut within its port number; waiting for the slash and line feed makes
    // the port read below complete.
    ASSERT_TRUE(b.waitStdout("/\n")) << b.out();
    // Checked without waiting, so the detector must have reported before the setup page's address
    // was printed.
    ASSERT_NE(b.out().find(" detection ready ("), std::string::npos) << b.out();
    std::smatch m;
    ASSERT_TRUE(std::regex_search(b.out(), m, std::regex(R"(setup page: http://127\.0\.0\.1:(\d+)/)"))) << b.out();
    httplib::Client page("127.0.0.1", std::stoi(m[1]));
    // Adding a camera may take the server up to 45 s, longer than the client library waits by
    // default.
    page.set_read_timeout(60, 0);
    auto index = page.Get("/");
    ASSERT_TRUE(index && index->status == 200);
    // The address with the key is on the console only.
    ASSERT_TRUE(b.waitStdout("and enter the pairing code from the Halvo panel")) << b.out();
    std::smatch t;
    // A copy, because `t` points into the text and later reads append to the original.
    const std::string out = b.out();
    ASSERT_TRUE(
        std::regex_search(out, t, std::regex(R"(open http://127\.0\.0\.1:\d+/#token=([0-9a-f]{32}) in a browser)")));
    EXPECT_EQ(index->body.find(t[1].str()), std::string::npos) << "the page carries no key";
    const httplib::Headers token{{"X-Bridge-Token", t[1].str()}};

    auto paired = page.Post("/api/pair", token, "{\"code\":\"" + sim.pairingCode() + "\"}", "application/json");
    ASSERT_TRUE(paired && paired->status == 200) << (paired ? paired->body : "no reply");
    // Set only after pairing has succeeded, and before the camera is added, so that the event
    // already meets the hanging cloud.
    sim.fault(nbtest::Endpoint::BridgeHeartbeat, nbtest::Fault::hang(-1));
    if (c.until == Until::EventPost) sim.fault(nbtest::Endpoint::PostEvent, nbtest::Fault::hang(-1));
    if (c.until == Until::ClipUpload) sim.fault(nbtest::Endpoint::PostClip, nbtest::Fault::hang(-1));
    // The name given here is what the expected lines show as "[Door]".
    auto added = page.Post("/api/cameras", token, R"({"main_url":")" + camera.url() + R"(","name":"Door"})",
                           "application/json");
    ASSERT_TRUE(added && added->status == 200) << (added ? added->body : "no reply");
    switch (c.until) {
      case Until::EventPost:
        // Once the simulator has seen the request, the post is known to be under way when the stop
        // comes.
        ASSERT_TRUE(sim.waitRequests(nbtest::Endpoint::PostEvent, 1, 60s)) << "no event post\n" << b.out();
        break;
      case Until::ClipRecording: {
        ASSERT_TRUE(sim.waitEvents(1, 60s)) << "no event\n" << b.out();
        bool recording = false;
        // Looks every 20 ms for up to 10 s, since the recording process lives only for a short
        // while after the event.
        for (auto until = std::chrono::steady_clock::now() + 10s; !recording && std::chrono::steady_clock::now() < until;
             std::this_thread::sleep_for(20ms))
          recording = hasChildWithArgument(b.pid(), "+faststart");
        ASSERT_TRUE(recording) << "no clip being recorded\n" << b.out();
        // Makes sure the stop falls into the recording; with an upload already begun this would be
        // the next case.
        ASSERT_EQ(sim.count(nbtest::Endpoint::PostClip), 0u) << "the clip is already uploaded";
        break;
      }
      case Until::ClipUpload:
        ASSERT_TRUE(sim.waitRequests(nbtest::Endpoint::PostClip, 1, 60s)) << "no clip upload\n" << b.out();
        break;
    }

    auto t0 = std::chrono::steady_clock::now();
    b.signal(c.signal);
    // The wait allows its full 30 s, so a slow stop is still measured and reported with its real
    // duration instead of being killed at 3 s.
    EXPECT_EQ(b.wait(), 0) << b.out() << b.err();
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_NE(b.out().find(c.said), std::string::npos) << b.out();
    EXPECT_NE(b.out().find(" stopping...\n"), std::string::npos) << b.out();
    EXPECT_TRUE(b.out().ends_with(" stopped\n")) << b.out();
    EXPECT_EQ(b.err(), "");
  }
}
