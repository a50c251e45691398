// Live view benchmark: a LiveKit server on loopback, the RTSP test camera
// stamping the wall clock into every frame (1280x720, 15 fps), the live loop,
// and the LiveKit Python SDK as the viewer reading the stamp back.
//
// Reports, over several rounds (3 unless the first argument says otherwise):
//   - first frame after joining, cold (nobody watched: the viewer's arrival
//     starts the encoder) and warm (a second viewer joins while the first
//     one watches: it waits for a key picture);
//   - glass-to-glass latency through the bridge (receive time - stamp) and
//     of a direct ffmpeg decode of the camera, and their difference, the
//     latency the bridge adds;
//   - processor time of the bridge process and of its encoder while publishing.
//
// Goals: first frame within 1.0 s of joining cold and 0.5 s warm (the
// slowest round counts); added latency under 300 ms median.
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
// The raw output on one thread, as the bridge's child has it: with its
// default threads ffmpeg hands each picture on some 75 ms later.
std::vector<double> directLatencies(const std::string& url, int frames) {
  std::vector<double> out;
  auto args = nb::rtspInput(url);
  for (const char* a : {"-an", "-f", "rawvideo", "-pix_fmt", "rgb24", "-threads", "1", "pipe:1"}) args.emplace_back(a);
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

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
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
  int viewers = 0, joins = 0;
  nb::LiveHost h;
  h.token = [&](const nb::Ctx&) -> nb::Result<nb::LiveJoin> {
    return nb::LiveJoin{srv.url(), nbtest::liveKitToken("bridge-bench", "bench")};
  };
  h.liveURL = [&] { return cam.url(); };
  h.info = [] { return nb::StreamInfo{"h264", 1280, 720, 15}; };
  h.viewers = [&] { std::lock_guard lk(mu); return viewers; };
  double seenAt = 0;  // wall time (s) the bridge first counted a viewer in this round
  h.setViewers = [&](int n) {
    std::lock_guard lk(mu);
    if (seenAt == 0 && n > 0) seenAt = nowMs() / 1000;
    viewers = n;
  };
  h.setLive = [](bool) {};
  double sendingAt = 0;  // wall time (s) of the round's "live: sending" line
  h.log = [&](const std::string& l) {
    nb::logLine("[bench] " + l);
    std::lock_guard lk(mu);
    if (sendingAt == 0 && l.starts_with("live: sending")) sendingAt = nowMs() / 1000;
    if (l == "live room joined") ++joins;
  };
  // Rounds follow each other sooner with a short grace period; what a
  // viewer sees first does not depend on it.
  h.timing.grace = std::chrono::milliseconds(1000);
  auto [ctx, cancel] = nb::withCancel(nb::background());
  std::thread loop([&] { nb::liveLoop(ctx, h); });
  auto joinsNow = [&] { std::lock_guard lk(mu); return joins; };
  // The bridge sits in the room with nobody watching (and its track ready).
  auto idle = [&](int wantJoins) {
    for (auto until = std::chrono::steady_clock::now() + 30s; std::chrono::steady_clock::now() < until;
         std::this_thread::sleep_for(50ms))
      if (joinsNow() >= wantJoins) break;
    std::this_thread::sleep_for(2s);
  };
  idle(1);

  std::printf("live view benchmark (1280x720 at 15 fps in, 1280x720 at 1400 kbit/s out), %d rounds\n", rounds);

  std::vector<double> colds, warms, announced, all;
  double cpuBridge = -1, cpuEncoder = -1;
  for (int round = 0; round < rounds; ++round) {
    {
      std::lock_guard lk(mu);
      seenAt = sendingAt = 0;
    }
    int joinsBefore = joinsNow();
    // The first round also samples the processor time in the middle of the
    // viewing, once the encoder runs steadily.
    const bool sample = round == 0;
    std::thread sampler([&] {
      if (!sample) return;
      std::this_thread::sleep_for(4s);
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
    Result cold, warm;
    // Cold: nobody watched. Warm: a second viewer joins while the first one
    // watches, well after the first one's key pictures.
    std::thread first([&] { cold = watch(srv.url(), "halvo-view-a" + std::to_string(round), sample ? 16 : 10); });
    std::this_thread::sleep_for(4s + std::chrono::milliseconds(333 * round));
    warm = watch(srv.url(), "halvo-view-b" + std::to_string(round), 5);
    first.join();
    sampler.join();
    double seen, sending;
    {
      std::lock_guard lk(mu);
      seen = seenAt, sending = sendingAt;
    }
    double ann = seen > 0 && cold.connectedAt > 0 ? seen - cold.connectedAt : -1.0;
    std::printf("round %d: first frame cold %.2f s, warm %.2f s; viewer noticed after %.2f s, encoder started "
                "after %.2f s\n",
                round + 1, cold.firstFrameS, warm.firstFrameS, ann,
                sending > 0 && cold.connectedAt > 0 ? sending - cold.connectedAt : -1.0);
    colds.push_back(cold.firstFrameS);
    warms.push_back(warm.firstFrameS);
    announced.push_back(ann);
    all.insert(all.end(), cold.latencies.begin(), cold.latencies.end());
    all.insert(all.end(), warm.latencies.begin(), warm.latencies.end());
    // The publisher stops after the grace period and the bridge joins again.
    if (round + 1 < rounds) idle(joinsBefore + 1);
  }
  cancel();
  loop.join();
  auto direct = directLatencies(cam.url(), 15 * 12);

  // A round that measured nothing (-1) counts as the worst.
  auto worst = [](const std::vector<double>& v) {
    double w = 0;
    for (double x : v) w = x < 0 ? 1e9 : std::max(w, x);
    return v.empty() || w >= 1e9 ? -1.0 : w;
  };
  std::printf("first frame after joining, cold       : median %.2f s, worst %.2f s (goal 1.0 s)\n", median(colds),
              worst(colds));
  double lastNoticed = announced.empty() ? -1.0 : *std::max_element(announced.begin(), announced.end());
  std::printf("  the bridge noticed the viewer after : median %.2f s, worst %.2f s (before the viewer's own join\n"
              "                                        completes: negative)\n",
              median(announced), lastNoticed);
  std::printf("first frame after joining, warm       : median %.2f s, worst %.2f s (goal 0.5 s)\n", median(warms),
              worst(warms));
  std::printf("glass-to-glass via bridge + LiveKit   : median %.0f ms, p90 %.0f ms (%zu frames)\n", median(all),
              pct(all, 0.9), all.size());
  std::printf("glass-to-glass, direct ffmpeg decode  : median %.0f ms, p90 %.0f ms (%zu frames)\n", median(direct),
              pct(direct, 0.9), direct.size());
  std::printf("latency added by the bridge path      : median %.0f ms (goal < 300 ms)\n", median(all) - median(direct));
  std::printf("processor while publishing            : bridge process %.1f%%, ffmpeg encoder %.1f%% (of one core)\n",
              cpuBridge, cpuEncoder);
  std::printf("RESULT live_first_frame_cold_s %.2f s <=1.0\n", worst(colds));
  std::printf("RESULT live_first_frame_cold_median_s %.2f s -\n", median(colds));
  std::printf("RESULT live_viewer_announced_s %.2f s -\n", lastNoticed);
  std::vector<double> bridgePart;
  for (size_t i = 0; i < colds.size(); ++i)
    bridgePart.push_back(colds[i] >= 0 ? colds[i] - std::max(0.0, announced[i]) : -1.0);
  std::printf("RESULT live_first_frame_cold_bridge_s %.2f s -\n", worst(bridgePart));
  std::printf("RESULT live_first_frame_warm_s %.2f s <=0.5\n", worst(warms));
  std::printf("RESULT live_first_frame_warm_median_s %.2f s -\n", median(warms));
  std::printf("RESULT live_glass_to_glass_ms %.0f ms -\n", median(all));
  std::printf("RESULT live_direct_decode_ms %.0f ms -\n", median(direct));
  std::printf("RESULT live_added_latency_ms %.0f ms <300\n",
              all.empty() || direct.empty() ? -1.0 : median(all) - median(direct));
  std::printf("RESULT live_cpu_bridge_pct %.1f %% -\n", cpuBridge);
  std::printf("RESULT live_cpu_encoder_pct %.1f %% -\n", cpuEncoder);
  return 0;
}
