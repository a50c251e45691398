#include "selftest.h"

#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "detect.h"
#include "fd.h"
#include "files.h"
#include "log.h"
#include "picture.h"

namespace nb {

namespace {

// Larger files are refused without reading them all (the biggest picture
// accepted is far smaller even uncompressed).
constexpr size_t kMaxPictureFile = 256u << 20;

// Opened through the platform's files, so that the path is UTF-8 on every
// system (the C library would read it in the ANSI code page on Windows).
Result<std::vector<uint8_t>> readPictureFile(const std::string& path) {
  Fd f = openForReading(path);
  if (!f) return fail(errorf("open {}: {}", path, std::strerror(errno)));
  std::vector<uint8_t> data;
  uint8_t chunk[64 * 1024];
  for (;;) {
    const auto n = ::read(f.get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(errorf("read {}: {}", path, std::strerror(errno)));
    if (n == 0) break;
    if (data.size() + size_t(n) > kMaxPictureFile) return fail(errorf("read {}: file is too large for a picture", path));
    data.insert(data.end(), chunk, chunk + n);
  }
  return data;
}

}  // namespace

int RunSelfTest(Detector* detector, std::string_view /*detectorError*/, const std::string& imagePath,
                std::FILE* out) {
  if (detector == nullptr) {
    fmt::print(out, "detection is not available\n");
    return 2;
  }
  auto data = readPictureFile(imagePath);
  if (!data) {
    fmt::print(out, "{}\n", data.error().message());
    return 2;
  }
  auto pic = DecodePicture(*data);
  if (!pic) {
    fmt::print(out, "{}\n", pic.error().message());
    return 2;
  }
  // The compressed bytes are no longer needed once decoded; clear alone would keep their memory
  // during detection.
  data->clear();
  data->shrink_to_fit();

  const auto start = std::chrono::steady_clock::now();
  auto dets = detector->Detect(pic->rgb, pic->width, pic->height, 0.3);
  const auto took = std::chrono::steady_clock::now() - start;
  if (!dets) {
    fmt::print(out, "{}\n", dets.error().message());
    return 1;
  }
  // Rounds to the nearest millisecond instead of cutting off: 41.7 ms becomes 42 ms.
  const auto ms = std::chrono::round<std::chrono::milliseconds>(took);
  fmt::print(out, "{} detection(s) in {}\n", dets->size(), fmtDuration(ms));
  for (const auto& d : *dets)
    fmt::print(out, "  {:<8} {:<10} {:.2f} box x={:.2f} y={:.2f} w={:.2f} h={:.2f}\n", d.Kind, d.Label, d.Score, d.X,
               d.Y, d.W, d.H);
  std::fflush(out);
  return 0;
}

}  // namespace nb
