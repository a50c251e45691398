// The ffmpeg runner and the probe, measured:
//   - starting and reaping a child (the spawner thread's round trip);
//   - Probe against the RTSP test camera (time to a StreamInfo);
//   - picture latency of the detection reader: the camera stamps the wall
//     clock into each frame; the reader (the detection loop's ffmpeg
//     arguments) gets RGB frames; latency = arrival - stamp; also for a
//     camera with a password, whose address comes through the list;
//   - the detection child on a 1080p25 camera (H.264 Main, a key picture
//     every 2 s, about 2-3 Mbit/s), still scene and scene with motion: its
//     processor time, memory (PSS and RSS from /proc/<pid>/smaps_rollup)
//     and threads, for the arguments the bridge uses now and, side by side
//     in the same run on the same stream, the ones it used before, a
//     416x234 output and key pictures only.
// Run: build/bench_ffmpeg [seconds of latency sampling, default 10]
// Besides the report it prints machine-readable lines for scripts/bench.sh:
//   RESULT <name> <value> <unit> <goal>   (goal "-": for information)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "context.h"
#include "ffmpeg.h"
#include "paths.h"
#include "pipeline.h"
#include "probe.h"
#include "rtsp_server.h"
#include "sys.h"

using namespace nb;
using namespace std::chrono;

namespace {

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size() - 1) + 0.5))];
}

void spawnBench() {
  const int n = 200;
  std::vector<double> us;
  for (int i = 0; i < n; i++) {
    auto t0 = steady_clock::now();
    auto p = sys::Process::start({.program = "/bin/true"});
    if (!p) {
      std::printf("spawn: %s\n", p.error().message().c_str());
      return;
    }
    p->wait();
    us.push_back(double(duration_cast<microseconds>(steady_clock::now() - t0).count()));
  }
  std::printf("spawn+reap /bin/true: median %.0f us, p90 %.0f us (n=%d)\n", percentile(us, 0.5),
              percentile(us, 0.9), n);
  std::printf("RESULT spawn_us %.0f us -\n", percentile(us, 0.5));
}

void probeBench(const nbtest::RTSPCamera& cam) {
  std::vector<double> ms;
  for (int i = 0; i < 5; i++) {
    auto t0 = steady_clock::now();
    auto r = Probe(background(), cam.url());
    ms.push_back(double(duration_cast<milliseconds>(steady_clock::now() - t0).count()));
    if (!r) std::printf("probe: %s\n", r.error().message().c_str());
  }
  std::printf("Probe (640x480 H.264, 1 s GOP): median %.0f ms, max %.0f ms (n=5)\n", percentile(ms, 0.5),
              percentile(ms, 1));
  std::printf("RESULT probe_ms %.0f ms -\n", percentile(ms, 0.5));
}

// `address`: the camera's, with credentials when it asks for them (then
// the child reads it from its descriptor 3, as every camera child does).
void latencyBench(const std::string& address, int seconds, const std::string& filter, const char* key) {
  const int w = 640, h = 480;
  auto args = rtspInput(address);
  args.insert(args.end(), {"-an", "-vf", filter, "-pix_fmt", "rgb24", "-f", "rawvideo", "pipe:1"});
  auto [ctx, cancel] = withTimeout(background(), std::chrono::seconds(seconds + 5));
  ffmpegCmd cmd(ctx, args);
  tail errs;
  auto out = cmd.stdoutPipe();
  cmd.setStderr(errs);
  if (!out || !cmd.start()) {
    std::printf("latency: cannot start ffmpeg\n");
    return;
  }
  trackChild(cmd);
  std::vector<uint8_t> frame(size_t(w) * h * 3);
  std::vector<double> ms;
  auto end = steady_clock::now() + std::chrono::seconds(seconds);
  while (steady_clock::now() < end) {
    size_t got = 0;
    while (got < frame.size()) {
      ssize_t r = ::read(out->get(), frame.data() + got, frame.size() - got);
      if (r <= 0) break;
      got += size_t(r);
    }
    if (got < frame.size()) break;
    uint32_t now = uint32_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    if (auto stamp = nbtest::readClockStamp(frame.data(), w, h)) {
      uint32_t lat = now - *stamp;
      if (lat < 60000) ms.push_back(lat);
    }
  }
  cancel();
  // Ended by cancel() just above, so its exit status says nothing; the wait
  // reaps it and hands over the last of its error output.
  (void)cmd.wait();
  if (ms.empty()) {
    std::printf("latency: no frames (%s)\n", errs.String().c_str());
    return;
  }
  // The first frames wait for a key frame and the probe buffers; skip them.
  if (ms.size() > 10) ms.erase(ms.begin(), ms.begin() + 5);
  std::printf("picture latency camera->RGB frame (-vf %s, TCP): median %.0f ms, p90 %.0f ms (n=%zu)\n",
              filter.c_str(), percentile(ms, 0.5), percentile(ms, 0.9), ms.size());
  std::printf("RESULT %s %.0f ms -\n", key, percentile(ms, 0.5));
}

double procCPU(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string st((std::istreambuf_iterator<char>(f)), {});
  auto close = st.rfind(')');
  if (close == std::string::npos) return 0;
  unsigned long long ut = 0, stime = 0;
  // After ") ": state, then 10 fields, then utime and stime.
  if (std::sscanf(st.c_str() + close + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &stime) != 2)
    return 0;
  return double(ut + stime) / double(::sysconf(_SC_CLK_TCK));
}

double smapsMB(pid_t pid, const char* key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/smaps_rollup");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with(key)) return std::atof(line.c_str() + std::strlen(key)) / 1024;
  return 0;
}

// One detection child reading a camera, its frames read and dropped.
struct Child {
  std::string name;
  std::unique_ptr<ffmpegCmd> cmd;
  tail errs;
  std::thread reader;
  double cpu0 = 0;
};

std::vector<std::string> beforeArgs(const std::string& url) {
  auto a = rtspInput(url);
  for (const char* s : {"-an", "-vf", "fps=4.0,scale=960:540", "-pix_fmt", "rgb24", "-f", "rawvideo", "pipe:1"})
    a.emplace_back(s);
  return a;
}

std::vector<std::string> keyFramesArgs(const std::string& url) {
  auto a = detectArgs(url, 4, 960, 540);
  a.insert(std::find(a.begin(), a.end(), "-i"), {"-skip_frame", "nokey"});
  return a;
}

void childBench(int seconds) {
  const auto img = [](const char* n) { return (nbtest::sharedDir() / "images" / n).string(); };
  auto o = nbtest::RTSPCamera::mainStreamLike({img("coco_000000000632.jpg")}, 5);
  nbtest::RTSPCamera still(o);
  o.images.push_back(img("coco_000000001000.jpg"));
  o.switchSeconds = 4;
  nbtest::RTSPCamera motion(o);
  if (!still.ok() || !motion.ok()) {
    std::printf("detection child: RTSP test camera unavailable\n");
    return;
  }
  struct Variant {
    const char* key;
    const char* label;
    std::vector<std::string> (*args)(const std::string&);
  };
  const Variant variants[] = {
      {"now", "the bridge's arguments (960x540)", [](const std::string& u) { return detectArgs(u, 4, 960, 540); }},
      {"before", "before: default threads and scaler", beforeArgs},
      {"640", "the bridge's, 640x360 output", [](const std::string& u) { return detectArgs(u, 4, 640, 360); }},
      {"416", "the bridge's, 416x234 output", [](const std::string& u) { return detectArgs(u, 4, 416, 234); }},
      {"nokey", "the bridge's, key pictures only", keyFramesArgs},
  };
  auto [ctx, cancel] = withTimeout(background(), std::chrono::seconds(seconds + 30));
  std::vector<std::unique_ptr<Child>> kids;
  for (auto* cam : {&still, &motion}) {
    int mount = 0;
    for (auto& v : variants) {
      auto c = std::make_unique<Child>();
      c->name = std::string(cam == &still ? "still " : "motion ") + v.key;
      c->cmd = std::make_unique<ffmpegCmd>(ctx, v.args(cam->url(mount++)));
      auto out = c->cmd->stdoutPipe();
      c->cmd->setStderr(c->errs);
      if (!out || !c->cmd->start()) {
        std::printf("detection child: cannot start ffmpeg\n");
        cancel();
        return;
      }
      trackChild(*c->cmd);
      c->reader = std::thread([fd = std::make_shared<Fd>(std::move(*out))] {
        std::vector<char> buf(1 << 16);
        while (::read(fd->get(), buf.data(), buf.size()) > 0) {
        }
      });
      kids.push_back(std::move(c));
    }
  }
  std::this_thread::sleep_for(std::chrono::seconds(4));  // connected and decoding
  for (auto& c : kids) c->cpu0 = procCPU(c->cmd->pid());
  auto t0 = steady_clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double wall = duration<double>(steady_clock::now() - t0).count();
  std::printf("\ndetection child on 1080p25 H.264 Main (2 s GOP), %d s, all children at once\n", seconds);
  std::printf("   %-16s %10s %9s %9s %8s\n", "child", "cpu/core", "PSS MB", "RSS MB", "threads");
  std::map<std::string, double> cpu, pss;
  for (auto& c : kids) {
    const pid_t p = c->cmd->pid();
    const double core = (procCPU(p) - c->cpu0) / wall;
    const double ps = smapsMB(p, "Pss:"), rs = smapsMB(p, "Rss:");
    size_t threads = 0;
    std::error_code ec;
    for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec))
      threads++;
    std::printf("   %-16s %10.3f %9.1f %9.1f %8zu%s\n", c->name.c_str(), core, ps, rs, threads,
                c->errs.String().empty() ? "" : (" (" + c->errs.String() + ")").c_str());
    cpu[c->name] = core;
    pss[c->name] = ps;
  }
  cancel();
  for (auto& c : kids) {
    (void)c->cmd->wait();
    c->reader.join();
  }
  std::printf("RESULT child_still_core %.3f core <=0.14\n", cpu["still now"]);
  std::printf("RESULT child_motion_core %.3f core <=0.14\n", cpu["motion now"]);
  std::printf("RESULT child_pss_mb %.1f MB <=20\n", pss["still now"]);
  std::printf("RESULT child_before_still_core %.3f core -\n", cpu["still before"]);
  std::printf("RESULT child_before_pss_mb %.1f MB -\n", pss["still before"]);
  if (cpu["still before"] > 0)
    std::printf("RESULT child_now_before_pct %.1f %% -\n", cpu["still now"] / cpu["still before"] * 100);
  std::printf("RESULT child_640_still_core %.3f core -\n", cpu["still 640"]);
  std::printf("RESULT child_640_pss_mb %.1f MB -\n", pss["still 640"]);
  std::printf("RESULT child_416_still_core %.3f core -\n", cpu["still 416"]);
  std::printf("RESULT child_416_pss_mb %.1f MB -\n", pss["still 416"]);
  std::printf("RESULT child_nokey_still_core %.3f core -\n", cpu["still nokey"]);
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  std::printf("ffmpeg: %s\n", ffmpegLocation().c_str());
  spawnBench();
  nbtest::RTSPCamera cam({.width = 640, .height = 480, .fps = 15, .clock = true});
  if (!cam.ok()) {
    std::printf("RTSP test camera unavailable: %s\n", cam.error().c_str());
    return 0;
  }
  probeBench(cam);
  latencyBench(cam.url(), seconds, "fps=5.0,scale=640:480", "reader_latency_ms");  // the detection reader
  latencyBench(cam.url(), seconds, "scale=640:480", "decode_latency_ms");           // every frame, for comparison
  // The detection reader of a camera with a password: the address comes
  // through the list on descriptor 3 (ffmpeg.h, hideInputAddress).
  nbtest::RTSPCamera locked({.user = "admin", .password = "pw", .width = 640, .height = 480, .fps = 15, .clock = true});
  if (locked.ok()) {
    latencyBench(locked.url("admin", "pw"), seconds, "fps=5.0,scale=640:480", "reader_latency_credentials_ms");
  }
  childBench(std::max(seconds, 8));
  return 0;
}
