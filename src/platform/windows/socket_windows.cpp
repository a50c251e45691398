// Sockets on Windows (socket.h): Winsock 2, started once on first use.
//
// Differences the callers need not see: WSAPoll's event bits are mapped to
// socket.h's; a datagram larger than the buffer reads as buffer size + 1
// (Winsock does not tell its whole length); `dontWait` is not needed (the
// callers poll first) and ignored; the wake-up is a datagram socket on
// loopback that sends itself one byte.
#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "socket.h"
#include "win_text.h"

namespace nb::sock {

namespace {

// Only make() calls this, so any socket from udp() or tcp() implies that Winsock is up. Threads
// racing for their first socket wait in call_once until the start has finished.
void startWinsock() {
  static std::once_flag once;
  std::call_once(once, [] {
    WSADATA data;
    ::WSAStartup(MAKEWORD(2, 2), &data);  // never cleaned up: sockets live until the process ends
  });
}

SOCKET raw(Native s) { return static_cast<SOCKET>(s); }

sockaddr_in v4(uint32_t addr, uint16_t port) {
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(addr);
  return a;
}

// Each socket starts non-blocking and not inheritable. connectStart depends on the first, since it
// reads WSAEWOULDBLOCK as a connection under way.
Socket make(int type, int proto) {
  startWinsock();
  SOCKET s = ::WSASocketW(AF_INET, type, proto, nullptr, 0, WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
  if (s == INVALID_SOCKET) return {};
  u_long on = 1;
  ::ioctlsocket(s, FIONBIO, &on);
  return Socket(static_cast<Native>(s));
}

// `get` is getsockname or getpeername, which share one signature. `ip` and `port` are written only
// on success; a failed call or a non-IPv4 address leaves them as they were.
bool address(int (*get)(SOCKET, sockaddr*, int*), Native s, std::string& ip, int& port) {
  sockaddr_in a{};
  int len = sizeof a;
  if (get(raw(s), reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET) return false;
  ip = ipv4Text(ntohl(a.sin_addr.s_addr));
  port = ntohs(a.sin_port);
  return true;
}

// Only readiness is asked for: WSAPoll reports errors, hang-ups and bad sockets unasked, and
// rejects a request that names them.
short toWSA(short events) {
  short w = 0;
  if (events & kIn) w |= POLLRDNORM;
  if (events & kOut) w |= POLLWRNORM;
  return w;
}

short fromWSA(short w) {
  short e = 0;
  if (w & (POLLRDNORM | POLLRDBAND)) e |= kIn;
  if (w & POLLWRNORM) e |= kOut;
  if (w & POLLERR) e |= kErr;
  if (w & POLLHUP) e |= kHup;
  if (w & POLLNVAL) e |= kBad;
  return e;
}

}  // namespace

void Socket::reset(Native s) {
  if (s_ != kNone) ::closesocket(raw(s_));
  s_ = s;
}

Socket udp() { return make(SOCK_DGRAM, IPPROTO_UDP); }
Socket tcp() { return make(SOCK_STREAM, IPPROTO_TCP); }

// Port 0 lets the system choose a free port; localAddress then tells which one, as Waker does.
bool bind(Native s, uint32_t addr, uint16_t port) {
  sockaddr_in a = v4(addr, port);
  return ::bind(raw(s), reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
}

bool listen(Native s, int backlog) { return ::listen(raw(s), backlog) == 0; }

// An accepted socket takes the listening one's properties; it is made
// non-blocking and not inherited here all the same.
Socket accept(Native s) {
  SOCKET c = ::accept(raw(s), nullptr, nullptr);
  if (c == INVALID_SOCKET) return {};
  u_long on = 1;
  ::ioctlsocket(c, FIONBIO, &on);
  ::SetHandleInformation(reinterpret_cast<HANDLE>(c), HANDLE_FLAG_INHERIT, 0);
  return Socket(static_cast<Native>(c));
}

void setMulticastInterface(Native s, uint32_t addr) {
  in_addr ifaddr{};
  ifaddr.s_addr = htonl(addr);
  ::setsockopt(raw(s), IPPROTO_IP, IP_MULTICAST_IF, reinterpret_cast<const char*>(&ifaddr), sizeof ifaddr);
}

void setListenerReuse(Native s) {
  // Windows' SO_REUSEADDR would let another program take the port while we
  // listen; exclusive use keeps it ours, and a restart binds again at once.
  BOOL yes = TRUE;
  ::setsockopt(raw(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&yes), sizeof yes);
}

long sendTo(Native s, std::string_view data, uint32_t addr, uint16_t port) {
  sockaddr_in to = v4(addr, port);
  return ::sendto(raw(s), data.data(), int(data.size()), 0, reinterpret_cast<sockaddr*>(&to), sizeof to);
}

long recvFrom(Native s, std::span<char> buf, uint32_t& from) {
  sockaddr_in a{};
  int len = sizeof a;
  int got = ::recvfrom(raw(s), buf.data(), int(buf.size()), 0, reinterpret_cast<sockaddr*>(&a), &len);
  // For a datagram that is too long, Winsock fills the buffer and the sender's address but still
  // reports an error, so this one error counts as a receipt. A 2000-byte datagram in a 1500-byte
  // buffer returns 1501: compare the result with the buffer's size before using it as a length.
  bool cut = got < 0 && ::WSAGetLastError() == WSAEMSGSIZE;
  if (got < 0 && !cut) return -1;
  if (a.sin_family != AF_INET) {
    ::WSASetLastError(WSAEAFNOSUPPORT);
    return -1;
  }
  from = ntohl(a.sin_addr.s_addr);
  return cut ? long(buf.size()) + 1 : got;
}

// Returns 0 when connected at once, 1 while the connection is under way and -1 on failure. After
// 1, wait for the socket to become writable or fail, then ask pendingError for the outcome.
int connectStart(Native s, uint32_t addr, uint16_t port) {
  sockaddr_in to = v4(addr, port);
  if (::connect(raw(s), reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) return 0;
  return ::WSAGetLastError() == WSAEWOULDBLOCK ? 1 : -1;
}

// Reading SO_ERROR also clears it, so keep the result: a second call may return 0. If the query
// itself fails, its own error is returned instead.
int pendingError(Native s) {
  int err = 0;
  int len = sizeof err;
  if (::getsockopt(raw(s), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&err), &len) != 0) return ::WSAGetLastError();
  return err;
}

long send(Native s, std::string_view data, bool) { return ::send(raw(s), data.data(), int(data.size()), 0); }

long recv(Native s, std::span<char> buf, bool) { return ::recv(raw(s), buf.data(), int(buf.size()), 0); }

void shutdown(Native s, bool alsoReceiving) { ::shutdown(raw(s), alsoReceiving ? SD_BOTH : SD_SEND); }

bool localAddress(Native s, std::string& ip, int& port) { return address(&::getsockname, s, ip, port); }
bool peerAddress(Native s, std::string& ip, int& port) { return address(&::getpeername, s, ip, port); }

// ---- waiting ----------------------------------------------------------------

int poll(std::span<PollItem> items, int timeoutMs) {
  std::vector<WSAPOLLFD> p(items.size());
  for (size_t i = 0; i < items.size(); i++) p[i] = {raw(items[i].sock), toWSA(items[i].events), 0};
  int n = ::WSAPoll(p.data(), ULONG(p.size()), timeoutMs);
  // An interrupted wait looks like a timeout to the caller, and `revents` is not updated on this
  // path.
  if (n < 0) return ::WSAGetLastError() == WSAEINTR ? 0 : -1;
  for (size_t i = 0; i < items.size(); i++) items[i].revents = fromWSA(p[i].revents);
  return n;
}

int poll(Native s, short events, std::chrono::milliseconds wait) {
  PollItem p{s, events, 0};
  // A negative wait becomes 0, since -1 would mean waiting for ever; very long waits are capped at
  // INT32_MAX ms, about 24 days.
  return poll(std::span(&p, 1), int(std::clamp<long long>(wait.count(), 0, INT32_MAX)));
}

Waker::Waker() {
  Socket s = udp();
  if (!s || !bind(s.get(), INADDR_LOOPBACK, 0)) return;
  std::string ip;
  int port = 0;
  if (!localAddress(s.get(), ip, port)) return;
  sockaddr_in self = v4(INADDR_LOOPBACK, uint16_t(port));
  // Connected to its own address, the socket can send without naming a target and accepts
  // datagrams only from itself. If any step fails, s_ is not set here and no wake-up socket is
  // kept.
  if (::connect(raw(s.get()), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) return;
  s_ = s.release();
}

Waker::~Waker() {
  if (s_ != kNone) ::closesocket(raw(s_));
}

void Waker::wake() const {
  if (s_ != kNone) ::send(raw(s_), "w", 1, 0);
}

// Returns true when the peer has hung up, false when woken or when polling fails. A wake is
// checked first, so it wins over a hang-up seen in the same poll. The waker's byte is not read
// here, so it stays readable for later waits.
bool waitHangUp(Native s, const Waker& waker) {
  for (;;) {
    PollItem p[2] = {{s, kIn, 0}, {waker.handle(), kIn, 0}};
    int n = poll(p, -1);
    if (n < 0 || (p[1].revents & kIn)) return false;
    if (p[0].revents & (kHup | kErr | kBad)) return true;
    if (!(p[0].revents & kIn)) continue;
    // Readable: the end of the stream, or the next request's bytes (which
    // are left for the server). There is no hang-up event of its own here.
    char c;
    int got = ::recv(raw(s), &c, 1, MSG_PEEK);
    // 0 is an orderly end of the stream. An error other than "would block", such as a reset, also
    // counts as a hang-up.
    if (got == 0 || (got < 0 && ::WSAGetLastError() != WSAEWOULDBLOCK)) return true;
    PollItem w{waker.handle(), kIn, 0};
    // The unread bytes keep the socket readable, so polling it again at once would spin. Waiting
    // on the waker alone for 100 ms limits this to about ten looks a second and still reacts to a
    // wake immediately.
    if (poll(std::span(&w, 1), 100) != 0) return false;
  }
}

// ---- errors and addresses ------------------------------------------------------

int lastError() { return ::WSAGetLastError(); }
std::string errorText(int err) { return win::errorText(DWORD(err)); }
bool wouldBlock(int err) { return err == WSAEWOULDBLOCK || err == WSAEINTR; }

bool isIPLiteral(const std::string& h) {
  unsigned char buf[sizeof(in6_addr)];
  return ::inet_pton(AF_INET, h.c_str(), buf) == 1 || ::inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

std::vector<Interface> ipv4Interfaces() {
  std::vector<Interface> out;
  ULONG size = 16 * 1024;
  std::vector<unsigned char> buf;
  ULONG r = ERROR_BUFFER_OVERFLOW;
  // The call writes the size it needs into `size` when the buffer is too small. The adapter list
  // can grow between calls, hence several tries; if they all fail, the result is empty.
  for (int i = 0; i < 4 && r == ERROR_BUFFER_OVERFLOW; i++) {
    buf.resize(size);
    r = ::GetAdaptersAddresses(AF_INET, GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                               nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()), &size);
  }
  if (r != NO_ERROR) return out;
  for (auto* a = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buf.data()); a; a = a->Next) {
    if (a->OperStatus != IfOperStatusUp || a->IfType == IF_TYPE_SOFTWARE_LOOPBACK) continue;
    for (auto* u = a->FirstUnicastAddress; u; u = u->Next) {
      if (!u->Address.lpSockaddr || u->Address.lpSockaddr->sa_family != AF_INET) continue;
      Interface i;
      i.addr = ntohl(reinterpret_cast<const sockaddr_in*>(u->Address.lpSockaddr)->sin_addr.s_addr);
      const unsigned bits = u->OnLinkPrefixLength;
      // For a /24 prefix, 32 - 24 = 8, (1 << 8) - 1 = 0xFF, and the inverse is 0xFFFFFF00. Prefix
      // 0 is handled apart because shifting a 32-bit value by 32 is undefined. The mask is in host
      // order, like `addr`.
      i.mask = bits == 0 ? 0 : bits >= 32 ? 0xFFFFFFFFu : ~((1u << (32 - bits)) - 1);
      out.push_back(i);
    }
  }
  return out;
}

}  // namespace nb::sock
