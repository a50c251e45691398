// Stop requests from the console's events (stop_events.h).
#include "stop_events.h"

#include <windows.h>
#include <signal.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <cstdio>
#include <cstdlib>
#include <mutex>

#include "log.h"

namespace nb::sys {

namespace {

// How long the handler of a closing console, log-off or shut-down holds
// the process for the stop (the system's own limit is about 5 s for a
// closing console, longer for the others).
constexpr DWORD kHoldMillis = 10000;

}  // namespace

namespace {

// The requests, in order; a wake counts as code 0. Shared with the
// handler, which the system runs on a thread of its own.
struct Shared {
  std::mutex mu;
  std::condition_variable cv;
  std::deque<int> codes;  // guarded by mu
  HANDLE released = nullptr;  // set when the stop has run: held handlers return
};

// The living StopEvents' shared part: what the handler reaches.
std::atomic<Shared*> living{nullptr};

void post(Shared& s, int code) {
  {
    std::lock_guard lk(s.mu);
    s.codes.push_back(code);
  }
  s.cv.notify_all();
}

BOOL WINAPI onConsoleEvent(DWORD event) {
  int code;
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
  Shared* s = living.load();
  if (!s) return FALSE;
  HANDLE released = s->released;
  post(*s, code);
  // The system ends the process as soon as this returns: hold on while the
  // stop runs.
  if (code == SIGTERM) ::WaitForSingleObject(released, kHoldMillis);
  return TRUE;
}

}  // namespace

// A handler may still run on the system's thread after we are gone, so the
// shared part is never freed (one small record per StopEvents).
struct StopEvents::Saved {
  Shared* shared = new Shared;
};

StopEvents::StopEvents() : saved_(std::make_unique<Saved>()) {
  Shared& s = *saved_->shared;
  s.released = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!s.released) {
    logLine("stop requests: cannot create an event");
    std::fflush(nullptr);
    std::_Exit(1);
  }
  living = &s;
  ::SetConsoleCtrlHandler(&onConsoleEvent, TRUE);
}

StopEvents::~StopEvents() {
  ::SetConsoleCtrlHandler(&onConsoleEvent, FALSE);
  living = nullptr;
  ::SetEvent(saved_->shared->released);  // held handlers return
}

int StopEvents::next(Clock::duration limit) {
  Shared& s = *saved_->shared;
  std::unique_lock lk(s.mu);
  if (!s.cv.wait_for(lk, limit, [&] { return !s.codes.empty(); })) return 0;
  int code = s.codes.front();
  s.codes.pop_front();
  return code;
}

void StopEvents::wake() { post(*saved_->shared, 0); }

void requestForTests(int code) {
  if (code == SIGINT) onConsoleEvent(CTRL_C_EVENT);
  if (code == SIGTERM) onConsoleEvent(CTRL_CLOSE_EVENT);
}

void endByRequest(int) { ::ExitProcess(0xC000013Au); }  // STATUS_CONTROL_C_EXIT

void ignoreBrokenPipes() {}  // a write to a closed pipe or socket is an error value here

}  // namespace nb::sys
