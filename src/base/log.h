// The process-wide log.
//
// Every line starts with the local date and time, "YYYY/MM/DD HH:MM:SS ",
// and ends with one line feed (added when the message lacks one). Once a log
// file is attached, each line goes to the standard output and then to the
// file; without one, lines go to the standard error stream. Each call writes
// one whole line, from any thread: one process-wide lock is held while a
// line is written (and while a test's capture sink runs).
//
// Formatting uses fmt's "{}" placeholders; an nb::Error prints its message,
// a bool prints true/false, and fmtDuration writes durations as 3s, 1m36s,
// 87ms or 1.2s.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "errors.h"

namespace nb {

// Attaches the opened log file (takes ownership of fd; -1 detaches).
void logAttachFile(int fd);
// Tests: receive every line (with its prefix) instead of the streams; null restores.
void logCapture(std::function<void(std::string_view)> sink);
// Writes one line.
void logLine(std::string_view msg);

template <class... A>
void logf(fmt::format_string<A...> f, A&&... a) {
  logLine(fmt::format(f, std::forward<A>(a)...));
}

// A duration written like 3s, 48s, 1m36s, 1h2m3s, 87ms, 1.2s, 1.234s, 0s.
// Below one second: whole milliseconds (sub-millisecond values in µs/ns).
std::string fmtDuration(std::chrono::nanoseconds d);
template <class R, class P>
std::string fmtDuration(std::chrono::duration<R, P> d) {
  return fmtDuration(std::chrono::duration_cast<std::chrono::nanoseconds>(d));
}

// "YYYY/MM/DD HH:MM:SS " for a point in time, local time.
std::string logPrefix(std::chrono::system_clock::time_point t);

}  // namespace nb
