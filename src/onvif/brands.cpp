// The brand catalogue and stream addresses.
//
// Typed addresses are taken apart by `parseTypedAddress` (url.h) and written
// back from the typed text (scheme in lower case, user part removed or
// replaced), so a path, query, port or host comes back exactly as it was
// typed.
#include "brands.h"

#include <array>

#include "socket.h"
#include "text.h"
#include "url.h"

namespace nb {

namespace {

// Builds main and sub stream addresses from a constant table of makers, and keeps credentials out
// of them until they are put in separately. `BuildURLs` either checks and strips a pasted address,
// or looks up a row and fills its path templates; `withCredentials` later rewrites such an address
// with a user part, and `splitUserInfo` reads one out. The JSON writers show a row without its
// templates. Nothing here changes after start-up, so pointers and references into the table stay
// valid while the program runs.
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

// `search` must be in lower case, because `guessBrand` lowers only the text it searches; `brand`
// is returned exactly as written.
struct Alias {
  std::string_view search, brand;
};
// Table order decides, not position in the text: "TP-Link Tapo" contains both "tapo" and "tp-link"
// and gives "TP-Link Tapo" because "tapo" is listed first.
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

// Bytes outside A-Z pass unchanged whatever the locale, so UTF-8 text stays intact.
std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out)
    if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
  return out;
}

bool isIPLiteral(std::string_view host) { return sock::isIPLiteral(std::string(host)); }

// The template with "%02d" and "%d" filled in with the channel.
std::string fillTemplate(std::string_view tmpl, int channel) {
  std::string out;
  for (size_t i = 0; i < tmpl.size();) {
    // Channel 3 turns "%02d" into "03" and "%d01" into "301". A template without a placeholder,
    // such as "/stream1", ignores the channel.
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
  // This JSON type keeps insertion order, so the assignments below fix the order of the keys;
  // `writeJSON` follows the same order and has to change with it.
  j = nlohmann::ordered_json::object();
  j["id"] = b.ID;
  j["name"] = b.Name;
  j["hint"] = b.Hint;
  j["port"] = b.Port;
  j["user"] = b.Users;
}

void writeJSON(JSONText& w, const Brand& b) {
  w.beginObject().key("id").value(b.ID).key("name").value(b.Name).key("hint").value(b.Hint);
  w.key("port").value(b.Port).key("user").value(b.Users).endObject();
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
  // Must come before the lookup: the generic row exists but has empty templates. Host, port and
  // channel are ignored here.
  if (brandID.empty() || brandID == "generic") {
    auto a = parseTypedAddress(trimSpace(custom));
    if (!a || (a->scheme != "rtsp" && a->scheme != "rtsps") || a->host.empty()) return failCode("rtsp_address_invalid");
    return StreamURLs{a->withoutUser(), ""};
  }
  const Brand* b = brandByID(brandID);
  if (!b) return failCode("brand_unknown");
  if (!isIPLiteral(host) && !validHostname(host)) return failCode("host_invalid");
  // Out-of-range numbers are replaced, not refused: port 0 becomes the row's port, channel 300
  // becomes 1.
  if (port < 1 || port > 65535) port = b->Port;
  if (channel < 1 || channel > 256) channel = 1;
  // `validHostname` refuses ":", so a host with one got here as an IP literal and needs brackets
  // before the port: "fe80::1" gives "[fe80::1]:554".
  std::string authority = host.find(':') != std::string_view::npos ? fmt::format("[{}]:{}", host, port)
                                                                    : fmt::format("{}:{}", host, port);
  return StreamURLs{"rtsp://" + authority + fillTemplate(b->Main, channel),
                    "rtsp://" + authority + fillTemplate(b->Sub, channel)};
}

std::string withCredentials(std::string_view address, std::string_view user, std::string_view password) {
  if (user.empty()) return std::string(address);
  auto a = parseTypedAddress(address);
  if (!a) return std::string(address);
  return a->withUser(user, password);
}

std::string guessBrand(std::string_view text) {
  std::string low = lowerASCII(text);
  for (const auto& a : kAliases)
    if (low.find(a.search) != std::string::npos) return std::string(a.brand);
  return "";
}

UserInfo splitUserInfo(std::string_view address) {
  auto a = parseTypedAddress(trimSpace(address));
  if (!a || !a->hasUser) return {};
  return UserInfo{a->user, a->password, !a->user.empty()};
}

}  // namespace nb
