// Stop requests and the stop that follows them (stop.h).
#include "stop.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "log.h"

namespace nb {

namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the living StopRequests' pipe: what a signal handler may
// reach (one value, set before the handlers are installed).
volatile sig_atomic_t writeEnd = -1;

// How long a process that ends at once still gives the console for the lines
// queued before it: short, since whoever asked wants it gone.
constexpr std::chrono::milliseconds kLastLinesWait{300};

void onSignal(int sig) {
  int saved = errno;
  char c = static_cast<char>(sig);
  [[maybe_unused]] ssize_t n = ::write(writeEnd, &c, 1);
  errno = saved;
}

// Ends the process by the default action of `sig`, so that whoever started
// it sees how it ended (a shell prints nothing for SIGINT and reports 130).
[[noreturn]] void endBySignal(int sig) {
  logFlush(kLastLinesWait);
  std::fflush(nullptr);
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  std::_Exit(128 + sig);  // only when the signal did not end the process
}

}  // namespace

StopRequests::StopRequests() {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) {
    logLine("stop requests: cannot create a pipe");
    std::fflush(nullptr);
    std::_Exit(1);
  }
  writeEnd = fds_[1];
  struct sigaction sa {};
  sa.sa_handler = &onSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_RESTART;
  for (int i = 0; i < 3; i++) ::sigaction(kSignals[i], &sa, &saved_[i]);
}

StopRequests::~StopRequests() {
  for (int i = 0; i < 3; i++) ::sigaction(kSignals[i], &saved_[i], nullptr);
  writeEnd = -1;
  ::close(fds_[0]);
  ::close(fds_[1]);
}

int StopRequests::wait() {
  for (;;) {
    // Woken, or a day passed without a request: wait on.
    if (int sig = next(std::chrono::hours(24)); sig > 0) return sig;
  }
}

int StopRequests::next(Clock::duration limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    char c;
    ssize_t n = ::read(fds_[0], &c, 1);
    if (n == 1) return static_cast<unsigned char>(c);
    if (n < 0 && errno != EAGAIN && errno != EINTR) return 0;
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return 0;
    pollfd p{fds_[0], POLLIN, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left, INT32_MAX)));
  }
}

void StopRequests::wake() {
  char c = 0;
  [[maybe_unused]] ssize_t n = ::write(fds_[1], &c, 1);
}

void stopWithin(StopRequests& requests, Clock::duration limit, const std::function<void()>& stop) {
  std::atomic<bool> done{false};
  std::thread watcher([&] {
    const auto until = Clock::now() + limit;
    for (;;) {
      int sig = requests.next(until - Clock::now());
      if (done) return;
      if (sig > 0) {
        logLine("second stop request: stopped at once");
        endBySignal(sig);
      }
      if (Clock::now() >= until) {
        logf("the stop took longer than {}: stopped without waiting for the rest", fmtDuration(limit));
        logFlush(kLastLinesWait);
        std::fflush(nullptr);
        std::_Exit(1);
      }
    }
  });
  stop();
  done = true;
  requests.wake();
  watcher.join();
}

}  // namespace nb
