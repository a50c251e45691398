// The platform layer as a whole, on every system it is built for (Linux, and
// Windows under Wine): sealing, children that die with the bridge, stop
// requests, and a data folder whose name is not ASCII.
#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#endif
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "base64.h"
#include "fd.h"
#include "files.h"
#include "seal.h"
#include "stop.h"
#include "sys.h"

namespace nb {
namespace {

using namespace std::chrono_literals;

// ---- sealing --------------------------------------------------------------

TEST(PlatformSeal, RoundTripAndWhatMustNotUnseal) {
  const std::string secret = "camera pass: رمز-۱۲۳ \x01\xff";
  std::string sealed = seal(secret);
  ASSERT_FALSE(sealed.empty());
  EXPECT_EQ(unseal(sealed), secret);
  EXPECT_NE(seal(secret), sealed);  // a fresh seal each time

  // What another program of this user sealed (other associated bytes), and
  // damaged seals, give nothing.
  auto other = protectWith(secret, "another-program!");
  ASSERT_TRUE(other.has_value()) << other.error().message();
  EXPECT_FALSE(unprotect(*other).has_value());
  auto raw = protect(secret);
  ASSERT_TRUE(raw.has_value());
  // A byte of the sealed text itself and of its check at the end.
  std::string flipped = *raw, flippedEnd = *raw;
  flipped[flipped.size() - 30] ^= 0x20;
  flippedEnd[flippedEnd.size() - 1] ^= 0x20;
  std::string cut = raw->substr(0, raw->size() - 1);
  struct Case {
    const char* what;
    std::string text;
  };
  for (const auto& c : {Case{"other program", base64Encode(*other)}, Case{"a flipped byte", base64Encode(flipped)},
                        Case{"a flipped last byte", base64Encode(flippedEnd)},
                        Case{"cut short", base64Encode(cut)}, Case{"not Base64", "%%%"}})
    EXPECT_EQ(unseal(c.text), "") << c.what;
}

// ---- children die with the bridge ---------------------------------------------

// This test program runs itself in roles: a "parent" that starts a
// long-running child (this program again, as a "sleeper"), prints the
// child's id and waits to be killed.
constexpr const char* kRoleVar = "NB_PLATFORM_TEST_ROLE";

void setRole(const char* role) {
#ifdef _WIN32
  ::_putenv_s(kRoleVar, role);
#else
  ::setenv(kRoleVar, role, 1);
#endif
}

bool inRole(std::string_view role) {
  const char* r = std::getenv(kRoleVar);
  return r && role == r;
}

Result<sys::Process> startSelf(const char* role, const char* test, int stdoutFd) {
  setRole(role);
  auto p = sys::Process::start({.program = sys::executablePath().string(),
                                .args = {std::string("--gtest_filter=") + test},
                                .stdoutFd = stdoutFd});
  setRole("");
  return p;
}

bool processGone(int pid) {
#ifdef _WIN32
  HANDLE h = ::OpenProcess(SYNCHRONIZE, FALSE, DWORD(pid));
  if (!h) return true;
  bool gone = ::WaitForSingleObject(h, 0) == WAIT_OBJECT_0;
  ::CloseHandle(h);
  return gone;
#else
  // Ended and waiting for its new parent to reap it counts as gone.
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(f, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && line.size() > close + 2 && line[close + 2] == 'Z';
#endif
}

TEST(PlatformRoles, Sleeper) {
  if (!inRole("sleeper")) GTEST_SKIP() << "a role of ChildrenDieWithTheBridge";
  std::this_thread::sleep_for(60s);
}

TEST(PlatformRoles, Parent) {
  if (!inRole("parent")) GTEST_SKIP() << "a role of ChildrenDieWithTheBridge";
  auto child = startSelf("sleeper", "PlatformRoles.Sleeper", -1);
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::cout << "child " << child->pid() << std::endl;
  std::this_thread::sleep_for(60s);
}

TEST(PlatformChildren, ChildrenDieWithTheBridgeKilledWithoutWarning) {
  auto out = sys::makePipe();
  ASSERT_TRUE(out.has_value());
  auto parent = startSelf("parent", "PlatformRoles.Parent", out->write.get());
  ASSERT_TRUE(parent.has_value()) << parent.error().message();
  out->write.reset();
  // The parent's output up to the child's id.
  std::string got;
  char buf[256];
  int pid = -1;
  const auto until = std::chrono::steady_clock::now() + 30s;
  while (pid < 0 && std::chrono::steady_clock::now() < until) {
    if (sys::waitReadable(out->read.get(), 100ms) <= 0) continue;
    auto n = ::read(out->read.get(), buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, size_t(n));
    if (auto at = got.find("child "); at != std::string::npos && got.find('\n', at) != std::string::npos)
      pid = std::atoi(got.c_str() + at + 6);
  }
  ASSERT_GT(pid, 0) << got;
  EXPECT_FALSE(processGone(pid));
  parent->kill();  // no chance to clean up: SIGKILL, TerminateProcess
  EXPECT_EQ(parent->wait().text(), "signal: killed");
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!processGone(pid) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(50ms);
  EXPECT_TRUE(processGone(pid)) << "child " << pid << " outlived its parent";
}

// ---- stop requests ------------------------------------------------------------

// What the system sends when the user presses Ctrl+Break (Windows) or
// Ctrl+C (Linux) in the program's console. A test process with no console
// to send it through (Wine with its output in a pipe) gets it through the
// same handler directly.
void sendInterrupt() {
#ifdef _WIN32
  if (::GenerateConsoleCtrlEvent(CTRL_BREAK_EVENT, 0)) return;
  std::cout << "no console event (error " << ::GetLastError() << "): the handler is called directly\n";
#endif
  sys::interruptForTests();
}

TEST(PlatformStop, AConsoleInterruptIsAnOrderlyStopRequest) {
  StopRequests requests;
  sendInterrupt();
  EXPECT_EQ(requests.next(5s), 2);  // SIGINT's code on every system
  bool stopped = false;
  stopWithin(requests, 5s, [&] { stopped = true; });
  EXPECT_TRUE(stopped);
  EXPECT_EQ(requests.next(50ms), 0);
}

// ---- a data folder named in Persian -------------------------------------------

std::filesystem::path fsPath(const std::string& utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}

std::string utf8Of(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

TEST(PlatformFiles, AFolderNamedInPersianHoldsTheSettings) {
  unsigned char r[6];
  sys::secureRandom(r);
  const std::string base =
      utf8Of(std::filesystem::temp_directory_path() / fsPath("nb-platform-" + base64URLEncode({(const char*)r, 6})));
  const std::string dir = joinPath(joinPath(base, "کاربر نمونه"), "NadrelBridge");
  ASSERT_TRUE(makePrivateFolder(dir).has_value());
  const std::string file = joinPath(dir, "تنظیمات.json");
  ASSERT_TRUE(writeFileDurably(file, "{\"a\": 1}").has_value());
  ASSERT_TRUE(writeFileDurably(file, "{\"name\": \"دوربین\"}").has_value());  // replaces
  EXPECT_TRUE(fileExists(file));
  EXPECT_FALSE(fileExists(dir));

  auto log = openForAppend(joinPath(dir, "bridge.log"));
  ASSERT_TRUE(log.has_value()) << log.error().message();
  EXPECT_TRUE(writeAll(log->fd.get(), "خط اول\n"));
  log->fd.reset();

  std::ifstream in(fsPath(file), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{\"name\": \"دوربین\"}");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(fsPath(dir))) names.push_back(utf8Of(e.path().filename()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bridge.log", "تنظیمات.json"}));

  std::error_code ec;
  std::filesystem::remove_all(fsPath(base), ec);
}

}  // namespace
}  // namespace nb
