// Stop requests and the stop after the first one: every stop signal is a
// request, a second request or a stop that overruns its limit ends the
// process at once, an orderly stop returns.
#include "stop.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <thread>

using namespace std::chrono_literals;

namespace {

TEST(StopRequests, EverySignalIsARequestInTheOrderTheyCame) {
  nb::StopRequests requests;
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) ::raise(sig);
  EXPECT_EQ(requests.wait(), SIGINT);
  EXPECT_EQ(requests.next(1s), SIGTERM);
  EXPECT_EQ(requests.next(1s), SIGHUP);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(requests.next(100ms), 0);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 100ms);
  requests.wake();
  EXPECT_EQ(requests.next(10s), 0);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
}

TEST(StopRequests, AnOrderlyStopReturnsAndLeavesLaterRequestsWaiting) {
  nb::StopRequests requests;
  ::raise(SIGTERM);
  ASSERT_EQ(requests.wait(), SIGTERM);
  bool ran = false;
  nb::stopWithin(requests, 10s, [&] { ran = true; });
  EXPECT_TRUE(ran);
  ::raise(SIGINT);
  EXPECT_EQ(requests.wait(), SIGINT);
}

// The stops below never end by themselves; a test that waited for them
// would run for a minute.
TEST(StopRequestsDeathTest, ASecondRequestEndsTheProcessAtOnceByItsSignal) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    SCOPED_TRACE(strsignal(sig));
    auto t0 = std::chrono::steady_clock::now();
    EXPECT_EXIT(
        {
          nb::StopRequests requests;
          ::raise(sig);
          (void)requests.wait();
          nb::stopWithin(requests, 60s, [sig] {
            ::raise(sig);
            std::this_thread::sleep_for(60s);
          });
        },
        testing::KilledBySignal(sig), "second stop request: stopped at once");
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
  }
}

TEST(StopRequestsDeathTest, AStopThatOverrunsItsLimitEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_EXIT(
      {
        nb::StopRequests requests;
        ::raise(SIGINT);
        (void)requests.wait();
        nb::stopWithin(requests, 300ms, [] { std::this_thread::sleep_for(60s); });
      },
      testing::ExitedWithCode(1), "the stop took longer than 300ms: stopped without waiting for the rest");
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 30s);
}

}  // namespace
