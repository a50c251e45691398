// WS-Discovery reply datagrams from the LAN: parse and turn into a record.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "discover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)nb::parseProbeMatch(in);
  if (auto f = nb::foundFromReply(in, "192.168.1.64")) {
    (void)nb::foundJSON(*f).dump();
  }
  for (size_t i = 0; i < in.size() && i < 256; i += 64) (void)nb::unescapePathSegment(in.substr(i, 64));
  return 0;
}
