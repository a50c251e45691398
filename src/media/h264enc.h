// The live view's H.264 encoder, in-process (OpenH264): pictures in I420
// (planar YUV 4:2:0, no row padding), constrained baseline H.264 out, one
// access unit per picture in Annex B form with the parameter sets before
// every key picture.
//
// Being in-process is what lets live view answer a viewer at once: a key
// picture can be asked for at any picture (`Encode` with key), where a
// separate encoder program only makes key pictures on its own schedule.
//
// One thread uses an encoder at a time; it holds no locks. The encoder is
// released by the destructor.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "errors.h"

class ISVCEncoder;

namespace nb {

struct H264EncoderOptions {
  int width = 0, height = 0;  // even
  int kbps = 0;               // target and maximum bit rate
  double fps = 15;
  int keyInterval = 30;       // a key picture at least every this many pictures
};

class H264Encoder {
 public:
  // Fails when the library refuses the options.
  static Result<std::unique_ptr<H264Encoder>> Open(const H264EncoderOptions& o);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // Bytes of one I420 picture of the encoder's size.
  size_t pictureBytes() const { return static_cast<size_t>(o_.width) * o_.height * 3 / 2; }

  // Encodes one picture (`pictureBytes()` long); `key` makes it a key
  // picture. `au` receives the access unit; it is left empty when the rate
  // control dropped the picture. Returns whether the unit is a key picture.
  Result<bool> Encode(std::span<const uint8_t> i420, bool key, std::vector<uint8_t>& au);

 private:
  explicit H264Encoder(const H264EncoderOptions& o) : o_(o) {}
  H264EncoderOptions o_;
  ISVCEncoder* enc_ = nullptr;
  int64_t pictures_ = 0;
};

}  // namespace nb
