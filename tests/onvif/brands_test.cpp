// The brand catalogue, stream address building and checking, credentials in
// addresses, and brand guessing.
#include <gtest/gtest.h>

#include "brands.h"
#include "jsonx.h"

using namespace nb;

TEST(Brands, CatalogueRowsAndJSON) {
  const auto& c = BrandCatalogue();
  ASSERT_EQ(c.size(), 6u);
  std::vector<std::string> ids;
  for (const auto& b : c) ids.push_back(b.ID);
  EXPECT_EQ(ids, (std::vector<std::string>{"hikvision", "dahua", "uniview", "tapo", "reolink", "generic"}));
  EXPECT_EQ(c[0].Name, "Hikvision / HiLook / EZVIZ");
  EXPECT_EQ(c[1].Hint, "Imou: user admin, password = safety code on the camera label");
  EXPECT_EQ(c[3].Users, "");
  EXPECT_EQ(c[3].Hint, "create a 'camera account' in the Tapo app (Advanced settings) and use it here");
  EXPECT_EQ(c[5].Name, "Other (RTSP address)");
  for (const auto& b : c) EXPECT_EQ(b.Port, 554);

  // The path templates never leave the process.
  json j = c[0];
  EXPECT_EQ(dumpJSON(j), R"({"hint":"user admin + the device password; NVR: channel = camera number",)"
                         R"("id":"hikvision","name":"Hikvision / HiLook / EZVIZ","port":554,"user":"admin"})");
  ojson o = c[2];
  EXPECT_EQ(dumpJSON(o), R"j({"id":"uniview","name":"Uniview (UNV)","hint":"","port":554,"user":"admin"})j");

  EXPECT_EQ(brandByID("reolink"), &c[4]);
  EXPECT_EQ(brandByID("Hikvision"), nullptr);
  EXPECT_EQ(brandByID(""), nullptr);
}

TEST(Brands, BuildURLsForCatalogueRows) {
  struct Case {
    std::string brand, host;
    int port, channel;
    std::string main, sub;
  };
  const std::string h = "rtsp://192.168.1.64:554";
  const std::vector<Case> cases = {
      {"hikvision", "192.168.1.64", 0, 1, h + "/Streaming/Channels/101", h + "/Streaming/Channels/102"},
      {"hikvision", "192.168.1.64", 0, 12, h + "/Streaming/Channels/1201", h + "/Streaming/Channels/1202"},
      {"dahua", "192.168.1.64", 0, 1, h + "/cam/realmonitor?channel=1&subtype=0",
       h + "/cam/realmonitor?channel=1&subtype=1"},
      {"uniview", "192.168.1.64", 0, 1, h + "/unicast/c1/s0/live", h + "/unicast/c1/s1/live"},
      {"tapo", "192.168.1.64", 0, 7, h + "/stream1", h + "/stream2"},
      {"reolink", "192.168.1.64", 0, 1, h + "/h264Preview_01_main", h + "/h264Preview_01_sub"},
      // Out-of-range ports and channels are corrected.
      {"reolink", "192.168.1.64", 70000, 0, h + "/h264Preview_01_main", h + "/h264Preview_01_sub"},
      {"reolink", "192.168.1.64", -1, 300, h + "/h264Preview_01_main", h + "/h264Preview_01_sub"},
      {"reolink", "192.168.1.64", 554, 256, h + "/h264Preview_256_main", h + "/h264Preview_256_sub"},
      {"tapo", "192.168.1.64", 8554, 1, "rtsp://192.168.1.64:8554/stream1", "rtsp://192.168.1.64:8554/stream2"},
      {"tapo", "192.168.1.64", 65535, 1, "rtsp://192.168.1.64:65535/stream1", "rtsp://192.168.1.64:65535/stream2"},
      // Host forms.
      {"tapo", "fe80::1", 554, 1, "rtsp://[fe80::1]:554/stream1", "rtsp://[fe80::1]:554/stream2"},
      {"tapo", "cam-1.shop.lan", 554, 1, "rtsp://cam-1.shop.lan:554/stream1", "rtsp://cam-1.shop.lan:554/stream2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.brand + " " + c.host + " " + std::to_string(c.port) + " " + std::to_string(c.channel));
    auto r = BuildURLs(c.brand, c.host, c.port, c.channel, "");
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->main, c.main);
    EXPECT_EQ(r->sub, c.sub);
  }
}

TEST(Brands, BuildURLsGenericAddress) {
  struct Case {
    std::string brand, custom, main;  // main empty: expect rtsp_address_invalid
  };
  const std::vector<Case> cases = {
      {"generic", "  rtsp://admin:secret@10.0.0.9:8554/live?x=1 \t", "rtsp://10.0.0.9:8554/live?x=1"},
      {"generic", "RTSP://admin:secret@10.0.0.9:8554/live?x=1", "rtsp://10.0.0.9:8554/live?x=1"},
      {"", "rtsps://cam.local/Streaming/Channels/101", "rtsps://cam.local/Streaming/Channels/101"},
      {"generic", "rtsp://10.0.0.9", "rtsp://10.0.0.9"},
      {"generic", "rtsp://[fe80::1]:554/a", "rtsp://[fe80::1]:554/a"},
      // A raw "@" in a password: the user part runs to the last "@".
      {"generic", "rtsp://admin:p@ss@10.0.0.9/x", "rtsp://10.0.0.9/x"},
      {"generic", "rtsp:///path", ""},
      {"generic", "rtsp:/10.0.0.9/path", ""},
      {"generic", "http://10.0.0.9/live", ""},
      {"generic", "", ""},
      {"", "   ", ""},
      {"generic", "rtsp://admin:pw@/live", ""},
      {"generic", "10.0.0.9:554/live", ""},
      {"generic", "rtsp://10.0.0.9/li\nve", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("[" + c.brand + "] " + c.custom);
    // Host, port and channel are not looked at for the generic row.
    auto r = BuildURLs(c.brand, "not a host", -5, 999, c.custom);
    if (c.main.empty()) {
      ASSERT_FALSE(r.has_value()) << r->main;
      EXPECT_TRUE(r.error().isCode("rtsp_address_invalid")) << r.error().message();
    } else {
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->main, c.main);
      EXPECT_EQ(r->sub, "");
    }
  }
}

TEST(Brands, BuildURLsErrors) {
  struct Case {
    std::string brand, host, code;
  };
  const std::vector<Case> cases = {
      {"Hikvision", "192.168.1.64", "brand_unknown"},
      {"nosuch", "192.168.1.64", "brand_unknown"},
      {"hikvision", "192.168.1.64:554", "host_invalid"},
      {"hikvision", "", "host_invalid"},
      {"hikvision", "cam_1.local", "host_invalid"},
      {"hikvision", "cam 1", "host_invalid"},
      {"hikvision", "[fe80::1]", "host_invalid"},
      {"hikvision", "fe80::1%eth0", "host_invalid"},
      {"hikvision", "kamera-ü.local", "host_invalid"},
      {"hikvision", "user@cam.local", "host_invalid"},
      {"hikvision", std::string(254, 'a'), "host_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.brand + " " + c.host);
    auto r = BuildURLs(c.brand, c.host, 554, 1, "rtsp://10.0.0.9/x");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().isCode(c.code)) << r.error().message();
  }
  EXPECT_TRUE(BuildURLs("hikvision", std::string(253, 'a'), 554, 1, "").has_value());
}

TEST(Brands, ValidHostname) {
  EXPECT_TRUE(validHostname("cam1.local"));
  EXPECT_TRUE(validHostname("CAM-1"));
  EXPECT_FALSE(validHostname(""));
  EXPECT_FALSE(validHostname("a_b"));
  EXPECT_FALSE(validHostname("a:b"));
  EXPECT_FALSE(validHostname(std::string(254, 'x')));
}

TEST(Brands, WithCredentials) {
  struct Case {
    std::string address, user, password, want;
  };
  const std::vector<Case> cases = {
      {"rtsp://10.0.0.9:554/stream1", "admin", "secret", "rtsp://admin:secret@10.0.0.9:554/stream1"},
      {"rtsp://10.0.0.9:554/stream1", "admin", "p@ss:w/rd", "rtsp://admin:p%40ss%3Aw%2Frd@10.0.0.9:554/stream1"},
      {"rtsp://10.0.0.9:554/stream1", "admin", "", "rtsp://admin:@10.0.0.9:554/stream1"},
      {"rtsp://10.0.0.9:554/stream1", "", "secret", "rtsp://10.0.0.9:554/stream1"},
      // Kept as they are: letters, digits and - . _ ~ $ & + , ; =
      {"rtsp://h/x", "a-._~$&+,;=Z9", "x", "rtsp://a-._~$&+,;=Z9:x@h/x"},
      // Everything else is encoded, bytes of non-ASCII characters too.
      {"rtsp://h/x", "us er", "?%#!*'()[]ü", "rtsp://us%20er:%3F%25%23%21%2A%27%28%29%5B%5D%C3%BC@h/x"},
      // A user part already there is replaced; the rest stays as it was.
      {"RTSP://old:pw@10.0.0.9:8554/cam/realmonitor?channel=1&subtype=0", "new", "pw2",
       "rtsp://new:pw2@10.0.0.9:8554/cam/realmonitor?channel=1&subtype=0"},
      {"rtsp://[fe80::1]:554/a", "u", "p", "rtsp://u:p@[fe80::1]:554/a"},
      // Not an address: unchanged.
      {"not an address", "u", "p", "not an address"},
      {"", "u", "p", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address + " " + c.user + " " + c.password);
    EXPECT_EQ(withCredentials(c.address, c.user, c.password), c.want);
  }
}

TEST(Brands, SplitUserInfoReadsWhatWithCredentialsWrote) {
  struct Case {
    std::string address, user, password;
    bool found;
  };
  const std::vector<Case> cases = {
      {" rtsp://admin:secret@10.0.0.9/x ", "admin", "secret", true},
      {"rtsp://admin@10.0.0.9/x", "admin", "", true},
      {"rtsp://admin:p%40ss%3A@10.0.0.9/x", "admin", "p@ss:", true},
      {"rtsp://admin:p@ss@10.0.0.9/x", "admin", "p@ss", true},
      {"rtsp://:secret@10.0.0.9/x", "", "secret", false},
      {"rtsp://10.0.0.9/x", "", "", false},
      {"garbage", "", "", false},
      {"rtsp://ad%zzmin:pw@10.0.0.9/x", "", "", false},  // a broken escape
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto u = splitUserInfo(c.address);
    EXPECT_EQ(u.user, c.user);
    EXPECT_EQ(u.password, c.password);
    EXPECT_EQ(u.found, c.found);
  }
  // Round trip through the encoding for awkward passwords.
  for (std::string pw : {"a:b@c/d?e#f%g h", "ü€", "$&+,;=", "", "tab\there", "%zz"}) {
    auto u = splitUserInfo(withCredentials("rtsp://10.0.0.9/x", "us:er", pw));
    EXPECT_EQ(u.user, "us:er");
    EXPECT_EQ(u.password, pw);
    EXPECT_TRUE(u.found);
  }
}

TEST(Brands, GuessBrand) {
  struct Case {
    std::string text, want;
  };
  const std::vector<Case> cases = {
      {"HIKVISION DS-2CD2143G0-I", "Hikvision"},
      {"Hikvision EZVIZ C6N", "Hikvision"},  // "hik" comes before "ezviz"
      {"EZVIZ C6N", "EZVIZ"},
      {"DS-7608NI", "Hikvision"},
      {"HiLook IPC-B140H", "HiLook"},
      {"Dahua IPC-HDW1230", "Dahua"},
      {"IPC-HFW2431", "Dahua"},
      {"Imou Ranger 2", "Imou"},
      {"Amcrest IP8M", "Amcrest"},
      {"UNV IPC2122", "Uniview"},
      {"IPC2124SR3", "Uniview"},
      {"TP-LINK Tapo C200", "TP-Link Tapo"},
      {"TP-Link C100", "TP-Link"},
      {"VIGI C340", "TP-Link VIGI"},
      {"Reolink RLC-510A", "Reolink"},
      {"RLC-810A", "Reolink"},
      {"AXIS P3245", "Axis"},
      {"Hanwha QNV", "Hanwha"},
      {"Wisenet XNV", "Hanwha"},
      {"onvif://www.onvif.org/name/Generic", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(guessBrand(c.text), c.want) << c.text;
}
