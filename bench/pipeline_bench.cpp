// The camera pipeline, measured with real peers (RTSP test camera, ffmpeg,
// the nano model, a Manager paired to the in-process cloud simulator):
//   1. per-camera overhead: CPU time of the bridge's own threads
//      (getrusage RUSAGE_SELF, children excluded) against the camera's
//      ffmpeg child (/proc/<pid>/stat utime+stime) on a still 1080p scene at
//      the default rate (4 fps);
//   2. capacity: how many 1080p cameras at 4 fps keep their frame rate when
//      the bridge and its children are held to two processor cores (the test
//      camera itself runs outside those two cores);
//   3. event latency: from the first frame that shows people to the event's
//      arrival at the simulator, beside the time of one detector run.
// Run: build/bench_pipeline [max cameras for the capacity run, default 10] [parts: o, l, c; default olc]
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "camera.h"
#include "detect.h"
#include "log.h"
#include "manager_harness.h"
#include "paths.h"
#include "picture.h"
#include "pipeline.h"
#include "rtsp_server.h"

using namespace std::chrono;
using namespace std::chrono_literals;

namespace {

std::string image(const char* name) { return (nbtest::sharedDir() / "images" / name).string(); }

double selfCPU() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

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

// Processor time of the camera workers' threads (named "cam-*", and the
// "ffmpeg-stderr" readers of their children): what one camera costs the
// bridge, without the simulator and the harness that share this process.
double cameraThreadsCPU() {
  double sum = 0;
  std::error_code ec;
  for (auto& e : std::filesystem::directory_iterator("/proc/self/task", ec)) {
    std::ifstream f(e.path() / "comm");
    std::string comm;
    std::getline(f, comm);
    if (comm.starts_with("cam-") || comm == "ffmpeg-stderr") sum += statCPU((e.path() / "stat").string());
  }
  return sum;
}

struct Watch {
  std::mutex mu;
  std::map<std::string, int> frames;
  std::map<std::string, pid_t> child;
  int runs = 0;
  std::function<void(nb::Clock::time_point, std::span<const uint8_t>, int, int)> onFrame;
  // Handed to the bridge's Manager through its hooks.
  std::shared_ptr<nb::PipelineObserver> observer = std::make_shared<nb::PipelineObserver>();
  Watch() {
    observer->frame = [this](const std::string& ref, nb::Clock::time_point t, std::span<const uint8_t> rgb, int w, int h) {
      std::lock_guard lock(mu);
      frames[ref]++;
      if (onFrame) onFrame(t, rgb, w, h);
    };
    observer->detector = [this](const std::string&, nb::Clock::time_point) {
      std::lock_guard lock(mu);
      runs++;
    };
    observer->child = [this](const std::string& ref, pid_t p) {
      std::lock_guard lock(mu);
      child[ref] = p;
    };
  }
  std::map<std::string, int> counts() {
    std::lock_guard lock(mu);
    return frames;
  }
};

struct Bridge {
  std::unique_ptr<nbtest::Harness> h;
  bool ok = false;
  Bridge(std::shared_ptr<nb::Detector> det, std::shared_ptr<const nb::PipelineObserver> observer,
         int maxDevices = 4) {
    nbtest::HarnessOptions o;
    o.fakeProbe = false;
    o.manualDevice = true;
    o.pipeline = std::move(observer);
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
    ok = true;
  }
  ~Bridge() {
    h->mgr->Shutdown();
  }
};

void overhead(std::shared_ptr<nb::Detector> det) {
  nbtest::RTSPCamera cam({.width = 1920, .height = 1080, .fps = 10, .images = {image("coco_000000000785.jpg")}});
  if (!cam.ok()) {
    std::printf("overhead: RTSP test camera unavailable: %s\n", cam.error().c_str());
    return;
  }
  Watch w;
  Bridge b(det, w.observer);
  auto ref = b.h->add(cam.url());
  if (!nbtest::eventually([&] { return w.counts()[ref] >= 8; }, 40s)) {
    std::printf("overhead: no frames\n");
    return;
  }
  pid_t child;
  {
    std::lock_guard lock(w.mu);
    child = w.child[ref];
  }
  const int secs = 20;
  double s0 = selfCPU(), c0 = childCPU(child), t0cpu = cameraThreadsCPU();
  int f0 = w.counts()[ref], r0 = w.runs;
  auto t0 = steady_clock::now();
  std::this_thread::sleep_for(seconds(secs));
  double s1 = selfCPU(), c1 = childCPU(child), t1cpu = cameraThreadsCPU();
  int f1 = w.counts()[ref], r1 = w.runs;
  double wall = duration<double>(steady_clock::now() - t0).count();
  double bridge = (t1cpu - t0cpu) / wall * 100, ff = (c1 - c0) / wall * 100;
  double process = (s1 - s0) / wall * 100;
  std::printf("\n1. per-camera overhead, still 1080p scene at 4 fps (%d s)\n", secs);
  std::printf("   %-34s %8s\n", "", "value");
  std::printf("   %-34s %7.2f%%\n", "bridge threads CPU (of one core)", bridge);
  std::printf("   %-34s %7.2f%%\n", "ffmpeg child CPU (of one core)", ff);
  std::printf("   %-34s %7.2f%%\n", "whole process CPU (of one core)", process);
  std::printf("   %-34s %7.2f%%   (goal <= 5%%)\n", "bridge / ffmpeg", ff > 0 ? bridge / ff * 100 : 0.0);
  std::printf("   %-34s %8.2f\n", "frames per second read", double(f1 - f0) / wall);
  std::printf("   %-34s %8d\n", "detector runs", r1 - r0);
  if (std::getenv("NB_BENCH_THREADS")) {
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      double c = statCPU((e.path() / "stat").string());
      if (c > 0) std::printf("   task %s cpu %.2fs\n", e.path().filename().c_str(), c);
    }
  }
}

void capacity(std::shared_ptr<nb::Detector> det, int maxCams) {
  // One test camera per bridge camera, all started before the bridge is
  // held to two cores, so their encoders run on the other cores.
  std::vector<std::unique_ptr<nbtest::RTSPCamera>> cams;
  for (int i = 0; i < maxCams; i++) {
    cams.push_back(std::make_unique<nbtest::RTSPCamera>(nbtest::RTSPCamera::Options{
        .width = 1920, .height = 1080, .fps = 10, .images = {image("coco_000000000632.jpg")}}));
    if (!cams.back()->ok()) {
      std::printf("capacity: RTSP test camera unavailable: %s\n", cams.back()->error().c_str());
      return;
    }
  }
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
    for (auto& e : std::filesystem::directory_iterator("/proc/self/task")) {
      ::sched_setaffinity(std::stoi(e.path().filename().string()), sizeof set, &set);
    }
  };
  std::printf("\n2. capacity: 1080p cameras at 10 fps, detection at 4 fps, bridge and ffmpeg on 2 cores, 10 s per step\n");
  std::printf("   %8s %12s %12s %10s\n", "cameras", "min fps", "mean fps", "keeps up");
  int best = 0;
  Watch w;
  Bridge b(det, w.observer, maxCams + 1);
  pin(two);
  std::vector<std::string> refs;
  for (int n = 2; n <= maxCams; n += 2) {
    while (int(refs.size()) < n) {
      // Sixteen test cameras starting their encoders at once can leave the
      // first probe unanswered: try an address up to three times.
      std::string ref;
      for (int attempt = 0; attempt < 3 && ref.empty(); attempt++) {
        nb::CameraConfig c;
        c.Name = "Camera " + std::to_string(refs.size() + 1);
        c.Brand = "Generic";
        c.MainURL = cams[refs.size()]->url();
        if (auto r = b.h->mgr->AddCamera(nb::background(), c)) {
          ref = b.h->mgr->State().Cameras.back().Ref;
        } else {
          std::printf("   adding camera %zu: %s%s\n", refs.size() + 1, r.error().message().c_str(),
                      attempt < 2 ? ", trying again" : "");
        }
      }
      if (ref.empty()) break;
      refs.push_back(ref);
      pin(two);  // threads started meanwhile
    }
    nbtest::eventually(
        [&] {
          auto c = w.counts();
          return std::all_of(refs.begin(), refs.end(), [&](auto& r) { return c[r] >= 4; });
        },
        40s);
    std::this_thread::sleep_for(2s);
    auto c0 = w.counts();
    auto t0 = steady_clock::now();
    std::this_thread::sleep_for(10s);
    auto c1 = w.counts();
    double wall = duration<double>(steady_clock::now() - t0).count();
    double mn = 1e9, sum = 0;
    for (auto& r : refs) {
      double fps = double(c1[r] - c0[r]) / wall;
      mn = std::min(mn, fps);
      sum += fps;
    }
    bool keeps = mn >= 4 * 0.9;
    std::printf("   %8d %12.2f %12.2f %10s\n", n, mn, sum / double(n), keeps ? "yes" : "no");
    if (!keeps) break;
    best = n;
  }
  std::printf("   largest count that kept up: %d of %d tried (goal >= 8)\n", best, maxCams);
  pin(all);
}

void latency(std::shared_ptr<nb::Detector> det) {
  // One detector run on a 640x480 frame, for the goal.
  double runMs = 0;
  {
    std::ifstream f(image("coco_000000001000.jpg"), std::ios::binary);
    std::string s((std::istreambuf_iterator<char>(f)), {});
    auto pic = nb::DecodePicture(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
    if (pic) {
      std::vector<double> ms;
      for (int i = 0; i < 10; i++) {
        auto t0 = steady_clock::now();
        (void)det->Detect(pic->rgb, pic->width, pic->height, 0.4);
        ms.push_back(duration<double, std::milli>(steady_clock::now() - t0).count());
      }
      std::sort(ms.begin(), ms.end());
      runMs = ms[ms.size() / 2];
    }
  }
  std::printf("\n3. event latency: people appear (empty picture, then people) -> event at the simulator\n");
  std::printf("   %6s %14s\n", "round", "latency ms");
  std::vector<double> all;
  for (int round = 0; round < 3; round++) {
    nbtest::RTSPCamera cam({.width = 640,
                            .height = 480,
                            .fps = 10,
                            .images = {image("coco_000000000632.jpg"), image("coco_000000001000.jpg")},
                            .switchSeconds = 7});
    if (!cam.ok()) {
      std::printf("latency: RTSP test camera unavailable: %s\n", cam.error().c_str());
      return;
    }
    Watch w;
    std::mutex mu;
    double base = -1;
    std::optional<nb::Clock::time_point> appeared;
    w.onFrame = [&](nb::Clock::time_point t, std::span<const uint8_t> rgb, int, int) {
      double sum = 0;
      for (size_t i = 0; i < rgb.size(); i += 97) sum += rgb[i];
      double mean = sum / double(rgb.size() / 97 + 1);
      std::lock_guard lock(mu);
      if (base < 0) base = mean;
      if (!appeared && std::abs(mean - base) > 8) appeared = t;
    };
    Bridge b(det, w.observer);
    b.h->add(cam.url());
    if (!b.h->sim->waitEvents(1, 40s)) {
      std::printf("   %6d %14s\n", round + 1, "no event");
      continue;
    }
    auto req = b.h->sim->requests(nbtest::Endpoint::PostEvent);
    std::lock_guard lock(mu);
    if (!appeared || req.empty()) continue;
    double ms = duration<double, std::milli>(req[0].at - *appeared).count();
    all.push_back(ms);
    std::printf("   %6d %14.0f\n", round + 1, ms);
  }
  std::sort(all.begin(), all.end());
  if (!all.empty()) {
    std::printf("   median %.0f ms; one detector run (640x480) %.0f ms; goal <= %.0f ms\n", all[all.size() / 2], runMs,
                1500 + runMs);
  }
}

}  // namespace

int main(int argc, char** argv) {
  int maxCams = argc > 1 ? std::atoi(argv[1]) : 10;
  std::string parts = argc > 2 ? argv[2] : "olc";  // overhead, latency, capacity
  nb::logCapture([](std::string_view) {});  // the bridge's own log would drown the table
  auto det = nb::NewDetector((nbtest::sharedDir() / "models" / "yolox_nano.onnx").string(), 2);
  if (!det) {
    std::printf("detector unavailable: %s\n", det.error().message().c_str());
    return 1;
  }
  std::printf("pipeline benchmark (%ld processors)\n", ::sysconf(_SC_NPROCESSORS_ONLN));
  if (parts.find('o') != std::string::npos) overhead(*det);
  if (parts.find('l') != std::string::npos) latency(*det);
  if (parts.find('c') != std::string::npos) capacity(*det, maxCams);
  nb::logCapture(nullptr);
  return 0;
}
