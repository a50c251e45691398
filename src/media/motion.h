// Motion detector: compares a coarse brightness grid (64 × 36 samples, one
// pixel each) of every frame with a slowly adapting background and reports
// the fraction of cells whose brightness differs by more than 18 levels.
//
// Frames are packed 24-bit RGB (see detect.h); frames of one Motion share one
// size. A new Motion is empty: its first frame only sets the background and
// reports 0. After the first frame Update allocates nothing.
//
// Locking: none; a Motion belongs to one detection loop.
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace nb {

class Motion {
 public:
  static constexpr int kGridW = 64;
  static constexpr int kGridH = 36;
  static constexpr int kCells = kGridW * kGridH;  // 2,304

  // Fraction (0..1) of grid cells whose brightness changed since the
  // background; 0 for the first frame. `frame` holds at least
  // width × height × 3 bytes (a smaller frame or a size below 1 reports 0
  // and leaves the background unchanged).
  double Update(std::span<const uint8_t> frame, int width, int height);

  // Samples the frame into `grid` (kCells luma values, row by row).
  static void fill(const uint8_t* frame, int width, int height, float* grid);

 private:
  std::unique_ptr<float[]> bg_;  // background grid, kCells values; null until the first frame
  int w_ = 0, h_ = 0;           // grid size, 0 while empty
};

}  // namespace nb
