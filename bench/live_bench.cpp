// Live view benchmark: a LiveKit server on loopback, the RTSP test camera
// stamping the wall clock into every frame (1280x720, 15 fps), the live loop,
// and the LiveKit Python SDK as the viewer reading the stamp back.
//
// Reports:
//   - first frame after joining, cold (the viewer's arrival starts the
//     publisher) and warm (a second viewer while the publisher runs);
//   - glass-to-glass latency through the bridge (receive time - stamp) and
//     of a direct ffmpeg decode of the camera, and their difference, the
//     latency the bridge adds;
//   - processor time of the bridge process and of its encoder while publishing.
//
// Goals: first frame within 2.0 s of joining; added latency under 300 ms median.
// Besides the report it prints machine-readable lines for scripts/bench.sh:
//   RESULT <name> <value> <unit> <goal>   (goal "-": for information; a value
//   of -1 means the figure could not be measured)
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include "testutil.h"
#include "ffmpeg.h"
#include "live.h"
#include "livekit_server.h"
#include "log.h"
#include "rtsp_server.h"

using namespace std::chrono_literals;

namespace {

double median(std::vector<double> v) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}
double pct(std::vector<double> v, double p) {
  if (v.empty()) return -1;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * v.size()))];
}

double nowMs() {
  return std::chrono::duration<double, std::milli>(std::chrono::system_clock::now().time_since_epoch()).count();
}

double latencyMs(double recvMs, uint32_t stamp) {
  uint32_t now32 = static_cast<uint32_t>(static_cast<uint64_t>(recvMs) & 0xffffffffu);
  return static_cast<double>(static_cast<uint32_t>(now32 - stamp)) + (recvMs - static_cast<double>(static_cast<uint64_t>(recvMs)));
}

// utime + stime in seconds of one process.
double cpuOf(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), {});
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream in(s.substr(close + 2));
  std::string tok;
  double ut = 0, st = 0;
  for (int i = 3; i <= 15 && in >> tok; ++i) {
    if (i == 14) ut = std::stod(tok);
    if (i == 15) st = std::stod(tok);
  }
  return (ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

using nbtest::ffmpegChildren;

struct Result {
  double connectedAt = 0;  // wall time (s) the viewer finished joining
  double firstFrameS = -1;
  std::vector<double> latencies;
  int frames = 0;
};

Result watch(const std::string& url, const std::string& identity, int seconds) {
  Result r;
  nbtest::LiveViewer v(url, nbtest::liveKitToken(identity, "bench"), seconds, true);
  // The viewer has "connected" once the room join completed; the first
  // frame is timed from there.
  v.wait();
  double connected = 0, first = 0;
  for (auto& j : v.lines()) {
    if (j["ev"] == "connected") connected = j["t"];
    if (j["ev"] == "frame") {
      ++r.frames;
      double t = j["t"];
      if (first == 0) first = t;
      if (j.contains("clock")) r.latencies.push_back(latencyMs(t * 1000, j["clock"].get<uint32_t>()));
    }
  }
  r.connectedAt = connected;
  if (connected > 0 && first > 0) r.firstFrameS = first - connected;
  return r;
}

// Latency of the camera decoded directly by ffmpeg (no bridge), same size.
std::vector<double> directLatencies(const std::string& url, int frames) {
  std::vector<double> out;
  auto args = nb::rtspInput(url);
  for (const char* a : {"-an", "-f", "rawvideo", "-pix_fmt", "rgb24", "pipe:1"}) args.emplace_back(a);
  nb::ffmpegCmd cmd(nb::background(), args);
  auto pipe = cmd.stdoutPipe();
  if (!pipe || !cmd.start()) return out;
  const size_t size = 1280 * 720 * 3;
  std::vector<uint8_t> buf(size);
  for (int n = 0; n < frames; ++n) {
    size_t got = 0;
    while (got < size) {
      ssize_t k = read(pipe->get(), buf.data() + got, size - got);
      if (k <= 0) return out;
      got += static_cast<size_t>(k);
    }
    double t = nowMs();
    if (auto s = nbtest::readClockStamp(buf.data(), 1280, 720); s && n >= 15) out.push_back(latencyMs(t, *s));
  }
  cmd.kill();
  return out;
}

}  // namespace

int main() {
  nbtest::LiveKitServer srv;
  if (!srv.available()) {
    std::fprintf(stderr, "skip: %s\n", srv.why().c_str());
    return 0;
  }
  nbtest::RTSPCamera::Options opt;
  opt.width = 1280;
  opt.height = 720;
  opt.fps = 15;
  opt.clock = true;
  nbtest::RTSPCamera cam(opt);
  if (!cam.ok()) {
    std::fprintf(stderr, "skip: %s\n", cam.error().c_str());
    return 0;
  }

  std::mutex mu;
  int viewers = 0;
  nb::LiveHost h;
  h.token = [&](const nb::Ctx&) -> nb::Result<nb::LiveJoin> {
    return nb::LiveJoin{srv.url(), nbtest::liveKitToken("bridge-bench", "bench")};
  };
  h.liveURL = [&] { return cam.url(); };
  h.info = [] { return nb::StreamInfo{"h264", 1280, 720, 15}; };
  h.viewers = [&] { std::lock_guard lk(mu); return viewers; };
  double seenAt = 0;  // wall time (s) the bridge first counted a viewer
  h.setViewers = [&](int n) {
    std::lock_guard lk(mu);
    if (seenAt == 0 && n > 0) seenAt = nowMs() / 1000;
    viewers = n;
  };
  h.setLive = [](bool) {};
  double sendingAt = 0;  // wall time (s) of the first "live: sending" line
  h.log = [&](const std::string& l) {
    nb::logLine("[bench] " + l);
    std::lock_guard lk(mu);
    if (sendingAt == 0 && l.starts_with("live: sending")) sendingAt = nowMs() / 1000;
  };
  auto [ctx, cancel] = nb::withCancel(nb::background());
  std::thread loop([&] { nb::liveLoop(ctx, h); });
  std::this_thread::sleep_for(3s);

  std::printf("live view benchmark (1280x720 at 15 fps in, 1280x720 at 1400 kbit/s out)\n");

  // Cold: the viewer's arrival starts the publisher. CPU is sampled in the
  // middle of the viewing, once the encoder runs steadily.
  double cpuBridge = -1, cpuEncoder = -1;
  std::thread sampler([&] {
    std::this_thread::sleep_for(10s);
    auto kids = ffmpegChildren();
    double b0 = cpuOf(getpid()), e0 = 0;
    for (auto p : kids) e0 += cpuOf(p);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(8s);
    double b1 = cpuOf(getpid()), e1 = 0;
    for (auto p : kids) e1 += cpuOf(p);
    double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpuBridge = 100 * (b1 - b0) / secs;
    cpuEncoder = 100 * (e1 - e0) / secs;
  });
  auto cold = watch(srv.url(), "halvo-view-1", 22);
  sampler.join();
  // Warm: a second viewer inside the grace period, publisher still running.
  auto warm = watch(srv.url(), "halvo-view-2", 8);
  cancel();
  loop.join();
  auto direct = directLatencies(cam.url(), 15 * 12);

  double announced = seenAt > 0 && cold.connectedAt > 0 ? seenAt - cold.connectedAt : -1.0;
  double bridgePart = announced >= 0 && cold.firstFrameS >= 0 ? cold.firstFrameS - announced : -1.0;
  std::printf("first frame after joining, cold start : %.2f s (goal 2.0 s)\n", cold.firstFrameS);
  std::printf("  of which: the server announces the viewer to the bridge: %.2f s\n", announced);
  std::printf("            (LiveKit batches a non-publishing participant's arrival, every 3 s)\n");
  std::printf("            track published and encoder started: %.2f s\n",
              sendingAt > 0 && seenAt > 0 ? sendingAt - seenAt : -1.0);
  std::printf("  viewer counted by the bridge -> first frame: %.2f s (goal 2.0 s)\n", bridgePart);
  std::printf("first frame after joining, warm       : %.2f s\n", warm.firstFrameS);
  std::vector<double> all = cold.latencies;
  all.insert(all.end(), warm.latencies.begin(), warm.latencies.end());
  std::printf("glass-to-glass via bridge + LiveKit   : median %.0f ms, p90 %.0f ms (%zu frames)\n", median(all),
              pct(all, 0.9), all.size());
  std::printf("glass-to-glass, direct ffmpeg decode  : median %.0f ms, p90 %.0f ms (%zu frames)\n", median(direct),
              pct(direct, 0.9), direct.size());
  std::printf("latency added by the bridge path      : median %.0f ms (goal < 300 ms)\n", median(all) - median(direct));
  std::printf("processor while publishing            : bridge process %.1f%%, ffmpeg encoder %.1f%% (of one core)\n",
              cpuBridge, cpuEncoder);
  std::printf("RESULT live_first_frame_cold_s %.2f s <=2.0\n", cold.firstFrameS);
  std::printf("RESULT live_first_frame_cold_bridge_s %.2f s <=2.0\n", bridgePart);
  std::printf("RESULT live_viewer_announced_s %.2f s -\n", announced);
  std::printf("RESULT live_first_frame_warm_s %.2f s <=2.0\n", warm.firstFrameS);
  std::printf("RESULT live_glass_to_glass_ms %.0f ms -\n", median(all));
  std::printf("RESULT live_direct_decode_ms %.0f ms -\n", median(direct));
  std::printf("RESULT live_added_latency_ms %.0f ms <300\n",
              all.empty() || direct.empty() ? -1.0 : median(all) - median(direct));
  std::printf("RESULT live_cpu_bridge_pct %.1f %% -\n", cpuBridge);
  std::printf("RESULT live_cpu_encoder_pct %.1f %% -\n", cpuEncoder);
  return 0;
}
