/*
 * Hides the differences between Windows and Unix from the tests, and runs the test program again
 * as a child in a named role. Starting a role puts its name into the environment and passes a
 * gtest filter for one test; in the child, inRole() tells that test which part to play. The
 * parent's environment is changed only while the child starts. Where a system lacks a feature, the
 * helpers return false, -1 or no value, or do nothing, so a test can tell or skip.
 */
#include "os.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#define SECURITY_WIN32
#include <windows.h>
#include <security.h>
#include <psapi.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>

#include "files.h"
#include "stop_events.h"

namespace nbtest {

namespace {

constexpr const char* kRoleVar = "NB_TEST_ROLE";

}  // namespace

// A null value removes the variable, which is how EnvForChild puts back one that was not set
// before.
void setEnv(const std::string& name, const char* value) {
#ifdef _WIN32
  // An empty value removes the variable there; none is set empty by a test.
  ::_putenv_s(name.c_str(), value ? value : "");
#else
  if (value)
    ::setenv(name.c_str(), value, 1);
  else
    ::unsetenv(name.c_str());
#endif
}

std::optional<unsigned> unixMode(const std::filesystem::path& p) {
  if constexpr (kWindows) return std::nullopt;
  struct stat st {};
  if (::stat(p.string().c_str(), &st) != 0) return std::nullopt;
  // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits: a
  // regular file's 0100644 becomes 0644. stat follows symbolic links, so the mode is that of the
  // target.
  return static_cast<unsigned>(st.st_mode & 07777);
}

void expectUnixMode(const std::filesystem::path& p, unsigned mode) {
  if constexpr (kWindows) return;
  auto m = unixMode(p);
  // ASSERT_TRUE returns from this helper only, so the calling test goes on after the failure. It
  // also needs the function to return void.
  ASSERT_TRUE(m.has_value()) << p;
  EXPECT_EQ(*m, mode) << p << ": mode 0" << std::oct << *m << ", want 0" << mode;
}

bool setUnixMode(const std::filesystem::path& p, unsigned mode) {
#ifdef _WIN32
  return false;
#else
  return ::chmod(p.c_str(), mode) == 0;
#endif
}

bool runningAsRoot() {
#ifdef _WIN32
  return false;
#else
  return ::geteuid() == 0;
#endif
}

bool giveToUser(const std::filesystem::path& p, unsigned id) {
#ifdef _WIN32
  return false;
#else
  // The one id serves as both user and group. Giving a file away normally takes root, so expect
  // false otherwise.
  return ::chown(p.c_str(), id, id) == 0;
#endif
}

int useUpDescriptors(unsigned limit) {
#ifdef _WIN32
  return -1;
#else
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  // Lowers only the soft limit, and for the whole process. Neither the limit nor the descriptors
  // opened below are given back here.
  rl.rlim_cur = limit;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  int last = -1;
  // open() takes the lowest free number, so the last success is the highest of those opened: with
  // a limit of 64 it is usually 63. Closing the returned descriptor makes room for exactly one
  // more. The result is -1 if not even one could be opened.
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) last = fd;
  return last;
#endif
}

long residentKiB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS pmc{};
  pmc.cb = sizeof pmc;
  if (!::GetProcessMemoryInfo(::GetCurrentProcess(), &pmc, sizeof pmc)) return -1;
  return long(pmc.WorkingSetSize / 1024);
#else
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  return -1;
#endif
}

StopRequestSender::~StopRequestSender() {
  // Waits for each request sent from a thread of its own. Destroying a std::thread that is still
  // joinable would end the program.
  for (auto& t : held_) t.join();
}

void StopRequestSender::operator()(int code) {
  if (kWindows && code == SIGTERM) {
    held_.emplace_back([code] { nb::sys::requestForTests(code); });
    // Its request is queued before the next one is sent.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    return;
  }
  nb::sys::requestForTests(code);
}

std::function<bool(int)> endedByRequest(int code) {
#ifdef _WIN32
  return [](int status) { return static_cast<unsigned>(status) == 0xC000013Au; };
#else
  // Matches only a process killed by that very signal. One that catches it and exits by itself
  // does not match, whatever its exit code.
  return [code](int status) { return WIFSIGNALED(status) && WTERMSIG(status) == code; };
#endif
}

CapturedOutput::CapturedOutput() : f_(std::fopen((dir_ / "output").string().c_str(), "w+b")) {}

CapturedOutput::~CapturedOutput() {
  if (f_) std::fclose(f_);
}

std::string CapturedOutput::text() {
  if (!f_) return "(no file for the output)";
  // Flushes what this stream still buffers, then reads from the start. The reading leaves the
  // position at the end of the file, so later writes through the stream append and the next call
  // returns everything again.
  std::fflush(f_);
  std::rewind(f_);
  std::string out;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f_)) > 0;) out.append(buf, n);
  return out;
}

bool digestAuthAvailable() {
#ifdef _WIN32
  PSecPkgInfoA info = nullptr;
  if (::QuerySecurityPackageInfoA(const_cast<char*>("WDigest"), &info) != SEC_E_OK) return false;
  ::FreeContextBuffer(info);
#endif
  return true;
}

bool inRole(std::string_view role) {
  const char* r = std::getenv(kRoleVar);
  // An unset variable means no role, so a normal test run gets false for each role.
  return r && role == r;
}

namespace {

// The environment with `env` ("NAME=value") set while it lives, as it was
// afterwards: a child inherits it as it is when it starts.
class EnvForChild {
 public:
  explicit EnvForChild(const std::vector<std::string>& env) {
    for (const auto& e : env) {
      auto eq = e.find('=');
      // The name is copied and the old value saved before setEnv, because changing the environment
      // may invalidate the pointer from getenv. An entry without "=" counts as a name with an
      // empty value.
      const std::string name = e.substr(0, eq);
      const char* old = std::getenv(name.c_str());
      saved_.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
      setEnv(name, eq == std::string::npos ? "" : e.substr(eq + 1).c_str());
    }
  }
  ~EnvForChild() {
    // Goes backwards so that a name given twice ends at its first value. With A=1 and A=2, the
    // saved values are the original and "1"; undoing them in reverse puts back "1" and then the
    // original.
    for (auto it = saved_.rbegin(); it != saved_.rend(); ++it)
      setEnv(it->first, it->second ? it->second->c_str() : nullptr);
  }
  EnvForChild(const EnvForChild&) = delete;
  EnvForChild& operator=(const EnvForChild&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

std::vector<std::string> roleEnv(std::string_view role, const std::vector<std::string>& env) {
  std::vector<std::string> all{std::string(kRoleVar) + "=" + std::string(role)};
  // The caller's entries follow the role, so they are set after it and would win if one used the
  // same name.
  all.insert(all.end(), env.begin(), env.end());
  return all;
}

}  // namespace

nb::Result<nb::sys::Process> startRole(std::string_view role, std::string_view test,
                                       const std::vector<std::string>& env, int stdoutFd, int fd3) {
  // Must live until start() has returned, since the child takes the environment as it is at that
  // moment. The parent's variables are back when this function returns.
  EnvForChild set(roleEnv(role, env));
  return nb::sys::Process::start({.program = nb::pathText(nb::sys::executablePath()),
                                  .args = {"--gtest_filter=" + std::string(test)},
                                  .stdoutFd = stdoutFd,
                                  .fd3 = fd3});
}

nb::Result<nb::sys::ExitState> runRoleInOwnConsole(std::string_view role, std::string_view test, int stdoutFd,
                                                   std::chrono::milliseconds limit) {
#ifdef _WIN32
  EnvForChild set(roleEnv(role, {}));
  const std::wstring program = nb::sys::executablePath().wstring();
  // The program path is quoted because it may contain blanks. CreateProcessW may write to the
  // command line, which is why it is a modifiable string.
  std::wstring cmd = L"\"" + program + L"\" --gtest_filter=";
  for (char c : test) cmd += wchar_t(c);  // a gtest filter: ASCII
  HANDLE out = reinterpret_cast<HANDLE>(::_get_osfhandle(stdoutFd));
  // A child inherits only handles marked inheritable, so it gets a duplicate made with that flag.
  // The parent closes its copy right after the start.
  HANDLE inheritedOut = nullptr;
  if (out == INVALID_HANDLE_VALUE ||
      !::DuplicateHandle(::GetCurrentProcess(), out, ::GetCurrentProcess(), &inheritedOut, 0, TRUE, DUPLICATE_SAME_ACCESS))
    return nb::fail(nb::Error::msg("no output handle for the child"));
  STARTUPINFOW si{};
  si.cb = sizeof si;
  si.dwFlags = STARTF_USESTDHANDLES;
  si.hStdOutput = inheritedOut;
  si.hStdError = inheritedOut;
  PROCESS_INFORMATION pi{};
  const BOOL started = ::CreateProcessW(program.c_str(), cmd.data(), nullptr, nullptr, TRUE, CREATE_NEW_CONSOLE, nullptr,
                                        nullptr, &si, &pi);
  // Read before CloseHandle, which could overwrite the thread's last error.
  const DWORD startError = ::GetLastError();
  ::CloseHandle(inheritedOut);
  if (!started) return nb::fail(nb::errorf("CreateProcess with a console of its own: error {}", startError));
  ::CloseHandle(pi.hThread);
  nb::sys::ExitState st;
  // On a timeout the child is killed and then waited for, so none is left running when the error
  // is returned.
  if (::WaitForSingleObject(pi.hProcess, DWORD(limit.count())) != WAIT_OBJECT_0) {
    ::TerminateProcess(pi.hProcess, 137);
    ::WaitForSingleObject(pi.hProcess, INFINITE);
    ::CloseHandle(pi.hProcess);
    return nb::fail(nb::Error::msg("the child in its own console did not end in time"));
  }
  DWORD code = 0;
  ::GetExitCodeProcess(pi.hProcess, &code);
  ::CloseHandle(pi.hProcess);
  st.code = int(code);
  return st;
#else
  (void)role, (void)test, (void)stdoutFd, (void)limit;
  return nb::fail(nb::Error::msg("no consoles of their own on this system"));
#endif
}

bool underWine() {
#ifdef _WIN32
  // Wine's own ntdll exports this function and the one in Windows does not.
  return ::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr;
#else
  return false;
#endif
}

bool readUntil(int fd, std::string_view marker, std::chrono::milliseconds limit, std::string& got) {
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  // Searches all of `got`, so a marker split over two reads is found, and one already there from
  // an earlier call returns at once without reading. Bytes after the marker stay in `got` for the
  // next call.
  while (got.find(marker) == std::string::npos) {
    // The limit covers the whole wait, not each read, so output that keeps coming without the
    // marker cannot extend it.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int r = nb::sys::waitReadable(fd, left);
    if (r < 0) return false;
    if (r == 0) continue;
    auto n = ::read(fd, buf, sizeof buf);
    // The other end has closed or the read failed. What did arrive is still in `got` for the
    // failure message.
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace nbtest
