// Picture decoding for the installation self-test: JPEG (TurboJPEG) and PNG
// (libpng), recognised by content, never by file name, into a packed 24-bit
// RGB frame as the detector takes it.
//
// Pictures are outside input: damaged or truncated files give an error, never
// a crash (a JPEG whose decoder only warns, say of stray bytes before its end
// marker, is a picture like in any viewer), and the declared size is checked against kMaxPicturePixels before
// any pixel memory is allocated. Colours of pictures with transparency are
// premultiplied by alpha; 16-bit channels keep their upper 8 bits.
//
// Locking: none; pure functions.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "errors.h"

namespace nb {

// Largest picture accepted, in pixels (about 8K × 5K).
inline constexpr uint64_t kMaxPicturePixels = 40'000'000;

struct Picture {
  int width = 0;
  int height = 0;
  std::vector<uint8_t> rgb;  // width × height × 3 bytes
};

// Decodes a JPEG or PNG held in memory. Errors: "image: unknown format",
// "jpeg: ..." and "png: ..." messages of the decoders.
Result<Picture> DecodePicture(std::span<const uint8_t> data);

}  // namespace nb
