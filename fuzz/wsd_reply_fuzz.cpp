// WS-Discovery reply datagrams from the LAN: parse and turn into a record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "discover.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  (void)nb::parseProbeMatch(in);
  // The corpus's replies name this probe.
  static const std::vector<std::string> ids = {"uuid:0f8fad5b-d9cb-469f-a165-70867728950e"};
  if (auto f = nb::foundFromReply(in, "192.168.1.64", ids)) {
    (void)nb::dumpJSON(nb::foundJSON(*f));
  }
  (void)nb::xaddrOnDevice(in.substr(0, 300), "192.168.1.64");
  (void)nb::cutUTF8(in, 64);
  for (size_t i = 0; i < in.size() && i < 256; i += 64) (void)nb::unescapePathSegment(in.substr(i, 64));
  return 0;
}
