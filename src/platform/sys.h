// Platform layer: child processes that die with the bridge, the program's
// own folder, the program search path, and opening the browser.
//
// Children. `Process::start` runs a program with an argument vector (never
// through a shell). Every child is created by one spawner thread that lives
// as long as the process, with the parent-death signal set to SIGKILL, so
// every child dies when the bridge dies by any means, kill -9 included. Its
// standard input is /dev/null; standard output and error go to the
// descriptors given, or to /dev/null; no other descriptor of the bridge
// reaches the child, except one the caller hands over as its descriptor 3
// (`Options::fd3`, which the child opens by the name `kChildFd3Path`).
//
// A `Process` owns its child: `wait` blocks until the child exits and reaps
// it; destroying a `Process` whose child was not reaped kills it (SIGKILL)
// and reaps it, so no path leaves a zombie. `kill` may be called from any
// thread at any time, also concurrently with `wait`; it never signals a pid
// after that pid was reaped (no pid-reuse race). All members are safe to call
// from several threads; `wait` may be called more than once (it returns the
// same result).
//
// When a program cannot be found (a bare name not on the search path, or a
// path that names no file), `start` fails with an error for which
// `isExecNotFound` is true; its message is
// `exec: "<program>": executable file not found`. A program the system
// refuses to run (EACCES) counts as not found too, with the message
// `exec: "<program>": permission denied`. Every other failure (out of
// processes or descriptors, a file that is not a program) is a plain error
// "fork/exec <program>: <reason>" or "pipe: <reason>".
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "fd.h"

namespace nb::sys {

// A pipe whose two ends are close-on-exec in this process.
struct Pipe {
  Fd read, write;
};
Result<Pipe> makePipe();

// A file that lives in memory only, holding `content`: it has no name in any
// folder, cannot be changed any more, and is readable only through the
// returned descriptor (close-on-exec) and the copies of it a child is handed
// (`Process::Options::fd3`). Other accounts cannot reach it: a process's
// descriptors are open only to its own user. For what must not be on a
// child's command line, which every account can read.
Result<Fd> memoryFile(std::string_view content);
// The name by which a child opens the descriptor it got as `fd3`.
inline constexpr std::string_view kChildFd3Path = "/dev/fd/3";

// How a child ended.
struct ExitState {
  bool signaled = false;
  int code = 0;    // exit code when !signaled
  int signal = 0;  // signal number when signaled
  bool success() const { return !signaled && code == 0; }
  // "exit status 1", "signal: killed"
  std::string text() const;
};

class Process {
 public:
  struct Options {
    std::string program{};           // a path, or a bare name looked up on PATH
    std::vector<std::string> args{}; // argv[1..]
    int stdoutFd = -1;               // -1: /dev/null; the descriptor is duplicated
    int stderrFd = -1;               // -1: /dev/null; the descriptor is duplicated
    int fd3 = -1;                    // -1: none; else duplicated as the child's descriptor 3
  };

  Process();  // an empty object, not started
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();  // kills and reaps a child that was not reaped

  static Result<Process> start(const Options& opt);

  bool started() const;
  pid_t pid() const;
  // SIGKILL unless the child was already reaped; safe from any thread.
  void kill() const;
  // Blocks until the child exits, reaps it, and tells how it ended.
  ExitState wait() const;
  // True once the child was reaped.
  bool reaped() const;

  struct State;

 private:
  std::shared_ptr<State> s_;
};

// True for the error of starting a program that does not exist or may not
// be run.
bool isExecNotFound(const Error& e);
// The error of starting `program` when it does not exist.
Error execNotFound(std::string_view program);

// The running program's own file (/proc/self/exe), or empty when unknown.
std::filesystem::path executablePath();
// Its folder, or empty when unknown.
std::filesystem::path executableDir();
// Logical processors this process may run on (at least 1).
int logicalProcessors();
// The full path of `name` searched in the folders of `pathEnv` (a PATH
// value, ":"-separated; an empty entry means "."), first executable regular
// file wins; nullopt when none. A name with a "/" is returned as is when it
// is an executable file.
std::optional<std::string> lookPath(std::string_view name, std::string_view pathEnv);
std::optional<std::string> lookPath(std::string_view name);  // with $PATH

// Names the calling thread (as process lists show it; at most 15 bytes are
// kept). Failures are ignored.
void nameThisThread(const char* name);

// Opens `address` in the user's default browser through xdg-open: the
// address is one argument, the helper is not waited for (it is reaped by the
// system), and every error is ignored.
void openBrowser(const std::string& address);

}  // namespace nb::sys
