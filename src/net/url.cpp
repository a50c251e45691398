// Addresses (see url.h).
//
// Typed camera addresses go through libcurl's URL parser, the same one
// ffmpeg's peers will be judged by; two quirks of it are handled before it
// sees an address, so that typed addresses read the way people mean them:
//   - curl takes the first "@" as the end of the user part, so any "@"
//     before the last one is handed to it as %40;
//   - curl accepts "rtsp:/host" and "rtsp:///host" and finds a host there,
//     so "//" and a non-empty authority are checked first.
// Typed addresses are written back from the typed text, never from curl's
// normalised form.
#include "url.h"

#include <cctype>
#include <cstring>

#include <curl/curl.h>
#include <re2/re2.h>

#include "pattern.h"
#include "percent.h"

namespace nb {

namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The scheme of an absolute URL: the text before the first ":" when it is a
// valid scheme; empty otherwise.
std::string_view schemeOf(std::string_view s) {
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return {};
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(s[i], i == 0)) return {};
  }
  return s.substr(0, colon);
}

bool hasControlChar(std::string_view s) {
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return true;
  }
  return false;
}

// A libcurl URL handle.
struct CurlURL {
  CURLU* u = curl_url();
  CurlURL() = default;
  CurlURL(const CurlURL&) = delete;
  CurlURL& operator=(const CurlURL&) = delete;
  ~CurlURL() { curl_url_cleanup(u); }
  std::optional<std::string> get(CURLUPart part) const {
    char* p = nullptr;
    if (curl_url_get(u, part, &p, 0) != CURLUE_OK || !p) return std::nullopt;
    std::string s(p);
    curl_free(p);
    return s;
  }
};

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

// The user part runs to the last "@" before a "/" or a blank: a raw "@"
// inside a password is masked with the rest of it.
const RE2& credentialPattern() {
  static const RE2 re(R"((?i)((?:rtsps?|https?)://)[^/\s]*@)", bytePatternOptions());
  return re;
}

}  // namespace

std::string URL::hostPort() const {
  std::string h = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  if (!port.empty()) h += ":" + port;
  return h;
}

std::string URL::str() const {
  std::string s = scheme + "://";
  if (hasUserinfo) s += userinfo + "@";
  s += hostPort();
  s += path;
  if (hasQuery) s += "?" + query;
  if (hasFragment) s += "#" + fragment;
  return s;
}

Result<URL> parseURL(std::string_view s) {
  if (hasControlChar(s)) return fail(Error::msg("parse URL: invalid control character in URL"));
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail(Error::msg("parse URL: missing protocol scheme"));
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(s[i], i == 0)) return fail(Error::msg("parse URL: first path segment in URL cannot contain colon"));
  }
  URL u;
  u.scheme = lowerASCII(s.substr(0, colon));
  auto rest = s.substr(colon + 1);
  if (!rest.starts_with("//")) return fail(Error::msg("parse URL: no host part"));
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  auto authority = rest.substr(0, end);
  rest = end == std::string_view::npos ? std::string_view() : rest.substr(end);
  if (auto at = authority.rfind('@'); at != std::string_view::npos) {
    u.userinfo.assign(authority.substr(0, at));
    u.hasUserinfo = true;
    authority.remove_prefix(at + 1);
  }
  std::string_view portText;
  if (authority.starts_with("[")) {
    auto close = authority.find(']');
    if (close == std::string_view::npos) return fail(Error::msg("parse URL: missing ']' in host"));
    u.host.assign(authority.substr(1, close - 1));
    auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return fail(Error::msg("parse URL: invalid port after host"));
      portText = after.substr(1);
    }
  } else {
    auto pc = authority.rfind(':');
    if (pc != std::string_view::npos) {
      portText = authority.substr(pc + 1);
      authority = authority.substr(0, pc);
    }
    if (authority.find(':') != std::string_view::npos) return fail(Error::msg("parse URL: invalid port in host"));
    u.host.assign(authority);
  }
  for (char c : portText) {
    if (c < '0' || c > '9') return fail(errorf("parse URL: invalid port \":{}\" after host", std::string(portText.substr(0, 16))));
  }
  u.port.assign(portText);
  for (char c : u.host) {
    if (std::strchr(" \"<>\\^`{|}", c)) return fail(Error::msg("parse URL: invalid character in host name"));
  }
  size_t q = rest.find_first_of("?#");
  u.path.assign(rest.substr(0, q));
  if (q != std::string_view::npos) rest.remove_prefix(q); else rest = {};
  if (rest.starts_with("?")) {
    auto h = rest.find('#');
    u.query.assign(rest.substr(1, h == std::string_view::npos ? std::string_view::npos : h - 1));
    u.hasQuery = true;
    rest = h == std::string_view::npos ? std::string_view() : rest.substr(h);
  }
  if (rest.starts_with("#")) {
    u.fragment.assign(rest.substr(1));
    u.hasFragment = true;
  }
  return u;
}

std::string hostOf(std::string_view address) {
  std::string_view s = address;
  if (s.starts_with("rtsps://")) s.remove_prefix(8);
  if (s.starts_with("rtsp://")) s.remove_prefix(7);
  if (auto cut = s.find_first_of("/?"); cut != std::string_view::npos) s = s.substr(0, cut);
  if (auto at = s.rfind('@'); at != std::string_view::npos) s = s.substr(at + 1);
  return std::string(s);
}

std::string redact(std::string_view text) {
  std::string s(text);
  RE2::GlobalReplace(&s, credentialPattern(), R"(\1***@)");
  return s;
}

std::string redactUserinfo(std::string_view url) {
  auto u = parseURL(url);
  if (!u || !u->hasUserinfo) return std::string(url);
  u->userinfo = "xxxxx";
  return u->str();
}

std::string TypedAddress::withoutUser() const { return scheme + "://" + rest; }

std::string TypedAddress::withUser(std::string_view u, std::string_view p) const {
  return scheme + "://" + escapeUserinfo(u) + ":" + escapeUserinfo(p) + "@" + rest;
}

std::optional<TypedAddress> parseTypedAddress(std::string_view text) {
  if (hasControlChar(text)) return std::nullopt;
  auto scheme = schemeOf(text);
  if (scheme.empty()) return std::nullopt;
  std::string_view after = text.substr(scheme.size() + 1);
  if (!after.starts_with("//")) return std::nullopt;
  after.remove_prefix(2);
  std::string_view authority = after.substr(0, after.find_first_of("/?#"));
  if (authority.empty()) return std::nullopt;
  TypedAddress a;
  a.scheme = lowerASCII(scheme);
  std::string userinfo;
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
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
  if (curl_url_set(u.u, CURLUPART_URL, normalised.c_str(), CURLU_NON_SUPPORT_SCHEME | CURLU_PATH_AS_IS) != CURLUE_OK)
    return std::nullopt;
  a.host = u.get(CURLUPART_HOST).value_or("");
  if (a.hasUser) {
    // Decoded here rather than by curl, which refuses control characters
    // that withUser may well have encoded. curl leaves out an empty user
    // part ("rtsp://@host").
    auto user = percentDecode(u.get(CURLUPART_USER).value_or(""));
    auto pass = percentDecode(u.get(CURLUPART_PASSWORD).value_or(""));
    if (!user || !pass) return std::nullopt;
    a.user = std::move(*user);
    a.password = std::move(*pass);
  }
  return a;
}

}  // namespace nb
