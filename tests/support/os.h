// What differs between the systems the tests run on (Linux, and Windows
// under Wine), so that one test source serves both: the environment, Unix
// file modes, and test programs that run themselves in a role (the way
// the tests get a second process that can be killed without warning).
#pragma once

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "errors.h"
#include "paths.h"
#include "sys.h"

namespace nbtest {

#ifdef _WIN32
inline constexpr bool kWindows = true;
#else
inline constexpr bool kWindows = false;
#endif

// Sets the environment variable `name` of this process to `value`, or
// removes it when `value` is null. Not thread-safe (the environment is
// global).
void setEnv(const std::string& name, const char* value);

// The permission bits of `p` (mode & 07777); none where files have no Unix
// modes (Windows: the user's profile folder keeps them private).
std::optional<unsigned> unixMode(const std::filesystem::path& p);
// Expects `p` to have the Unix mode `mode` where files have one.
void expectUnixMode(const std::filesystem::path& p, unsigned mode);
// Changes the mode of `p` (chmod); false where files have no Unix modes.
bool setUnixMode(const std::filesystem::path& p, unsigned mode);
// Whether the tests run as root (never on Windows).
bool runningAsRoot();
// Gives `p` to the user and group `id` (chown, root only); false on Windows.
bool giveToUser(const std::filesystem::path& p, unsigned id);

// Lowers this process's limit of open descriptors to `limit` and opens the
// null device until no descriptor is left: the last one opened (Linux; -1
// on Windows, which has no such limit, or on failure).
int useUpDescriptors(unsigned limit);

// This process's resident memory in KiB (Linux: VmRSS; Windows: the
// working set), or -1 when the system does not tell.
long residentKiB();

// Stop requests as the system delivers them, by code (stop_events.h): on
// Linux the signal is raised; on Windows the console handler runs with the
// matching event, on a thread of its own for SIGTERM (a closed console
// window), which the handler holds while the stop runs as it holds the
// system's. Such threads are joined when the sender goes, so it must
// outlive nothing that the handler waits for: make it before the
// StopRequests.
class StopRequestSender {
 public:
  StopRequestSender() = default;
  ~StopRequestSender();
  StopRequestSender(const StopRequestSender&) = delete;
  StopRequestSender& operator=(const StopRequestSender&) = delete;
  void operator()(int code);

 private:
  std::vector<std::thread> held_;
};
// The death-test predicate for a process ended at once by the request
// `code` (sys::endByRequest): Linux, killed by that signal; Windows, exit
// status 0xC000013A.
std::function<bool(int)> endedByRequest(int code);

// A stream for code that prints to a FILE*, and what was printed there (a
// file in a temporary folder: Windows has no open_memstream).
class CapturedOutput {
 public:
  CapturedOutput();
  ~CapturedOutput();
  CapturedOutput(const CapturedOutput&) = delete;
  CapturedOutput& operator=(const CapturedOutput&) = delete;
  std::FILE* file() const { return f_; }
  // Everything printed so far.
  std::string text();

 private:
  TempDir dir_;
  std::FILE* f_ = nullptr;
};

// Whether the system can answer an HTTP Digest challenge. On Windows the
// HTTP library does Digest through the system's "WDigest" security package,
// which Windows 10 has and Wine lacks; elsewhere always.
bool digestAuthAvailable();

// Roles: this test program started again to run only the test `test`
// (a gtest filter), which finds itself in role `role` (inRole) and skips
// when run without one. `env` holds more variables for it ("NAME=value").
// Its standard output goes to `stdoutFd` (-1: the null device); `fd3` is
// handed over as sys::Process's (Linux).
bool inRole(std::string_view role);
nb::Result<nb::sys::Process> startRole(std::string_view role, std::string_view test,
                                       const std::vector<std::string>& env = {}, int stdoutFd = -1, int fd3 = -1);

// Windows: runs this test program in role `role` as startRole does, but in
// a console of its own (CREATE_NEW_CONSOLE; one the system makes even for
// a parent without a console, as under Wine with its output in a pipe), its
// output to `stdoutFd`, and waits up to `limit` for it to end: its exit
// state. An error on Linux, whose tests reach the real path (signals)
// without it.
nb::Result<nb::sys::ExitState> runRoleInOwnConsole(std::string_view role, std::string_view test, int stdoutFd,
                                                   std::chrono::milliseconds limit);
// Whether this Windows program runs under Wine (false on Linux).
bool underWine();

// Reads the pipe end `fd` until `marker` has come (true) or the writer is
// gone or `limit` passed (false). What was read is appended to `got`.
bool readUntil(int fd, std::string_view marker, std::chrono::milliseconds limit, std::string& got);

}  // namespace nbtest
