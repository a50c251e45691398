#include "task_group.h"

#include <algorithm>
#include <exception>
#include <system_error>

#include "log.h"

namespace nb {

bool TaskGroup::spawn(std::function<void()> fn) {
  std::vector<std::thread> finished;
  bool ok = true;
  {
    MutexLock lock(mu_);
    if (closed_) return false;
    reapLocked(finished);
    auto flag = std::make_shared<std::atomic<bool>>(false);
    try {
      tasks_.reserve(tasks_.size() + 1);  // room first: a thread once made always has its place
      std::thread t([fn = std::move(fn), flag] {
        // The thread's entry: nothing may leave it, or the program ends.
        try {
          fn();
        } catch (const std::exception& e) {
          logf("background task: {}", e.what());
        } catch (...) {
          logf("background task: unknown exception");
        }
        flag->store(true);
      });
      tasks_.push_back(Task{std::move(t), flag});
    } catch (const std::exception& e) {  // no thread (std::system_error) or no memory
      logf("background task: {}", e.what());
      ok = false;
    }
  }
  for (auto& t : finished) t.join();
  return ok;
}

void TaskGroup::reapLocked(std::vector<std::thread>& out) {
  auto it = std::remove_if(tasks_.begin(), tasks_.end(), [&](Task& t) {
    if (!t.finished->load()) return false;
    out.push_back(std::move(t.thread));
    return true;
  });
  tasks_.erase(it, tasks_.end());
}

void TaskGroup::wait() {
  for (;;) {
    std::vector<Task> all;
    {
      MutexLock lock(mu_);
      closed_ = true;
      all.swap(tasks_);
    }
    // The second pass finds the list empty, since closed_ stops new entries.
    if (all.empty()) return;
    for (auto& t : all) {
      if (t.thread.joinable()) t.thread.join();
    }
  }
}

size_t TaskGroup::running() const {
  MutexLock lock(mu_);
  return static_cast<size_t>(
      std::count_if(tasks_.begin(), tasks_.end(), [](const Task& t) { return !t.finished->load(); }));
}

}  // namespace nb
