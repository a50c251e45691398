// ONVIF replies from a device on the LAN: the parseMediaXAddr reader.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "onvif.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = nb::onvif::parseMediaXAddr(in);
  if (r) (void)nb::onvif::fixHost(*r, "http://192.168.1.64:8000/onvif/device_service");
  return 0;
}
