// Stop requests of the program and the stop that follows them.
//
// A stop request is SIGINT (Ctrl+C), SIGTERM, or SIGHUP (the console window
// or terminal closed). `StopRequests` turns each into one byte in a pipe
// written by the signal handler, so threads can wait for requests without
// changing the signal mask that child processes inherit. It installs the
// handlers when made and puts the earlier ones back when destroyed; at most
// one lives at a time (the handlers write to its pipe).
//
// The first request starts an orderly stop (`stopWithin`). A second request
// ends the process at once, by the default action of its signal, as a second
// Ctrl+C conventionally does; so does a stop that is still running after
// its time limit, with exit status 1. Either way the log says so, and the
// children die with the process (sys.h).
//
// Threading: `wait` and `next` are called by one thread at a time;
// `stopWithin` waits for requests itself, on a watcher thread it joins.
#pragma once

#include <signal.h>

#include <functional>

#include "context.h"

namespace nb {

class StopRequests {
 public:
  // Creates the pipe and installs the handlers; ends the process (status 1)
  // when the pipe cannot be made.
  StopRequests();
  ~StopRequests();
  StopRequests(const StopRequests&) = delete;
  StopRequests& operator=(const StopRequests&) = delete;

  // Blocks until a request comes; returns its signal number.
  int wait();
  // Blocks until a request comes or `limit` passed; the signal number, or
  // 0 when the time ran out or `wake` was called.
  int next(Clock::duration limit);
  // Ends a wait in `next` early (safe from any thread).
  void wake();

 private:
  int fds_[2] = {-1, -1};
  struct sigaction saved_[3] = {};  // the handlers before ours, for SIGINT, SIGTERM, SIGHUP
};

// Runs `stop` on the calling thread after the first request. When a second
// request comes meanwhile, or `stop` has not returned within `limit`, the
// process ends at once (see the header comment) and `stop` never returns
// here. Returns once `stop` has returned.
void stopWithin(StopRequests& requests, Clock::duration limit, const std::function<void()>& stop);

}  // namespace nb
