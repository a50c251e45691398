// Nadrel Bridge: the program entry. Reads the command line, prepares the
// data folder and the log, prints the banner, loads the settings, sets up
// detection, and then waits for a stop request (SIGINT, SIGTERM, SIGHUP).
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "config.h"
#include "flags.h"
#include "log.h"

namespace {

void writeFD(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
}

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
    writeFD(STDERR_FILENO, parsed.output);
    return parsed.exitStatus;
  }
  const nb::BridgeFlags& flags = parsed.flags;

  // A peer that goes away (a socket, an ffmpeg pipe) must give an error,
  // not end the bridge.
  ::signal(SIGPIPE, SIG_IGN);

  // Unless -verbose: silence the room client's own log (wired in with the live view).

  if (auto st = nb::mkdirAll(flags.data); !st) fatal(st.error().message());
  std::string logPath = flags.data + (flags.data.ends_with('/') ? "" : "/") + "bridge.log";
  if (int fd = ::open(logPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600); fd >= 0)
    nb::logAttachFile(fd);

  // From here on a stop request ends the bridge in order; one that comes
  // during the start is acted on once the start is complete.
  StopRequests stop;

  writeFD(STDOUT_FILENO, nb::bannerText());

  auto cfg = nb::LoadConfig(flags.data, flags.api);
  if (!cfg) fatal("settings: " + cfg.error().message());

  std::string model = nb::modelPath(flags.model, nb::executablePath());
  int threads = nb::detectorThreads(nb::logicalProcessors());
  // The detector: NewDetector(model, threads) replaces this, logging
  // "detection ready (<file>, <n> threads)" on success.
  std::string detectorErr = nb::detectorUnavailableReason(model);
  nb::logf("detection is OFF: {}", detectorErr);
  (void)threads;

  if (!flags.testImage.empty()) {
    // The installation self-test runs here and its status is the exit status.
    fatal("test-image: the installation self-test is not part of this build");
  }

  // Wiring still to come, in this order:
  //   cloud client: NewAPI(nb::cloudBase(cfg->API)), 30 s per request;
  //   Manager: NewManager(cfg, api, detector, detectorErr, {});
  //   setup server on 127.0.0.1:flags.port (busy port: fatal
  //     "the setup page port %d is busy (is the Bridge already running?): %v"),
  //     served on a background task (serve error: fatal);
  //   Manager Start; log "setup page: <URL>";
  //   unless flags.noBrowser: openBrowser(URL) with xdg-open.

  stop.wait();
  nb::logf("stopping...");
  // Manager Shutdown here: it stops every camera worker in turn.
  std::fflush(nullptr);
  std::_Exit(0);
}
