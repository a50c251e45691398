// The object detector: input preparation, decoding of synthetic model
// outputs (gating, class choice, suppression, clamping, the cap), and the
// real model on a real picture.
#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <thread>

#include "detect.h"
#include "paths.h"
#include "picture.h"
#include "sys.h"
#include "testutil.h"

using namespace nb;

namespace {

// A frame whose every pixel tells where it came from.
std::vector<uint8_t> patternFrame(int w, int h) {
  std::vector<uint8_t> f(size_t(w) * h * 3);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      uint8_t* p = &f[(size_t(y) * w + x) * 3];
      p[0] = uint8_t(x * 7 + y);        // red
      p[1] = uint8_t(y * 13 + 3 * x);   // green
      p[2] = uint8_t(x * y + 5);        // blue
    }
  return f;
}

}  // namespace

TEST(PrepareInput, ScalePlacementAndPadding) {
  struct Case {
    int w, h;
    double scale;
    int sw, sh;
  } cases[] = {
      {416, 416, 1.0, 416, 416},
      {1920, 1080, 416.0 / 1920, 416, 234},
      {640, 480, 0.65, 416, 312},
      {100, 800, 0.52, 52, 416},
  };
  std::vector<float> buf(kDetectInputLen);
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.w << "x" << c.h);
    auto frame = patternFrame(c.w, c.h);
    std::fill(buf.begin(), buf.end(), -1.0f);
    double scale = prepareInput(frame.data(), c.w, c.h, buf.data());
    EXPECT_DOUBLE_EQ(scale, c.scale);
    int mismatches = 0;
    for (int j = 0; j < kDetectInput; j++)
      for (int i = 0; i < kDetectInput; i++) {
        float want[3] = {114, 114, 114};  // B, G, R
        if (j < c.sh && i < c.sw) {
          int sy = std::min(c.h - 1, int(j / scale)), sx = std::min(c.w - 1, int(i / scale));
          const uint8_t* p = &frame[(size_t(sy) * c.w + sx) * 3];
          want[0] = p[2], want[1] = p[1], want[2] = p[0];
        }
        for (int pl = 0; pl < 3; pl++)
          if (buf[pl * kDetectPlane + size_t(j) * kDetectInput + i] != want[pl] && mismatches++ < 5)
            ADD_FAILURE() << "plane " << pl << " at row " << j << " col " << i;
      }
    EXPECT_EQ(mismatches, 0);
  }
  // A second frame of the same size over the padding already there gives
  // what a fresh buffer gives.
  auto a = patternFrame(640, 480), b = patternFrame(640, 480);
  for (auto& x : b) x = uint8_t(255 - x);
  std::vector<float> fresh(kDetectInputLen), reused(kDetectInputLen);
  prepareInput(a.data(), 640, 480, reused.data());
  prepareInput(b.data(), 640, 480, reused.data(), true);
  prepareInput(b.data(), 640, 480, fresh.data());
  EXPECT_EQ(reused, fresh);

  // Scale 1 is a plain copy.
  auto frame = patternFrame(416, 416);
  prepareInput(frame.data(), 416, 416, buf.data());
  EXPECT_EQ(buf[kDetectPlane * 2 + 415 * 416 + 415], float(frame[(415 * 416 + 415) * 3]));
}

namespace {

// A synthetic model output: 3,549 rows of 85 zeros, filled cell by cell.
struct Output {
  std::vector<float> v = std::vector<float>(3549 * 85, 0.0f);

  // Row of the cell (gx, gy) at `stride`.
  static int row(int stride, int gx, int gy) {
    int base = 0;
    for (int s : {8, 16, 32}) {
      int g = 416 / s;
      if (s == stride) return base + gy * g + gx;
      base += g * g;
    }
    return -1;
  }
  // A box centred at (cx, cy) of size w × h in model pixels, in the cell that holds its centre.
  float* put(int stride, double cx, double cy, double w, double h, float obj) {
    int gx = int(cx / stride), gy = int(cy / stride);
    float* r = &v[size_t(row(stride, gx, gy)) * 85];
    r[0] = float(cx / stride - gx);
    r[1] = float(cy / stride - gy);
    r[2] = float(std::log(w / stride));
    r[3] = float(std::log(h / stride));
    r[4] = obj;
    return r;
  }
  std::vector<Detection> decode(double minScore = 0.3, int width = 416, int height = 416, double scale = 1.0,
                                int64_t rows = 3549) const {
    return decodeYOLOX(v, rows, width, height, scale, minScore);
  }
};

}  // namespace

TEST(DecodeYOLOX, ObjectnessGatesAndOnlyMappedClassesCompete) {
  {
    Output o;
    o.put(8, 100, 100, 40, 40, 0.29f)[5 + 0] = 1.0f;  // objectness below the minimum
    EXPECT_TRUE(o.decode(0.3).empty());
  }
  {
    Output o;
    float* r = o.put(16, 200, 200, 60, 60, 0.9f);
    r[5 + 4] = 0.99f;  // airplane: not reported, never competes
    r[5 + 2] = 0.5f;   // car
    auto d = o.decode(0.3);
    ASSERT_EQ(d.size(), 1u);
    EXPECT_EQ(d[0].Kind, "vehicle");
    EXPECT_EQ(d[0].Label, "car");
    EXPECT_NEAR(d[0].Score, 0.45, 1e-6);
    r[5 + 2] = 0.2f;  // 0.18 < 0.3
    EXPECT_TRUE(o.decode(0.3).empty());
  }
  {
    Output o;
    o.put(32, 300, 300, 80, 80, 0.9f)[5 + 4] = 1.0f;  // only an unmapped class
    EXPECT_TRUE(o.decode(0.0).empty());
  }
}

TEST(DecodeYOLOX, BoxGeometryAndKinds) {
  Output o;
  o.put(8, 100, 60, 40, 20, 1.0f)[5 + 0] = 0.9f;   // person
  o.put(32, 300, 300, 64, 96, 1.0f)[5 + 16] = 0.8f;  // dog
  // Decoded for a 832 × 832 frame at scale 0.5: everything doubles, fractions stay.
  auto d = o.decode(0.3, 832, 832, 0.5);
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Label, "person");
  EXPECT_NEAR(d[0].X, 80.0 / 416, 1e-6);
  EXPECT_NEAR(d[0].Y, 50.0 / 416, 1e-6);
  EXPECT_NEAR(d[0].W, 40.0 / 416, 1e-6);
  EXPECT_NEAR(d[0].H, 20.0 / 416, 1e-6);
  EXPECT_EQ(d[1].Kind, "animal");
  EXPECT_EQ(d[1].Label, "dog");
  EXPECT_NEAR(d[1].Score, 0.8, 1e-6);
}

TEST(DecodeYOLOX, SuppressionIsPerClass) {
  Output o;
  // Two cars 100 × 100, shifted by 100/3 so that IoU = (66.67·100)/(2·10^4 − 66.67·100) = 0.5.
  o.put(8, 100, 100, 100, 100, 1.0f)[5 + 2] = 0.9f;
  o.put(8, 100 + 100.0 / 3, 100, 100, 100, 1.0f)[5 + 2] = 0.8f;
  // A person exactly on the first car.
  o.put(16, 100, 100, 100, 100, 1.0f)[5 + 0] = 0.7f;
  auto d = o.decode();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Label, "car");
  EXPECT_NEAR(d[0].Score, 0.9, 1e-6);
  EXPECT_EQ(d[1].Label, "person");
}

TEST(DecodeYOLOX, ClampingAndTheOnePercentFilter) {
  Output o;
  o.put(32, 400, 200, 64, 64, 1.0f)[5 + 0] = 0.9f;  // reaches past the right edge
  o.put(8, 100, 300, 3, 100, 1.0f)[5 + 2] = 0.8f;   // 3 px wide < 1 % of 416
  o.put(8, 200, 10, 50, 40, 1.0f)[5 + 7] = 0.7f;    // reaches above the top
  auto d = o.decode();
  ASSERT_EQ(d.size(), 2u);
  EXPECT_EQ(d[0].Label, "person");
  EXPECT_NEAR(d[0].X, 368.0 / 416, 1e-6);
  EXPECT_NEAR(d[0].X + d[0].W, 1.0, 1e-9);
  EXPECT_EQ(d[1].Label, "truck");
  EXPECT_EQ(d[1].Y, 0.0);
  EXPECT_NEAR(d[1].H, 30.0 / 416, 1e-6);
}

TEST(DecodeYOLOX, AtMostTwentyBestFirstCapBeforeSizeFilter) {
  Output o;
  // 30 separated people on the stride-8 grid, scores 0.40 .. 0.69.
  for (int i = 0; i < 30; i++) {
    double cx = 20 + (i % 6) * 64, cy = 20 + (i / 6) * 64;
    o.put(8, cx, cy, 30, 30, 1.0f)[5 + 0] = 0.40f + 0.01f * float(i);
  }
  auto d = o.decode();
  ASSERT_EQ(d.size(), 20u);
  for (size_t i = 0; i < d.size(); i++) EXPECT_NEAR(d[i].Score, 0.69 - 0.01 * double(i), 1e-6) << i;

  // The best candidate is too thin: it takes one of the 20 places and is then dropped.
  o.put(32, 208, 400, 2, 10, 1.0f)[5 + 0] = 0.99f;
  d = o.decode();
  ASSERT_EQ(d.size(), 19u);
  EXPECT_NEAR(d[0].Score, 0.69, 1e-6);
  EXPECT_NEAR(d[18].Score, 0.51, 1e-6);
}

TEST(DecodeYOLOX, ReadsOnlyTheRowsGiven) {
  Output o;
  o.put(32, 300, 300, 64, 64, 1.0f)[5 + 0] = 0.9f;  // a stride-32 cell, row >= 3380
  EXPECT_EQ(o.decode(0.3, 416, 416, 1.0, 3549).size(), 1u);
  EXPECT_TRUE(o.decode(0.3, 416, 416, 1.0, 3380).empty());
  // More rows than cells: the extra ones are never read; more rows than values: clipped.
  EXPECT_EQ(decodeYOLOX(o.v, 1'000'000, 416, 416, 1.0, 0.3).size(), 1u);
  std::vector<float> more = o.v;
  more.resize(more.size() + 85 * 10, 1.0f);
  EXPECT_EQ(decodeYOLOX(more, 3559, 416, 416, 1.0, 0.3).size(), 1u);
}

TEST(DecodeYOLOX, IoU) {
  struct Case {
    DetectBox a, b;
    double want;
  } cases[] = {
      {{0, 0, 0, 0, 10, 10}, {0, 0, 0, 0, 10, 10}, 1.0},
      {{0, 0, 0, 0, 10, 10}, {0, 0, 5, 0, 15, 10}, 50.0 / 150},
      {{0, 0, 0, 0, 10, 10}, {0, 0, 20, 20, 30, 30}, 0.0},
      {{0, 0, 0, 0, 10, 10}, {0, 0, 2, 2, 4, 4}, 4.0 / 100},
      {{0, 0, 5, 5, 5, 5}, {0, 0, 5, 5, 5, 5}, 0.0},  // empty boxes: union 0
  };
  for (const auto& c : cases) EXPECT_DOUBLE_EQ(iou(c.a, c.b), c.want);
}

TEST(Detector, Threads) {
  const std::pair<int, int> cases[] = {{0, 1}, {1, 1}, {2, 1}, {3, 1}, {4, 2}, {6, 3}, {8, 4}, {16, 4}, {128, 4}};
  for (auto [procs, want] : cases) EXPECT_EQ(detectorThreads(procs), want) << procs;
  EXPECT_GE(sys::logicalProcessors(), 1);
  EXPECT_EQ(DetectorThreads(), detectorThreads(sys::logicalProcessors()));
}

TEST(Detector, ClassMap) {
  const auto& m = classMap();
  EXPECT_EQ(m.size(), 13u);
  int vehicles = 0;
  for (const auto& c : m) vehicles += c.kind == "vehicle";
  EXPECT_EQ(vehicles, 5);
  EXPECT_EQ(m[12].index, 21);
  EXPECT_EQ(m[12].label, "bear");
}

class RealModel : public testing::Test {
 protected:
  static void SetUpTestSuite() {
    auto m = nbtest::sharedDir() / "models" / "yolox_nano.onnx";
    if (!std::filesystem::exists(m)) return;
    auto s = StartDetector(m.string(), 2);
    det_ = s.detector;
    err_ = s.error;
    line_ = s.logLine;
  }
  void SetUp() override {
    NB_REQUIRE_PIECE(det_, "detector: " << err_);
  }
  static Picture picture(const std::string& name) {
    std::ifstream in(nbtest::sharedDir() / "images" / name, std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto p = DecodePicture(bytes);
    EXPECT_TRUE(p.has_value());
    return p ? *p : Picture{};
  }
  static inline std::shared_ptr<Detector> det_;
  static inline std::string err_, line_;
};

TEST_F(RealModel, FindsTheDogTheBicycleAndAVehicle) {
  EXPECT_EQ(line_, "detection ready (yolox_nano.onnx, 2 threads)");
  auto pic = picture("dog.jpg");
  auto res = det_->Detect(pic.rgb, pic.width, pic.height, 0.3);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  bool dog = false, bicycle = false, vehicle = false;
  for (size_t i = 0; i < res->size(); i++) {
    const auto& d = (*res)[i];
    dog |= d.Label == "dog";
    bicycle |= d.Label == "bicycle";
    vehicle |= d.Label == "car" || d.Label == "truck";
    if (i > 0) {
      EXPECT_LE(d.Score, (*res)[i - 1].Score);
    }
    EXPECT_GE(d.X, 0.0);
    EXPECT_LE(d.X + d.W, 1.0 + 1e-9);
    EXPECT_LE(d.Y + d.H, 1.0 + 1e-9);
  }
  EXPECT_TRUE(dog && bicycle && vehicle);
  // The dog sits in the lower left of the picture.
  for (const auto& d : *res)
    if (d.Label == "dog") {
      EXPECT_LT(d.X + d.W / 2, 0.5);
      EXPECT_GT(d.Y + d.H / 2, 0.5);
    }
}

TEST_F(RealModel, FrameSizeChangesBetweenCalls) {
  // A tall frame leaves picture where a wide one pads: the padding must come back.
  auto dog = picture("dog.jpg");
  auto want = det_->Detect(dog.rgb, dog.width, dog.height, 0.3);
  std::vector<uint8_t> tall(200 * 900 * 3, 30);
  ASSERT_TRUE(det_->Detect(tall, 200, 900, 0.3));
  auto again = det_->Detect(dog.rgb, dog.width, dog.height, 0.3);
  ASSERT_TRUE(want && again);
  EXPECT_EQ(*want, *again);
}

TEST_F(RealModel, ConcurrentCallersGetTheSameAnswers) {
  auto a = picture("dog.jpg");
  auto b = picture("coco_000000000139.jpg");
  auto wantA = det_->Detect(a.rgb, a.width, a.height, 0.3);
  auto wantB = det_->Detect(b.rgb, b.width, b.height, 0.3);
  ASSERT_TRUE(wantA && wantB);
  std::atomic<int> wrong{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&, t] {
      for (int i = 0; i < 3; i++) {
        const Picture& p = (t + i) % 2 ? a : b;
        const auto& want = (t + i) % 2 ? *wantA : *wantB;
        auto got = det_->Detect(p.rgb, p.width, p.height, 0.3);
        if (!got || got->size() != want.size()) {
          wrong++;
          continue;
        }
        for (size_t k = 0; k < want.size(); k++)
          if ((*got)[k].Label != want[k].Label || (*got)[k].Score != want[k].Score) wrong++;
      }
    });
  for (auto& t : ts) t.join();
  EXPECT_EQ(wrong, 0);
}

// A run with nobody or one caller waiting behind it takes the
// single-threaded session, a run that a queue waits behind takes the pool.
TEST_F(RealModel, SpacedRunsTakeOneThreadQueuedRunsThePool) {
  auto dog = picture("dog.jpg");
  const DetectorRuns before = det_->Runs();
  for (int i = 0; i < 3; i++) ASSERT_TRUE(det_->Detect(dog.rgb, dog.width, dog.height, 0.3));
  const DetectorRuns spaced = det_->Runs();
  EXPECT_EQ(spaced.single, before.single + 3);
  EXPECT_EQ(spaced.pool, before.pool);

  // Four callers at once: while one runs, the other three wait.
  std::atomic<int> ready{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 4; t++)
    ts.emplace_back([&] {
      ready++;
      while (ready < 4) std::this_thread::yield();
      for (int i = 0; i < 3; i++) (void)det_->Detect(dog.rgb, dog.width, dog.height, 0.3);
    });
  for (auto& t : ts) t.join();
  const DetectorRuns after = det_->Runs();
  EXPECT_EQ(after.single + after.pool, spaced.single + spaced.pool + 12);
  EXPECT_GE(after.pool, spaced.pool + 1);
}

TEST(Detector, EveryHeldPictureGivesTheSameDetectionsOnOneThreadAndOnThePool) {
  const auto model = (nbtest::sharedDir() / "models" / "yolox_nano.onnx").string();
  auto pool = newORTSession(model, "images", "output", 4);
  auto one = newORTSession(model, "images", "output", 1);
  NB_REQUIRE_PIECE(pool && one, "detector: " << (!pool ? pool.error() : one.error()).message());
  Detector onPool(*pool), onOne(*one);
  int pictures = 0;
  for (const auto& entry : std::filesystem::directory_iterator(nbtest::sharedDir() / "images")) {
    const auto ext = entry.path().extension();
    if (ext != ".jpg" && ext != ".png") continue;
    SCOPED_TRACE(entry.path().filename().string());
    std::ifstream in(entry.path(), std::ios::binary);
    std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto pic = DecodePicture(bytes);
    ASSERT_TRUE(pic.has_value());
    // 0.1: more boxes to compare than the self-test's 0.3 shows.
    for (double minScore : {0.1, 0.3}) {
      auto a = onPool.Detect(pic->rgb, pic->width, pic->height, minScore);
      auto b = onOne.Detect(pic->rgb, pic->width, pic->height, minScore);
      ASSERT_TRUE(a && b);
      EXPECT_EQ(*a, *b) << "min score " << minScore;
    }
    pictures++;
  }
  EXPECT_GT(pictures, 0);
}

TEST_F(RealModel, RefusesFramesSmallerThanAnnounced) {
  std::vector<uint8_t> frame(100 * 100 * 3 - 1);
  EXPECT_FALSE(det_->Detect(frame, 100, 100, 0.3));
  EXPECT_FALSE(det_->Detect(frame, 0, 100, 0.3));
  EXPECT_FALSE(det_->Detect(frame, 100, -1, 0.3));
  std::vector<uint8_t> tiny(3, 128);  // a 1 × 1 frame is fine
  EXPECT_TRUE(det_->Detect(tiny, 1, 1, 0.3));
}

// A missing or broken model file leaves detection off with one line that
// says what is wrong; a missing file also says what to do.
TEST(Detector, MissingOrBrokenModelFileLeavesDetectionOff) {
  nbtest::TempDir dir;
  std::string none = (dir / "models" / "none.onnx").string();
  auto s = StartDetector(none, 1);
  ASSERT_FALSE(s.error.starts_with("libonnxruntime.so not found")) << s.error;
  EXPECT_EQ(s.detector, nullptr);
  EXPECT_EQ(s.error, "detection model " + none + " not found: put the model file there or name one with -model");
  EXPECT_EQ(s.logLine, "detection is OFF: " + s.error);

  std::string broken = (dir / "broken.onnx").string();
  std::ofstream(broken) << "not a model";
  s = StartDetector(broken, 1);
  EXPECT_EQ(s.detector, nullptr);
  EXPECT_TRUE(s.error.starts_with("onnxruntime: ")) << s.error;
  EXPECT_EQ(s.logLine, "detection is OFF: " + s.error);
}
