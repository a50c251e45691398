// Lock rules the compiler checks. Clang's thread-safety analysis
// (-Wthread-safety) reads these attributes; other compilers see nothing.
// Every clang build of the project checks them and fails on a breach
// (-Werror=thread-safety, top-level CMakeLists.txt); in the test command
// (scripts/test.sh) that is the ASan build, build-asan. The compile_rules
// tests (cmake/compile_rules.cmake) check that the check itself still bites.
//
//   nb::Mutex mu_;
//   int count_ NB_GUARDED_BY(mu_) = 0;          // read or written only under mu_
//   void bumpLocked() NB_REQUIRES(mu_);         // caller holds mu_
//   void publish() NB_EXCLUDES(mu_);            // caller must not hold mu_
//
// libstdc++'s std::mutex carries no capability attributes, so members are
// guarded by an `nb::Mutex` (a std::mutex that says it is one) and locked
// through `nb::MutexLock` (a scoped lock the analysis understands), or
// `nb::UniqueLock` where the lock is let go and taken again inside the scope,
// which is what waiting on a condition variable does:
//
//   nb::UniqueLock lk(mu_);
//   cv_.wait(lk.native(), [&]() NB_REQUIRES(mu_) { return ready_; });
//
// A std::condition_variable waits on lk.native(); a
// std::condition_variable_any (a wait that takes a stop_token) on lk itself.
// The predicate says it runs under the lock: a lambda is analysed as a
// function of its own. The analysis sees one function at a time: a wait
// counts as holding the lock throughout, as the caller sees it.
#pragma once

#include <mutex>

#if defined(__clang__)
#define NB_THREAD_ATTR(x) __attribute__((x))
#else
#define NB_THREAD_ATTR(x)
#endif

#define NB_CAPABILITY(x) NB_THREAD_ATTR(capability(x))
#define NB_SCOPED_CAPABILITY NB_THREAD_ATTR(scoped_lockable)
#define NB_GUARDED_BY(x) NB_THREAD_ATTR(guarded_by(x))
#define NB_PT_GUARDED_BY(x) NB_THREAD_ATTR(pt_guarded_by(x))
#define NB_REQUIRES(...) NB_THREAD_ATTR(requires_capability(__VA_ARGS__))
#define NB_EXCLUDES(...) NB_THREAD_ATTR(locks_excluded(__VA_ARGS__))
#define NB_ACQUIRE(...) NB_THREAD_ATTR(acquire_capability(__VA_ARGS__))
#define NB_RELEASE(...) NB_THREAD_ATTR(release_capability(__VA_ARGS__))
#define NB_TRY_ACQUIRE(...) NB_THREAD_ATTR(try_acquire_capability(__VA_ARGS__))
#define NB_ACQUIRED_BEFORE(...) NB_THREAD_ATTR(acquired_before(__VA_ARGS__))
#define NB_ACQUIRED_AFTER(...) NB_THREAD_ATTR(acquired_after(__VA_ARGS__))
#define NB_RETURN_CAPABILITY(x) NB_THREAD_ATTR(lock_returned(x))
#define NB_NO_THREAD_SAFETY_ANALYSIS NB_THREAD_ATTR(no_thread_safety_analysis)

namespace nb {

// A std::mutex the analysis knows as a lock.
class NB_CAPABILITY("mutex") Mutex {
 public:
  void lock() NB_ACQUIRE() { m_.lock(); }
  void unlock() NB_RELEASE() { m_.unlock(); }
  bool try_lock() NB_TRY_ACQUIRE(true) { return m_.try_lock(); }
  // Tells the analysis that the caller holds the lock (no run-time check).
  void assertHeld() const NB_THREAD_ATTR(assert_capability(this)) {}
  std::mutex& native() { return m_; }

 private:
  std::mutex m_;
};

// Holds a Mutex for its scope.
class NB_SCOPED_CAPABILITY MutexLock {
 public:
  explicit MutexLock(Mutex& m) NB_ACQUIRE(m) : m_(m) { m_.lock(); }
  ~MutexLock() NB_RELEASE() { m_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& m_;
};

// Holds a Mutex for its scope, and may let it go (unlock) and take it again
// (lock) inside it; the destructor lets go only when held. The same cost as
// a std::unique_lock, which it is underneath.
class NB_SCOPED_CAPABILITY UniqueLock {
 public:
  explicit UniqueLock(Mutex& m) NB_ACQUIRE(m) : lk_(m.native()) {}
  ~UniqueLock() NB_RELEASE() {}
  UniqueLock(const UniqueLock&) = delete;
  UniqueLock& operator=(const UniqueLock&) = delete;

  void lock() NB_ACQUIRE() { lk_.lock(); }
  void unlock() NB_RELEASE() { lk_.unlock(); }
  // What a std::condition_variable waits on.
  std::unique_lock<std::mutex>& native() { return lk_; }

 private:
  std::unique_lock<std::mutex> lk_;
};

}  // namespace nb
