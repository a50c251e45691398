// Stop requests from the console's events (stop_events.h).
#include "stop_events.h"

#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <signal.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "log.h"
#include "sys.h"

namespace nb::sys {

namespace {

// How long the handler of a closing console, log-off or shut-down holds
// the process for the stop (the system's own limit is about 5 s for a
// closing console, longer for the others).
constexpr DWORD kHoldMillis = 10000;

// What the handler reaches: the pipe's write end and the event that lets
// held handlers return, set before the handler is installed.
std::atomic<int> writeEnd{-1};
std::atomic<HANDLE> released{nullptr};

BOOL WINAPI onConsoleEvent(DWORD event) {
  char code;
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT:
      code = SIGINT;
      break;
    case CTRL_CLOSE_EVENT:
    case CTRL_LOGOFF_EVENT:
    case CTRL_SHUTDOWN_EVENT:
      code = SIGTERM;
      break;
    default:
      return FALSE;
  }
  int fd = writeEnd.load();
  if (fd < 0) return FALSE;
  [[maybe_unused]] int n = ::_write(fd, &code, 1);
  // The system ends the process as soon as this returns: hold on while the
  // stop runs.
  if (code == SIGTERM)
    if (HANDLE h = released.load()) ::WaitForSingleObject(h, kHoldMillis);
  return TRUE;
}

}  // namespace

struct StopEvents::Saved {
  HANDLE released = nullptr;
};

StopEvents::StopEvents() : saved_(std::make_unique<Saved>()) {
  saved_->released = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (::_pipe(fds_, 256, _O_BINARY | _O_NOINHERIT) != 0 || !saved_->released) {
    logLine("stop requests: cannot create a pipe");
    std::fflush(nullptr);
    std::_Exit(1);
  }
  writeEnd = fds_[1];
  released = saved_->released;
  ::SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
}

StopEvents::~StopEvents() {
  ::SetConsoleCtrlHandler(&onConsoleEvent, FALSE);
  ::SetEvent(saved_->released);
  writeEnd = -1;
  ::_close(fds_[0]);
  ::_close(fds_[1]);
  // A handler still holding on has the event until the process ends.
}

int StopEvents::next(Clock::duration limit) {
  const auto until = Clock::now() + limit;
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now());
    int r = waitReadable(fds_[0], std::max(left, std::chrono::milliseconds(0)));
    if (r < 0) return 0;
    if (r > 0) {
      char c;
      if (::_read(fds_[0], &c, 1) == 1) return static_cast<unsigned char>(c);
      return 0;
    }
    if (left.count() <= 0) return 0;
  }
}

void StopEvents::wake() {
  char c = 0;
  [[maybe_unused]] int n = ::_write(fds_[1], &c, 1);
}

void endByRequest(int) { ::ExitProcess(0xC000013Au); }  // STATUS_CONTROL_C_EXIT

void interruptForTests() { onConsoleEvent(CTRL_C_EVENT); }

void ignoreBrokenPipes() {}  // a write to a closed pipe or socket is an error value here

}  // namespace nb::sys
