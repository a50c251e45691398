// Stop requests and the stop after the first one: every stop request is a
// request, a second request or a stop that overruns its limit ends the
// process at once, an orderly stop returns. On Linux (signals) and Windows
// (the console's events, under Wine).
#include "stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#if !defined(_WIN32)
#include <sys/resource.h>
#include <unistd.h>

#include <fstream>
#endif

#include "os.h"
#include "testutil.h"

using namespace std::chrono_literals;
using nbtest::StopRequestSender;

namespace {

// The system's stop requests, by their codes: Ctrl+C, a termination
// request or closed console window, and (Linux) the terminal hung up.
const std::vector<int> kRequests =
    nbtest::kWindows ? std::vector<int>{SIGINT, SIGTERM} : std::vector<int>{SIGINT, SIGTERM, 1 /* SIGHUP */};

TEST(StopRequests, EverySignalIsARequestInTheOrderTheyCame) {
  StopRequestSender send;
  nb::StopRequests requests;
  for (int code : kRequests) send(code);
  EXPECT_EQ(requests.wait(), kRequests[0]);
  for (size_t i = 1; i < kRequests.size(); i++) EXPECT_EQ(requests.next(1s), kRequests[i]);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(requests.next(100ms), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  requests.wake();
  EXPECT_EQ(requests.next(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(StopRequests, AnOrderlyStopReturnsAndLeavesLaterRequestsWaiting) {
  StopRequestSender send;
  nb::StopRequests requests;
  send(SIGTERM);
  ASSERT_EQ(requests.wait(), SIGTERM);
  bool ran = false;
  nb::stopWithin(requests, 10s, [&] { ran = true; });
  EXPECT_TRUE(ran);
  send(SIGINT);
  EXPECT_EQ(requests.wait(), SIGINT);
}

// The stops below never end by themselves; a test that waited for them
// would run for a minute.
TEST(StopRequestsDeathTest, ASecondRequestEndsTheProcessAtOnceByItsSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int code : kRequests) {
    SCOPED_TRACE(code);
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
          StopRequestSender send;
          nb::StopRequests requests;
          send(code);
          (void)requests.wait();
          nb::stopWithin(requests, 60s, [&send, code] {
            send(code);
            std::this_thread::sleep_for(60s);
          });
        },
        nbtest::endedByRequest(code), "second stop request: stopped at once");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  }
}

TEST(StopRequestsDeathTest, AStopThatOverrunsItsLimitEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        StopRequestSender send;
        nb::StopRequests requests;
        send(SIGINT);
        (void)requests.wait();
        nb::stopWithin(requests, 300ms, [] { std::this_thread::sleep_for(60s); });
      },
      testing::ExitedWithCode(1), "the stop took longer than 300ms: stopped without waiting for the rest");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

#if !defined(_WIN32)
// With no thread to be had for the watcher (the address space capped just
// above what the process holds, so no thread stack fits), the stop still
// runs and returns instead of ending the program.
TEST(StopRequestsDeathTest, AStopWithoutAWatcherThreadStillRuns) {
  if (NB_SANITIZED_BUILD) GTEST_SKIP() << "the sanitizers' own mappings do not fit under a capped address space";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        nb::StopRequests requests;
        struct rlimit rl {};
        ::getrlimit(RLIMIT_AS, &rl);
        const rlim_t max = rl.rlim_max;
        std::ifstream in("/proc/self/statm");
        size_t pages = 0;
        in >> pages;
        rl.rlim_cur = pages * size_t(::sysconf(_SC_PAGESIZE)) + (1u << 20);
        ::setrlimit(RLIMIT_AS, &rl);
        bool ran = false;
        nb::stopWithin(requests, 10s, [&] { ran = true; });
        rl.rlim_cur = max;
        ::setrlimit(RLIMIT_AS, &rl);
        std::fprintf(stderr, "[%s]\n", ran ? "ran" : "not run");
        std::_Exit(ran ? 0 : 3);
      },
      ::testing::ExitedWithCode(0), "\\[ran\\]");
}
#endif

}  // namespace
