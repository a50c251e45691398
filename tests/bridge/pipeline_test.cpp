// The rules of the camera pipeline without a camera: frame size and rate,
// the ffmpeg arguments, the motion gate, reconnection delays, frame reads,
// the event decision on made-up detector results, snapshots and clip files;
// and the event post against the cloud simulator.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <turbojpeg.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <stdexcept>
#include <fstream>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "testutil.h"
#include "camera.h"
#include "log.h"
#include "manager_harness.h"
#include "paths.h"
#include "pipeline.h"
#include "rtsp_server.h"
#include "scoped_env.h"

using namespace std::chrono_literals;
using nb::Detection;

namespace {

TEST(PipelineRules, FrameSizeFilterAndArguments) {
  struct {
    int w, h, ew, eh;
  } sizes[] = {{1920, 1080, 960, 540}, {1280, 720, 960, 540}, {640, 480, 640, 480}, {704, 576, 660, 540}, {0, 0, 960, 540}};
  for (auto c : sizes) {
    EXPECT_EQ(nb::frameSize(c.w, c.h), (nb::Size{c.ew, c.eh})) << c.w << "x" << c.h;
  }
  struct {
    double fps;
    const char* filter;
  } rates[] = {{0, "fps=4.0,scale=960:540:flags=area"},   {12, "fps=4.0,scale=960:540:flags=area"},
               {-1, "fps=4.0,scale=960:540:flags=area"},  {2.5, "fps=2.5,scale=960:540:flags=area"},
               {10, "fps=10.0,scale=960:540:flags=area"}, {1, "fps=1.0,scale=960:540:flags=area"}};
  for (auto c : rates) EXPECT_EQ(nb::detectFilter(nb::effectiveFPS(c.fps), 960, 540), c.filter) << c.fps;

  EXPECT_EQ(nb::detectArgs("rtsp://u:p@127.0.0.1:8554/s", 4, 640, 480),
            (std::vector<std::string>{"-fflags", "nobuffer", "-flags", "low_delay", "-rtsp_transport", "tcp",
                                      "-timeout", "10000000", "-threads", "1", "-i", "rtsp://u:p@127.0.0.1:8554/s",
                                      "-an", "-filter_threads", "1", "-vf", "fps=4.0,scale=640:480:flags=area",
                                      "-pix_fmt", "rgb24", "-threads", "1", "-f", "rawvideo", "pipe:1"}));
  // The child gets the address with credentials on descriptor 3 (ffmpeg.h).
  nb::ffmpegCmd cmd(nb::background(), nb::detectArgs("rtsp://u:p@127.0.0.1:8554/s", 4, 640, 480));
  EXPECT_EQ(cmd.args(), (std::vector<std::string>{"-hide_banner", "-nostdin", "-loglevel", "error", "-fflags",
                                                  "nobuffer", "-flags", "low_delay", "-threads", "1",
                                                  "-protocol_whitelist", std::string(nb::kHiddenInputProtocols), "-f",
                                                  "concat", "-safe", "0", "-i", "/dev/fd/3", "-an", "-filter_threads",
                                                  "1", "-vf", "fps=4.0,scale=640:480:flags=area", "-pix_fmt", "rgb24",
                                                  "-threads", "1", "-f", "rawvideo", "pipe:1"}));
  EXPECT_EQ(nb::detectArgs("http://127.0.0.1/x", 2.5, 960, 540),
            (std::vector<std::string>{"-fflags", "nobuffer", "-flags", "low_delay", "-threads", "1", "-i",
                                      "http://127.0.0.1/x", "-an", "-filter_threads", "1", "-vf",
                                      "fps=2.5,scale=960:540:flags=area", "-pix_fmt", "rgb24", "-threads", "1",
                                      "-f", "rawvideo", "pipe:1"}));
  EXPECT_EQ(nb::clipArgs("rtsp://127.0.0.1/s", 960, 540, "/tmp/nadrel-clip-ab.mp4"),
            (std::vector<std::string>{"-rtsp_transport", "tcp",
                                      "-timeout", "10000000", "-i", "rtsp://127.0.0.1/s", "-t", "8", "-an", "-vf",
                                      "setpts=PTS-STARTPTS,scale=960:540", "-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main",
                                      "-pix_fmt", "yuv420p", "-crf", "28", "-maxrate", "1500k", "-bufsize", "3000k",
                                      "-movflags", "+faststart", "-y", "/tmp/nadrel-clip-ab.mp4"}));
}

TEST(PipelineRules, SensitivityAndRetryDelays) {
  struct {
    double in, used, threshold;
  } cases[] = {{0.2, 0.6, 0.48}, {0.95, 0.6, 0.48}, {0.5, 0.5, 0.4}, {0.3, 0.3, 0.24}, {0.9, 0.9, 0.72}, {0, 0.6, 0.48}};
  for (auto c : cases) {
    EXPECT_DOUBLE_EQ(nb::effectiveSensitivity(c.in), c.used) << c.in;
    EXPECT_NEAR(0.8 * nb::effectiveSensitivity(c.in), c.threshold, 1e-12) << c.in;
  }
  std::vector<std::string> seen;
  nb::Clock::duration d = nb::kFirstRetry;
  for (int i = 0; i < 8; i++) {
    seen.push_back(nb::fmtDuration(d));
    d = nb::nextRetryDelay(d);
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"3s", "6s", "12s", "24s", "48s", "1m36s", "1m36s", "1m36s"}));
}

TEST(PipelineRules, MotionGateAndDetectorSpacing) {
  const auto t0 = nb::Clock::now();
  nb::DetectGate still;
  for (int i = 0; i < 50; i++) {
    still.motion(t0 + i * 250ms, i == 0 ? 0 : 0.004);  // at the threshold is not motion
    EXPECT_FALSE(still.due(t0 + i * 250ms));
  }

  nb::DetectGate g;
  g.motion(t0, 0.01);
  ASSERT_TRUE(g.due(t0));
  g.run(t0);
  EXPECT_FALSE(g.due(t0 + 449ms));
  EXPECT_TRUE(g.due(t0 + 450ms));
  g.run(t0 + 450ms);
  // No more motion: it may run up to 3 s after the last motion, never later.
  EXPECT_TRUE(g.due(t0 + 3s));
  EXPECT_FALSE(g.due(t0 + 3s + 1ms));
  g.motion(t0 + 5s, 0.5);
  EXPECT_TRUE(g.due(t0 + 5s));
}

TEST(PipelineRules, FrameReadsWholeFramesAndTellsEOFFromACutFrame) {
  auto pipe = nb::sys::makePipe();
  ASSERT_TRUE(pipe.has_value());
  std::vector<uint8_t> buf(10);
  std::thread writer([w = pipe->write.get()] {
    for (int i = 0; i < 25; i++) {  // two frames and a half, in small pieces
      uint8_t b = uint8_t(i);
      ASSERT_EQ(::write(w, &b, 1), 1);
      std::this_thread::sleep_for(1ms);
    }
  });
  auto far = nb::Clock::now() + 10s;
  ASSERT_TRUE(nb::readFrame(pipe->read.get(), buf, far, nullptr));
  EXPECT_EQ(buf[9], 9);
  ASSERT_TRUE(nb::readFrame(pipe->read.get(), buf, far, nullptr));
  EXPECT_EQ(buf[0], 10);
  writer.join();
  pipe->write.reset();
  auto cut = nb::readFrame(pipe->read.get(), buf, far, nullptr);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message(), "unexpected EOF");
  auto eof = nb::readFrame(pipe->read.get(), buf, far, nullptr);
  ASSERT_FALSE(eof);
  EXPECT_EQ(eof.error().message(), "EOF");

  // The watchdog: no data before the deadline ends the writer, which closes the pipe.
  auto p2 = nb::sys::makePipe();
  ASSERT_TRUE(p2.has_value());
  int fired = 0;
  auto start = nb::Clock::now();
  auto r = nb::readFrame(p2->read.get(), buf, start + 100ms, [&] {
    fired++;
    p2->write.reset();
  });
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "EOF");
  EXPECT_EQ(fired, 1);
  EXPECT_GE(nb::Clock::now() - start, 100ms);
}

// ---- event decision --------------------------------------------------------------

Detection det(std::string kind, std::string label, double score, double x = 0.1, double y = 0.1, double w = 0.2,
              double h = 0.5) {
  return Detection{std::move(kind), std::move(label), score, x, y, w, h};
}

struct Decider {
  std::map<std::string, int> hits;
  std::map<std::string, nb::Clock::time_point> sent;
  nb::Settings settings{.Detect = {"person", "vehicle", "animal"}, .Sensitivity = 0.5, .Zones = {}, .Mode = ""};
  nb::Clock::time_point now = nb::Clock::now();

  // One detector run `step` after the previous one; the kinds of the events sent.
  std::vector<std::string> run(const std::vector<Detection>& d, bool armed = true, nb::Clock::duration step = 500ms) {
    now += step;
    std::vector<std::string> kinds;
    for (auto& e : nb::decideEvents({hits, sent}, d, 0.5, settings, armed, now)) kinds.push_back(e.kind);
    return kinds;
  }
};

using Kinds = std::vector<std::string>;

TEST(EventDecision, TwoConsecutiveRunsArmedAndCooldownPerKind) {
  Decider d;
  auto person = det("person", "person", 0.9);
  EXPECT_EQ(d.run({person}), Kinds{});
  EXPECT_EQ(d.run({}), Kinds{});  // a run without a person resets the count
  EXPECT_EQ(d.hits["person"], 0);
  EXPECT_EQ(d.run({person}), Kinds{});
  EXPECT_EQ(d.run({person}), Kinds{"person"});
  EXPECT_EQ(d.hits["person"], 2);  // not reset by the event
  // Cooldown: 61 s per kind; a car meanwhile has its own.
  auto car = det("vehicle", "car", 0.7);
  EXPECT_EQ(d.run({person, car}), Kinds{});
  EXPECT_EQ(d.run({person, car}), Kinds{"vehicle"});
  EXPECT_EQ(d.run({person}, true, 59s), Kinds{});
  EXPECT_EQ(d.run({person}, true, 1s), Kinds{"person"});  // 61 s after the first

  // Disarmed: nothing, but the count goes on; arming reports at the next run.
  Decider off;
  EXPECT_EQ(off.run({person}, false), Kinds{});
  EXPECT_EQ(off.run({person}, false), Kinds{});
  EXPECT_EQ(off.run({person}, false), Kinds{});
  EXPECT_EQ(off.hits["person"], 3);
  EXPECT_EQ(off.run({person}, true), Kinds{"person"});
}

TEST(EventDecision, BestDetectionScoresAndKinds) {
  Decider d;
  d.settings.Detect = {"person"};
  auto runs = [&](std::vector<Detection> ds) {
    d.run(ds);
    return nb::decideEvents({d.hits, d.sent}, ds, 0.5, d.settings, true, d.now + 500ms);
  };
  // Equal scores: the earlier stays best; a higher one wins; the dog is not wanted.
  auto ev = runs({det("person", "first", 0.8), det("person", "second", 0.8), det("animal", "dog", 0.99)});
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].best.Label, "first");
  EXPECT_EQ(ev[0].boxes.size(), 2u);
  EXPECT_FALSE(d.hits.contains("animal"));  // kinds not wanted never touch the count

  // A score equal to the sensitivity counts; one just below is a run without the kind.
  Decider e;
  EXPECT_EQ(e.run({det("person", "person", 0.5)}), Kinds{});
  EXPECT_EQ(e.run({det("person", "person", 0.5)}), Kinds{"person"});
  Decider f;
  EXPECT_EQ(f.run({det("person", "person", 0.5)}), Kinds{});
  EXPECT_EQ(f.run({det("person", "person", 0.4999)}), Kinds{});
  EXPECT_EQ(f.hits["person"], 0);
  EXPECT_EQ(f.run({det("person", "person", 0.5)}), Kinds{});
}

TEST(EventDecision, ZonesUseThePointNineTenthsDownTheBox) {
  std::vector<nb::Zone> zone{{.X = 0, .Y = 0.5, .W = 0.5, .H = 0.5}};
  EXPECT_TRUE(nb::inZones(det("person", "person", 1, 0.2, 0.1, 0.2, 0.5), zone));   // (0.3, 0.55)
  EXPECT_FALSE(nb::inZones(det("person", "person", 1, 0.2, 0.0, 0.2, 0.5), zone));  // (0.3, 0.45)
  // Edges included; any zone of several is enough.
  EXPECT_TRUE(nb::inZones(det("person", "person", 1, 0.4, 0.5, 0.2, 0.5), zone));   // (0.5, 0.95)
  std::vector<nb::Zone> two{{.X = 0.9, .Y = 0.9, .W = 0.1, .H = 0.1}, {.X = 0.25, .Y = 0.4, .W = 0.1, .H = 0.1}};
  EXPECT_TRUE(nb::inZones(det("person", "person", 1, 0.2, 0.0, 0.2, 0.5), two));

  Decider d;
  d.settings.Zones = zone;
  auto outside = det("person", "person", 0.9, 0.2, 0.0, 0.2, 0.5);
  auto inside = det("person", "person", 0.9, 0.2, 0.1, 0.2, 0.5);
  EXPECT_EQ(d.run({outside}), Kinds{});
  EXPECT_EQ(d.run({outside}), Kinds{});
  EXPECT_EQ(d.run({inside}), Kinds{});
  EXPECT_EQ(d.run({inside, outside}), Kinds{"person"});
}

// ---- snapshot ------------------------------------------------------------------

std::vector<uint8_t> decode(const std::string& jpg, int& w, int& h) {
  tjhandle tj = tjInitDecompress();
  int sub = 0, cs = 0;
  std::vector<uint8_t> out;
  if (tjDecompressHeader3(tj, reinterpret_cast<const unsigned char*>(jpg.data()), jpg.size(), &w, &h, &sub, &cs) == 0) {
    out.resize(size_t(w) * size_t(h) * 3);
    if (tjDecompress2(tj, reinterpret_cast<const unsigned char*>(jpg.data()), jpg.size(), out.data(), w, 0, h, TJPF_RGB,
                      0) != 0) {
      out.clear();
    }
  }
  tjDestroy(tj);
  return out;
}

TEST(Snapshot, BoxesDrawnThreePixelsThickAndSizeFallback) {
  const int w = 100, h = 50;
  std::vector<uint8_t> rgba(size_t(w) * h * 4, 0);
  // x1 = 10, y1 = 5, x2 = 40, y2 = 30; a second box reaching past the edges is clipped.
  nb::drawBoxes(rgba, w, h, {det("person", "person", 1, 0.1, 0.1, 0.3, 0.5), det("animal", "dog", 1, 0.9, 0.9, 0.5, 0.5)});
  auto px = [&](int x, int y) {
    const uint8_t* p = &rgba[(size_t(y) * w + x) * 4];
    return std::array<int, 4>{p[0], p[1], p[2], p[3]};
  };
  const std::array<int, 4> box{255, 196, 0, 255}, none{0, 0, 0, 0};
  for (int k = 0; k < 3; k++) {
    EXPECT_EQ(px(20, 5 + k), box);
    EXPECT_EQ(px(20, 30 - k), box);
    EXPECT_EQ(px(10 + k, 15), box);
    EXPECT_EQ(px(40 - k, 15), box);
  }
  EXPECT_EQ(px(10, 5), box);
  EXPECT_EQ(px(40, 30), box);
  EXPECT_EQ(px(20, 8), none);   // inside
  EXPECT_EQ(px(13, 15), none);
  EXPECT_EQ(px(9, 15), none);   // outside
  EXPECT_EQ(px(41, 15), none);
  EXPECT_EQ(px(20, 31), none);
  EXPECT_EQ(px(95, 45), box);   // the clipped box's top-left corner
  EXPECT_EQ(px(99, 49), none);

  // A real JPEG of the frame's size with the frame's colours and the box.
  std::vector<uint8_t> frame(size_t(w) * h * 3);
  for (size_t i = 0; i < frame.size(); i += 3) frame[i + 2] = 200;  // blue
  auto jpg = nb::snapshotJPEG(frame, w, h, {det("person", "person", 1, 0.1, 0.1, 0.3, 0.5)});
  int dw = 0, dh = 0;
  auto rgb = decode(jpg, dw, dh);
  ASSERT_EQ(dw, w);
  ASSERT_EQ(dh, h);
  ASSERT_FALSE(rgb.empty());
  auto at = [&](int x, int y, int c) { return int(rgb[(size_t(y) * w + x) * 3 + c]); };
  EXPECT_GT(at(25, 6, 0), 200);  // box edge: red high, blue low
  EXPECT_LT(at(25, 6, 2), 80);
  EXPECT_LT(at(25, 18, 0), 60);  // inside: blue as in the frame
  EXPECT_GT(at(25, 18, 2), 150);

  // Size fallback: the first quality under 296,960 bytes; none: empty.
  std::vector<int> asked;
  auto sized = [&](std::map<int, size_t> sizes) {
    return [&asked, sizes](const std::vector<uint8_t>&, int, int, int q) -> std::optional<std::string> {
      asked.push_back(q);
      return std::string(sizes.at(q), 'x');
    };
  };
  EXPECT_EQ(nb::snapshotJPEG(frame, w, h, {}, sized({{82, 300000}, {65, 200000}, {50, 100}})).size(), 200000u);
  EXPECT_EQ(asked, (std::vector<int>{82, 65}));
  asked.clear();
  EXPECT_EQ(nb::snapshotJPEG(frame, w, h, {}, sized({{82, 296960}, {65, 296960}, {50, 296960}})), "");
  EXPECT_EQ(asked, (std::vector<int>{82, 65, 50}));
  EXPECT_EQ(nb::snapshotJPEG(frame, w, h, {}, sized({{82, 296959}, {65, 1}, {50, 1}})).size(), 296959u);
}

// The setup page's picture: at most 320 pixels wide with the frame's shape
// and colours; a smaller frame keeps its size; a short frame gives none.
TEST(Snapshot, PreviewIsSmallWithTheFramesShape) {
  struct Case {
    int w, h, wantW, wantH;
  };
  for (auto c : {Case{960, 540, 320, 180}, Case{640, 480, 320, 240}, Case{200, 100, 200, 100}, Case{960, 1, 320, 1}}) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    std::vector<uint8_t> frame(size_t(c.w) * c.h * 3);
    for (size_t i = 0; i < frame.size(); i += 3) frame[i] = 220;  // red
    // The right half green: the picture keeps where things are.
    for (int y = 0; y < c.h; y++)
      for (int x = c.w / 2; x < c.w; x++) {
        frame[(size_t(y) * c.w + x) * 3] = 0;
        frame[(size_t(y) * c.w + x) * 3 + 1] = 220;
      }
    int dw = 0, dh = 0;
    auto rgb = decode(nb::previewJPEG(frame, c.w, c.h), dw, dh);
    ASSERT_EQ(dw, c.wantW);
    ASSERT_EQ(dh, c.wantH);
    auto at = [&](int x, int c2) { return int(rgb[size_t(x) * 3 + c2]); };
    EXPECT_GT(at(dw / 8, 0), 150);
    EXPECT_GT(at(dw - 1 - dw / 8, 1), 150);
  }
  EXPECT_EQ(nb::previewJPEG(std::vector<uint8_t>(10), 640, 480), "");
}

// ---- clip file ------------------------------------------------------------------

// The sweep deletes the clips nobody holds (their bridge was killed) and
// keeps those in use, those just made, other names and other kinds of file.
TEST(ClipFile, SweepDeletesOnlyClipsNoProcessHolds) {
  nbtest::TempDir dir;
  auto held = nb::makeClipFile(dir.path().string());
  ASSERT_TRUE(held);
  // A clip whose bridge was killed: its lock went with the process.
  std::string orphan;
  {
    auto f = nb::makeClipFile(dir.path().string());
    ASSERT_TRUE(f);
    orphan = f->path;
  }
  std::string young;
  {
    auto f = nb::makeClipFile(dir.path().string());
    ASSERT_TRUE(f);
    young = f->path;
  }  // unlocked, but just made
  auto old = std::filesystem::file_time_type::clock::now() - std::chrono::minutes(1);
  auto touch = [&](const std::filesystem::path& p) {
    std::ofstream(p) << "x";
    std::filesystem::last_write_time(p, old);
  };
  for (auto& p : {orphan, held->path}) std::filesystem::last_write_time(p, old);
  touch(dir / "nadrel-clip-other.txt");
  touch(dir / "nadrel-clip-toolongname.mp4");
  touch(dir / "keep.mp4");
  std::filesystem::create_directory(dir / "nadrel-clip-ABCDEF.mp4");
  std::filesystem::last_write_time(dir / "nadrel-clip-ABCDEF.mp4", old);
  EXPECT_EQ(nb::sweepClipFiles(dir.path().string()), 1);
  EXPECT_FALSE(std::filesystem::exists(orphan));
  for (auto p : {std::filesystem::path(held->path), std::filesystem::path(young), dir / "nadrel-clip-other.txt",
                 dir / "nadrel-clip-toolongname.mp4", dir / "keep.mp4", dir / "nadrel-clip-ABCDEF.mp4"})
    EXPECT_TRUE(std::filesystem::exists(p)) << p;
  EXPECT_EQ(nb::sweepClipFiles((dir / "missing").string()), 0);
}

TEST(ClipFile, UniqueNamePrivateModeAndSizeBounds) {
  nbtest::TempDir dir;
  auto a = nb::makeClipFile(dir.path().string());
  auto b = nb::makeClipFile(dir.path().string());
  ASSERT_TRUE(a && b);
  EXPECT_NE(a->path, b->path);
  for (auto& p : {a->path, b->path}) {
    auto name = std::filesystem::path(p).filename().string();
    EXPECT_TRUE(name.starts_with("nadrel-clip-") && name.ends_with(".mp4")) << name;
    struct stat st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(st.st_size, 0);
  }
  EXPECT_FALSE(nb::makeClipFile((dir.path() / "missing").string()));
  for (auto [n, ok] : std::vector<std::pair<uint64_t, bool>>{
           {900, false}, {1023, false}, {1024, true}, {8388608, true}, {8388609, false}}) {
    EXPECT_EQ(nb::clipSizeOK(n), ok) << n;
  }
}

// ---- the event post ----------------------------------------------------------------

using Logs = nbtest::LogLines;

// A worker paired to the simulator; its made-up address keeps its loops idle
// and makes clip recording stop at the address check, which the test sees.
struct PostFixture {
  std::atomic<int> clipAsks{0};
  nbtest::Harness h{refusingAll(clipAsks)};
  std::shared_ptr<nb::Camera> cam;
  static nbtest::HarnessOptions refusingAll(std::atomic<int>& asks) {
    nbtest::HarnessOptions o;
    o.streamGuard = [&asks](const std::string&) {
      asks++;
      return false;
    };
    return o;
  }
  PostFixture() {
    h.pair();
    auto ref = h.add("rtsp://10.0.0.1/a");
    // The detection loop asks once when it starts; clips count from then on.
    EXPECT_TRUE(nbtest::eventually([&] { return (cam = h.mgr->worker(ref)) && clipAsks.load() >= 1; }));
    clipAsks = 0;
  }
  ~PostFixture() {
    cam.reset();
    h.mgr->Shutdown();
  }
};

TEST(EventPost, StoredEventsCountAndPremiumAloneRecordsAClip) {
  Logs logs;
  PostFixture f;
  ASSERT_TRUE(f.cam);
  nb::sendEvent(*f.cam, "person", "person", 0.876, "\xff\xd8jpeg", true);
  auto ev = f.h.sim->events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].kind, "person");
  EXPECT_EQ(ev[0].snapshot, "\xff\xd8jpeg");
  EXPECT_NEAR(ev[0].score, 0.876, 1e-9);
  EXPECT_EQ(logs.count("[Door] event person 0.88 stored (notified="), 1u);
  EXPECT_EQ(f.clipAsks.load(), 1);
  auto st = f.cam->Status();
  EXPECT_EQ(st.Events, 1);
  EXPECT_EQ(st.LastEvent, "person");
  EXPECT_GT(st.LastAt, 0);
  EXPECT_FALSE(f.cam->read([](const nb::CameraFields& c) { return c.clipBusy; }));

  nb::sendEvent(*f.cam, "vehicle", "car", 0.7, "", false);  // not premium: no clip
  EXPECT_EQ(f.clipAsks.load(), 1);
  EXPECT_EQ(f.h.sim->events().back().snapshot, "");

  f.h.sim->updateAccount([](nbtest::SimAccount& a) { a.storeEvents = false; });
  nb::sendEvent(*f.cam, "animal", "dog", 0.7, "", true);  // not stored: no clip, no count
  EXPECT_EQ(f.clipAsks.load(), 1);
  EXPECT_EQ(f.cam->Status().Events, 2);
}

TEST(EventPost, CooldownIsSilentOtherErrorsAreLogged) {
  Logs logs;
  PostFixture f;
  ASSERT_TRUE(f.cam);
  f.h.sim->fault(nbtest::Endpoint::PostEvent, nbtest::Fault::error(429, "cooldown"));
  nb::sendEvent(*f.cam, "person", "person", 0.9, "", true);
  f.h.sim->fault(nbtest::Endpoint::PostEvent, nbtest::Fault::error(500, "server_error", "down"));
  nb::sendEvent(*f.cam, "vehicle", "car", 0.9, "", true);
  EXPECT_EQ(logs.count("event person:"), 0u);
  EXPECT_EQ(logs.count("[Door] event vehicle: "), 1u);
  EXPECT_EQ(f.clipAsks.load(), 0);
  EXPECT_EQ(f.cam->Status().Events, 0);
}

TEST(EventPost, OnlyThePlanPremiumAndAnEventIDLeadToAClip) {
  PostFixture f;
  ASSERT_TRUE(f.cam);
  // Two runs with a person make one event, posted on a task of the Manager.
  auto twoRuns = [&](std::string plan) {
    f.cam->set([&](nb::CameraFields& c) {
      c.beat.Plan = plan;
      c.hits.clear();
      c.sent.clear();
    });
    std::vector<uint8_t> frame(64 * 48 * 3, 90);
    nb::Settings s{.Detect = {"person"}, .Sensitivity = 0.5, .Zones = {}, .Mode = ""};
    for (int i = 0; i < 2; i++) nb::handleDetections(*f.cam, frame, 64, 48, {det("person", "person", 0.9)}, 0.5, s, true);
  };
  size_t n = 0;
  twoRuns("Premium");
  ASSERT_TRUE(f.h.sim->waitEvents(++n, 10s));
  twoRuns("premium");
  ASSERT_TRUE(f.h.sim->waitEvents(++n, 10s));
  EXPECT_TRUE(nbtest::eventually([&] { return f.clipAsks.load() == 1; }));
  f.h.sim->fault(nbtest::Endpoint::PostEvent,
                 nbtest::Fault::raw(200, R"({"event_id":"","stored":true,"notified":false})", "application/json"));
  twoRuns("premium");
  EXPECT_TRUE(f.h.sim->waitRequests(nbtest::Endpoint::PostEvent, n + 1, 10s));
  EXPECT_TRUE(nbtest::eventually([&] { return f.cam->Status().Events == 3; }));
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(f.clipAsks.load(), 1);
  // The snapshot is a JPEG of the frame with the box.
  int w = 0, h = 0;
  EXPECT_FALSE(decode(f.h.sim->events()[0].snapshot, w, h).empty());
  EXPECT_EQ(w, 64);
  EXPECT_EQ(h, 48);
}

TEST(ClipRecording, BusyDropsFailuresAreLoggedAndNoFileIsLeft) {
  Logs logs;
  nbtest::TempDir tmp;
  std::string oldTmp = std::getenv("TMPDIR") ? std::getenv("TMPDIR") : "";
  ::setenv("TMPDIR", tmp.path().c_str(), 1);
  {
    nbtest::Harness h;
    h.pair();
    // Nothing listens on port 1 of the loopback interface.
    auto ref = h.add("rtsp://127.0.0.1:1/x");
    std::shared_ptr<nb::Camera> cam;
    ASSERT_TRUE(nbtest::eventually([&] { return (cam = h.mgr->worker(ref)) != nullptr; }));
    auto busy = [&] { return cam->read([](const nb::CameraFields& f) { return f.clipBusy; }); };

    // A clip under way: the request is dropped without a word.
    cam->set([](nb::CameraFields& f) { f.clipBusy = true; });
    nb::recordClip(*cam, "e1");
    EXPECT_TRUE(busy());
    EXPECT_EQ(logs.count("clip"), 0u);
    cam->set([](nb::CameraFields& f) { f.clipBusy = false; });

    // ffmpeg fails: logged, file gone, flag cleared, nothing uploaded.
    nb::recordClip(*cam, "e2");
    EXPECT_EQ(logs.count("[Door] clip: exit status"), 1u);
    EXPECT_FALSE(busy());

    // ffmpeg missing: logged the same way.
    const std::string ffmpeg = nb::ffmpegLocation();
    nb::setFFmpegLocationForTests((tmp.path() / "no-ffmpeg").string());
    nb::recordClip(*cam, "e3");
    nb::setFFmpegLocationForTests(ffmpeg);
    EXPECT_EQ(logs.count("[Door] clip: exec: "), 1u);
    EXPECT_FALSE(busy());
    EXPECT_EQ(h.sim->count(nbtest::Endpoint::PostClip), 0u);
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with("nadrel-clip-")) left.push_back(e.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << left.front();
    cam.reset();
  }
  if (oldTmp.empty()) {
    ::unsetenv("TMPDIR");
  } else {
    ::setenv("TMPDIR", oldTmp.c_str(), 1);
  }
}

// ---- the detection loop with a stand-in for ffmpeg ----------------------------------

// Runs one worker whose ffmpeg is a shell script (the probe is faked: a
// 640x480 stream) until `line` is logged; returns the script's arguments.
struct FakeFFmpeg {
  nbtest::TempDir dir;
  std::string old = nb::ffmpegLocation();
  explicit FakeFFmpeg(const std::string& body) {
    auto path = dir / "ffmpeg";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > '" << (dir / "args").string() << "'\ncat /dev/fd/3 > '"
                        << (dir / "list").string() << "' 2>/dev/null\n" << body << "\n";
    std::filesystem::permissions(path, std::filesystem::perms::owner_all);
    nb::setFFmpegLocationForTests(path.string());
  }
  ~FakeFFmpeg() { nb::setFFmpegLocationForTests(old); }
  std::vector<std::string> args() {
    std::ifstream f(dir / "args");
    std::vector<std::string> out;
    for (std::string l; std::getline(f, l);) out.push_back(l);
    return out;
  }
};

struct LoopRun {
  std::string state, error;
  bool logged = false;
};

LoopRun runLoop(Logs& logs, const std::string& line, std::chrono::milliseconds timeout = 10s) {
  nbtest::HarnessOptions o;
  o.manualDevice = true;
  nbtest::Harness h(o);
  h.pair();
  auto ref = h.add("rtsp://admin:pw@127.0.0.1:1/x");
  LoopRun r;
  r.logged = nbtest::eventually([&] { return logs.count(line) > 0; }, timeout);
  auto st = h.status(ref);
  r.state = st.State;
  r.error = st.Error;
  h.mgr->Shutdown();
  return r;
}

TEST(DetectionLoop, AttemptErrorsBecomeTheRetryLine) {
  Logs logs;
  {
    // Error lines: the masked tail is the reason; the arguments are the detection child's.
    FakeFFmpeg ff("echo 'rtsp://admin:pw@127.0.0.1:1/x: Connection refused' >&2\nexit 1");
    auto r = runLoop(logs, "[Door] stream: rtsp://***@127.0.0.1:1/x: Connection refused (retry in 3s)");
    EXPECT_TRUE(r.logged);
    EXPECT_EQ(r.state, "reconnecting");
    EXPECT_EQ(r.error, "rtsp://***@127.0.0.1:1/x: Connection refused");
    EXPECT_EQ(ff.args(), (std::vector<std::string>{"-hide_banner", "-nostdin", "-loglevel", "error", "-fflags",
                                                    "nobuffer", "-flags", "low_delay", "-threads", "1",
                                                    "-protocol_whitelist", std::string(nb::kHiddenInputProtocols),
                                                    "-f", "concat", "-safe", "0", "-i", "/dev/fd/3", "-an",
                                                    "-filter_threads", "1", "-vf", "fps=4.0,scale=640:480:flags=area",
                                                    "-pix_fmt", "rgb24", "-threads", "1", "-f", "rawvideo",
                                                    "pipe:1"}));
    EXPECT_EQ(nbtest::readFile(ff.dir / "list"),
              "ffconcat version 1.0\nfile 'rtsp://admin:pw@127.0.0.1:1/x'\noption fflags 'nobuffer'\n"
              "option rtsp_transport 'tcp'\noption timeout '10000000'\n");
  }
  {
    FakeFFmpeg ff("head -c 1000 /dev/zero");
    EXPECT_TRUE(runLoop(logs, "[Door] stream: unexpected EOF (retry in 3s)").logged);
  }
  {
    // One whole frame, then the end: streaming first, then "EOF".
    FakeFFmpeg ff("head -c 921600 /dev/zero");
    EXPECT_TRUE(runLoop(logs, "[Door] stream: EOF (retry in 3s)").logged);
    EXPECT_EQ(logs.count("[Door] streaming 640x480 (h264 640x480)"), 1u);
  }
  {
    FakeFFmpeg ff("");
    std::filesystem::remove(ff.dir / "ffmpeg");
    EXPECT_TRUE(runLoop(logs, "[Door] stream: ffmpeg_missing (retry in 3s)").logged);
  }
  {
    // There, but no child comes of it (here: not a program, so exec fails
    // with ENOEXEC; out of processes or descriptors ends the same way).
    FakeFFmpeg ff("");
    std::ofstream(ff.dir / "ffmpeg", std::ios::trunc) << "\x01\x02 not a program\n";
    EXPECT_TRUE(runLoop(logs, "[Door] stream: ffmpeg_start_failed (retry in 3s)").logged);
  }
}

TEST(DetectionLoop, AChildThatDiesWithoutAWordIsTheReason) {
  // Not the end of stream its closed pipe reads as: how it ended.
  struct Case {
    std::string body, line;
  } cases[] = {
      {"head -c 921600 /dev/zero\nexit 3", "[Door] stream: exit status 3 (retry in 3s)"},
      {"ulimit -c 0\nkill -SEGV $$", "[Door] stream: signal: segmentation fault (retry in 3s)"},
  };
  Logs logs;
  for (const auto& c : cases) {
    FakeFFmpeg ff(c.body);
    auto r = runLoop(logs, c.line);
    EXPECT_TRUE(r.logged) << c.body;
    EXPECT_EQ(logs.count("[Door] stream: EOF"), 0u) << c.body;
  }
}

// The real child on a camera: its threads do not grow with the machine's
// processors (ffmpeg gives its raw output a thread and a frame copy per
// processor unless told otherwise). Stage threads of newer ffmpeg builds
// (demuxer, decoder, filters, encoder, muxer, main) are allowed.
TEST(DetectionLoop, TheChildsThreadsDoNotGrowWithTheProcessors) {
  const unsigned processors = std::thread::hardware_concurrency();
  if (processors < 8) GTEST_SKIP() << processors << " processors: too few to tell";
  nbtest::RTSPCamera cam({.width = 320, .height = 240, .fps = 10});
  NB_REQUIRE_PIECE(cam.ok(), "RTSP test camera: " << cam.error());
  auto r = nbtest::ffmpegThreadsWhileReading(nb::detectArgs(cam.url(), 4, 320, 240), 320 * 240 * 3, 1);
  ASSERT_EQ(r.error, "");
  EXPECT_LE(r.threads, 6u) << "on " << processors << " processors";
}

TEST(DetectionLoop, NoFrameForTwentySecondsEndsTheChild) {
  Logs logs;
  FakeFFmpeg ff("exec sleep 120");
  auto t0 = std::chrono::steady_clock::now();
  auto r = runLoop(logs, "[Door] stream: EOF (retry in 3s)", 40s);
  EXPECT_TRUE(r.logged);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 19s);
}


// An exception that escapes a camera thread (here the observer's, told of
// each detection child) ends neither the program nor the camera: it is
// logged, the camera shows it, the child of the attempt is ended, and the
// stream is tried again after the reconnect delay.
TEST(DetectionLoop, AnEscapingExceptionIsLoggedAndTheStreamTriedAgain) {
  Logs logs;
  FakeFFmpeg ff("exec sleep 60");
  std::atomic<int> children{0};
  std::atomic<pid_t> firstChild{0};
  auto obs = std::make_shared<nb::PipelineObserver>();
  obs->child = [&](const std::string&, pid_t pid) {
    if (children++ > 0) return;
    firstChild = pid;
    throw std::runtime_error("observer failed");
  };
  nbtest::HarnessOptions o;
  o.manualDevice = true;
  o.pipeline = obs;
  nbtest::Harness h(o);
  h.pair();
  auto ref = h.add("rtsp://127.0.0.1:1/x");
  ASSERT_TRUE(nbtest::eventually(
      [&] { return logs.count("[Door] detection loop: unexpected error: observer failed (retry in 3s)") == 1; }));
  const auto logged = std::chrono::steady_clock::now();
  EXPECT_EQ(h.status(ref).State, "reconnecting");
  EXPECT_EQ(h.status(ref).Error, "observer failed");
  EXPECT_TRUE(nbtest::eventually([&] { return ::kill(firstChild, 0) != 0 && errno == ESRCH; }));
  ASSERT_TRUE(nbtest::eventually([&] { return children.load() == 2; }, 15s));
  EXPECT_GE(std::chrono::steady_clock::now() - logged, 2500ms);
  h.mgr->Shutdown();
}

// ---- stopping with work in flight -----------------------------------------------------

// The bridge stops at once whatever the cloud and the camera do: an event
// post the cloud never answers, and a clip that is still being recorded or
// whose upload the cloud never answers (they used to hold the stop for up
// to 30 s and 60 s). No clip file is left behind.
TEST(ShutdownInFlight, EventPostsAndClipsEndAtOnce) {
  enum class Clip { Recording, Uploading };
  for (Clip clip : {Clip::Recording, Clip::Uploading}) {
    SCOPED_TRACE(clip == Clip::Recording ? "clip recording" : "clip upload");
    Logs logs;
    nbtest::TempDir tmp;
    nbtest::ScopedEnv tmpdir("TMPDIR", tmp.path().string());
    // The detection child waits for ever; the clip child writes its file,
    // says so, then records on or ends.
    FakeFFmpeg ff(std::string("case \"$*\" in *pipe:1*) exec sleep 600;; esac\n"
                              "for a; do out=$a; done\n"
                              "head -c 4096 /dev/zero > \"$out\"\n"
                              "touch \"$(dirname \"$0\")/clip-started\"\n") +
                  (clip == Clip::Recording ? "exec sleep 600" : "exit 0"));
    nbtest::HarnessOptions o;
    o.manualDevice = true;
    nbtest::Harness h(o);
    h.pair();
    auto ref = h.add("rtsp://127.0.0.1:1/x");
    std::shared_ptr<nb::Camera> cam;
    ASSERT_TRUE(nbtest::eventually([&] { return (cam = h.mgr->worker(ref)) != nullptr; }));

    // A stored premium event, then its clip.
    if (clip == Clip::Uploading) h.sim->fault(nbtest::Endpoint::PostClip, nbtest::Fault::hang(-1));
    ASSERT_TRUE(h.mgr->spawn([cam] { nb::sendEvent(*cam, "person", "person", 0.9, "", true); }));
    if (clip == Clip::Recording) {
      ASSERT_TRUE(nbtest::eventually([&] { return std::filesystem::exists(ff.dir / "clip-started"); }));
    } else {
      ASSERT_TRUE(h.sim->waitRequests(nbtest::Endpoint::PostClip, 1, 10s));
    }
    // An event post the cloud never answers.
    h.sim->fault(nbtest::Endpoint::PostEvent, nbtest::Fault::hang(-1));
    ASSERT_TRUE(h.mgr->spawn([cam] { nb::sendEvent(*cam, "vehicle", "car", 0.8, "", false); }));
    ASSERT_TRUE(h.sim->waitRequests(nbtest::Endpoint::PostEvent, 2, 10s));
    cam.reset();

    const auto t0 = std::chrono::steady_clock::now();
    h.mgr->Shutdown();
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_LT(took, 3s) << nb::fmtDuration(took);
    EXPECT_EQ(logs.count("[Door] event vehicle: not sent, the bridge is stopping"), 1u);
    EXPECT_EQ(logs.count("[Door] clip: dropped, the bridge is stopping"), 1u);
    EXPECT_TRUE(h.sim->clips().empty());
    std::vector<std::string> left;
    for (auto& e : std::filesystem::directory_iterator(tmp.path())) {
      if (e.path().filename().string().starts_with("nadrel-clip-")) left.push_back(e.path().filename().string());
    }
    EXPECT_TRUE(left.empty()) << left.front();
  }
}

}  // namespace
