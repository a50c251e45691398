// A test LAN made of network namespaces: a "switch" namespace holding one
// Linux bridge per segment, and host namespaces each joined to it by a veth pair, with
// private addresses that exist only inside those namespaces (IPv6 is off
// there, so peers see only the test's IPv4 traffic). Nothing is
// created in the machine's own namespace; everything is removed when the
// TestLAN goes away (and leftovers of crashed runs, recognised by the
// "nbt-<pid>-" prefix of a process that no longer exists, on the next start).
//
// Code under test runs inside a host namespace through `inHost` (a thread
// that has joined the namespace; threads it starts inherit it), so that its
// interface enumeration sees only the test LAN. Peers run there through
// `spawn` (`ip netns exec`).
//
// Needs root and the ip tool; `TestLAN::unavailable()` says why not, and
// tests skip then. Not thread-safe: one TestLAN is driven by one test thread.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace nbtest {

// A child process started in a namespace; killed and reaped when destroyed.
class NSProcess {
 public:
  NSProcess() = default;
  NSProcess(int pid, int outFD) : pid_(pid), out_(outFD) {}
  NSProcess(NSProcess&& o) noexcept;
  NSProcess& operator=(NSProcess&& o) noexcept;
  NSProcess(const NSProcess&) = delete;
  NSProcess& operator=(const NSProcess&) = delete;
  ~NSProcess();
  // Waits up to `ms` for a line of output containing `text`; false on
  // timeout or exit. Collected output is kept for `output()`.
  bool waitFor(const std::string& text, int ms);
  const std::string& output() const { return buf_; }
  int pid() const { return pid_; }
  void stop();

 private:
  int pid_ = -1;
  int out_ = -1;
  std::string buf_;
};

class TestLAN {
 public:
  // Empty when namespaces can be made here, else the reason.
  static std::string unavailable();

  TestLAN();
  ~TestLAN();
  TestLAN(const TestLAN&) = delete;
  TestLAN& operator=(const TestLAN&) = delete;

  // One interface of a host: the segment (a bridge of the switch, made on
  // first use) it is plugged into and its addresses ("192.168.77.20/24").
  struct Link {
    std::string segment;
    std::vector<std::string> cidrs;
  };
  // Adds a host with one interface per link (eth0, eth1, ...), in order.
  // Gives the namespace name.
  std::string addHostWith(const std::string& host, const std::vector<Link>& links);
  // A host with one interface on the segment "lan".
  std::string addHost(const std::string& host, const std::vector<std::string>& cidrs) {
    return addHostWith(host, {{"lan", cidrs}});
  }
  // A host with only its loopback interface (up).
  std::string addIsolatedHost(const std::string& host);
  std::string nsName(const std::string& host) const;

  // Runs `fn` on a thread that has joined the host's namespace; waits for it.
  // Returns false (and does not run fn) when the namespace cannot be joined.
  bool inHost(const std::string& host, const std::function<void()>& fn) const;
  // Runs a command in the host's namespace; gives its exit status.
  int run(const std::string& host, const std::vector<std::string>& argv, std::string* output = nullptr) const;
  // Starts a command in the host's namespace (stdout and stderr captured).
  NSProcess spawn(const std::string& host, const std::vector<std::string>& argv) const;

 private:
  std::string create(const std::string& host);
  std::string bridgeFor(const std::string& segment);
  void waitUntilForwarding(const std::string& ns, const std::string& ifname, const std::string& port) const;
  std::string prefix_;
  std::vector<std::string> segments_;
  std::string switch_;
  std::vector<std::string> namespaces_;
  int nextPort_ = 0;
};

// Runs a command in the machine's namespace (the ip tool); gives its exit status.
int runCommand(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace nbtest
