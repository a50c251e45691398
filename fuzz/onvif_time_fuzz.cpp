// ONVIF replies from a device on the LAN: the parseSystemDateAndTime reader,
// and the device clock the probe keeps from it (measured at one time of
// ours, read an hour later, and at both ends of our clock).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "onvif.h"
#include "onvif_soap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using std::chrono::system_clock;
  std::string_view in(reinterpret_cast<const char*>(data), size);
  auto r = nb::onvif::parseSystemDateAndTime(in);
  if (!r || !*r) return 0;
  auto dev = nb::onvif::deviceTimePoint(**r);
  if (!dev) return 0;
  const system_clock::time_point ours{std::chrono::seconds(1'800'000'000)};  // January 2027
  nb::onvif::DeviceClock clock(*dev, ours);
  for (auto later : {ours + std::chrono::hours(1), system_clock::time_point::max(), system_clock::time_point::min()})
    (void)nb::onvif::createdText(clock.at(later));
  return 0;
}
