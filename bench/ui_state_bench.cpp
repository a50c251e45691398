// The setup page's state poll under load: GET /api/state of a paired bridge
// with 8 cameras, from wrk (a second process) with 100 connections for 10 s
// on loopback, then side by side the same for a path the server answers
// 404 without asking the Manager (a reference for the machine's load and the
// server's own share). Prints wrk's reports, a summary line with p50/p99
// latency, requests per second and errors, and one with the bridge's
// processor time per request and the reference's figures; then the state
// again after a scan that found as many devices as a scan keeps.
//
//   build/bench_ui_state [seconds] [connections]
//
// The cameras point at 127.0.0.1 (a closed port) and their stream probe is
// replaced, so nothing leaves the machine; the cloud is the in-process
// simulator.
#include <sys/resource.h>
#include <sys/wait.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "cloudsim.h"
#include "config.h"
#include "discover.h"
#include "flags.h"
#include "log.h"
#include "manager.h"
#include "paths.h"
#include "ui.h"

using namespace std::chrono_literals;

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::atoi(argv[1]) : 10;
  int conns = argc > 2 ? std::atoi(argv[2]) : 100;
  if (seconds < 1 || seconds > 60 || conns < 1 || conns > 1000) {
    std::fprintf(stderr, "usage: bench_ui_state [seconds 1..60] [connections 1..1000]\n");
    return 2;
  }
  nb::logCapture([](std::string_view) {});  // workers retrying their closed port stay quiet

  nbtest::CloudSimOptions opt;
  opt.account.maxDevices = 16;
  nbtest::CloudSim sim(opt);
  nbtest::TempDir dir;
  auto cfg = std::make_shared<nb::Config>(nb::LoadConfig(dir.path().string(), sim.baseURL()).value());
  nb::ManagerHooks hooks;
  hooks.probe = [](const nb::Ctx&, const std::string&) -> nb::Result<nb::StreamInfo> {
    return nb::StreamInfo{.Codec = "h264", .Width = 1920, .Height = 1080, .FPS = 15};
  };
  // Scans find nothing until the last run, which follows a scan that found
  // as many devices as a scan keeps.
  std::atomic<bool> crowdedLAN{false};
  hooks.discover = [&crowdedLAN](const nb::Ctx&, nb::Clock::duration) {
    std::vector<nb::Found> found;
    for (size_t i = 0; crowdedLAN && i < nb::kMaxFound; i++) {
      std::string ip = "10.9." + std::to_string(i / 250) + "." + std::to_string(i % 250 + 1);
      found.push_back(nb::Found{.Key = ip, .IP = ip, .XAddr = "http://" + ip + "/onvif/device_service",
                                .Name = "Camera " + std::to_string(i), .Brand = "Hikvision", .Model = "DS-2CD2143G2-I",
                                .ONVIF = true, .RTSP = true});
    }
    return found;
  };
  nb::Manager m(cfg, nb::NewAPI(nb::cloudBase(cfg->API)), nullptr, "benchmark", hooks);
  nb::UI ui(m, 0);
  if (auto st = ui.Listen(); !st) {
    std::fprintf(stderr, "listen: %s\n", st.error().message().c_str());
    return 1;
  }
  std::thread serving([&] { (void)ui.Serve(); });

  if (auto st = m.Pair(nb::background(), sim.pairingCode()); !st) {
    std::fprintf(stderr, "pair: %s\n", st.error().message().c_str());
    return 1;
  }
  for (int i = 1; i <= 8; i++) {
    auto c = nb::buildCameraConfig({.name = "Bench camera " + std::to_string(i),
                                    .mainURL = "rtsp://127.0.0.1:1/bench" + std::to_string(i),
                                    .user = "admin",
                                    .pass = "secret"});
    auto r = m.AddCamera(nb::background(), std::move(*c));
    if (!r) {
      std::fprintf(stderr, "add camera %d: %s\n", i, r.error().message().c_str());
      return 1;
    }
  }
  std::this_thread::sleep_for(500ms);
  std::string state = nb::dumpJSON(m.State().toJSON());
  std::printf("state reply: %zu bytes, %zu cameras\n", state.size() + 1, m.State().Cameras.size());

  // One wrk run against `path`: wrk's report and the bridge's own processor
  // time per request (this process; wrk is another).
  struct Run {
    std::string out;
    double cpuPerRequestUs = 0;
  };
  auto processorSeconds = [] {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) + double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
  };
  auto grab = [](const std::string& out, const char* re) {
    std::smatch mm;
    return std::regex_search(out, mm, std::regex(re)) ? mm[1].str() : std::string("?");
  };
  auto run = [&](const std::string& path) -> std::optional<Run> {
    std::string cmd = "wrk -t4 -c" + std::to_string(conns) + " -d" + std::to_string(seconds) +
                      "s --timeout 5s --latency " + ui.URL() + path + " 2>&1";
    Run r;
    double cpu0 = processorSeconds();
    FILE* p = popen(cmd.c_str(), "r");
    if (!p) return std::nullopt;
    char buf[4096];
    while (size_t n = fread(buf, 1, sizeof buf, p)) r.out.append(buf, n);
    int rc = pclose(p);
    double cpu = processorSeconds() - cpu0;
    if (!WIFEXITED(rc) || WEXITSTATUS(rc) != 0) {
      std::fprintf(stderr, "wrk failed (is it installed? scripts/setup.sh installs it):\n%s", r.out.c_str());
      return std::nullopt;
    }
    double requests = std::atof(grab(r.out, R"((\d+) requests in)").c_str());
    if (requests > 0) r.cpuPerRequestUs = cpu * 1e6 / requests;
    return r;
  };

  // The state, then side by side the same server's 404 reply (no Manager
  // work: the server's own share, under the machine's load of the moment).
  auto stateRun = run("api/state");
  auto reference = stateRun ? run("api/none") : std::nullopt;
  if (!stateRun || !reference) {
    ui.Shutdown();
    serving.join();
    return 1;
  }
  std::fputs(stateRun->out.c_str(), stdout);
  std::printf("reference, GET /api/none (404):\n");
  std::fputs(reference->out.c_str(), stdout);

  const std::string& out = stateRun->out;
  std::string p50 = grab(out, R"(\n\s*50%\s+(\S+))"), p99 = grab(out, R"(\n\s*99%\s+(\S+))");
  std::string rps = grab(out, R"(Requests/sec:\s+(\S+))");
  std::string non2xx = grab(out, R"(Non-2xx or 3xx responses:\s+(\d+))");
  std::string sockErr = grab(out, R"(Socket errors:\s+([^\n]+))");
  std::printf("SUMMARY GET /api/state, 8 cameras, %d connections, %d s: p50 %s, p99 %s, %s req/s, non-2xx %s, socket errors %s\n",
              conns, seconds, p50.c_str(), p99.c_str(), rps.c_str(), non2xx == "?" ? "0" : non2xx.c_str(),
              sockErr == "?" ? "none" : sockErr.c_str());
  // The same after a scan that filled the found list.
  crowdedLAN = true;
  m.Scan();
  for (int i = 0; i < 100 && m.State().Found.size() < nb::kMaxFound; i++) std::this_thread::sleep_for(50ms);
  size_t foundBytes = nb::dumpJSON(m.State().toJSON()).size() + 1;
  auto crowded = run("api/state");
  if (!crowded) {
    ui.Shutdown();
    serving.join();
    return 1;
  }
  std::printf("after a scan that found %zu devices (%zu bytes):\n", m.State().Found.size(), foundBytes);
  std::fputs(crowded->out.c_str(), stdout);
  std::printf("SUMMARY GET /api/state with %zu devices found: p50 %s, p99 %s, %s req/s, %.1f us per request\n",
              m.State().Found.size(), grab(crowded->out, R"(\n\s*50%\s+(\S+))").c_str(),
              grab(crowded->out, R"(\n\s*99%\s+(\S+))").c_str(),
              grab(crowded->out, R"(Requests/sec:\s+(\S+))").c_str(), crowded->cpuPerRequestUs);
  std::printf("SUMMARY bridge processor time per request: state %.1f us, reference %.1f us; reference p50 %s, p99 %s, %s req/s\n",
              stateRun->cpuPerRequestUs, reference->cpuPerRequestUs, grab(reference->out, R"(\n\s*50%\s+(\S+))").c_str(),
              grab(reference->out, R"(\n\s*99%\s+(\S+))").c_str(),
              grab(reference->out, R"(Requests/sec:\s+(\S+))").c_str());
  ui.Shutdown();
  serving.join();
  m.Shutdown();
  return 0;
}
