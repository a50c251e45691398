// ONVIF device client: probes one device (SOAP 1.2 over plain HTTP) with the
// user's credentials and gives its maker, model, firmware and one `Channel`
// per video source with ready RTSP addresses (no credentials in them).
//
// A probe aligns its clock with the device (GetSystemDateAndTime), reads the
// device information, finds the media service (GetCapabilities), reads the
// media profiles and asks for the stream address of each source's largest
// and smallest profile. Requests carry a WS-Security UsernameToken with a
// password digest when a user name is given; the password itself is never
// sent. Each request is limited to 8 s and each reply to 2 MiB; replies are
// untrusted and parsed without DTD or entity expansion.
//
// Errors: "onvif_auth" (coded) when the device refuses the credentials
// (status 401 or "NotAuthorized" anywhere in a reply); "onvif <status>" for
// other statuses of 300 and above; transport and context errors unchanged;
// "no video channels found" when no source yields a channel.
//
// Every probe has its own client and shares nothing; no locks.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "errors.h"
#include "jsonx.h"
#include "url.h"

namespace nb {

// One camera of a device, as sent to the setup page.
struct Channel {
  int Index = 0;          // "index": 1-based position among the device's video sources
  std::string Name;       // "name": "Channel <index>"
  std::string MainURL;    // "main_url"
  std::string SubURL;     // "sub_url" (empty when none)
  std::string MainRes;    // "main_res": "<w>x<h>"
  std::string SubRes;     // "sub_res" (empty when none)
  std::string Encoding;   // "encoding": as the device names it, e.g. H264

  bool operator==(const Channel&) const = default;
};
// index, name, main_url, sub_url, main_res, sub_res, encoding (in that order).
ojson channelJSON(const Channel& c);
ojson channelsJSON(const std::vector<Channel>& list);  // always an array

struct ONVIFProbe {
  std::string Brand;     // guessBrand(maker + " " + model), else the maker as reported
  std::string Model;
  std::string Firmware;
  std::vector<Channel> Channels;
};

// Probes the device at `xaddr` (its device service address). The caller sets
// the deadline through ctx. An empty `user` sends no credentials.
Result<ONVIFProbe> ProbeONVIF(const Ctx& ctx, const std::string& xaddr, const std::string& user,
                              const std::string& pass);

namespace onvif {

// --- Pieces exposed for tests and fuzzing ---

// One media profile of a GetProfiles reply.
struct profile {
  std::string Token;   // "token" attribute
  std::string Name;    // Name
  std::string Source;  // VideoSourceConfiguration/SourceToken
  std::string Enc;     // VideoEncoderConfiguration/Encoding
  int W = 0;           // VideoEncoderConfiguration/Resolution/Width
  int H = 0;           // VideoEncoderConfiguration/Resolution/Height
};

struct DeviceInfo {
  std::string Manufacturer, Model, Firmware;  // trimmed
};

// Reply parsers: each takes the reply body (status below 300) and fails with
// the XML decoding error, or a number error for a value of the wrong type.
// The device's UTC date and time; none when the reply lacks it.
struct DeviceTime {
  int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
};
Result<std::optional<DeviceTime>> parseSystemDateAndTime(std::string_view body);
Result<DeviceInfo> parseDeviceInformation(std::string_view body);
Result<std::string> parseMediaXAddr(std::string_view body);           // may be empty
Result<std::vector<profile>> parseProfiles(std::string_view body);
Result<std::string> parseStreamURI(std::string_view body);            // may be empty

// Device UTC time to a system time point; none for an impossible date.
std::optional<std::chrono::system_clock::time_point> deviceTimePoint(const DeviceTime& t);

// Text for use inside an element (& < > ' " tab LF CR as references,
// characters XML does not allow as U+FFFD).
std::string xmlEscape(std::string_view s);
// `address` with its host and port taken from `reference` when both parse.
std::string fixHost(const std::string& address, const std::string& reference);
// A stream address without credentials, on the device address's host with
// the reported port or 554. Fails on an unparsable Uri.
Result<std::string> cleanStreamURI(std::string_view uri, const std::string& deviceAddr);

// "2025-03-04T09:05:07.120Z" (milliseconds truncated).
std::string createdText(std::chrono::system_clock::time_point t);
// Base64(SHA-1(nonce + created + password)).
std::string passwordDigest(std::string_view nonce, std::string_view created, std::string_view password);
// The WS-Security header element for these values.
std::string securityHeader(std::string_view user, std::string_view digest, std::string_view nonceB64,
                           std::string_view created);
// The whole SOAP 1.2 envelope around `body`; `header` may be empty.
std::string envelope(std::string_view header, std::string_view body);

// The channel list from profiles (grouping, sizes, numbering); `uri` gives
// the stream address of a profile token or an error.
using StreamURIFn = std::function<Result<std::string>(const std::string& token)>;
Result<std::vector<Channel>> buildChannels(const std::vector<profile>& profiles, const StreamURIFn& uri);

}  // namespace onvif
}  // namespace nb
