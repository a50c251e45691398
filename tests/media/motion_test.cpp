// The motion detector: first frame, threshold, the background's decay, and
// no allocation after the first frame.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <new>

#include "motion.h"

using namespace nb;

// The replacement below pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

// Counts every allocation of this test program.
static std::atomic<long> g_allocs{0};
void* operator new(std::size_t n) {
  g_allocs++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

std::vector<uint8_t> grey(int w, int h, uint8_t v) { return std::vector<uint8_t>(size_t(w) * h * 3, v); }

// Paints the left `cols` grid columns' sample pixels (and their whole area) of a 640 × 360 frame.
void paintLeft(std::vector<uint8_t>& f, int cols, uint8_t v) {
  for (int y = 0; y < 360; y++)
    for (int x = 0; x < cols * 10; x++)
      for (int c = 0; c < 3; c++) f[(size_t(y) * 640 + x) * 3 + c] = v;
}

float luma(uint8_t r, uint8_t g, uint8_t b) {
  float grid[Motion::kCells];
  uint8_t px[3] = {r, g, b};
  Motion::fill(px, 1, 1, grid);  // every cell samples the single pixel
  return grid[0];
}

}  // namespace

TEST(Motion, FirstFrameThenIdenticalFramesReportNothing) {
  Motion m;
  auto noisy = grey(640, 360, 0);
  for (size_t i = 0; i < noisy.size(); i++) noisy[i] = uint8_t(i * 2654435761u >> 24);
  EXPECT_EQ(m.Update(noisy, 640, 360), 0.0);
  EXPECT_EQ(m.Update(noisy, 640, 360), 0.0);
  EXPECT_EQ(m.Update(noisy, 640, 360), 0.0);
}

TEST(Motion, EverySampleTwentyBrighterIsFullMotion) {
  Motion m;
  EXPECT_EQ(m.Update(grey(960, 540, 100), 960, 540), 0.0);
  EXPECT_EQ(m.Update(grey(960, 540, 120), 960, 540), 1.0);
}

TEST(Motion, LastingChangeCountsOnSeventeenFrames) {
  Motion m;
  auto f = grey(640, 360, 50);
  ASSERT_EQ(m.Update(f, 640, 360), 0.0);
  paintLeft(f, 16, 150);  // 16 of 64 columns: a quarter of the cells
  int frames = 0;
  for (int i = 0; i < 40; i++) {
    double r = m.Update(f, 640, 360);
    if (r > 0) {
      EXPECT_EQ(r, 0.25) << i;
      EXPECT_EQ(i, frames) << "changed cells must count on consecutive frames from the first";
      frames++;
    }
  }
  EXPECT_EQ(frames, 17);
}

TEST(Motion, ThresholdIsStrict) {
  // Find two greys whose computed brightness differs by exactly 18.
  int lo = -1;
  for (int a = 0; a + 18 < 256 && lo < 0; a++)
    if (luma(uint8_t(a + 18), uint8_t(a + 18), uint8_t(a + 18)) - luma(uint8_t(a), uint8_t(a), uint8_t(a)) == 18.0f)
      lo = a;
  ASSERT_GE(lo, 0);
  Motion m;
  m.Update(grey(64, 36, uint8_t(lo)), 64, 36);
  EXPECT_EQ(m.Update(grey(64, 36, uint8_t(lo + 18)), 64, 36), 0.0);
  Motion n;
  n.Update(grey(64, 36, uint8_t(lo)), 64, 36);
  EXPECT_EQ(n.Update(grey(64, 36, uint8_t(lo + 19)), 64, 36), 1.0);
}

TEST(Motion, SamplesOnePixelPerCell) {
  // Only the top-left pixel of each cell's area is read: changing any other pixel shows nothing.
  Motion m;
  auto f = grey(640, 360, 0);
  m.Update(f, 640, 360);
  for (int y = 0; y < 360; y++)
    for (int x = 0; x < 640; x++)
      if (x % 10 || y % 10)
        for (int c = 0; c < 3; c++) f[(size_t(y) * 640 + x) * 3 + c] = 255;
  EXPECT_EQ(m.Update(f, 640, 360), 0.0);
  f[0] = f[1] = f[2] = 255;  // the sample of cell 0
  EXPECT_EQ(m.Update(f, 640, 360), 1.0 / 2304);
}

TEST(Motion, SmallAndShortFrames) {
  Motion m;
  EXPECT_EQ(m.Update(grey(10, 5, 0), 10, 5), 0.0);  // samples pixels more than once
  EXPECT_EQ(m.Update(grey(10, 5, 200), 10, 5), 1.0);
  Motion n;
  std::vector<uint8_t> shortFrame(100);
  EXPECT_EQ(n.Update(shortFrame, 640, 360), 0.0);  // refused, no read past the end
  EXPECT_EQ(n.Update(shortFrame, 0, 0), 0.0);
}

TEST(Motion, NoAllocationAfterTheFirstFrame) {
  Motion m;
  auto a = grey(960, 540, 10), b = grey(960, 540, 200);
  m.Update(a, 960, 540);
  long before = g_allocs.load();
  for (int i = 0; i < 100; i++) m.Update(i % 2 ? a : b, 960, 540);
  EXPECT_EQ(g_allocs.load(), before);
}

TEST(Motion, BrightnessIsComputedInSinglePrecision) {
  // Every byte value of every channel gives exactly float(v) × weight, summed red, green, then blue.
  float grid[Motion::kCells];
  for (int v = 0; v < 256; v++) {
    volatile float fv = float(v);
    const uint8_t r[3] = {uint8_t(v), 0, 0}, g[3] = {0, uint8_t(v), 0}, b[3] = {0, 0, uint8_t(v)};
    Motion::fill(r, 1, 1, grid);
    ASSERT_EQ(grid[0], fv * 0.299f + 0.0f * 0.587f + 0.0f * 0.114f) << v;
    Motion::fill(g, 1, 1, grid);
    ASSERT_EQ(grid[0], 0.0f + fv * 0.587f + 0.0f) << v;
    Motion::fill(b, 1, 1, grid);
    ASSERT_EQ(grid[0], 0.0f + 0.0f + fv * 0.114f) << v;
  }
  const uint8_t px[3] = {17, 201, 99};
  Motion::fill(px, 1, 1, grid);
  volatile float r = 17, g = 201, b = 99;
  EXPECT_EQ(grid[2303], r * 0.299f + g * 0.587f + b * 0.114f);
}
