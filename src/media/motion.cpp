#include "motion.h"

#include <bit>
#include <cmath>
#include <cstring>

namespace nb {

namespace {

// Byte offsets of the sampled columns within a row.
inline void sampleColumns(int width, int (&cols)[Motion::kGridW]) {
  for (int gx = 0; gx < Motion::kGridW; gx++) cols[gx] = int(int64_t(width) * gx / Motion::kGridW) * 3;
}

inline const uint8_t* sampleRow(const uint8_t* frame, int width, int height, int gy) {
  return frame + size_t(int64_t(height) * gy / Motion::kGridH) * size_t(width) * 3;
}

// The three luma terms of every byte value, each the 32-bit product
// float(v) × weight, worked out at compile time. Looking them up gives the
// very same values as multiplying, without an int-to-float conversion per
// channel (whose false dependency made the loop several times slower).
struct LumaTerms {
  float r[256], g[256], b[256];
};
constexpr LumaTerms makeLumaTerms() {
  LumaTerms t{};
  for (int v = 0; v < 256; v++) {
    t.r[v] = float(v) * 0.299f;
    t.g[v] = float(v) * 0.587f;
    t.b[v] = float(v) * 0.114f;
  }
  return t;
}
constexpr LumaTerms kLuma = makeLumaTerms();

// Luma of one pixel, in 32-bit floats, red term plus green term, then blue.
inline float luma(const uint8_t* p) { return kLuma.r[p[0]] + kLuma.g[p[1]] + kLuma.b[p[2]]; }

}  // namespace

void Motion::fill(const uint8_t* frame, int width, int height, float* grid) {
  int cols[kGridW];
  sampleColumns(width, cols);
  const uint8_t* end = frame + size_t(width) * size_t(height) * 3;
  for (int gy = 0; gy < kGridH; gy++) {
    const uint8_t* row = sampleRow(frame, width, height, gy);
    float* out = grid + gy * kGridW;
    if (std::endian::native == std::endian::little && end - (row + cols[kGridW - 1]) >= 4) {
      // One 4-byte load per pixel (the fourth byte is the next pixel's and
      // unused); only where those four bytes lie inside the frame.
      for (int gx = 0; gx < kGridW; gx++) {
        uint32_t v;
        std::memcpy(&v, row + cols[gx], 4);
        const uint8_t px[3] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16)};
        out[gx] = luma(px);
      }
    } else {
      for (int gx = 0; gx < kGridW; gx++) out[gx] = luma(row + cols[gx]);
    }
  }
}

double Motion::Update(std::span<const uint8_t> frame, int width, int height) {
  if (width < 1 || height < 1 || uint64_t(frame.size()) / 3 / uint64_t(width) < uint64_t(height)) return 0;
  if (!bg_ || w_ != kGridW) {
    bg_ = std::make_unique<float[]>(kCells);
    w_ = kGridW;
    h_ = kGridH;
    fill(frame.data(), width, height, bg_.get());
    return 0;
  }
  // Sample into a local grid, then compare each cell against the background
  // from before this frame and blend it in (a loop the compiler vectorises).
  // Nothing is allocated.
  float cur[kCells];
  fill(frame.data(), width, height, cur);
  float* bg = bg_.get();
  int changed = 0;
  for (int i = 0; i < kCells; i++) {
    const float old = bg[i];
    changed += std::fabs(cur[i] - old) > 18.0f;
    bg[i] = old * 0.9f + cur[i] * 0.1f;
  }
  return double(changed) / kCells;
}

}  // namespace nb
