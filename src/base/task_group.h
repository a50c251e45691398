// The owner of fire-and-forget tasks.
//
// `spawn` runs a function on a new thread of the group's own and returns at
// once; threads of tasks that have finished are joined on the next spawn, so
// a long-lived group holds only the threads that still run. `wait` closes
// the group and joins every task, those that running tasks spawned before
// the close included; from then on `spawn` refuses (returns false, the
// function is not run). The destructor waits. An exception that escapes a
// task is logged ("background task: ...") and ends only that task; a thread
// that cannot be made is logged the same way and the spawn returns false.
//
// Threading: every member may be called from any thread, except that `wait`
// (and the destructor) must not run on a task of the same group, which
// would join itself. Locking: `mu_` guards the task list and the closed
// flag; it is held only to change them, never while a task runs or a
// thread is joined.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>
#include <vector>

#include "thread_annotations.h"

namespace nb {

class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread; refused (returns false) once closed.
  bool spawn(std::function<void()> fn) NB_EXCLUDES(mu_);
  // Refuses further tasks and joins every task (also those started meanwhile
  // by running tasks before close). Must not be called from a task.
  void wait() NB_EXCLUDES(mu_);
  // Tasks that have not finished yet.
  size_t running() const NB_EXCLUDES(mu_);

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  // Moves the threads of finished tasks out of the list, for joining
  // after mu_ is released.
  void reapLocked(std::vector<std::thread>& out) NB_REQUIRES(mu_);

  mutable Mutex mu_;
  std::vector<Task> tasks_ NB_GUARDED_BY(mu_);
  bool closed_ NB_GUARDED_BY(mu_) = false;
};

}  // namespace nb
