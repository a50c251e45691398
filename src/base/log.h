// The process-wide log.
//
// Every line starts with the local date and time, "YYYY/MM/DD HH:MM:SS ",
// and ends with one line feed (added when the message lacks one). A line is
// one line whatever it carries: the message passes through logSafe
// (text.h) with at most kLogLineChars characters, so a control character,
// a line feed inside it or invalid UTF-8 shows as U+FFFD and never reaches
// the terminal or starts a line of its own. Outside text should still be
// cut where it enters a line (logSafe with its default of 200 characters),
// and a failure that repeats logged through RepeatLog (repeat_log.h). Once a log
// file is attached, each line goes to the file and to the standard output;
// without one, lines go to the standard error stream. Lines keep one order
// in both places, and every line is whole.
//
// The file gets every line, written by the calling thread under the log's
// one lock (and so does a test's capture sink, which replaces both places).
// The console never holds anybody up: a line for it is queued under that
// lock and written by the log's own writer thread, so a terminal stopped
// with Ctrl+S or a pipe nobody reads stalls only that thread. While the
// queue is full (kConsoleQueueBytes), lines are not queued; where they
// would have been, the console gets "N log lines not shown on the console".
// Before the process ends, logFlush gives the queue a bounded time to go
// out; a process that ends through exit() (or by returning from main) does
// that by itself, for kExitFlushWait at most. std::_Exit skips it.
//
// Formatting uses fmt's "{}" placeholders; an nb::Error prints its message,
// a bool prints true/false, and fmtDuration writes durations as 3s, 1m36s,
// 87ms or 1.2s.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "errors.h"

namespace nb {

// Most bytes of lines waiting for the console.
inline constexpr size_t kConsoleQueueBytes = 512 * 1024;
// Most characters of one line's message; the rest is cut (logSafe).
inline constexpr size_t kLogLineChars = 2000;
// How long exit() waits for the console's queue.
inline constexpr std::chrono::milliseconds kExitFlushWait{2000};

// Where the log file's lines go (platform/logfile.h: the bridge's own file,
// kept to a size). write() is called with one whole line at a time, in the
// log's order, under the log's lock: it must not log.
class LogSink {
 public:
  virtual ~LogSink() = default;
  virtual void write(std::string_view line) = 0;
};

// Attaches the log file (null detaches).
void logAttachFile(std::unique_ptr<LogSink> file);
// Waits at most `wait` for every line logged before the call to be written
// to the console (or counted as not shown); true when that happened in time.
bool logFlush(std::chrono::milliseconds wait);
// Tests: receive every line (with its prefix) instead of the streams; null restores.
void logCapture(std::function<void(std::string_view)> sink);
// Writes one line.
void logLine(std::string_view msg);

// A line for the console only, in the log's order and form but never in
// the file: what is for the eyes of whoever sits at this console (the
// setup page's address with its key).
void consoleLine(std::string_view msg);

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
