// A failure that comes back at every retry, logged once and then summed up.
//
// A loop that retries (a heartbeat every 20 s, a stream reconnecting) tells
// its RepeatLog each failure, with a key saying which failure it is, and
// logs only what RepeatLog answers:
//   - the first failure, or one whose key differs from the one before: ""
//     (log the line as it is);
//   - the same failure again: nothing (nullopt), except when the last line
//     for it is `summaryEvery` old: " (same error N times in the last M
//     minutes)" to add to the line, N counting the failures since that last
//     line (this one included) and M the minutes since it (at least 1).
// When the loop succeeds again it calls ended(): after a streak with lines
// left out it gets "after N failures in M minutes" for a line of its own.
// Every line that is logged is still the loop's own (with the newest text),
// so the log shows what failed last and when.
//
// A cloud error's key is its status and type, not its detail: a detail that
// changes with every reply (a request id, a clock) is still the same
// failure. Any other error's key is its message.
//
// Not locked: one per loop, used by that loop's thread alone. It never logs
// and never reads a clock: the caller passes the time.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "context.h"
#include "errors.h"

namespace nb {

class RepeatLog {
 public:
  static constexpr Clock::duration kSummaryEvery = std::chrono::minutes(10);
  explicit RepeatLog(Clock::duration summaryEvery = kSummaryEvery) : every_(summaryEvery) {}

  // One failure at `now`: what to add to its line, or nullopt to leave it out.
  std::optional<std::string> failed(std::string_view key, Clock::time_point now);
  std::optional<std::string> failed(const Error& e, Clock::time_point now) { return failed(keyOf(e), now); }
  // The failures are over at `now`: a line's text when some were left out.
  std::optional<std::string> ended(Clock::time_point now);

  static std::string keyOf(const Error& e);

 private:
  const Clock::duration every_;
  std::string key_;              // the failure of the streak; empty: none
  uint64_t streak_ = 0;          // failures in the streak
  uint64_t sinceLine_ = 0;       // of those, since the last line logged
  Clock::time_point first_{};    // the streak's first failure
  Clock::time_point lastLine_{};  // the last line logged for it
};

}  // namespace nb
