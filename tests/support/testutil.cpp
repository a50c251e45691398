/*
 * Gives tests a view of their own process and control over the ffmpeg it uses. Children and
 * threads are counted by reading /proc through readFile, where an entry that vanishes meanwhile
 * reads as empty text. The override and capture classes change global state in their constructors
 * and undo it in their destructors, so their lifetimes must nest.
 */
#include "testutil.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "ffmpeg.h"
#include "files.h"
#include "log.h"
#include "paths.h"
#include "pipeline.h"

namespace nbtest {

std::string readFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  // Reads to the end instead of asking for the size first, as files under /proc report a size of
  // 0.
  ss << in.rdbuf();
  return ss.str();
}

FFmpegLocationOverride::FFmpegLocationOverride(std::string path, nb::FFmpegVersion version)
    : saved_(nb::ffmpegLocation()), savedVersion_(nb::ffmpegVersion()) {
  nb::setFFmpegLocationForTests(std::move(path), std::move(version));
}
FFmpegLocationOverride::~FFmpegLocationOverride() { nb::setFFmpegLocationForTests(saved_, savedVersion_); }

// Members are destroyed in reverse, so the old ffmpeg location is back before the two variables
// are restored.
FakeFFmpeg::FakeFFmpeg(const std::string& stderrText, int exitCode)
    : text_("NB_FAKE_FFMPEG_STDERR", stderrText),
      exit_("NB_FAKE_FFMPEG_EXIT", std::to_string(exitCode)),
      location_(nb::pathText(helperProgram("fake_ffmpeg"))) {}

std::vector<pid_t> ffmpegChildren() {
  std::vector<pid_t> out;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc", ec)) {
    auto name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = readFile(e.path() / "stat");
    // The line looks like "123 (ffmpeg) S 77 ...". The name may itself hold spaces or parentheses,
    // so it ends at the last ')', and the state and parent id start two characters after that.
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close + 2 >= stat.size()) continue;
    auto comm = stat.substr(open + 1, close - open - 1);
    char state = 0;
    int ppid = 0;
    if (std::sscanf(stat.c_str() + close + 2, "%c %d", &state, &ppid) != 2) continue;
    // The state is not looked at, so a child that has exited but was not waited for still counts.
    if (ppid == ::getpid() && comm.starts_with("ffmpeg")) out.push_back(std::stoi(name));
  }
  return out;
}

ChildThreads ffmpegThreadsWhileReading(const std::vector<std::string>& args, size_t pictureBytes, int pictures) {
  ChildThreads r;
  auto [ctx, cancel] = nb::withTimeout(nb::background(), std::chrono::seconds(30));
  nb::ffmpegCmd cmd(ctx, args);
  nb::tail errs;
  auto out = cmd.stdoutPipe();
  if (!out) return {0, out.error().message()};
  cmd.setStderr(errs);
  if (auto st = cmd.start(); !st) return {0, st.error().message()};
  nb::trackChild(cmd);
  std::vector<uint8_t> picture(pictureBytes);
  for (int n = 0; n < pictures && r.error.empty(); ++n) {
    // Each picture may take 20 s, but the context limits the whole run to 30 s.
    if (auto st = nb::readFrame(out->get(), picture, nb::Clock::now() + std::chrono::seconds(20), [] {}); !st)
      r.error = st.error().message() + ": " + errs.String();
  }
  std::error_code ec;
  // Counted while the child still runs, since its /proc entries go once it is ended and waited
  // for; after a read error the count may be too low.
  for ([[maybe_unused]] auto& t :
       std::filesystem::directory_iterator("/proc/" + std::to_string(cmd.pid()) + "/task", ec))
    r.threads++;
  cancel();
  (void)cmd.wait();
  return r;
}

int threadsNamed(std::string_view name) {
  int n = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::string comm = readFile(e.path() / "comm");
    if (!comm.empty() && comm.back() == '\n') comm.pop_back();
    n += comm == name;
  }
  return n;
}

LogLines::LogLines() {
  // Lines may come from several threads, hence the lock. The destructor clears the capture rather
  // than restoring an earlier one, so only one LogLines may live at a time.
  nb::logCapture([this](std::string_view l) {
    std::lock_guard lock(mu_);
    lines_.emplace_back(l);
  });
}
LogLines::~LogLines() { nb::logCapture(nullptr); }

std::vector<std::string> LogLines::all() const {
  std::lock_guard lock(mu_);
  return lines_;
}

std::vector<std::string> LogLines::matching(std::string_view needle) const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (auto& l : lines_)
    if (l.find(needle) != std::string::npos) out.push_back(l);
  return out;
}

void writeExecutable(const std::filesystem::path& p, const std::string& text) {
  std::filesystem::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the text is written out before
  // the file becomes executable.
  std::ofstream(p) << text;
  std::filesystem::permissions(p, std::filesystem::perms::owner_all);
}

}  // namespace nbtest
