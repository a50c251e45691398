// Sockets on Linux (socket.h).
#include "socket.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "errors.h"

namespace nb::sock {

namespace {

int fd(Native s) { return static_cast<int>(s); }

sockaddr_in v4(uint32_t addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(addr);
  return a;
}

// Shared body of localAddress and peerAddress, which differ only in the system call passed as
// `get`. `ip` and `port` are written only on success; a socket of another family gives false.
bool address(int (*get)(int, sockaddr*, socklen_t*), Native s, std::string& ip, int& port) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  if (get(fd(s), reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return false;
  ip = ipv4Text(ntohl(a.sin_addr.s_addr));
  port = ntohs(a.sin_port);
  return true;
}

}  // namespace

// Takes ownership of `s` and closes the socket held before, so `s` must not be the one already
// held.
void Socket::reset(Native s) {
  if (s_ != kNone) ::close(fd(s_));
  s_ = s;
}

Socket udp() { return Socket(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)); }
Socket tcp() { return Socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)); }

// Port 0 lets the kernel choose a free port, which localAddress then reports.
bool bind(Native s, uint32_t addr, uint16_t port) {
  sockaddr_in a = v4(addr, port);
  return ::bind(fd(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool listen(Native s, int backlog) { return ::listen(fd(s), backlog) == 0; }

// accept4 sets both flags again because on Linux an accepted socket does not inherit them from its
// listener.
Socket accept(Native s) { return Socket(::accept4(fd(s), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK)); }

void setMulticastInterface(Native s, uint32_t addr) {
  in_addr ifaddr{};
  ifaddr.s_addr = htonl(addr);
  ::setsockopt(fd(s), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);
}

// Takes effect only when called before bind; it lets a restarted listener take its port while old
// connections linger in TIME_WAIT.
void setListenerReuse(Native s) {
  int yes = 1;
  ::setsockopt(fd(s), SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
}

long sendTo(Native s, std::string_view data, uint32_t addr, uint16_t port) {
  sockaddr_in to = v4(addr, port);
  return ::sendto(fd(s), data.data(), data.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

// The result can exceed buf.size(): a 1500-byte datagram read into 1024 bytes returns 1500 with
// 1024 stored. Compare the two before using the result as a length. `from` is set only on success.
long recvFrom(Native s, std::span<char> buf, uint32_t& from) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  // MSG_TRUNC: the datagram's whole length, also when it did not fit.
  long got = ::recvfrom(fd(s), buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&a), &len);
  if (got < 0) return -1;
  if (len < sizeof(sockaddr_in) || a.sin_family != AF_INET) {
    errno = EAFNOSUPPORT;
    return -1;
  }
  from = ntohl(a.sin_addr.s_addr);
  return got;
}

// 0 means connected, 1 still connecting, -1 failed. After 1, wait until the socket is writable,
// then ask pendingError how it ended.
int connectStart(Native s, uint32_t addr, uint16_t port) {
  sockaddr_in to = v4(addr, port);
  if (::connect(fd(s), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return 0;
  return errno == EINPROGRESS ? 1 : -1;
}

// Reading SO_ERROR also clears it, so keep the value: a second call may return 0.
int pendingError(Native s) {
  int err = 0;
  socklen_t len = sizeof err;
  if (::getsockopt(fd(s), SOL_SOCKET, SO_ERROR, &err, &len) != 0) return errno;
  return err;
}

// May send only part of `data`, so the caller continues from the returned count. EINTR is reported
// only when nothing was sent, so the retry repeats no bytes.
long send(Native s, std::string_view data, bool dontWait) {
  for (;;) {
    long n = ::send(fd(s), data.data(), data.size(), MSG_NOSIGNAL | (dontWait ? MSG_DONTWAIT : 0));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

long recv(Native s, std::span<char> buf, bool dontWait) {
  for (;;) {
    long n = ::recv(fd(s), buf.data(), buf.size(), dontWait ? MSG_DONTWAIT : 0);
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

void shutdown(Native s, bool alsoReceiving) { ::shutdown(fd(s), alsoReceiving ? SHUT_RDWR : SHUT_WR); }

bool localAddress(Native s, std::string& ip, int& port) { return address(&::getsockname, s, ip, port); }
bool peerAddress(Native s, std::string& ip, int& port) { return address(&::getpeername, s, ip, port); }

// ---- waiting ----------------------------------------------------------------

static_assert(kIn == POLLIN && kOut == POLLOUT && kErr == POLLERR && kHup == POLLHUP && kBad == POLLNVAL);

// A signal counts as a timeout (0) and leaves `revents` as it was, so read it only after a
// positive result.
int poll(std::span<PollItem> items, int timeoutMs) {
  std::vector<pollfd> p(items.size());
  for (size_t i = 0; i < items.size(); i++) p[i] = {fd(items[i].sock), items[i].events, 0};
  int n = ::poll(p.data(), p.size(), timeoutMs);
  if (n < 0) return errno == EINTR ? 0 : -1;
  for (size_t i = 0; i < items.size(); i++) items[i].revents = p[i].revents;
  return n;
}

// The fixed deadline keeps signals from lengthening the wait: 100 ms interrupted after 30.2 ms
// continues with 70. Rounding up avoids returning early, and the clamp keeps a passed deadline
// from becoming negative, which poll takes as forever.
int poll(Native s, short events, std::chrono::milliseconds wait) {
  const auto deadline = std::chrono::steady_clock::now() + wait;
  pollfd p{fd(s), events, 0};
  for (;;) {
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    int n = ::poll(&p, 1, static_cast<int>(std::clamp<int64_t>(left.count(), 0, INT32_MAX)));
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

Waker::Waker() : s_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

Waker::~Waker() {
  if (s_ != kNone) ::close(fd(s_));
}

// Adds one to the eventfd's counter, making it readable. A write refused because the counter is
// full loses nothing, as it is readable already.
void Waker::wake() const {
  uint64_t one = 1;
  [[maybe_unused]] auto n = ::write(fd(s_), &one, sizeof one);
}

// True when the peer hangs up or the socket fails, false when woken or when poll fails. The waker
// is tested first, so it wins if both are ready. Its counter is not read here, so one wake also
// ends later waits on it.
bool waitHangUp(Native s, const Waker& waker) {
  pollfd p[2] = {{fd(s), POLLRDHUP, 0}, {fd(waker.handle()), POLLIN, 0}};
  for (;;) {
    int n = ::poll(p, 2, -1);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 || (p[1].revents & POLLIN)) return false;
    if (p[0].revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) return true;
  }
}

// ---- errors and addresses ------------------------------------------------------

int lastError() { return errno; }
std::string errorText(int err) { return std::strerror(err); }
bool wouldBlock(int err) { return err == EAGAIN || err == EWOULDBLOCK || err == EINTR; }

// Accepts bare addresses only: "::1" passes, while "[::1]" and host names do not.
bool isIPLiteral(const std::string& h) {
  unsigned char buf[sizeof(in6_addr)];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// Gives one entry per IPv4 address, so an interface with two addresses appears twice. A failed
// query looks the same as having no interfaces: an empty list.
std::vector<Interface> ipv4Interfaces() {
  std::vector<Interface> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  for (auto* it = list; it; it = it->ifa_next) {
    // getifaddrs also lists interfaces without an address, where ifa_addr is null.
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    Interface i;
    i.addr = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET)
      i.mask = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
    out.push_back(i);
  }
  return out;
}

}  // namespace nb::sock
