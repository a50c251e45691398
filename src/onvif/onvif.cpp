// ONVIF device client (see onvif.h).
//
// Field notes:
// - Devices check the digest's Created against their own clock, often set
//   hours off; the clock offset read first without credentials fixes that.
// - Recorders give one media profile per stream and camera; the video
//   source token groups them into cameras.
// - Stream addresses often name an internal or stale address of the device;
//   the host is replaced by the one the device was reached at.
#include "onvif.h"

#include <time.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <map>
#include <mutex>

#include <curl/curl.h>
#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>
#include <pugixml.hpp>

#include "base64.h"
#include "brands.h"
#include "text.h"

namespace nb {

ojson channelJSON(const Channel& c) {
  ojson j = ojson::object();
  j["index"] = c.Index;
  j["name"] = c.Name;
  j["main_url"] = c.MainURL;
  j["sub_url"] = c.SubURL;
  j["main_res"] = c.MainRes;
  j["sub_res"] = c.SubRes;
  j["encoding"] = c.Encoding;
  return j;
}

ojson channelsJSON(const std::vector<Channel>& list) {
  ojson a = ojson::array();
  for (const auto& c : list) a.push_back(channelJSON(c));
  return a;
}

namespace onvif {
namespace {

constexpr const char* kSOAPEnv = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char* kDeviceWSDL = "http://www.onvif.org/ver10/device/wsdl";
constexpr const char* kMediaWSDL = "http://www.onvif.org/ver10/media/wsdl";
constexpr const char* kSchema = "http://www.onvif.org/ver10/schema";
constexpr const char* kSecext = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr const char* kUtility = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr const char* kPasswordDigest =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
constexpr const char* kBase64Binary =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

constexpr size_t kMaxReply = 2097152;  // 2 MiB
constexpr long kRequestLimitMs = 8000;

std::string_view localName(const char* name) {
  std::string_view n(name);
  auto colon = n.rfind(':');
  return colon == std::string_view::npos ? n : n.substr(colon + 1);
}

pugi::xml_node child(pugi::xml_node parent, std::string_view local) {
  for (auto c = parent.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_element && localName(c.name()) == local) return c;
  }
  return {};
}

pugi::xml_node path(pugi::xml_node n, std::initializer_list<std::string_view> names) {
  for (auto name : names) {
    if (!n) return {};
    n = child(n, name);
  }
  return n;
}

std::string charData(pugi::xml_node n) {
  std::string out;
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    if (c.type() == pugi::node_pcdata || c.type() == pugi::node_cdata) out += c.value();
  }
  return out;
}

// Integer element content the way the decoder of the device replies reads
// it: absent or empty is 0, otherwise a decimal integer with optional sign
// and surrounding white space.
Status readInt(pugi::xml_node n, std::string_view what, int& out) {
  if (!n) return {};
  auto raw = charData(n);
  if (raw.empty()) {
    out = 0;
    return {};
  }
  auto t = trimSpace(raw);
  std::string_view digits = t;
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
    return fail(errorf("strconv.ParseInt: parsing \"{}\" for {}: invalid syntax", std::string(t.substr(0, 64)), what));
  }
  out = v;
  return {};
}

// Parses a reply body; the document lives in `doc`.
Result<pugi::xml_node> loadEnvelope(pugi::xml_document& doc, std::string_view body) {
  auto res = doc.load_buffer(body.data(), body.size(),
                             pugi::parse_default & ~pugi::parse_doctype & ~pugi::parse_pi & ~pugi::parse_comments,
                             pugi::encoding_utf8);
  if (!res) return fail(errorf("XML syntax error: {} at offset {}", res.description(), res.offset));
  auto env = doc.document_element();
  if (!env) return fail(Error::msg("XML syntax error: no root element"));
  return env;
}

// Appends one code point as UTF-8.
void putUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Decodes one UTF-8 sequence at s[i]; returns the code point and its
// length, or U+FFFD with length 1 for an invalid byte.
std::pair<uint32_t, size_t> nextRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) return {b0, 1};
  size_t need = 0;
  uint32_t cp = 0, min = 0;
  if ((b0 & 0xE0) == 0xC0) need = 1, cp = b0 & 0x1F, min = 0x80;
  else if ((b0 & 0xF0) == 0xE0) need = 2, cp = b0 & 0x0F, min = 0x800;
  else if ((b0 & 0xF8) == 0xF0) need = 3, cp = b0 & 0x07, min = 0x10000;
  else return {0xFFFD, 1};
  if (i + need >= s.size()) return {0xFFFD, 1};
  for (size_t k = 1; k <= need; ++k) {
    auto b = static_cast<unsigned char>(s[i + k]);
    if ((b & 0xC0) != 0x80) return {0xFFFD, 1};
    cp = (cp << 6) | (b & 0x3F);
  }
  if (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return {0xFFFD, 1};
  return {cp, need + 1};
}

bool xmlChar(uint32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

// ---------------------------------------------------------------- URLs

// ---------------------------------------------------------------- texts

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto [r, len] = nextRune(s, i);
    i += len;
    switch (r) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        putUTF8(out, xmlChar(r) ? r : 0xFFFD);
    }
  }
  return out;
}

std::string fixHost(const std::string& address, const std::string& reference) {
  auto a = parseURL(address);
  auto r = parseURL(reference);
  if (!a || !r) return address;
  a->host = r->host;
  a->port = r->port;
  return a->str();
}

Result<std::string> cleanStreamURI(std::string_view uri, const std::string& deviceAddr) {
  auto t = trimSpace(uri);
  if (t.empty()) return fail(Error::msg("no stream address"));
  auto u = parseURL(t);
  if (!u) return fail(u.error());
  u->userinfo.clear();
  u->hasUserinfo = false;
  if (auto dev = parseURL(deviceAddr)) {
    u->host = dev->host;
    if (u->port.empty()) u->port = "554";
  }
  return u->str();
}

std::string createdText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int milli = static_cast<int>(ms - secs * 1000);
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  if (!gmtime_r(&tt, &tm)) return "1970-01-01T00:00:00.000Z";
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
}

std::string passwordDigest(std::string_view nonce, std::string_view created, std::string_view password) {
  std::string all;
  all.reserve(nonce.size() + created.size() + password.size());
  all.append(nonce).append(created).append(password);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(all.data()), all.size(), md);
  OPENSSL_cleanse(all.data(), all.size());
  return base64Encode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string securityHeader(std::string_view user, std::string_view digest, std::string_view nonceB64,
                           std::string_view created) {
  return fmt::format(
      "<s:Header><wsse:Security xmlns:wsse=\"{}\" xmlns:wsu=\"{}\" s:mustUnderstand=\"1\"><wsse:UsernameToken>"
      "<wsse:Username>{}</wsse:Username><wsse:Password Type=\"{}\">{}</wsse:Password>"
      "<wsse:Nonce EncodingType=\"{}\">{}</wsse:Nonce><wsu:Created>{}</wsu:Created>"
      "</wsse:UsernameToken></wsse:Security></s:Header>",
      kSecext, kUtility, xmlEscape(user), kPasswordDigest, digest, kBase64Binary, nonceB64, created);
}

std::string envelope(std::string_view header, std::string_view body) {
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"{}\" xmlns:tds=\"{}\" xmlns:trt=\"{}\" "
      "xmlns:tt=\"{}\">{}<s:Body>{}</s:Body></s:Envelope>",
      kSOAPEnv, kDeviceWSDL, kMediaWSDL, kSchema, header, body);
}

// ---------------------------------------------------------------- replies

Result<std::optional<DeviceTime>> parseSystemDateAndTime(std::string_view body) {
  pugi::xml_document doc;
  auto env = loadEnvelope(doc, body);
  if (!env) return fail(env.error());
  auto utc = path(*env, {"Body", "GetSystemDateAndTimeResponse", "SystemDateAndTime", "UTCDateTime"});
  if (!utc) return std::optional<DeviceTime>();
  DeviceTime t;
  auto date = child(utc, "Date");
  auto tm = child(utc, "Time");
  for (auto [node, name, out] : {std::tuple{date, "Year", &t.Year}, std::tuple{date, "Month", &t.Month},
                                 std::tuple{date, "Day", &t.Day}, std::tuple{tm, "Hour", &t.Hour},
                                 std::tuple{tm, "Minute", &t.Minute}, std::tuple{tm, "Second", &t.Second}}) {
    if (auto st = readInt(child(node, name), name, *out); !st) return fail(st.error());
  }
  return std::optional<DeviceTime>(t);
}

Result<DeviceInfo> parseDeviceInformation(std::string_view body) {
  pugi::xml_document doc;
  auto env = loadEnvelope(doc, body);
  if (!env) return fail(env.error());
  auto r = path(*env, {"Body", "GetDeviceInformationResponse"});
  DeviceInfo info;
  info.Manufacturer = trimSpace(charData(child(r, "Manufacturer")));
  info.Model = trimSpace(charData(child(r, "Model")));
  info.Firmware = trimSpace(charData(child(r, "FirmwareVersion")));
  return info;
}

Result<std::string> parseMediaXAddr(std::string_view body) {
  pugi::xml_document doc;
  auto env = loadEnvelope(doc, body);
  if (!env) return fail(env.error());
  return charData(path(*env, {"Body", "GetCapabilitiesResponse", "Capabilities", "Media", "XAddr"}));
}

Result<std::vector<profile>> parseProfiles(std::string_view body) {
  pugi::xml_document doc;
  auto env = loadEnvelope(doc, body);
  if (!env) return fail(env.error());
  std::vector<profile> out;
  auto resp = path(*env, {"Body", "GetProfilesResponse"});
  for (auto p = resp.first_child(); p; p = p.next_sibling()) {
    if (p.type() != pugi::node_element || localName(p.name()) != "Profiles") continue;
    profile pr;
    for (auto a = p.first_attribute(); a; a = a.next_attribute()) {
      if (localName(a.name()) == "token") pr.Token = a.value();
    }
    pr.Name = charData(child(p, "Name"));
    pr.Source = charData(path(p, {"VideoSourceConfiguration", "SourceToken"}));
    auto enc = child(p, "VideoEncoderConfiguration");
    pr.Enc = charData(child(enc, "Encoding"));
    auto res = child(enc, "Resolution");
    if (auto st = readInt(child(res, "Width"), "Width", pr.W); !st) return fail(st.error());
    if (auto st = readInt(child(res, "Height"), "Height", pr.H); !st) return fail(st.error());
    out.push_back(std::move(pr));
  }
  return out;
}

Result<std::string> parseStreamURI(std::string_view body) {
  pugi::xml_document doc;
  auto env = loadEnvelope(doc, body);
  if (!env) return fail(env.error());
  return charData(path(*env, {"Body", "GetStreamUriResponse", "MediaUri", "Uri"}));
}

std::optional<std::chrono::system_clock::time_point> deviceTimePoint(const DeviceTime& t) {
  // Out-of-range fields roll over into the next unit, as calendar
  // arithmetic does. Absurd years give none, and so does a time that the
  // system clock cannot hold (its nanoseconds end in 2262).
  int64_t months = static_cast<int64_t>(t.Year) * 12 + (static_cast<int64_t>(t.Month) - 1);
  int64_t y = months >= 0 ? months / 12 : (months - 11) / 12;
  int64_t m = months - y * 12 + 1;
  if (y < 1 || y > 9999) return std::nullopt;
  int64_t days = daysFromCivil(y, static_cast<unsigned>(m), 1) + (static_cast<int64_t>(t.Day) - 1);
  int64_t secs = days * 86400 + static_cast<int64_t>(t.Hour) * 3600 + static_cast<int64_t>(t.Minute) * 60 + t.Second;
  constexpr int64_t kLast =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();
  if (secs < 0 || secs > kLast) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

Result<std::vector<Channel>> buildChannels(const std::vector<profile>& profiles, const StreamURIFn& uri) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<const profile*>> groups;
  for (const auto& p : profiles) {
    if (p.W == 0) continue;
    auto [it, fresh] = groups.try_emplace(p.Source);
    if (fresh) order.push_back(p.Source);
    it->second.push_back(&p);
  }
  std::vector<Channel> out;
  int k = 0;
  for (const auto& src : order) {
    ++k;
    auto& g = groups[src];
    std::stable_sort(g.begin(), g.end(), [](const profile* a, const profile* b) {
      return static_cast<int64_t>(a->W) * a->H > static_cast<int64_t>(b->W) * b->H;
    });
    const profile* mainP = g.front();
    const profile* subP = g.back();
    auto mainURL = uri(mainP->Token);
    if (!mainURL) continue;
    Channel c;
    c.Index = k;
    c.Name = fmt::format("Channel {}", k);
    c.MainURL = *mainURL;
    c.MainRes = fmt::format("{}x{}", mainP->W, mainP->H);
    c.Encoding = mainP->Enc;
    if (subP->Token != mainP->Token) {
      if (auto subURL = uri(subP->Token)) {
        c.SubURL = *subURL;
        c.SubRes = fmt::format("{}x{}", subP->W, subP->H);
      }
    }
    out.push_back(std::move(c));
  }
  if (out.empty()) return fail(Error::msg("no video channels found"));
  return out;
}

// ---------------------------------------------------------------- client

namespace {

void curlInitOnce() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct EasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct MultiDeleter {
  void operator()(CURLM* m) const { curl_multi_cleanup(m); }
};
struct SlistDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

struct Reply {
  long status = 0;
  std::string body;
};

// One device's client for one probe.
class Client {
 public:
  Client(std::string xaddr, std::string user, std::string pass)
      : xaddr_(std::move(xaddr)), user_(std::move(user)), pass_(std::move(pass)) {
    curlInitOnce();
    easy_.reset(curl_easy_init());
    multi_.reset(curl_multi_init());
  }
  ~Client() { OPENSSL_cleanse(pass_.data(), pass_.size()); }

  const std::string& xaddr() const { return xaddr_; }

  // One SOAP exchange; gives the reply body of a status below 300.
  Result<std::string> call(const Ctx& ctx, const std::string& url, std::string_view body, bool withCredentials) {
    std::string header;
    if (withCredentials && !user_.empty()) header = security();
    auto req = envelope(header, body);
    auto reply = post(ctx, url, req);
    if (!reply) return fail(reply.error());
    if (reply->status == 401 || reply->body.find("NotAuthorized") != std::string::npos)
      return failCode("onvif_auth");
    if (reply->status >= 300) return fail(errorf("onvif {}", reply->status));
    return std::move(reply->body);
  }

  void syncClock(const Ctx& ctx) {
    auto body = call(ctx, xaddr_, "<tds:GetSystemDateAndTime/>", false);
    if (!body) return;
    auto t = parseSystemDateAndTime(*body);
    if (!t || !*t || (*t)->Year <= 2000) return;
    auto dev = deviceTimePoint(**t);
    if (!dev) return;
    offset_ = *dev - std::chrono::system_clock::now();
  }

  Result<DeviceInfo> deviceInfo(const Ctx& ctx) {
    auto body = call(ctx, xaddr_, "<tds:GetDeviceInformation/>", true);
    if (!body) return fail(body.error());
    return parseDeviceInformation(*body);
  }

  std::string mediaXAddr(const Ctx& ctx) {
    auto body = call(ctx, xaddr_, "<tds:GetCapabilities><tds:Category>Media</tds:Category></tds:GetCapabilities>", true);
    if (!body) return xaddr_;
    auto media = parseMediaXAddr(*body);
    if (!media || media->empty()) return xaddr_;
    return fixHost(*media, xaddr_);
  }

  Result<std::string> streamURI(const Ctx& ctx, const std::string& media, const std::string& token) {
    auto body = call(ctx, media,
                     "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport>"
                     "<tt:Protocol>RTSP</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>" +
                         xmlEscape(token) + "</trt:ProfileToken></trt:GetStreamUri>",
                     true);
    if (!body) return fail(body.error());
    auto uri = parseStreamURI(*body);
    if (!uri) return fail(uri.error());
    return cleanStreamURI(*uri, xaddr_);
  }

  Result<std::vector<Channel>> channels(const Ctx& ctx) {
    auto media = mediaXAddr(ctx);
    auto body = call(ctx, media, "<trt:GetProfiles/>", true);
    if (!body) return fail(body.error());
    auto profiles = parseProfiles(*body);
    if (!profiles) return fail(profiles.error());
    body->clear();
    body->shrink_to_fit();
    return buildChannels(*profiles, [&](const std::string& token) { return streamURI(ctx, media, token); });
  }

 private:
  std::string security() {
    std::array<unsigned char, 16> nonce{};
    if (RAND_bytes(nonce.data(), static_cast<int>(nonce.size())) != 1) {
      // Without a secure nonce, a unique one still keeps the digest fresh.
      auto t = std::chrono::steady_clock::now().time_since_epoch().count();
      std::memcpy(nonce.data(), &t, std::min(sizeof t, nonce.size()));
    }
    std::string_view raw(reinterpret_cast<const char*>(nonce.data()), nonce.size());
    auto created = createdText(std::chrono::system_clock::now() + offset_);
    return securityHeader(user_, passwordDigest(raw, created, pass_), base64Encode(raw), created);
  }

  static size_t onData(char* data, size_t size, size_t n, void* self) {
    auto* r = static_cast<Client*>(self);
    size_t len = size * n;
    size_t room = kMaxReply - std::min(kMaxReply, r->reply_.body.size());
    if (len > room) {
      r->reply_.body.append(data, room);
      r->truncated_ = true;
      return 0;  // stop reading: the rest is ignored
    }
    r->reply_.body.append(data, len);
    return len;
  }

  Result<Reply> post(const Ctx& ctx, const std::string& url, const std::string& req) {
    if (!easy_ || !multi_) return fail(Error::msg("onvif: cannot create HTTP client"));
    if (ctx->done()) return fail(ctx->err().error());
    CURL* e = easy_.get();
    curl_easy_reset(e);
    reply_ = Reply{};
    truncated_ = false;
    char errbuf[CURL_ERROR_SIZE] = {};
    std::unique_ptr<curl_slist, SlistDeleter> headers(
        curl_slist_append(nullptr, "Content-Type: application/soap+xml; charset=utf-8"));
    headers.reset(curl_slist_append(headers.release(), "Expect:"));
    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    // Device replies choose where the next request goes; plain web
    // protocols only, never a local file or anything else curl speaks.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(e, CURLOPT_PROXY, "");  // devices are on the LAN, never behind a proxy
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_POST, 1L);
    curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.data());
    curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.size()));
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, kRequestLimitMs);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Client::onData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, nullptr);

    CURLM* m = multi_.get();
    curl_multi_add_handle(m, e);
    auto wake = ctx->onDone([m] { curl_multi_wakeup(m); });
    CURLcode result = CURLE_OK;
    bool finished = false;
    while (!finished) {
      int running = 0;
      CURLMcode mc = curl_multi_perform(m, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
      int queued = 0;
      while (CURLMsg* msg = curl_multi_info_read(m, &queued)) {
        if (msg->msg == CURLMSG_DONE) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) {
        finished = true;
        break;
      }
      if (ctx->done()) break;
      curl_multi_poll(m, nullptr, 0, 1000, nullptr);
    }
    wake.reset();
    curl_multi_remove_handle(m, e);
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, nullptr);
    if (!finished) return fail(ctx->done() ? ctx->err().error() : Error::msg("onvif: request aborted"));
    if (result == CURLE_WRITE_ERROR && truncated_) result = CURLE_OK;
    if (result != CURLE_OK) {
      std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(result);
      return fail(errorf("Post \"{}\": {}", redactURL(url), detail));
    }
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &reply_.status);
    return std::move(reply_);
  }

  static std::string redactURL(const std::string& url) {
    auto u = parseURL(url);
    if (!u || !u->hasUserinfo) return url;
    u->userinfo = "xxxxx";
    return u->str();
  }

  std::string xaddr_, user_, pass_;
  std::chrono::system_clock::duration offset_{0};
  std::unique_ptr<CURL, EasyDeleter> easy_;
  std::unique_ptr<CURLM, MultiDeleter> multi_;
  Reply reply_;
  bool truncated_ = false;
};

}  // namespace
}  // namespace onvif

Result<ONVIFProbe> ProbeONVIF(const Ctx& ctx, const std::string& xaddr, const std::string& user,
                              const std::string& pass) {
  onvif::Client c(xaddr, user, pass);
  c.syncClock(ctx);
  auto info = c.deviceInfo(ctx);
  if (!info) return fail(info.error());
  ONVIFProbe out;
  out.Brand = guessBrand(info->Manufacturer + " " + info->Model);
  if (out.Brand.empty()) out.Brand = info->Manufacturer;
  out.Model = info->Model;
  out.Firmware = info->Firmware;
  auto chans = c.channels(ctx);
  if (!chans) return fail(chans.error());
  out.Channels = std::move(*chans);
  return out;
}

}  // namespace nb
