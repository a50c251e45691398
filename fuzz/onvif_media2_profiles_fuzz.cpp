// ONVIF replies from a device on the LAN: media2 GetProfiles, then the
// channel grouping (codec preference included) over whatever profiles it gave.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "onvif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = nb::onvif::parseMedia2Profiles(in);
  if (r) {
    int n = 0;
    (void)nb::onvif::buildChannels(*r, [&n](const std::string& token) -> nb::Result<std::string> {
      if (++n % 3 == 0) return nb::fail(nb::Error::msg("onvif 500"));
      return "rtsp://192.168.1.64:554/" + token;
    });
  }
  return 0;
}
