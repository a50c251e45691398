// ONVIF replies from a device on the LAN: the parseDeviceInformation reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "onvif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = nb::onvif::parseDeviceInformation(in);
  (void)r;
  return 0;
}
