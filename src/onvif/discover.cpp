// LAN discovery: WS-Discovery probe and port-554 sweep (see discover.h).
#include "discover.h"
#include "fd.h"


#include <arpa/inet.h>
#include <fcntl.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <deque>
#include <mutex>
#include <thread>


#include "brands.h"
#include "onvif.h"
#include "onvif_xml.h"
#include "percent.h"
#include "sys.h"
#include "text.h"
#include "thread_annotations.h"

namespace nb {
namespace {

// An eventfd that becomes readable when the context ends, so that poll()
// wakes at once on cancellation.
class CancelWaker {
 public:
  explicit CancelWaker(const Ctx& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_) {
      int fd = fd_.get();
      cb_ = ctx->onDone([fd] {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
      });
    }
  }
  ~CancelWaker() { cb_.reset(); }  // callback gone before the fd closes
  int fd() const { return fd_.get(); }

 private:
  Fd fd_;
  DoneCallback cb_;
};

constexpr const char* kSOAPEnv = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char* kWSA = "http://schemas.xmlsoap.org/ws/2004/08/addressing";
constexpr const char* kWSD = "http://schemas.xmlsoap.org/ws/2005/04/discovery";
constexpr const char* kONVIFNetwork = "http://www.onvif.org/ver10/network/wsdl";
constexpr const char* kONVIFDevice = "http://www.onvif.org/ver10/device/wsdl";
constexpr const char* kScopeRoot = "onvif://www.onvif.org/";

constexpr int kSweepParallel = 64;
constexpr auto kConnectLimit = std::chrono::milliseconds(400);

std::string ipText(uint32_t hostOrder) {
  in_addr a{};
  a.s_addr = htonl(hostOrder);
  char buf[INET_ADDRSTRLEN] = {};
  ::inet_ntop(AF_INET, &a, buf, sizeof buf);
  return buf;
}

std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool parseIPv4(std::string_view s, uint32_t& out) {
  if (s.size() >= INET_ADDRSTRLEN) return false;
  char buf[INET_ADDRSTRLEN] = {};
  std::memcpy(buf, s.data(), s.size());
  in_addr a{};
  if (::inet_pton(AF_INET, buf, &a) != 1) return false;
  out = ntohl(a.s_addr);
  return true;
}

Clock::duration remaining(Clock::time_point deadline) {
  auto now = Clock::now();
  return deadline > now ? deadline - now : Clock::duration::zero();
}

Found rtspFound(uint32_t addr) {
  Found f;
  f.IP = ipText(addr);
  f.RTSP = true;
  return f;
}

int pollMillis(Clock::duration d) {
  auto ms = std::chrono::ceil<std::chrono::milliseconds>(d).count();
  return static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
}

}  // namespace

ojson foundJSON(const Found& f) {
  ojson j = ojson::object();
  j["key"] = f.Key;
  j["ip"] = f.IP;
  if (!f.XAddr.empty()) j["xaddr"] = f.XAddr;
  if (!f.Name.empty()) j["name"] = f.Name;
  if (!f.Brand.empty()) j["brand"] = f.Brand;
  if (!f.Model.empty()) j["model"] = f.Model;
  j["onvif"] = f.ONVIF;
  j["rtsp"] = f.RTSP;
  return j;
}

ojson foundsJSON(const std::vector<Found>& list) {
  ojson a = ojson::array();
  for (const auto& f : list) a.push_back(foundJSON(f));
  return a;
}

bool isPrivateIPv4(uint32_t a) {
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

std::vector<LocalNet> localIPv4() {
  std::vector<LocalNet> out;
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return out;
  std::unique_ptr<ifaddrs, decltype(&::freeifaddrs)> owner(list, &::freeifaddrs);
  for (auto* it = list; it; it = it->ifa_next) {
    if (!it->ifa_addr || it->ifa_addr->sa_family != AF_INET) continue;
    if (!(it->ifa_flags & IFF_UP) || (it->ifa_flags & IFF_LOOPBACK)) continue;
    uint32_t addr = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_addr)->sin_addr.s_addr);
    if (!isPrivateIPv4(addr)) continue;
    uint32_t mask = 0;
    if (it->ifa_netmask && it->ifa_netmask->sa_family == AF_INET)
      mask = ntohl(reinterpret_cast<const sockaddr_in*>(it->ifa_netmask)->sin_addr.s_addr);
    out.push_back(LocalNet{.addr = addr, .mask = mask, .ip = ipText(addr)});
  }
  return out;
}

std::string uuid4() {
  std::array<unsigned char, 16> b{};
  sys::secureRandom(b);
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

std::string probeMessage(std::string_view uuid, ProbeType type) {
  const bool nvt = type == ProbeType::NetworkVideoTransmitter;
  std::string m;
  m += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  m += fmt::format("<e:Envelope xmlns:e=\"{}\" xmlns:w=\"{}\" xmlns:d=\"{}\" xmlns:{}=\"{}\">\n", kSOAPEnv, kWSA,
                   kWSD, nvt ? "dn" : "tds", nvt ? kONVIFNetwork : kONVIFDevice);
  m += fmt::format(
      "<e:Header><w:MessageID>uuid:{}</w:MessageID>"
      "<w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>"
      "<w:Action e:mustUnderstand=\"true\">{}/Probe</w:Action></e:Header>\n",
      uuid, kWSD);
  m += fmt::format("<e:Body><d:Probe><d:Types>{}</d:Types></d:Probe></e:Body></e:Envelope>",
                   nvt ? "dn:NetworkVideoTransmitter" : "tds:Device");
  return m;
}

Result<ProbeMatch> parseProbeMatch(std::string_view datagram) {
  if (datagram.size() > kMaxReplyBytes) return fail(Error::msg("datagram too large"));
  pugi::xml_document doc;
  auto env = onvif::loadXML(doc, datagram);
  if (!env) return fail(env.error());
  ProbeMatch pm;
  pm.RelatesTo = std::string(trimSpace(onvif::charData(onvif::xmlPath(*env, {"Header", "RelatesTo"}))));
  auto match = onvif::xmlPath(*env, {"Body", "ProbeMatches", "ProbeMatch"});
  if (match) {
    pm.Address = onvif::charData(onvif::xmlPath(match, {"EndpointReference", "Address"}));
    pm.Scopes = onvif::charData(onvif::xmlChild(match, "Scopes"));
    pm.XAddrs = onvif::charData(onvif::xmlChild(match, "XAddrs"));
  }
  return pm;
}

std::optional<std::string> unescapePathSegment(std::string_view s) { return percentDecode(s); }

std::string cutUTF8(std::string_view s, size_t maxBytes) {
  if (s.size() <= maxBytes) return std::string(s);
  size_t end = 0;
  while (end < s.size()) {
    uint32_t r = 0;
    size_t n = decodeRune(s, end, r);
    if (n == 0) n = 1;  // an invalid byte: one character of its own
    if (end + n > maxBytes) break;
    end += n;
  }
  return std::string(s.substr(0, end));
}

bool contactableIPv4(std::string_view ip) {
  uint32_t a = 0;
  if (!parseIPv4(ip, a)) return false;
  const uint32_t top = a >> 24;
  if (top == 0 || top == 127) return false;   // unspecified, loopback
  if ((a >> 16) == 0xA9FEu) return false;     // 169.254/16 link-local
  if (top >= 224) return false;               // multicast, reserved, broadcast
  return true;
}

bool xaddrOnDevice(std::string_view xaddr, std::string_view deviceIP) {
  if (xaddr.empty() || xaddr.size() > kMaxFieldBytes) return false;
  // Printable ASCII without "\": no text that another URL reader could
  // split at a different place than ours.
  for (char c : xaddr) {
    if (c <= ' ' || c >= 0x7f || c == '\\') return false;
  }
  auto u = parseURL(xaddr);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->hasUserinfo) return false;
  return u->host == deviceIP && contactableIPv4(deviceIP);
}

std::string pickXAddr(const std::vector<std::string>& xaddrs, std::string_view sourceIP) {
  const std::string* onSource = nullptr;
  for (const auto& x : xaddrs) {
    if (!xaddrOnDevice(x, sourceIP)) continue;
    if (x.starts_with("http:")) return x;
    if (!onSource) onSource = &x;
  }
  return onSource ? *onSource : std::string();
}

std::optional<Found> foundFromReply(std::string_view datagram, std::string_view sourceIP,
                                    const std::vector<std::string>& probeIDs) {
  auto pm = parseProbeMatch(datagram);
  if (!pm) return std::nullopt;
  if (pm->RelatesTo.empty() || std::find(probeIDs.begin(), probeIDs.end(), pm->RelatesTo) == probeIDs.end())
    return std::nullopt;
  auto xaddrs = fields(pm->XAddrs);
  if (xaddrs.empty()) return std::nullopt;
  Found f;
  f.IP = std::string(sourceIP);
  f.ONVIF = true;
  f.XAddr = pickXAddr(xaddrs, sourceIP);
  f.Address = cutUTF8(pm->Address, kMaxFieldBytes);
  const std::string root = kScopeRoot;
  for (const auto& raw : fields(pm->Scopes)) {
    auto scope = unescapePathSegment(raw);
    if (!scope) continue;
    auto has = [&](const std::string& prefix) { return scope->starts_with(prefix); };
    if (has(root + "name/")) {
      f.Name = cutUTF8(std::string_view(*scope).substr(root.size() + 5), kMaxFieldBytes);
    } else if (has(root + "hardware/")) {
      f.Model = cutUTF8(std::string_view(*scope).substr(root.size() + 9), kMaxFieldBytes);
    } else if (has(root + "mfr/") || has(root + "manufacturer/")) {
      f.Brand = cutUTF8(std::string_view(*scope).substr(scope->rfind('/') + 1), kMaxFieldBytes);
    }
  }
  if (f.Brand.empty()) f.Brand = cutUTF8(guessBrand(f.Name + " " + f.Model), kMaxFieldBytes);
  return f;
}

void mergeFound(std::map<std::string, Found>& byIP, Found rec) {
  auto it = byIP.find(rec.IP);
  if (it == byIP.end()) {
    if (byIP.size() >= kMaxFound) return;
    auto ip = rec.IP;
    byIP.emplace(std::move(ip), std::move(rec));
    return;
  }
  Found& cur = it->second;
  if (rec.ONVIF) {
    cur.ONVIF = true;
    cur.XAddr = rec.XAddr;
    cur.Name = rec.Name;
    cur.Brand = rec.Brand;
    cur.Model = rec.Model;
    cur.Address = rec.Address;
  }
  cur.RTSP = cur.RTSP || rec.RTSP;
}

bool ipLess(std::string_view a, std::string_view b) {
  uint32_t x = 0, y = 0;
  bool okA = parseIPv4(a, x), okB = parseIPv4(b, y);
  if (okA && okB) return x < y;
  if (okA != okB) return okA;
  return a < b;
}

void probeFrom(const Ctx& ctx, const LocalNet& local, Clock::duration listen, const ReportFn& report) {
  if (ctx->done()) return;
  Fd sock(::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!sock) return;
  sockaddr_in self{};
  self.sin_family = AF_INET;
  self.sin_addr.s_addr = htonl(local.addr);
  if (::bind(sock.get(), reinterpret_cast<sockaddr*>(&self), sizeof self) != 0) return;
  // Send the multicast out of the interface that owns this address, not the
  // one the routing table would pick for the group.
  in_addr ifaddr = self.sin_addr;
  ::setsockopt(sock.get(), IPPROTO_IP, IP_MULTICAST_IF, &ifaddr, sizeof ifaddr);

  sockaddr_in group{};
  group.sin_family = AF_INET;
  group.sin_port = htons(3702);
  group.sin_addr.s_addr = htonl(0xEFFFFFFAu);  // 239.255.255.250
  // The replies that count are those that name one of these probes.
  std::vector<std::string> probeIDs;
  for (auto type : {ProbeType::NetworkVideoTransmitter, ProbeType::Device}) {
    auto id = uuid4();
    probeIDs.push_back("uuid:" + id);
    auto msg = probeMessage(id, type);
    for (int i = 0; i < 2; ++i) {
      ::sendto(sock.get(), msg.data(), msg.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&group), sizeof group);
    }
  }

  CancelWaker waker(ctx);
  auto deadline = Clock::now() + listen;
  std::vector<char> buf(kMaxReplyBytes + 1);  // one more, to see what is too large
  while (!ctx->done()) {
    auto left = remaining(deadline);
    if (left <= Clock::duration::zero()) break;
    pollfd pfd[2] = {{sock.get(), POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    int n = ::poll(pfd, waker.fd() >= 0 ? 2 : 1, waker.fd() >= 0 ? pollMillis(left) : std::min(pollMillis(left), 50));
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) continue;
    if (pfd[1].revents) break;
    if (pfd[0].revents & (POLLERR | POLLNVAL)) break;
    sockaddr_in from{};
    socklen_t fromLen = sizeof from;
    // MSG_TRUNC: the datagram's whole length, so that a larger one is
    // dropped rather than read cut.
    auto got = ::recvfrom(sock.get(), buf.data(), buf.size(), MSG_TRUNC, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (got < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      break;
    }
    if (static_cast<size_t>(got) > kMaxReplyBytes) continue;
    if (fromLen < sizeof(sockaddr_in) || from.sin_family != AF_INET) continue;
    auto rec = foundFromReply(std::string_view(buf.data(), static_cast<size_t>(got)),
                              ipText(ntohl(from.sin_addr.s_addr)), probeIDs);
    if (rec) report(std::move(*rec));
  }
}

void scanRTSP(const Ctx& ctx, const LocalNet& local, const ReportFn& report) {
  const uint32_t base = local.addr & 0xFFFFFF00u;
  std::deque<uint32_t> todo;
  for (uint32_t last = 1; last <= 254; ++last) {
    if ((base | last) != local.addr) todo.push_back(base | last);
  }
  struct Attempt {
    Fd sock;
    uint32_t addr = 0;
    Clock::time_point deadline;
  };
  std::vector<Attempt> inflight;
  inflight.reserve(kSweepParallel);
  CancelWaker waker(ctx);

  auto start = [&](uint32_t addr) {
    Fd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!s) return;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(554);
    to.sin_addr.s_addr = htonl(addr);
    int r = ::connect(s.get(), reinterpret_cast<sockaddr*>(&to), sizeof to);
    if (r == 0) {
      report(rtspFound(addr));
      return;
    }
    if (errno != EINPROGRESS) return;
    inflight.push_back(Attempt{std::move(s), addr, Clock::now() + kConnectLimit});
  };

  std::vector<pollfd> pfds;
  while (!ctx->done() && (!todo.empty() || !inflight.empty())) {
    while (!todo.empty() && inflight.size() < kSweepParallel) {
      auto addr = todo.front();
      todo.pop_front();
      start(addr);
    }
    if (inflight.empty()) continue;
    pfds.clear();
    auto next = inflight.front().deadline;
    for (auto& a : inflight) {
      pfds.push_back({a.sock.get(), POLLOUT, 0});
      next = std::min(next, a.deadline);
    }
    bool haveWaker = waker.fd() >= 0;
    if (haveWaker) pfds.push_back({waker.fd(), POLLIN, 0});
    int timeout = pollMillis(remaining(next));
    if (!haveWaker) timeout = std::min(timeout, 50);
    int n = ::poll(pfds.data(), pfds.size(), timeout);
    if (n < 0 && errno != EINTR) break;
    if (haveWaker && pfds.back().revents) break;
    auto now = Clock::now();
    std::vector<Attempt> keep;
    keep.reserve(inflight.size());
    for (size_t i = 0; i < inflight.size(); ++i) {
      auto& a = inflight[i];
      if (n > 0 && pfds[i].revents) {
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(a.sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0 &&
            (pfds[i].revents & POLLOUT) && !(pfds[i].revents & (POLLERR | POLLHUP))) {
          a.sock.reset();
          report(rtspFound(a.addr));
        }
        continue;  // done either way; the socket closes here
      }
      if (now >= a.deadline) continue;  // timed out
      keep.push_back(std::move(a));
    }
    inflight = std::move(keep);
  }
  // Anything still in flight (cancellation) is closed by its owner here.
}

std::vector<Found> Discover(const Ctx& ctx, Clock::duration listen) {
  auto nets = localIPv4();
  if (nets.empty()) return {};
  struct {
    Mutex mu;
    std::map<std::string, Found> byIP NB_GUARDED_BY(mu);
  } merged;
  ReportFn report = [&](Found f) {
    MutexLock lock(merged.mu);
    mergeFound(merged.byIP, std::move(f));
  };
  try {
    std::vector<std::jthread> tasks;
    tasks.reserve(nets.size() * 2);
    for (const auto& n : nets) tasks.emplace_back([&ctx, &n, listen, &report] { probeFrom(ctx, n, listen, report); });
    for (const auto& n : nets) tasks.emplace_back([&ctx, &n, &report] { scanRTSP(ctx, n, report); });
  } catch (const std::system_error&) {
    // No thread could be started: the tasks that did start were joined
    // when the vector went away; give what they found.
  }
  std::vector<Found> out;
  MutexLock lock(merged.mu);  // the tasks have ended; taken for the analysis
  out.reserve(merged.byIP.size());
  for (auto& [ip, f] : merged.byIP) {
    f.Key = f.IP;
    out.push_back(std::move(f));
  }
  std::stable_sort(out.begin(), out.end(), [](const Found& a, const Found& b) { return ipLess(a.IP, b.IP); });
  return out;
}

}  // namespace nb
