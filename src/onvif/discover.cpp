// LAN discovery: WS-Discovery probe and port-554 sweep (see discover.h).
#include "discover.h"
#include "fd.h"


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
#include "random.h"
#include "socket.h"
#include "sys.h"
#include "text.h"
#include "thread_annotations.h"

namespace nb {
namespace {

// A wake-up that becomes ready when the context ends, so that a poll
// wakes at once on cancellation.
class CancelWaker {
 public:
  explicit CancelWaker(const Ctx& ctx) {
    // When the waker has no handle nothing is registered; fd() then gives kNone, and the poll
    // loops notice cancellation by waking every 50 ms instead. The callback holds this object's
    // address, so the object must stay where it is until cb_ is reset.
    if (waker_.handle() != sock::kNone) cb_ = ctx->onDone([this] { waker_.wake(); });
  }
  ~CancelWaker() { cb_.reset(); }  // callback gone before the waker closes
  sock::Native fd() const { return waker_.handle(); }

 private:
  sock::Waker waker_;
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

std::string ipText(uint32_t hostOrder) { return sock::ipv4Text(hostOrder); }

// Splits at runs of ASCII white space, so " a  b " gives "a" and "b"; empty or blank text gives an
// empty list.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (i < s.size()) {
    while (i < s.size() && space(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !space(s[j])) ++j;
    // Trailing white space leaves j == i at the end of the text; without this test it would add an
    // empty field.
    if (j > i) out.emplace_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

bool parseIPv4(std::string_view s, uint32_t& out) { return sock::parseIPv4(s, out); }

// A deadline already passed gives zero, not a negative duration, which the callers can pass on as
// a poll timeout.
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

// Rounds up, so 0.3 ms left becomes 1 and not 0; rounding down would make the poll loops spin
// through the last millisecond. The upper clamp keeps the value within int; a longer wait just
// takes another turn of the loop.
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

// Must keep the same members, order and left-out rules as foundJSON; change the two together.
void writeJSON(JSONText& w, const Found& f) {
  w.beginObject().key("key").value(f.Key).key("ip").value(f.IP);
  if (!f.XAddr.empty()) w.key("xaddr").value(f.XAddr);
  if (!f.Name.empty()) w.key("name").value(f.Name);
  if (!f.Brand.empty()) w.key("brand").value(f.Brand);
  if (!f.Model.empty()) w.key("model").value(f.Model);
  w.key("onvif").value(f.ONVIF).key("rtsp").value(f.RTSP).endObject();
}

ojson foundsJSON(const std::vector<Found>& list) {
  ojson a = ojson::array();
  for (const auto& f : list) a.push_back(foundJSON(f));
  return a;
}

bool isPrivateIPv4(uint32_t a) {
  // Each range is compared by its prefix bits alone. For 172.16/12 the top 12 bits must be 0xAC1:
  // 172.31.x.x shifts down to 0xAC1 and matches, 172.32.x.x gives 0xAC2 and does not.
  return (a >> 24) == 10 || (a >> 20) == ((172u << 4) | 1u) || (a >> 16) == ((192u << 8) | 168u);
}

std::vector<LocalNet> localIPv4() {
  std::vector<LocalNet> out;
  for (const auto& i : sock::ipv4Interfaces()) {
    if (!isPrivateIPv4(i.addr)) continue;
    out.push_back(LocalNet{.addr = i.addr, .mask = i.mask, .ip = ipText(i.addr)});
  }
  return out;
}

std::string uuid4() {
  std::array<unsigned char, 16> b{};
  sys::secureRandom(b);
  // The high half of byte 6 holds the UUID version: 0xff becomes 0x4f, so the third group starts
  // with 4.
  b[6] = static_cast<unsigned char>((b[6] & 0x0f) | 0x40);
  // The top two bits of byte 8 become 10, the UUID variant: 0xff becomes 0xbf, so the fourth group
  // starts with 8, 9, a or b.
  b[8] = static_cast<unsigned char>((b[8] & 0x3f) | 0x80);
  static constexpr char hex[] = "0123456789abcdef";
  std::string s;
  s.reserve(36);
  for (size_t i = 0; i < b.size(); ++i) {
    // Dashes go before bytes 4, 6, 8 and 10; with 32 hex digits that makes the 36 characters
    // reserved above.
    if (i == 4 || i == 6 || i == 8 || i == 10) s += '-';
    s += hex[b[i] >> 4];
    s += hex[b[i] & 15];
  }
  return s;
}

std::string probeMessage(std::string_view uuid, ProbeType type) {
  // Chooses both the namespace prefix declared on the envelope and the one used inside Types; the
  // two must agree, or the type name would refer to an undeclared prefix.
  const bool nvt = type == ProbeType::NetworkVideoTransmitter;
  std::string m;
  m += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  m += fmt::format("<e:Envelope xmlns:e=\"{}\" xmlns:w=\"{}\" xmlns:d=\"{}\" xmlns:{}=\"{}\">\n", kSOAPEnv, kWSA,
                   kWSD, nvt ? "dn" : "tds", nvt ? kONVIFNetwork : kONVIFDevice);
  // The "uuid:" is added here, so callers pass the bare UUID; probeFrom stores the same prefixed
  // text to compare with RelatesTo.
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
  // A well-formed reply without a ProbeMatch is no error: the fields stay empty, and
  // foundFromReply then turns it away for its missing XAddrs.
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
  // Takes whole characters while they fit: "abcé" cut to 4 bytes gives "abc", as the é needs bytes
  // 4 and 5.
  size_t end = 0;
  while (end < s.size()) {
    uint32_t r = 0;
    size_t n = decodeRune(s, end, r);
    // Without this step an invalid byte would leave end where it is and the loop would never
    // finish.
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
    // Bytes from 0x80 up fail either way: where char is signed they are negative and caught by the
    // first test, elsewhere by the second.
    if (c <= ' ' || c >= 0x7f || c == '\\') return false;
  }
  auto u = parseURL(xaddr);
  if (!u || (u->scheme != "http" && u->scheme != "https") || u->hasUserinfo) return false;
  // The host is compared as text and not resolved, so a host name fails even if it leads to
  // deviceIP.
  return u->host == deviceIP && contactableIPv4(deviceIP);
}

std::string pickXAddr(const std::vector<std::string>& xaddrs, std::string_view sourceIP) {
  const std::string* onSource = nullptr;
  for (const auto& x : xaddrs) {
    if (!xaddrOnDevice(x, sourceIP)) continue;
    // The colon matters: "https:" does not start with "http:". With an https address listed before
    // an http one, the first is only remembered below and the second is returned.
    if (x.starts_with("http:")) return x;
    if (!onSource) onSource = &x;
  }
  return onSource ? *onSource : std::string();
}

std::optional<Found> foundFromReply(std::string_view datagram, std::string_view sourceIP,
                                    const std::vector<std::string>& probeIDs) {
  auto pm = parseProbeMatch(datagram);
  if (!pm) return std::nullopt;
  // Drops answers to other clients' probes and replies that name no probe at all.
  if (pm->RelatesTo.empty() || std::find(probeIDs.begin(), probeIDs.end(), pm->RelatesTo) == probeIDs.end())
    return std::nullopt;
  auto xaddrs = fields(pm->XAddrs);
  if (xaddrs.empty()) return std::nullopt;
  Found f;
  f.IP = std::string(sourceIP);
  f.ONVIF = true;
  // May come out empty when no listed address is on sourceIP; the device is still reported as
  // ONVIF.
  f.XAddr = pickXAddr(xaddrs, sourceIP);
  f.Address = cutUTF8(pm->Address, kMaxFieldBytes);
  const std::string root = kScopeRoot;
  for (const auto& raw : fields(pm->Scopes)) {
    // Decoding comes after the split at white space, so ".../name/Front%20Door" stays one scope
    // and gives "Front Door". A malformed escape loses that scope only. When a kind of scope is
    // repeated, the last one wins.
    auto scope = unescapePathSegment(raw);
    if (!scope) continue;
    auto has = [&](const std::string& prefix) { return scope->starts_with(prefix); };
    if (has(root + "name/")) {
      f.Name = cutUTF8(std::string_view(*scope).substr(root.size() + 5), kMaxFieldBytes);
    } else if (has(root + "hardware/")) {
      f.Model = cutUTF8(std::string_view(*scope).substr(root.size() + 9), kMaxFieldBytes);
    } else if (has(root + "mfr/") || has(root + "manufacturer/")) {
      // Takes what follows the last slash, which serves both prefixes despite their different
      // lengths; the name and hardware branches keep any further slashes.
      f.Brand = cutUTF8(std::string_view(*scope).substr(scope->rfind('/') + 1), kMaxFieldBytes);
    }
  }
  // Also reached when a maker scope was present but ended in a slash, which leaves Brand empty.
  if (f.Brand.empty()) f.Brand = cutUTF8(guessBrand(f.Name + " " + f.Model), kMaxFieldBytes);
  return f;
}

void mergeFound(std::map<std::string, Found>& byIP, Found rec) {
  auto it = byIP.find(rec.IP);
  if (it == byIP.end()) {
    // Only new addresses are refused when the map is full; known ones are still updated below.
    if (byIP.size() >= kMaxFound) return;
    auto ip = rec.IP;
    byIP.emplace(std::move(ip), std::move(rec));
    return;
  }
  Found& cur = it->second;
  // An ONVIF record replaces all descriptive fields together, even with empty ones, so the latest
  // answer counts. A sweep record has only IP and RTSP set and must not wipe them. The flags only
  // ever turn on, so the result has both whichever task reports first.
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
  sock::Socket s = sock::udp();
  // Port 0 lets the system pick a free port; devices send their answers back to it.
  if (!s || !sock::bind(s.get(), local.addr, 0)) return;
  // Send the multicast out of the interface that owns this address, not the
  // one the routing table would pick for the group.
  sock::setMulticastInterface(s.get(), local.addr);
  constexpr uint32_t kGroup = 0xEFFFFFFAu;  // 239.255.255.250
  // The replies that count are those that name one of these probes.
  std::vector<std::string> probeIDs;
  for (auto type : {ProbeType::NetworkVideoTransmitter, ProbeType::Device}) {
    auto id = uuid4();
    // Kept with its prefix because a reply's RelatesTo repeats the whole MessageID.
    probeIDs.push_back("uuid:" + id);
    auto msg = probeMessage(id, type);
    // UDP may lose a datagram, so each goes out twice. Both copies carry one id, and a device that
    // answers both is merged by its IP.
    for (int i = 0; i < 2; ++i) {
      sock::sendTo(s.get(), msg, kGroup, 3702);
    }
  }

  CancelWaker waker(ctx);
  // Listening time counts from here, after the sends; answers that arrive earlier wait in the
  // socket's buffer.
  auto deadline = Clock::now() + listen;
  std::vector<char> buf(kMaxReplyBytes + 1);  // one more, to see what is too large
  while (!ctx->done()) {
    auto left = remaining(deadline);
    if (left <= Clock::duration::zero()) break;
    const bool haveWaker = waker.fd() != sock::kNone;
    // The second entry's revents starts at 0 and stays so when poll is given only the first, so
    // the waker test below is then simply false.
    sock::PollItem pfd[2] = {{s.get(), sock::kIn, 0}, {waker.fd(), sock::kIn, 0}};
    int n = sock::poll(std::span(pfd, haveWaker ? 2 : 1), haveWaker ? pollMillis(left) : std::min(pollMillis(left), 50));
    if (n < 0) break;
    // Timeout or shortened wait: the loop's head decides whether the context or the deadline has
    // ended it.
    if (n == 0) continue;
    if (pfd[1].revents) break;
    if (pfd[0].revents & (sock::kErr | sock::kBad)) break;
    uint32_t from = 0;
    // The datagram's whole length, so that a larger one is dropped rather
    // than read cut.
    auto got = sock::recvFrom(s.get(), buf, from);
    if (got < 0) {
      if (sock::wouldBlock(sock::lastError())) continue;
      break;
    }
    // Must come before the view is built: got can exceed the buffer's size, and the view would
    // then reach past its end.
    if (static_cast<size_t>(got) > kMaxReplyBytes) continue;
    auto rec = foundFromReply(std::string_view(buf.data(), static_cast<size_t>(got)), ipText(from), probeIDs);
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
    sock::Socket sock;
    uint32_t addr = 0;
    Clock::time_point deadline;
  };
  std::vector<Attempt> inflight;
  inflight.reserve(kSweepParallel);
  CancelWaker waker(ctx);

  auto start = [&](uint32_t addr) {
    sock::Socket s = sock::tcp();
    if (!s) return;
    // Zero means connected at once, a negative result failed, and anything else is pending and
    // joins inflight with its own deadline.
    int r = sock::connectStart(s.get(), addr, 554);
    if (r == 0) {
      report(rtspFound(addr));
      return;
    }
    if (r < 0) return;
    inflight.push_back(Attempt{std::move(s), addr, Clock::now() + kConnectLimit});
  };

  std::vector<sock::PollItem> pfds;
  while (!ctx->done() && (!todo.empty() || !inflight.empty())) {
    while (!todo.empty() && inflight.size() < kSweepParallel) {
      auto addr = todo.front();
      todo.pop_front();
      start(addr);
    }
    // Every attempt may have been settled inside start; front() below needs at least one entry.
    if (inflight.empty()) continue;
    pfds.clear();
    auto next = inflight.front().deadline;
    for (auto& a : inflight) {
      // Entry i of pfds belongs to inflight[i]; the waker is appended last so that it shifts no
      // index and can be read through back().
      pfds.push_back({a.sock.get(), sock::kOut, 0});
      next = std::min(next, a.deadline);
    }
    bool haveWaker = waker.fd() != sock::kNone;
    if (haveWaker) pfds.push_back({waker.fd(), sock::kIn, 0});
    // Sleeps no longer than the earliest deadline, so an expired attempt frees its slot promptly.
    int timeout = pollMillis(remaining(next));
    if (!haveWaker) timeout = std::min(timeout, 50);
    int n = sock::poll(pfds, timeout);
    if (n < 0) break;
    if (haveWaker && pfds.back().revents) break;
    auto now = Clock::now();
    std::vector<Attempt> keep;
    keep.reserve(inflight.size());
    for (size_t i = 0; i < inflight.size(); ++i) {
      auto& a = inflight[i];
      // Results are looked at before the deadline, so a connection that completes just as its time
      // runs out still counts.
      if (n > 0 && pfds[i].revents) {
        // Readiness alone proves nothing, since a refused connection also wakes the poll; the
        // socket's pending error tells the two apart.
        if (sock::pendingError(a.sock.get()) == 0 && (pfds[i].revents & sock::kOut) &&
            !(pfds[i].revents & (sock::kErr | sock::kHup))) {
          // Closed before reporting, as the report may have to wait for the merge lock.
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
  // Runs on the task threads, several at a time; the lock makes each merge whole.
  ReportFn report = [&](Found f) {
    MutexLock lock(merged.mu);
    mergeFound(merged.byIP, std::move(f));
  };
  try {
    // Declared inside the try block so that its destructor joins every thread there. The tasks
    // refer to ctx, nets, report and merged, which must outlive them, and the results below are
    // complete only after the join.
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
