// Compiled, never run, by the compile_rules tests (cmake/compile_rules.cmake)
// in clang builds, with the flags of the bridge's own code. As it stands it
// must compile (the patterns the bridge uses); with NB_BREAK_RULE=<n> case n
// touches a guarded member without its lock, which the build must refuse.
#include <condition_variable>

#include "thread_annotations.h"

class Counter {
 public:
  void add() {
    nb::MutexLock lk(mu_);
    ++n_;
    cv_.notify_all();
  }

  int takeAll() {
    nb::UniqueLock lk(mu_);
    cv_.wait(lk.native(), [&]() NB_REQUIRES(mu_) { return n_ > 0; });
    int n = n_;
    n_ = 0;
    lk.unlock();
#if NB_BREAK_RULE == 1
    n_ = 1;  // after letting the lock go
#endif
    lk.lock();
    return n + n_;
  }

  int peek() {
#if NB_BREAK_RULE == 2
    return n_;  // no lock at all
#elif NB_BREAK_RULE == 3
    nb::UniqueLock lk(mu_);
    cv_.wait(lk.native(), [&] { return n_ > 0; });  // a predicate that does not say it runs under the lock
    return n_;
#else
    nb::MutexLock lk(mu_);
    return n_;
#endif
  }

  void addTwice() NB_REQUIRES(mu_) { n_ += 2; }
  void addTwiceLocked() {
#if NB_BREAK_RULE == 4
    addTwice();  // a function that needs the lock, called without it
#else
    nb::MutexLock lk(mu_);
    addTwice();
#endif
  }

 private:
  nb::Mutex mu_;
  std::condition_variable cv_;
  int n_ NB_GUARDED_BY(mu_) = 0;
};
