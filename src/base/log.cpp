#include "log.h"
#include "fd.h"

#include <time.h>
#include <unistd.h>

#include <condition_variable>
#include <cstdlib>
#include <cstdint>
#include <deque>
#include <thread>
#include <utility>

#include "text.h"
#include "thread_annotations.h"

namespace nb {

namespace {

// A piece of console output: one line, or the notice for lines not shown;
// `lines` is how many logged lines it settles once written.
struct ConsoleText {
  int fd;
  std::string text;
  uint64_t lines;
};

// One lock for everything: the file and capture sink, the console queue and
// its counts. The console writer takes the queue under it and writes
// without it.
struct LogState {
  Mutex mu;
  std::unique_ptr<LogSink> file NB_GUARDED_BY(mu);
  std::function<void(std::string_view)> capture NB_GUARDED_BY(mu);

  std::deque<ConsoleText> queue NB_GUARDED_BY(mu);
  size_t queuedBytes NB_GUARDED_BY(mu) = 0;
  uint64_t notShown NB_GUARDED_BY(mu) = 0;  // lines left out since the last notice
  int notShownFd NB_GUARDED_BY(mu) = -1;    // where that notice goes
  uint64_t handed NB_GUARDED_BY(mu) = 0;    // lines for the console so far
  uint64_t settled NB_GUARDED_BY(mu) = 0;   // of those, written or reported as not shown
  bool writerStarted NB_GUARDED_BY(mu) = false;
  std::condition_variable work;      // something to write
  std::condition_variable progress;  // `settled` grew
  // Runs until the process ends; never joined (the state is never destroyed).
  std::thread writer;
};

LogState& state() {
  static LogState* s = new LogState();  // lives to the very end: threads may log during exit
  return *s;
}

ConsoleText notShownNotice(LogState& s) NB_REQUIRES(s.mu) {
  ConsoleText t{s.notShownFd,
                logPrefix(std::chrono::system_clock::now()) + std::to_string(s.notShown) +
                    " log lines not shown on the console\n",
                s.notShown};
  s.notShown = 0;
  s.notShownFd = -1;
  return t;
}

void consoleWriter(LogState* sp) {
  LogState& s = *sp;
  UniqueLock lk(s.mu);
  for (;;) {
    s.work.wait(lk.native(), [&]() NB_REQUIRES(s.mu) { return !s.queue.empty() || s.notShown > 0; });
    // Lines left out and nothing after them: the notice goes out now.
    if (s.queue.empty()) s.queue.push_back(notShownNotice(s));
    std::deque<ConsoleText> batch;
    batch.swap(s.queue);
    s.queuedBytes = 0;
    lk.unlock();
    uint64_t lines = 0;
    for (const auto& t : batch) {
      (void)writeAll(t.fd, t.text);  // a console that fails loses its lines; the file has them
      lines += t.lines;
    }
    lk.lock();
    s.settled += lines;
    s.progress.notify_all();
  }
}

void flushAtExit() { (void)logFlush(kExitFlushWait); }

// The writer is started with the first console line. A process that has no
// thread to spare keeps queueing (and then leaving lines out) and tries
// again with the next line.
void startWriter(LogState& s) NB_REQUIRES(s.mu) {
  if (s.writerStarted) return;
  try {
    s.writer = std::thread(consoleWriter, &s);
    s.writerStarted = true;
  } catch (...) {
    return;
  }
  (void)std::atexit(flushAtExit);
}

void queueForConsole(LogState& s, int fd, std::string line) NB_REQUIRES(s.mu) {
  s.handed++;
  startWriter(s);
  // A full queue leaves the line out; a line bigger than the whole queue
  // still goes when the queue is empty.
  if (!s.queue.empty() && s.queuedBytes + line.size() > kConsoleQueueBytes) {
    if (s.notShown++ == 0) s.notShownFd = fd;
    return;
  }
  if (s.notShown > 0) s.queue.push_back(notShownNotice(s));
  s.queuedBytes += line.size();
  s.queue.push_back(ConsoleText{fd, std::move(line), 1});
  s.work.notify_one();
}

}  // namespace

std::string logPrefix(std::chrono::system_clock::time_point t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  size_t n = strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return std::string(buf, n);
}

void logAttachFile(std::unique_ptr<LogSink> file) {
  auto& s = state();
  {
    MutexLock lk(s.mu);
    s.file.swap(file);
  }
  // The previous file, if any, is closed here, outside the lock.
}

void logCapture(std::function<void(std::string_view)> sink) {
  auto& s = state();
  MutexLock lk(s.mu);
  s.capture = std::move(sink);
}

namespace {
void writeLine(std::string_view msg, bool toFile) {
  if (msg.ends_with('\n')) msg.remove_suffix(1);
  std::string line = logPrefix(std::chrono::system_clock::now());
  line += logSafe(msg, kLogLineChars);
  line.push_back('\n');
  auto& s = state();
  MutexLock lk(s.mu);
  if (s.capture) {
    s.capture(line);
    return;
  }
  if (s.file) {
    if (toFile) s.file->write(line);
    queueForConsole(s, STDOUT_FILENO, std::move(line));
  } else {
    queueForConsole(s, STDERR_FILENO, std::move(line));
  }
}
}  // namespace

void logLine(std::string_view msg) { writeLine(msg, true); }

void consoleLine(std::string_view msg) { writeLine(msg, false); }

bool logFlush(std::chrono::milliseconds wait) {
  auto& s = state();
  UniqueLock lk(s.mu);
  const uint64_t target = s.handed;
  return s.progress.wait_for(lk.native(), wait, [&]() NB_REQUIRES(s.mu) { return s.settled >= target; });
}

namespace {
// Writes v / 10^prec with trailing zeros (and a bare point) removed.
void fracDigits(std::string& out, uint64_t v, int prec) {
  uint64_t p = 1;
  for (int i = 0; i < prec; i++) p *= 10;
  out += std::to_string(v / p);
  uint64_t f = v % p;
  if (f == 0) return;
  std::string digits = std::to_string(f);
  digits.insert(0, static_cast<size_t>(prec) - digits.size(), '0');
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  out += '.';
  out += digits;
}
}  // namespace

std::string fmtDuration(std::chrono::nanoseconds d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  std::string out;
  uint64_t u = n < 0 ? static_cast<uint64_t>(-(n + 1)) + 1 : static_cast<uint64_t>(n);
  if (n < 0) out = "-";
  if (u < 1000000000ULL) {
    if (u < 1000ULL) {
      out += std::to_string(u) + "ns";
    } else if (u < 1000000ULL) {
      fracDigits(out, u, 3);
      out += "\xC2\xB5s";
    } else {
      fracDigits(out, u, 6);
      out += "ms";
    }
    return out;
  }
  uint64_t secsNs = u % 60000000000ULL;
  uint64_t mins = u / 60000000000ULL;
  uint64_t hours = mins / 60;
  mins %= 60;
  if (hours > 0) out += std::to_string(hours) + "h";
  if (hours > 0 || mins > 0) out += std::to_string(mins) + "m";
  fracDigits(out, secsNs, 9);
  out += "s";
  return out;
}

}  // namespace nb
