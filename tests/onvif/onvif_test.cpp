// ONVIF device client: the text rules, the reply parsers against hostile
// input, and whole probes against a simulated device on 127.0.0.1, on every
// system; the firmware table, probed across a test LAN, is in
// onvif_lan_test.cpp (Linux).
#include "base64.h"
#include "onvif.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "onvif_device.h"
#include "testutil.h"

namespace nb {
// Channels read as text in failure messages.
void PrintTo(const Channel& c, std::ostream* os) { *os << dumpJSON(channelJSON(c)); }
}  // namespace nb

using namespace nb;
using namespace nb::onvif;
using namespace std::chrono_literals;
using nbtest::ONVIFDevice;
using nbtest::ONVIFDeviceOptions;
using nbtest::SimProfile;

namespace {

// Wraps a reply body in a SOAP envelope. The prefixes a and b are bound to urn:a and urn:b, which
// are no ONVIF namespaces, so a parser finds its elements here only if it matches them by local
// name. The body goes in unescaped and must be well-formed XML that uses no other undeclared
// prefix.
std::string wrap(const std::string& body) {
  return "<?xml version=\"1.0\"?><SOAP-ENV:Envelope xmlns:SOAP-ENV=\"http://www.w3.org/2003/05/soap-envelope\" "
         "xmlns:a=\"urn:a\" xmlns:b=\"urn:b\"><SOAP-ENV:Body>" +
         body + "</SOAP-ENV:Body></SOAP-ENV:Envelope>";
}

// A parsed profile for the buildChannels tests. An empty encoding with size 0x0 stands for a
// profile that has no video encoder, such as one for audio.
profile prof(std::string token, std::string source, std::string enc, int w, int h) {
  profile p;
  p.Token = std::move(token);
  p.Source = std::move(source);
  p.Enc = std::move(enc);
  p.W = w;
  p.H = h;
  return p;
}

// Leaves the encoding at the default of SimProfile. A size of 0x0 makes a profile that gives no
// channel.
SimProfile simProf(std::string token, std::string source, int w, int h) {
  SimProfile p;
  p.token = std::move(token);
  p.source = std::move(source);
  p.width = w;
  p.height = h;
  return p;
}

}  // namespace

// ---------------------------------------------------------------- text rules

TEST(ONVIFText, XmlEscape) {
  // Tab, line feed and carriage return become character references, which an XML reader does not
  // normalise away. Bytes that cannot appear in XML become U+FFFD (EF BF BD in UTF-8), one for
  // each bad byte: the three surrogate bytes in the last row give three of them.
  struct Case {
    std::string in, want;
  } cases[] = {
      {"admin", "admin"},
      {"a&b<c>d'e\"f", "a&amp;b&lt;c&gt;d&#39;e&#34;f"},
      {"t\tn\nr\r", "t&#x9;n&#xA;r&#xD;"},
      {std::string("x\x01y", 3), "x\xEF\xBF\xBDy"},   // not allowed in XML
      {"caf\xC3\xA9", "caf\xC3\xA9"},                   // valid UTF-8 kept
      {"bad\xC3", "bad\xEF\xBF\xBD"},                   // truncated sequence
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // surrogate bytes
  };
  for (const auto& c : cases) EXPECT_EQ(xmlEscape(c.in), c.want) << c.in;
}

// Devices can report addresses on a network the caller cannot reach, so both functions put in the
// host that the device was reached on. They differ in the port: fixHost takes the device's port,
// cleanStreamURI keeps the stream's own.
TEST(ONVIFText, FixHostAndStreamAddress) {
  EXPECT_EQ(fixHost("http://10.1.1.5:8999/onvif/Media", "http://192.168.1.64:8000/onvif/device_service"),
            "http://192.168.1.64:8000/onvif/Media");
  EXPECT_EQ(fixHost("http://10.1.1.5/onvif/Media", "http://192.168.1.64/onvif/device_service"),
            "http://192.168.1.64/onvif/Media");
  // If either address cannot be parsed, the reported one comes back unchanged instead of an error.
  EXPECT_EQ(fixHost("not a url", "http://192.168.1.64/"), "not a url");
  EXPECT_EQ(fixHost("http://10.1.1.5/m", "garbage"), "http://10.1.1.5/m");

  // The port is the one in the stream address, or 554 if it has none, and never the device's web
  // port: the first row gives :554, not :8000. User name and password are removed, surrounding
  // white space is trimmed and the query is kept. An IPv6 host keeps its brackets. With an
  // unusable device address the reported host stays, but the credentials still go.
  struct Case {
    std::string uri, device, want;
  } cases[] = {
      {"rtsp://10.1.1.5/live", "http://192.168.1.64:8000/onvif/device_service", "rtsp://192.168.1.64:554/live"},
      {"rtsp://admin@10.1.1.5:10554/x", "http://192.168.1.64:8000/onvif/device_service", "rtsp://192.168.1.64:10554/x"},
      {" rtsp://u:p@10.1.1.5/cam/realmonitor?channel=1&subtype=0 \n", "http://192.168.1.64/",
       "rtsp://192.168.1.64:554/cam/realmonitor?channel=1&subtype=0"},
      {"rtsp://10.1.1.5/live", "http://[fe80::1]:80/onvif", "rtsp://[fe80::1]:554/live"},
      {"rtsp://user:pw@10.1.1.5:8554/a", "::bad::", "rtsp://10.1.1.5:8554/a"},  // device address unusable
  };
  for (const auto& c : cases) {
    auto got = cleanStreamURI(c.uri, c.device);
    ASSERT_TRUE(got) << c.uri << ": " << got.error().message();
    EXPECT_EQ(*got, c.want) << c.uri;
  }
  // White space alone is trimmed to nothing, which has its own message; a port that is no number
  // or a space in the host is an error too.
  EXPECT_EQ(cleanStreamURI("  ", "http://a/").error().message(), "no stream address");
  EXPECT_FALSE(cleanStreamURI("rtsp://host:port/x", "http://a/"));
  EXPECT_FALSE(cleanStreamURI("rtsp://ho st/x", "http://a/"));
}

TEST(ONVIFSecurity, DigestCreatedAndHeader) {
  std::string nonce;
  // The nonce is the raw bytes 0 to 15. It starts with a zero byte, so code that treated it as a C
  // string would digest an empty nonce and miss the expected value.
  for (int i = 0; i < 16; ++i) nonce += static_cast<char>(i);
  // The digest is taken over the raw nonce, the Created text and the password, and is itself
  // Base64. The nonce travels in Base64, checked on the next line, but must not be digested in
  // that form.
  EXPECT_EQ(passwordDigest(nonce, "2025-03-04T09:05:07.120Z", "pa:ss&word"), "y7dnXhEMKZiYsgP6lIaMA4e3fIG=");
  EXPECT_EQ(base64Encode(nonce), "AAECAwQFBgcICQoLDA0ODw==");

  using namespace std::chrono;
  // The extra 999 microseconds show that Created is cut to milliseconds, not rounded: 7.120999 s
  // is written as 07.120, not 07.121.
  auto t = sys_days(2025y / 3 / 4) + 9h + 5min + 7s + 120ms + 999us;
  EXPECT_EQ(createdText(time_point_cast<system_clock::duration>(t)), "2025-03-04T09:05:07.120Z");

  // The user name is escaped (a<b becomes a&lt;b), while digest, nonce and time appear as given.
  // The s: prefix is not declared here, so the header is valid only inside the text that
  // envelope() builds.
  EXPECT_EQ(securityHeader("a<b", "DIG", "NON", "2025-03-04T09:05:07.120Z"),
            "<s:Header><wsse:Security xmlns:wsse=\"http://docs.oasis-open.org/wss/2004/01/"
            "oasis-200401-wss-wssecurity-secext-1.0.xsd\" xmlns:wsu=\"http://docs.oasis-open.org/wss/2004/01/"
            "oasis-200401-wss-wssecurity-utility-1.0.xsd\" s:mustUnderstand=\"1\"><wsse:UsernameToken>"
            "<wsse:Username>a&lt;b</wsse:Username><wsse:Password Type=\"http://docs.oasis-open.org/wss/2004/01/"
            "oasis-200401-wss-username-token-profile-1.0#PasswordDigest\">DIG</wsse:Password><wsse:Nonce "
            "EncodingType=\"http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0"
            "#Base64Binary\">NON</wsse:Nonce><wsu:Created>2025-03-04T09:05:07.120Z</wsu:Created>"
            "</wsse:UsernameToken></wsse:Security></s:Header>");
  // With an empty header the envelope has no s:Header element at all; the body follows the opening
  // tag directly.
  EXPECT_EQ(envelope("", "<tds:GetSystemDateAndTime/>"),
            "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope "
            "xmlns:s=\"http://www.w3.org/2003/05/soap-envelope\" xmlns:tds=\"http://www.onvif.org/ver10/device/wsdl\" "
            "xmlns:trt=\"http://www.onvif.org/ver10/media/wsdl\" xmlns:tt=\"http://www.onvif.org/ver10/schema\">"
            "<s:Body><tds:GetSystemDateAndTime/></s:Body></s:Envelope>");
}

// ---------------------------------------------------------------- parsers

TEST(ONVIFParse, RepliesByLocalName) {
  // The prefixes are mixed on purpose: a, b, an x declared inside the reply, and none at all for
  // Time. The day is written with spaces around it and must still read as 17.
  auto t = parseSystemDateAndTime(wrap(
      "<a:GetSystemDateAndTimeResponse><b:SystemDateAndTime><a:UTCDateTime><x:Date xmlns:x=\"urn:x\"><x:Year>2026"
      "</x:Year><x:Month>12</x:Month><x:Day> 17 </x:Day></x:Date><Time><Hour>19</Hour><Minute>5</Minute><Second>9"
      "</Second></Time></a:UTCDateTime></b:SystemDateAndTime></a:GetSystemDateAndTimeResponse>"));
  // The result has two layers: the outer one says whether the reply could be read, the inner one
  // whether it held a time. Both must be there before the fields are read.
  ASSERT_TRUE(t && *t);
  EXPECT_EQ((*t)->Year, 2026);
  EXPECT_EQ((*t)->Day, 17);
  EXPECT_EQ((*t)->Second, 9);
  // A readable reply without the expected element is a success with no time, whereas a year that
  // is not a number, as in the check after it, is a failure.
  auto none = parseSystemDateAndTime(wrap("<a:Other/>"));
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);
  EXPECT_FALSE(parseSystemDateAndTime(wrap(
      "<a:GetSystemDateAndTimeResponse><a:SystemDateAndTime><a:UTCDateTime><a:Date><a:Year>twenty</a:Year>"
      "</a:Date></a:UTCDateTime></a:SystemDateAndTime></a:GetSystemDateAndTimeResponse>")));

  // Text is trimmed of line breaks and spaces, and a CDATA section reads like plain text.
  auto info = parseDeviceInformation(wrap(
      "<a:GetDeviceInformationResponse><a:Manufacturer>\n Dahua </a:Manufacturer><b:Model>IPC-HFW1230S</b:Model>"
      "<a:FirmwareVersion><![CDATA[2.8]]></a:FirmwareVersion></a:GetDeviceInformationResponse>"));
  ASSERT_TRUE(info);
  EXPECT_EQ(info->Manufacturer, "Dahua");
  EXPECT_EQ(info->Model, "IPC-HFW1230S");
  EXPECT_EQ(info->Firmware, "2.8");

  auto media = parseMediaXAddr(wrap(
      "<a:GetCapabilitiesResponse><a:Capabilities><b:Media><b:XAddr>http://x/m</b:XAddr></b:Media>"
      "</a:Capabilities></a:GetCapabilitiesResponse>"));
  ASSERT_TRUE(media);
  EXPECT_EQ(*media, "http://x/m");

  // P2 is an empty element: it stays in the list with its token and a size of 0, and leaving it
  // out is up to buildChannels.
  auto ps = parseProfiles(wrap(
      "<a:GetProfilesResponse><a:Profiles token=\"P1\"><b:Name>main</b:Name><b:VideoSourceConfiguration>"
      "<b:SourceToken>VS1</b:SourceToken></b:VideoSourceConfiguration><b:VideoEncoderConfiguration>"
      "<b:Encoding>H265</b:Encoding><b:Resolution><b:Width>1920</b:Width><b:Height>1080</b:Height></b:Resolution>"
      "</b:VideoEncoderConfiguration></a:Profiles><a:Profiles token=\"P2\"/></a:GetProfilesResponse>"));
  ASSERT_TRUE(ps);
  ASSERT_EQ(ps->size(), 2u);
  EXPECT_EQ((*ps)[0].Token, "P1");
  EXPECT_EQ((*ps)[0].Source, "VS1");
  EXPECT_EQ((*ps)[0].Enc, "H265");
  EXPECT_EQ((*ps)[0].W, 1920);
  EXPECT_EQ((*ps)[1].W, 0);
  // A value of the wrong type fails the whole reply.
  EXPECT_FALSE(parseProfiles(wrap(
      "<a:GetProfilesResponse><a:Profiles token=\"P1\"><b:VideoEncoderConfiguration><b:Resolution>"
      "<b:Width>99999999999</b:Width></b:Resolution></b:VideoEncoderConfiguration></a:Profiles>"
      "</a:GetProfilesResponse>")));

  auto uri = parseStreamURI(wrap("<a:GetStreamUriResponse><a:MediaUri><b:Uri>rtsp://h/x</b:Uri></a:MediaUri>"
                                 "</a:GetStreamUriResponse>"));
  ASSERT_TRUE(uri);
  EXPECT_EQ(*uri, "rtsp://h/x");
}

TEST(ONVIFParse, HostileReplies) {
  // External and internal entities are never expanded.
  std::string xxe =
      "<?xml version=\"1.0\"?><!DOCTYPE e [<!ENTITY x SYSTEM \"file:///etc/passwd\"><!ENTITY y \"expanded\">]>"
      "<e:Envelope xmlns:e=\"urn:e\"><e:Body><GetDeviceInformationResponse><Manufacturer>&x;</Manufacturer>"
      "<Model>&y;</Model></GetDeviceInformationResponse></e:Body></e:Envelope>";
  auto info = parseDeviceInformation(xxe);
  // A parser may refuse the document or accept it with the entities unresolved; both are fine.
  // What must not happen is that the file's content ("root:" is found in it) or the internal
  // entity's text reaches the result.
  if (info) {
    EXPECT_EQ(info->Manufacturer.find("root:"), std::string::npos);
    EXPECT_NE(info->Model, "expanded");
  }
  // Billion laughs: no expansion, so nothing grows.
  std::string lol = "<?xml version=\"1.0\"?><!DOCTYPE l [<!ENTITY a \"aaaaaaaaaa\">";
  for (int i = 1; i < 10; ++i)
    lol += fmt::format("<!ENTITY a{} \"{}\">", i, std::string(10, '&') + "a" + std::to_string(i - 1) + ";");
  lol += "]><Envelope><Body><GetStreamUriResponse><MediaUri><Uri>&a9;</Uri></MediaUri></GetStreamUriResponse>"
         "</Body></Envelope>";
  auto uri = parseStreamURI(lol);
  if (uri) {
    EXPECT_LT(uri->size(), 100u);
  }

  // Deep nesting up to the reply limit neither crashes nor recurses.
  std::string deep;
  // 300,000 opening tags are 900,000 bytes, and the closing tags added below bring the text to
  // 2,100,000, about the 2 MiB that a probe reads of a reply. A parser that used a stack frame for
  // each level could run out of stack here.
  for (int i = 0; i < 300000; ++i) deep += "<a>";
  // Elements left open are an error. Once they are closed, the same text is well-formed XML that
  // merely has no profiles, so the result is a success with an empty list.
  EXPECT_FALSE(parseProfiles(deep));
  for (int i = 0; i < 300000; ++i) deep += "</a>";
  auto ps = parseProfiles(deep);
  ASSERT_TRUE(ps);
  EXPECT_TRUE(ps->empty());

  // The zero bytes need the explicit length, or the string would be empty and repeat the first
  // entry. An XML declaration alone fails as well, since it has no root element.
  for (const std::string& junk : {std::string(), std::string("not xml"), std::string("<a><b></a>"),
                                  std::string("\0\0\0", 3), std::string("<?xml version=\"1.0\"?>")})
    EXPECT_FALSE(parseDeviceInformation(junk));
}

// A device's clock as a time point: fields roll over as calendar arithmetic
// does, and a time the system clock cannot hold (or an absurd year) is none
// rather than an overflowed value.
TEST(ONVIFParse, DeviceTimePoint) {
  // The upper limit is that of a signed 64-bit count of nanoseconds, 9,223,372,036.85 s after
  // 1970: second 16 fits and second 17 does not. Times before 1970 give none, even by one second.
  // In the third row, day 0 of March 2024 is 29 February, and its hour 24 is midnight on 1 March.
  // The last two rows put extreme integers in the fields, so the sums must neither wrap nor
  // overflow on the way to the range check.
  struct {
    DeviceTime t;
    std::optional<int64_t> secs;  // since 1970, or none
  } cases[] = {
      {{2024, 2, 29, 13, 4, 5}, 1709211845},
      {{2023, 13, 1, 0, 0, 0}, 1704067200},     // month 13 is January of the next year
      {{2024, 3, 0, 24, 0, 0}, 1709251200},     // day 0 and hour 24 roll back and on
      {{2262, 4, 11, 23, 47, 16}, 9223372036},  // the last second the system clock holds
      {{2262, 4, 11, 23, 47, 17}, std::nullopt},
      {{4052, 1, 1, 0, 0, 0}, std::nullopt},
      {{0, 1, 1, 0, 0, 0}, std::nullopt},
      {{10000, 1, 1, 0, 0, 0}, std::nullopt},
      {{1969, 12, 31, 23, 59, 59}, std::nullopt},
      {{2147483647, 2147483647, 2147483647, 2147483647, 2147483647, 2147483647}, std::nullopt},
      {{2024, -2147483647 - 1, 1, 0, 0, 0}, std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = deviceTimePoint(c.t);
    SCOPED_TRACE(c.t.Year);
    // Stops the test if only one side has a value, so that the expected seconds can be read below
    // whenever a time was returned.
    ASSERT_EQ(got.has_value(), c.secs.has_value());
    if (got) {
      EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(got->time_since_epoch()).count(), *c.secs);
    }
  }
}

// The device clock kept by a probe: our later times move it on, and no sum
// leaves the system clock's range (a device at its last second once made
// "now + offset" overflow a second later).
TEST(ONVIFParse, DeviceClockStaysInRange) {
  using std::chrono::seconds;
  using tp = std::chrono::system_clock::time_point;
  const tp last = tp::max(), first = tp::min();
  const tp ours{seconds(1'800'000'000)};
  // Read without a check because this is the last second that deviceTimePoint accepts; one second
  // more would give none.
  const tp device2262 = *deviceTimePoint({2262, 4, 11, 23, 47, 16});
  // A clock is built from the device's time and ours at the same moment, and at() adds their
  // difference to a later time of ours. An hour ahead, asked 60 s later, gives ours + 3660 s. Sums
  // beyond the range stop at its end: 2262 plus an hour gives the last time point. In the last two
  // rows the difference itself is too large to hold, so the subtraction has to be limited as well
  // as the sum.
  struct {
    const char* what;
    DeviceClock clock;
    tp later, want;
  } cases[] = {
      {"no offset", DeviceClock(), ours, ours},
      {"device an hour ahead", DeviceClock(ours + seconds(3600), ours), ours + seconds(60), ours + seconds(3660)},
      {"device a year behind", DeviceClock(ours - seconds(31'536'000), ours), ours, ours - seconds(31'536'000)},
      {"device at 2262, an hour later", DeviceClock(device2262, ours), ours + seconds(3600), last},
      {"device at 2262, our clock at its end", DeviceClock(device2262, ours), last, last},
      {"device behind, our clock at its start", DeviceClock(ours - seconds(3600), ours), first, first},
      {"measured with our clock at its start", DeviceClock(device2262, first), ours, last},
      {"measured with our clock at its end", DeviceClock(tp{}, last), first, first},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(c.clock.at(c.later).time_since_epoch().count(), c.want.time_since_epoch().count());
  }
}

// Sources are numbered in the order in which they first appear, here A, B, C, D as 1 to 4. Within
// a source the size decides which profile is main and which is sub, not the order in the list.
TEST(ONVIFChannels, GroupingSizesAndNumbers) {
  // The lambda holds its own copy of the set, so it does not depend on the caller's temporary. The
  // tokens in the set act as streams whose address request fails.
  auto uriOf = [](const std::set<std::string>& failing) {
    return [failing](const std::string& token) -> Result<std::string> {
      if (failing.count(token)) return fail(Error::msg("onvif 500"));
      return "rtsp://h/" + token;
    };
  };
  // a-sub is listed before a-main, so taking the first profile as main would be caught. The audio
  // profile must be skipped: at 0x0 it would otherwise be the smallest of source A and become its
  // sub stream.
  std::vector<profile> ps = {
      prof("a-sub", "A", "H264", 640, 360),    prof("b-main", "B", "H265", 1920, 1080),
      prof("a-main", "A", "H264", 2560, 1440), prof("audio", "A", "", 0, 0),
      prof("c-main", "C", "H264", 1280, 720),  prof("d-only", "D", "MJPEG", 800, 600),
  };
  auto got = buildChannels(ps, uriOf({"c-main"}));
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 3u);
  EXPECT_EQ((*got)[0], (Channel{1, "Channel 1", "rtsp://h/a-main", "rtsp://h/a-sub", "2560x1440", "640x360", "H264"}));
  EXPECT_EQ((*got)[1], (Channel{2, "Channel 2", "rtsp://h/b-main", "", "1920x1080", "", "H265"}));
  // C fails and keeps its number; D is channel 4 with no sub stream.
  EXPECT_EQ((*got)[2], (Channel{4, "Channel 4", "rtsp://h/d-only", "", "800x600", "", "MJPEG"}));

  // A failing sub stream only drops the sub stream.
  auto subFail = buildChannels(ps, uriOf({"a-sub"}));
  // The address and the size of the sub stream are cleared together, so that no size is shown for
  // a stream that cannot be opened.
  ASSERT_TRUE(subFail);
  EXPECT_EQ((*subFail)[0].SubURL, "");
  EXPECT_EQ((*subFail)[0].SubRes, "");

  std::vector<profile> noVideo = {prof("x", "A", "", 0, 0), prof("y", "B", "", 0, 0)};
  EXPECT_EQ(buildChannels(noVideo, uriOf({})).error().message(), "no video channels found");
  // a-sub can still be reached here, yet source A gives no channel: a sub stream does not take the
  // place of a failed main stream.
  EXPECT_EQ(buildChannels(ps, uriOf({"a-main", "b-main", "c-main", "d-only"})).error().message(),
            "no video channels found");

  // The exact text is compared, so the order of the keys counts. A missing sub stream is written
  // as empty strings, not left out.
  auto j = channelJSON((*got)[1]);
  EXPECT_EQ(j.dump(), "{\"index\":2,\"name\":\"Channel 2\",\"main_url\":\"rtsp://h/b-main\",\"sub_url\":\"\","
                      "\"main_res\":\"1920x1080\",\"sub_res\":\"\",\"encoding\":\"H265\"}");
}

// Which profiles of one source become its main and sub stream: the largest
// and the smallest, H.264 before H.265 among profiles of one size, and JPEG
// (Axis lists one of every size, down below the smallest H.264) only for a
// source that has nothing else.
TEST(ONVIFChannels, CodecsOfMainAndSub) {
  auto uri = [](const std::string& token) -> Result<std::string> { return "rtsp://h/" + token; };
  struct Case {
    const char* what;
    std::vector<profile> profiles;
    std::string main, sub;  // tokens; "" for no sub stream
  };
  // The order in the lists varies so that position cannot decide: in the third row H.265 comes
  // first among the large profiles and last among the small ones. In the fourth row "h.265" and
  // "H.264" must be recognised despite case and dot; both profiles have the same size, so b is the
  // choice at either end and no sub stream is left.
  const std::vector<Case> cases = {
      {"JPEG smaller than every H.264",
       {prof("avc", "A", "H264", 1920, 1080), prof("jpeg", "A", "JPEG", 1920, 1080),
        prof("avc-s", "A", "H264", 640, 360), prof("jpeg-s", "A", "JPEG", 640, 360),
        prof("jpeg-xs", "A", "JPEG", 320, 180)},
       "avc", "avc-s"},
      {"JPEG larger than the only H.265", {prof("hevc", "A", "H265", 1280, 720), prof("jpeg", "A", "JPEG", 1920, 1080)},
       "hevc", ""},
      {"H.264 before H.265 of the same size, both ends",
       {prof("hevc", "A", "H265", 1920, 1080), prof("avc", "A", "H264", 1920, 1080),
        prof("avc-s", "A", "H264", 640, 360), prof("hevc-s", "A", "H265", 640, 360)},
       "avc", "avc-s"},
      {"written as the device writes them", {prof("a", "A", "h.265", 640, 360), prof("b", "A", "H.264", 640, 360)}, "b",
       ""},
      {"the largest stays main whatever its codec",
       {prof("hevc", "A", "H265", 2560, 1440), prof("avc-s", "A", "H264", 640, 360)}, "hevc", "avc-s"},
      {"JPEG only", {prof("j-s", "A", "MJPEG", 640, 480), prof("j", "A", "JPEG", 1280, 960)}, "j", "j-s"},
  };
  for (const auto& c : cases) {
    auto got = buildChannels(c.profiles, uri);
    ASSERT_TRUE(got) << c.what << ": " << got.error().message();
    // All profiles in these rows belong to source A, so exactly one channel must come out,
    // whatever their number.
    ASSERT_EQ(got->size(), 1u) << c.what;
    EXPECT_EQ((*got)[0].MainURL, "rtsp://h/" + c.main) << c.what;
    EXPECT_EQ((*got)[0].SubURL, c.sub.empty() ? "" : "rtsp://h/" + c.sub) << c.what;
  }
}

// ---------------------------------------------------------------- whole probes

TEST(ProbeONVIF, RecorderWithClockBehind) {
  ONVIFDeviceOptions opt;
  opt.clockOffset = -2h;  // digests only pass with Created in the device's clock
  opt.profiles = nbtest::recorderProfiles(4);
  ONVIFDevice dev(opt);
  ASSERT_TRUE(dev.ok());

  auto r = ProbeONVIF(background(), dev.xaddr(), opt.user, opt.password);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->Brand, "Hikvision");
  EXPECT_EQ(r->Model, "DS-7604NI-K1");
  EXPECT_EQ(r->Firmware, "V4.30.000");
  ASSERT_EQ(r->Channels.size(), 4u);
  std::string host = fmt::format("127.0.0.1:10554");
  // Channel i is built from the tokens Profile_i01 and Profile_i02: channel 3 has Profile_301 as
  // main and Profile_302 as sub stream.
  for (int i = 1; i <= 4; ++i) {
    const auto& c = r->Channels[static_cast<size_t>(i - 1)];
    EXPECT_EQ(c.Index, i);
    EXPECT_EQ(c.Name, fmt::format("Channel {}", i));
    EXPECT_EQ(c.MainRes, "2560x1440");
    EXPECT_EQ(c.SubRes, "640x360");
    EXPECT_EQ(c.Encoding, "H264");
    // Credentials removed, the device's host, the reported port kept.
    EXPECT_EQ(c.MainURL, fmt::format("rtsp://{}/Streaming/Profile_{}01", host, i));
    EXPECT_EQ(c.SubURL, fmt::format("rtsp://{}/Streaming/Profile_{}02", host, i));
  }

  // The request sequence; the media service (reported on another host) was
  // reached on the device's own address.
  std::vector<std::string> want = {"GetSystemDateAndTime", "GetDeviceInformation", "GetCapabilities", "GetProfiles"};
  // Four channels with a main and a sub stream each make eight address requests, all after the
  // profiles are read.
  for (int i = 0; i < 8; ++i) want.push_back("GetStreamUri");
  EXPECT_EQ(dev.operations(), want);
  auto reqs = dev.requests();
  for (const auto& q : reqs) {
    EXPECT_EQ(q.contentType, "application/soap+xml; charset=utf-8");
    EXPECT_TRUE(q.accepted) << q.operation;
    // The clock read is the one request without a security header: the device's time has to be
    // known before a digest can be dated with it.
    EXPECT_EQ(q.secured, q.operation != "GetSystemDateAndTime") << q.operation;
    EXPECT_EQ(q.body.find(opt.password), std::string::npos) << "password sent in the clear";
    EXPECT_EQ(q.body.find('\n'), std::string::npos);
  }
  // Entry 3 is GetProfiles, the first request that goes to the media service; the entries before
  // it go to the device service.
  EXPECT_EQ(reqs[3].path, "/onvif/Media");
}

TEST(ProbeONVIF, ClockAndCredentialCases) {
  // A device reporting 1970 leaves the offset at 0: digests in local time pass.
  {
    ONVIFDeviceOptions opt;
    opt.reportYear = 1970;
    // With a single profile the largest and the smallest are the same, so the channel has no sub
    // stream.
    opt.profiles = {simProf("only", "VS1", 1920, 1080)};
    ONVIFDevice dev(opt);
    auto r = ProbeONVIF(background(), dev.xaddr(), opt.user, opt.password);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->Channels.size(), 1u);
    EXPECT_EQ(r->Channels[0].SubURL, "");
    EXPECT_EQ(r->Channels[0].SubRes, "");
  }
  // Devices refuse credentials either with a SOAP fault or with HTTP status 401, and both must end
  // as "onvif_auth". Without a user name no security header is sent, even if a password was given,
  // as in the last row.
  struct Case {
    const char* what;
    bool by401;
    std::string user, pass;
  } cases[] = {
      {"wrong password, NotAuthorized fault", false, "admin", "wrong"},
      {"wrong password, 401", true, "admin", "wrong"},
      {"no user name, NotAuthorized fault", false, "", ""},
      {"no user name, 401", true, "", "ignored"},
  };
  for (const auto& c : cases) {
    ONVIFDeviceOptions opt;
    opt.authBy401 = c.by401;
    opt.profiles = nbtest::recorderProfiles(1);
    ONVIFDevice dev(opt);
    auto r = ProbeONVIF(background(), dev.xaddr(), c.user, c.pass);
    ASSERT_FALSE(r) << c.what;
    EXPECT_TRUE(r.error().isCode("onvif_auth")) << c.what << ": " << r.error().message();
    if (c.user.empty()) {
      for (const auto& q : dev.requests()) EXPECT_FALSE(q.secured) << c.what;
    }
  }
}

TEST(ProbeONVIF, DeviceFaultsAndLimits) {
  {  // The second source's main stream fails: Channel 1, Channel 3.
    ONVIFDeviceOptions opt;
    opt.profiles = nbtest::recorderProfiles(3);
    // Only the main stream of source 2 fails. Its sub stream still works but is not promoted, and
    // the third source keeps the number 3.
    opt.failingStreamTokens = {"Profile_201"};
    opt.mediaXAddr = "";  // no media capability: the device address serves media
    ONVIFDevice dev(opt);
    auto r = ProbeONVIF(background(), dev.xaddr(), opt.user, opt.password);
    ASSERT_TRUE(r) << r.error().message();
    ASSERT_EQ(r->Channels.size(), 2u);
    EXPECT_EQ(r->Channels[0].Name, "Channel 1");
    EXPECT_EQ(r->Channels[1].Name, "Channel 3");
    // The fourth request is GetProfiles; with no media address reported it goes to the path of the
    // device service.
    EXPECT_EQ(dev.requests()[3].path, "/onvif/device_service");
  }
  {  // Width 0 everywhere.
    ONVIFDeviceOptions opt;
    opt.profiles = {simProf("a", "VS1", 0, 0), simProf("b", "VS2", 0, 0)};
    ONVIFDevice dev(opt);
    auto r = ProbeONVIF(background(), dev.xaddr(), opt.user, opt.password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no video channels found");
  }
  {  // A 3 MB GetProfiles reply is cut at 2 MiB and fails to decode.
    ONVIFDeviceOptions opt;
    std::string big = "<?xml version=\"1.0\"?><Envelope><Body><GetProfilesResponse>";
    std::string one = "<Profiles token=\"p\"><VideoSourceConfiguration><SourceToken>VS1</SourceToken>"
                      "</VideoSourceConfiguration><VideoEncoderConfiguration><Encoding>H264</Encoding><Resolution>"
                      "<Width>640</Width><Height>360</Height></Resolution></VideoEncoderConfiguration></Profiles>";
    while (big.size() < 3'000'000) big += one;
    // The reply is closed properly, so in full it would parse. The syntax error expected below can
    // therefore only come from the cut.
    big += "</GetProfilesResponse></Body></Envelope>";
    opt.profilesBody = big;
    ONVIFDevice dev(opt);
    auto r = ProbeONVIF(background(), dev.xaddr(), opt.user, opt.password);
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message().find("XML syntax error"), std::string::npos) << r.error().message();
  }
  {  // Another status: "onvif <status>"; a failing clock read is ignored.
    // The probe cannot do without these two operations, so the device's status becomes the error
    // of the whole probe.
    for (const char* op : {"GetDeviceInformation", "GetProfiles"}) {
      ONVIFDeviceOptions opt;
      opt.profiles = nbtest::recorderProfiles(1);
      opt.failOperation = op;
      ONVIFDevice dev(opt);
      auto r = ProbeONVIF(background(), dev.xaddr(), opt.user, opt.password);
      ASSERT_FALSE(r) << op;
      EXPECT_EQ(r.error().message(), "onvif 500") << op;
    }
    // These two are optional: the probe goes on without the device's clock or its reported media
    // address and still finds the channel.
    for (const char* op : {"GetSystemDateAndTime", "GetCapabilities"}) {
      ONVIFDeviceOptions opt;
      opt.profiles = nbtest::recorderProfiles(1);
      opt.failOperation = op;
      opt.failStatus = 503;
      ONVIFDevice dev(opt);
      auto r = ProbeONVIF(background(), dev.xaddr(), opt.user, opt.password);
      ASSERT_TRUE(r) << op << ": " << r.error().message();
      EXPECT_EQ(r->Channels.size(), 1u);
    }
  }
}

TEST(ProbeONVIF, TransportErrorsAndCancellation) {
  // Nothing listens: the transport error.
  int freePort = 0;
  {
    // The device is started only to learn a port number. It is destroyed at the end of this block,
    // before the probe, so the connection finds no listener.
    ONVIFDevice dev(ONVIFDeviceOptions{});
    freePort = dev.port();
  }
  auto r = ProbeONVIF(background(), fmt::format("http://127.0.0.1:{}/onvif/device_service", freePort), "admin", "x");
  ASSERT_FALSE(r);
  // A device that cannot be reached must not look like one that refused the password.
  EXPECT_FALSE(r.error().isCode("onvif_auth"));
  EXPECT_TRUE(r.error().message().starts_with(
      fmt::format("Post \"http://127.0.0.1:{}/onvif/device_service\": ", freePort)))
      << r.error().message();
  // Credentials in the device address are masked in the error text.
  auto masked = ProbeONVIF(background(), fmt::format("http://u:pw@127.0.0.1:{}/onvif/device_service", freePort), "", "");
  ASSERT_FALSE(masked);
  // User name and password are replaced together by one xxxxx, so that not even the user name
  // shows in the message.
  EXPECT_TRUE(masked.error().message().starts_with(
      fmt::format("Post \"http://xxxxx@127.0.0.1:{}/onvif/device_service\": ", freePort)))
      << masked.error().message();

  // Only plain web addresses are followed.
  auto f = ProbeONVIF(background(), "file:///etc/hostname", "", "");
  ASSERT_FALSE(f);

  // A slow device: the caller's deadline ends the probe promptly.
  ONVIFDeviceOptions opt;
  // The reply takes 3000 ms and the deadline is 300 ms. The limit of 2500 ms checked below lies
  // between them: a probe that waited for the reply would exceed it, while a slow test machine
  // still has ample room.
  opt.replyDelayMs = 3000;
  ONVIFDevice slow(opt);
  auto [ctx, cancel] = withTimeout(background(), 300ms);
  auto t0 = std::chrono::steady_clock::now();
  auto s = ProbeONVIF(ctx, slow.xaddr(), opt.user, opt.password);
  auto took = std::chrono::steady_clock::now() - t0;
  ASSERT_FALSE(s);
  // The error must be recognisable as the end of the caller's context, not as an ordinary
  // transport error.
  EXPECT_TRUE(s.error().isContextEnd()) << s.error().message();
  EXPECT_LT(took, 2500ms);
}
