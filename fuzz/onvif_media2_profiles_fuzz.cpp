// ONVIF replies from a device on the LAN: media2 GetProfiles, then the
// channel grouping (codec preference included) over whatever profiles it gave.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "onvif.h"
#include "onvif_channels.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  if (auto r = nb::onvif::parseMedia2Profiles(in)) buildChannelsOf(*r);
  return 0;
}
