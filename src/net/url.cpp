#include "url.h"

#include <cctype>
#include <cstring>

#include <re2/re2.h>

#include "pattern.h"

namespace nb {

namespace {

bool isSchemeChar(char c, bool first) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) return true;
  if (first) return false;
  return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
}

const RE2& credentialPattern() {
  static const RE2 re(R"((?i)((?:rtsps?|https?)://)[^/@\s]*@)", bytePatternOptions());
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
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) return fail(Error::msg("parse URL: invalid control character in URL"));
  }
  size_t colon = s.find(':');
  if (colon == std::string_view::npos || colon == 0) return fail(Error::msg("parse URL: missing protocol scheme"));
  for (size_t i = 0; i < colon; ++i) {
    if (!isSchemeChar(s[i], i == 0)) return fail(Error::msg("parse URL: first path segment in URL cannot contain colon"));
  }
  URL u;
  u.scheme.assign(s.substr(0, colon));
  for (auto& c : u.scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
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

}  // namespace nb
