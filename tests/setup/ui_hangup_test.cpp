// The setup server's requests end when their client hangs up, on every
// system the bridge is built for (Linux, and Windows under Wine): while a
// handler works, the server watches the request's own connection, and a
// client that went away ends the work long before its deadline. The cloud
// here is a loopback server that holds every request.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>

#include "config.h"
#include "files.h"
#include "flags.h"
#include "loopback_http.h"
#include "manager.h"
#include "paths.h"
#include "socket.h"
#include "ui.h"

using namespace nb;
using namespace std::chrono_literals;

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// A connection to 127.0.0.1:`port` with `request` sent on it; empty when
// either failed.
sock::Socket sendRequest(int port, std::string_view request) {
  sock::Socket s = sock::tcp();
  if (!s) return {};
  int r = sock::connectStart(s.get(), kLoopback, uint16_t(port));
  if (r < 0) return {};
  if (r == 1 && (sock::poll(s.get(), sock::kOut, 10s) != 1 || sock::pendingError(s.get()) != 0)) return {};
  while (!request.empty()) {
    if (sock::poll(s.get(), sock::kOut, 10s) != 1) return {};
    long n = sock::send(s.get(), request);
    if (n <= 0) return {};
    request.remove_prefix(size_t(n));
  }
  return s;
}

// A cloud that holds every request until released (or a minute passed).
class HoldingCloud {
 public:
  HoldingCloud()
      : http_([this](httplib::Server& s) {
          s.Post(".*", [this](const httplib::Request&, httplib::Response& res) {
            held_++;
            for (int i = 0; i < 1200 && !released_; i++) std::this_thread::sleep_for(50ms);
            res.status = 503;
          });
        }) {}
  ~HoldingCloud() { released_ = true; }
  std::string base() const { return http_.base(); }
  // Waits up to `limit` for `n` requests to have come.
  bool waitHeld(int n, std::chrono::seconds limit) const {
    for (auto end = Clock::now() + limit; Clock::now() < end; std::this_thread::sleep_for(20ms))
      if (held_ >= n) return true;
    return false;
  }

 private:
  std::atomic<int> held_{0};
  std::atomic<bool> released_{false};
  nbtest::LoopbackHTTP http_;  // last: stopped (its handlers released) first
};

TEST(UIHangUp, AClientThatHangsUpEndsItsRequestLongBeforeItsDeadline) {
  HoldingCloud cloud;
  nbtest::TempDir dir;
  auto cfg = std::make_shared<Config>(LoadConfig(pathText(dir.path()), cloud.base()).value());
  ManagerHooks hooks;
  hooks.discover = [](const Ctx&, Clock::duration) { return std::vector<Found>{}; };  // never the real network
  auto m = std::make_unique<Manager>(cfg, NewAPI(cloudBase(cfg->API)), nullptr, "no model", hooks);
  auto ui = NewUI(*m, 0);
  ASSERT_TRUE(ui->Listen().has_value());
  Status served;
  std::thread serving([&] { served = ui->Serve(); });

  // A pairing (its deadline: 30 s) whose claim the cloud holds.
  const std::string address = ui->PageAddress();
  const std::string token = address.substr(address.find("#token=") + 7);
  const std::string body = R"({"code":"ABCDEFGHJKMNPQRSTVWXYZ2345"})";
  sock::Socket client = sendRequest(ui->port(), "POST /api/pair HTTP/1.1\r\nHost: 127.0.0.1:" +
                                                    std::to_string(ui->port()) + "\r\nX-Bridge-Token: " + token +
                                                    "\r\nContent-Type: application/json\r\nContent-Length: " +
                                                    std::to_string(body.size()) + "\r\n\r\n" + body);
  ASSERT_TRUE(client);
  ASSERT_TRUE(cloud.waitHeld(1, 20s)) << "the claim never reached the cloud";

  // The client goes away: stopping the server, which waits for every
  // request under way, is quick.
  client.reset();
  std::this_thread::sleep_for(200ms);
  const auto t0 = Clock::now();
  ui->Shutdown();
  serving.join();
  EXPECT_LT(Clock::now() - t0, 15s) << "the request ran on after its client had gone";
  EXPECT_TRUE(served.has_value());
  EXPECT_FALSE(m->paired());
  m->Shutdown();
}

}  // namespace
