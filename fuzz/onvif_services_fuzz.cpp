// ONVIF replies from a device on the LAN: the GetServices reader, and the
// address the probe would make of each service's XAddr.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "onvif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = nb::onvif::parseServices(in);
  if (r) {
    for (const auto& s : *r) (void)nb::onvif::fixHost(s.XAddr, "http://192.168.1.64:8000/onvif/device_service");
  }
  (void)nb::onvif::codecRank(in);
  return 0;
}
