// Picture decoding (JPEG and PNG by content) on arbitrary bytes: an error or
// a picture whose pixel buffer matches its size, never a crash or an
// unbounded allocation.
#include <cstdint>
#include <cstdlib>
#include <span>

#include "picture.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto pic = nb::DecodePicture(std::span<const uint8_t>(data, size));
  if (pic) {
    if (pic->width < 1 || pic->height < 1 || uint64_t(pic->width) * uint64_t(pic->height) > nb::kMaxPicturePixels ||
        pic->rgb.size() != size_t(pic->width) * size_t(pic->height) * 3)
      std::abort();
  } else if (pic.error().message().empty()) {
    std::abort();
  }
  return 0;
}
