// Small helpers shared by the tests and benchmarks: file text, the ffmpeg
// location for one test, this process's children and threads, and captured
// log lines.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "ffmpeg_version.h"
#include "scoped_env.h"

namespace nbtest {

// The whole content of a file; empty when it cannot be read.
std::string readFile(const std::filesystem::path& p);

// Makes `path` the ffmpeg location (and `version` its version) while it
// lives, then puts the old ones back.
class FFmpegLocationOverride {
 public:
  explicit FFmpegLocationOverride(std::string path, nb::FFmpegVersion version = {});
  ~FFmpegLocationOverride();
  FFmpegLocationOverride(const FFmpegLocationOverride&) = delete;
  FFmpegLocationOverride& operator=(const FFmpegLocationOverride&) = delete;

 private:
  std::string saved_;
  nb::FFmpegVersion savedVersion_;
};

// The fake ffmpeg (tests/helpers/fake_ffmpeg.cpp, the same program on
// every system) as the ffmpeg location while it lives: it writes
// `stderrText` to its standard error ("{args}" in it: its arguments) and
// exits with `exitCode`.
class FakeFFmpeg {
 public:
  FakeFFmpeg(const std::string& stderrText, int exitCode);

 private:
  ScopedEnv text_, exit_;
  FFmpegLocationOverride location_;
};

// The ffmpeg children of this process that are still there.
std::vector<pid_t> ffmpegChildren();

// Starts an ffmpeg child with `args`, reads `pictures` pictures of
// `pictureBytes` each from its output (within 20 s each), then counts the
// child's threads (from /proc) and ends it. `error` is empty on success and
// says what failed otherwise (with the child's error output).
struct ChildThreads {
  size_t threads = 0;
  std::string error;
};
ChildThreads ffmpegThreadsWhileReading(const std::vector<std::string>& args, size_t pictureBytes, int pictures);

// How many threads of this process have this name (as /proc shows it,
// at most 15 characters).
int threadsNamed(std::string_view name);

// Captures every log line while it lives (instead of printing them).
class LogLines {
 public:
  LogLines();
  ~LogLines();
  LogLines(const LogLines&) = delete;
  LogLines& operator=(const LogLines&) = delete;

  std::vector<std::string> all() const;
  // The lines that contain `needle`, and how many there are.
  std::vector<std::string> matching(std::string_view needle) const;
  size_t count(std::string_view needle) const { return matching(needle).size(); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// Writes `text` to `p` (folders made as needed) as a program its owner can run.
void writeExecutable(const std::filesystem::path& p, const std::string& text);

}  // namespace nbtest

// Ends the current test as failed when a piece that scripts/setup.sh installs
// (a test peer, a runtime library, the shared test material) is missing: a
// test never passes by skipping what it is there to check. For TEST bodies
// and SetUp.
// True in a build with a sanitizer: its runtime needs descriptors and address
// space of its own, so tests that take all of either away cannot run there.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define NB_SANITIZED_BUILD 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define NB_SANITIZED_BUILD 1
#endif
#endif
#ifndef NB_SANITIZED_BUILD
#define NB_SANITIZED_BUILD 0
#endif

#define NB_REQUIRE_PIECE(present, why)                                                    \
  if (present) {                                                                          \
  } else                                                                                  \
    GTEST_FAIL() << "missing test piece (bash scripts/setup.sh installs it): " << why

