// Decoding of model outputs on arbitrary values: the first bytes choose the
// frame size, scale, threshold and row count, the rest are the output floats
// (NaN and infinities included). The result must keep its promises: at most
// 20 detections, best first, boxes inside the frame and at least 1 % wide.
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "detect.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 8) return 0;
  const int width = 1 + (data[0] | data[1] << 8);
  const int height = 1 + (data[2] | data[3] << 8);
  const double scale = std::min(416.0 / height, 416.0 / width);
  const double minScore = data[4] / 255.0;
  const int64_t rows = int64_t(data[5] | data[6] << 8) - 100;  // also negative
  data += 8;
  size -= 8;
  std::vector<float> out(size / sizeof(float));
  if (!out.empty()) std::memcpy(out.data(), data, out.size() * sizeof(float));
  // Short inputs are repeated so that many cells are filled.
  if (!out.empty() && out.size() < 3549 * 85) {
    size_t n = out.size();
    out.resize(3549 * 85);
    for (size_t i = n; i < out.size(); i++) out[i] = out[i % n];
  }
  auto res = nb::decodeYOLOX(out, rows, width, height, scale, minScore);
  if (res.size() > 20) std::abort();
  for (size_t i = 0; i < res.size(); i++) {
    const auto& d = res[i];
    if (!(d.X >= 0 && d.Y >= 0 && d.W >= 0.01 && d.H >= 0.01 && d.X + d.W <= 1 + 1e-9 && d.Y + d.H <= 1 + 1e-9))
      std::abort();
    if (!(d.Score >= minScore)) std::abort();
    if (i > 0 && d.Score > res[i - 1].Score) std::abort();
    if (d.Kind.empty() || d.Label.empty()) std::abort();
  }
  return 0;
}
