// The ffmpeg runner and the probe, measured:
//   - starting and reaping a child (the spawner thread's round trip);
//   - Probe against the RTSP test camera (time to a StreamInfo);
//   - picture latency of the detection reader: the camera stamps the wall
//     clock into each frame; the reader (the detection loop's ffmpeg
//     arguments) gets RGB frames; latency = arrival - stamp; also for a
//     camera with a password, whose address comes through the list.
// Run: build/bench_ffmpeg [seconds of latency sampling, default 10]
// Besides the report it prints machine-readable lines for scripts/bench.sh:
//   RESULT <name> <value> <unit> <goal>   (goal "-": for information)
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "context.h"
#include "ffmpeg.h"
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
  return 0;
}
