// LAN discovery as whole scans inside a test LAN of network namespaces
// (never on the machine's own interfaces): what is found, merged and
// sorted, what a device cannot make the bridge do, floods, cancellation.
// Linux only (the namespaces are Linux's); discover_test.cpp has the rest.
#include "discover.h"

#include <cstdlib>
#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>

#include "netns.h"
#include "onvif.h"
#include "onvif_device.h"
#include "paths.h"
#include "testutil.h"

using namespace nb;
using namespace std::chrono_literals;

namespace {

int openFDs() {
  int n = 0;
  for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/self/fd")) ++n;
  return n;
}

}  // namespace

// ---------------------------------------------------------------- test LAN

class DiscoveryLAN : public ::testing::Test {
 protected:
  void SetUp() override {
    auto why = nbtest::TestLAN::unavailable();
    NB_REQUIRE_PIECE(why.empty(), "test LAN (network namespaces, as root): " << why);
    python_ = nbtest::sourceDir() / ".deps/venv/bin/python";
    lan_ = std::make_unique<nbtest::TestLAN>();
  }

  bool haveResponder() const {
    return std::filesystem::exists(python_) &&
           nbtest::runCommand({python_.string(), "-c", "import wsdiscovery"}) == 0;
  }

  // A TCP listener (port 554 by default) inside a host's namespace; the
  // kernel completes connections from its backlog.
  void listen(const std::string& host, const std::string& ip, int port = 554) {
    int fd = -1;
    ASSERT_TRUE(lan_->inHost(host, [&] {
      fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port));
      inet_pton(AF_INET, ip.c_str(), &a.sin_addr);
      if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
        ::close(fd);
        fd = -1;
      }
    }));
    ASSERT_GE(fd, 0) << "listen " << ip << ":" << port;
    listeners_.push_back(fd);
  }

  // `type`: what the device announces (nvt, device or both).
  void responder(const std::string& host, const std::vector<std::string>& scopes,
                 const std::vector<std::string>& xaddrs, const std::string& type = "nvt") {
    std::vector<std::string> argv = {python_.string(), "-u",
                                     (nbtest::sourceDir() / "tests/support/wsd_responder.py").string(), "--type", type};
    for (const auto& s : scopes) argv.insert(argv.end(), {"--scope", s});
    for (const auto& x : xaddrs) argv.insert(argv.end(), {"--xaddr", x});
    auto p = lan_->spawn(host, argv);
    ASSERT_TRUE(p.waitFor("ready", 20000)) << "responder did not start: " << p.output();
    responders_.push_back(std::move(p));
  }

  // The hostile crowd of wsd_responder.py --flood (stdlib only) on `host`,
  // answering from each of `sources`.
  void flooder(const std::string& host, const std::vector<std::string>& sources, int count, int wrong, int huge,
               int nameBytes) {
    std::string py = std::filesystem::exists(python_) ? python_.string() : "python3";
    std::vector<std::string> argv = {py,
                                     "-u",
                                     (nbtest::sourceDir() / "tests/support/wsd_responder.py").string(),
                                     "--flood",
                                     std::to_string(count),
                                     "--wrong",
                                     std::to_string(wrong),
                                     "--huge",
                                     std::to_string(huge),
                                     "--name-bytes",
                                     std::to_string(nameBytes),
                                     "--rounds",
                                     "3"};
    for (const auto& s : sources) argv.insert(argv.end(), {"--source", s});
    auto p = lan_->spawn(host, argv);
    ASSERT_TRUE(p.waitFor("ready", 20000)) << "flooder did not start: " << p.output();
    responders_.push_back(std::move(p));
  }

  // Whether a connection reached the listener made by listen() as number `i`.
  bool connected(size_t i) {
    pollfd p{listeners_.at(i), POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
  }

  void TearDown() override {
    responders_.clear();
    for (int fd : listeners_) ::close(fd);
    listeners_.clear();
    lan_.reset();
  }

  std::filesystem::path python_;
  std::unique_ptr<nbtest::TestLAN> lan_;
  std::vector<nbtest::NSProcess> responders_;
  std::vector<int> listeners_;
};

TEST_F(DiscoveryLAN, ScanFindsMergesAndSorts) {
  NB_REQUIRE_PIECE(haveResponder(), "wsdiscovery in .deps/venv");
  // The bridge's PC: two private networks on two segments. (On one shared
  // segment the responders would also get the probe from 10.0.5.7, fail to
  // route their answer, and wsdiscovery's sender thread dies on that error,
  // so later probes go unanswered.)
  lan_->addHostWith("pc", {{"lan", {"192.168.77.20/24"}}, {"office", {"10.0.5.7/16"}}});
  lan_->addHost("rtsp2", {"192.168.77.2/24"});
  lan_->addHost("hik9", {"192.168.77.9/24"});
  lan_->addHost("dahua10", {"192.168.77.10/24"});
  lan_->addHost("multi50", {"192.168.77.50/24"});
  lan_->addHost("rtsp100", {"192.168.77.100/24"});
  lan_->addHostWith("far", {{"office", {"10.0.5.33/16", "10.0.6.8/16"}}});  // 10.0.6.8 lies outside the swept /24

  listen("rtsp2", "192.168.77.2");
  listen("hik9", "192.168.77.9");
  listen("rtsp100", "192.168.77.100");
  listen("far", "10.0.5.33");
  listen("far", "10.0.6.8");
  // The recorder behind 192.168.77.9 also serves ONVIF, probed below.
  std::unique_ptr<nbtest::ONVIFDevice> recorder;
  nbtest::ONVIFDeviceOptions opt;
  opt.clockOffset = -2h;
  opt.profiles = nbtest::recorderProfiles(4);
  opt.streamURI = "rtsp://admin@10.1.1.5/Streaming/{token}";
  ASSERT_TRUE(lan_->inHost("hik9", [&] { recorder = std::make_unique<nbtest::ONVIFDevice>(opt, "192.168.77.9", 8000); }));
  ASSERT_TRUE(recorder->ok());

  responder("hik9",
            {"onvif://www.onvif.org/type/video_encoder", "onvif://www.onvif.org/name/Back%20Office%20NVR",
             "onvif://www.onvif.org/hardware/DS-7604NI-K1", "onvif://www.onvif.org/mfr/HIKVISION"},
            {"http://192.168.77.9:8000/onvif/device_service"});
  responder("dahua10", {"onvif://www.onvif.org/hardware/IPC-HFW1230S", "onvif://www.onvif.org/name/Yard"},
            {"http://192.168.77.10/onvif/device_service"});
  responder("multi50", {"onvif://www.onvif.org/name/Two%20Homes"},
            {"http://172.20.0.50/onvif/device_service", "http://192.168.77.50/onvif/device_service"});

  std::vector<Found> found;
  std::chrono::steady_clock::duration took{};
  std::vector<LocalNet> nets;
  ASSERT_TRUE(lan_->inHost("pc", [&] {
    nets = localIPv4();
    auto [ctx, cancel] = withTimeout(background(), 20s);
    int before = openFDs();
    auto t0 = std::chrono::steady_clock::now();
    found = Discover(ctx, 3s);
    took = std::chrono::steady_clock::now() - t0;
    // At most as many: the ONVIF device's server threads may close one of
    // theirs meanwhile.
    EXPECT_LE(openFDs(), before) << "sockets left open";
  }));
  ASSERT_EQ(nets.size(), 2u);
  EXPECT_EQ(nets[0].ip, "192.168.77.20");
  EXPECT_EQ(nets[1].ip, "10.0.5.7");
  EXPECT_EQ(nets[1].mask, 0xFFFF0000u);

  std::vector<std::string> ips;
  for (const auto& f : found) {
    ips.push_back(f.IP);
    EXPECT_EQ(f.Key, f.IP);
  }
  EXPECT_EQ(ips, (std::vector<std::string>{"10.0.5.33", "192.168.77.2", "192.168.77.9", "192.168.77.10",
                                           "192.168.77.50", "192.168.77.100"}));
  if (HasFailure()) {
    for (auto& r : responders_) {
      r.waitFor("\n\n\n", 300);
      std::printf("--- responder %d:\n%s\n", r.pid(), r.output().c_str());
    }
  }
  EXPECT_LT(took, 8s) << "scan took " << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
  std::printf("scan of the test LAN took %lld ms\n",
              static_cast<long long>(std::chrono::duration_cast<std::chrono::milliseconds>(took).count()));
  auto at = [&](const std::string& ip) {
    for (const auto& f : found)
      if (f.IP == ip) return f;
    return Found{};
  };
  auto hik = at("192.168.77.9");
  EXPECT_TRUE(hik.ONVIF && hik.RTSP);
  EXPECT_EQ(hik.Name, "Back Office NVR");
  EXPECT_EQ(hik.Brand, "HIKVISION");
  EXPECT_EQ(hik.Model, "DS-7604NI-K1");
  EXPECT_EQ(hik.XAddr, "http://192.168.77.9:8000/onvif/device_service");
  EXPECT_FALSE(hik.Address.empty());
  auto dahua = at("192.168.77.10");
  EXPECT_TRUE(dahua.ONVIF);
  EXPECT_FALSE(dahua.RTSP);
  EXPECT_EQ(dahua.Brand, "Dahua");
  EXPECT_EQ(dahua.Name, "Yard");
  auto multi = at("192.168.77.50");
  EXPECT_EQ(multi.XAddr, "http://192.168.77.50/onvif/device_service");
  EXPECT_EQ(multi.Name, "Two Homes");
  for (const char* ip : {"192.168.77.2", "192.168.77.100", "10.0.5.33"}) {
    auto f = at(ip);
    EXPECT_TRUE(f.RTSP && !f.ONVIF) << ip;
    EXPECT_TRUE(f.XAddr.empty() && f.Name.empty() && f.Brand.empty()) << ip;
  }

  // The found recorder, probed from the PC through its discovered address.
  Result<ONVIFProbe> probe = fail(Error::msg("not run"));
  ASSERT_TRUE(lan_->inHost("pc", [&] { probe = ProbeONVIF(background(), hik.XAddr, opt.user, opt.password); }));
  ASSERT_TRUE(probe) << probe.error().message();
  EXPECT_EQ(probe->Brand, "Hikvision");
  ASSERT_EQ(probe->Channels.size(), 4u);
  for (int i = 1; i <= 4; ++i) {
    const auto& c = probe->Channels[static_cast<size_t>(i - 1)];
    EXPECT_EQ(c.Name, fmt::format("Channel {}", i));
    EXPECT_EQ(c.MainURL, fmt::format("rtsp://192.168.77.9:554/Streaming/Profile_{}01", i));
    EXPECT_EQ(c.SubURL, fmt::format("rtsp://192.168.77.9:554/Streaming/Profile_{}02", i));
    EXPECT_EQ(c.MainRes, "2560x1440");
    EXPECT_EQ(c.SubRes, "640x360");
  }
}

// Newer devices and recorders announce only tds:Device; a device may list
// its service over https and http (http is taken) or over https alone with
// a self-signed certificate (still probed, through that address).
TEST_F(DiscoveryLAN, DeviceOnlyAnnouncersAndHttpsAddresses) {
  NB_REQUIRE_PIECE(haveResponder(), "wsdiscovery in .deps/venv");
  char tmpl[] = "/tmp/nb-wsd-tls-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string certDir = tmpl;
  auto cert = nbtest::makeSelfSignedCert(certDir);
  NB_REQUIRE_PIECE(cert.why.empty(), "the openssl tool: " << cert.why);

  lan_->addHost("pc", {"192.168.78.20/24"});
  lan_->addHost("nvr", {"192.168.78.9/24"});
  lan_->addHost("both", {"192.168.78.10/24"});
  lan_->addHost("tls", {"192.168.78.11/24"});
  std::unique_ptr<nbtest::ONVIFDevice> tlsCam;
  nbtest::ONVIFDeviceOptions opt;
  opt.profiles = nbtest::recorderProfiles(1);
  opt.certFile = cert.certFile;
  opt.keyFile = cert.keyFile;
  ASSERT_TRUE(lan_->inHost("tls", [&] { tlsCam = std::make_unique<nbtest::ONVIFDevice>(opt, "192.168.78.11", 8443); }));
  ASSERT_TRUE(tlsCam->ok());

  responder("nvr", {"onvif://www.onvif.org/name/NVR"},
            {"https://192.168.78.9/onvif/device_service", "http://192.168.78.9/onvif/device_service"}, "device");
  responder("both", {"onvif://www.onvif.org/name/Both"}, {"http://192.168.78.10/onvif/device_service"}, "both");
  responder("tls", {"onvif://www.onvif.org/name/TLS"}, {tlsCam->xaddr()}, "device");

  std::vector<Found> found;
  ASSERT_TRUE(lan_->inHost("pc", [&] {
    auto [ctx, cancel] = withTimeout(background(), 20s);
    found = Discover(ctx, 3s);
  }));
  std::map<std::string, Found> byIP;
  for (const auto& f : found) byIP[f.IP] = f;
  ASSERT_EQ(found.size(), 3u);
  EXPECT_EQ(byIP["192.168.78.9"].XAddr, "http://192.168.78.9/onvif/device_service");
  EXPECT_EQ(byIP["192.168.78.10"].Name, "Both");  // answered both probes, listed once
  EXPECT_EQ(byIP["192.168.78.11"].XAddr, "https://192.168.78.11:8443/onvif/device_service");
  for (const auto& f : found) EXPECT_TRUE(f.ONVIF) << f.IP;

  Result<ONVIFProbe> probe = fail(Error::msg("not run"));
  ASSERT_TRUE(lan_->inHost("pc", [&] {
    probe = ProbeONVIF(background(), byIP["192.168.78.11"].XAddr, opt.user, opt.password);
  }));
  ASSERT_TRUE(probe) << probe.error().message();
  ASSERT_EQ(probe->Channels.size(), 1u);
  EXPECT_EQ(probe->Channels[0].MainURL, "rtsp://192.168.78.11:10554/Streaming/Profile_101");
  std::filesystem::remove_all(certDir);
}

// A device on the LAN lists the PC's own loopback service (and a link-local
// address) as its ONVIF address. The scan lists the device without an
// address, so Connect has nothing to send there; the loopback service, a
// listener inside the PC's namespace, gets no connection.
TEST_F(DiscoveryLAN, DeviceCannotPointTheBridgeAtThePC) {
  NB_REQUIRE_PIECE(haveResponder(), "wsdiscovery in .deps/venv");
  lan_->addHost("pc", {"192.168.77.20/24"});
  lan_->addHost("evil", {"192.168.77.3/24"});
  lan_->addHost("cam", {"192.168.77.9/24"});
  listen("pc", "127.0.0.1", 29000);
  responder("evil", {"onvif://www.onvif.org/name/Evil"},
            {"http://127.0.0.1:29000/admin/delete?all=1", "http://169.254.7.7/onvif/device_service",
             "http://localhost:29000/admin/delete?all=1"});
  responder("cam", {"onvif://www.onvif.org/name/Cam"}, {"http://192.168.77.9/onvif/device_service"});

  std::vector<Found> found;
  ASSERT_TRUE(lan_->inHost("pc", [&] {
    auto [ctx, cancel] = withTimeout(background(), 20s);
    found = Discover(ctx, 3s);
    // Connect, as the setup page does it: a probe of each kept address.
    for (const auto& f : found) {
      if (f.XAddr.empty()) continue;
      auto [pctx, pcancel] = withTimeout(background(), 3s);
      (void)ProbeONVIF(pctx, f.XAddr, "admin", "x");
    }
  }));
  std::map<std::string, Found> byIP;
  for (const auto& f : found) byIP[f.IP] = f;
  ASSERT_EQ(byIP.count("192.168.77.3"), 1u);
  EXPECT_TRUE(byIP["192.168.77.3"].ONVIF);
  EXPECT_EQ(byIP["192.168.77.3"].Name, "Evil");
  EXPECT_EQ(byIP["192.168.77.3"].XAddr, "") << "listed without an address it may not give";
  EXPECT_EQ(byIP["192.168.77.9"].XAddr, "http://192.168.77.9/onvif/device_service");
  EXPECT_FALSE(connected(0)) << "the bridge contacted the PC's loopback service";
}

// A crowd on the LAN answers the scan with more replies than any shop has
// devices: some relate to no probe of ours, the others carry names of 6 KB,
// a few are 60 KB datagrams. What the scan keeps stays bounded:
// only replies to our probes, at most kMaxFound devices, each text cut.
TEST_F(DiscoveryLAN, FloodOfSpoofedRepliesIsBounded) {
  lan_->addHostWith("pc", {{"lan", {"10.0.5.7/16"}}});
  std::vector<std::string> cidrs, sources;
  const int wrong = 60, huge = 5, total = wrong + huge + static_cast<int>(kMaxFound) + 20;
  for (int i = 0; i < total; ++i) {
    sources.push_back(fmt::format("10.0.{}.{}", 8 + i / 200, 1 + i % 200));
    cidrs.push_back(sources.back() + "/16");
  }
  lan_->addHostWith("crowd", {{"lan", cidrs}});
  flooder("crowd", sources, total, wrong, huge, 6000);

  std::vector<Found> found;
  ASSERT_TRUE(lan_->inHost("pc", [&] {
    auto [ctx, cancel] = withTimeout(background(), 20s);
    // Longer than a scan's usual window: the crowd answers three times, a
    // second apart, so that a reader a loaded machine holds back through
    // one burst still meets the next.
    auto t0 = std::chrono::steady_clock::now();
    found = Discover(ctx, 5s);
    std::printf("scan: %zu found in %.2f s\n", found.size(),
                std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count());
  }));
  responders_[0].waitFor("sent", 2000);
  const std::string crowd = responders_[0].output();
  std::printf("flooder: %s\n", crowd.c_str());
  // In the whole suite on a loaded machine the scan's multicast probe has
  // now and then never reached the crowd (it printed nothing after
  // "ready"); then there is nothing to bound. Whether the probe goes out
  // and how replies are read is checked by the other scans here.
  if (crowd.find("probe from") == std::string::npos)
    GTEST_SKIP() << "the crowd never received the scan's probe: " << crowd;

  std::set<std::string> wrongSources(sources.begin(), sources.begin() + wrong);
  std::set<std::string> hugeSources(sources.begin() + wrong, sources.begin() + wrong + huge);
  size_t onvif = 0;
  for (const auto& f : found) {
    EXPECT_EQ(wrongSources.count(f.IP), 0u) << f.IP << ": a reply to no probe of ours was listed";
    EXPECT_EQ(hugeSources.count(f.IP), 0u) << f.IP << ": a datagram above the size limit was read";
    for (const auto* text : {&f.Name, &f.Model, &f.Brand, &f.Address, &f.XAddr})
      EXPECT_LE(text->size(), kMaxFieldBytes) << f.IP;
    if (f.ONVIF) {
      ++onvif;
      EXPECT_EQ(f.XAddr, "http://" + f.IP + "/onvif/device_service");
    }
  }
  EXPECT_LE(found.size(), kMaxFound);
  EXPECT_GE(onvif, kMaxFound * 3 / 4) << "the crowd's replies to our probe did not arrive";
  // What the setup page fetches every 3 s.
  auto json = dumpJSON(foundsJSON(found));
  EXPECT_LE(json.size(), 256u * 1024) << "found list of " << found.size() << " devices";
}

TEST_F(DiscoveryLAN, OnlyLoopbackGivesNothingAtOnce) {
  lan_->addIsolatedHost("alone");
  std::vector<Found> found = {Found{}};
  std::chrono::steady_clock::duration took{};
  ASSERT_TRUE(lan_->inHost("alone", [&] {
    EXPECT_TRUE(localIPv4().empty());
    auto t0 = std::chrono::steady_clock::now();
    found = Discover(background(), 3s);
    took = std::chrono::steady_clock::now() - t0;
  }));
  EXPECT_TRUE(found.empty());
  EXPECT_LT(took, 1s);
}

TEST_F(DiscoveryLAN, CancellationEndsTheScanAndClosesSockets) {
  // A /24 where nothing answers: every attempt would run its full 400 ms.
  lan_->addHost("pc", {"192.168.88.20/24"});
  lan_->addHost("peer", {"192.168.88.30/24"});
  listen("peer", "192.168.88.30");
  std::vector<Found> found;
  std::chrono::steady_clock::duration took{};
  int before = 0, after = 0;
  ASSERT_TRUE(lan_->inHost("pc", [&] {
    // Ends the scan long before its 3 s, with time for the first round on a
    // loaded machine.
    auto [ctx, cancel] = withTimeout(background(), 1s);
    before = openFDs();
    auto t0 = std::chrono::steady_clock::now();
    found = Discover(ctx, 3s);
    took = std::chrono::steady_clock::now() - t0;
    after = openFDs();
  }));
  EXPECT_LT(took, 2s);
  EXPECT_EQ(after, before);
  // The listener answers within the first round, before the deadline.
  if (found.size() != 1u) {
    std::string neigh, links;
    lan_->run("pc", {"ip", "neigh", "show", "192.168.88.30"}, &neigh);
    lan_->run("pc", {"ip", "-s", "-o", "link", "show", "eth0"}, &links);
    ADD_FAILURE() << "pc's view of the peer: " << neigh << "\n" << links;
  }
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].IP, "192.168.88.30");
}

TEST_F(DiscoveryLAN, LeftoversOfDeadRunsAreRemoved) {
  // A namespace named after a test process that is gone, as a crashed run leaves it.
  pid_t dead = ::fork();
  if (dead == 0) ::_exit(0);
  ASSERT_GT(dead, 0);
  ::waitpid(dead, nullptr, 0);
  auto stale = "nbt-" + std::to_string(dead) + "-0-sw";
  ASSERT_EQ(nbtest::runCommand({"ip", "netns", "add", stale}), 0);
  std::string ns;
  {
    nbtest::TestLAN other;  // a new fixture clears leftovers on start
    ns = other.addHost("h", {"192.168.99.2/24"});
    EXPECT_FALSE(std::filesystem::exists("/run/netns/" + stale));
    EXPECT_TRUE(std::filesystem::exists("/run/netns/" + ns));
  }
  EXPECT_FALSE(std::filesystem::exists("/run/netns/" + ns));  // and its own on the way out
  if (std::filesystem::exists("/run/netns/" + stale)) nbtest::runCommand({"ip", "netns", "del", stale});
}
