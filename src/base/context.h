// Cancellation context: one value passed down every blocking call.
//
// A Context ends when it is cancelled, when its deadline passes, or when its
// parent ends; it never restarts. Contexts are shared (`Ctx` is a
// shared_ptr) and every member function is safe to call from any thread.
//
//   auto [ctx, cancel] = withTimeout(parent, 15s);
//   if (ctx->sleep(3s)) return ctx->err();   // ended early
//
// Callbacks registered with `onDone` run exactly once, on the thread that
// ended the context (or at once, when it has already ended); the returned
// handle unregisters them when destroyed, and after its destructor returns
// the callback is not running and never will. Callbacks must be short and
// must not take locks that the cancelling thread may hold.
//
// Locking: each Context has one mutex for its state, never held while a
// callback runs (so a callback may end other contexts); the deadline thread
// has one for its queue, let go before it ends a context.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "errors.h"
#include "thread_annotations.h"

namespace nb {

using Clock = std::chrono::steady_clock;

class Context;
using Ctx = std::shared_ptr<Context>;

// Handle for a callback registered with Context::onDone.
class DoneCallback {
 public:
  DoneCallback() = default;
  DoneCallback(DoneCallback&& o) noexcept { *this = std::move(o); }
  DoneCallback& operator=(DoneCallback&& o) noexcept;
  DoneCallback(const DoneCallback&) = delete;
  DoneCallback& operator=(const DoneCallback&) = delete;
  ~DoneCallback() { reset(); }
  void reset();

 private:
  friend class Context;
  DoneCallback(std::weak_ptr<Context> c, uint64_t id) : ctx_(std::move(c)), id_(id) {}
  std::weak_ptr<Context> ctx_;
  uint64_t id_ = 0;
};

class Context : public std::enable_shared_from_this<Context> {
 public:
  // Use background() / withCancel() / withDeadline() / withTimeout().
  struct Private {};
  explicit Context(Private) {}
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  // True once ended.
  bool done() const;
  // Why it ended: "context canceled" or "context deadline exceeded"
  // (Error::canceled() / Error::deadlineExceeded()); a success when still running.
  Status err() const;
  std::optional<Clock::time_point> deadline() const { return deadline_; }

  // Blocks until the context ends or `d` passed. Returns true when the
  // context ended (the sleep was cut short or it had already ended).
  bool sleep(Clock::duration d) const;
  bool sleepUntil(Clock::time_point t) const;
  // Blocks until the context ends.
  void wait() const;

  // Runs `fn` once when the context ends (at once if it already has).
  [[nodiscard]] DoneCallback onDone(std::function<void()> fn) NB_EXCLUDES(mu_);

  // Ends the context (and its children) with `why`; a second call does nothing.
  void cancel(Error why) NB_EXCLUDES(mu_);

 private:
  friend class DoneCallback;
  friend Ctx makeChild(const Ctx& parent, std::optional<Clock::time_point> deadline);
  void unregister(uint64_t id) NB_EXCLUDES(mu_);

  mutable Mutex mu_;
  mutable std::condition_variable cv_;
  bool done_ NB_GUARDED_BY(mu_) = false;
  std::optional<Error> err_ NB_GUARDED_BY(mu_);
  std::optional<Clock::time_point> deadline_;  // set before the context is shared
  uint64_t nextID_ NB_GUARDED_BY(mu_) = 1;
  std::vector<std::pair<uint64_t, std::function<void()>>> callbacks_ NB_GUARDED_BY(mu_);
  uint64_t running_ NB_GUARDED_BY(mu_) = 0;  // id of the callback being run by cancel(), 0 when none
  std::thread::id runner_ NB_GUARDED_BY(mu_);
  DoneCallback parentLink_ NB_GUARDED_BY(mu_);
};

// The root context: never ends.
Ctx background();

struct CancelCtx {
  Ctx ctx;
  std::function<void()> cancel;  // ends ctx with "context canceled"
};
CancelCtx withCancel(const Ctx& parent);
CancelCtx withDeadline(const Ctx& parent, Clock::time_point deadline);
CancelCtx withTimeout(const Ctx& parent, Clock::duration d);

// Calls a CancelCtx's cancel when the scope ends, however it ends:
//   auto [ctx, cancel] = withTimeout(parent, 15s);
//   CancelOnExit done{cancel};
struct CancelOnExit {
  std::function<void()>& cancel;
  ~CancelOnExit() { cancel(); }
};

}  // namespace nb
