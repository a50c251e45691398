// cloudsim: a stand-in for the Halvo cloud on this machine, to try the bridge
// without an account.
//
//   build/cloudsim [--port 8780] [--code ABCDEFGHIJKLMNOPQRSTUVWXYZ] [--plan premium]
//                  [--disarmed] [--detect person,vehicle] [--sensitivity 0.5]
//                  [--interval 20] [--device-interval 20] [--max-devices 4]
//                  [--live-url ws://127.0.0.1:7880] [--livekit-key KEY] [--quiet]
//   build/nadrel-bridge --api http://127.0.0.1:8780
//
// With --livekit-key (and the secret in the environment variable
// LIVEKIT_API_SECRET, so that it shows in no process list), live token
// requests get tokens signed for that LiveKit server, which --live-url names.
//
// It prints its base address and a pairing code, then serves until
// interrupted (Ctrl+C). It listens on 127.0.0.1 only and speaks plain HTTP.
//
// Control API (JSON bodies; every reply but /sim/code and /sim/release is the
// whole state):
//   GET  /sim/state                      bridges, devices, events, clips, codes
//   POST /sim/code      {"code": "..."}  issue a new pairing code (random when absent)
//   POST /sim/account   {"plan", "armed", "max_devices", "interval_seconds",
//                        "device_interval_seconds", "bridge_name", "live_url",
//                        "store_events", "event_cooldown_seconds",
//                        "detect", "sensitivity", "zones", "mode"}
//                       plan, armed, device interval and detection settings
//                       apply to every device as well
//   POST /sim/devices/<id>  {"plan", "armed", "interval_seconds", "name",
//                        "detect", "sensitivity", "zones", "mode",
//                        "live": {"token", "url", "room", "ttl_seconds"}}
//   POST /sim/devices/<id>/revoke | /forget | /drop
//   POST /sim/bridge/revoke | /sim/bridge/forget   (the first bridge)
//   POST /sim/release                    end requests held by a hang fault
// Example: curl -d '{"plan":"premium"}' http://127.0.0.1:8780/sim/account
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "cloudsim.h"

namespace {

void usage() {
  std::fputs(
      "usage: cloudsim [--port N] [--code CODE] [--plan NAME] [--disarmed] [--detect kinds]\n"
      "                [--sensitivity S] [--interval SEC] [--device-interval SEC]\n"
      "                [--max-devices N] [--live-url URL] [--livekit-key KEY] [--quiet]\n"
      "  the LiveKit secret for --livekit-key comes from LIVEKIT_API_SECRET\n",
      stderr);
}

std::string normaliseCode(std::string s) {
  auto b = s.find_first_not_of(" \t\r\n\v\f");
  auto e = s.find_last_not_of(" \t\r\n\v\f");
  s = b == std::string::npos ? "" : s.substr(b, e - b + 1);
  std::string out;
  for (char c : s) {
    if (c == ' ' || c == '-') continue;
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

bool parseInt(std::string_view s, int& out) {
  try {
    size_t n = 0;
    int v = std::stoi(std::string(s), &n);
    if (n != s.size()) return false;
    out = v;
    return true;
  } catch (...) {
    return false;
  }
}

}  // namespace

int main(int argc, char** argv) {
  nbtest::CloudSimOptions opt;
  opt.port = 8780;
  opt.admin = true;
  opt.log = true;
  opt.keep = 1000;  // a demo may run for days: keep the newest records only
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) {
        usage();
        std::exit(2);
      }
      return argv[++i];
    };
    auto intValue = [&]() {
      int v = 0;
      std::string s = value();
      if (!parseInt(s, v)) {
        fmt::print(stderr, "cloudsim: {} wants a number, not {:?}\n", a, s);
        std::exit(2);
      }
      return v;
    };
    if (a == "--port") opt.port = intValue();
    else if (a == "--code") opt.code = normaliseCode(value());
    else if (a == "--plan") opt.account.plan = value();
    else if (a == "--disarmed") opt.account.armed = false;
    else if (a == "--interval") opt.account.bridgeInterval = intValue();
    else if (a == "--device-interval") opt.account.deviceInterval = intValue();
    else if (a == "--max-devices") opt.account.maxDevices = intValue();
    else if (a == "--live-url") opt.account.liveURL = value();
    else if (a == "--livekit-key") opt.account.liveKitKey = value();
    else if (a == "--quiet") opt.log = false;
    else if (a == "--sensitivity") {
      std::string s = value();
      char* end = nullptr;
      opt.account.settings.Sensitivity = std::strtod(s.c_str(), &end);
      if (end == s.c_str() || *end) {
        fmt::print(stderr, "cloudsim: --sensitivity wants a number\n");
        return 2;
      }
    } else if (a == "--detect") {
      std::string s = value();
      opt.account.settings.Detect.clear();
      size_t start = 0;
      while (start <= s.size()) {
        size_t comma = s.find(',', start);
        std::string kind = s.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
        if (!kind.empty()) opt.account.settings.Detect.push_back(kind);
        if (comma == std::string::npos) break;
        start = comma + 1;
      }
    } else if (a == "-h" || a == "--help") {
      usage();
      return 0;
    } else {
      usage();
      return 2;
    }
  }
  if (!opt.account.liveKitKey.empty()) {
    const char* secret = std::getenv("LIVEKIT_API_SECRET");
    if (!secret || !*secret) {
      fmt::print(stderr, "cloudsim: --livekit-key needs the secret in LIVEKIT_API_SECRET\n");
      return 2;
    }
    opt.account.liveKitSecret = secret;
  }
  if (opt.port < 0 || opt.port > 65535) {
    fmt::print(stderr, "cloudsim: bad port {}\n", opt.port);
    return 2;
  }
  if (!opt.code.empty() && opt.code.size() != 26)
    fmt::print(stderr, "cloudsim: warning: the code has {} characters; the bridge accepts only 26\n", opt.code.size());

  // Block the stop signals before any thread starts, then wait for one.
  sigset_t stop;
  sigemptyset(&stop);
  sigaddset(&stop, SIGINT);
  sigaddset(&stop, SIGTERM);
  sigaddset(&stop, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop, nullptr);

  nbtest::CloudSim sim(opt);
  if (!sim.running()) {
    fmt::print(stderr, "cloudsim: cannot listen on 127.0.0.1:{}\n", opt.port);
    return 1;
  }
  fmt::print("cloudsim: Halvo cloud simulator at {}\n", sim.baseURL());
  fmt::print("cloudsim: pairing code {}\n", sim.pairingCode());
  fmt::print("cloudsim: plan {}, {}; state at {}/sim/state\n", opt.account.plan,
             opt.account.armed ? "armed" : "disarmed", sim.baseURL());
  fmt::print("cloudsim: run the bridge with --api {}\n", sim.baseURL());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop, &sig);
  fmt::print("cloudsim: stopping\n");
  return 0;
}
