// The brand catalogue and stream addresses.
//
// Addresses are parsed with libcurl's URL API. Two quirks of it are handled
// before it sees an address, so that typed addresses read the way people
// mean them:
//   - curl takes the first "@" as the end of the user part; passwords with a
//     raw "@" in them are common, so the user part runs to the last "@" of
//     the authority and any "@" inside it is handed to curl as %40;
//   - curl accepts "rtsp:/host" and "rtsp:///host" and finds a host there;
//     an address here must have "//" and a non-empty authority after it.
// Addresses are written back from the typed text (scheme in lower case,
// user part removed or replaced), not from curl's normalised form, so a
// path, query, port or host comes back exactly as it was typed.
#include "brands.h"

#include <arpa/inet.h>

#include <array>
#include <memory>
#include <optional>

#include <curl/curl.h>

#include "percent.h"
#include "text.h"

namespace nb {

namespace {

const std::vector<Brand> kCatalogue = {
    {"hikvision", "Hikvision / HiLook / EZVIZ", "/Streaming/Channels/%d01", "/Streaming/Channels/%d02",
     "user admin + the device password; NVR: channel = camera number", 554, "admin"},
    {"dahua", "Dahua / Imou / Amcrest", "/cam/realmonitor?channel=%d&subtype=0",
     "/cam/realmonitor?channel=%d&subtype=1", "Imou: user admin, password = safety code on the camera label", 554,
     "admin"},
    {"uniview", "Uniview (UNV)", "/unicast/c%d/s0/live", "/unicast/c%d/s1/live", "", 554, "admin"},
    {"tapo", "TP-Link Tapo / VIGI", "/stream1", "/stream2",
     "create a 'camera account' in the Tapo app (Advanced settings) and use it here", 554, ""},
    {"reolink", "Reolink", "/h264Preview_%02d_main", "/h264Preview_%02d_sub", "", 554, "admin"},
    {"generic", "Other (RTSP address)", "", "", "paste the full rtsp:// address from the camera's manual", 554, ""},
};

struct Alias {
  std::string_view search, brand;
};
constexpr std::array<Alias, 20> kAliases = {{
    {"hikvision", "Hikvision"},
    {"hik", "Hikvision"},
    {"ds-", "Hikvision"},
    {"ezviz", "EZVIZ"},
    {"hilook", "HiLook"},
    {"dahua", "Dahua"},
    {"ipc-h", "Dahua"},
    {"imou", "Imou"},
    {"amcrest", "Amcrest"},
    {"uniview", "Uniview"},
    {"unv", "Uniview"},
    {"ipc2", "Uniview"},
    {"tapo", "TP-Link Tapo"},
    {"tp-link", "TP-Link"},
    {"vigi", "TP-Link VIGI"},
    {"reolink", "Reolink"},
    {"rlc-", "Reolink"},
    {"axis", "Axis"},
    {"hanwha", "Hanwha"},
    {"wisenet", "Hanwha"},
}};

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

struct CurlURL {
  CURLU* u = curl_url();
  ~CurlURL() { curl_url_cleanup(u); }
  std::optional<std::string> get(CURLUPart part, unsigned flags = 0) const {
    char* p = nullptr;
    if (curl_url_get(u, part, &p, flags) != CURLUE_OK || !p) return std::nullopt;
    std::string s(p);
    curl_free(p);
    return s;
  }
};


// An address split the way it was typed.
struct Address {
  std::string scheme;          // lower case
  bool hasUser = false;        // an "@" in the authority
  std::string user, password;  // percent-decoded
  std::string host;            // as curl read it (brackets for IPv6)
  std::string rest;            // the text after the user part: host, port, path, query, fragment
};

std::optional<Address> parseAddress(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return std::nullopt;
  size_t colon = text.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::nullopt;
  std::string_view scheme = text.substr(0, colon);
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(scheme[0])) return std::nullopt;
  for (char c : scheme)
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return std::nullopt;
  std::string_view after = text.substr(colon + 1);
  if (!after.starts_with("//")) return std::nullopt;
  after.remove_prefix(2);
  size_t authEnd = after.find_first_of("/?#");
  std::string_view authority = after.substr(0, authEnd);
  if (authority.empty()) return std::nullopt;
  size_t at = authority.rfind('@');
  Address a;
  a.scheme = lowerASCII(scheme);
  std::string userinfo;
  if (at != std::string_view::npos) {
    a.hasUser = true;
    for (char c : authority.substr(0, at)) {
      if (c == '@')
        userinfo += "%40";
      else
        userinfo += c;
    }
    a.rest = std::string(after.substr(at + 1));
  } else {
    a.rest = std::string(after);
  }
  std::string normalised = a.scheme + "://" + (a.hasUser ? userinfo + "@" : "") + a.rest;

  CurlURL u;
  if (!u.u) return std::nullopt;
  if (curl_url_set(u.u, CURLUPART_URL, normalised.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) !=
      CURLUE_OK)
    return std::nullopt;
  a.host = u.get(CURLUPART_HOST).value_or("");
  if (a.hasUser) {
    // Decoded here rather than by curl, which refuses control characters
    // that withCredentials may well have encoded. curl leaves out an empty
    // user part ("rtsp://@host").
    auto user = percentDecode(u.get(CURLUPART_USER).value_or(""));
    auto pass = percentDecode(u.get(CURLUPART_PASSWORD).value_or(""));
    if (!user || !pass) return std::nullopt;
    a.user = std::move(*user);
    a.password = std::move(*pass);
  }
  return a;
}

bool keepInUserinfo(unsigned char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  switch (c) {
    case '-': case '.': case '_': case '~': case '$': case '&': case '+': case ',': case ';': case '=':
      return true;
    default:
      return false;
  }
}

std::string escapeUserinfo(std::string_view s) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (keepInUserinfo(c)) {
      out += char(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

bool isIPLiteral(std::string_view host) {
  std::string h(host);
  unsigned char buf[16];
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

// The template with "%02d" and "%d" filled in with the channel.
std::string fillTemplate(std::string_view tmpl, int channel) {
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    if (tmpl.substr(i).starts_with("%02d")) {
      out += fmt::format("{:02d}", channel);
      i += 4;
    } else if (tmpl.substr(i).starts_with("%d")) {
      out += fmt::format("{}", channel);
      i += 2;
    } else {
      out += tmpl[i++];
    }
  }
  return out;
}

}  // namespace

void to_json(nlohmann::json& j, const Brand& b) {
  j = nlohmann::json{{"id", b.ID}, {"name", b.Name}, {"hint", b.Hint}, {"port", b.Port}, {"user", b.Users}};
}

void to_json(nlohmann::ordered_json& j, const Brand& b) {
  j = nlohmann::ordered_json::object();
  j["id"] = b.ID;
  j["name"] = b.Name;
  j["hint"] = b.Hint;
  j["port"] = b.Port;
  j["user"] = b.Users;
}

const std::vector<Brand>& BrandCatalogue() { return kCatalogue; }

const Brand* brandByID(std::string_view id) {
  for (const auto& b : kCatalogue)
    if (b.ID == id) return &b;
  return nullptr;
}

bool validHostname(std::string_view host) {
  if (host.empty() || host.size() > 253) return false;
  for (char c : host) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

Result<StreamURLs> BuildURLs(std::string_view brandID, std::string_view host, int port, int channel,
                             std::string_view custom) {
  if (brandID.empty() || brandID == "generic") {
    auto a = parseAddress(trimSpace(custom));
    if (!a || (a->scheme != "rtsp" && a->scheme != "rtsps") || a->host.empty()) return failCode("rtsp_address_invalid");
    return StreamURLs{a->scheme + "://" + a->rest, ""};
  }
  const Brand* b = brandByID(brandID);
  if (!b) return failCode("brand_unknown");
  if (!isIPLiteral(host) && !validHostname(host)) return failCode("host_invalid");
  if (port < 1 || port > 65535) port = b->Port;
  if (channel < 1 || channel > 256) channel = 1;
  std::string authority = host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                                    : fmt::format("{}:{}", host, port);
  return StreamURLs{"rtsp://" + authority + fillTemplate(b->Main, channel),
                    "rtsp://" + authority + fillTemplate(b->Sub, channel)};
}

std::string withCredentials(std::string_view address, std::string_view user, std::string_view password) {
  if (user.empty()) return std::string(address);
  auto a = parseAddress(address);
  if (!a) return std::string(address);
  return a->scheme + "://" + escapeUserinfo(user) + ":" + escapeUserinfo(password) + "@" + a->rest;
}

std::string guessBrand(std::string_view text) {
  std::string low = lowerASCII(text);
  for (const auto& a : kAliases)
    if (low.find(a.search) != std::string::npos) return std::string(a.brand);
  return "";
}

UserInfo splitUserInfo(std::string_view address) {
  auto a = parseAddress(trimSpace(address));
  if (!a || !a->hasUser) return {};
  return UserInfo{a->user, a->password, !a->user.empty()};
}

}  // namespace nb
