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
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "base64.h"
#include "fd.h"
#include "files.h"
#include "logfile.h"
#include "os.h"
#include "random.h"
#include "seal.h"
#include "socket.h"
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

// This test program runs itself in roles (os.h): a "parent" that starts a
// long-running child (this program again, as a "sleeper"), prints the
// child's id and waits to be killed.
using nbtest::inRole;
using nbtest::startRole;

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
  auto child = startRole("sleeper", "PlatformRoles.Sleeper");
  ASSERT_TRUE(child.has_value()) << child.error().message();
  std::cout << "child " << child->pid() << std::endl;
  std::this_thread::sleep_for(60s);
}

TEST(PlatformChildren, ChildrenDieWithTheBridgeKilledWithoutWarning) {
  auto out = sys::makePipe();
  ASSERT_TRUE(out.has_value());
  auto parent = startRole("parent", "PlatformRoles.Parent", {}, out->write.get());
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

// ---- what a child reads without it being on its command line --------------------

TEST(PlatformRoles, Reader) {
  if (!inRole("reader")) GTEST_SKIP() << "a role of PrivateInputReachesTheChildByName";
  const char* name = std::getenv("NB_PLATFORM_TEST_INPUT");
  ASSERT_NE(name, nullptr);
  std::ifstream in(fsPath(name), std::ios::binary);
  std::cout << "<<" << in.rdbuf() << ">>" << std::endl;
}

std::string readAll(int fd) {
  std::string got;
  char buf[4096];
  for (long n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, size_t(n));
  return got;
}

TEST(PlatformChildren, PrivateInputReachesTheChildByNameAndGoesAfterwards) {
  const std::string content = "ffconcat version 1.0\nfile 'rtsp://u:p@h/x'\n";
  auto in = sys::PrivateInput::make(content);
  ASSERT_TRUE(in.has_value()) << in.error().message();
  auto out = sys::makePipe();
  ASSERT_TRUE(out.has_value());
  auto child = startRole("reader", "PlatformRoles.Reader", {"NB_PLATFORM_TEST_INPUT=" + in->name()},
                         out->write.get(), in->fd());
  ASSERT_TRUE(child.has_value()) << child.error().message();
  out->write.reset();
  std::string got = readAll(out->read.get());
  std::erase(got, '\r');  // the child's text output on Windows
  EXPECT_TRUE(child->wait().success());
  EXPECT_NE(got.find("<<" + content + ">>"), std::string::npos) << got;
  const std::string name = in->name();
  *in = {};
  if (name != "/dev/fd/3") {
    EXPECT_FALSE(fileExists(name)) << name;  // a file: removed with its object
  }
}

// Where the private input is a file (Windows), one a killed bridge left
// behind is removed by the next one made; one still held is not.
TEST(PlatformChildren, LeftoverPrivateInputFilesGoUnlessHeld) {
  auto held = sys::PrivateInput::make("held");
  ASSERT_TRUE(held.has_value()) << held.error().message();
  if (held->name() == "/dev/fd/3") GTEST_SKIP() << "no file on this system";
  const auto dir = fsPath(held->name()).parent_path();
  const std::string left = pathText(dir / "nadrel-input-Left01.txt");
  ASSERT_TRUE(writeFileDurably(left, "ffconcat version 1.0\nfile 'rtsp://u:p@h/x'\n").has_value());
  const auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(5);
  std::filesystem::last_write_time(fsPath(left), old);
  std::filesystem::last_write_time(fsPath(held->name()), old);
  auto next = sys::PrivateInput::make("next");
  ASSERT_TRUE(next.has_value()) << next.error().message();
  EXPECT_FALSE(fileExists(left));
  EXPECT_TRUE(fileExists(held->name()));
}

// ---- pipes and sockets ------------------------------------------------------------

TEST(PlatformPipes, WaitingForDataAndForTheEnd) {
  auto p = sys::makePipe();
  ASSERT_TRUE(p.has_value());
  EXPECT_EQ(sys::waitReadable(p->read.get(), 20ms), 0);
  ASSERT_TRUE(writeAll(p->write.get(), "x"));
  EXPECT_EQ(sys::waitReadable(p->read.get(), 1s), 1);
  char c;
  EXPECT_EQ(::read(p->read.get(), &c, 1), 1);
  p->write.reset();  // no writer left: readable, and the read sees the end
  EXPECT_EQ(sys::waitReadable(p->read.get(), 1s), 1);
  EXPECT_EQ(::read(p->read.get(), &c, 1), 0);
}

// A wait that something ends while it sleeps: another thread writes or
// closes the write end 50 ms into a 60 s wait. The wait must end with it,
// take nothing out of the pipe, and leave the read end as it was, also after
// waits that ran out.
TEST(PlatformPipes, AWaitEndsWithWhatHappensWhileItSleeps) {
  struct Case {
    const char* name;
    int timedOutWaitsFirst;  // 1 ms waits with nothing there, before
    bool close;              // the writer closes instead of writing
  };
  for (const Case& c : {Case{"data", 0, false}, Case{"data after waits that ran out", 20, false},
                        Case{"writer gone", 0, true}, Case{"writer gone after waits that ran out", 20, true}}) {
    SCOPED_TRACE(c.name);
    auto p = sys::makePipe();
    ASSERT_TRUE(p.has_value());
    for (int i = 0; i < c.timedOutWaitsFirst; i++) ASSERT_EQ(sys::waitReadable(p->read.get(), 1ms), 0);
    std::thread other([&] {
      std::this_thread::sleep_for(50ms);
      if (c.close)
        p->write.reset();
      else
        EXPECT_TRUE(writeAll(p->write.get(), "abc"));
    });
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(sys::waitReadable(p->read.get(), 60s), 1);
    // Woken by the event, not by the end of the wait.
    EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
    other.join();
    char buf[8];
    if (c.close) {
      EXPECT_EQ(::read(p->read.get(), buf, sizeof buf), 0);
      continue;
    }
    // Still all there, in a wait that finds it at once, then in a read.
    EXPECT_EQ(sys::waitReadable(p->read.get(), 0ms), 1);
    ASSERT_EQ(::read(p->read.get(), buf, sizeof buf), 3);
    EXPECT_EQ(std::string(buf, 3), "abc");
    EXPECT_EQ(sys::waitReadable(p->read.get(), 1ms), 0);
  }
}

// Frames larger than the pipe, written by another thread as a child would,
// read as the detector reads them: a wait, then what one read gives.
TEST(PlatformPipes, FramesLargerThanThePipeArriveWholeThroughWaitsAndReads) {
  auto p = sys::makePipe();
  ASSERT_TRUE(p.has_value());
  constexpr size_t kFrame = 3 * 1280 * 720;
  constexpr int kFrames = 4;
  std::thread writer([&] {
    std::string frame(kFrame, '\0');
    for (int f = 0; f < kFrames; f++) {
      for (size_t i = 0; i < frame.size(); i++) frame[i] = char((i * 7 + f) & 0xff);
      if (!writeAll(p->write.get(), frame)) break;
    }
    p->write.reset();
  });
  std::string got;
  std::vector<char> buf(1 << 16);
  for (;;) {
    int r = sys::waitReadable(p->read.get(), 10s);
    ASSERT_EQ(r, 1) << "after " << got.size() << " bytes";
    auto n = ::read(p->read.get(), buf.data(), unsigned(buf.size()));
    ASSERT_GE(n, 0);
    if (n == 0) break;
    got.append(buf.data(), size_t(n));
  }
  writer.join();
  ASSERT_EQ(got.size(), kFrame * kFrames);
  for (int f = 0; f < kFrames; f++)
    for (size_t i = 0; i < kFrame; i += 4099)
      ASSERT_EQ(got[f * kFrame + i], char((i * 7 + f) & 0xff)) << "frame " << f << " byte " << i;
}

TEST(PlatformSockets, DatagramsOnLoopbackAWakeUpAndARefusedConnection) {
  constexpr uint32_t kLoopback = 0x7F000001;
  sock::Socket a = sock::udp(), b = sock::udp();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(sock::bind(a.get(), kLoopback, 0) && sock::bind(b.get(), kLoopback, 0));
  std::string ip;
  int port = 0;
  ASSERT_TRUE(sock::localAddress(b.get(), ip, port));
  EXPECT_EQ(ip, "127.0.0.1");

  // A datagram that fits, then one larger than the buffer: its length tells.
  char buf[16];
  uint32_t from = 0;
  EXPECT_EQ(sock::recvFrom(b.get(), buf, from), -1);  // nothing yet, and no waiting
  EXPECT_TRUE(sock::wouldBlock(sock::lastError()));
  for (std::string msg : {"hello", "a datagram longer than sixteen bytes"}) {
    ASSERT_EQ(sock::sendTo(a.get(), msg, kLoopback, uint16_t(port)), long(msg.size()));
    EXPECT_EQ(sock::poll(b.get(), sock::kIn, 2s), 1);
    long got = sock::recvFrom(b.get(), buf, from);
    EXPECT_EQ(from, kLoopback);
    if (msg.size() <= sizeof buf) {
      EXPECT_EQ(std::string(buf, size_t(got)), msg);
    } else {
      EXPECT_GT(got, long(sizeof buf)) << msg;
    }
  }

  // A wake-up ends a poll on another socket.
  sock::Waker waker;
  ASSERT_NE(waker.handle(), sock::kNone);
  std::thread later([&] {
    std::this_thread::sleep_for(50ms);
    waker.wake();
  });
  sock::PollItem items[2] = {{b.get(), sock::kIn, 0}, {waker.handle(), sock::kIn, 0}};
  EXPECT_EQ(sock::poll(items, 5000), 1);
  EXPECT_TRUE(items[1].revents & sock::kIn);
  EXPECT_FALSE(items[0].revents & sock::kIn);
  later.join();

  // A port nobody listens on: the connection fails, at once or when done.
  sock::Socket c = sock::tcp();
  ASSERT_TRUE(c);
  int r = sock::connectStart(c.get(), kLoopback, uint16_t(port));  // a UDP port: no TCP listener
  ASSERT_NE(r, 0);
  if (r == 1) {
    sock::poll(c.get(), sock::kOut, 5s);
    EXPECT_NE(sock::pendingError(c.get()), 0);
  }
}

// Addresses typed on the setup page read the same on every system: only
// the one plain dotted form is an address.
TEST(PlatformSockets, IPv4AddressesAsText) {
  struct Case {
    std::string_view text;
    bool ok;
    uint32_t addr;
  } cases[] = {
      {"192.168.1.64", true, 0xC0A80140}, {"0.0.0.0", true, 0},          {"255.255.255.255", true, 0xFFFFFFFF},
      {"10.0.0.1", true, 0x0A000001},     {"10.0.0.010", false, 0},      {"256.1.1.1", false, 0},
      {"1.2.3", false, 0},                {"1.2.3.4.", false, 0},        {"1.2.3.4.5", false, 0},
      {" 1.2.3.4", false, 0},             {"1.2.3.4 ", false, 0},        {"1..3.4", false, 0},
      {"+1.2.3.4", false, 0},             {"0x1.2.3.4", false, 0},       {"1234.1.1.1", false, 0},
      {std::string_view("1.2.3.4\0x", 9), false, 0},                    {"", false, 0},
  };
  for (const auto& c : cases) {
    uint32_t got = 0;
    EXPECT_EQ(sock::parseIPv4(c.text, got), c.ok) << c.text;
    if (!c.ok) continue;
    EXPECT_EQ(got, c.addr) << c.text;
    EXPECT_EQ(sock::ipv4Text(got), c.text);
  }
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
  sys::requestForTests(SIGINT);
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

// The console's own events, sent through a console (not the handler called
// directly): a test program under Wine with its output in a pipe has no
// console, so a role of it gets one of its own. There each event goes from
// the console to the process, and the system runs the handler on a thread
// it makes, as for a key pressed in the window.
TEST(PlatformRoles, ConsoleOfItsOwn) {
  if (!inRole("console")) GTEST_SKIP() << "a role of TheConsolesOwnEventsAreOrderlyStopRequests";
#ifdef _WIN32
  struct Case {
    const char* name;
    DWORD event;
  };
  for (const Case& c : {Case{"Ctrl+C", CTRL_C_EVENT}, Case{"Ctrl+Break", CTRL_BREAK_EVENT}}) {
    SCOPED_TRACE(c.name);
    StopRequests requests;
    if (!::GenerateConsoleCtrlEvent(c.event, 0)) {
      const DWORD e = ::GetLastError();
      // Wine's console server passes on Ctrl+C alone (as the SIGINT it
      // turns into); Windows sends both.
      if (c.event == CTRL_BREAK_EVENT && nbtest::underWine()) {
        std::cout << "console event " << c.name << ": not sent by Wine's console (error " << e << ")" << std::endl;
        continue;
      }
      FAIL() << "the console did not send " << c.name << ": error " << e;
    }
    EXPECT_EQ(requests.next(10s), 2);  // SIGINT's code
    bool stopped = false;
    stopWithin(requests, 5s, [&] { stopped = true; });
    EXPECT_TRUE(stopped);
    std::cout << "console event " << c.name << ": an orderly stop request" << std::endl;
  }
#endif
}

TEST(PlatformStop, TheConsolesOwnEventsAreOrderlyStopRequests) {
  if constexpr (!nbtest::kWindows) GTEST_SKIP() << "Linux: AConsoleInterruptIsAnOrderlyStopRequest raises the signal itself";
  auto out = sys::makePipe();
  ASSERT_TRUE(out.has_value());
  auto st = nbtest::runRoleInOwnConsole("console", "PlatformRoles.ConsoleOfItsOwn", out->write.get(), 60s);
  out->write.reset();
  ASSERT_TRUE(st.has_value()) << st.error().message();
  std::string got = readAll(out->read.get());
  std::erase(got, '\r');
  std::cout << got.substr(0, std::min<size_t>(got.size(), 400)) << std::endl;
  EXPECT_TRUE(st->success()) << st->text() << "\n" << got;
  EXPECT_NE(got.find("console event Ctrl+C: an orderly stop request"), std::string::npos) << got;
  EXPECT_NE(got.find("[       OK ] PlatformRoles.ConsoleOfItsOwn"), std::string::npos) << got;
}

// A save replaces the settings while something reads them: a reader that
// is done soon (this program's own, or a scanner's) does not make it fail;
// one that holds the file for good makes it fail after a while on Windows
// (no open file can be replaced there), never hang, and leaves the old file.
TEST(PlatformFiles, ASaveReplacesAFileThatIsOpenForReading) {
  nbtest::TempDir dir;
  const std::string file = pathText(dir.path() / "config.json");
  ASSERT_TRUE(writeFileDurably(file, "old").has_value());
  {
    Fd reader = openForReading(file);
    ASSERT_TRUE(reader) << std::strerror(errno);
    std::thread done([&] {
      std::this_thread::sleep_for(300ms);
      char buf[8];
      EXPECT_EQ(::read(reader.get(), buf, sizeof buf), 3);
      EXPECT_EQ(std::string(buf, 3), "old");  // what it opened
      reader.reset();
    });
    auto saved = writeFileDurably(file, "new");
    done.join();
    ASSERT_TRUE(saved.has_value()) << saved.error().message();
  }
  auto now = readPrivateFile(file, 64);
  ASSERT_TRUE(now.has_value()) << now.error().message();
  EXPECT_EQ(*now, "new");

  Fd holder = openForReading(file);
  ASSERT_TRUE(holder);
  auto saved = writeFileDurably(file, "newer");
  if (nbtest::kWindows) {
    ASSERT_FALSE(saved.has_value());
    EXPECT_NE(saved.error().message().find("rename"), std::string::npos) << saved.error().message();
    EXPECT_FALSE(fileExists(file + ".tmp"));
    holder.reset();
    EXPECT_EQ(readPrivateFile(file, 64).value_or(""), "new");
  } else {
    EXPECT_TRUE(saved.has_value()) << saved.error().message();  // the reader keeps the old file
  }
  // A file that is not there reads as missing, as the settings' loader asks.
  errno = 0;
  EXPECT_FALSE(openForReading(pathText(dir.path() / "none.json")));
  EXPECT_EQ(errno, ENOENT);
}

// ---- a data folder named in Persian -------------------------------------------

TEST(PlatformFiles, AFolderNamedInPersianHoldsTheSettings) {
  unsigned char r[6];
  sys::secureRandom(r);
  const std::string base =
      pathText(std::filesystem::temp_directory_path() / fsPath("nb-platform-" + base64URLEncode({(const char*)r, 6})));
  const std::string dir = joinPath(joinPath(base, "کاربر نمونه"), "NadrelBridge");
  ASSERT_TRUE(makePrivateFolder(dir).has_value());
  const std::string file = joinPath(dir, "تنظیمات.json");
  ASSERT_TRUE(writeFileDurably(file, "{\"a\": 1}").has_value());
  ASSERT_TRUE(writeFileDurably(file, "{\"name\": \"دوربین\"}").has_value());  // replaces
  EXPECT_TRUE(fileExists(file));
  EXPECT_FALSE(fileExists(dir));

  // The log there, moved aside while open when it grows.
  {
    auto log = LogFile::open(joinPath(dir, "bridge.log"), 64);
    ASSERT_TRUE(log.has_value()) << log.error().message();
    for (int i = 0; i < 3; i++) (*log)->write("خط " + std::to_string(i) + " ..............\n");
  }
  EXPECT_TRUE(fileExists(joinPath(dir, "bridge.log.1")));

  std::ifstream in(fsPath(file), std::ios::binary);
  std::stringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(), "{\"name\": \"دوربین\"}");
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(fsPath(dir))) names.push_back(pathText(e.path().filename()));
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"bridge.log", "bridge.log.1", "تنظیمات.json"}));

  // A small private file read back whole; one longer than asked for, or a
  // folder, is refused.
  auto kept = readPrivateFile(file, 64);
  ASSERT_TRUE(kept.has_value()) << kept.error().message();
  EXPECT_EQ(*kept, "{\"name\": \"دوربین\"}");
  EXPECT_FALSE(readPrivateFile(file, 8).has_value());
  EXPECT_FALSE(readPrivateFile(dir, 64).has_value());
  EXPECT_FALSE(readPrivateFile(joinPath(dir, "none"), 64).has_value());

  // The address a browser is opened on for a file there.
  const std::string address = fileAddress(file);
  EXPECT_TRUE(address.starts_with("file:///")) << address;
  EXPECT_TRUE(address.ends_with("/%DA%A9%D8%A7%D8%B1%D8%A8%D8%B1%20%D9%86%D9%85%D9%88%D9%86%D9%87/NadrelBridge/"
                                "%D8%AA%D9%86%D8%B8%DB%8C%D9%85%D8%A7%D8%AA.json"))
      << address;
  EXPECT_EQ(address.find('\\'), std::string::npos) << address;

  std::error_code ec;
  std::filesystem::remove_all(fsPath(base), ec);
}

}  // namespace
}  // namespace nb
