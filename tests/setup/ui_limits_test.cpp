// The setup server under floods (slow requests, idle connections holding
// every descriptor) measured through /proc, and the probe of a found device
// on a test LAN of network namespaces: Linux only. ui_test.cpp has the
// setup server's tests that run on every system, its filters of endless
// heads and foreign hosts among them.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <thread>

#include "cloudsim.h"
#include "config.h"
#include "flags.h"
#include "manager.h"
#include "netns.h"
#include "paths.h"
#include "rtsp_server.h"
#include "setup_client.h"
#include "testutil.h"
#include "ui.h"

using namespace nb;
using namespace std::chrono_literals;
using nbtest::Bridge;
using nbtest::Conn;
using nbtest::expectError;
using nbtest::expectHostRefused;
using nbtest::expectSecured;
using nbtest::parseReply;
using nbtest::raw;
using nbtest::replies;
using nbtest::Reply;
using nbtest::roundTrip;
using nbtest::waitFor;

// The probe of a found device on a test LAN: the bridge and its setup
// server run in the PC's namespace, the device in its own.
TEST(UIHandlers, ProbeOfADeviceOnTheLAN) {
  auto why = nbtest::TestLAN::unavailable();
  NB_REQUIRE_PIECE(why.empty(), "test LAN (network namespaces, as root): " << why);
  nbtest::TestLAN lan;
  lan.addHost("pc", {"192.168.70.20/24"});
  lan.addHost("cam", {"192.168.70.9/24"});
  // A device that refuses the credentials.
  httplib::Server dev;
  dev.Post(".*", [](const httplib::Request&, httplib::Response& res) {
    res.status = 401;
    res.set_content("<s:Fault>NotAuthorized</s:Fault>", "application/soap+xml");
  });
  int port = 0;
  ASSERT_TRUE(lan.inHost("cam", [&] { port = dev.bind_to_any_port("192.168.70.9"); }));
  ASSERT_GT(port, 0);
  std::thread t([&] { dev.listen_after_bind(); });
  const std::string xaddr = "http://192.168.70.9:" + std::to_string(port) + "/onvif/device_service";
  ASSERT_TRUE(lan.inHost("pc", [&] {
    auto b = std::make_unique<Bridge>(false);
    b->setFound({Found{.Key = "192.168.70.9", .IP = "192.168.70.9", .XAddr = xaddr, .ONVIF = true}});
    b->scan();
    // The found device, by its key: camera_auth.
    expectError(b->post("/api/probe", json{{"key", "192.168.70.9"}, {"user", "admin"}, {"pass", "wrong"}}.dump()),
                "camera_auth");
    // Its address typed by hand, the same.
    expectError(b->post("/api/probe", json{{"xaddr", xaddr}, {"user", "admin"}, {"pass", "wrong"}}.dump()),
                "camera_auth");
    // Nothing answers: onvif_failed, without the underlying text.
    expectError(
        b->post("/api/probe", R"({"xaddr":"http://192.168.70.9:1/onvif/device_service","user":"u","pass":"p"})"),
        "onvif_failed");
    b.reset();
  }));
  dev.stop();
  t.join();
}

// ---------------------------------------------------------------- limits

namespace {

// A number from /proc/<pid>/status ("VmRSS:" in KiB, "Threads:"), or -1.
long procStatus(const std::string& field, const std::string& pid = "self") {
  std::ifstream in("/proc/" + pid + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(field)) return std::stol(line.substr(field.size()));
  return -1;
}
long vmRSSKiB(const std::string& pid = "self") { return procStatus("VmRSS:", pid); }

// Sanitizers keep freed memory aside and shadow what is used: resident
// memory tells nothing about the code under them.
constexpr bool kMemoryMeasured = !NB_SANITIZED_BUILD;

// A process's open descriptors: how many, and the highest number.
struct Descriptors {
  size_t count = 0;
  int highest = -1;
};
Descriptors descriptors(const std::string& pid) {
  Descriptors d;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator("/proc/" + pid + "/fd", ec)) {
    d.count++;
    d.highest = std::max(d.highest, std::stoi(e.path().filename().string()));
  }
  return d;
}

// What a flood saw: connections opened, how many the server closed, and
// the longest any connection stayed open (those still open at the end
// counted up to then).
struct FloodResult {
  size_t opened = 0, closedByServer = 0;
  Clock::duration longestHeld{};
};

// `n` connections to `port` held open until `stop`, each opened again as
// soon as the server closes it (a local program using up the setup port).
// With a `start`, each one sends it at once and then one byte more every
// second; without, it sends nothing.
FloodResult flood(int port, size_t n, const std::string& start, const std::atomic<bool>& stop) {
  struct Held {
    int fd = -1;
    Clock::time_point since;
    bool started = false;
  };
  FloodResult r;
  std::vector<Held> held(n);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  auto open = [&](Held& h) {
    h.fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (h.fd < 0) return;
    connect(h.fd, reinterpret_cast<sockaddr*>(&a), sizeof a);  // EINPROGRESS at worst
    h.since = Clock::now();
    h.started = false;
    r.opened++;
  };
  auto closed = [&](Held& h) {
    r.longestHeld = std::max(r.longestHeld, Clock::now() - h.since);
    r.closedByServer++;
    close(h.fd);
    h.fd = -1;
  };
  auto lastByte = Clock::now();
  while (!stop) {
    for (auto& h : held)
      if (h.fd < 0) open(h);
    bool tick = Clock::now() - lastByte >= 1s;
    if (tick) lastByte = Clock::now();
    std::vector<pollfd> p;
    for (auto& h : held) p.push_back({h.fd, POLLIN, 0});
    poll(p.data(), p.size(), 100);
    for (size_t i = 0; i < held.size(); i++) {
      Held& h = held[i];
      if (h.fd < 0) continue;
      if (p[i].revents & (POLLIN | POLLHUP | POLLERR)) {
        char b[4096];
        ssize_t got = recv(h.fd, b, sizeof b, MSG_DONTWAIT);
        if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR)) {
          closed(h);
          continue;
        }
      }
      if (start.empty()) continue;
      std::string_view bytes = !h.started ? std::string_view(start) : (tick ? "x" : "");
      if (!bytes.empty() && send(h.fd, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) h.started = true;
    }
  }
  for (auto& h : held) {
    if (h.fd < 0) continue;
    r.longestHeld = std::max(r.longestHeld, Clock::now() - h.since);
    close(h.fd);
  }
  return r;
}

// GET /api/state on a fresh connection every 250 ms until `stop`: how
// many were asked, how many answered 200, the slowest answer.
struct Probes {
  int asked = 0, answered = 0;
  Clock::duration slowest{};
};
Probes probeState(int port, const std::atomic<bool>& stop) {
  Probes p;
  std::string req =
      "GET /api/state HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\nConnection: close\r\n\r\n";
  while (!stop) {
    auto t0 = Clock::now();
    Reply r = parseReply(roundTrip(port, req, 5));
    p.slowest = std::max(p.slowest, Clock::now() - t0);
    p.asked++;
    if (r.status == 200) p.answered++;
    std::this_thread::sleep_for(250ms);
  }
  return p;
}

}  // namespace

// 300 connections that send a byte of their head (or of a declared body)
// a second, reopened as they close, for longer than a request may take:
// the page's poll is answered promptly throughout, and no such connection
// is kept beyond its deadline. With the library's per-read timeout alone
// they held every connection task for as long as they kept sending.
TEST(UILimits, SlowRequestsDoNotStarveThePage) {
  Bridge b(false);
  struct Case {
    std::string name, start;
  };
  std::vector<Case> cases = {
      {"slow head", "GET /api/state HTTP/1.1\r\nX-Slow: "},
      {"slow body", "POST /api/pair HTTP/1.1\r\nHost: " + b.host() + "\r\nContent-Length: 100000\r\n\r\n{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::atomic<bool> stop{false};
    FloodResult fr;
    std::thread attacker([&] { fr = flood(b.port(), 300, c.start, stop); });
    std::this_thread::sleep_for(500ms);  // the flood has its connections
    Probes pr;
    std::thread prober([&] { pr = probeState(b.port(), stop); });
    std::this_thread::sleep_for(kHeadTimeout + 3s);
    stop = true;
    prober.join();
    attacker.join();
    EXPECT_GT(pr.asked, 10);
    EXPECT_EQ(pr.answered, pr.asked);
    EXPECT_LT(pr.slowest, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(pr.slowest).count() << " ms";
    EXPECT_GE(fr.opened, 300u);
    EXPECT_LT(fr.longestHeld, kHeadTimeout + 2s)
        << std::chrono::duration_cast<std::chrono::milliseconds>(fr.longestHeld).count() << " ms";
    EXPECT_EQ(b.get("/api/state").status, 200);
  }
}

namespace {

// The real program as a child with its soft descriptor limit set to
// `softLimit` and its standard output and error in `out`; killed when the
// object goes away.
class BridgeProcess {
 public:
  BridgeProcess(const std::vector<std::string>& args, const nbtest::TempDir& dir, rlim_t softLimit)
      : out_((dir / "out.txt").string()) {
    std::string bin = nbtest::bridgeBinary().string();
    std::vector<std::string> argStrings{bin};
    argStrings.insert(argStrings.end(), args.begin(), args.end());
    std::vector<std::string> envStrings = {"NADREL_BRIDGE_SEAL_KEY=" + (dir / "seal.key").string(),
                                           "HOME=" + dir.path().string(), "PATH=" + std::string(getenv("PATH"))};
    std::vector<char*> argv, envp;
    for (auto& a : argStrings) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : envStrings) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fd = ::open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    pid_ = ::fork();
    if (pid_ == 0) {
      rlimit rl{};
      getrlimit(RLIMIT_NOFILE, &rl);
      rl.rlim_cur = std::min(softLimit, rl.rlim_max);
      setrlimit(RLIMIT_NOFILE, &rl);
      ::dup2(fd, 1);
      ::dup2(fd, 2);
      ::close_range(3, ~0u, 0);
      ::execve(bin.c_str(), argv.data(), envp.data());
      ::_exit(127);
    }
    ::close(fd);
  }
  ~BridgeProcess() {
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  BridgeProcess(const BridgeProcess&) = delete;
  BridgeProcess& operator=(const BridgeProcess&) = delete;

  std::string pid() const { return std::to_string(pid_); }
  bool running() const { return pid_ > 0 && ::waitpid(pid_, nullptr, WNOHANG) == 0; }
  std::string output() const {
    std::ifstream in(out_);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // The setup page's port once the program has said it, else 0.
  int waitPort(std::chrono::seconds limit) const {
    auto end = Clock::now() + limit;
    std::smatch m;
    static const std::regex re(R"(setup page: http://127\.0\.0\.1:(\d+)/)");
    for (std::string o = output(); Clock::now() < end && running(); o = output()) {
      if (std::regex_search(o, m, re)) return std::stoi(m[1]);
      std::this_thread::sleep_for(50ms);
    }
    return 0;
  }

 private:
  std::string out_;
  pid_t pid_ = -1;
};

}  // namespace

// 1,100 idle connections to the setup port, opened again as they close,
// against the real program watching a camera, at the usual soft limit of
// 1,024 descriptors and at a raised one: the program's descriptors stay
// within the setup server's share (2 x kMaxConnections) and below 1,024
// (the room client and libcurl check every descriptor they select() on
// against that and abort), the page's poll is answered promptly, and the
// bridge and camera heartbeats keep reaching the cloud. Before the server
// kept its connections to a bound, the flood took every descriptor at the
// usual limit (heartbeats and streams failed with "Too many open files"),
// and past 1,023 at the raised one.
TEST(UILimits, IdleFloodLeavesTheBridgeWorking) {
  rlimit own{};
  getrlimit(RLIMIT_NOFILE, &own);
  if (own.rlim_max < 4096) GTEST_SKIP() << "the flood needs 4096 descriptors, the hard limit is " << own.rlim_max;
  if (own.rlim_cur < 4096) {
    own.rlim_cur = 4096;
    setrlimit(RLIMIT_NOFILE, &own);
  }
  nbtest::RTSPCamera camera;
  NB_REQUIRE_PIECE(camera.ok(), "RTSP test camera: " << camera.error());
  for (rlim_t soft : {rlim_t(1024), rlim_t(4096)}) {
    SCOPED_TRACE("soft limit " + std::to_string(soft));
    nbtest::CloudSim sim;
    sim.updateAccount([](nbtest::SimAccount& a) {
      a.bridgeInterval = 5;
      a.deviceInterval = 5;
    });
    nbtest::TempDir dir;
    BridgeProcess bridge({"-data", (dir / "data").string(), "-no-browser", "-port", "0", "-api", sim.baseURL()}, dir,
                         soft);
    int port = bridge.waitPort(30s);
    ASSERT_GT(port, 0) << bridge.output();
    std::string host = "127.0.0.1:" + std::to_string(port);
    std::smatch t;
    std::string said;
    ASSERT_TRUE(waitFor(10s, [&] {
      said = bridge.output();
      return std::regex_search(said, t, std::regex(R"(#token=([0-9a-f]{32}) in a browser)"));
    })) << bridge.output();
    std::vector<std::pair<std::string, std::string>> token{{"X-Bridge-Token", t[1].str()}};
    ASSERT_EQ(raw(port, "POST", "/api/pair", host, token, json{{"code", sim.pairingCode()}}.dump()).status, 200);
    Reply added =
        raw(port, "POST", "/api/cameras", host, token, json{{"main_url", camera.url()}, {"name", "Door"}}.dump());
    ASSERT_EQ(added.status, 200) << added.body;
    ASSERT_TRUE(waitFor(60s, [&] {
      auto d = sim.devices();
      return !d.empty() && d[0].lastCameraOn;
    })) << "the camera never came on\n" << bridge.output();

    Descriptors base = descriptors(bridge.pid()), most = base;
    long rssBefore = vmRSSKiB(bridge.pid()), threadsMost = procStatus("Threads:", bridge.pid());
    size_t beats = sim.count(nbtest::Endpoint::BridgeHeartbeat);
    size_t deviceBeats = sim.count(nbtest::Endpoint::DeviceHeartbeat);
    std::atomic<bool> stop{false};
    FloodResult fr;
    Probes pr;
    std::thread attacker([&] { fr = flood(port, 1100, "", stop); });
    std::thread prober([&] { pr = probeState(port, stop); });
    for (auto end = Clock::now() + 12s; Clock::now() < end; std::this_thread::sleep_for(100ms)) {
      Descriptors now = descriptors(bridge.pid());
      most.count = std::max(most.count, now.count);
      most.highest = std::max(most.highest, now.highest);
      threadsMost = std::max(threadsMost, procStatus("Threads:", bridge.pid()));
    }
    long rssGrown = vmRSSKiB(bridge.pid()) - rssBefore;
    stop = true;
    prober.join();
    attacker.join();
    std::printf("soft limit %ju: the bridge held %zu descriptors (highest %d) before the flood, at most %zu "
                "(highest %d) during it; %zu flood connections opened; at most %ld threads; %ld KiB more memory\n",
                uintmax_t(soft), base.count, base.highest, most.count, most.highest, fr.opened, threadsMost, rssGrown);

    EXPECT_TRUE(bridge.running()) << bridge.output();
    EXPECT_GE(fr.opened, 1100u);
    EXPECT_LE(most.count, base.count + 2 * kMaxConnections + 8);
    EXPECT_LT(most.highest, 1024);
    if (kMemoryMeasured) {
      EXPECT_LT(rssGrown, 128 * 1024) << "KiB";
    }
    EXPECT_GT(pr.asked, 10);
    EXPECT_EQ(pr.answered, pr.asked);
    EXPECT_LT(pr.slowest, 3s) << std::chrono::duration_cast<std::chrono::milliseconds>(pr.slowest).count() << " ms";
    EXPECT_GE(sim.count(nbtest::Endpoint::BridgeHeartbeat), beats + 2);
    EXPECT_GE(sim.count(nbtest::Endpoint::DeviceHeartbeat), deviceBeats + 2);
    auto d = sim.devices();
    ASSERT_FALSE(d.empty());
    EXPECT_TRUE(d[0].lastCameraOn);
    std::string out = bridge.output();
    EXPECT_EQ(out.find("Too many open files"), std::string::npos) << out;
  }
}
