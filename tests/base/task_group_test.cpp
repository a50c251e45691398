// The owner of background tasks: what wait joins, what it refuses after the
// close, and a task that throws.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <stdexcept>
#include <thread>

#include "task_group.h"
#include "testutil.h"

using namespace nb;
using namespace std::chrono_literals;

namespace {

// Polls pred every 2 ms for up to 10 s.
template <class F>
bool soon(F&& pred) {
  for (int i = 0; i < 5000; i++) {
    if (pred()) return true;
    std::this_thread::sleep_for(2ms);
  }
  return pred();
}

}  // namespace

TEST(TaskGroup, WaitReturnsOnlyOnceEveryTaskEndedAlsoThoseSpawnedByTasks) {
  TaskGroup g;
  std::atomic<bool> innerSpawned{false}, innerAccepted{false}, outerDone{false}, innerDone{false};
  ASSERT_TRUE(g.spawn([&] {
    innerAccepted = g.spawn([&] {
      std::this_thread::sleep_for(150ms);
      innerDone = true;
    });
    innerSpawned = true;
    std::this_thread::sleep_for(50ms);
    outerDone = true;
  }));
  ASSERT_TRUE(soon([&] { return innerSpawned.load(); }));
  ASSERT_TRUE(innerAccepted);
  g.wait();
  EXPECT_TRUE(outerDone);
  EXPECT_TRUE(innerDone);
  EXPECT_EQ(g.running(), 0u);
}

// A task that keeps spawning while the group closes: every spawn accepted
// before the close runs and is joined, the first one after it is refused
// and its function never runs.
TEST(TaskGroup, SpawnAfterTheCloseIsRefusedAndNeverRuns) {
  TaskGroup g;
  std::atomic<int> accepted{0}, ran{0};
  std::atomic<bool> refused{false};
  ASSERT_TRUE(g.spawn([&] {
    // Bounded, so a group that never refuses fails the test instead of hanging it.
    for (int i = 0; i < 20000; i++) {
      if (!g.spawn([&] { ran++; })) {
        refused = true;
        return;
      }
      accepted++;
      std::this_thread::sleep_for(1ms);
    }
  }));
  ASSERT_TRUE(soon([&] { return accepted.load() >= 3; }));
  g.wait();
  EXPECT_TRUE(refused);
  EXPECT_EQ(ran.load(), accepted.load());

  bool late = false;
  EXPECT_FALSE(g.spawn([&] { late = true; }));
  g.wait();  // again: nothing to join
  EXPECT_FALSE(late);
}

// Whatever a task throws, a standard exception or anything else, it ends
// that task alone.
TEST(TaskGroup, AThrowingTaskIsLoggedAndTheGroupGoesOn) {
  struct Case {
    const char* what;
    std::function<void()> task;
    const char* logged;
  };
  const Case cases[] = {
      {"standard exception", [] { throw std::runtime_error("boom"); }, "background task: boom"},
      {"anything else", [] { throw 42; }, "background task: unknown exception"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    nbtest::LogLines logs;
    TaskGroup g;
    ASSERT_TRUE(g.spawn(c.task));
    ASSERT_TRUE(soon([&] { return g.running() == 0; }));
    std::atomic<bool> next{false};
    EXPECT_TRUE(g.spawn([&] { next = true; }));
    g.wait();
    EXPECT_TRUE(next);
    EXPECT_EQ(logs.count(c.logged), 1u);
  }
}

TEST(TaskGroup, RunningCountsOnlyUnfinishedTasks) {
  TaskGroup g;
  std::atomic<bool> release{false};
  ASSERT_TRUE(g.spawn([&] {
    while (!release) std::this_thread::sleep_for(1ms);
  }));
  ASSERT_TRUE(g.spawn([] {}));
  EXPECT_TRUE(soon([&] { return g.running() == 1; }));
  release = true;
  EXPECT_TRUE(soon([&] { return g.running() == 0; }));
}
