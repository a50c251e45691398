#include "os.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#ifdef _WIN32
#define SECURITY_WIN32
#include <windows.h>
#include <security.h>
#else
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#endif
#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include "files.h"
#include "stop_events.h"

namespace nbtest {

namespace {

constexpr const char* kRoleVar = "NB_TEST_ROLE";

}  // namespace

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
  return static_cast<unsigned>(st.st_mode & 07777);
}

void expectUnixMode(const std::filesystem::path& p, unsigned mode) {
  if constexpr (kWindows) return;
  auto m = unixMode(p);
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
  return ::chown(p.c_str(), id, id) == 0;
#endif
}

int useUpDescriptors(unsigned limit) {
#ifdef _WIN32
  return -1;
#else
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  rl.rlim_cur = limit;
  if (::setrlimit(RLIMIT_NOFILE, &rl) != 0) return -1;
  int last = -1;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) last = fd;
  return last;
#endif
}

StopRequestSender::~StopRequestSender() {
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
  return [code](int status) { return WIFSIGNALED(status) && WTERMSIG(status) == code; };
#endif
}

CapturedOutput::CapturedOutput() : f_(std::fopen((dir_ / "output").string().c_str(), "w+b")) {}

CapturedOutput::~CapturedOutput() {
  if (f_) std::fclose(f_);
}

std::string CapturedOutput::text() {
  if (!f_) return "(no file for the output)";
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
  return r && role == r;
}

nb::Result<nb::sys::Process> startRole(std::string_view role, std::string_view test,
                                       const std::vector<std::string>& env, int stdoutFd, int fd3) {
  // The child inherits the environment as it is when it starts: set, start,
  // put back.
  std::vector<std::pair<std::string, std::optional<std::string>>> saved;
  auto set = [&](const std::string& name, const std::string& value) {
    const char* old = std::getenv(name.c_str());
    saved.emplace_back(name, old ? std::optional<std::string>(old) : std::nullopt);
    setEnv(name, value.c_str());
  };
  set(kRoleVar, std::string(role));
  for (const auto& e : env) {
    auto eq = e.find('=');
    set(e.substr(0, eq), eq == std::string::npos ? "" : e.substr(eq + 1));
  }
  auto p = nb::sys::Process::start({.program = nb::pathText(nb::sys::executablePath()),
                                    .args = {"--gtest_filter=" + std::string(test)},
                                    .stdoutFd = stdoutFd,
                                    .fd3 = fd3});
  for (auto it = saved.rbegin(); it != saved.rend(); ++it) setEnv(it->first, it->second ? it->second->c_str() : nullptr);
  return p;
}

bool readUntil(int fd, std::string_view marker, std::chrono::milliseconds limit, std::string& got) {
  const auto until = std::chrono::steady_clock::now() + limit;
  char buf[4096];
  while (got.find(marker) == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    int r = nb::sys::waitReadable(fd, left);
    if (r < 0) return false;
    if (r == 0) continue;
    auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

}  // namespace nbtest
