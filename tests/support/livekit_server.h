// Test peers for live view: a real LiveKit server and a real subscriber.
//
// LiveKitServer runs .deps/bin/server (livekit-server, built by
// scripts/setup.d/60-livekit.sh) in --dev mode with the key pair
// "devkey"/"secret", bound to 127.0.0.1 with its signalling port and its one
// UDP media port picked free on loopback (ICE over TCP off, no external IP
// discovery), so several tests can run at once. It dies with the test.
// `kill` stops it hard; `restart` brings it back on the same ports.
//
// LiveViewer runs tests/support/live_viewer.py (the LiveKit Python SDK, not
// our code) in .deps/venv: it joins a room, subscribes to every track, and
// reports JSON lines ("connected", "subscribed", "frame" with the decoded
// size and the receive time, "left"); it leaves cleanly after `seconds`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "paths.h"
#include "sys.h"

namespace nbtest {

// An HS256 access token for the dev key pair: join `room` as `identity`.
std::string liveKitToken(const std::string& identity, const std::string& room,
                         std::chrono::seconds ttl = std::chrono::hours(1),
                         const std::string& key = "devkey", const std::string& secret = "secret");

class LiveKitServer {
 public:
  LiveKitServer();  // starts at once
  ~LiveKitServer();
  // False when the server binary is missing or did not come up; why() says.
  bool available() const { return ok_; }
  const std::string& why() const { return why_; }
  // ws://127.0.0.1:<port>
  std::string url() const;
  void kill();
  bool restart();
  // The server's own output (for failure messages).
  std::string logText() const;
  std::filesystem::path logPath() const { return dir_ / "server.log"; }

 private:
  bool start();
  int port_ = 0, udpPort_ = 0;
  nb::sys::Process proc_;
  TempDir dir_;
  bool ok_ = false;
  std::string why_;
};

class LiveViewer {
 public:
  // `clock`: also read each frame's clock stamp (RTSP test camera --clock).
  LiveViewer(const std::string& url, const std::string& token, int seconds, bool clock = false);
  ~LiveViewer();
  bool started() const { return started_; }
  // Waits until some line satisfies `pred` (checked on every line so far).
  bool waitFor(const std::function<bool(const nlohmann::json&)>& pred, std::chrono::milliseconds limit);
  std::vector<nlohmann::json> lines() const;
  // Waits for the script to end.
  void wait();

 private:
  nb::sys::Process proc_;
  nb::Fd out_;
  std::thread reader_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<nlohmann::json> lines_;
  bool eof_ = false;
  bool started_ = false;
};

// A free port on 127.0.0.1 (TCP or UDP), for a peer that takes it next.
int freeLoopbackPort(bool udp = false);

}  // namespace nbtest
