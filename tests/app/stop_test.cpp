// Stop requests and the stop after the first one: every stop request is a
// request, a second request or a stop that overruns its limit ends the
// process at once, an orderly stop returns. On Linux (signals) and Windows
// (the console's events, under Wine).
#include "stop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <thread>

#include "os.h"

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

}  // namespace
