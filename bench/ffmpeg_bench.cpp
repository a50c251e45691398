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
//     in the same run on the same stream, the ones it used before (default
//     decoder threads and scaler; the raw output with its default threads),
//     640x360 and 416x234 output, key pictures only, the loop filter
//     skipped and "-flags2 fast";
//   - whether the detector finds the same objects with the loop filter
//     skipped: a recorded stretch of the motion scene and a stream of
//     people panned across, decoded both ways picture by picture and the
//     detector run on both, against the change between two pictures 0.2 s
//     apart;
//   - the live view's child on the same kind of camera (1080p25 in,
//     1280x720 I420 out, every picture read whole as the live encoder
//     reads it): processor time, PSS, RSS, threads and the pictures'
//     latency (the camera stamps the wall clock into each), for the
//     bridge's arguments and, side by side on the same stream, default
//     threads on the decoder, the raw output or both (before), two slice
//     threads decoding and "-filter_threads 1"; three rounds, the ranges
//     and the load average printed.
// Run: build/bench_ffmpeg [seconds of latency sampling, default 10] [child | agree | live: that part alone]
// Besides the report it prints machine-readable lines for scripts/bench.sh:
//   RESULT <name> <value> <unit> <goal>   (goal "-": for information)
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "context.h"
#include "detect.h"
#include "ffmpeg.h"
#include "live.h"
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

// The bridge's arguments with `opts` added before the input (decoder
// options).
std::vector<std::string> withDecoder(const std::string& url, std::initializer_list<const char*> opts) {
  auto a = detectArgs(url, 4, 960, 540);
  a.insert(std::find(a.begin(), a.end(), "-i"), opts.begin(), opts.end());
  return a;
}

std::vector<std::string> keyFramesArgs(const std::string& url) { return withDecoder(url, {"-skip_frame", "nokey"}); }

// Before the raw output got one thread: it then kept one (and a frame
// copy) per processor.
std::vector<std::string> outputThreadsArgs(const std::string& url) {
  auto a = detectArgs(url, 4, 960, 540);
  auto pix = std::find(a.begin(), a.end(), "rgb24");
  if (pix != a.end() && pix + 1 != a.end() && pix[1] == "-threads") a.erase(pix + 1, pix + 3);
  return a;
}

void childBench(int seconds) {
  const auto img = [](const char* n) { return (nbtest::sharedDir() / "images" / n).string(); };
  auto o = nbtest::RTSPCamera::mainStreamLike({img("coco_000000000632.jpg")}, 8);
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
      {"outthreads", "the bridge's, raw output with default threads", outputThreadsArgs},
      {"noloop", "the bridge's, loop filter skipped",
       [](const std::string& u) { return withDecoder(u, {"-skip_loop_filter", "all"}); }},
      {"fast", "the bridge's, -flags2 fast", [](const std::string& u) { return withDecoder(u, {"-flags2", "fast"}); }},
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
  std::map<std::string, size_t> threadCount;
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
    threadCount[c->name] = threads;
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
  std::printf("RESULT child_outthreads_still_core %.3f core -\n", cpu["still outthreads"]);
  std::printf("RESULT child_outthreads_pss_mb %.1f MB -\n", pss["still outthreads"]);
  std::printf("RESULT child_outthreads_threads %zu threads -\n", threadCount["still outthreads"]);
  std::printf("RESULT child_threads %zu threads -\n", threadCount["still now"]);
  std::printf("RESULT child_noloop_still_core %.3f core -\n", cpu["still noloop"]);
  std::printf("RESULT child_noloop_motion_core %.3f core -\n", cpu["motion noloop"]);
  std::printf("RESULT child_fast_still_core %.3f core -\n", cpu["still fast"]);
}


// ---- the loop filter skipped: does the detector see the same? -------------

// A stream of `seconds` recorded from `address` as it comes (no decoding).
// Stream copy starts at the first key picture, so picture n of the file is
// n % gop into its group.
bool recordStream(const std::string& address, const std::string& file, int seconds) {
  auto a = rtspInput(address, InputStart::Whole);
  a.insert(a.end(), {"-t", std::to_string(seconds), "-an", "-c", "copy", "-y", file});
  auto [ctx, cancel] = withTimeout(background(), std::chrono::seconds(seconds + 30));
  ffmpegCmd cmd(ctx, a);
  tail errs;
  cmd.setStderr(errs);
  if (!cmd.start() || !cmd.wait()) {
    std::printf("agreement: cannot record %s (%s)\n", address.c_str(), errs.String().c_str());
    return false;
  }
  return true;
}

// A 1080p25 stream in which the people move: `image` enlarged and panned
// across at 2.4 pixels a picture, with sensor-like noise, encoded as a
// camera does (H.264 Main, a key picture every 2 s, 3 Mbit/s). Motion
// inside a group is where a decoder without the loop filter drifts most.
bool panningStream(const std::string& image, const std::string& file, int seconds) {
  std::vector<std::string> a = {"-loop", "1", "-framerate", "25", "-i", image, "-t", std::to_string(seconds),
                                "-vf",
                                "scale=2880:2160,crop=1920:1080:x=min(t*60\\,iw-1920):y=(ih-1080)/2,"
                                "noise=alls=8:allf=t,format=yuv420p",
                                "-c:v", "libx264", "-profile:v", "main", "-preset", "veryfast", "-tune", "zerolatency",
                                "-g", "50", "-keyint_min", "50", "-sc_threshold", "0", "-b:v", "3M", "-maxrate", "3M",
                                "-bufsize", "3M", "-y", file};
  auto [ctx, cancel] = withTimeout(background(), std::chrono::seconds(120));
  ffmpegCmd cmd(ctx, a);
  tail errs;
  cmd.setStderr(errs);
  if (!cmd.start() || !cmd.wait()) {
    std::printf("agreement: cannot encode the panning stream (%s)\n", errs.String().c_str());
    return false;
  }
  return true;
}

constexpr int kGop = 50;  // pictures per group of both streams (2 s at 25 a second)

// The pictures of `file` the comparison looks at, decoded as the detection
// child decodes (one thread, the area scaler to 960x540, rgb24) with
// `decoder` options added: every 5th picture and the last of each group.
std::unique_ptr<ffmpegCmd> decodeChild(const Ctx& ctx, const std::string& file, std::vector<std::string> decoder,
                                       Fd& out) {
  std::vector<std::string> a = {"-threads", "1"};
  a.insert(a.end(), decoder.begin(), decoder.end());
  a.insert(a.end(), {"-i", file, "-an", "-filter_threads", "1", "-vf",
                        "select=not(mod(n\\,5))+eq(mod(n\\," + std::to_string(kGop) + ")\\," +
                            std::to_string(kGop - 1) + "),scale=960:540:flags=area",
                        "-fps_mode", "passthrough", "-pix_fmt", "rgb24", "-threads", "1", "-f", "rawvideo", "pipe:1"});
  auto cmd = std::make_unique<ffmpegCmd>(ctx, a);
  auto o = cmd->stdoutPipe();
  if (!o || !cmd->start()) return nullptr;
  out = std::move(*o);
  return cmd;
}

bool readWhole(int fd, std::vector<uint8_t>& buf) {
  size_t got = 0;
  while (got < buf.size()) {
    ssize_t r = ::read(fd, buf.data() + got, buf.size() - got);
    if (r <= 0) return false;
    got += size_t(r);
  }
  return true;
}

// How far two detection lists of one picture are apart: objects of one
// that the other lacks (matched by label, best IoU first), the smallest
// IoU and the largest score change of the matched ones.
struct Agreement {
  int frames = 0, framesDiffer = 0, unmatched = 0, matched = 0;
  double minIoU = 1, maxScoreDiff = 0;
  void add(const std::vector<Detection>& a, const std::vector<Detection>& b, double minScore) {
    auto keep = [&](const std::vector<Detection>& v) {
      std::vector<Detection> k;
      for (auto& d : v)
        if (d.Score >= minScore) k.push_back(d);
      return k;
    };
    auto ka = keep(a), kb = keep(b);
    auto box = [](const Detection& d) { return DetectBox{0, d.Score, d.X, d.Y, d.X + d.W, d.Y + d.H}; };
    std::vector<bool> used(kb.size());
    int miss = 0;
    for (auto& d : ka) {
      int best = -1;
      double bestIoU = 0;
      for (size_t j = 0; j < kb.size(); j++) {
        if (used[j] || kb[j].Label != d.Label) continue;
        double v = iou(box(d), box(kb[j]));
        if (v > bestIoU) bestIoU = v, best = int(j);
      }
      if (best < 0 || bestIoU < 0.5) {
        miss++;
        continue;
      }
      used[size_t(best)] = true;
      matched++;
      minIoU = std::min(minIoU, bestIoU);
      maxScoreDiff = std::max(maxScoreDiff, std::abs(d.Score - kb[size_t(best)].Score));
    }
    for (bool u : used) miss += u ? 0 : 1;
    frames++;
    unmatched += miss;
    framesDiffer += miss > 0 ? 1 : 0;
  }
};

// One stream decoded with the loop filter and without it, picture by
// picture; the detector run on both. For scale: the same comparison
// between a picture and the one compared 5 pictures (0.2 s) later, both
// with the loop filter, which is the change the detector sees anyway
// between two of its runs.
void agreementOn(const char* name, const char* key, const std::string& file, Detector& det) {
  auto [ctx, cancel] = withTimeout(background(), std::chrono::seconds(300));
  Fd refOut, altOut;
  auto ref = decodeChild(ctx, file, {}, refOut);
  auto alt = decodeChild(ctx, file, {"-skip_loop_filter", "all"}, altOut);
  if (!ref || !alt) {
    std::printf("agreement: cannot start ffmpeg\n");
    return;
  }
  const int w = 960, h = 540;
  const double thresholds[] = {0.24, 0.48};  // the lowest the bridge asks for, and its default
  Agreement skip[2], late[2], neighbour[2];
  std::vector<uint8_t> a(size_t(w) * h * 3), b(a.size());
  std::vector<Detection> prev;
  for (int i = 0;; i++) {
    if (!readWhole(refOut.get(), a) || !readWhole(altOut.get(), b)) break;
    // Selected pictures: 0, 5, ..., 45, 49 of each group (11 a group).
    const int pos = (i % 11) == 10 ? kGop - 1 : (i % 11) * 5;
    auto da = det.Detect(a, w, h, 0.2), db = det.Detect(b, w, h, 0.2);
    if (!da || !db) {
      std::printf("agreement: detect: %s\n", (!da ? da.error() : db.error()).message().c_str());
      return;
    }
    for (int t = 0; t < 2; t++) {
      skip[t].add(*da, *db, thresholds[t]);
      if (pos >= 40) late[t].add(*da, *db, thresholds[t]);
      if (pos != 0 && pos != kGop - 1) neighbour[t].add(prev, *da, thresholds[t]);
    }
    prev = *da;
  }
  cancel();
  (void)ref->wait();
  (void)alt->wait();
  std::printf("\n-skip_loop_filter all against the full decoder, %s: %d pictures (%d late in a group, 40-49)\n", name,
              skip[0].frames, late[0].frames);
  std::printf("   %-34s %9s %14s %10s %9s %11s\n", "", "min score", "pictures apart", "unmatched", "min IoU",
              "max dScore");
  for (int t = 0; t < 2; t++) {
    const std::pair<const char*, Agreement*> rows[] = {
        {"loop filter skipped, all", &skip[t]},
        {"loop filter skipped, late in group", &late[t]},
        {"reference: the picture 0.2 s later", &neighbour[t]}};
    for (auto& [label, g] : rows)
      std::printf("   %-34s %9.2f %8d of %3d %10d %9.3f %11.3f\n", label, thresholds[t], g->framesDiffer, g->frames,
                  g->unmatched, g->matched ? g->minIoU : 0.0, g->maxScoreDiff);
  }
  std::printf("RESULT agree_%s_frames_differ %d pictures -\n", key, skip[1].framesDiffer);
  std::printf("RESULT agree_%s_low_frames_differ %d pictures -\n", key, skip[0].framesDiffer);
  std::printf("RESULT agree_%s_min_iou %.3f - -\n", key, skip[0].matched ? skip[0].minIoU : 0.0);
  std::printf("RESULT agree_%s_max_dscore %.3f - -\n", key, skip[0].maxScoreDiff);
  std::printf("RESULT agree_%s_neighbour_frames_differ %d pictures -\n", key, neighbour[1].framesDiffer);
}

void agreementBench(int seconds) {
  const auto img = [](const char* n) { return (nbtest::sharedDir() / "images" / n).string(); };
  auto det = NewDetector((nbtest::sharedDir() / "models" / "yolox_nano.onnx").string(), 1);
  if (!det) {
    std::printf("agreement: detector unavailable: %s\n", det.error().message().c_str());
    return;
  }
  auto o = nbtest::RTSPCamera::mainStreamLike({img("coco_000000000632.jpg"), img("coco_000000001000.jpg")}, 1);
  o.switchSeconds = 4;
  nbtest::RTSPCamera motion(o);
  const auto dir = std::filesystem::temp_directory_path();
  const std::string rec = (dir / ("nb-bench-motion-" + std::to_string(::getpid()) + ".mkv")).string();
  const std::string pan = (dir / ("nb-bench-pan-" + std::to_string(::getpid()) + ".mkv")).string();
  if (motion.ok() && recordStream(motion.url(), rec, seconds))
    agreementOn("the motion scene (room and people, switching every 4 s)", "motion", rec, **det);
  motion.stop();
  if (panningStream(img("coco_000000001000.jpg"), pan, seconds))
    agreementOn("people panned across (2.4 pixels a picture)", "pan", pan, **det);
  std::filesystem::remove(rec);
  std::filesystem::remove(pan);
}

// ---- the live view's child: threads, memory, processor, latency ----------

// The live child's arguments (live.cpp) for a 1280x720 picture, with the
// decoder's "-threads 1" replaced by `decoder` and, unless `outputOne`, the
// raw output's "-threads 1" left out (its default threads).
std::vector<std::string> liveWith(const std::string& url, std::vector<std::string> decoder, bool outputOne) {
  auto a = liveDecoderArgs(url, {1280, 720, 1400});
  auto in = std::find(a.begin(), a.end(), "-i");
  if (in - a.begin() >= 2 && in[-2] == "-threads") in = a.erase(in - 2, in);
  in = a.insert(in, decoder.begin(), decoder.end()) + std::ssize(decoder);
  auto out = std::find(in, a.end(), "-threads");
  if (!outputOne && out != a.end()) a.erase(out, out + 2);
  return a;
}

// The clock stamp of an I420 picture: the camera's strip read from its
// luma plane (the same places readClockStamp reads in RGB).
std::optional<uint32_t> lumaClockStamp(const uint8_t* y, int width, int height) {
  if (width < 64 || height < 32) return std::nullopt;
  const int row = std::max(1, height / 32);
  uint32_t v = 0;
  for (int i = 0; i < 32; i++) v = (v << 1) | (y[size_t(row) * size_t(width) + size_t((i + 0.5) * width / 32)] >= 128);
  return v;
}

struct LiveChild {
  std::string key;
  std::unique_ptr<ffmpegCmd> cmd;
  tail errs;
  std::thread reader;
  std::mutex mu;
  std::vector<double> latency;  // ms, pictures read while sampling
  std::atomic<bool> sampling{false};
  double cpu0 = 0;
};

double loadAverage() {
  std::ifstream f("/proc/loadavg");
  double l = -1;
  f >> l;
  return l;
}

// One live child's figures in one round.
struct LiveFigures {
  double core, pss, rss, latency;
  size_t threads;
};

// Every variant at once, each on its own mount of one 1080p25 camera, each
// child's pictures read whole as the live encoder reads them; `rounds`
// times, each sampled for `seconds`.
void liveChildBench(int seconds, int rounds) {
  const auto img = [](const char* n) { return (nbtest::sharedDir() / "images" / n).string(); };
  struct Variant {
    const char* key;
    const char* label;
    std::vector<std::string> decoder;
    bool outputOne;
    bool filterOne = false;
  };
  const std::vector<Variant> variants = {
      {"now", "the bridge's: 1 decoder, 1 output thread", {"-threads", "1"}, true},
      {"before", "before: default threads", {}, false},
      {"outthreads", "output with default threads", {"-threads", "1"}, false},
      {"decthreads", "decoder with default threads", {}, true},
      {"dec2slice", "decoder on 2 slice threads", {"-threads", "2", "-thread_type", "slice"}, true},
      {"filter1", "the bridge's and -filter_threads 1", {"-threads", "1"}, true, true},
  };
  auto o = nbtest::RTSPCamera::mainStreamLike({img("coco_000000000632.jpg")}, int(variants.size()));
  o.clock = true;
  nbtest::RTSPCamera cam(o);
  if (!cam.ok()) {
    std::printf("live child: RTSP test camera unavailable: %s\n", cam.error().c_str());
    return;
  }
  std::map<std::string, std::vector<LiveFigures>> all;
  std::vector<double> loads;
  const size_t pictureBytes = 1280 * 720 * 3 / 2;
  for (int round = 0; round < rounds; round++) {
    auto [ctx, cancel] = withTimeout(background(), std::chrono::seconds(seconds + 30));
    std::vector<std::unique_ptr<LiveChild>> kids;
    int mount = 0;
    for (auto& v : variants) {
      auto c = std::make_unique<LiveChild>();
      c->key = v.key;
      auto args = liveWith(cam.url(mount++), v.decoder, v.outputOne);
      if (v.filterOne) args.insert(std::find(args.begin(), args.end(), "-vf"), {"-filter_threads", "1"});
      c->cmd = std::make_unique<ffmpegCmd>(ctx, args);
      auto out = c->cmd->stdoutPipe();
      c->cmd->setStderr(c->errs);
      if (!out || !c->cmd->start()) {
        std::printf("live child: cannot start ffmpeg\n");
        cancel();
        return;
      }
      trackChild(*c->cmd);
      c->reader = std::thread([c = c.get(), fd = std::make_shared<Fd>(std::move(*out)), pictureBytes] {
        std::vector<uint8_t> pic(pictureBytes);
        while (readFrame(fd->get(), pic, Clock::time_point::max(), nullptr)) {
          const auto now = uint32_t(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
          if (!c->sampling.load()) continue;
          if (auto s = lumaClockStamp(pic.data(), 1280, 720); s && now - *s < 60000) {
            std::lock_guard lk(c->mu);
            c->latency.push_back(double(now - *s));
          }
        }
      });
      kids.push_back(std::move(c));
    }
    std::this_thread::sleep_for(std::chrono::seconds(4));  // connected and decoding
    for (auto& c : kids) {
      c->cpu0 = procCPU(c->cmd->pid());
      c->sampling = true;
    }
    auto t0 = steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
    const double wall = duration<double>(steady_clock::now() - t0).count();
    loads.push_back(loadAverage());
    for (auto& c : kids) {
      const pid_t p = c->cmd->pid();
      size_t threads = 0;
      std::error_code ec;
      for ([[maybe_unused]] auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(p) + "/task", ec))
        threads++;
      std::lock_guard lk(c->mu);
      all[c->key].push_back({(procCPU(p) - c->cpu0) / wall, smapsMB(p, "Pss:"), smapsMB(p, "Rss:"),
                             percentile(c->latency, 0.5), threads});
      if (!c->errs.String().empty()) std::printf("   %s: %s\n", c->key.c_str(), c->errs.String().c_str());
    }
    cancel();
    for (auto& c : kids) {
      (void)c->cmd->wait();
      c->reader.join();
    }
  }
  auto range = [](const std::vector<LiveFigures>& v, auto field) {
    double lo = 1e18, hi = -1e18;
    for (auto& f : v) lo = std::min(lo, double(f.*field)), hi = std::max(hi, double(f.*field));
    return std::pair{lo, hi};
  };
  std::printf("\nlive child on 1080p25 H.264 Main to 1280x720 I420, %d rounds of %d s, all variants at once;"
              " load average %.1f-%.1f\n",
              rounds, seconds, *std::min_element(loads.begin(), loads.end()),
              *std::max_element(loads.begin(), loads.end()));
  std::printf("   %-40s %13s %11s %11s %9s %15s\n", "child", "cpu/core", "PSS MB", "RSS MB", "threads",
              "latency ms med");
  for (auto& v : variants) {
    auto& f = all[v.key];
    auto [c0, c1] = range(f, &LiveFigures::core);
    auto [p0, p1] = range(f, &LiveFigures::pss);
    auto [r0, r1] = range(f, &LiveFigures::rss);
    auto [t0, t1] = range(f, &LiveFigures::threads);
    auto [l0, l1] = range(f, &LiveFigures::latency);
    std::printf("   %-40s %6.3f-%-6.3f %5.1f-%-5.1f %5.1f-%-5.1f %4.0f-%-4.0f %7.0f-%-7.0f\n", v.label, c0, c1, p0, p1,
                r0, r1, t0, t1, l0, l1);
  }
  // The table's figures: the worst round of each.
  auto worst = [&](const char* key, auto field) { return range(all[key], field).second; };
  for (const char* k : {"now", "before"}) {
    std::printf("RESULT live_child_%s_core %.3f core -\n", k, worst(k, &LiveFigures::core));
    std::printf("RESULT live_child_%s_pss_mb %.1f MB -\n", k, worst(k, &LiveFigures::pss));
    std::printf("RESULT live_child_%s_threads %.0f threads -\n", k, worst(k, &LiveFigures::threads));
    std::printf("RESULT live_child_%s_latency_ms %.0f ms -\n", k, worst(k, &LiveFigures::latency));
  }
  std::printf("RESULT live_child_outthreads_latency_ms %.0f ms -\n", worst("outthreads", &LiveFigures::latency));
  std::printf("RESULT live_child_decthreads_threads %.0f threads -\n", worst("decthreads", &LiveFigures::threads));
}

}  // namespace

int main(int argc, char** argv) {
  int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 10;
  const std::string parts = argc > 2 ? argv[2] : "";
  std::printf("ffmpeg: %s\n", ffmpegLocation().c_str());
  if (parts == "child" || parts == "agree" || parts == "live") {  // one part alone
    if (parts == "child") childBench(std::max(seconds, 8));
    else if (parts == "live") liveChildBench(std::max(seconds, 8), 3);
    else agreementBench(std::max(2 * seconds, 16));
    return 0;
  }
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
  agreementBench(std::max(2 * seconds, 16));
  liveChildBench(std::max(seconds, 8), 3);
  return 0;
}
