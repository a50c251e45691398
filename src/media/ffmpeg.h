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
//   - `hideInputAddress`: no camera password on a child's command line,
//     which every account of the machine can read (ps, /proc/PID/cmdline);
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
// that output is dropped). Addresses with credentials never reach a child's
// command line (see hideInputAddress) and never go through a shell.
#pragma once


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

// ---- credentials off the command line ---------------------------------------

// A child's command line is open to every account of the machine. So an
// input address with credentials ("-i" "rtsp://user:pass@host/...", as
// rtspInput makes it) is handed over as an ffconcat list that the child
// opens by name, made from `list` by the runner as a sys::PrivateInput
// (Linux: a memory file the child reads as its descriptor 3, nothing on
// disk; Windows: a file in the user's temporary folder, removed when the
// child has ended):
//   "-protocol_whitelist" kHiddenInputProtocols "-f" "concat" "-safe" "0"
//   "-i" <its name> ("/dev/fd/3" on Linux; args() show
//   sys::kPrivateInputName until the child starts)
// takes the place of "-i" address, and the list holds the address and the
// input's stream options as "option" lines: "-rtsp_transport", "-timeout"
// and "-stimeout" move there (the list reader has no such options);
// "-probesize", "-analyzeduration" and "-fflags" are copied there (they
// count for both readers). The options looked at are those of that input:
// after the previous input, or from the start. ffmpeg reports the camera's
// replies ("method DESCRIBE failed: 401 Unauthorized") and network errors
// through the list as it does without it, and the stream starts as fast.
// Tried with 5.1 (Debian 12) and 7.0.2 (static build); `-/i file` does not
// exist in any release ("-i" is not an option whose value can come from a
// file).
//
// nullopt when no input has credentials, or for an ffmpeg release before
// 5.0, whose lists know no "option" lines: there the address stays on the
// command line (README, "Camera passwords"). An error for a second input
// with credentials (there is one private input) or an address with a line
// break (the list is read line by line).
struct HiddenInput {
  std::vector<std::string> args;  // the child's arguments, without credentials
  std::string list;               // what the child reads as its private input
};
Result<std::optional<HiddenInput>> hideInputAddress(const std::vector<std::string>& args,
                                                    const FFmpegVersion& version);
inline constexpr std::string_view kHiddenInputProtocols =
    "file,crypto,data,rtsp,rtsps,rtp,srtp,tcp,tls,udp,http,https,httpproxy";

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
  // An input address with credentials is taken off the command line
  // (hideInputAddress, for ffmpegVersion()); args() are the child's.
  ffmpegCmd(Ctx ctx, std::vector<std::string> args);
  // ffmpeg with exactly `args` (the probe sets its own log level), with the
  // same hiding.
  static ffmpegCmd withArgs(Ctx ctx, std::vector<std::string> args);

  ffmpegCmd(ffmpegCmd&&) noexcept;
  ffmpegCmd& operator=(ffmpegCmd&&) noexcept;
  // Kills a child that is still running, waits for it and reaps it.
  ~ffmpegCmd();

  // Children never get a window (sys::Process creates them without one on
  // Windows); kept for the callers.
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
  // already ended, a pipe, the copy thread or the list of a hidden address
  // that cannot be made, arguments hideInputAddress refused: an error, and
  // nothing is started.
  Status start();
  // Waits for the child to exit and for its error output to be copied;
  // success for exit status 0, else "exit status N" or "signal: killed".
  Status wait();
  // Kills the child now (SIGKILL); it is still reaped by wait/destruction.
  void kill();

  int pid() const;
  const std::string& path() const;
  // The arguments after the program name, as the child gets them.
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
