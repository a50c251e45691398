// Detection engine figures on a 960 × 540 frame (the largest the detection
// loop feeds): the bare model run against the whole Detect (preparation +
// run + decoding) on the same pool-sized session, the preparation and decoding
// alone, and Motion::Update.
//
// Then the processor time of one detector run when runs are spaced as the
// detection loop spaces them (one every 250 ms here, the time between runs
// counted too, so threads that spin after a run are paid for): the bridge's
// detector (a run nobody waits behind takes its single-threaded session),
// a detector with the pool-sized session only, its pool sleeping between
// runs (before) or spinning as the runtime does by default (before that),
// and a detector of one thread, all against a bare single-threaded session
// run.
//
// Then eight callers, as eight cameras with motion: each calls Detect every
// 500 ms from its own random start (processor time per run, and the share
// of runs that found a queue behind them and took the pool), and each calls it
// back to back (runs per second: the burst capacity, which the pool is
// kept for); the bridge's detector side by side with the pool-only one.
//
// Goals: Detect within 3 % of the bare run; Motion::Update under 5 µs; a
// spaced detector run at most 1.2 x the processor time of a bare
// single-threaded run; the burst capacity not below the pool-only
// detector's.
//
// Besides the table it prints machine-readable lines for scripts/bench.sh:
//   RESULT <name> <value> <unit> <goal>
// (goal "-" when the figure is for information).
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <random>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <fstream>
#include <iterator>
#include <vector>

#include "detect.h"
#include "motion.h"
#include "paths.h"
#include "picture.h"

using namespace nb;
using Clock = std::chrono::steady_clock;

namespace {

double us(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double processCPU() {
  rusage ru{};
  ::getrusage(RUSAGE_SELF, &ru);
  return double(ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) + double(ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) / 1e6;
}

// The process's resident set (VmRSS), in MB.
double residentMB() {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line))
    if (line.starts_with("VmRSS:")) return std::atof(line.c_str() + 6) / 1024;
  return 0;
}

struct Spaced {
  double cpuMs = 0, wallMs = 0;
};

// `n` calls of `once` one every `gap`, after two unspaced warm-up calls:
// the process's processor time per call (gaps included) and the median
// wall time of a call.
template <class F>
Spaced spacedRuns(int n, std::chrono::milliseconds gap, F once) {
  once();
  once();
  std::this_thread::sleep_for(gap);
  std::vector<double> wall;
  const double c0 = processCPU();
  for (int i = 0; i < n; i++) {
    auto t0 = Clock::now();
    once();
    wall.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    std::this_thread::sleep_until(t0 + gap);
  }
  const double c1 = processCPU();
  std::sort(wall.begin(), wall.end());
  return {(c1 - c0) * 1000 / n, wall[wall.size() / 2]};
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// dog.jpg resized (nearest neighbour) to 960 × 540, or a pattern without it.
std::vector<uint8_t> frame960() {
  const int W = 960, H = 540;
  std::vector<uint8_t> f(size_t(W) * H * 3);
  std::ifstream in(nbtest::sharedDir() / "images" / "dog.jpg", std::ios::binary);
  std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto pic = DecodePicture(bytes);
  for (int y = 0; y < H; y++)
    for (int x = 0; x < W; x++)
      for (int c = 0; c < 3; c++)
        f[(size_t(y) * W + x) * 3 + c] =
            pic ? pic->rgb[(size_t(y * pic->height / H) * pic->width + size_t(x * pic->width / W)) * 3 + c]
                : uint8_t(x * 3 + y * 5 + c * 50);
  return f;
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(5, std::atoi(argv[1])) : 40;
  const int threads = DetectorThreads();
  const int W = 960, H = 540;
  auto frame = frame960();
  std::printf("detection engine, %dx%d frame, %d threads, %d runs each\n\n", W, H, threads, runs);
  std::printf("%-34s %12s %12s %12s\n", "step", "median", "mean", "best");

  auto row = [](const char* name, const std::vector<double>& v) {
    double mean = 0;
    for (double x : v) mean += x;
    mean /= double(v.size());
    const double best = *std::min_element(v.begin(), v.end());
    const char* f = best < 100 ? "%-34s %10.2fus %10.2fus %10.2fus\n" : "%-34s %10.0fus %10.0fus %10.0fus\n";
    std::printf(f, name, median(v), mean, best);
  };

  // Motion::Update (no runtime needed).
  {
    Motion m;
    auto other = frame;
    for (auto& b : other) b = uint8_t(b + 40);
    m.Update(frame, W, H);
    const int n = 4000;
    std::vector<double> per;
    for (int rep = 0; rep < 50; rep++) {
      auto t0 = Clock::now();
      double sink = 0;
      for (int i = 0; i < n; i++) sink += m.Update(i & 1 ? other : frame, W, H);
      per.push_back(us(Clock::now() - t0) / n);
      if (sink < 0) std::puts("");
    }
    row("Motion::Update", per);
    std::printf("RESULT motion_update_us %.3f us <5\n", median(per));
  }

  const auto modelPath = (nbtest::sharedDir() / "models" / "yolox_nano.onnx").string();
  // Memory of the second session: the growth of the resident set when a
  // single-threaded session is made and run beside a pool-sized one that
  // has run (the runtime library is loaded by then).
  double singleSessionMB = -1;
  {
    std::vector<float> in(kDetectInputLen);
    prepareInput(frame.data(), W, H, in.data());
    static constexpr int64_t kShape[] = {1, 3, kDetectInput, kDetectInput};
    auto p = newORTSession(modelPath, "images", "output", threads);
    if (p && (*p)->run(in, kShape)) {
      const double r0 = residentMB();
      auto o = newORTSession(modelPath, "images", "output", 1);
      if (o && (*o)->run(in, kShape)) singleSessionMB = residentMB() - r0;
    }
  }
  // Detect's own cost (preparation, decoding) against the bare run of the
  // same session: a detector on the pool-sized session alone, so that both
  // run with the same threads whoever waits.
  auto poolSess = newORTSession(modelPath, "images", "output", threads);
  auto bare = newORTSession(modelPath, "images", "output", threads);
  if (!poolSess || !bare) {
    std::printf("\ndetector not available: %s\n", (!poolSess ? poolSess.error() : bare.error()).message().c_str());
    return 0;
  }
  auto det = std::make_shared<Detector>(*poolSess);
  poolSess->reset();

  // The bare run reads an input prepared once, like Detect's own buffer.
  std::vector<float> input(kDetectInputLen);
  const double scale = prepareInput(frame.data(), W, H, input.data());
  static constexpr int64_t kShape[] = {1, 3, kDetectInput, kDetectInput};

  for (int i = 0; i < 3; i++) {  // warm-up: the first runs plan memory
    (void)(*bare)->run(input, kShape);
    (void)det->Detect(frame, W, H, 0.3);
  }

  // Each session has its own pool of intra-op threads, which spin for a
  // while after a run; runs of the two kinds are therefore timed in
  // alternating blocks (the first run of each block not counted), never
  // back to back, so neither pays for the other's spinning threads.
  std::vector<double> tRun, tDetect, tPrep, tDecode;
  OrtOutput last;
  const int blocks = 4, perBlock = std::max(2, runs / blocks) + 1;
  for (int blk = 0; blk < blocks; blk++) {
    for (int i = 0; i < perBlock; i++) {
      auto t0 = Clock::now();
      auto out = (*bare)->run(input, kShape);
      if (!out) return std::printf("run failed: %s\n", out.error().message().c_str()), 1;
      if (i > 0) tRun.push_back(us(Clock::now() - t0));
      last = std::move(*out);
    }
    for (int i = 0; i < perBlock; i++) {
      auto t0 = Clock::now();
      auto res = det->Detect(frame, W, H, 0.3);
      if (!res) return std::printf("detect failed: %s\n", res.error().message().c_str()), 1;
      if (i > 0) tDetect.push_back(us(Clock::now() - t0));
    }
  }
  for (int i = 0; i < runs * 10; i++) {
    auto t0 = Clock::now();
    prepareInput(frame.data(), W, H, input.data(), true);  // as Detect does for a same-size frame
    auto t1 = Clock::now();
    auto d = decodeYOLOX(last.values, last.shape[1], W, H, scale, 0.3);
    auto t2 = Clock::now();
    tPrep.push_back(us(t1 - t0));
    tDecode.push_back(us(t2 - t1));
  }
  row("session run (bare)", tRun);
  row("Detect (prepare + run + decode)", tDetect);
  row("  prepareInput alone", tPrep);
  row("  decodeYOLOX alone", tDecode);

  const double mRun = median(tRun), mDet = median(tDetect);
  std::printf("\noverhead of Detect over the bare run: %+.2f %% (medians; goal <= 3 %%)\n",
              (mDet - mRun) / mRun * 100);
  std::printf("preparation + decoding alone:         %.2f %% of the bare run\n",
              (median(tPrep) + median(tDecode)) / mRun * 100);
  std::printf("RESULT detect_overhead_pct %.2f %% <=3\n", (mDet - mRun) / mRun * 100);
  // Best runs, for a loaded machine where medians carry other programs' load.
  std::printf("RESULT detect_overhead_best_pct %.2f %% -\n",
              (*std::min_element(tDetect.begin(), tDetect.end()) / *std::min_element(tRun.begin(), tRun.end()) - 1) *
                  100);
  std::printf("RESULT detect_run_ms %.2f ms -\n", mRun / 1000);
  std::printf("RESULT detect_threads %d threads -\n", threads);
  if (singleSessionMB >= 0) {
    std::printf("memory of the single-threaded session beside the pool's: +%.1f MB resident\n", singleSessionMB);
    std::printf("RESULT detect_single_session_rss_mb %.1f MB -\n", singleSessionMB);
  }

  // Spaced runs. Sessions are made one at a time and dropped before the
  // next, so no idle pool of another variant shares the measurement.
  const auto gap = std::chrono::milliseconds(250);
  const int spacedN = std::clamp(runs / 2, 8, 40);
  // The bridge's detector, or one whose every run takes the pool-sized session.
  auto bridgeDetector = [&]() -> std::shared_ptr<Detector> {
    auto d = NewDetector(modelPath, threads);
    return d ? *d : nullptr;
  };
  auto poolDetector = [&](OrtPoolWait wait) -> std::shared_ptr<Detector> {
    auto sess = newORTSession(modelPath, "images", "output", threads, wait);
    return sess ? std::make_shared<Detector>(*sess) : nullptr;
  };
  auto spacedDetect = [&](const std::shared_ptr<Detector>& d) -> Spaced {
    if (!d) return {-1, -1};
    return spacedRuns(spacedN, gap, [&] { (void)d->Detect(frame, W, H, 0.3); });
  };
  Spaced bare1;
  {
    det.reset();
    bare->reset();
    auto one = newORTSession(modelPath, "images", "output", 1);
    if (one) bare1 = spacedRuns(spacedN, gap, [&] { (void)(*one)->run(input, kShape); });
  }
  const Spaced now = spacedDetect(bridgeDetector());
  const Spaced pool = spacedDetect(poolDetector(OrtPoolWait::Sleep));
  const Spaced spin = spacedDetect(poolDetector(OrtPoolWait::Spin));
  Spaced single;
  if (auto d = NewDetector(modelPath, 1)) single = spacedDetect(*d);
  std::printf("\nspaced runs (one every %lld ms, %d runs; processor time per run, gaps included)\n",
              static_cast<long long>(gap.count()), spacedN);
  std::printf("%-52s %10s %10s %8s\n", "variant", "cpu/run", "wall/run", "x bare");
  auto line = [&](const char* name, const Spaced& s) {
    std::printf("%-52s %8.1fms %8.1fms %8.2f\n", name, s.cpuMs, s.wallMs, bare1.cpuMs > 0 ? s.cpuMs / bare1.cpuMs : 0);
  };
  line("bare session run, 1 thread (reference)", bare1);
  char label[96];
  std::snprintf(label, sizeof label, "Detect, the bridge's (%d-thread pool + 1 thread)", threads);
  line(label, now);
  std::snprintf(label, sizeof label, "Detect, %d-thread pool only, sleeps (before)", threads);
  line(label, pool);
  std::snprintf(label, sizeof label, "Detect, %d-thread pool only, spins (before that)", threads);
  line(label, spin);
  line("Detect, 1 thread", single);
  if (bare1.cpuMs > 0 && now.cpuMs > 0) {
    std::printf("RESULT detect_cpu_ratio %.2f x <=1.2\n", now.cpuMs / bare1.cpuMs);
    std::printf("RESULT detect_cpu_pool_ratio %.2f x -\n", pool.cpuMs / bare1.cpuMs);
    std::printf("RESULT detect_cpu_spin_ratio %.2f x -\n", spin.cpuMs / bare1.cpuMs);
    std::printf("RESULT detect_cpu_run_ms %.1f ms -\n", now.cpuMs);
    std::printf("RESULT detect_cpu_bare1_ms %.1f ms -\n", bare1.cpuMs);
    std::printf("RESULT detect_wall_run_ms %.1f ms -\n", now.wallMs);
    std::printf("RESULT detect_wall_pool_ms %.1f ms -\n", pool.wallMs);
    std::printf("RESULT detect_wall_1thread_ms %.1f ms -\n", single.wallMs);
  }

  // Eight callers on one detector.
  constexpr int kCallers = 8;
  struct Callers {
    double cpuMs = -1;       // processor time per run
    double runsPerS = -1;
    double poolPct = -1;     // runs that took the pool-sized session
  };
  // Every caller runs `perCaller` times, starting at a random point of the
  // first `every` and then once per `every` (zero: back to back).
  auto callers = [&](const std::shared_ptr<Detector>& d, int perCaller, std::chrono::milliseconds every) -> Callers {
    if (!d) return {};
    (void)d->Detect(frame, W, H, 0.3);
    std::this_thread::sleep_for(gap);
    const DetectorRuns r0 = d->Runs();
    std::mt19937 rng(7);
    std::vector<Clock::duration> phase;
    for (int c = 0; c < kCallers; c++)
      phase.push_back(every.count() ? std::chrono::microseconds(rng() % (every.count() * 1000)) : Clock::duration{});
    const double c0 = processCPU();
    const auto t0 = Clock::now();
    std::vector<std::thread> ts;
    for (int c = 0; c < kCallers; c++)
      ts.emplace_back([&, c] {
        auto at = t0 + phase[size_t(c)];
        for (int i = 0; i < perCaller; i++, at += every) {
          std::this_thread::sleep_until(at);
          (void)d->Detect(frame, W, H, 0.3);
        }
      });
    for (auto& t : ts) t.join();
    const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
    const double cpu = processCPU() - c0;
    const DetectorRuns r1 = d->Runs();
    const double n = double(kCallers) * perCaller;
    return {cpu * 1000 / n, n / secs, double(r1.pool - r0.pool) / n * 100};
  };
  // 2 runs per second per caller, as the detection loop runs with motion.
  const auto every = std::chrono::milliseconds(500);
  const int perCamera = std::clamp(runs / 16, 4, 12);
  const Callers camBridge = callers(bridgeDetector(), perCamera, every);
  const Callers camPool = callers(poolDetector(OrtPoolWait::Sleep), perCamera, every);
  // Back to back, alternating the two detectors three times; medians.
  const int perBurst = std::clamp(runs / 16, 3, 12);
  std::vector<double> burstBridge, burstPool;
  for (int rep = 0; rep < 3; rep++) {
    burstBridge.push_back(callers(bridgeDetector(), perBurst, {}).runsPerS);
    burstPool.push_back(callers(poolDetector(OrtPoolWait::Sleep), perBurst, {}).runsPerS);
  }
  std::printf("\n%d callers, %d runs each\n", kCallers, perCamera);
  std::printf("%-52s %10s %8s %8s %10s\n", "variant", "cpu/run", "x bare", "pool", "runs/s");
  auto callLine = [&](const char* name, const Callers& c) {
    std::printf("%-52s %8.1fms %8.2f %7.0f%% %10.1f\n", name, c.cpuMs, bare1.cpuMs > 0 ? c.cpuMs / bare1.cpuMs : 0,
                c.poolPct, c.runsPerS);
  };
  callLine("every 500 ms, the bridge's detector", camBridge);
  callLine("every 500 ms, pool only (before)", camPool);
  std::printf("%-52s %10s %8s %8s %10.1f\n", "back to back, the bridge's detector (median of 3)", "", "", "",
              median(burstBridge));
  std::printf("%-52s %10s %8s %8s %10.1f\n", "back to back, pool only (median of 3)", "", "", "", median(burstPool));
  if (bare1.cpuMs > 0 && camBridge.cpuMs > 0 && camPool.cpuMs > 0) {
    std::printf("RESULT detect_cameras8_cpu_ratio %.2f x -\n", camBridge.cpuMs / bare1.cpuMs);
    std::printf("RESULT detect_cameras8_pool_cpu_ratio %.2f x -\n", camPool.cpuMs / bare1.cpuMs);
    std::printf("RESULT detect_cameras8_pool_pct %.0f %% -\n", camBridge.poolPct);
  }
  if (median(burstPool) > 0) {
    std::printf("RESULT detect_burst_pct %.1f %% >=95\n", median(burstBridge) / median(burstPool) * 100);
    std::printf("RESULT detect_burst_runs_s %.1f runs/s -\n", median(burstBridge));
    std::printf("RESULT detect_burst_pool_runs_s %.1f runs/s -\n", median(burstPool));
  }
  return 0;
}
