// ONVIF replies from a device on the LAN: the media2 GetStreamUri reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "onvif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = nb::onvif::parseMedia2StreamURI(in);
  if (r) (void)nb::onvif::cleanStreamURI(*r, "https://192.168.1.64:8443/onvif/device_service");
  return 0;
}
