// Reading ONVIF device replies: the records the probe needs from
// GetSystemDateAndTime, GetDeviceInformation, GetCapabilities, GetServices,
// and GetProfiles and GetStreamUri of the media service (ver10) and of the
// media2 service (ver20).
//
// Each parser takes the reply body (status below 300; untrusted, parsed as
// onvif_xml.h describes) and fails with the XML decoding error, or a number
// error for a value of the wrong type. Elements are found by local name.
// Pure functions (also the fuzz entry points); safe from any thread.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"

namespace nb::onvif {

// One media profile of a GetProfiles reply. Media2 replies fill the same
// record from Configurations/VideoSource and Configurations/VideoEncoder.
struct profile {
  std::string Token;   // "token" attribute
  std::string Name;    // Name
  std::string Source;  // VideoSourceConfiguration/SourceToken
  std::string Enc;     // VideoEncoderConfiguration/Encoding
  int W = 0;           // VideoEncoderConfiguration/Resolution/Width
  int H = 0;           // VideoEncoderConfiguration/Resolution/Height
};

// One entry of a GetServices reply.
struct Service {
  std::string Namespace;  // e.g. http://www.onvif.org/ver20/media/wsdl
  std::string XAddr;
};

struct DeviceInfo {
  std::string Manufacturer, Model, Firmware;  // trimmed
};

// The device's UTC date and time; none when the reply lacks it.
struct DeviceTime {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};
Result<std::optional<DeviceTime>> parseSystemDateAndTime(std::string_view body);
Result<DeviceInfo> parseDeviceInformation(std::string_view body);
Result<std::string> parseMediaXAddr(std::string_view body);           // may be empty
Result<std::vector<profile>> parseProfiles(std::string_view body);
Result<std::string> parseStreamURI(std::string_view body);            // may be empty
Result<std::vector<Service>> parseServices(std::string_view body);    // trimmed texts
Result<std::vector<profile>> parseMedia2Profiles(std::string_view body);
Result<std::string> parseMedia2StreamURI(std::string_view body);      // may be empty

// Device UTC time to a system time point; none for an impossible date.
std::optional<std::chrono::system_clock::time_point> deviceTimePoint(const DeviceTime& t);

// A device's clock as a distance from ours, measured once (from its
// GetSystemDateAndTime) and applied to later times of our clock. Every sum
// stays within the system clock's range: a device set to the clock's last
// second (2262-04-11T23:47:16Z) stays there as our clock moves on, and a
// clock of ours set far back or ahead cannot push the device's past either
// end. A value; safe to copy between threads.
class DeviceClock {
 public:
  using time_point = std::chrono::system_clock::time_point;
  DeviceClock() = default;  // the device keeps our time
  // The device said `device` when our clock read `now`.
  DeviceClock(time_point device, time_point now);
  // The device's time when our clock reads `now`.
  time_point at(time_point now) const;

 private:
  std::chrono::system_clock::duration offset_{0};  // device minus ours, within the clock's range
};

}  // namespace nb::onvif
