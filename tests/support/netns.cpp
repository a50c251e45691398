#include "netns.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

extern char** environ;

namespace nbtest {
namespace {

std::atomic<int> lanCounter{0};
const char* kNetnsDir = "/run/netns";

int spawnWithPipe(const std::vector<std::string>& argv, int& outFD) {
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return -1;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, p[1], 1);
  posix_spawn_file_actions_adddup2(&fa, p[1], 2);
  posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, args[0], &fa, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(p[1]);
  if (rc != 0) {
    ::close(p[0]);
    return -1;
  }
  outFD = p[0];
  return pid;
}

// Test LANs of different test processes take turns: with several test
// programs making and using their LANs at the same time, a LAN's switch
// has now and then delivered nothing at all to a host (its interface up,
// sending, receiving not one packet), which never happened with one LAN at
// a time. Not understood; the tests wait for each other instead. Within a
// process the lock is shared (a test may make a second LAN while its first
// one stands).
class LANTurn {
 public:
  void take() {
    std::lock_guard lk(mu_);
    if (users_++ > 0) return;
    fd_ = ::open("/tmp/nadrel-test-lan.lock", O_RDWR | O_CREAT | O_CLOEXEC, 0666);
    if (fd_ >= 0)
      while (::flock(fd_, LOCK_EX) != 0 && errno == EINTR) {
      }
  }
  void give() {
    std::lock_guard lk(mu_);
    if (--users_ > 0) return;
    if (fd_ >= 0) ::close(fd_);  // releases the lock
    fd_ = -1;
  }

 private:
  std::mutex mu_;
  int users_ = 0;
  int fd_ = -1;
};
LANTurn& lanTurn() {
  static LANTurn t;
  return t;
}

bool processAlive(int pid) { return pid > 0 && (::kill(pid, 0) == 0 || errno == EPERM); }

// Deletes namespaces left behind by test processes that died without
// cleaning up (their pid is in the name and no longer runs).
void removeLeftovers() {
  DIR* d = ::opendir(kNetnsDir);
  if (!d) return;
  std::vector<std::string> stale;
  while (auto* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (!n.starts_with("nbt-")) continue;
    int pid = std::atoi(n.c_str() + 4);
    if (pid > 0 && !processAlive(pid)) stale.push_back(n);
  }
  ::closedir(d);
  for (const auto& n : stale) runCommand({"ip", "netns", "del", n});
}

void must(int rc, const std::string& what) {
  if (rc != 0) throw std::runtime_error("test LAN: " + what + " failed");
}

}  // namespace

int runCommand(const std::vector<std::string>& argv, std::string* output) {
  int fd = -1;
  int pid = spawnWithPipe(argv, fd);
  if (pid < 0) return -1;
  std::string buf;
  char tmp[4096];
  for (;;) {
    auto n = ::read(fd, tmp, sizeof tmp);
    if (n > 0) {
      buf.append(tmp, static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  ::close(fd);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  if (output) *output = buf;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
}

// ---------------------------------------------------------------- NSProcess

NSProcess::NSProcess(NSProcess&& o) noexcept { *this = std::move(o); }

NSProcess& NSProcess::operator=(NSProcess&& o) noexcept {
  if (this != &o) {
    stop();
    pid_ = std::exchange(o.pid_, -1);
    out_ = std::exchange(o.out_, -1);
    buf_ = std::move(o.buf_);
  }
  return *this;
}

NSProcess::~NSProcess() { stop(); }

void NSProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(3);
    int status = 0;
    for (;;) {
      int r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_ || (r < 0 && errno != EINTR)) break;
      if (std::chrono::steady_clock::now() > until) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status, 0);
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    pid_ = -1;
  }
  if (out_ >= 0) ::close(out_);
  out_ = -1;
}

bool NSProcess::waitFor(const std::string& text, int ms) {
  auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (out_ >= 0) {
    if (buf_.find(text) != std::string::npos) return true;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now()).count();
    if (left <= 0) return false;
    pollfd p{out_, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    char tmp[4096];
    auto n = ::read(out_, tmp, sizeof tmp);
    if (n <= 0) return buf_.find(text) != std::string::npos;
    buf_.append(tmp, static_cast<size_t>(n));
  }
  return buf_.find(text) != std::string::npos;
}

// ---------------------------------------------------------------- TestLAN

std::string TestLAN::unavailable() {
  if (::geteuid() != 0) return "network namespaces need root";
  std::string out;
  if (runCommand({"ip", "-V"}, &out) != 0) return "the ip tool (iproute2) is missing";
  std::string probe = "nbt-" + std::to_string(::getpid()) + "-check";
  if (runCommand({"ip", "netns", "add", probe}, &out) != 0) return "cannot create a network namespace: " + out;
  runCommand({"ip", "netns", "del", probe});
  return "";
}

TestLAN::TestLAN() {
  lanTurn().take();
  removeLeftovers();
  prefix_ = "nbt-" + std::to_string(::getpid()) + "-" + std::to_string(lanCounter++) + "-";
  try {
    switch_ = create("sw");
  } catch (...) {
    for (const auto& ns : namespaces_) runCommand({"ip", "netns", "del", ns});
    lanTurn().give();
    throw;
  }
}

TestLAN::~TestLAN() {
  // Removing a namespace removes its interfaces, and a veth goes with its peer.
  for (auto it = namespaces_.rbegin(); it != namespaces_.rend(); ++it) runCommand({"ip", "netns", "del", *it});
  lanTurn().give();
}

std::string TestLAN::create(const std::string& host) {
  auto ns = prefix_ + host;
  std::string out;
  if (runCommand({"ip", "netns", "add", ns}, &out) != 0) throw std::runtime_error("test LAN: netns add: " + out);
  namespaces_.push_back(ns);
  must(runCommand({"ip", "-n", ns, "link", "set", "lo", "up"}), "lo up");
  // IPv6 off: no router solicitations or DAD traffic, and dual-stack peers
  // see only IPv4. /proc/sys/net belongs to the namespace of the thread.
  inHost(host, [] {
    for (const char* f : {"/proc/sys/net/ipv6/conf/all/disable_ipv6", "/proc/sys/net/ipv6/conf/default/disable_ipv6"}) {
      int fd = ::open(f, O_WRONLY | O_CLOEXEC);
      if (fd < 0) continue;
      [[maybe_unused]] auto n = ::write(fd, "1", 1);
      ::close(fd);
    }
  });
  return ns;
}

std::string TestLAN::bridgeFor(const std::string& segment) {
  for (size_t i = 0; i < segments_.size(); ++i)
    if (segments_[i] == segment) return "br" + std::to_string(i);
  auto br = "br" + std::to_string(segments_.size());
  // No multicast snooping: the bridge floods the discovery group like a plain switch.
  must(runCommand({"ip", "-n", switch_, "link", "add", br, "type", "bridge", "mcast_snooping", "0"}), "bridge");
  must(runCommand({"ip", "-n", switch_, "link", "set", br, "up"}), "bridge up");
  segments_.push_back(segment);
  return br;
}

std::string TestLAN::nsName(const std::string& host) const { return prefix_ + host; }

std::string TestLAN::addIsolatedHost(const std::string& host) { return create(host); }

std::string TestLAN::addHostWith(const std::string& host, const std::vector<Link>& links) {
  auto ns = create(host);
  auto link = [&](const std::string& ifname, const std::string& segment, const std::vector<std::string>& addrs) {
    auto br = bridgeFor(segment);
    // Both ends are made inside namespaces: the switch port and the host's
    // interface; nothing touches the machine's own namespace.
    auto port = "p" + std::to_string(nextPort_++);
    must(runCommand({"ip", "-n", switch_, "link", "add", port, "type", "veth", "peer", "name", ifname, "netns", ns}),
         "veth");
    must(runCommand({"ip", "-n", switch_, "link", "set", port, "master", br}), "bridge port");
    must(runCommand({"ip", "-n", switch_, "link", "set", port, "up"}), "port up");
    for (const auto& a : addrs) must(runCommand({"ip", "-n", ns, "addr", "add", a, "dev", ifname}), "addr " + a);
    must(runCommand({"ip", "-n", ns, "link", "set", ifname, "up"}), "link up");
    waitUntilForwarding(ns, ifname, port);
  };
  for (size_t i = 0; i < links.size(); ++i) link("eth" + std::to_string(i), links[i].segment, links[i].cidrs);
  return ns;
}

// "ip link set up" returns before the kernel has made the link usable: the
// carrier change is applied later by a kernel worker that needs the routing
// lock, and until then the interface drops what is sent (its queue is still
// the "noop" one) and the switch port does not forward. When other tests are
// creating and deleting namespaces, that can take a while, and an ARP request
// lost in that window is only repeated a second later. So a host is handed
// out only once both ends carry traffic.
void TestLAN::waitUntilForwarding(const std::string& ns, const std::string& ifname, const std::string& port) const {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  for (;;) {
    std::string host, sw;
    bool hostUp = runCommand({"ip", "-n", ns, "-o", "link", "show", "dev", ifname}, &host) == 0 &&
                  host.find("state UP") != std::string::npos && host.find("qdisc noop") == std::string::npos;
    bool portUp = runCommand({"ip", "-n", switch_, "-d", "-o", "link", "show", "dev", port}, &sw) == 0 &&
                  sw.find("state UP") != std::string::npos &&
                  sw.find("bridge_slave state forwarding") != std::string::npos;
    if (hostUp && portUp) return;
    if (std::chrono::steady_clock::now() > deadline)
      throw std::runtime_error("test LAN: " + ns + "/" + ifname + " did not come up: " + host + " | " + sw);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

bool TestLAN::inHost(const std::string& host, const std::function<void()>& fn) const {
  auto path = std::string(kNetnsDir) + "/" + nsName(host);
  bool joined = false;
  std::thread t([&] {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return;
    int rc = ::setns(fd, CLONE_NEWNET);
    ::close(fd);
    if (rc != 0) return;  // never run the code in the machine's namespace
    joined = true;
    fn();
  });
  t.join();
  return joined;
}

int TestLAN::run(const std::string& host, const std::vector<std::string>& argv, std::string* output) const {
  std::vector<std::string> full = {"ip", "netns", "exec", nsName(host)};
  full.insert(full.end(), argv.begin(), argv.end());
  return runCommand(full, output);
}

NSProcess TestLAN::spawn(const std::string& host, const std::vector<std::string>& argv) const {
  std::vector<std::string> full = {"ip", "netns", "exec", nsName(host)};
  full.insert(full.end(), argv.begin(), argv.end());
  int fd = -1;
  int pid = spawnWithPipe(full, fd);
  if (pid < 0) return {};
  return NSProcess(pid, fd);
}

}  // namespace nbtest
