// The log's console: a console that nobody reads holds no thread up, keeps
// whole lines in order, says how many it left out, and the file still gets
// every line.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "log.h"
#include "sys.h"

using namespace nb;
using namespace std::chrono_literals;

namespace {

// A log file in memory. Written under the log's lock only.
struct MemoryFile : LogSink {
  std::vector<std::string>* lines;
  explicit MemoryFile(std::vector<std::string>* l) : lines(l) {}
  void write(std::string_view line) override { lines->emplace_back(line); }
};

// Everything readable on the pipe end `fd` now.
void drain(int fd, std::string& into) {
  char buf[65536];
  while (sys::waitReadable(fd, 0ms) == 1) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    into.append(buf, size_t(n));
  }
}

// The child of the test below: standard output becomes a pipe nobody reads
// until every thread is done logging (its lines are many times what the
// pipe holds). Exit codes: 0 all well, 3 a logging thread was held up, 4
// the file missed lines, 5 the console was wrong.
[[noreturn]] void logThroughAStalledConsole() {
  constexpr int kThreads = 4, kLines = 5000;
  auto pipe = sys::makePipe();
  if (!pipe) std::_Exit(10);
  const int p[2] = {pipe->read.get(), pipe->write.get()};
  ::dup2(p[1], 1);  // standard output
  std::vector<std::string> file;
  logAttachFile(std::make_unique<MemoryFile>(&file));

  std::atomic<int> finished{0};
  std::vector<std::thread> threads;
  const std::string pad(80, 'x');
  for (int t = 0; t < kThreads; t++)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kLines; i++) logf("t{} line {} {}", t, i, pad);
      finished++;
    });
  const auto end = std::chrono::steady_clock::now() + 60s;
  while (finished < kThreads && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(10ms);
  if (finished < kThreads) {
    std::fprintf(stderr, "held up: %d of %d threads done\n", finished.load(), kThreads);
    std::_Exit(3);
  }
  for (auto& t : threads) t.join();

  // The file: every line, whole.
  size_t whole = 0;
  for (const auto& l : file) whole += l.ends_with(pad + "\n") && l.find('\n') == l.size() - 1;
  if (file.size() != size_t(kThreads * kLines) || whole != file.size()) {
    std::fprintf(stderr, "file: %zu lines, %zu whole\n", file.size(), whole);
    std::_Exit(4);
  }

  // Now the console is read: what was queued comes out, then the count.
  std::string console;
  bool flushed = false;
  while (!flushed && std::chrono::steady_clock::now() < end + 60s) {
    drain(p[0], console);
    flushed = logFlush(1ms);
  }
  drain(p[0], console);
  const std::regex lineRe(R"(\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (?:t(\d) line (\d+) x{80}|(\d+) log lines not shown on the console))");
  std::map<int, int> next;  // per thread: lowest line number still to come
  long shown = 0, notShown = 0, notices = 0;
  size_t pos = 0;
  for (size_t nl; (nl = console.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    std::smatch m;
    const std::string l = console.substr(pos, nl - pos);
    if (!std::regex_match(l, m, lineRe)) {
      std::fprintf(stderr, "not a whole line: %s\n", l.c_str());
      std::_Exit(5);
    }
    if (m[3].matched) {
      notShown += std::stol(m[3]);
      notices++;
      continue;
    }
    const int t = std::stoi(m[1]), i = std::stoi(m[2]);
    if (i < next[t]) {
      std::fprintf(stderr, "out of order: t%d line %d\n", t, i);
      std::_Exit(5);
    }
    next[t] = i + 1;
    shown++;
  }
  if (!flushed || pos != console.size() || notices == 0 || shown + notShown != kThreads * kLines) {
    std::fprintf(stderr, "console: flushed %d, %ld shown, %ld not shown in %ld notices, %zu bytes left\n",
                 int(flushed), shown, notShown, notices, console.size() - pos);
    std::_Exit(5);
  }
  std::_Exit(0);
}

}  // namespace

// In a process of its own (gtest's threadsafe death-test style runs the test
// again there): its standard output is not ours to stall.
TEST(LogConsole, AConsoleNobodyReadsHoldsNoThreadUp) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(logThroughAStalledConsole(), testing::ExitedWithCode(0), "");
}
