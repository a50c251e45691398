// LAN discovery: the probe message and reply reading, and the merge and
// order rules. On Linux and Windows (under Wine); whole scans inside a test
// LAN of network namespaces are in discover_lan_test.cpp (Linux).
#include "discover.h"

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>

#include <fmt/format.h>

#include "onvif.h"
#include "paths.h"
#include "testutil.h"

using namespace nb;
using namespace std::chrono_literals;

namespace {

// The message id of the probe the replies below answer.
const std::string kProbeID = "uuid:0f8fad5b-d9cb-469f-a165-70867728950e";
// Two ids stand for the two probes of one scan. The id that the replies use by default comes
// second, so a reader that compared only the first entry would fail almost every row below.
const std::vector<std::string> kProbeIDs = {"uuid:1b4e28ba-2fa1-41d2-883f-0016d3cca427", kProbeID};

// Builds a one-device answer around the given texts. They go into the XML unescaped, so an
// argument holding & or < would change the markup itself. An empty relatesTo leaves the whole
// element out rather than writing an empty one.
std::string reply(const std::string& xaddrs, const std::string& scopes, const std::string& address = "urn:uuid:1",
                  const std::string& relatesTo = kProbeID) {
  // The prefixes differ from those our probe uses (SOAP-ENV and wsa here, e and w there), so the
  // reader cannot depend on the spelling of a prefix. The dn prefix in Types is not declared,
  // which XML allows because it stands in text and not in a tag name.
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>"
         "<SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:wsa=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
         "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\"><SOAP-ENV:Header>" +
         (relatesTo.empty() ? "" : "<wsa:RelatesTo>" + relatesTo + "</wsa:RelatesTo>") +
         "</SOAP-ENV:Header><SOAP-ENV:Body>"
         "<d:ProbeMatches><d:ProbeMatch><wsa:EndpointReference><wsa:Address>" +
         address + "</wsa:Address></wsa:EndpointReference><d:Types>dn:NetworkVideoTransmitter</d:Types><d:Scopes>" +
         scopes + "</d:Scopes><d:XAddrs>" + xaddrs +
         "</d:XAddrs><d:MetadataVersion>1</d:MetadataVersion></d:ProbeMatch></d:ProbeMatches></SOAP-ENV:Body>"
         "</SOAP-ENV:Envelope>";
}

}  // namespace

// ---------------------------------------------------------------- messages

TEST(WSDiscovery, ProbeMessageAndUUID) {
  // The text is compared whole, so a changed space, line break or attribute order fails too. The
  // id is passed bare and the message adds "uuid:", which is the form a reply must quote in
  // RelatesTo and the form kProbeIDs holds.
  EXPECT_EQ(probeMessage("0f8fad5b-d9cb-469f-a165-70867728950e"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
            "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
            "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
            "xmlns:dn=\"http://www.onvif.org/ver10/network/wsdl\">\n"
            "<e:Header><w:MessageID>uuid:0f8fad5b-d9cb-469f-a165-70867728950e</w:MessageID>"
            "<w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>"
            "<w:Action e:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>"
            "</e:Header>\n"
            "<e:Body><d:Probe><d:Types>dn:NetworkVideoTransmitter</d:Types></d:Probe></e:Body></e:Envelope>");
  // The second kind of probe: tds:Device, for devices that announce only that.
  EXPECT_EQ(probeMessage("0f8fad5b-d9cb-469f-a165-70867728950e", ProbeType::Device),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
            "<e:Envelope xmlns:e=\"http://www.w3.org/2003/05/soap-envelope\" "
            "xmlns:w=\"http://schemas.xmlsoap.org/ws/2004/08/addressing\" "
            "xmlns:d=\"http://schemas.xmlsoap.org/ws/2005/04/discovery\" "
            "xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\">\n"
            "<e:Header><w:MessageID>uuid:0f8fad5b-d9cb-469f-a165-70867728950e</w:MessageID>"
            "<w:To e:mustUnderstand=\"true\">urn:schemas-xmlsoap-org:ws:2005:04:discovery</w:To>"
            "<w:Action e:mustUnderstand=\"true\">http://schemas.xmlsoap.org/ws/2005/04/discovery/Probe</w:Action>"
            "</e:Header>\n"
            "<e:Body><d:Probe><d:Types>tds:Device</d:Types></d:Probe></e:Body></e:Envelope>");
  // Lower case only, with the version digit fixed at 4 and the variant digit one of 8, 9, a or b.
  // regex_match has to cover the whole string, so extra characters at either end fail.
  std::regex v4("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    auto u = uuid4();
    EXPECT_TRUE(std::regex_match(u, v4)) << u;
    seen.insert(u);
  }
  // A set drops duplicates, so 200 entries mean that no id came twice. With 122 random bits in a
  // version 4 id, a repeat by chance is out of the question here.
  EXPECT_EQ(seen.size(), 200u);
}

// Each row pairs a datagram with the address it came from, since both decide the record. A row
// with found true and an empty xaddr means the device is listed without an ONVIF address. That
// differs from found false, where there is no record at all.
TEST(WSDiscovery, ReplyToRecord) {
  // Rows are filled by position, so the order of these fields must match the table. For found
  // false the last four texts are not looked at.
  struct Case {
    const char* what;
    std::string datagram, source;
    bool found;
    std::string xaddr, name, brand, model;
  } cases[] = {
      {"percent-encoded name, HIKVISION kept as written",
       reply("http://192.168.1.64/onvif/device_service",
             "onvif://www.onvif.org/type/video_encoder onvif://www.onvif.org/name/Front%20Door%2FGate "
             "onvif://www.onvif.org/hardware/DS-2CD2143G0-I onvif://www.onvif.org/mfr/HIKVISION"),
       "192.168.1.64", true, "http://192.168.1.64/onvif/device_service", "Front Door/Gate", "HIKVISION",
       "DS-2CD2143G0-I"},
      {"Dahua by guess from the hardware scope",
       reply("http://192.168.1.70/onvif/device_service", "onvif://www.onvif.org/hardware/IPC-HFW1230S"),
       "192.168.1.70", true, "http://192.168.1.70/onvif/device_service", "", "Dahua", "IPC-HFW1230S"},
      {"manufacturer scope: the last segment; later entries win",
       reply("http://10.0.0.5/d", "onvif://www.onvif.org/name/A onvif://www.onvif.org/manufacturer/x/Axis "
                                  "onvif://www.onvif.org/name/B onvif://www.onvif.org/location/city/Tehran"),
       "10.0.0.5", true, "http://10.0.0.5/d", "B", "Axis", ""},
      {"bad escape skips only that scope",
       reply("http://10.0.0.5/d", "onvif://www.onvif.org/name/Bad%zz onvif://www.onvif.org/hardware/M%41"),
       "10.0.0.5", true, "http://10.0.0.5/d", "", "", "MA"},
      {"second address is the source's",
       reply("http://169.254.10.10/onvif/device_service http://192.168.1.9:8080/onvif/device_service", ""),
       "192.168.1.9", true, "http://192.168.1.9:8080/onvif/device_service", "", "", ""},
      {"http and https on the source's host: http, wherever it is listed",
       reply("https://192.168.1.9/onvif/device_service http://192.168.1.9/onvif/device_service", ""), "192.168.1.9",
       true, "http://192.168.1.9/onvif/device_service", "", "", ""},
      {"https alone on the source's host beats http elsewhere",
       reply("http://10.9.9.9/a https://192.168.1.9/onvif/device_service", ""), "192.168.1.9", true,
       "https://192.168.1.9/onvif/device_service", "", "", ""},
      // A device names only its own address: anything else is not its to
      // point at (listed, but without an ONVIF address).
      {"all addresses elsewhere: none",
       reply("http://10.9.9.9/a http://10.9.9.8/b", ""), "192.168.1.9", true, "", "", "", ""},
      {"the PC's loopback service",
       reply("http://127.0.0.1:29000/admin/delete?all=1", "onvif://www.onvif.org/name/Cam"), "192.168.77.3", true,
       "", "Cam", "", ""},
      {"host names, even one that may lead to the device",
       reply("http://localhost:29000/x http://cam3.local/onvif/device_service", ""), "192.168.77.3", true, "", "",
       "", ""},
      {"the source's address in the user part, loopback as the host",
       reply("http://192.168.77.3@127.0.0.1:29000/x http://192.168.77.3:80@127.0.0.1/y", ""), "192.168.77.3", true,
       "", "", "", ""},
      {"user part on the source's own host, and a backslash trick",
       reply("http://u:p@192.168.77.3/x http://127.0.0.1\\@192.168.77.3/y", ""), "192.168.77.3", true, "", "", "", ""},
      {"other schemes on the source's host", reply("ftp://192.168.77.3/x file://192.168.77.3/etc/passwd", ""),
       "192.168.77.3", true, "", "", "", ""},
      {"a reply that claims to come from a link-local source",
       reply("http://169.254.3.3/onvif/device_service", ""), "169.254.3.3", true, "", "", "", ""},
      {"no RelatesTo", reply("http://192.168.1.9/d", "", "urn:uuid:1", ""), "192.168.1.9", false, "", "", "", ""},
      {"RelatesTo of a probe we did not send",
       reply("http://192.168.1.9/d", "", "urn:uuid:1", "uuid:00000000-0000-4000-8000-000000000000"), "192.168.1.9",
       false, "", "", "", ""},
      {"RelatesTo of our other probe, padded",
       reply("http://192.168.1.9/d", "", "urn:uuid:1", " uuid:1b4e28ba-2fa1-41d2-883f-0016d3cca427\n"),
       "192.168.1.9", true, "http://192.168.1.9/d", "", "", ""},
      {"no XAddrs", reply("", "onvif://www.onvif.org/name/X"), "192.168.1.9", false, "", "", "", ""},
      {"blank XAddrs", reply(" \n\t", "onvif://www.onvif.org/name/X"), "192.168.1.9", false, "", "", "", ""},
      {"not XML", "hello there", "192.168.1.9", false, "", "", "", ""},
      {"truncated XML", reply("http://a/", "").substr(0, 200), "192.168.1.9", false, "", "", "", ""},
  };
  for (const auto& c : cases) {
    auto f = foundFromReply(c.datagram, c.source, kProbeIDs);
    // ASSERT ends the whole test at the first wrong row, which also keeps the lines below from
    // reading an empty result.
    ASSERT_EQ(f.has_value(), c.found) << c.what;
    if (!f) continue;
    // The address is the one the datagram came from, whatever hosts the reply lists.
    EXPECT_EQ(f->IP, c.source) << c.what;
    EXPECT_TRUE(f->ONVIF) << c.what;
    // A reply tells only of ONVIF. The RTSP flag comes from other reports, and mergeFound joins
    // the two.
    EXPECT_FALSE(f->RTSP) << c.what;
    EXPECT_EQ(f->XAddr, c.xaddr) << c.what;
    // Scopes are decoded one by one: "Bad%zz" leaves the name empty, while "M%41" after it still
    // becomes the model "MA".
    EXPECT_EQ(f->Name, c.name) << c.what;
    // A manufacturer scope is taken as written. Without one, the model may give the brand, as
    // IPC-HFW1230S gives Dahua, and an unknown model such as "MA" leaves it empty.
    EXPECT_EQ(f->Brand, c.brand) << c.what;
    EXPECT_EQ(f->Model, c.model) << c.what;
    // The default endpoint address of reply(), so a row that expects a record must not pass
    // another one.
    EXPECT_EQ(f->Address, "urn:uuid:1") << c.what;
  }
}

TEST(WSDiscovery, HostileDatagrams) {
  // Entities are never expanded: no file content, no growth.
  std::string xxe =
      "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\">]>"
      "<e:Envelope xmlns:e=\"urn:e\"><e:Body><ProbeMatches><ProbeMatch><Scopes>onvif://www.onvif.org/name/&x;"
      "</Scopes><XAddrs>http://192.168.1.5/</XAddrs></ProbeMatch></ProbeMatches></e:Body></e:Envelope>";
  if (auto f = foundFromReply(xxe, "192.168.1.5", kProbeIDs)) {
    EXPECT_EQ(f->Name.find("root:"), std::string::npos);
  }
  std::string deep;
  // 20,000 open tags, never closed, nested one in another. A parser that recursed once per level
  // could run out of stack here instead of returning an error.
  for (int i = 0; i < 20000; ++i) deep += "<a>";
  EXPECT_FALSE(foundFromReply(deep, "192.168.1.5", kProbeIDs));
  EXPECT_FALSE(parseProbeMatch(std::string(70000, ' ')));  // larger than any datagram
  // The length is given because the text starts with a zero byte: built from the pointer alone,
  // the string would be empty and this would test something else.
  EXPECT_FALSE(foundFromReply(std::string("\0<a/>", 5), "192.168.1.5", kProbeIDs));
}

// Every text kept from a reply is bounded, cut where a character ends: a
// name of 60 KB in a datagram would otherwise end up in every state record.
TEST(WSDiscovery, KeptTextsAreBounded) {
  // Each pass adds 12 characters that decode to 4 bytes, so 250 passes give 3,000 characters and
  // 1,000 bytes of name.
  std::string longName;
  while (longName.size() < 3000) longName += "%D8%AF%D9%88";  // "دو", two bytes a letter
  // 319 bytes on the source's own host, so nothing but its length can rule it out. The short
  // address comes second in the list, so the reader has to go on past the long one.
  std::string longXAddr = "http://192.168.1.9/" + std::string(300, 'x');
  auto f = foundFromReply(reply(longXAddr + " http://192.168.1.9/d",
                                "onvif://www.onvif.org/name/a" + longName + " onvif://www.onvif.org/hardware/" +
                                    std::string(3000, 'M') + " onvif://www.onvif.org/mfr/" + std::string(3000, 'B'),
                                "urn:uuid:" + std::string(3000, 'u')),
                          "192.168.1.9", kProbeIDs);
  ASSERT_TRUE(f);
  EXPECT_EQ(f->XAddr, "http://192.168.1.9/d");  // a long address is not cut into another one: skipped
  // The cut can fall only after 1, 3, 5 and so on bytes, so one byte stays unused when the limit
  // is even. With a limit of 10, "a" and four letters make 9. An odd limit would be filled
  // exactly, and this line would have to change.
  EXPECT_EQ(f->Name.size(), kMaxFieldBytes - 1);  // "a", then whole two-byte letters
  EXPECT_TRUE(f->Name.starts_with("a\xD8\xAF\xD9\x88"));
  // The two letters alternate, so either may be the last whole one, depending on the limit.
  EXPECT_TRUE(f->Name.ends_with("\xD8\xAF") || f->Name.ends_with("\xD9\x88")) << "cut inside a letter";
  // One-byte letters fill the limit exactly, unlike the name above.
  EXPECT_EQ(f->Model.size(), kMaxFieldBytes);
  EXPECT_EQ(f->Brand.size(), kMaxFieldBytes);
  // The "urn:uuid:" in front counts towards the limit as well.
  EXPECT_EQ(f->Address.size(), kMaxFieldBytes);
  // A datagram larger than the bridge accepts is refused whole.
  EXPECT_FALSE(foundFromReply(reply("http://192.168.1.9/d", std::string(kMaxReplyBytes, ' ')), "192.168.1.9",
                              kProbeIDs));

  // Some literals in the table are split in two because a hex escape takes every hex digit that
  // follows: "\xFEab" would be read as one escape, not as a byte and two letters.
  struct Cut {
    std::string in;
    // Counted in bytes, not characters: "a" and the euro sign need 1 + 3 = 4, so a limit of 3
    // keeps only "a".
    size_t max;
    std::string out;
  } cuts[] = {{"abc", 3, "abc"},
              {"abc", 2, "ab"},
              {"a\xE2\x82\xAC", 3, "a"},          // the euro sign does not fit
              {"a\xE2\x82\xAC", 4, "a\xE2\x82\xAC"},
              {"\xF0\x9F\x93\xB7" "x", 3, ""},  // nor a four-byte camera
              {"\xFF\xFE" "ab", 3, "\xFF\xFE" "a"}};  // stray bytes count one each
  for (const auto& c : cuts) EXPECT_EQ(cutUTF8(c.in, c.max), c.out) << c.in << " " << c.max;
}

// The address rule that the probe of a found device is held to, here and
// in the setup page's probe.
TEST(WSDiscovery, ServiceAddressRule) {
  struct Case {
    const char* xaddr;
    const char* device;
    bool ok;
  } cases[] = {
      {"http://192.168.77.3/onvif/device_service", "192.168.77.3", true},
      {"https://10.1.2.3:8443/onvif/device_service", "10.1.2.3", true},
      {"http://100.64.0.7/x", "100.64.0.7", true},
      {"http://192.168.77.3/onvif/device_service", "192.168.77.4", false},
      {"http://127.0.0.1:29000/admin/delete?all=1", "127.0.0.1", false},
      {"http://127.9.9.9/", "127.9.9.9", false},
      {"http://0.0.0.0/", "0.0.0.0", false},
      {"http://169.254.1.1/", "169.254.1.1", false},
      {"http://224.0.0.1/", "224.0.0.1", false},
      {"http://239.255.255.250:3702/", "239.255.255.250", false},
      {"http://255.255.255.255/", "255.255.255.255", false},
      {"http://localhost/", "localhost", false},
      {"http://cam.local/", "cam.local", false},
      {"http://[::1]/", "::1", false},
      {"http://0x7f000001/", "0x7f000001", false},
      {"http://2130706433/", "2130706433", false},
      {"http://admin@192.168.77.3/", "192.168.77.3", false},
      {"http://192.168.77.3/a b", "192.168.77.3", false},
      {"gopher://192.168.77.3/", "192.168.77.3", false},
      {"", "192.168.77.3", false},
  };
  for (const auto& c : cases) EXPECT_EQ(xaddrOnDevice(c.xaddr, c.device), c.ok) << c.xaddr << " on " << c.device;
  // Host and scheme are fine here. The 20 bytes before the padding take the address over the
  // limit, so its length alone refuses it.
  EXPECT_FALSE(xaddrOnDevice("http://192.168.77.3/" + std::string(kMaxFieldBytes, 'x'), "192.168.77.3"));
}

// The map is keyed by IP, and mergeFound folds each report into the record for its address. The
// two devices get their reports in opposite orders, and both must end up with both flags set.
TEST(Discovery, MergeSortAndJSON) {
  std::map<std::string, Found> m;
  auto rtsp = [](std::string ip) {
    Found f;
    f.IP = std::move(ip);
    f.RTSP = true;
    return f;
  };
  auto onvif = [](std::string ip, std::string name) {
    Found f;
    f.IP = std::move(ip);
    f.ONVIF = true;
    f.Name = std::move(name);
    // Uses f.IP because ip was moved from above and no longer has a known value.
    f.XAddr = "http://" + f.IP + "/onvif/device_service";
    return f;
  };
  mergeFound(m, rtsp("192.168.1.9"));
  mergeFound(m, onvif("192.168.1.9", "first"));
  mergeFound(m, onvif("192.168.1.10", "cam"));
  mergeFound(m, rtsp("192.168.1.10"));  // a later sweep report keeps the ONVIF data
  // Empty fields from an ONVIF reply do overwrite, while the empty name in the RTSP report just
  // above must not wipe "cam". Which kind of report it is decides, not whether a field is empty.
  auto again = onvif("192.168.1.9", "");
  again.XAddr = "";
  mergeFound(m, again);  // the last ONVIF reply replaces, even with empty values
  // RTSP was set by the first report and has to survive two ONVIF replies.
  EXPECT_TRUE(m["192.168.1.9"].ONVIF && m["192.168.1.9"].RTSP);
  EXPECT_EQ(m["192.168.1.9"].Name, "");
  EXPECT_EQ(m["192.168.1.9"].XAddr, "");
  EXPECT_TRUE(m["192.168.1.10"].ONVIF && m["192.168.1.10"].RTSP);
  EXPECT_EQ(m["192.168.1.10"].Name, "cam");

  std::vector<std::string> ips = {"192.168.1.100", "192.168.1.10", "10.0.0.1", "192.168.1.9", "192.168.1.2",
                                   "172.16.0.1"};
  std::sort(ips.begin(), ips.end(), [](auto& a, auto& b) { return ipLess(a, b); });
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.0.1", "172.16.0.1", "192.168.1.2", "192.168.1.9", "192.168.1.10",
                                           "192.168.1.100"}));

  Found f = m["192.168.1.10"];
  // The two helpers above do not fill Key, so it is set here for the "key" field of the JSON.
  f.Key = f.IP;
  // Compared as text, so the order of the fields counts. Brand and model are empty in this record
  // and are left out, not written as "".
  EXPECT_EQ(dumpJSON(foundJSON(f)),
            "{\"key\":\"192.168.1.10\",\"ip\":\"192.168.1.10\",\"xaddr\":\"http://192.168.1.10/onvif/device_service\","
            "\"name\":\"cam\",\"onvif\":true,\"rtsp\":true}");
  // No devices must give an empty array, not null.
  EXPECT_EQ(dumpJSON(foundsJSON({})), "[]");

  for (auto [addr, priv] : std::vector<std::pair<uint32_t, bool>>{{0x0A000001, true},
                                                                  {0xAC100001, true},
                                                                  {0xAC1FFFFF, true},
                                                                  {0xAC200001, false},
                                                                  {0xC0A80101, true},
                                                                  {0xA9FE0101, false},
                                                                  {0x64400001, false},
                                                                  {0x08080808, false}})
    EXPECT_EQ(isPrivateIPv4(addr), priv) << std::hex << addr;

  // At most kMaxFound devices: later new ones are dropped, known ones still merge.
  std::map<std::string, Found> many;
  for (size_t i = 0; i < kMaxFound + 40; ++i) mergeFound(many, rtsp(fmt::format("10.0.{}.{}", i / 250, 1 + i % 250)));
  EXPECT_EQ(many.size(), kMaxFound);
  mergeFound(many, onvif("10.0.0.1", "known"));
  EXPECT_EQ(many["10.0.0.1"].Name, "known");
  // Checked again because neither the merge nor the [] lookup above, which adds a missing key, may
  // have made the map grow.
  EXPECT_EQ(many.size(), kMaxFound);
}
