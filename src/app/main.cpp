// Nadrel Bridge: the program entry. Reads the command line, prepares the
// data folder and the log, prints the banner, loads the settings, sets up
// detection, and then waits for a stop request (SIGINT, SIGTERM, SIGHUP).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

#include "api.h"
#include "config.h"
#include "detect.h"
#include "ffmpeg.h"
#include "flags.h"
#include "livekit_room.h"
#include "log.h"
#include "manager.h"
#include "pipeline.h"
#include "selftest.h"
#include "sys.h"
#include "ui.h"

namespace {


// A fatal start-up error: the message is logged and the process ends with
// status 1 at once; nothing is saved and nothing is stopped in order.
[[noreturn]] void fatal(std::string_view message) {
  nb::logLine(message);
  std::fflush(nullptr);
  std::_Exit(1);
}

// Stop requests arrive through a pipe written by the signal handler, so the
// main thread can wait for them without changing the signal mask that
// child processes inherit. Only the first request counts: the pipe is read
// once, later signals just land in it.
class StopRequests {
 public:
  StopRequests() {
    if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) fatal("stop requests: cannot create a pipe");
    writeEnd_ = fds_[1];
    struct sigaction sa {};
    sa.sa_handler = &StopRequests::onSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::sigaction(sig, &sa, nullptr);
  }
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Blocks until the first stop request.
  void wait() {
    int flags = ::fcntl(fds_[0], F_GETFL);
    ::fcntl(fds_[0], F_SETFL, flags & ~O_NONBLOCK);
    char c;
    while (::read(fds_[0], &c, 1) < 0 && errno == EINTR) {
    }
  }

 private:
  static void onSignal(int sig) {
    int saved = errno;
    char c = static_cast<char>(sig);
    [[maybe_unused]] ssize_t n = ::write(writeEnd_, &c, 1);
    errno = saved;
  }
  static inline volatile sig_atomic_t writeEnd_ = -1;
  int fds_[2] = {-1, -1};
};

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  auto parsed = nb::parseBridgeFlags(argc > 0 ? argv[0] : "nadrel-bridge", args, nb::configDir());
  if (parsed.exitStatus >= 0) {
    nb::writeAll(STDERR_FILENO, parsed.output);
    return parsed.exitStatus;
  }
  const nb::BridgeFlags& flags = parsed.flags;

  // A peer that goes away (a socket, an ffmpeg pipe) must give an error,
  // not end the bridge.
  ::signal(SIGPIPE, SIG_IGN);

  // Unless -verbose, the room client's own log lines are dropped.
  nb::SetRoomClientVerbose(flags.verbose);

  if (auto st = nb::mkdirAll(flags.data); !st) fatal(st.error().message());
  std::string logPath = flags.data + (flags.data.ends_with('/') ? "" : "/") + "bridge.log";
  if (int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); fd >= 0)
    nb::logAttachFile(fd);

  // From here on a stop request ends the bridge in order; one that comes
  // during the start is acted on once the start is complete.
  StopRequests stop;

  nb::writeAll(STDOUT_FILENO, nb::bannerText());

  auto cfg = nb::LoadConfig(flags.data, flags.api);
  if (!cfg) fatal("settings: " + cfg.error().message());

  std::string model = nb::modelPath(flags.model, nb::sys::executablePath().string());
  auto det = nb::StartDetector(model, nb::DetectorThreads());
  nb::logLine(det.logLine);

  if (!flags.testImage.empty()) {
    int status = nb::RunSelfTest(det.detector.get(), det.error, flags.testImage);
    std::fflush(nullptr);
    std::_Exit(status);
  }

  // Settle where ffmpeg is before anything may start it, and say plainly
  // when there is none: no camera can be watched without it.
  if (std::string where = nb::ffmpegLocation(); where == "ffmpeg")
    nb::logLine("ffmpeg not found next to the program, in bin/ beside it or on the PATH: no camera can be watched "
                "until it is there (install ffmpeg, or put the ffmpeg program next to nadrel-bridge)");

  auto api = nb::NewAPI(nb::cloudBase(cfg->API));
  auto mgr = nb::NewManager(std::make_shared<nb::Config>(std::move(*cfg)), api, det.detector, det.error);

  auto ui = nb::NewUI(*mgr, flags.port);
  if (auto st = ui->Listen(); !st)
    fatal(fmt::format("the setup page port {} is busy (is the Bridge already running?): {}", flags.port, st.error()));
  // The setup server serves until the process ends (main leaves through
  // _Exit, which ends this thread with it); if serving ever fails, the
  // bridge cannot be set up any more and stops, as it does when no thread
  // can be made for it.
  std::thread serving;
  try {
    serving = std::thread([&ui] {
      if (auto st = ui->Serve(); !st) fatal(st.error().message());
    });
  } catch (const std::system_error& e) {
    fatal(fmt::format("the setup page cannot start: {}", e.what()));
  }

  {
    // Clips left in the temporary folder by a bridge that was killed.
    std::error_code ec;
    auto tmp = std::filesystem::temp_directory_path(ec);
    if (!ec) nb::sweepClipFiles(tmp.string());
  }
  mgr->Start();
  nb::logf("setup page: {}", ui->URL());
  if (!flags.noBrowser) nb::sys::openBrowser(ui->URL());

  stop.wait();
  nb::logf("stopping...");
  mgr->Shutdown();
  std::fflush(nullptr);
  std::_Exit(0);
}
