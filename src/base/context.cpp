/*
 * Cancels trees of contexts, by hand or at a deadline, and wakes whoever waits on them. A child
 * registers a callback with its parent, so cancelling the parent runs down the tree, while
 * cancelling a child only removes its link. A context ends once and keeps the first reason.
 * Deadlines sit in one process-wide queue that holds weak references, so a pending deadline does
 * not keep its context alive.
 */
#include "context.h"

#include <map>

namespace nb {

namespace {

// One thread ends contexts whose deadline passed. It starts on first use and
// lives as long as the process.
class DeadlineTimer {
 public:
  static DeadlineTimer& get() {
    static DeadlineTimer* t = new DeadlineTimer();  // never destroyed: contexts may outlive statics
    return *t;
  }
  void add(Clock::time_point when, std::weak_ptr<Context> c) {
    MutexLock lk(mu_);
    // The thread needs waking only if this deadline is now the earliest; otherwise its current
    // wait already ends soon enough.
    bool first = queue_.empty() || when < queue_.begin()->first;
    queue_.emplace(when, std::move(c));
    if (first) cv_.notify_one();
  }

 private:
  DeadlineTimer() {
    std::thread([this] { run(); }).detach();
  }
  void run() {
    UniqueLock lk(mu_);
    for (;;) {
      if (queue_.empty()) {
        cv_.wait(lk.native());
        continue;
      }
      auto it = queue_.begin();
      // After any wake-up the queue is looked at afresh, since an earlier deadline may have been
      // added meanwhile.
      if (Clock::now() < it->first) {
        cv_.wait_until(lk.native(), it->first);
        continue;
      }
      auto c = it->second.lock();
      queue_.erase(it);
      if (!c) continue;
      // cancel runs callbacks, and one that creates a context with a deadline would lock mu_ again
      // in add. The reference is also dropped before relocking, as it may be the last.
      lk.unlock();
      c->cancel(Error::deadlineExceeded());
      c.reset();
      lk.lock();
    }
  }
  Mutex mu_;
  std::condition_variable cv_;
  std::multimap<Clock::time_point, std::weak_ptr<Context>> queue_ NB_GUARDED_BY(mu_);
};

}  // namespace

DoneCallback& DoneCallback::operator=(DoneCallback&& o) noexcept {
  if (this != &o) {
    // Gives up the callback held so far, which may block until it has finished running.
    reset();
    ctx_ = std::move(o.ctx_);
    id_ = o.id_;
    o.id_ = 0;
  }
  return *this;
}

void DoneCallback::reset() {
  if (id_ == 0) return;
  if (auto c = ctx_.lock()) c->unregister(id_);
  ctx_.reset();
  id_ = 0;
}

Context::~Context() = default;

bool Context::done() const {
  MutexLock lk(mu_);
  return done_;
}

Status Context::err() const {
  MutexLock lk(mu_);
  if (!done_) return {};
  return fail(*err_);
}

bool Context::sleep(Clock::duration d) const { return sleepUntil(Clock::now() + d); }

// True when the context ended, even before the call; false when the time ran out first.
bool Context::sleepUntil(Clock::time_point t) const {
  UniqueLock lk(mu_);
  return cv_.wait_until(lk.native(), t, [&]() NB_REQUIRES(mu_) { return done_; });
}

void Context::wait() const {
  UniqueLock lk(mu_);
  cv_.wait(lk.native(), [&]() NB_REQUIRES(mu_) { return done_; });
}

DoneCallback Context::onDone(std::function<void()> fn) {
  UniqueLock lk(mu_);
  // On an ended context the callback runs at once on the caller's thread, outside the lock, and
  // the returned handle is empty.
  if (done_) {
    lk.unlock();
    fn();
    return {};
  }
  uint64_t id = nextID_++;
  callbacks_.emplace_back(id, std::move(fn));
  return DoneCallback(weak_from_this(), id);
}

// After this returns the callback is not running and will not start, so what it uses may be freed.
// The exception is a callback that unregisters itself, which would otherwise wait for its own end.
void Context::unregister(uint64_t id) {
  UniqueLock lk(mu_);
  for (auto it = callbacks_.begin(); it != callbacks_.end(); ++it) {
    if (it->first == id) {
      callbacks_.erase(it);
      return;
    }
  }
  // Not in the list: either already run, or running right now. Wait for a
  // running callback to finish unless we are that callback's own thread.
  if (running_ == id && runner_ != std::this_thread::get_id())
    cv_.wait(lk.native(), [&]() NB_REQUIRES(mu_) { return running_ != id; });
}

void Context::cancel(Error why) {
  UniqueLock lk(mu_);
  if (done_) return;
  done_ = true;
  err_ = std::move(why);
  cv_.notify_all();
  runner_ = std::this_thread::get_id();
  while (!callbacks_.empty()) {
    auto [id, fn] = std::move(callbacks_.front());
    // Taken off the list before it runs, so unregister finds it through running_ instead. The lock
    // is released for the call, which lets the callback use this context.
    callbacks_.erase(callbacks_.begin());
    running_ = id;
    lk.unlock();
    fn();
    lk.lock();
    running_ = 0;
    cv_.notify_all();
  }
  runner_ = {};
  DoneCallback link = std::move(parentLink_);
  lk.unlock();
  link.reset();  // outside our lock: the parent may be running this very link
}

Ctx background() {
  static Ctx bg = std::make_shared<Context>(Context::Private{});
  return bg;
}

Ctx makeChild(const Ctx& parent, std::optional<Clock::time_point> deadline) {
  auto c = std::make_shared<Context>(Context::Private{});
  // A child never outlasts its parent's deadline: with 5 s left on the parent, asking for 10 s
  // gives 5 s.
  if (parent->deadline_ && (!deadline || *parent->deadline_ < *deadline)) deadline = parent->deadline_;
  c->deadline_ = deadline;
  std::weak_ptr<Context> weak = c;
  // Weak references both ways: the parent's callback list must not keep the child alive, nor the
  // parent itself.
  auto link = parent->onDone([weak, parent = std::weak_ptr<Context>(parent)] {
    auto child = weak.lock();
    auto p = parent.lock();
    if (!child) return;
    Error why = Error::canceled();
    if (p) {
      if (auto e = p->err(); !e) why = e.error();
    }
    child->cancel(why);
  });
  {
    MutexLock lk(c->mu_);
    // If the parent had already ended, onDone has cancelled the child by now and there is no link
    // to store.
    if (!c->done_) c->parentLink_ = std::move(link);
  }
  if (deadline) {
    if (Clock::now() >= *deadline)
      c->cancel(Error::deadlineExceeded());
    else
      DeadlineTimer::get().add(*deadline, c);
  }
  return c;
}

CancelCtx withCancel(const Ctx& parent) {
  auto c = makeChild(parent, std::nullopt);
  std::weak_ptr<Context> w = c;
  // The cancel function holds the context weakly, so keeping it does not prolong the context's
  // life, and calling it late does nothing.
  return {c, [w] {
            if (auto x = w.lock()) x->cancel(Error::canceled());
          }};
}

CancelCtx withDeadline(const Ctx& parent, Clock::time_point deadline) {
  auto c = makeChild(parent, deadline);
  std::weak_ptr<Context> w = c;
  return {c, [w] {
            if (auto x = w.lock()) x->cancel(Error::canceled());
          }};
}

CancelCtx withTimeout(const Ctx& parent, Clock::duration d) { return withDeadline(parent, Clock::now() + d); }

}  // namespace nb
