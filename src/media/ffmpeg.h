// The ffmpeg runner.
//
// Every piece of video work (detection frames, the probe, clips, the live
// track) is done by the outside ffmpeg program, run as a child process.
// This module fixes what those callers share:
//   - where ffmpeg is (`ffmpegLocation`, settled once on first use: "ffmpeg"
//     beside the program, then "bin/ffmpeg" beside it, then the PATH search,
//     else the bare name "ffmpeg", so that each start fails as not found),
//     and its version (`ffmpegVersion`, read then too);
//   - `ffmpegCmd`, an owned child bound to a cancellation context: when the
//     context ends before the child exits, the child is killed at once; the
//     child dies with the bridge (see sys.h); it is always reaped;
//   - `rtspInput`, the stream input arguments every caller puts first;
//   - `scaledSize`, the picture size asked of ffmpeg;
//   - `tail`, the last five lines of a child's error output, masked by
//     `redact` (url.h).
// The stream probe (probe.h) is its first user.
//
// Typical use (detection reader):
//   ffmpegCmd cmd(ctx, args);             // args begin with rtspInput(url)
//   tail errs;
//   auto out = cmd.stdoutPipe();          // read end, owned by the caller
//   cmd.setStderr(errs);
//   if (auto st = cmd.start(); !st) ...   // sys::isExecNotFound(st.error())
//   trackChild(cmd);
//   ... read frames from out->get() ...
//   auto st = cmd.wait();                 // "exit status 1", "signal: killed"
//
// Threading: the free functions are pure or read-only after start and safe
// from any thread. A `tail` may be written and read from different threads
// (its own mutex, a leaf, guards the kept lines).
// One `ffmpegCmd` is driven by one owner thread (setup, start, wait,
// destruction); once start() has returned, kill() and pid() may be called
// from any thread, and the context may end on any thread. No exception
// leaves this module's threads, and a thread that cannot be made fails the
// start instead of ending the program. Nothing here logs, except a copy
// thread whose sink threw (it has nobody to hand the error to; the rest of
// that output is dropped). Addresses with credentials travel only as single
// argument entries, never through a shell.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "context.h"
#include "errors.h"
#include "ffmpeg_version.h"
#include "sys.h"
#include "thread_annotations.h"
#include "url.h"

namespace nb {

// ---- ffmpeg location ------------------------------------------------------

// The ffmpeg program every child is started from. Settled on the first call
// (call it once at start) and the same for the rest of the run.
std::string ffmpegLocation();
// Its version (ffmpeg_version.h), read once with the location by running
// it with "-version"; empty text when that failed.
FFmpegVersion ffmpegVersion();
// Tests only: makes `path` the location, and `version` its version, from
// now on (for every child started after the call). Nothing is run.
void setFFmpegLocationForTests(std::string path, FFmpegVersion version = {});
// The search itself: `exeDir`/ffmpeg, then `exeDir`/bin/ffmpeg (regular
// files), then `name` on `pathEnv`, else the bare name "ffmpeg". An empty
// `exeDir` skips the first two.
std::string locateFFmpeg(const std::filesystem::path& exeDir, std::string_view pathEnv);

// ---- masking and error tails ---------------------------------------------

// The last five lines of a child's error output, each masked by `redact`.
// Write never fails and always takes the whole chunk; each chunk is split
// into lines by itself (a "\r" before "\n" is dropped; a final piece without
// "\n" is a line too).
class tail {
 public:
  void Write(std::string_view chunk);
  // The kept lines, oldest first, joined by " | "; empty when none.
  std::string String() const;

 private:
  mutable Mutex mu;
  std::deque<std::string> lines NB_GUARDED_BY(mu);
};

// ---- arguments -----------------------------------------------------------

// What a reader wants of a stream's first seconds.
enum class InputStart {
  // The newest picture as soon as possible (frame readers, live view): the
  // packets ffmpeg reads while it looks at the stream are dropped.
  Newest,
  // Every packet from the start (a clip, which would otherwise begin with a
  // gap of those seconds and hold that much less video).
  Whole,
};

// For InputStart::Newest "-fflags" "nobuffer" "-flags" "low_delay"; then for
// addresses starting with "rtsp" (case-sensitive) "-rtsp_transport" "tcp"
// "-timeout" "10000000" ("-stimeout" for an ffmpeg before 5.0, see
// ffmpeg_version.h), then "-i" address. The first form follows
// ffmpegVersion().
std::vector<std::string> rtspInput(const std::string& address, InputStart start = InputStart::Newest);
std::vector<std::string> rtspInput(const std::string& address, const FFmpegVersion& version,
                                   InputStart start = InputStart::Newest);
// The socket time-out those arguments give ffmpeg: it gives up on a camera
// that sends nothing for this long.
inline constexpr std::chrono::seconds kRTSPSocketTimeout{10};

struct Size {
  int width = 0, height = 0;
  bool operator==(const Size&) const = default;
};
// The size to ask of ffmpeg for a W x H stream within maxW x maxH: never
// enlarged, whole even numbers, at least 2; the maximum when W or H < 1.
Size scaledSize(int w, int h, int maxW, int maxH);

// ---- the child -----------------------------------------------------------

class ffmpegCmd {
 public:
  // ffmpeg with "-hide_banner" "-nostdin" "-loglevel" "error" + args.
  ffmpegCmd(Ctx ctx, std::vector<std::string> args);
  // ffmpeg with exactly `args` (the probe sets its own log level).
  static ffmpegCmd withArgs(Ctx ctx, std::vector<std::string> args);

  ffmpegCmd(ffmpegCmd&&) noexcept;
  ffmpegCmd& operator=(ffmpegCmd&&) noexcept;
  // Kills a child that is still running, waits for it and reaps it.
  ~ffmpegCmd();

  // Children never get a window on this platform; kept for the callers.
  void hideWindow() {}

  // Before start: standard output goes into a pipe whose read end is
  // returned (the caller owns it and reads frames from it).
  Result<Fd> stdoutPipe();
  // Before start: standard error is copied into `t` on a thread of the
  // command until the child closes it; `t` must outlive wait() or the
  // command.
  void setStderr(tail& t);
  // Before start: each chunk of standard error is handed to `sink` (on the
  // command's copy thread).
  void setStderr(std::function<void(std::string_view)> sink);

  // Starts the child. Not found: sys::isExecNotFound(error). A context that
  // already ended, a pipe or the copy thread that cannot be made: an error,
  // and nothing is started.
  Status start();
  // Waits for the child to exit and for its error output to be copied;
  // success for exit status 0, else "exit status N" or "signal: killed".
  Status wait();
  // Kills the child now (SIGKILL); it is still reaped by wait/destruction.
  void kill();

  pid_t pid() const;
  const std::string& path() const;
  // The arguments after the program name.
  const std::vector<std::string>& args() const;

  struct Impl;

 private:
  ffmpegCmd() = default;
  std::unique_ptr<Impl> p_;
};

// The failure code of a start() that failed, as the setup page shows it:
// "ffmpeg_missing" when there is no program to run (sys::isExecNotFound: no
// such file, or one the system refuses to run), else "ffmpeg_start_failed":
// the program is there but no child could be made (out of processes,
// descriptors or memory, or a file that is not a program).
std::string ffmpegStartFailureCode(const Error& e);

// Called by every caller right after a successful start. On Linux children
// already die with the bridge (parent-death signal), so this only keeps the
// call sites of the other platforms.
void trackChild(ffmpegCmd& cmd);

}  // namespace nb
