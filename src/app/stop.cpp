// Stop requests and the stop that follows them (stop.h).
#include "stop.h"

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <system_error>
#include <thread>

#include "log.h"

namespace nb {

namespace {

// How long a process that ends at once still gives the console for the lines
// queued before it: short, since whoever asked wants it gone.
constexpr std::chrono::milliseconds kLastLinesWait{300};

// Ends the process the way the request `code` does unhandled, so that whoever
// started it sees how it ended (a shell prints nothing for SIGINT and
// reports 130).
[[noreturn]] void endByRequest(int code) {
  logFlush(kLastLinesWait);
  std::fflush(nullptr);
  sys::endByRequest(code);
}

}  // namespace

int StopRequests::wait() {
  for (;;) {
    // Woken, or a day passed without a request: wait on.
    if (int code = next(std::chrono::hours(24)); code > 0) return code;
  }
}

void stopWithin(StopRequests& requests, Clock::duration limit, const std::function<void()>& stop) {
  std::atomic<bool> done{false};
  std::thread watcher;
  try {
    watcher = std::thread([&] {
      const auto until = Clock::now() + limit;
      for (;;) {
        int sig = requests.next(until - Clock::now());
        if (done) return;
        if (sig > 0) {
          logLine("second stop request: stopped at once");
          endByRequest(sig);
        }
        if (Clock::now() >= until) {
          logf("the stop took longer than {}: stopped without waiting for the rest", fmtDuration(limit));
          logFlush(kLastLinesWait);
          std::fflush(nullptr);
          std::_Exit(1);
        }
      }
    });
  } catch (const std::system_error& e) {
    // No thread to watch the stop: it still runs, only without its limit
    // and without a second request's way out.
    logf("the stop runs without its time limit: no thread to watch it ({})", e.what());
    stop();
    return;
  }
  stop();
  done = true;
  requests.wake();
  watcher.join();
}

}  // namespace nb
