// The parts of socket.h that are the same on every system: IPv4 addresses
// as text, both ways, by the same rules everywhere (the systems' own
// parsers differ at the edges).
#include "socket.h"

#include <fmt/format.h>

namespace nb::sock {

std::string ipv4Text(uint32_t a) { return fmt::format("{}.{}.{}.{}", a >> 24, (a >> 16) & 255, (a >> 8) & 255, a & 255); }

// Four decimal numbers 0-255 joined by dots, nothing around them: no
// leading zero (it reads as octal elsewhere), no sign, no space, no
// shortened forms ("10.1").
bool parseIPv4(std::string_view s, uint32_t& out) {
  uint32_t addr = 0;
  size_t at = 0;
  for (int part = 0; part < 4; part++) {
    if (part > 0) {
      if (at == s.size() || s[at] != '.') return false;
      at++;
    }
    const size_t start = at;
    unsigned v = 0;
    while (at < s.size() && at - start < 3 && s[at] >= '0' && s[at] <= '9') v = v * 10 + unsigned(s[at++] - '0');
    const size_t digits = at - start;
    if (digits == 0 || v > 255 || (digits > 1 && s[start] == '0')) return false;
    addr = addr << 8 | v;
  }
  if (at != s.size()) return false;
  out = addr;
  return true;
}

}  // namespace nb::sock
