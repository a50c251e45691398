// ONVIF device client: probes one device (SOAP 1.2 over HTTP, or HTTPS
// when the device address says so) with the user's credentials and gives
// its maker, model, firmware and one `Channel` per video source with ready
// RTSP addresses (no credentials in them).
//
// A probe aligns its clock with the device (GetSystemDateAndTime), reads the
// device information, finds the media service (GetCapabilities), reads the
// media profiles and asks for the stream address of each source's largest
// and smallest profile. Only where that falls short (GetProfiles fails or
// gives no profile with an encoder, or a profile has a video source but no
// encoder, as H.265 streams do) does it look for the media2 service (GetServices) and take the profiles and
// stream addresses from there. Requests carry a WS-Security UsernameToken
// with a password digest when a user name is given, and HTTP Digest as well
// once the device asks for it with a 401; the password itself is never
// sent. An https device is reached without checking its (self-signed)
// certificate, but every request of one probe must meet the same public key
// (HTTPClient::PeerCheck::FirstKey). Each request is limited to 8 s and each
// reply to 2 MiB; replies are untrusted and parsed without DTD or entity
// expansion.
//
// Errors: "onvif_auth" (coded) when the device refuses the credentials
// (status 401, after the HTTP Digest answer when the device asked for one;
// "NotAuthorized" anywhere in a reply; the fault subcode
// "FailedAuthentication" in a reply with a status of 300 and above);
// "onvif <status>" for other statuses of 300 and above; transport and
// context errors unchanged; "no video channels found" when no source yields
// a channel.
//
// Every probe has its own client and shares nothing; no locks.
//
// The pieces live beside this file: onvif_soap (envelope, WS-Security,
// escaping), onvif_replies (reply parsers), onvif_xml (reading device XML);
// onvif.cpp holds the client, the probe and the channel list.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "errors.h"
#include "jsonx.h"
#include "onvif_replies.h"
#include "onvif_soap.h"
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

// --- Pieces exposed for tests and fuzzing (the reply parsers and the SOAP
// texts are in onvif_replies.h and onvif_soap.h) ---

// `address` with its scheme, host and port taken from `reference` when both
// parse (a service is reached the way the device was).
std::string fixHost(const std::string& address, const std::string& reference);
// A stream address without credentials, on the device address's host with
// the reported port or 554. Fails on an unparsable Uri.
Result<std::string> cleanStreamURI(std::string_view uri, const std::string& deviceAddr);

// The channel list from profiles (grouping, sizes, numbering); `uri` gives
// the stream address of a profile token or an error. In each source, JPEG
// profiles count only when the source has no other; main is the largest
// profile and sub the smallest, and among profiles of one size H.264 goes
// before H.265 before any other encoding.
using StreamURIFn = std::function<Result<std::string>(const std::string& token)>;
Result<std::vector<Channel>> buildChannels(const std::vector<profile>& profiles, const StreamURIFn& uri);
// 0 for H.264, 1 for H.265, 3 for JPEG, 2 for anything else (letter case,
// ".", "-" and blanks ignored: "H.264", "hevc", "MJPEG").
int codecRank(std::string_view encoding);

}  // namespace onvif
}  // namespace nb
