/*
 * Keeps one streak of equal failures and decides which of them get a log line. A new key restarts
 * the streak, a repeat only counts until the summary interval has passed, and ending the streak
 * clears the counters for the next one.
 */
#include "repeat_log.h"

#include <algorithm>

#include <fmt/format.h>

namespace nb {

namespace {

// Minutes from `from` to `to`, to the nearest, at least 1.
int64_t minutesBetween(Clock::time_point from, Clock::time_point to) {
  // 20 s rounds to 0 and is raised to 1; 100 s gives 2.
  return std::max<int64_t>(1, std::chrono::round<std::chrono::minutes>(to - from).count());
}

std::string plural(int64_t n, std::string_view word) {
  return fmt::format("{} {}{}", n, word, n == 1 ? "" : "s");
}

}  // namespace

std::string RepeatLog::keyOf(const Error& e) {
  if (e.isAPI()) return fmt::format("cloud {} {}", e.apiStatus(), e.apiType());
  return e.message();
}

std::optional<std::string> RepeatLog::failed(std::string_view key, Clock::time_point now) {
  // An empty key is still a failure: keep it apart from "no streak".
  std::string k = "=" + std::string(key);
  if (streak_ == 0 || k != key_) {
    key_ = std::move(k);
    streak_ = 1;
    sinceLine_ = 0;
    first_ = lastLine_ = now;
    return std::string();
  }
  streak_++;
  sinceLine_++;
  // With a failure every 20 s and the default interval, the 30th repeat comes 600 s after the
  // logged line and reports 30 times in 10 minutes.
  if (now - lastLine_ < every_) return std::nullopt;
  std::string note = fmt::format(" (same error {} in the last {})", plural(static_cast<int64_t>(sinceLine_), "time"),
                                 plural(minutesBetween(lastLine_, now), "minute"));
  sinceLine_ = 0;
  lastLine_ = now;
  return note;
}

std::optional<std::string> RepeatLog::ended(Clock::time_point now) {
  std::optional<std::string> line;
  // A streak of one was logged in full, so there is nothing to sum up.
  if (streak_ > 1)
    line = fmt::format("after {} in {}", plural(static_cast<int64_t>(streak_), "failure"),
                       plural(minutesBetween(first_, now), "minute"));
  key_.clear();
  streak_ = sinceLine_ = 0;
  return line;
}

}  // namespace nb
