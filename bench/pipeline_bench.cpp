// The camera pipeline, measured with real peers (RTSP test cameras, ffmpeg,
// the nano model, a Manager paired to the in-process cloud simulator), on
// streams like a shop camera's main stream: 1920x1080, 25 frames per
// second, H.264 Main profile, a key picture every 2 s, about 2-3 Mbit/s
// (the test camera adds sensor-like noise, so a still scene costs what a
// real one does). Two scenes, each one stream served under many paths (one
// encoder for every bridge camera):
//   still:  an empty room, nothing moves;
//   motion: the empty room and a picture with people, switching every 4 s
//           (the camera logs when each picture first went to its encoder).
// Parts:
//   o  still scene, one camera: CPU of the bridge's own threads against
//      its ffmpeg child (/proc/<pid>/task/*/stat);
//   m  motion scene with 1 and with 8 cameras: bridge CPU per camera (the
//      camera workers' threads, the children's error readers, the event
//      posts and the detector's pool threads), the children's CPU, memory
//      per camera (bridge PSS/RSS growth, each child's PSS/RSS from
//      /proc/<pid>/smaps_rollup), and event latency from the moment the
//      camera switched to the picture with people to the event's arrival
//      at the simulator;
//   p  the motion scene with 8 cameras again, on a detector whose every
//      run takes the pool-sized session (as before): after m, the two
//      side by side;
//   c  capacity: how many cameras keep 90 % of their 4 detection frames a
//      second when the bridge and its children are held to two cores
//      (the test cameras run outside them), for each scene; the detector
//      then has the thread count the bridge gives it on two processors.
// Run: build/bench_pipeline [max cameras for the capacity run, default 10]
//                           [parts, default omc] [seconds per measurement, default 15]
// Every figure is printed as RESULT <name> <value> <unit> <goal> too.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "camera.h"
#include "detect.h"
#include "log.h"
#include "manager_harness.h"
#include "paths.h"
#include "pipeline.h"
#include "rtsp_server.h"
#include "sys.h"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

std::string image(const char* name) { return (nbtest::sharedDir() / "images" / name).string(); }

// Processor seconds of one /proc/.../stat file (utime + stime).
double statCPU(const std::string& path) {
  std::ifstream f(path);
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::vector<std::string> fields;
  size_t at = close + 2;
  while (at < s.size()) {
    auto sp = s.find(' ', at);
    fields.push_back(s.substr(at, sp - at));
    if (sp == std::string::npos) break;
    at = sp + 1;
  }
  if (fields.size() < 13) return 0;  // fields[11], [12]: utime, stime (the 14th and 15th of the line)
  return double(std::stoll(fields[11]) + std::stoll(fields[12])) / double(::sysconf(_SC_CLK_TCK));
}
double childCPU(pid_t pid) { return statCPU("/proc/" + std::to_string(pid) + "/stat"); }

std::string threadName(const std::filesystem::path& task) {
  std::ifstream f(task / "comm");
  std::string comm;
  std::getline(f, comm);
  return comm;
}

// The detector's pool threads carry this name: the detector is made on a
// thread so named, and the runtime's threads inherit it.
constexpr const char* kPoolName = "detect-pool";

// Processor time of what the bridge spends on its cameras: the workers'
// threads ("cam-*", the event posts they start inherit the name), the
// children's error readers and the detector's pool. The simulator and the
// harness that share this process are left out.
double bridgeCPU() {
  double sum = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    auto comm = threadName(e.path());
    if (comm.starts_with("cam-") || comm == "ffmpeg-stderr" || comm == kPoolName)
      sum += statCPU((e.path() / "stat").string());
  }
  return sum;
}

struct Memory {
  double rssMB = 0, pssMB = 0;
};
Memory memoryOf(const std::string& pid) {
  std::ifstream f("/proc/" + pid + "/smaps_rollup");
  Memory m;
  std::string line;
  while (std::getline(f, line)) {
    if (line.starts_with("Rss:")) m.rssMB = std::atof(line.c_str() + 4) / 1024;
    if (line.starts_with("Pss:")) m.pssMB = std::atof(line.c_str() + 4) / 1024;
  }
  return m;
}

// The bridge's detector, or with `poolOnly` one whose every run takes the
// pool-sized session (as before the single-threaded session for spaced runs).
std::shared_ptr<nb::Detector> makeDetector(int threads, bool poolOnly = false) {
  std::shared_ptr<nb::Detector> det;
  std::thread t([&] {
    nb::sys::nameThisThread(kPoolName);
    const auto model = (nbtest::sharedDir() / "models" / "yolox_nano.onnx").string();
    if (poolOnly) {
      auto sess = nb::newORTSession(model, "images", "output", threads);
      if (sess) det = std::make_shared<nb::Detector>(*sess);
      else std::printf("detector unavailable: %s\n", sess.error().message().c_str());
      return;
    }
    auto d = nb::NewDetector(model, threads);
    if (d) det = *d;
    else std::printf("detector unavailable: %s\n", d.error().message().c_str());
  });
  t.join();
  return det;
}

struct Watch {
  std::mutex mu;
  std::map<std::string, int> frames, runs;
  std::map<std::string, nb::Clock::time_point> firstFrame;
  std::map<std::string, pid_t> child;
  int starts = 0;  // children started (a camera that reconnects starts another)
  std::shared_ptr<nb::PipelineObserver> observer = std::make_shared<nb::PipelineObserver>();
  Watch() {
    observer->frame = [this](const std::string& ref, nb::Clock::time_point t, std::span<const uint8_t>, int, int) {
      std::lock_guard lock(mu);
      if (frames[ref]++ == 0) firstFrame[ref] = t;
    };
    observer->detector = [this](const std::string& ref, nb::Clock::time_point) {
      std::lock_guard lock(mu);
      runs[ref]++;
    };
    observer->child = [this](const std::string& ref, pid_t p) {
      std::lock_guard lock(mu);
      child[ref] = p;
      starts++;
    };
  }
  std::map<std::string, int> counts() {
    std::lock_guard lock(mu);
    return frames;
  }
  int totalRuns() {
    std::lock_guard lock(mu);
    int n = 0;
    for (auto& [r, c] : runs) n += c;
    return n;
  }
  std::vector<pid_t> children() {
    std::lock_guard lock(mu);
    std::vector<pid_t> v;
    for (auto& [r, p] : child) v.push_back(p);
    return v;
  }
};

struct Bridge {
  std::unique_ptr<nbtest::Harness> h;
  Watch w;
  std::vector<std::string> refs;
  Bridge(std::shared_ptr<nb::Detector> det, int maxDevices) {
    nbtest::HarnessOptions o;
    o.fakeProbe = false;
    o.manualDevice = true;
    o.pipeline = w.observer;
    h = std::make_unique<nbtest::Harness>(o);
    h->mgr->Shutdown();
    // Real waits: the harness's controlled waits poll, which would count
    // as bridge CPU. The bridge heartbeat still records its waits, so the
    // harness sees the pairing's first beat.
    h->hooks.wait = [w = h->bridgeWaits](const nb::Ctx& ctx, nb::Clock::duration d) {
      if (d <= nb::Clock::duration::zero()) return ctx->done();
      w->release(1);
      return w->wait(ctx, d) || ctx->sleep(d);
    };
    h->hooks.deviceWait = [](const nb::Ctx& ctx, nb::Clock::duration d) {
      return d <= nb::Clock::duration::zero() ? ctx->done() : ctx->sleep(d);
    };
    h->mgr = std::make_unique<nb::Manager>(h->cfg, h->api, det, "", h->hooks);
    h->sim->updateAccount([&](nbtest::SimAccount& a) {
      a.plan = "basic";  // no clips: they would load the measurement
      a.maxDevices = maxDevices;
    });
    h->pair();
  }
  ~Bridge() { h->mgr->Shutdown(); }

  // Adds cameras on the camera's paths until there are n; false when one
  // cannot be added (three tries each: many children starting at once can
  // leave a probe unanswered).
  bool grow(const nbtest::RTSPCamera& cam, int n, const std::function<void()>& afterEach = {}) {
    while (int(refs.size()) < n) {
      std::string ref;
      for (int attempt = 0; attempt < 3 && ref.empty(); attempt++) {
        nb::CameraConfig c;
        c.Name = "Camera " + std::to_string(refs.size() + 1);
        c.Brand = "Generic";
        c.MainURL = cam.url(int(refs.size()));
        if (auto r = h->mgr->AddCamera(nb::background(), c)) {
          ref = h->mgr->State().Cameras.back().Ref;
        } else {
          std::printf("   adding camera %zu: %s%s\n", refs.size() + 1, r.error().message().c_str(),
                      attempt < 2 ? ", trying again" : "");
        }
      }
      if (ref.empty()) return false;
      refs.push_back(ref);
      if (afterEach) afterEach();
    }
    return nbtest::eventually(
        [&] {
          auto c = w.counts();
          return std::all_of(refs.begin(), refs.end(), [&](auto& r) { return c[r] >= 4; });
        },
        60s);
  }
};

void result(const char* name, double value, const char* unit, const char* goal) {
  const int decimals = std::string_view(unit) == "core" ? 3 : std::string_view(unit) == "cameras" ? 0 : 1;
  std::printf("RESULT %s %.*f %s %s\n", name, decimals, value, unit, goal);
}

struct CameraSet {
  std::unique_ptr<nbtest::RTSPCamera> still, motion;
};

// One test camera per scene, each serving `mounts` paths.
CameraSet cameras(int mounts) {
  auto o = nbtest::RTSPCamera::mainStreamLike({image("coco_000000000632.jpg")}, mounts);
  CameraSet s;
  s.still = std::make_unique<nbtest::RTSPCamera>(o);
  o.images.push_back(image("coco_000000001000.jpg"));  // people
  o.switchSeconds = 4;
  o.logSwitches = true;
  s.motion = std::make_unique<nbtest::RTSPCamera>(o);
  return s;
}

// Still scene, one camera: the bridge's threads against its child.
void overhead(const nbtest::RTSPCamera& cam, int secs) {
  auto det = makeDetector(nb::DetectorThreads());
  if (!det) return;
  Bridge b(det, 4);
  if (!b.grow(cam, 1)) {
    std::printf("overhead: no frames\n");
    return;
  }
  std::this_thread::sleep_for(2s);
  const pid_t child = b.w.children().at(0);
  double c0 = childCPU(child), t0cpu = bridgeCPU();
  int f0 = b.w.counts()[b.refs[0]], r0 = b.w.totalRuns();
  auto t0 = steady_clock::now();
  std::this_thread::sleep_for(seconds(secs));
  double c1 = childCPU(child), t1cpu = bridgeCPU();
  int f1 = b.w.counts()[b.refs[0]], r1 = b.w.totalRuns();
  double wall = duration<double>(steady_clock::now() - t0).count();
  double bridge = (t1cpu - t0cpu) / wall, ff = (c1 - c0) / wall;
  std::printf("\n1. still scene, one camera (%d s)\n", secs);
  std::printf("   bridge threads %.3f core, ffmpeg child %.3f core, bridge/child %.2f %%, %.2f frames/s, %d detector runs\n",
              bridge, ff, ff > 0 ? bridge / ff * 100 : 0.0, double(f1 - f0) / wall, r1 - r0);
  result("still_bridge_child_pct", ff > 0 ? bridge / ff * 100 : -1, "%", "<=5");
  result("still_bridge_core", bridge, "core", "-");
  result("still_child_core", ff, "core", "<=0.14");
  auto mem = memoryOf(std::to_string(child));
  result("still_child_pss_mb", mem.pssMB, "MB", "<=20");
  result("still_child_rss_mb", mem.rssMB, "MB", "-");
}

// Motion scene with n cameras; returns the event latencies (ms).
// With `poolOnly`, the detector of makeDetector's poolOnly; `bridgeCore`
// receives the bridge's processor time per camera.
std::vector<double> motion(const nbtest::RTSPCamera& cam, int n, int secs, bool report, bool poolOnly = false,
                           double* bridgeCore = nullptr) {
  auto det = makeDetector(nb::DetectorThreads(), poolOnly);
  if (!det) return {};
  Bridge b(det, n + 1);
  const Memory before = memoryOf("self");
  if (!b.grow(cam, n)) {
    std::printf("motion: no frames\n");
    return {};
  }
  std::this_thread::sleep_for(2s);
  auto kids = b.w.children();
  double c0 = 0, c1 = 0;
  for (pid_t p : kids) c0 += childCPU(p);
  const double t0cpu = bridgeCPU();
  const int r0 = b.w.totalRuns();
  const auto f0 = b.w.counts();
  int starts0;
  {
    std::lock_guard lock(b.w.mu);
    starts0 = b.w.starts;
  }
  auto t0 = steady_clock::now();
  std::this_thread::sleep_for(seconds(secs));
  for (pid_t p : kids) c1 += childCPU(p);
  const double t1cpu = bridgeCPU();
  const int r1 = b.w.totalRuns();
  const auto f1 = b.w.counts();
  const double wall = duration<double>(steady_clock::now() - t0).count();
  const Memory after = memoryOf("self");
  double minFPS = 1e9;
  for (auto& r : b.refs) minFPS = std::min(minFPS, double(f1.at(r) - f0.at(r)) / wall);
  int restarts;
  {
    std::lock_guard lock(b.w.mu);
    restarts = b.w.starts - starts0;
  }
  Memory child;
  for (pid_t p : kids) {
    auto m = memoryOf(std::to_string(p));
    child.pssMB += m.pssMB / double(kids.size());
    child.rssMB += m.rssMB / double(kids.size());
  }
  const double bridgePer = (t1cpu - t0cpu) / wall / n, childPer = (c1 - c0) / wall / double(kids.size());
  if (bridgeCore) *bridgeCore = bridgePer;
  if (poolOnly) {
    std::printf("\n3p. motion scene, %d cameras, every detector run on the pool (before) (%d s)\n", n, secs);
    // No memory figure: this run reuses what the earlier bridges of the
    // process freed, so its growth would not compare with theirs.
    std::printf("   bridge %.3f core per camera, %.2f detector runs/s per camera\n", bridgePer,
                double(r1 - r0) / wall / n);
    result("motion8_pool_bridge_core", bridgePer, "core", "-");
    return {};
  }

  // Event latency: from the camera's switch to the people picture to the
  // event at the simulator, for events whose switch came after that
  // camera's first frame (else the camera joined with people in view).
  std::vector<double> lat;
  const auto sw = cam.switches();
  const auto sysNow = system_clock::now();
  const auto steadyNow = nb::Clock::now();
  std::map<std::string, std::string> refOfCredential;
  for (auto& d : b.h->sim->devices()) refOfCredential[d.credential] = d.ref;
  std::set<std::string> seen;
  for (auto& req : b.h->sim->requests(nbtest::Endpoint::PostEvent)) {
    auto ref = refOfCredential[req.header("X-Halvo-Device")];
    if (!seen.insert(ref).second) continue;  // the first event of each camera (a cooldown follows)
    const auto at = sysNow - duration_cast<system_clock::duration>(steadyNow - req.at);
    std::optional<system_clock::time_point> appeared;
    for (auto& s : sw)
      if (s.picture == 1 && s.at <= at) appeared = s.at;
    nb::Clock::time_point first;
    {
      std::lock_guard lock(b.w.mu);
      first = b.w.firstFrame[ref];
    }
    const auto firstSys = sysNow - duration_cast<system_clock::duration>(steadyNow - first);
    if (appeared && *appeared >= firstSys) lat.push_back(duration<double, std::milli>(at - *appeared).count());
  }
  if (report) {
    std::printf("\n%s. motion scene, %d camera%s (%d s)\n", n == 1 ? "2" : "3", n, n == 1 ? "" : "s", secs);
    std::printf("   bridge %.3f core per camera, ffmpeg child %.3f core per camera, %.2f detector runs/s per camera\n",
                bridgePer, childPer, double(r1 - r0) / wall / n);
    std::printf("   slowest camera %.2f frames/s; %d children started again meanwhile%s\n", minFPS, restarts,
                restarts ? " (their processor time is not counted)" : "");
    std::printf("   bridge memory +%.1f MB PSS, +%.1f MB RSS per camera; each child %.1f MB PSS, %.1f MB RSS\n",
                (after.pssMB - before.pssMB) / n, (after.rssMB - before.rssMB) / n, child.pssMB, child.rssMB);
    const std::string k = "motion" + std::to_string(n);
    result((k + "_bridge_core").c_str(), bridgePer, "core", n >= 8 ? "<=0.10" : "-");
    result((k + "_child_core").c_str(), childPer, "core", "-");
    result((k + "_runs_per_s").c_str(), double(r1 - r0) / wall / n, "runs/s", "-");
    if (n >= 8) {
      result("bridge_pss_per_camera_mb", (after.pssMB - before.pssMB) / n, "MB", "-");
      result("bridge_rss_per_camera_mb", (after.rssMB - before.rssMB) / n, "MB", "-");
      result("motion_child_pss_mb", child.pssMB, "MB", "<=20");
      result("motion_child_rss_mb", child.rssMB, "MB", "-");
    }
  }
  return lat;
}

// Two cores for the bridge and its children (the cameras were started
// before, so their encoders stay on the other cores).
int capacity(const nbtest::RTSPCamera& cam, int maxCams, const char* scene, int secs) {
  cpu_set_t all, two;
  CPU_ZERO(&all);
  ::sched_getaffinity(0, sizeof all, &all);
  CPU_ZERO(&two);
  int picked = 0;
  for (int c = 0; c < CPU_SETSIZE && picked < 2; c++) {
    if (CPU_ISSET(c, &all)) {
      CPU_SET(c, &two);
      picked++;
    }
  }
  // Every thread of the process (children inherit it from the spawner thread).
  auto pin = [](cpu_set_t& set) {
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task"))
      ::sched_setaffinity(std::stoi(e.path().filename().string()), sizeof set, &set);
  };
  std::printf("\n%s scene: cameras on 2 cores (1080p25, detection frames at 4/s, %d s per step)\n", scene, secs);
  std::printf("   %8s %10s %10s %12s %10s\n", "cameras", "min fps", "mean fps", "runs/s/cam", "keeps up");
  int best = 0;
  {
    auto det = makeDetector(nb::detectorThreads(2));
    if (!det) return -1;
    Bridge b(det, maxCams + 1);
    pin(two);
    for (int n = 4; n <= maxCams; n += 2) {
      if (!b.grow(cam, n, [&] { pin(two); })) {
        std::printf("   %8d: not every camera streams within 60 s\n", n);
        break;
      }
      pin(two);
      std::this_thread::sleep_for(3s);
      auto c0 = b.w.counts();
      int r0 = b.w.totalRuns();
      auto t0 = steady_clock::now();
      std::this_thread::sleep_for(seconds(secs));
      auto c1 = b.w.counts();
      int r1 = b.w.totalRuns();
      double wall = duration<double>(steady_clock::now() - t0).count();
      double mn = 1e9, sum = 0;
      for (auto& r : b.refs) {
        double fps = double(c1[r] - c0[r]) / wall;
        mn = std::min(mn, fps);
        sum += fps;
      }
      bool keeps = mn >= 4 * 0.9;
      std::printf("   %8d %10.2f %10.2f %12.2f %10s\n", n, mn, sum / double(n), double(r1 - r0) / wall / n,
                  keeps ? "yes" : "no");
      if (!keeps) break;
      best = n;
    }
  }
  pin(all);
  std::printf("   largest count that kept up: %d of %d tried\n", best, maxCams);
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int maxCams = argc > 1 ? std::max(4, std::atoi(argv[1])) : 10;
  const std::string parts = argc > 2 ? argv[2] : "omc";
  const int secs = argc > 3 ? std::max(5, std::atoi(argv[3])) : 15;
  nb::logCapture([](std::string_view) {});  // the bridge's own log would drown the table
  std::printf("pipeline benchmark (%ld processors), 1080p25 H.264 Main, key picture every 2 s\n",
              ::sysconf(_SC_NPROCESSORS_ONLN));
  auto cams = cameras(std::max(maxCams, 8));
  if (!cams.still->ok() || !cams.motion->ok()) {
    std::printf("RTSP test camera unavailable: %s\n",
                (!cams.still->ok() ? cams.still->error() : cams.motion->error()).c_str());
    return 0;
  }
  if (parts.find('o') != std::string::npos) overhead(*cams.still, secs);
  double core8 = 0, pool8 = 0;
  if (parts.find('m') != std::string::npos) {
    auto lat = motion(*cams.motion, 1, secs, true);
    auto more = motion(*cams.motion, 8, secs, true, false, &core8);
    lat.insert(lat.end(), more.begin(), more.end());
    std::sort(lat.begin(), lat.end());
    if (!lat.empty()) {
      std::printf("\n   event latency, people appear in the stream -> event at the cloud: min %.0f, median %.0f, max %.0f ms (%zu events)\n",
                  lat.front(), lat[lat.size() / 2], lat.back(), lat.size());
      result("event_latency_ms", lat[lat.size() / 2], "ms", "<=1500");
      result("event_latency_max_ms", lat.back(), "ms", "-");
    } else {
      std::printf("\n   event latency: no event\n");
    }
  }
  if (parts.find('p') != std::string::npos) {
    (void)motion(*cams.motion, 8, secs, true, true, &pool8);
    if (core8 > 0 && pool8 > 0) result("motion8_bridge_vs_pool_pct", core8 / pool8 * 100, "%", "-");
  }
  if (parts.find('c') != std::string::npos) {
    int still = capacity(*cams.still, maxCams, "still", secs >= 15 ? 10 : 6);
    result("cameras_still", still, "cameras", ">=12");
    int moving = capacity(*cams.motion, maxCams, "motion", secs >= 15 ? 10 : 6);
    result("cameras_motion", moving, "cameras", ">=8");
  }
  nb::logCapture(nullptr);
  return 0;
}
