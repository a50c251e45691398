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

constexpr size_t kMaxReply = 2097152;  // 2 MiB
constexpr std::chrono::milliseconds kRequestLimit{8000};

// One device's client for one probe.
class Client {
 public:
  Client(std::string xaddr, std::string user, std::string pass)
      : xaddr_(std::move(xaddr)),
        user_(std::move(user)),
        pass_(std::move(pass)),
        // Devices are on the LAN, never behind a proxy.
        http_(HTTPClient::Options{.limit = kRequestLimit, .maxReply = kMaxReply, .proxy = HTTPClient::Proxy::None}) {}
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

  // One POST of a SOAP request. A reply cut at kMaxReply is used as it is
  // (it then fails to decode); a reply that breaks off is an error.
  Result<HTTPReply> post(const Ctx& ctx, const std::string& url, const std::string& req) {
    static const HTTPHeader kHeaders[] = {{"Content-Type", "application/soap+xml; charset=utf-8"}};
    auto reply = http_.send(ctx, {.method = "POST", .url = url, .headers = kHeaders, .body = req});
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
  std::chrono::system_clock::duration offset_{0};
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
