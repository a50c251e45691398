// Requests from outside to stop the program, as the system delivers them.
//
// Linux: the signals SIGINT (Ctrl+C), SIGTERM and SIGHUP (the terminal
// closed); the request's code is the signal number. Windows: the console's
// events Ctrl+C and Ctrl+Break (code SIGINT, 2) and the closing of the
// console window, log-off and shut-down (code SIGTERM, 15); for the last
// three the system ends the process once the handler returns, so the
// handler holds on until this object is destroyed (the stop has run) or
// 10 s passed.
//
// Linux: each request becomes one byte in a pipe written by the signal
// handler, so threads can wait for requests without changing the signal
// mask that child processes inherit. Windows: the handler runs on a thread
// of the system's and queues the request under a mutex. The handlers are installed when the object is
// made and the earlier ones put back when it is destroyed; at most one
// lives at a time.
//
// Threading: `next` is called by one thread at a time; `wake` from any.
#pragma once

#include <memory>

#include "context.h"

namespace nb::sys {

class StopEvents {
 public:
  // Ends the process (status 1) when the pipe (Linux) or event (Windows)
  // cannot be made.
  StopEvents();
  ~StopEvents();
  StopEvents(const StopEvents&) = delete;
  StopEvents& operator=(const StopEvents&) = delete;

  // Blocks until a request comes or `limit` passed; its code, or 0 when
  // the time ran out or `wake` was called.
  int next(Clock::duration limit);
  // Ends a wait in `next` early (safe from any thread).
  void wake();

 private:
  struct Saved;  // what the system had before our handlers
  int fds_[2] = {-1, -1};  // Linux: the pipe
  std::unique_ptr<Saved> saved_;
};

// Tests: delivers the request `code` through the same handler the system
// calls, on the calling thread (Linux: raises the signal; Windows, for a
// test process the system has no console to send it to: runs the console
// handler with CTRL_C_EVENT for SIGINT, CTRL_CLOSE_EVENT for SIGTERM, which
// holds the calling thread as it holds the system's, other codes nothing).
void requestForTests(int code);

// Ends the process at once the way the request `code` does when nobody
// handles it (Linux: by the default action of the signal; Windows: exit
// status 0xC000013A, as Ctrl+C does).
[[noreturn]] void endByRequest(int code);

// What a write to a peer that went away does: an error value, never the
// end of the process (Linux: SIGPIPE ignored). Once, at start.
void ignoreBrokenPipes();

}  // namespace nb::sys
