// The URL module: parsing service and stream addresses, and masking the
// credentials they may carry. Typed camera addresses are checked through
// their users in tests/onvif/brands_test.cpp.
#include "url.h"

#include <gtest/gtest.h>

using namespace nb;

TEST(URL, Parse) {
  auto u = parseURL("HTTP://user:pw@[fe80::1%25eth0]:8080/p/a?q=1#f");
  ASSERT_TRUE(u);
  EXPECT_EQ(u->scheme, "http");
  EXPECT_EQ(u->userinfo, "user:pw");
  EXPECT_EQ(u->host, "fe80::1%25eth0");
  EXPECT_EQ(u->port, "8080");
  EXPECT_EQ(u->path, "/p/a");
  EXPECT_EQ(u->query, "q=1");
  EXPECT_EQ(u->fragment, "f");
  EXPECT_EQ(u->str(), "http://user:pw@[fe80::1%25eth0]:8080/p/a?q=1#f");
  for (const char* bad : {"", "192.168.1.5/onvif", "http://a:b:c/", "http://[::1/", "1http://a/", "http://a\n/"})
    EXPECT_FALSE(parseURL(bad)) << bad;
}

// The form device addresses take in error texts.
TEST(URL, RedactUserinfo) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"http://admin:s3cret@10.0.0.5:8000/onvif/device_service", "http://xxxxx@10.0.0.5:8000/onvif/device_service"},
      {"http://admin@10.0.0.5/x", "http://xxxxx@10.0.0.5/x"},
      {"http://@10.0.0.5/x", "http://xxxxx@10.0.0.5/x"},
      {"HTTP://u:p@[fe80::1]:80/x?y#z", "http://xxxxx@[fe80::1]:80/x?y#z"},
      {"http://10.0.0.5/onvif/device_service", "http://10.0.0.5/onvif/device_service"},
      {"not an address", "not an address"},
      {"http://u:p@a:b:c/", "http://u:p@a:b:c/"},  // does not parse: unchanged
  };
  for (const auto& c : cases) EXPECT_EQ(redactUserinfo(c.in), c.want) << c.in;
}

// A raw "@" in a password (typed addresses allow it: the user part runs to
// the last "@" before the path) is masked with the rest of the user part.
// The masking of ordinary addresses is checked in tests/media/ffmpeg_test.cpp.
TEST(URL, RedactUserPartWithRawAt) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"rtsp://admin:p@ss@10.0.0.9/x", "rtsp://***@10.0.0.9/x"},
      {"open rtsps://a@b:c@d@cam.local:322/live failed", "open rtsps://***@cam.local:322/live failed"},
      {"https://u:p@ss@h and mail x@y", "https://***@h and mail x@y"},  // a blank ends the address
      {"http://h/path@x and rtsp://u:@@h", "http://h/path@x and rtsp://***@h"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(redact(c.in), c.want) << c.in;
    EXPECT_EQ(redact(redact(c.in)), c.want) << c.in;
  }
}
