/*
 * Scores motion as the share of grid cells whose brightness departs from a running background,
 * which then drifts towards the frame. The first usable frame only seeds it and scores 0.
 */
#include "motion.h"

#include <cmath>

namespace nb {

void Motion::fill(const uint8_t* frame, int width, int height, float* grid) {
  for (int gy = 0; gy < kGridH; gy++) {
    const int64_t sy = int64_t(height) * gy / kGridH;
    for (int gx = 0; gx < kGridW; gx++) {
      const int64_t sx = int64_t(width) * gx / kGridW;
      const uint8_t* p = frame + (sy * width + sx) * 3;
      grid[gy * kGridW + gx] = float(p[0]) * 0.299f + float(p[1]) * 0.587f + float(p[2]) * 0.114f;
    }
  }
}

double Motion::Update(std::span<const uint8_t> frame, int width, int height) {
  // Dividing the size rather than multiplying the dimensions cannot overflow; a short frame leaves
  // the background untouched.
  if (width < 1 || height < 1 || uint64_t(frame.size()) / 3 / uint64_t(width) < uint64_t(height)) return 0;
  if (!bg_ || w_ != kGridW) {
    bg_ = std::make_unique<float[]>(kCells);
    w_ = kGridW;
    h_ = kGridH;
    fill(frame.data(), width, height, bg_.get());
    return 0;
  }
  float cur[kCells];
  fill(frame.data(), width, height, cur);
  int changed = 0;
  float* bg = bg_.get();
  for (int i = 0; i < kCells; i++) {
    const float b = bg[i];
    // Compared before blending: a lasting step from 100 to 130 counts for five frames, then the
    // gap is 17.7.
    changed += std::fabs(cur[i] - b) > 18.0f;
    bg[i] = b * 0.9f + cur[i] * 0.1f;
  }
  return double(changed) / kCells;
}

}  // namespace nb
