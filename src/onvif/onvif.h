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

// `address` with its host and port taken from `reference` when both parse.
std::string fixHost(const std::string& address, const std::string& reference);
// A stream address without credentials, on the device address's host with
// the reported port or 554. Fails on an unparsable Uri.
Result<std::string> cleanStreamURI(std::string_view uri, const std::string& deviceAddr);

// The channel list from profiles (grouping, sizes, numbering); `uri` gives
// the stream address of a profile token or an error.
using StreamURIFn = std::function<Result<std::string>(const std::string& token)>;
Result<std::vector<Channel>> buildChannels(const std::vector<profile>& profiles, const StreamURIFn& uri);

}  // namespace onvif
}  // namespace nb
