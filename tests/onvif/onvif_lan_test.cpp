// ONVIF firmware behaviours met in the field, each probed across a test LAN
// of network namespaces (never the machine's own interfaces). Linux only
// (the namespaces are Linux's); onvif_test.cpp has the rest.
#include "onvif.h"

#include <stdlib.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>

#include "netns.h"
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

SimProfile simProf(std::string token, std::string source, int w, int h) {
  SimProfile p;
  p.token = std::move(token);
  p.source = std::move(source);
  p.width = w;
  p.height = h;
  return p;
}

}  // namespace

// ---------------------------------------------------------------- firmware personalities

// One table of device firmware behaviours met in the field, each probed from
// another host of a test LAN (network namespaces) with the right password
// (the channels it must give) and a wrong one ("onvif_auth", which the setup
// page shows as camera_auth). The device that speaks today's sequence must
// see exactly today's requests.
class FirmwareLAN : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = nbtest::TestLAN::unavailable();
    NB_REQUIRE_PIECE(why.empty(), "test LAN (network namespaces, as root): " << why);
    lan_ = std::make_unique<nbtest::TestLAN>();
    lan_->addHost("pc", {"192.168.70.20/24"});
    lan_->addHost("cam", {"192.168.70.10/24"});
    char tmpl[] = "/tmp/nb-onvif-tls-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    certDir_ = tmpl;
  }
  void TearDown() override {
    lan_.reset();
    if (!certDir_.empty()) std::filesystem::remove_all(certDir_);
  }

  // Starts the device on the camera host, probes it from the PC.
  Result<ONVIFProbe> probe(const ONVIFDeviceOptions& opt, const std::string& pass,
                           std::vector<ONVIFDevice::Request>* seen = nullptr) {
    std::unique_ptr<ONVIFDevice> dev;
    EXPECT_TRUE(lan_->inHost("cam", [&] { dev = std::make_unique<ONVIFDevice>(opt, "192.168.70.10", 8000); }));
    if (!dev || !dev->ok()) return fail(Error::msg("device did not start"));
    Result<ONVIFProbe> r = fail(Error::msg("not run"));
    EXPECT_TRUE(lan_->inHost("pc", [&] { r = ProbeONVIF(background(), dev->xaddr(), opt.user, pass); }));
    if (seen) *seen = dev->requests();
    return r;
  }

  std::unique_ptr<nbtest::TestLAN> lan_;
  std::string certDir_;
};

TEST_F(FirmwareLAN, PersonalitiesGiveTheirChannelsAndRefuseAWrongPassword) {
  auto cert = nbtest::makeSelfSignedCert(certDir_);
  NB_REQUIRE_PIECE(cert.why.empty(), "the openssl tool: " << cert.why);

  // Index, main token, sub token ("" for none), main and sub size, encoding.
  struct Want {
    int index;
    std::string main, sub, mainRes, subRes, enc;
  };
  auto p = [](std::string token, std::string source, std::string enc, int w, int h) {
    return SimProfile{.token = std::move(token), .source = std::move(source), .encoding = std::move(enc), .width = w,
                      .height = h};
  };
  const std::vector<Want> recorder2 = {{1, "Profile_101", "Profile_102", "2560x1440", "640x360", "H264"},
                                       {2, "Profile_201", "Profile_202", "2560x1440", "640x360", "H264"}};
  struct Case {
    const char* name;
    std::function<void(ONVIFDeviceOptions&)> setup;
    std::vector<Want> want;
  } cases[] = {
      {"today's sequence (media service, UsernameToken)",
       [](ONVIFDeviceOptions& o) { o.profiles = nbtest::recorderProfiles(2); }, recorder2},
      {"HTTP Digest only (Hikvision set to Digest, INSTAR, PTZ models)",
       [](ONVIFDeviceOptions& o) {
         o.digestOnly = true;
         o.profiles = nbtest::recorderProfiles(2);
       },
       recorder2},
      {"H.265 streams without a media encoder, media2 beside (Dahua recorder)",
       [&](ONVIFDeviceOptions& o) {
         o.h265WithoutMedia1Encoder = true;
         o.media2 = true;
         o.profiles = {p("M1", "VS1", "H265", 2560, 1440), p("S1", "VS1", "H264", 640, 360),
                       p("S2", "VS2", "H264", 704, 576), p("M2", "VS2", "H265", 3840, 2160)};
       },
       {{1, "M1", "S1", "2560x1440", "640x360", "H265"}, {2, "M2", "S2", "3840x2160", "704x576", "H265"}}},
      {"media2 alone; H.264 before H.265 of the same size",
       [&](ONVIFDeviceOptions& o) {
         o.media1 = false;
         o.media2 = true;
         o.profiles = {p("hevc", "VS1", "H265", 1920, 1080), p("avc", "VS1", "H264", 1920, 1080),
                       p("small", "VS1", "H264", 640, 360)};
       },
       {{1, "avc", "small", "1920x1080", "640x360", "H264"}}},
      {"gSOAP faults (wsse:FailedAuthentication)",
       [](ONVIFDeviceOptions& o) {
         o.gsoapFaults = true;
         o.profiles = nbtest::recorderProfiles(2);
       },
       recorder2},
      {"JPEG profiles beside H.264 of the same sizes (Axis)",
       [&](ONVIFDeviceOptions& o) {
         o.profiles = {p("avc_big", "VS1", "H264", 1920, 1080), p("jpeg_big", "VS1", "JPEG", 1920, 1080),
                       p("avc_small", "VS1", "H264", 640, 360), p("jpeg_small", "VS1", "JPEG", 640, 360),
                       p("jpeg_tiny", "VS1", "JPEG", 320, 180), p("jpeg_only", "VS2", "JPEG", 1280, 720)};
       },
       {{1, "avc_big", "avc_small", "1920x1080", "640x360", "H264"}, {2, "jpeg_only", "", "1280x720", "", "JPEG"}}},
      {"https with a self-signed certificate",
       [&](ONVIFDeviceOptions& o) {
         o.certFile = cert.certFile;
         o.keyFile = cert.keyFile;
         o.profiles = nbtest::recorderProfiles(2);
       },
       recorder2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ONVIFDeviceOptions opt;
    c.setup(opt);
    // Every row runs, so that one run shows every personality that fails.
    // A wrong password, refused from the first request on, and refused only
    // where the profiles are read (firmware that lets the device's own reads
    // through): either way "onvif_auth".
    for (bool readsOpen : {false, true}) {
      ONVIFDeviceOptions o = opt;
      if (readsOpen) o.openOperations = {"GetDeviceInformation", "GetCapabilities", "GetServices"};
      auto wrong = probe(o, "wrong");
      EXPECT_TRUE(!wrong && wrong.error().isCode("onvif_auth"))
          << (readsOpen ? "reads open: " : "") << (wrong ? "accepted" : wrong.error().message());
    }

    auto r = probe(opt, opt.password);
    EXPECT_TRUE(r) << r.error().message();
    if (!r) continue;
    EXPECT_EQ(r->Brand, "Hikvision");
    EXPECT_EQ(r->Channels.size(), c.want.size());
    for (size_t i = 0; i < std::min(c.want.size(), r->Channels.size()); ++i) {
      const auto& w = c.want[i];
      auto url = [](const std::string& token) {
        return token.empty() ? "" : "rtsp://192.168.70.10:10554/Streaming/" + token;
      };
      EXPECT_EQ(r->Channels[i], (Channel{w.index, fmt::format("Channel {}", w.index), url(w.main), url(w.sub),
                                         w.mainRes, w.subRes, w.enc}));
    }
  }
}

// A device that speaks today's sequence sees today's requests, byte for
// byte (but for the fresh security header) and in the same order: nothing
// new is asked of it, even when it also offers media2.
TEST_F(FirmwareLAN, TodaysDeviceSeesTodaysRequests) {
  ONVIFDeviceOptions opt;
  opt.media2 = true;  // offering media2 changes nothing while the media service suffices
  opt.profiles = nbtest::recorderProfiles(2);
  std::vector<ONVIFDevice::Request> seen;
  auto r = probe(opt, opt.password, &seen);
  ASSERT_TRUE(r) << r.error().message();
  auto streamURI = [](const std::string& token) {
    return "<trt:GetStreamUri><trt:StreamSetup><tt:Stream>RTP-Unicast</tt:Stream><tt:Transport><tt:Protocol>RTSP"
           "</tt:Protocol></tt:Transport></trt:StreamSetup><trt:ProfileToken>" +
           token + "</trt:ProfileToken></trt:GetStreamUri>";
  };
  std::vector<std::string> want = {
      envelope("", "<tds:GetSystemDateAndTime/>"),
      envelope("", "<tds:GetDeviceInformation/>"),
      envelope("", "<tds:GetCapabilities><tds:Category>Media</tds:Category></tds:GetCapabilities>"),
      envelope("", "<trt:GetProfiles/>"),
      envelope("", streamURI("Profile_101")),
      envelope("", streamURI("Profile_102")),
      envelope("", streamURI("Profile_201")),
      envelope("", streamURI("Profile_202")),
  };
  // The requests without their security header (fresh nonce and time in each).
  std::vector<std::string> got;
  for (const auto& q : seen) {
    std::string b = q.body;
    if (auto h = b.find("<s:Header>"); h != std::string::npos) b.erase(h, b.find("</s:Header>") + 11 - h);
    got.push_back(b);
    EXPECT_EQ(q.path, q.operation == "GetStreamUri" || q.operation == "GetProfiles" ? "/onvif/Media"
                                                                                     : "/onvif/device_service");
    EXPECT_TRUE(q.accepted) << q.operation;
    EXPECT_FALSE(q.httpDigest) << q.operation;
  }
  EXPECT_EQ(got, want);
}

// The extra requests each personality costs, and that HTTP Digest comes on
// top of the UsernameToken, never instead of it.
TEST_F(FirmwareLAN, ExtraRequestsOnlyWhereTheSequenceFallsShort) {
  {  // Digest: one refused try, then every request answers the challenge.
    ONVIFDeviceOptions opt;
    opt.digestOnly = true;
    opt.profiles = nbtest::recorderProfiles(1);
    std::vector<ONVIFDevice::Request> seen;
    ASSERT_TRUE(probe(opt, opt.password, &seen));
    std::vector<std::string> accepted;
    for (const auto& q : seen) {
      if (!q.accepted) continue;
      accepted.push_back(q.operation);
      if (q.operation != "GetSystemDateAndTime") {
        EXPECT_TRUE(q.httpDigest && q.secured) << q.operation;
      }
    }
    EXPECT_EQ(accepted, (std::vector<std::string>{"GetSystemDateAndTime", "GetDeviceInformation", "GetCapabilities",
                                                  "GetProfiles", "GetStreamUri", "GetStreamUri"}));
  }
  {  // Media2 alone: the media service's refusal, then GetServices and media2.
    ONVIFDeviceOptions opt;
    opt.media1 = false;
    opt.media2 = true;
    opt.profiles = nbtest::recorderProfiles(1);
    std::vector<ONVIFDevice::Request> seen;
    ASSERT_TRUE(probe(opt, opt.password, &seen));
    std::vector<std::string> ops;
    for (const auto& q : seen) ops.push_back(q.operation);
    EXPECT_EQ(ops, (std::vector<std::string>{"GetSystemDateAndTime", "GetDeviceInformation", "GetCapabilities",
                                             "GetProfiles", "GetServices", "Media2.GetProfiles",
                                             "Media2.GetStreamUri", "Media2.GetStreamUri"}));
    EXPECT_EQ(seen.back().path, "/onvif/media2");  // reported on another host, reached on the device's
  }
  {  // Only encoderless profiles without a media2 service: today's answer.
    ONVIFDeviceOptions opt;
    opt.profiles = {simProf("a", "VS1", 0, 0)};
    auto r = probe(opt, opt.password);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "no video channels found");
  }
}
