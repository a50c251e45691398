// Discovery and the ONVIF client, measured:
//   - reading one WS-Discovery reply datagram (per datagram);
//   - a flood of 2,000 spoofed replies with names as large as a datagram
//     allows, from 2,000 addresses, half of them answering no probe of ours:
//     the time to read them and the size of the found list the setup page
//     fetches every 3 s (goal: at most 256 KiB);
//   - reading a recorder's GetProfiles reply (8 profiles) and a reply cut
//     at the 2 MiB limit;
//   - the port-554 sweep of a silent /24 (every attempt runs its 400 ms
//     limit: the worst case) and of a /24 where every host refuses, inside
//     a test LAN of network namespaces (skipped without root).
// Run: build/bench_discover
// Besides the report it prints machine-readable lines for scripts/bench.sh:
//   RESULT <name> <value> <unit> <goal>   (goal "-": for information)
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "discover.h"
#include "netns.h"
#include "onvif.h"

using namespace nb;
using namespace std::chrono;

namespace {

template <class F>
double perCallMicros(int n, F&& f) {
  auto t0 = steady_clock::now();
  for (int i = 0; i < n; ++i) f();
  return duration<double, std::micro>(steady_clock::now() - t0).count() / n;
}

const char* kE =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><env:Envelope xmlns:env=\"http://www.w3.org/2003/05/soap-envelope\" "
    "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\"><env:Body>";

std::string profiles(int n) {
  std::string s = std::string(kE) + "<trt:GetProfilesResponse>";
  for (int i = 0; i < n; ++i) {
    s += "<trt:Profiles token=\"P" + std::to_string(i) + "\" fixed=\"true\"><tt:Name>P</tt:Name>"
         "<tt:VideoSourceConfiguration token=\"C\"><tt:SourceToken>VS" + std::to_string(i / 2) +
         "</tt:SourceToken><tt:Bounds x=\"0\" y=\"0\" width=\"2560\" height=\"1440\"/></tt:VideoSourceConfiguration>"
         "<tt:VideoEncoderConfiguration token=\"E\"><tt:Encoding>H264</tt:Encoding><tt:Resolution><tt:Width>2560"
         "</tt:Width><tt:Height>1440</tt:Height></tt:Resolution><tt:RateControl><tt:FrameRateLimit>25"
         "</tt:FrameRateLimit><tt:BitrateLimit>4096</tt:BitrateLimit></tt:RateControl></tt:VideoEncoderConfiguration>"
         "</trt:Profiles>";
  }
  return s + "</trt:GetProfilesResponse></env:Body></env:Envelope>";
}

void sweep(nbtest::TestLAN& lan, const char* what, const std::string& host, const char* key) {
  std::vector<Found> found;
  double ms = 0;
  lan.inHost(host, [&] {
    auto nets = localIPv4();
    if (nets.empty()) return;
    auto t0 = steady_clock::now();
    scanRTSP(background(), nets[0], [&](Found f) { found.push_back(std::move(f)); });
    ms = duration<double, std::milli>(steady_clock::now() - t0).count();
  });
  std::printf("%-52s %8.0f ms (%zu found)\n", what, ms, found.size());
  std::printf("RESULT %s %.0f ms -\n", key, ms);
}

}  // namespace

int main() {
  std::string datagram =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/"
      "soap-envelope\" xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" xmlns:d=\"http://schemas."
      "xmlsoap.org/ws/2005/04/discovery\"><SOAP-ENV:Header><wsa:RelatesTo>uuid:0f8fad5b-d9cb-469f-a165-"
      "70867728950e</wsa:RelatesTo></SOAP-ENV:Header><SOAP-ENV:Body><d:ProbeMatches><d:ProbeMatch><wsa:EndpointReference>"
      "<wsa:Address>urn:uuid:4d454930-0000-1000-8000-bcbac2d7a4e1</wsa:Address></wsa:EndpointReference><d:Types>"
      "dn:NetworkVideoTransmitter</d:Types><d:Scopes>onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/"
      "name/Front%20Door onvif://www.onvif.org/hardware/DS-2CD2143G0-I onvif://www.onvif.org/mfr/HIKVISION "
      "onvif://www.onvif.org/location/country/ir</d:Scopes><d:XAddrs>http://169.254.1.1/onvif/device_service "
      "http://192.168.1.64/onvif/device_service</d:XAddrs></d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body>"
      "</SOAP-ENV:Envelope>";
  const std::vector<std::string> ids = {"uuid:0f8fad5b-d9cb-469f-a165-70867728950e"};
  const double wsd = perCallMicros(20000, [&] { (void)foundFromReply(datagram, "192.168.1.64", ids); });
  std::printf("%-52s %8.2f us\n", "WS-Discovery reply to record", wsd);
  std::printf("RESULT wsd_reply_us %.2f us -\n", wsd);
  {
    // The replies go straight to the reader and the merge, as probeFrom
    // hands them over; the found list is what the state record carries.
    std::string name(kMaxReplyBytes - 1200, 'N');
    std::map<std::string, Found> byIP;
    auto t0 = steady_clock::now();
    for (int i = 0; i < 2000; ++i) {
      std::string ip = "10.0." + std::to_string(i / 250) + "." + std::to_string(1 + i % 250);
      std::string d = datagram;
      d.replace(d.find("Front%20Door"), 12, name);
      d.replace(d.find("192.168.1.64"), 12, ip);
      if (i % 2) d.replace(d.find("uuid:0f8fad5b"), 13, "uuid:00000000");
      if (auto f = foundFromReply(d, ip, ids)) mergeFound(byIP, std::move(*f));
    }
    const double ms = duration<double, std::milli>(steady_clock::now() - t0).count();
    std::vector<Found> list;
    for (auto& [ip, f] : byIP) list.push_back(f);
    const size_t bytes = dumpJSON(foundsJSON(list)).size();
    std::printf("%-52s %8.0f ms (%zu kept, found list %zu bytes)\n", "2,000 spoofed replies of ~15 KB", ms, list.size(),
                bytes);
    std::printf("RESULT wsd_flood_ms %.0f ms -\n", ms);
    std::printf("RESULT wsd_flood_state_bytes %zu bytes <=262144\n", bytes);
  }
  auto eight = profiles(8);
  const double prof = perCallMicros(5000, [&] { (void)onvif::parseProfiles(eight); });
  std::printf("%-52s %8.2f us\n", "GetProfiles reply, 8 profiles", prof);
  std::printf("RESULT profiles_parse_us %.2f us -\n", prof);
  auto big = profiles(5000).substr(0, 2097152);
  std::printf("%-52s %8.2f ms\n", "GetProfiles reply cut at 2 MiB (fails to decode)",
              perCallMicros(20, [&] { (void)onvif::parseProfiles(big); }) / 1000);

  auto why = nbtest::TestLAN::unavailable();
  if (!why.empty()) {
    std::printf("sweep: skipped (%s)\n", why.c_str());
    return 0;
  }
  nbtest::TestLAN lan;
  lan.addHost("pc", {"192.168.66.20/24"});
  lan.addHost("peer", {"192.168.66.30/24"});
  sweep(lan, "port-554 sweep, silent /24 (worst case)", "pc", "sweep_silent_ms");
  // Every other address of the /24 on the peer: each attempt is refused at once.
  std::vector<std::string> all;
  for (int i = 1; i <= 254; ++i)
    if (i != 20) all.push_back("192.168.67." + std::to_string(i) + "/24");
  lan.addHostWith("pc2", {{"other", {"192.168.67.20/24"}}});
  lan.addHostWith("crowd", {{"other", all}});
  sweep(lan, "port-554 sweep, /24 where every host refuses", "pc2", "sweep_refused_ms");
  return 0;
}
