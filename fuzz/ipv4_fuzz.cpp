// IPv4 addresses typed on the setup page (a scan range, a camera's host)
// and read from devices: the socket module's parseIPv4 and ipv4Text.
// Input: any text.
// Checks:
//   - an address that parses is written back as the very same text (the
//     accepted form is the one canonical form);
//   - the text of any number parses back to that number.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "socket.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  uint32_t addr = 0;
  if (nb::sock::parseIPv4(text, addr) && nb::sock::ipv4Text(addr) != text) std::abort();
  uint32_t n = 0;
  std::memcpy(&n, data, size < sizeof n ? size : sizeof n);
  uint32_t back = 0;
  if (!nb::sock::parseIPv4(nb::sock::ipv4Text(n), back) || back != n) std::abort();
  return 0;
}
