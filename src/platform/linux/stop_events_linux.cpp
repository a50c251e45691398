// Stop requests from signals (stop_events.h).
#include "stop_events.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "log.h"

namespace nb::sys {

namespace {

constexpr int kSignals[3] = {SIGINT, SIGTERM, SIGHUP};

// The write end of the living StopEvents' pipe: what a signal handler may
// reach (one value, set before the handlers are installed).
volatile sig_atomic_t writeEnd = -1;

void onSignal(int sig) {
  int keep = errno;
  char c = static_cast<char>(sig);
  [[maybe_unused]] ssize_t n = ::write(writeEnd, &c, 1);
  errno = keep;
}

}  // namespace

struct StopEvents::Saved {
  struct sigaction actions[3] = {};  // for kSignals, in order
};

StopEvents::StopEvents() : saved_(std::make_unique<Saved>()) {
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
  for (int i = 0; i < 3; i++) ::sigaction(kSignals[i], &sa, &saved_->actions[i]);
}

StopEvents::~StopEvents() {
  for (int i = 0; i < 3; i++) ::sigaction(kSignals[i], &saved_->actions[i], nullptr);
  writeEnd = -1;
  ::close(fds_[0]);
  ::close(fds_[1]);
}

int StopEvents::next(Clock::duration limit) {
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

void StopEvents::wake() {
  char c = 0;
  [[maybe_unused]] ssize_t n = ::write(fds_[1], &c, 1);
}

void endByRequest(int sig) {
  ::signal(sig, SIG_DFL);
  ::raise(sig);
  std::_Exit(128 + sig);  // only when the signal did not end the process
}

void requestForTests(int code) { ::raise(code); }

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace nb::sys
