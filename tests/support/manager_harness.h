// A bridge under test: a Manager wired to an in-process cloud simulator, a
// settings file in its own temporary folder, heartbeat waits that the test
// controls instead of the clock, and camera workers kept to loopback
// streams.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "api.h"
#include "camera.h"
#include "cloudsim.h"
#include "config.h"
#include "context.h"
#include "manager.h"
#include "paths.h"
#include "pipeline_guard.h"

namespace nbtest {

// Heartbeat waits under test control. Every wait longer than 0 is recorded;
// in manual mode it then blocks until `release` grants a permit (or the
// context ends), in quick mode it lasts at most 10 ms.
class Waits {
 public:
  explicit Waits(bool manual) : manual_(manual) {}

  bool wait(const nb::Ctx& ctx, nb::Clock::duration d) {
    if (d <= nb::Clock::duration::zero()) return ctx->done();
    {
      std::lock_guard lock(mu_);
      seen_.push_back(d);
    }
    if (!manual_) return ctx->sleep(std::min<nb::Clock::duration>(d, std::chrono::milliseconds(10)));
    while (!ctx->done()) {
      {
        std::lock_guard lock(mu_);
        if (permits_ > 0) {
          permits_--;
          return false;
        }
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }
  void release(int n = 1) {
    std::lock_guard lock(mu_);
    permits_ += n;
  }
  size_t count() const {
    std::lock_guard lock(mu_);
    return seen_.size();
  }
  std::vector<nb::Clock::duration> seen() const {
    std::lock_guard lock(mu_);
    return seen_;
  }
  // Waits until at least n waits were recorded.
  bool waitCount(size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    auto end = std::chrono::steady_clock::now() + timeout;
    while (count() < n) {
      if (std::chrono::steady_clock::now() > end) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
  }

 private:
  const bool manual_;
  mutable std::mutex mu_;
  std::vector<nb::Clock::duration> seen_;
  int permits_ = 0;
};

// Polls pred every 5 ms until it holds or the timeout passes.
template <class F>
bool eventually(F&& pred, std::chrono::milliseconds timeout = std::chrono::seconds(10)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// A stream probe that needs no camera: addresses containing "bad" fail with
// "camera_path", every other one is a 640x480 h264 stream.
inline nb::Result<nb::StreamInfo> fakeProbe(const nb::Ctx&, const std::string& url) {
  if (url.find("bad") != std::string::npos) return nb::failCode("camera_path");
  return nb::StreamInfo{.Codec = "h264", .Width = 640, .Height = 480, .FPS = 15};
}

struct HarnessOptions {
  bool manualBridge = true;   // bridge heartbeat waits need release()
  bool manualDevice = false;  // device heartbeat waits need release()
  bool fakeProbe = true;
  std::string liveQuality;
  // LAN discovery for Scan (default: none found; tests never scan the real LAN).
  std::function<std::vector<nb::Found>(const nb::Ctx&, nb::Clock::duration)> discover;
  // Stream addresses the workers may open (default: loopback only; tests
  // never reach a made-up camera address).
  nb::StreamGuard streamGuard = loopbackStreamsOnly;
  // Told of the workers' frames, detector runs and detection children.
  std::shared_ptr<const nb::PipelineObserver> pipeline;
  // Makes the workers' loop threads (default: std::jthread).
  std::function<std::jthread(std::function<void()>)> startThread;
};

struct Harness {
  TempDir dir;
  std::unique_ptr<CloudSim> sim = std::make_unique<CloudSim>();
  std::shared_ptr<nb::Config> cfg;
  nb::APIPtr api;
  std::shared_ptr<Waits> bridgeWaits, deviceWaits;
  // Waits before a camera's registration is tried again (quick, recorded).
  std::shared_ptr<Waits> retryWaits = std::make_shared<Waits>(false);
  nb::ManagerHooks hooks;
  // Added to the monotonic clock the Manager reads.
  std::shared_ptr<std::atomic<int64_t>> skewMs = std::make_shared<std::atomic<int64_t>>(0);
  std::unique_ptr<nb::Manager> mgr;

  explicit Harness(HarnessOptions o = {}) {
    bridgeWaits = std::make_shared<Waits>(o.manualBridge);
    deviceWaits = std::make_shared<Waits>(o.manualDevice);
    auto loaded = nb::LoadConfig(dir.path().string(), sim->baseURL());
    EXPECT_TRUE(loaded.has_value());
    cfg = std::make_shared<nb::Config>(loaded ? *loaded : nb::Config{});
    cfg->LiveQuality = o.liveQuality;
    api = nb::NewAPI(sim->baseURL());
    hooks.wait = [w = bridgeWaits](const nb::Ctx& c, nb::Clock::duration d) { return w->wait(c, d); };
    hooks.deviceWait = [w = deviceWaits](const nb::Ctx& c, nb::Clock::duration d) { return w->wait(c, d); };
    hooks.retryWait = [w = retryWaits](const nb::Ctx& c, nb::Clock::duration d) { return w->wait(c, d); };
    if (o.fakeProbe) hooks.probe = fakeProbe;
    hooks.discover = o.discover;
    if (!hooks.discover) hooks.discover = [](const nb::Ctx&, nb::Clock::duration) { return std::vector<nb::Found>{}; };
    hooks.now = [skew = skewMs] { return nb::Clock::now() + std::chrono::milliseconds(skew->load()); };
    hooks.streamGuard = o.streamGuard;
    hooks.pipeline = o.pipeline;
    hooks.startThread = o.startThread;
    mgr = std::make_unique<nb::Manager>(cfg, api, nullptr, "", hooks);
  }
  ~Harness() {
    if (mgr) mgr->Shutdown();
    mgr.reset();
  }

  // Pairs with the simulator's code and waits until the first bridge
  // heartbeat has been answered.
  void pair() {
    size_t before = bridgeWaits->count();
    auto st = mgr->Pair(nb::background(), sim->pairingCode());
    ASSERT_TRUE(st.has_value()) << st.error().message();
    ASSERT_TRUE(bridgeWaits->waitCount(before + 1));
  }
  // Adds a camera through the setup operation (the probe is faked unless
  // the options say otherwise) and returns its reference.
  std::string add(std::string mainURL, std::string name = "Door") {
    nb::CameraConfig c;
    c.Name = std::move(name);
    c.Brand = "Generic";
    c.MainURL = std::move(mainURL);
    auto r = mgr->AddCamera(nb::background(), c);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().message());
    auto st = mgr->State();
    return st.Cameras.empty() ? "" : st.Cameras.back().Ref;
  }
  nb::CameraStatus status(const std::string& ref) const {
    for (auto& c : mgr->State().Cameras) {
      if (c.Ref == ref) return c;
    }
    return {};
  }
  // The settings as they are in the file.
  nb::Config onDisk() const {
    auto c = nb::LoadConfig(dir.path().string(), "");
    EXPECT_TRUE(c.has_value());
    return c ? *c : nb::Config{};
  }
  // The file once pred holds for it (saves run after the in-memory change).
  template <class F>
  bool diskSoon(F&& pred) const {
    return eventually([&] { return pred(onDisk()); });
  }
};

}  // namespace nbtest
