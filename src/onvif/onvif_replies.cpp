// Reading ONVIF device replies (see onvif_replies.h).
#include "onvif_replies.h"

#include <charconv>
#include <cstdint>
#include <limits>
#include <tuple>

#include "onvif_xml.h"
#include "text.h"

namespace nb::onvif {
namespace {

// Integer element content the way the decoder of the device replies reads
// it: absent or empty is 0, otherwise a decimal integer with optional sign
// and surrounding white space.
Status readInt(pugi::xml_node n, std::string_view what, int& out) {
  // A missing element leaves `out` as the caller set it, which is 0 for the fields of DeviceTime
  // and profile.
  if (!n) return {};
  auto raw = charData(n);
  // Content of nothing but blanks and line breaks also lands here, since pugixml's default options
  // drop such text nodes.
  if (raw.empty()) {
    out = 0;
    return {};
  }
  auto t = trimSpace(raw);
  std::string_view digits = t;
  // std::from_chars takes a leading minus but not a plus, so the plus is removed first.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  int v = 0;
  auto [p, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v);
  // The end pointer must reach the end of the text, so "12x" fails instead of reading as 12; a
  // number too large for int fails through `ec`. The message quotes at most 64 bytes of what the
  // device sent.
  if (digits.empty() || ec != std::errc() || p != digits.data() + digits.size()) {
    return fail(errorf("strconv.ParseInt: parsing \"{}\" for {}: invalid syntax", std::string(t.substr(0, 64)), what));
  }
  out = v;
  return {};
}

// Days from 1970-01-01 to a Gregorian date, negative before it. Counting goes by 400-year eras of
// 146097 days and by years that start in March, so a leap day is the last day of its year. For
// 1970-01-01: y becomes 1969, era 4, yoe 369, doy 306, doe 135080, and 4 * 146097 + 135080 -
// 719468 = 0.
int64_t daysFromCivil(int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const int64_t era = (y >= 0 ? y : y - 399) / 400;
  const unsigned yoe = static_cast<unsigned>(y - era * 400);
  // Months count from March as 0, and (153 * month + 2) / 5 gives the days before each: 0 for
  // March, 31 for April, 61 for May.
  const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

}  // namespace

Result<std::optional<DeviceTime>> parseSystemDateAndTime(std::string_view body) {
  pugi::xml_document doc;
  auto env = loadXML(doc, body);
  if (!env) return fail(env.error());
  auto utc = xmlPath(*env, {"Body", "GetSystemDateAndTimeResponse", "SystemDateAndTime", "UTCDateTime"});
  // A reply without UTCDateTime is a success with no value, so callers must check both the Result
  // and the optional.
  if (!utc) return std::optional<DeviceTime>();
  DeviceTime t;
  auto date = xmlChild(utc, "Date");
  auto tm = xmlChild(utc, "Time");
  // A missing Date or Time is a null node whose children are null too, so its fields stay 0.
  // Ranges are not checked here; deviceTimePoint deals with a month of 13 or a year of 0.
  for (auto [node, name, out] : {std::tuple{date, "Year", &t.Year}, std::tuple{date, "Month", &t.Month},
                                 std::tuple{date, "Day", &t.Day}, std::tuple{tm, "Hour", &t.Hour},
                                 std::tuple{tm, "Minute", &t.Minute}, std::tuple{tm, "Second", &t.Second}}) {
    if (auto st = readInt(xmlChild(node, name), name, *out); !st) return fail(st.error());
  }
  return std::optional<DeviceTime>(t);
}

Result<DeviceInfo> parseDeviceInformation(std::string_view body) {
  pugi::xml_document doc;
  auto env = loadXML(doc, body);
  if (!env) return fail(env.error());
  // A missing response element is no error: each lookup below then gives an empty string.
  auto r = xmlPath(*env, {"Body", "GetDeviceInformationResponse"});
  DeviceInfo info;
  info.Manufacturer = trimSpace(charData(xmlChild(r, "Manufacturer")));
  info.Model = trimSpace(charData(xmlChild(r, "Model")));
  info.Firmware = trimSpace(charData(xmlChild(r, "FirmwareVersion")));
  return info;
}

Result<std::string> parseMediaXAddr(std::string_view body) {
  pugi::xml_document doc;
  auto env = loadXML(doc, body);
  if (!env) return fail(env.error());
  // The text is copied out before `doc` goes away, as nodes are only handles into it. Unlike
  // parseServices, this leaves surrounding white space in place.
  return charData(xmlPath(*env, {"Body", "GetCapabilitiesResponse", "Capabilities", "Media", "XAddr"}));
}

namespace {

// The profiles of a GetProfilesResponse of either media service. `source`
// and `encoder` find the video source and encoder configurations inside
// one Profiles element; they have the same content in both versions.
Result<std::vector<profile>> readProfiles(std::string_view body,
                                          pugi::xml_node (*source)(pugi::xml_node),
                                          pugi::xml_node (*encoder)(pugi::xml_node)) {
  pugi::xml_document doc;
  auto env = loadXML(doc, body);
  if (!env) return fail(env.error());
  std::vector<profile> out;
  auto resp = xmlPath(*env, {"Body", "GetProfilesResponse"});
  // Walks the siblings directly because xmlChild would give only the first Profiles element. Reply
  // order is kept, and a reply without GetProfilesResponse gives an empty list.
  for (auto p = resp.first_child(); p; p = p.next_sibling()) {
    if (p.type() != pugi::node_element || localName(p.name()) != "Profiles") continue;
    profile pr;
    for (auto a = p.first_attribute(); a; a = a.next_attribute()) {
      if (localName(a.name()) == "token") pr.Token = a.value();
    }
    pr.Name = charData(xmlChild(p, "Name"));
    // A profile without a video source or encoder is still listed, with empty texts and sizes of
    // 0; choosing among them is left to the caller.
    pr.Source = charData(xmlChild(source(p), "SourceToken"));
    auto enc = encoder(p);
    pr.Enc = charData(xmlChild(enc, "Encoding"));
    auto res = xmlChild(enc, "Resolution");
    // One malformed number fails the whole reply, not just its profile.
    if (auto st = readInt(xmlChild(res, "Width"), "Width", pr.W); !st) return fail(st.error());
    if (auto st = readInt(xmlChild(res, "Height"), "Height", pr.H); !st) return fail(st.error());
    out.push_back(std::move(pr));
  }
  return out;
}

}  // namespace

Result<std::vector<profile>> parseProfiles(std::string_view body) {
  // The lambdas capture nothing, which lets them convert to the plain function pointers
  // readProfiles takes.
  return readProfiles(
      body, [](pugi::xml_node p) { return xmlChild(p, "VideoSourceConfiguration"); },
      [](pugi::xml_node p) { return xmlChild(p, "VideoEncoderConfiguration"); });
}

Result<std::vector<profile>> parseMedia2Profiles(std::string_view body) {
  return readProfiles(
      body, [](pugi::xml_node p) { return xmlPath(p, {"Configurations", "VideoSource"}); },
      [](pugi::xml_node p) { return xmlPath(p, {"Configurations", "VideoEncoder"}); });
}

Result<std::vector<Service>> parseServices(std::string_view body) {
  pugi::xml_document doc;
  auto env = loadXML(doc, body);
  if (!env) return fail(env.error());
  std::vector<Service> out;
  auto resp = xmlPath(*env, {"Body", "GetServicesResponse"});
  for (auto s = resp.first_child(); s; s = s.next_sibling()) {
    if (s.type() != pugi::node_element || localName(s.name()) != "Service") continue;
    out.push_back(Service{.Namespace = std::string(trimSpace(charData(xmlChild(s, "Namespace")))),
                          .XAddr = std::string(trimSpace(charData(xmlChild(s, "XAddr"))))});
  }
  return out;
}

Result<std::string> parseMedia2StreamURI(std::string_view body) {
  pugi::xml_document doc;
  auto env = loadXML(doc, body);
  if (!env) return fail(env.error());
  // Media2 puts Uri directly in the response, while parseStreamURI has to go through MediaUri.
  return charData(xmlPath(*env, {"Body", "GetStreamUriResponse", "Uri"}));
}

Result<std::string> parseStreamURI(std::string_view body) {
  pugi::xml_document doc;
  auto env = loadXML(doc, body);
  if (!env) return fail(env.error());
  return charData(xmlPath(*env, {"Body", "GetStreamUriResponse", "MediaUri", "Uri"}));
}

std::optional<std::chrono::system_clock::time_point> deviceTimePoint(const DeviceTime& t) {
  // Out-of-range fields roll over into the next unit, as calendar
  // arithmetic does. Absurd years give none, and so does a time that the
  // system clock cannot hold (its nanoseconds end in 2262).
  int64_t months = static_cast<int64_t>(t.Year) * 12 + (static_cast<int64_t>(t.Month) - 1);
  // Division rounds down so that the month stays within 1 to 12. Year 2025 with month 13 gives
  // 24312 months, so January 2026; with month 0 it gives 24299, so December 2024.
  int64_t y = months >= 0 ? months / 12 : (months - 11) / 12;
  int64_t m = months - y * 12 + 1;
  if (y < 1 || y > 9999) return std::nullopt;
  // Starts from the first of the month and adds the days in 64 bits, so 30 February 2025 becomes 2
  // March and a day of 0 is the last of the month before.
  int64_t days = daysFromCivil(y, static_cast<unsigned>(m), 1) + (static_cast<int64_t>(t.Day) - 1);
  int64_t secs = days * 86400 + static_cast<int64_t>(t.Hour) * 3600 + static_cast<int64_t>(t.Minute) * 60 + t.Second;
  constexpr int64_t kLast =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::duration::max()).count();
  // Times before 1970 give none. The upper check must come before the conversion below, which
  // multiplies the seconds into the clock's finer unit and could overflow.
  if (secs < 0 || secs > kLast) return std::nullopt;
  return std::chrono::system_clock::time_point(std::chrono::seconds(secs));
}

namespace {

// a + b or a - b of two clock counts, held at the ends of int64 instead of overflowing.
int64_t saturated(int64_t a, int64_t b, bool subtract) {
  int64_t r;
  bool over = subtract ? __builtin_sub_overflow(a, b, &r) : __builtin_add_overflow(a, b, &r);
  if (!over) return r;
  // Once the operation has overflowed, the sign of `b` alone tells the direction: adding a
  // positive or subtracting a negative can only pass the upper end.
  bool up = subtract ? b < 0 : b > 0;
  return up ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

}  // namespace

// With the device at 10:00:05 and ours at 10:00:00 the offset is +5 s, and at() turns our 10:01:00
// into 10:01:05.
DeviceClock::DeviceClock(time_point device, time_point now)
    : offset_(saturated(device.time_since_epoch().count(), now.time_since_epoch().count(), true)) {}

DeviceClock::time_point DeviceClock::at(time_point now) const {
  return time_point(time_point::duration(saturated(now.time_since_epoch().count(), offset_.count(), false)));
}

}  // namespace nb::onvif
