// The shared foundations: cancellation contexts, error values, the log
// line format and what outside text may do to it, repeated failures,
// durations and the JSON conventions.
#include <gtest/gtest.h>

#include <atomic>
#include <regex>
#include <thread>

#include "context.h"
#include "errors.h"
#include "jsonx.h"
#include "log.h"
#include "repeat_log.h"
#include "text.h"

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

// Outside text in a log line: what a hostile cloud or camera sent once
// cleared the screen, retitled the window, forged log lines and grew the log
// by megabytes a minute. Each is one harmless line now; real names survive.
TEST(Log, OutsideTextCannotActOnTheTerminalOrTheLine) {
  const std::string bad = "\xEF\xBF\xBD";  // U+FFFD
  struct {
    std::string in, want;
  } cases[] = {
      {"\x1b[2J\x1b[H", bad + "[2J" + bad + "[H"},
      {"\x1b]0;pwned\x07 title", bad + "]0;pwned" + bad + " title"},
      {"ok\n2026/01/01 00:00:00 bridge removed\r", "ok" + bad + "2026/01/01 00:00:00 bridge removed" + bad},
      {"tab\tdel\x7f nul" + std::string(1, '\0'), "tab" + bad + "del" + bad + " nul" + bad},
      {"c1 \xC2\x9B" "31m nel \xC2\x85", "c1 " + bad + "31m nel " + bad},
      {"rtl \xE2\x80\xAE" "exe.txt isolate \xE2\x81\xA6x\xE2\x81\xA9 ls \xE2\x80\xA8", "rtl " + bad + "exe.txt isolate " + bad +
                                                                                       "x" + bad + " ls " + bad},
      {"cut \xE2\x82 then \xFF\xC0\xAF", "cut " + bad + bad + " then " + bad + bad + bad},  // one per byte
      // Persian with a zero-width non-joiner, and an emoji: untouched.
      {"دوربین ورودی می\xE2\x80\x8Cخواهم 📷", "دوربین ورودی می\xE2\x80\x8Cخواهم 📷"},
      {std::string(200, 'x'), std::string(200, 'x')},
      {std::string(201, 'x'), std::string(200, 'x') + "\xE2\x80\xA6(cut from 201 bytes)"},
      {std::string(150, 'x') + std::string(60, '\x1b'),
       std::string(150, 'x') + [&] { std::string r; for (int i = 0; i < 50; i++) r += bad; return r; }() +
           "\xE2\x80\xA6(cut from 210 bytes)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.substr(0, 40));
    EXPECT_EQ(logSafe(c.in), c.want);
  }
  // Characters, not bytes: 300 Persian letters keep 200, never half of one.
  std::string persian;
  for (int i = 0; i < 300; i++) persian += "\xD8\xB3";  // U+0633
  EXPECT_EQ(logSafe(persian), persian.substr(0, 400) + "\xE2\x80\xA6(cut from 600 bytes)");

  // A cloud error's 1 MB detail and escape-laden type give a short message;
  // the members stay whole for whoever needs them.
  const std::string detail = "\x1b[2J" + std::string(1 << 20, 'A');
  Error e = Error::api(500, "oops\x1b]0;x\x07", detail);
  EXPECT_LT(e.message().size(), 700u);
  EXPECT_EQ(e.message().find('\x1b'), std::string::npos);
  EXPECT_EQ(e.apiDetail(), detail);

  // Whatever reaches the log: one line, no control character, bounded.
  std::vector<std::string> lines;
  logCapture([&](std::string_view l) { lines.emplace_back(l); });
  logf("heartbeat: {}", "x\n2026/01/01 00:00:00 forged\x1b[2J");
  logLine(std::string(1 << 20, 'y'));
  logCapture(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  for (const auto& l : lines) {
    EXPECT_EQ(l.find('\n'), l.size() - 1) << l.substr(0, 80);
    EXPECT_EQ(l.find('\x1b'), std::string::npos);
    EXPECT_LT(l.size(), kLogLineChars + 60);
  }
}

// A failure at every 20 s retry for an hour: logged once, summed up every
// ten minutes, then one line when it ends. Another failure is logged at once.
TEST(RepeatLog, SameFailureLoggedOnceThenSummedUp) {
  RepeatLog r;
  const Clock::time_point t0{};
  std::vector<std::pair<int, std::string>> logged;  // (second, note)
  for (int s = 0; s < 3600; s += 20)
    if (auto note = r.failed("500 down", t0 + std::chrono::seconds(s))) logged.emplace_back(s, *note);
  ASSERT_EQ(logged.size(), 6u);
  EXPECT_EQ(logged[0], std::make_pair(0, std::string()));
  EXPECT_EQ(logged[1], std::make_pair(600, std::string(" (same error 30 times in the last 10 minutes)")));
  EXPECT_EQ(logged[5], std::make_pair(3000, std::string(" (same error 30 times in the last 10 minutes)")));

  // Another failure: at once; the first again: at once, a new streak.
  EXPECT_EQ(r.failed("timeout", t0 + 3600s), "");
  EXPECT_EQ(r.failed("timeout", t0 + 3620s), std::nullopt);
  EXPECT_EQ(r.failed("500 down", t0 + 3640s), "");
  EXPECT_EQ(r.failed("500 down", t0 + 3660s), std::nullopt);
  EXPECT_EQ(r.ended(t0 + 3680s), "after 2 failures in 1 minute");
  EXPECT_EQ(r.ended(t0 + 3700s), std::nullopt);  // nothing was going on
  EXPECT_EQ(r.failed("500 down", t0 + 3720s), "");
  EXPECT_EQ(r.ended(t0 + 3740s), std::nullopt);  // a single failure was logged whole

  // Cloud errors: the same status and type with a changing detail are the
  // same failure; another type is not.
  EXPECT_EQ(RepeatLog::keyOf(Error::api(503, "busy", "request 1")), RepeatLog::keyOf(Error::api(503, "busy", "request 2")));
  EXPECT_NE(RepeatLog::keyOf(Error::api(503, "busy", "")), RepeatLog::keyOf(Error::api(503, "down", "")));
  EXPECT_NE(RepeatLog::keyOf(Error::api(503, "", "")), RepeatLog::keyOf(Error::msg("503 : ")));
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

TEST(JSON, HtmlEscapesWhereverTheyFallInTheText) {
  struct {
    std::string_view in, want;
    bool utf8;  // valid UTF-8, which dumpJSON writes as it is
  } cases[] = {
      {"", "", true},
      {"plain text, nothing to change", "plain text, nothing to change", true},
      {"<", "\\u003c", true},
      {"a<b>c&d", "a\\u003cb\\u003ec\\u0026d", true},
      {"&&", "\\u0026\\u0026", true},
      {"x\xE2\x80\xA8y\xE2\x80\xA9", "x\\u2028y\\u2029", true},
      // Other characters that begin with the same byte, and sequences cut
      // short at the end, stay as they are.
      {"\xE2\x82\xAC \xE2\x80\xA7", "\xE2\x82\xAC \xE2\x80\xA7", true},
      {"end \xE2\x80", "end \xE2\x80", false},
      {"end \xE2", "end \xE2", false},
      {"\xE2<\xE2\x80\xA8>", "\xE2\\u003c\\u2028\\u003e", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(escapeJSONHTML(c.in), c.want) << c.in;
    if (!c.utf8) continue;
    // dumpJSON escapes the same way in the text it writes, a record's too.
    ojson o = jsonRecord(2);
    o["k"] = std::string(c.in);
    o["n"] = 1;
    EXPECT_EQ(dumpJSON(o), "{\"k\":\"" + std::string(c.want) + "\",\"n\":1}") << c.in;
  }
  // A record takes more members than it has room for, in order.
  ojson r = jsonRecord(1);
  for (int i = 0; i < 5; i++) r["m" + std::to_string(i)] = i;
  EXPECT_EQ(dumpJSON(r), R"({"m0":0,"m1":1,"m2":2,"m3":3,"m4":4})");
  // Invalid UTF-8 still becomes U+FFFD.
  EXPECT_EQ(dumpJSON(json("a\xFF<")), "\"a\xEF\xBF\xBD\\u003c\"");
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
