#include "log.h"
#include "fd.h"

#include <time.h>
#include <unistd.h>

#include "thread_annotations.h"

namespace nb {

namespace {
// One lock for the destinations; a line is written whole under it.
struct LogState {
  Mutex mu;
  Fd fd NB_GUARDED_BY(mu);
  std::function<void(std::string_view)> capture NB_GUARDED_BY(mu);
};
LogState& state() {
  static LogState* s = new LogState();  // lives to the very end: threads may log during exit
  return *s;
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

void logAttachFile(int fd) {
  auto& s = state();
  MutexLock lk(s.mu);
  s.fd.reset(fd);
}

void logCapture(std::function<void(std::string_view)> sink) {
  auto& s = state();
  MutexLock lk(s.mu);
  s.capture = std::move(sink);
}

void logLine(std::string_view msg) {
  std::string line = logPrefix(std::chrono::system_clock::now());
  line.append(msg);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  auto& s = state();
  MutexLock lk(s.mu);
  if (s.capture) {
    s.capture(line);
    return;
  }
  if (s.fd) {
    writeAll(STDOUT_FILENO, line);
    writeAll(s.fd.get(), line);
  } else {
    writeAll(STDERR_FILENO, line);
  }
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
