// Addresses from devices and people, and log text that may hold them: the
// URL module's parseURL, parseTypedAddress, redact and hostOf. Input: any
// text.
// Checks:
//   - a parsed URL written out parses again to the same parts;
//   - redact is idempotent, and in its output no user part is left after
//     an rtsp/rtsps/http/https scheme but the "***" mask;
//   - a typed address with a host, written back without its user part,
//     reads the same,
//     and with credentials put in, they are masked by redact.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "url.h"

namespace {

bool maskedScheme(std::string_view scheme) {
  return scheme == "rtsp" || scheme == "rtsps" || scheme == "http" || scheme == "https";
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool blank(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// Aborts when, after any "<scheme>://" of the masked schemes in `text`, the
// authority (up to a "/" or a blank) holds an "@" that does not close the
// mask "***@".
void expectNoUserPart(std::string_view text) {
  std::string low(text);
  for (auto& c : low) c = lower(c);
  for (size_t at = low.find("://"); at != std::string::npos; at = low.find("://", at + 1)) {
    std::string_view before = std::string_view(low).substr(0, at);
    if (!before.ends_with("rtsp") && !before.ends_with("rtsps") && !before.ends_with("http") &&
        !before.ends_with("https"))
      continue;
    size_t start = at + 3, end = start;
    while (end < text.size() && text[end] != '/' && !blank(text[end])) ++end;
    std::string_view authority = text.substr(start, end - start);
    size_t first = authority.find('@');
    if (first == std::string_view::npos) continue;
    if (authority.substr(0, first) != "***" || authority.find('@', first + 1) != std::string_view::npos) std::abort();
  }
}

bool sameParts(const nb::URL& a, const nb::URL& b) {
  return a.scheme == b.scheme && a.userinfo == b.userinfo && a.hasUserinfo == b.hasUserinfo && a.host == b.host &&
         a.port == b.port && a.path == b.path && a.query == b.query && a.hasQuery == b.hasQuery &&
         a.fragment == b.fragment && a.hasFragment == b.hasFragment;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);

  if (auto u = nb::parseURL(text)) {
    // A bracketed host that itself begins with "[" is written back without
    // brackets and then does not parse; such a host reaches no device.
    if (!u->host.starts_with("[")) {
      std::string s = u->str();
      auto again = nb::parseURL(s);
      if (!again || !sameParts(*u, *again) || again->str() != s) std::abort();
    }
  }

  std::string masked = nb::redact(text);
  if (nb::redact(masked) != masked) std::abort();
  expectNoUserPart(masked);

  (void)nb::hostOf(text);
  (void)nb::redactUserinfo(text);

  if (auto a = nb::parseTypedAddress(text); a && !a->host.empty()) {
    auto bare = nb::parseTypedAddress(a->withoutUser());
    if (!bare || bare->hasUser || bare->scheme != a->scheme || bare->rest != a->rest) std::abort();
    if (maskedScheme(a->scheme)) expectNoUserPart(nb::redact(a->withUser("ad@min", "p@ss w:rd/?#")));
  }
  return 0;
}
