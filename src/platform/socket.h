// Sockets the way the bridge uses them: an owned socket, a few calls on it,
// waiting on several at once, a wake-up for such a wait, and the machine's
// LAN addresses. IPv4 addresses are numbers in host order.
//
// Every socket made here is non-blocking and not inherited by children.
// Writing to a peer that went away is an error value, never a signal. Calls
// that fail return -1 (or false, or an empty Socket) and leave the reason in
// `lastError()`, readable with `errorText`.
//
// Linux: descriptors, poll, an eventfd as the wake-up. Windows: Winsock 2
// (started once, on first use), WSAPoll, a loopback datagram socket that
// sends itself a byte as the wake-up.
//
// Threading: a Socket is owned by one thread at a time; `Waker::wake` may
// be called from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace nb::sock {

// A descriptor (Linux) or a SOCKET (Windows).
using Native = std::intptr_t;
inline constexpr Native kNone = -1;

class Socket {
 public:
  Socket() = default;
  explicit Socket(Native s) : s_(s) {}
  Socket(Socket&& o) noexcept : s_(o.release()) {}
  Socket& operator=(Socket&& o) noexcept {
    if (this != &o) reset(o.release());
    return *this;
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { reset(); }

  Native get() const { return s_; }
  explicit operator bool() const { return s_ != kNone; }
  Native release() {
    Native s = s_;
    s_ = kNone;
    return s;
  }
  void reset(Native s = kNone);

 private:
  Native s_ = kNone;
};

// A new non-blocking datagram (udp) or stream (tcp) socket; empty on failure.
Socket udp();
Socket tcp();

bool bind(Native s, uint32_t addr, uint16_t port);
// Listens on the bound stream socket `s`, at most `backlog` connections
// waiting to be accepted.
bool listen(Native s, int backlog);
// The next connection waiting on the listening socket `s`, as a socket
// made here is (non-blocking, not inherited); empty when none is waiting
// or on failure.
Socket accept(Native s);
// Multicast goes out of the interface that owns `addr`.
void setMulticastInterface(Native s, uint32_t addr);
// A listening socket takes its port again after a restart (TIME_WAIT) but
// never shares it with another program while that one listens.
void setListenerReuse(Native s);
long sendTo(Native s, std::string_view data, uint32_t addr, uint16_t port);
// One datagram into `buf`: its whole length (more than buf.size() when it
// did not fit; the rest is lost), or -1. `from` is its sender.
long recvFrom(Native s, std::span<char> buf, uint32_t& from);
// Starts a connection: 0 connected at once, 1 under way (wait for kOut,
// then `pendingError`), -1 failed.
int connectStart(Native s, uint32_t addr, uint16_t port);
// The error a connection under way ended with (0: connected).
int pendingError(Native s);
long send(Native s, std::string_view data, bool dontWait = false);
long recv(Native s, std::span<char> buf, bool dontWait = false);
// Ends the sending side (`alsoReceiving`: both sides).
void shutdown(Native s, bool alsoReceiving);
// The socket's own or its peer's IPv4 address and port; false when unknown.
bool localAddress(Native s, std::string& ip, int& port);
bool peerAddress(Native s, std::string& ip, int& port);

// ---- waiting ----------------------------------------------------------------

inline constexpr short kIn = 0x1, kOut = 0x4;            // wanted
inline constexpr short kErr = 0x8, kHup = 0x10, kBad = 0x20;  // also reported
struct PollItem {
  Native sock = kNone;
  short events = 0;
  short revents = 0;
};
// Waits until one of `items` is ready or `timeoutMs` passed (-1: no
// limit): how many are ready, 0 (time out, or interrupted), -1 on failure.
int poll(std::span<PollItem> items, int timeoutMs);
// poll for one socket.
int poll(Native s, short events, std::chrono::milliseconds wait);

// Something a poll can wait on that another thread makes ready.
class Waker {
 public:
  Waker();
  ~Waker();
  Waker(const Waker&) = delete;
  Waker& operator=(const Waker&) = delete;
  // kNone when it could not be made.
  Native handle() const { return s_; }
  void wake() const;

 private:
  Native s_ = kNone;
};

// Blocks until the peer of connection `s` has hung up or reset it (true)
// or `waker` is woken (false).
bool waitHangUp(Native s, const Waker& waker);

// ---- errors and addresses ------------------------------------------------------

int lastError();
// The system's text (Linux: strerror's, as it stands).
std::string errorText(int err);
bool wouldBlock(int err);

// Dotted decimal, both ways, the same on every system (socket.cpp):
// parseIPv4 takes exactly four numbers 0-255 without leading zeros, and
// nothing else around them.
std::string ipv4Text(uint32_t hostOrder);
bool parseIPv4(std::string_view s, uint32_t& hostOrder);
// A literal IPv4 or IPv6 address.
bool isIPLiteral(const std::string& host);

// The machine's IPv4 interfaces that are up and not loopback.
struct Interface {
  uint32_t addr = 0, mask = 0;
};
std::vector<Interface> ipv4Interfaces();

}  // namespace nb::sock
