// Stop requests of the program and the stop that follows them.
//
// A stop request is what the system sends to end a console program: Ctrl+C,
// the console window or terminal closed, a termination request, log-off
// (platform/stop_events.h lists them per system; each has a code, the
// signal number on Linux). `StopRequests` installs the handlers when made
// and puts the earlier ones back when destroyed; at most one lives at a time.
//
// The first request starts an orderly stop (`stopWithin`). A second request
// ends the process at once, as that request does when nobody handles it (a
// second Ctrl+C conventionally does so); so does a stop that is still running after
// its time limit, with exit status 1. Either way the log says so, and the
// children die with the process (sys.h).
//
// Threading: `wait` and `next` are called by one thread at a time;
// `stopWithin` waits for requests itself, on a watcher thread it joins.
#pragma once

#include <functional>

#include "context.h"
#include "stop_events.h"

namespace nb {

class StopRequests {
 public:
  // Installs the handlers; ends the process (status 1) when they cannot
  // be set up.
  StopRequests() = default;

  // Blocks until a request comes; returns its code.
  int wait();
  // Blocks until a request comes or `limit` passed; its code, or 0 when
  // the time ran out or `wake` was called.
  int next(Clock::duration limit) { return events_.next(limit); }
  // Ends a wait in `next` early (safe from any thread).
  void wake() { events_.wake(); }

 private:
  sys::StopEvents events_;
};

// Runs `stop` on the calling thread after the first request. When a second
// request comes meanwhile, or `stop` has not returned within `limit`, the
// process ends at once (see the header comment) and `stop` never returns
// here. Returns once `stop` has returned. When the system has no thread to
// watch the stop with, `stop` still runs, without the limit (logged).
void stopWithin(StopRequests& requests, Clock::duration limit, const std::function<void()>& stop);

}  // namespace nb
