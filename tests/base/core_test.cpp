// The shared foundations: cancellation contexts, error values, the log
// line format, durations and the JSON conventions.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "context.h"
#include "errors.h"
#include "jsonx.h"
#include "log.h"

using namespace nb;
using namespace std::chrono_literals;

TEST(Context, CancelEndsChildrenAndWakesSleepers) {
  auto [parent, cancel] = withCancel(background());
  auto [child, cancelChild] = withCancel(parent);
  std::atomic<bool> woke{false};
  std::thread t([&, c = child] {
    EXPECT_TRUE(c->sleep(10s));
    woke = true;
  });
  std::this_thread::sleep_for(20ms);
  auto start = Clock::now();
  cancel();
  t.join();
  EXPECT_TRUE(woke);
  EXPECT_LT(Clock::now() - start, 1s);
  ASSERT_TRUE(child->done());
  EXPECT_TRUE(child->err().error().is(Error::canceled()));
  EXPECT_FALSE(background()->done());
}

TEST(Context, DeadlineEndsWithDeadlineExceededAndRunsCallbacks) {
  auto [ctx, cancel] = withTimeout(background(), 1s);
  std::atomic<int> calls{0};
  auto reg = ctx->onDone([&] { calls++; });
  EXPECT_FALSE(ctx->sleep(5ms));
  ctx->wait();
  EXPECT_EQ(ctx->err().error().message(), "context deadline exceeded");
  // The deadline's thread wakes the waiters first and then runs the
  // callbacks, so wait() may return before the callback has run.
  for (auto until = Clock::now() + 10s; calls.load() == 0 && Clock::now() < until;)
    std::this_thread::sleep_for(1ms);
  EXPECT_EQ(calls.load(), 1);
  cancel();  // after the end: nothing changes
  EXPECT_EQ(calls.load(), 1);
  EXPECT_TRUE(ctx->err().error().is(Error::deadlineExceeded()));
}

TEST(Context, ChildTakesEarlierParentDeadlineAndUnregisteredCallbackNeverRuns) {
  auto [parent, c1] = withTimeout(background(), 30ms);
  auto [child, c2] = withTimeout(parent, 1h);
  ASSERT_TRUE(child->deadline());
  EXPECT_EQ(*child->deadline(), *parent->deadline());
  std::atomic<int> calls{0};
  { auto reg = child->onDone([&] { calls++; }); }
  child->wait();
  EXPECT_EQ(calls.load(), 0);
  auto late = child->onDone([&] { calls++; });  // already ended: runs at once
  EXPECT_EQ(calls.load(), 1);
}

TEST(Errors, CodesCompareByTextAndApiTypeOnlyUnwrapped) {
  EXPECT_EQ(Error::code("camera_auth"), Error::code("camera_auth"));
  EXPECT_NE(Error::code("camera_auth"), Error::code("camera_path"));
  EXPECT_NE(Error::msg("camera_auth"), Error::code("camera_auth"));
  auto api = Error::api(403, "device_limit", "");
  EXPECT_EQ(api.message(), "403 device_limit: ");
  EXPECT_EQ(apiErrType(api), "device_limit");
  auto wrapped = Error::wrapPrefix("claim: ", api);
  EXPECT_EQ(wrapped.message(), "claim: 403 device_limit: ");
  EXPECT_EQ(apiErrType(wrapped), "");
  EXPECT_TRUE(wrapped.is(Error::api(403, "device_limit", "")));
  EXPECT_EQ(apiErrType(Error::code("device_limit")), "");
  EXPECT_EQ(fmt::format("x: {}", Error::code("camera_auth")), "x: camera_auth");
}

TEST(Log, LinePrefixAndOneLineFeed) {
  std::vector<std::string> lines;
  logCapture([&](std::string_view l) { lines.emplace_back(l); });
  logf("stream: {} (retry in {})", "boom", fmtDuration(96s));
  logLine("already ends\n");
  logCapture(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} stream: boom \(retry in 1m36s\)\n)")))
      << lines[0];
  EXPECT_TRUE(lines[1].ends_with(" already ends\n"));
  EXPECT_EQ(lines[1].find('\n'), lines[1].size() - 1);
}

TEST(Log, Durations) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},         {3s, "3s"},           {48s, "48s"},     {96s, "1m36s"},
      {87ms, "87ms"},      {1200ms, "1.2s"},     {1234ms, "1.234s"}, {3600s + 62s, "1h1m2s"},
      {60s, "1m0s"},       {1500us, "1.5ms"},
  };
  for (const auto& c : cases) EXPECT_EQ(fmtDuration(c.d), c.want);
}

TEST(JSON, WritesHtmlEscapesSortedKeysAndShortNumbers) {
  json j = {{"b", "a&b<c>"}, {"a", jsonNumber(4.0)}, {"c", jsonNumber(2.5)}};
  EXPECT_EQ(dumpJSON(j), R"({"a":4,"b":"a\u0026b\u003cc\u003e","c":2.5})");
  ojson o;
  o["z"] = 1;
  o["a"] = nullptr;
  EXPECT_EQ(dumpJSON(o, 2), "{\n  \"z\": 1,\n  \"a\": null\n}");
}

TEST(JSON, ReadsKeysWithoutCaseAndReportsWrongTypes) {
  auto j = parseJSON(R"({"NAME":"x","Interval_Seconds":30,"armed":null,"extra":[1],"zones":[{"X":0.1}]})");
  ASSERT_TRUE(j);
  std::string name;
  int interval = 0;
  bool armed = true;
  double x = 0;
  JSONFields f(*j, "BridgeBeat");
  f.text("name", name).integer("interval_seconds", interval).boolean("armed", armed);
  f.objects("zones", [&](JSONFields& z) { z.number("x", x); });
  EXPECT_TRUE(f.ok());
  EXPECT_EQ(name, "x");
  EXPECT_EQ(interval, 30);
  EXPECT_TRUE(armed);  // null leaves the value
  EXPECT_DOUBLE_EQ(x, 0.1);

  auto bad = parseJSON(R"({"name":5,"interval_seconds":1.5})");
  JSONFields g(*bad, "BridgeBeat");
  g.text("name", name).integer("interval_seconds", interval);
  EXPECT_FALSE(g.ok());
  EXPECT_FALSE(parseJSON("{} x"));
  EXPECT_FALSE(parseJSON(""));
  JSONFields h(json::array(), "BridgeBeat");
  EXPECT_FALSE(h.ok());
}
