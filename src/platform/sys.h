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
//
// Windows (platform/windows/sys_windows.cpp): every child is created with
// CreateProcessW, suspended, placed in one job object of the process whose
// last handle closing kills every process in it (the system closes it when
// the bridge ends, by any means), then resumed. Children get no console
// window (CREATE_NO_WINDOW) and inherit only the three handles given to
// them (a handle list), the null device standing in for /dev/null. `kill`
// terminates the child; a child we killed reads as "signal: killed", as on
// Linux, so callers need not tell the systems apart. The process handle is
// kept until the Process goes, so `kill` never reaches another process.
// Program names: `lookPath` splits PATH at ";" and tries each extension of
// PATHEXT for a name without one; `openBrowser` runs
// `rundll32 url.dll,FileProtocolHandler <address>` from the system folder.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"
#include "fd.h"

namespace nb::sys {

// A pipe whose two ends are close-on-exec in this process.
struct Pipe {
  Fd read, write;
};
Result<Pipe> makePipe();

// Asks that the pipe behind `fd` hold `bytes` (best effort, up to the
// system's limit; nothing where the size is fixed when the pipe is made).
void widenPipe(int fd, size_t bytes);
// Waits until the pipe's read end `fd` has data or its writers are gone
// (1), `wait` passed (0), or it failed (-1, errno set). It takes nothing out
// of the pipe. One thread at a time waits on or reads a read end (on
// Windows, makePipe's read end is waited on with overlapped I/O, which a
// second reader at the same time would confuse); then the wait sleeps until
// the system wakes it, on both systems.
int waitReadable(int fd, std::chrono::milliseconds wait);

// Text for a child that must not be on its command line, which every
// account of the machine can read: the child opens it by `name()`, and no
// other account can read it.
// Linux: a file that lives in memory only (no name in any folder, sealed
// against change), handed to the child as its descriptor 3 (`fd()` for
// `Process::Options::fd3`); its name is "/dev/fd/3". A process's
// descriptors are open only to its own user.
// Windows: a new file in the user's temporary folder (inside the user's
// profile, which only the user, the system and administrators may read),
// under a random name, opened by the child by its full path, held by this
// object (files.h's createHeldFile) and removed when it is destroyed;
// `fd()` is -1. Files that a killed bridge left there are removed by the
// next `make` once 10 s old and no longer held.
class PrivateInput {
 public:
  PrivateInput() = default;
  PrivateInput(PrivateInput&& o) noexcept
      : fd_(std::move(o.fd_)), hold_(std::move(o.hold_)), name_(std::exchange(o.name_, {})) {}
  PrivateInput& operator=(PrivateInput&&) noexcept;
  ~PrivateInput();
  // Errors read "private input: <reason>".
  static Result<PrivateInput> make(std::string_view content);
  const std::string& name() const { return name_; }
  int fd() const { return fd_.get(); }

 private:
  void remove();
  Fd fd_;
  Fd hold_;  // Windows: the file's hold, until it is removed
  std::string name_;
};
// What a child's arguments hold in place of a PrivateInput's name until it
// is made (the name itself on Linux).
extern const std::string_view kPrivateInputName;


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
                                     // (PrivateInput::fd; Linux only)
  };

  Process();  // an empty object, not started
  Process(Process&&) noexcept;
  Process& operator=(Process&&) noexcept;
  ~Process();  // kills and reaps a child that was not reaped

  static Result<Process> start(const Options& opt);

  bool started() const;
  int pid() const;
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

// The error of starting `program` when the system refuses to run it.
Error execRefused(std::string_view program);

// What a program's file name ends with: "" on Linux, ".exe" on Windows.
extern const std::string_view kProgramSuffix;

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

// The program's arguments as UTF-8, argv[0] first (Windows: from the wide
// command line, not the ANSI code page's `argv`).
std::vector<std::string> programArgs(int argc, char** argv);
// An environment variable's value as UTF-8; nullopt when it is not set.
std::optional<std::string> getEnv(const char* name);
// The console shows UTF-8 text as written (Windows: its output code page
// becomes UTF-8; nothing on Linux).
void useUTF8Console();

// Names the calling thread (as process lists show it; at most 15 bytes are
// kept). Failures are ignored.
void nameThisThread(const char* name);

// Opens `address` in the user's default browser through xdg-open: the
// address is one argument, the helper is not waited for (it is reaped by the
// system), and every error is ignored.
void openBrowser(const std::string& address);

}  // namespace nb::sys
