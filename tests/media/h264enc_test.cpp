// The live view's H.264 encoder: its output decoded back by ffmpeg, and key
// pictures exactly where they were asked for.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <set>

#include "ffmpeg.h"
#include "h264enc.h"
#include "paths.h"
#include "testutil.h"

namespace {

constexpr int kW = 320, kH = 240;

// A picture that changes with `n`: a moving bar on a gradient.
std::vector<uint8_t> picture(int n) {
  std::vector<uint8_t> p(kW * kH * 3 / 2, 128);
  for (int y = 0; y < kH; ++y)
    for (int x = 0; x < kW; ++x) p[y * kW + x] = static_cast<uint8_t>((x + y) / 3 + ((x / 16) == (n % 20) ? 120 : 0));
  return p;
}

// The NAL unit types of an Annex B access unit.
std::vector<int> nalTypes(const std::vector<uint8_t>& au) {
  std::vector<int> out;
  for (size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
      out.push_back(au[i + 3] & 0x1f);
      i += 3;
    }
  return out;
}

}  // namespace

// Pictures in, constrained-baseline H.264 out that ffmpeg decodes to as many
// pictures of the same size; the first is a key picture with its parameter
// sets, the others are not, up to the encoder's own interval.
TEST(H264Encoder, OutputDecodesToTheSamePictures) {
  auto enc = nb::H264Encoder::Open({.width = kW, .height = kH, .kbps = 600, .fps = 15, .keyInterval = 10});
  ASSERT_TRUE(enc) << enc.error().message();
  nbtest::TempDir dir;
  auto path = dir / "out.h264";
  std::ofstream f(path, std::ios::binary);
  std::vector<uint8_t> au;
  int units = 0;
  for (int n = 0; n < 25; ++n) {
    auto key = (*enc)->Encode(picture(n), false, au);
    ASSERT_TRUE(key) << key.error().message();
    if (au.empty()) continue;
    ++units;
    auto types = nalTypes(au);
    std::set<int> kinds(types.begin(), types.end());
    if (n % 10 == 0) {
      EXPECT_TRUE(*key) << n;
      EXPECT_EQ(kinds, (std::set<int>{7, 8, 5})) << n;
    } else {
      EXPECT_FALSE(*key) << n;
      EXPECT_EQ(kinds, std::set<int>{1}) << n;
    }
    f.write(reinterpret_cast<const char*>(au.data()), static_cast<std::streamsize>(au.size()));
  }
  f.close();
  EXPECT_GE(units, 20);

  nb::ffmpegCmd cmd(nb::background(), std::vector<std::string>{"-f", "h264", "-i", path.string(), "-f", "rawvideo",
                                                               "-pix_fmt", "gray", "pipe:1"});
  auto out = cmd.stdoutPipe();
  ASSERT_TRUE(out);
  ASSERT_TRUE(cmd.start());
  size_t bytes = 0;
  char buf[65536];
  for (ssize_t k; (k = read(out->get(), buf, sizeof buf)) > 0;) bytes += static_cast<size_t>(k);
  ASSERT_TRUE(cmd.wait());
  EXPECT_EQ(bytes, static_cast<size_t>(units) * kW * kH);
}

// A key picture asked for is the very picture asked for, wherever it falls
// in the encoder's interval, and the interval counts on from it.
TEST(H264Encoder, KeyPictureWhenAskedFor) {
  auto enc = nb::H264Encoder::Open({.width = kW, .height = kH, .kbps = 600, .fps = 15, .keyInterval = 30});
  ASSERT_TRUE(enc) << enc.error().message();
  std::set<int> ask = {5, 6, 17, 29};
  std::vector<uint8_t> au;
  for (int n = 0; n < 40; ++n) {
    auto key = (*enc)->Encode(picture(n), ask.count(n) > 0, au);
    ASSERT_TRUE(key) << key.error().message();
    ASSERT_FALSE(au.empty()) << n;
    EXPECT_EQ(*key, n == 0 || ask.count(n) > 0) << n;
    if (*key) EXPECT_EQ(nalTypes(au).front(), 7) << "parameter sets first, picture " << n;
  }
}

TEST(H264Encoder, RefusesWhatItCannotEncode) {
  EXPECT_FALSE(nb::H264Encoder::Open({.width = 321, .height = 240, .kbps = 600}));
  EXPECT_FALSE(nb::H264Encoder::Open({.width = 320, .height = 0, .kbps = 600}));
  EXPECT_FALSE(nb::H264Encoder::Open({.width = 320, .height = 240, .kbps = 0}));
  auto enc = nb::H264Encoder::Open({.width = kW, .height = kH, .kbps = 600});
  ASSERT_TRUE(enc);
  std::vector<uint8_t> shortPicture(100), au;
  EXPECT_FALSE((*enc)->Encode(shortPicture, false, au));
}
