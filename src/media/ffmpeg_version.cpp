// Which ffmpeg the bridge runs: its version line, read once at start.
#include "ffmpeg_version.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <functional>

#include <fmt/format.h>

#include "sys.h"

namespace nb {

namespace {

using namespace std::chrono_literals;

constexpr auto kVersionTimeout = 5s;
// `ffmpeg -version` prints a page of build options; the first line is all
// that is used.
constexpr size_t kMaxVersionOutput = 64 * 1024;

// The decimal number at the start of `s` (at most 4 digits), and how many
// characters it took; 0 characters when there is none.
std::pair<int, size_t> leadingNumber(std::string_view s) {
  int v = 0;
  size_t n = 0;
  while (n < s.size() && n < 4 && s[n] >= '0' && s[n] <= '9') v = v * 10 + (s[n++] - '0');
  if (n < s.size() && s[n] >= '0' && s[n] <= '9') return {0, 0};  // five digits or more: not a release
  return {v, n};
}

}  // namespace

std::optional<FFmpegVersion> parseFFmpegVersion(std::string_view line) {
  constexpr std::string_view kLead = "ffmpeg version ";
  if (!line.starts_with(kLead)) return std::nullopt;
  line.remove_prefix(kLead.size());
  std::string_view word = line.substr(0, line.find_first_of(" \t\r\n"));
  if (word.empty()) return std::nullopt;
  FFmpegVersion v;
  v.text = std::string(word);
  // Release tags of the source tree read "n6.1".
  if (word.size() > 1 && word[0] == 'n' && word[1] >= '0' && word[1] <= '9') word.remove_prefix(1);
  auto [major, n] = leadingNumber(word);
  // A release is "major.minor…" (or a bare major); "2023-03-05-git-…" is a date.
  if (n == 0 || major > 99 || (n < word.size() && word[n] != '.' && word[n] != '-')) return v;
  v.major = major;
  if (n + 1 < word.size() && word[n] == '.') {
    auto [minor, m] = leadingNumber(word.substr(n + 1));
    if (m > 0) v.minor = minor;
  }
  return v;
}

Result<FFmpegVersion> readFFmpegVersion(const Ctx& ctx, const std::string& program) {
  auto [vctx, cancel] = withTimeout(ctx, kVersionTimeout);
  CancelOnExit cancelOnExit{cancel};
  auto pipe = sys::makePipe();
  if (!pipe) return fail(pipe.error());
  auto proc = sys::Process::start({.program = program, .args = {"-version"}, .stdoutFd = pipe->write.get()});
  pipe->write.reset();  // end of file for us once the child exits
  if (!proc) return fail(proc.error());
  const sys::Process& child = *proc;
  // Ends a child that hangs, which ends the read below.
  DoneCallback killOnEnd = vctx->onDone([&child] { child.kill(); });
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(pipe->read.get(), buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    if (out.size() < kMaxVersionOutput) out.append(buf, std::min(size_t(n), kMaxVersionOutput - out.size()));
  }
  child.wait();
  killOnEnd.reset();
  std::string_view first(out);
  first = first.substr(0, first.find('\n'));
  if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
  if (first.empty()) return fail(Error::msg("ffmpeg -version: no answer"));
  if (auto v = parseFFmpegVersion(first)) return *v;
  return fail(errorf("ffmpeg -version: unexpected first line \"{}\"", first.substr(0, 120)));
}

std::string_view rtspTimeoutOption(const FFmpegVersion& v) {
  return v.major >= 1 && v.major < 5 ? "-stimeout" : "-timeout";
}

std::string ffmpegVersionLine(const FFmpegVersion& v, const std::string& location) {
  if (v.text.empty()) return fmt::format("ffmpeg {}: its version could not be read", location);
  std::string line = fmt::format("ffmpeg {} ({})", v.text, location);
  if (v.major >= 1 && v.major < 4)
    line += fmt::format(": older than 4.0, which this bridge was never tried with; cameras may not open "
                        "(install ffmpeg 5.1 or newer, or put it next to nadrel-bridge)");
  else if (v.major == 4)
    line += ": older than 5.0, so camera passwords show in the process list to every local account "
            "(install ffmpeg 5.1 or newer, or put it next to nadrel-bridge)";
  return line;
}

}  // namespace nb
