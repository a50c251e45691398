// LAN discovery: finds cameras and recorders on the PC's private IPv4
// networks in two ways at once, an ONVIF WS-Discovery probe sent by UDP
// multicast from every private address of the PC and a TCP connection attempt
// to port 554 (RTSP) on every other address of each address's /24. Results are
// merged per IP address and returned sorted numerically by address.
//
// `Discover` never fails and keeps no state between calls; it returns only
// after every task it started has finished and every socket it opened is
// closed. The cancellation context stops receiving between datagrams and
// aborts pending connection attempts.
//
// Everything received from the LAN is untrusted. A reply counts only when
// its RelatesTo names one of the probes this call sent; datagrams above
// `kMaxReplyBytes` are dropped unread; they are parsed without DTD or entity
// expansion and never crash the parser (see `parseProbeMatch`, which the
// fuzz target drives). What is kept is bounded: at most `kMaxFound` devices
// per scan, each text at most `kMaxFieldBytes` (cut on a UTF-8 boundary).
// A device's service address (XAddr) is kept only when its host is the
// literal address the reply came from, and that address is one the bridge
// may contact (`contactableIPv4`); otherwise the device is listed without
// one, so a LAN device cannot point the bridge at services elsewhere, such
// as the PC's own loopback.
//
// Locking: the merge map of one `Discover` call has one mutex, taken only by
// the report function; no lock is held across I/O.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "context.h"
#include "errors.h"
#include "jsonx.h"

namespace nb {

// Bounds on what one scan keeps from the LAN.
inline constexpr size_t kMaxReplyBytes = 16384;  // a larger datagram is dropped
inline constexpr size_t kMaxFound = 256;         // devices per scan; later new ones are dropped
inline constexpr size_t kMaxFieldBytes = 256;    // name, brand, model, address, XAddr

// One discovered device.
struct Found {
  std::string Key;    // "key": the IP text, set when the list is built
  std::string IP;     // "ip": dotted decimal, the merge key
  std::string XAddr;  // "xaddr" (left out when empty): ONVIF device service address, on IP
  std::string Name;   // "name" (left out when empty)
  std::string Brand;  // "brand" (left out when empty): maker from the scopes, or guessed
  std::string Model;  // "model" (left out when empty)
  bool ONVIF = false; // "onvif": answered the WS-Discovery probe
  bool RTSP = false;  // "rtsp": accepted a TCP connection on port 554
  std::vector<std::string> Scopes;  // not serialised; discovery leaves it empty
  std::string Address;              // not serialised: endpoint reference address

  bool operator==(const Found&) const = default;
};

// The record as it appears in the state record's "found" list:
// key, ip, xaddr?, name?, brand?, model?, onvif, rtsp (in that order).
ojson foundJSON(const Found& f);
ojson foundsJSON(const std::vector<Found>& list);  // always an array, never null
// foundJSON's record as text, written into `w` (the state's text).
void writeJSON(JSONText& w, const Found& f);

// Runs one scan: WS-Discovery from every private local address (listening for
// `listen` after sending) and the port-554 sweep of each address's /24.
// Returns the merged list sorted by address (possibly empty).
std::vector<Found> Discover(const Ctx& ctx, Clock::duration listen);

// One private IPv4 address of the PC with its mask (host byte order).
struct LocalNet {
  uint32_t addr = 0;
  uint32_t mask = 0;
  std::string ip;  // dotted decimal of addr
};

// The PC's private IPv4 networks: interfaces that are up and not loopback,
// IPv4 addresses in 10/8, 172.16/12 or 192.168/16, in the system's order.
// Enumeration failure gives an empty list.
std::vector<LocalNet> localIPv4();
bool isPrivateIPv4(uint32_t hostOrderAddr);

using ReportFn = std::function<void(Found)>;

// The WS-Discovery exchange from one local address: sends the Probe for
// dn:NetworkVideoTransmitter twice, then the Probe for tds:Device twice (each
// kind with its own message id), to 239.255.255.250:3702; then reports each
// answering device until `listen` has passed or the context ends. A device
// that announces both types answers both and is merged like any other
// repeated answer. Gives up silently when the socket fails.
void probeFrom(const Ctx& ctx, const LocalNet& local, Clock::duration listen, const ReportFn& report);

// The port-554 sweep of the /24 around `local.addr` (its own address
// skipped): at most 64 attempts in flight, 400 ms each.
void scanRTSP(const Ctx& ctx, const LocalNet& local, const ReportFn& report);

// The service address to use: of those that pass `xaddrOnDevice` for
// `sourceIP`, the first http one, else the first one; else "" (addresses on
// other hosts, host names included, are never used: where they lead is not
// the replying device's to say). Devices that list http and https on one
// host get http: it needs no certificate, and an https-only device is still
// probed.
std::string pickXAddr(const std::vector<std::string>& xaddrs, std::string_view sourceIP);

// Whether `ip` is a dotted-decimal IPv4 address the bridge may contact for a
// device: not unspecified (0/8), loopback (127/8), link-local (169.254/16),
// multicast (224/4) or reserved and broadcast (240/4).
bool contactableIPv4(std::string_view ip);

// Whether `xaddr` may be contacted as the device service of the device at
// `deviceIP`: an http or https URL of at most kMaxFieldBytes printable ASCII,
// without user part, whose host is exactly `deviceIP`, which must be
// contactable. The setup page's probe checks submitted addresses with it too.
bool xaddrOnDevice(std::string_view xaddr, std::string_view deviceIP);

// `s` cut to at most `maxBytes`, never inside a UTF-8 sequence (invalid
// bytes count as one character each).
std::string cutUTF8(std::string_view s, size_t maxBytes);

// --- Pieces exposed for tests and fuzzing ---

// A random version-4 UUID, lowercase 8-4-4-4-12.
std::string uuid4();
// The device type a Probe asks for: ONVIF's NetworkVideoTransmitter (what
// cameras announce), or the device service's Device (what newer devices
// and recorders announce, some of them alone).
enum class ProbeType { NetworkVideoTransmitter, Device };
// The WS-Discovery Probe datagram for the message id "uuid:<uuid>".
std::string probeMessage(std::string_view uuid, ProbeType type = ProbeType::NetworkVideoTransmitter);

// The part of a WS-Discovery reply that is read (each field as text).
struct ProbeMatch {
  std::string RelatesTo;  // Header/RelatesTo, white space trimmed
  std::string Address;  // Body/ProbeMatches/ProbeMatch/EndpointReference/Address
  std::string Scopes;   // Body/ProbeMatches/ProbeMatch/Scopes
  std::string XAddrs;   // Body/ProbeMatches/ProbeMatch/XAddrs
};
// Parses a reply datagram (elements matched by local name). Error when the
// text is not well-formed XML or larger than kMaxReplyBytes.
Result<ProbeMatch> parseProbeMatch(std::string_view datagram);

// Turns one reply datagram from `sourceIP` into a record: none when it does
// not parse, its RelatesTo is not one of `probeIDs` (the message ids of our
// probes, "uuid:..."), or it has no XAddrs. XAddr is chosen by pickXAddr
// (possibly empty); the name/hardware/mfr scopes are read, with guessBrand
// as the brand's fallback; every text is cut to kMaxFieldBytes.
std::optional<Found> foundFromReply(std::string_view datagram, std::string_view sourceIP,
                                    const std::vector<std::string>& probeIDs);

// Percent-decodes one URL path segment; none on a malformed escape.
std::optional<std::string> unescapePathSegment(std::string_view s);

// Merges a reported record into the map keyed by IP (the report function's
// rule); a new IP is dropped once the map holds kMaxFound devices.
void mergeFound(std::map<std::string, Found>& byIP, Found rec);
// Numeric order of dotted-decimal IPv4 texts (unparsable texts sort last, by text).
bool ipLess(std::string_view a, std::string_view b);

}  // namespace nb
