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

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>

#include <openssl/crypto.h>
#include <openssl/rand.h>

#include "base64.h"
#include "brands.h"
#include "http.h"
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

// ---------------------------------------------------------------- addresses

std::string fixHost(const std::string& address, const std::string& reference) {
  auto a = parseURL(address);
  auto r = parseURL(reference);
  if (!a || !r) return address;
  a->scheme = r->scheme;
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

// ---------------------------------------------------------------- channels

int codecRank(std::string_view encoding) {
  std::string e;
  for (char ch : encoding) {
    if (ch == '.' || ch == '-' || ch == ' ') continue;
    e += static_cast<char>(ch >= 'a' && ch <= 'z' ? ch - 'a' + 'A' : ch);
  }
  if (e == "H264") return 0;
  if (e == "H265" || e == "HEVC") return 1;
  if (e == "JPEG" || e == "MJPEG") return 3;
  return 2;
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
  constexpr int kJPEG = 3;
  std::vector<Channel> out;
  int k = 0;
  for (const auto& src : order) {
    ++k;
    auto& g = groups[src];
    // JPEG profiles (Axis lists one of every size beside the H.264 one) only
    // when the source has nothing else.
    if (std::any_of(g.begin(), g.end(), [](const profile* p) { return codecRank(p->Enc) < kJPEG; }))
      std::erase_if(g, [](const profile* p) { return codecRank(p->Enc) == kJPEG; });
    auto pixels = [](const profile* p) { return static_cast<int64_t>(p->W) * p->H; };
    std::stable_sort(g.begin(), g.end(), [&](const profile* a, const profile* b) { return pixels(a) > pixels(b); });
    // Main: the first of the largest with the best codec; sub: the last of
    // the smallest with the best codec (H.264, then H.265, then the rest).
    const profile* mainP = g.front();
    for (const profile* p : g)
      if (pixels(p) == pixels(g.front()) && codecRank(p->Enc) < codecRank(mainP->Enc)) mainP = p;
    const profile* subP = g.back();
    for (auto it = g.rbegin(); it != g.rend(); ++it)
      if (pixels(*it) == pixels(g.back()) && codecRank((*it)->Enc) < codecRank(subP->Enc)) subP = *it;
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

constexpr size_t kMaxReply = 2097152;  // 2 MiB
constexpr std::chrono::milliseconds kRequestLimit{8000};
constexpr const char* kMedia2WSDL = "http://www.onvif.org/ver20/media/wsdl";

// One device's client for one probe.
class Client {
 public:
  Client(std::string xaddr, std::string user, std::string pass)
      : xaddr_(std::move(xaddr)),
        user_(std::move(user)),
        pass_(std::move(pass)),
        // Devices are on the LAN, never behind a proxy. An https device
        // address is almost always served with a self-signed certificate
        // naming no address we could check, so the chain and the host name
        // are not checked; what is checked is that every request of this
        // probe meets the public key of the first TLS peer it reached, and
        // that an https address is never tried over plain http. What goes to
        // the device is a digest of the password, never the password (the
        // UsernameToken, and HTTP Digest when asked), so a peer that is not
        // the camera learns no password from the exchange.
        http_(HTTPClient::Options{.limit = kRequestLimit,
                                  .maxReply = kMaxReply,
                                  .proxy = HTTPClient::Proxy::None,
                                  .peerCheck = HTTPClient::PeerCheck::FirstKey}) {}
  ~Client() { OPENSSL_cleanse(pass_.data(), pass_.size()); }

  const std::string& xaddr() const { return xaddr_; }

  // One SOAP exchange; gives the reply body of a status below 300.
  //
  // A device that answers 401 with an HTTP Digest challenge while a user
  // name is given gets the same request again with HTTP Digest on top of
  // the UsernameToken, and so does every later request of the probe (Hikvision
  // with its ONVIF authentication set to "Digest", some INSTAR and PTZ
  // models); only what it answers then says whether the password is wrong.
  Result<std::string> call(const Ctx& ctx, const std::string& url, std::string_view body, bool withCredentials) {
    const bool credentials = withCredentials && !user_.empty();
    auto reply = post(ctx, url, envelope(credentials ? security() : std::string(), body), credentials && digest_);
    if (!reply) return fail(reply.error());
    if (reply->status == 401 && reply->digestOffered && credentials && !digest_) {
      digest_ = true;
      reply = post(ctx, url, envelope(security(), body), true);
      if (!reply) return fail(reply.error());
    }
    if (refused(*reply)) return failCode("onvif_auth");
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
    clock_ = DeviceClock(*dev, std::chrono::system_clock::now());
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

  // The media2 service's address from GetServices (on the device's own
  // host and port, like the media service); none when the device has none
  // or does not answer.
  std::optional<std::string> media2XAddr(const Ctx& ctx) {
    auto body = call(ctx, xaddr_, "<tds:GetServices><tds:IncludeCapability>false</tds:IncludeCapability></tds:GetServices>",
                     true);
    if (!body) return std::nullopt;
    auto services = parseServices(*body);
    if (!services) return std::nullopt;
    for (const auto& s : *services) {
      if (s.Namespace == kMedia2WSDL && !s.XAddr.empty()) return fixHost(s.XAddr, xaddr_);
    }
    return std::nullopt;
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

  Result<std::string> media2StreamURI(const Ctx& ctx, const std::string& media2, const std::string& token) {
    auto body = call(ctx, media2,
                     fmt::format("<tr2:GetStreamUri xmlns:tr2=\"{}\"><tr2:Protocol>RtspUnicast</tr2:Protocol>"
                                 "<tr2:ProfileToken>{}</tr2:ProfileToken></tr2:GetStreamUri>",
                                 kMedia2WSDL, xmlEscape(token)),
                     true);
    if (!body) return fail(body.error());
    auto uri = parseMedia2StreamURI(*body);
    if (!uri) return fail(uri.error());
    return cleanStreamURI(*uri, xaddr_);
  }

  // The profiles of the media service at `media`.
  Result<std::vector<profile>> profiles(const Ctx& ctx, const std::string& media) {
    auto body = call(ctx, media, "<trt:GetProfiles/>", true);
    if (!body) return fail(body.error());
    return parseProfiles(*body);
  }

  // The channels of the media2 service, when GetServices names one.
  Result<std::vector<Channel>> media2Channels(const Ctx& ctx) {
    auto media2 = media2XAddr(ctx);
    if (!media2) return fail(Error::msg("no media2 service"));
    // Without a Type a device lists its profiles without their configurations.
    auto body = call(
        ctx, *media2,
        fmt::format("<tr2:GetProfiles xmlns:tr2=\"{}\"><tr2:Type>All</tr2:Type></tr2:GetProfiles>", kMedia2WSDL),
        true);
    if (!body) return fail(body.error());
    auto list = parseMedia2Profiles(*body);
    if (!list) return fail(list.error());
    return buildChannels(*list, [&](const std::string& token) { return media2StreamURI(ctx, *media2, token); });
  }

  // The channels from the media service; the media2 service is asked only
  // where that falls short: GetProfiles fails or gives no profile with an
  // encoder (a device with media2 alone), or a profile has a video source
  // but no encoder (H.265 streams, which the media service cannot describe). When media2 gives no channel
  // either, the media service's answer stands. A refused password or an
  // ended probe is the answer wherever it comes.
  Result<std::vector<Channel>> channels(const Ctx& ctx) {
    auto final = [](const Error& e) { return e.isCode("onvif_auth") || e.isContextEnd(); };
    auto media = mediaXAddr(ctx);
    auto list = profiles(ctx, media);
    if (!list && final(list.error())) return fail(list.error());
    const bool fallsShort =
        !list || std::none_of(list->begin(), list->end(), [](const profile& p) { return p.W != 0; }) ||
        std::any_of(list->begin(), list->end(), [](const profile& p) { return !p.Source.empty() && p.W == 0; });
    if (fallsShort) {
      auto chans = media2Channels(ctx);
      if (chans || final(chans.error())) return chans;
    }
    if (!list) return fail(list.error());
    return buildChannels(*list, [&](const std::string& token) { return streamURI(ctx, media, token); });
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
    auto created = createdText(clock_.at(std::chrono::system_clock::now()));
    return securityHeader(user_, passwordDigest(raw, created, pass_), base64Encode(raw), created);
  }

  // The device refused the credentials: status 401 (after the HTTP Digest
  // answer, when it asked for one), "NotAuthorized" anywhere in the reply,
  // or the fault subcode gSOAP-based devices send for a wrong password
  // (wsse:FailedAuthentication) in a reply that is not a success.
  static bool refused(const HTTPReply& r) {
    return r.status == 401 || r.body.find("NotAuthorized") != std::string::npos ||
           (r.status >= 300 && r.body.find("FailedAuthentication") != std::string::npos);
  }

  // One POST of a SOAP request, with HTTP Digest credentials when `digest`.
  // A reply cut at kMaxReply is used as it is (it then fails to decode); a
  // reply that breaks off is an error.
  Result<HTTPReply> post(const Ctx& ctx, const std::string& url, const std::string& req, bool digest) {
    static const HTTPHeader kHeaders[] = {{"Content-Type", "application/soap+xml; charset=utf-8"}};
    HTTPRequest r{.method = "POST", .url = url, .headers = kHeaders, .body = req};
    if (digest) {
      r.digestUser = user_;
      r.digestPassword = pass_;
    }
    auto reply = http_.send(ctx, r);
    if (!reply) return fail(reply.error());
    switch (reply->failure) {
      case HTTPFailure::None:
        return reply;
      case HTTPFailure::NoClient:
        return fail(Error::msg("onvif: cannot create HTTP client"));
      case HTTPFailure::Engine:
        return fail(ctx->done() ? ctx->err().error() : Error::msg("onvif: request aborted"));
      case HTTPFailure::Transfer:
      case HTTPFailure::BodyCut:
        break;
    }
    return fail(errorf("Post \"{}\": {}", redactUserinfo(url), reply->detail));
  }

  std::string xaddr_, user_, pass_;
  DeviceClock clock_;
  bool digest_ = false;  // the device asked for HTTP Digest: every later request answers it
  HTTPClient http_;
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
