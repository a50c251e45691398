// The installation self-test and the picture decoding it relies on:
// formats recognised by content, colour conversion, hostile files.
#include <gtest/gtest.h>
#include <png.h>
#include <turbojpeg.h>
#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>

#include "detect.h"
#include "files.h"
#include "os.h"
#include "paths.h"
#include "picture.h"
#include "selftest.h"
#include "testutil.h"

using namespace nb;

namespace {

// A file that can't be opened gives an empty vector, not an error, so a caller that slices the
// result by offset has to check for empty first.
std::vector<uint8_t> readAll(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void writeAll(const std::filesystem::path& p, const std::vector<uint8_t>& b) {
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

// Writes a PNG with libpng: `pixels` holds rows of `channels` samples of `depth` bits (big-endian for 16).
struct PngSpec {
  int w, h, color, depth;
  std::vector<uint8_t> pixels;
  // Selects Adam7 on writing; `pixels` is laid out the same way either way, as whole rows from top
  // to bottom.
  bool interlace = false;
  std::vector<png_color> palette;
  // One alpha value for each palette entry, in palette order. When this or `palette` is empty,
  // makePNG leaves its chunk out.
  std::vector<uint8_t> trns;
};
// Encodes in memory: libpng hands its output to the write callback piece by piece, and `out` grows
// until png_write_end has delivered the last chunk.
std::vector<uint8_t> makePNG(const PngSpec& s) {
  std::vector<uint8_t> out;
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
  png_infop info = png_create_info_struct(png);
  png_set_write_fn(
      png, &out,
      [](png_structp p, png_bytep d, size_t n) {
        // The io pointer is the address of `out` given to png_set_write_fn, so `out` must outlive
        // the writing. Each call appends, because one picture arrives in many calls.
        auto* o = static_cast<std::vector<uint8_t>*>(png_get_io_ptr(p));
        o->insert(o->end(), d, d + n);
      },
      nullptr);
  png_set_IHDR(png, info, s.w, s.h, s.depth, s.color, s.interlace ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE,
               PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
  // Palette and transparency must be set before png_write_info, which writes the chunks that come
  // ahead of the image data.
  if (!s.palette.empty()) png_set_PLTE(png, info, s.palette.data(), int(s.palette.size()));
  if (!s.trns.empty()) png_set_tRNS(png, info, s.trns.data(), int(s.trns.size()), nullptr);
  png_write_info(png, info);
  // The row length is derived, not given, so `pixels` must hold exactly `h` packed rows: 37x23 RGB
  // has 2553 bytes, 111 a row, while eight 1-bit grey pixels take a single byte.
  const size_t rowBytes = s.pixels.size() / size_t(s.h);
  std::vector<png_bytep> rows(size_t(s.h));
  for (int y = 0; y < s.h; y++) rows[size_t(y)] = const_cast<uint8_t*>(s.pixels.data()) + rowBytes * size_t(y);
  // png_write_image runs the Adam7 passes by itself, so the same row pointers serve both plain and
  // interlaced pictures.
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return out;
}

// Changes the size written in a PNG's header (and fixes the header's checksum).
std::vector<uint8_t> withDeclaredSize(std::vector<uint8_t> png, uint32_t w, uint32_t h) {
  // PNG stores its integers with the most significant byte first, whatever the machine's own
  // order.
  auto put = [&](size_t at, uint32_t v) {
    png[at] = uint8_t(v >> 24), png[at + 1] = uint8_t(v >> 16), png[at + 2] = uint8_t(v >> 8), png[at + 3] = uint8_t(v);
  };
  // After the 8-byte signature come the header chunk's length (4) and type (4), so the width is at
  // 16 and the height at 20. The 13 data bytes end at 28 and the checksum follows at 29. It covers
  // bytes 12 to 28, so it must be computed after both sizes are in place; with a stale checksum
  // the decoder could reject the file before it looked at the size.
  put(16, w);
  put(20, h);
  put(29, uint32_t(crc32(0, png.data() + 12, 17)));  // chunk type + 13 data bytes
  return png;
}

std::vector<uint8_t> makeJPEG(int w, int h, int pixelFormat, int subsamp, const std::vector<uint8_t>& pixels) {
  tjhandle tj = tjInitCompress();
  unsigned char* buf = nullptr;
  unsigned long len = 0;
  // With `buf` null, TurboJPEG allocates the output itself, which is why it is copied out and then
  // released with tjFree. The pitch of 0 means rows packed without padding; 95 is the quality.
  tjCompress2(tj, pixels.data(), w, 0, h, pixelFormat, &buf, &len, subsamp, 95, 0);
  std::vector<uint8_t> out(buf, buf + len);
  tjFree(buf);
  tjDestroy(tj);
  return out;
}

// `jpeg` with `n` stray bytes before its end marker (FF D9), as some cameras
// and editors write it: libjpeg warns "<k> extraneous bytes before marker
// 0xd9" (k can be less than n: the decoder reads a little ahead).
std::vector<uint8_t> withBytesBeforeEnd(std::vector<uint8_t> jpeg, size_t n) {
  // Relies on the end marker being the last two bytes of the file. The filler is not FF, so it
  // can't be taken for the start of a marker.
  jpeg.insert(jpeg.end() - 2, n, 0x5a);
  return jpeg;
}

}  // namespace

TEST(Picture, PNGFormatsToRGB) {
  struct Case {
    const char* name;
    PngSpec spec;
    // Transparency is expected to blend onto black: 200 at alpha 128 gives 200*128/255, about 100,
    // and alpha 0 gives 0. In the transparent palette case the pixel is index 1, whose alpha is
    // the second entry, 0. In grey1 the top bit of 0x80 is the first pixel, and a 1-bit 1 widens
    // to 255.
    std::vector<uint8_t> want;  // first pixel, R G B
  } cases[] = {
      {"rgb8", {2, 1, PNG_COLOR_TYPE_RGB, 8, {10, 20, 30, 40, 50, 60}}, {10, 20, 30}},
      {"rgba8 half transparent", {1, 1, PNG_COLOR_TYPE_RGBA, 8, {200, 100, 50, 128}}, {100, 50, 25}},
      {"rgba8 transparent", {1, 1, PNG_COLOR_TYPE_RGBA, 8, {200, 100, 50, 0}}, {0, 0, 0}},
      {"grey8", {1, 1, PNG_COLOR_TYPE_GRAY, 8, {77}}, {77, 77, 77}},
      {"grey1", {8, 1, PNG_COLOR_TYPE_GRAY, 1, {0x80}}, {255, 255, 255}},
      {"grey+alpha 8", {1, 1, PNG_COLOR_TYPE_GRAY_ALPHA, 8, {255, 255}}, {255, 255, 255}},
      {"rgb16 keeps the upper byte", {1, 1, PNG_COLOR_TYPE_RGB, 16, {0xAB, 0xCD, 0x12, 0x34, 0xFF, 0xFF}}, {0xAB, 0x12, 0xFF}},
      {"palette with transparency",
       {1, 1, PNG_COLOR_TYPE_PALETTE, 8, {1}, false, {{0, 0, 0}, {250, 150, 50}}, {255, 0}},
       {0, 0, 0}},
      {"palette", {1, 1, PNG_COLOR_TYPE_PALETTE, 8, {1}, false, {{0, 0, 0}, {250, 150, 50}}}, {250, 150, 50}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pic = DecodePicture(makePNG(c.spec));
    ASSERT_TRUE(pic.has_value()) << pic.error().message();
    EXPECT_EQ(pic->width, c.spec.w);
    EXPECT_EQ(pic->height, c.spec.h);
    // Fatal on a mismatch, because the next check reads the first three bytes.
    ASSERT_EQ(pic->rgb.size(), size_t(c.spec.w * c.spec.h * 3));
    EXPECT_EQ(std::vector<uint8_t>(pic->rgb.begin(), pic->rgb.begin() + 3), c.want);
  }
}

TEST(Picture, InterlacedPNGMatchesPlain) {
  // Neither side is a multiple of 8, so the Adam7 passes end in incomplete 8x8 blocks at the right
  // and bottom edges.
  PngSpec s{37, 23, PNG_COLOR_TYPE_RGB, 8, {}};
  for (int i = 0; i < 37 * 23 * 3; i++) s.pixels.push_back(uint8_t(i * 31 + i / 7));
  auto plain = DecodePicture(makePNG(s));
  s.interlace = true;
  auto inter = DecodePicture(makePNG(s));
  ASSERT_TRUE(plain && inter);
  // Both results are compared with the source pixels, not with each other, so a mistake common to
  // both would still show.
  EXPECT_EQ(plain->rgb, s.pixels);
  EXPECT_EQ(inter->rgb, s.pixels);
}

TEST(Picture, JPEGKinds) {
  std::vector<uint8_t> rgb(16 * 8 * 3);
  // One flat colour, so halving the chroma resolution loses nothing and a tolerance of 4 covers
  // the rounding of the lossy coding.
  for (size_t i = 0; i < rgb.size(); i += 3) rgb[i] = 200, rgb[i + 1] = 60, rgb[i + 2] = 30;
  auto pic = DecodePicture(makeJPEG(16, 8, TJPF_RGB, TJSAMP_420, rgb));
  ASSERT_TRUE(pic.has_value()) << pic.error().message();
  EXPECT_EQ(pic->width, 16);
  EXPECT_NEAR(pic->rgb[0], 200, 4);
  EXPECT_NEAR(pic->rgb[1], 60, 4);
  EXPECT_NEAR(pic->rgb[2], 30, 4);

  auto g = DecodePicture(makeJPEG(16, 8, TJPF_RGB, TJSAMP_GRAY, rgb));
  ASSERT_TRUE(g.has_value()) << g.error().message();
  EXPECT_EQ(g->rgb[0], g->rgb[1]);

  // CMYK as Adobe writes it (inverted): C=0 M=0.5 Y=1 K=0 → 255,127,0-ish.
  std::vector<uint8_t> cmyk(16 * 8 * 4);
  // Inverted means 255 is no ink: cyan 255 leaves red full, magenta 128 leaves green at about
  // half, yellow 0 removes blue, and black 255 darkens nothing.
  for (size_t i = 0; i < cmyk.size(); i += 4) cmyk[i] = 255, cmyk[i + 1] = 128, cmyk[i + 2] = 0, cmyk[i + 3] = 255;
  auto k = DecodePicture(makeJPEG(16, 8, TJPF_CMYK, TJSAMP_444, cmyk));
  ASSERT_TRUE(k.has_value()) << k.error().message();
  EXPECT_NEAR(k->rgb[0], 255, 4);
  EXPECT_NEAR(k->rgb[1], 128, 4);
  EXPECT_NEAR(k->rgb[2], 0, 4);
}

TEST(Picture, HarmlessJPEGWarningStillDecodes) {
  std::vector<uint8_t> rgb(16 * 8 * 3);
  for (size_t i = 0; i < rgb.size(); i++) rgb[i] = uint8_t(i * 7);
  const auto clean = makeJPEG(16, 8, TJPF_RGB, TJSAMP_444, rgb);
  // JPEG is lossy, so the reference is the decoded clean file and not `rgb`; against it the match
  // can be exact.
  auto want = DecodePicture(clean);
  ASSERT_TRUE(want.has_value()) << want.error().message();
  for (size_t n : {2, 3, 16}) {
    SCOPED_TRACE(n);
    auto got = DecodePicture(withBytesBeforeEnd(clean, n));
    ASSERT_TRUE(got.has_value()) << got.error().message();
    EXPECT_EQ(got->width, 16);
    EXPECT_EQ(got->height, 8);
    EXPECT_EQ(got->rgb, want->rgb);
  }
}

TEST(Picture, HostileInputIsAnError) {
  auto dog = readAll(nbtest::sharedDir() / "images" / "dog.jpg");
  // The cases below cut `dog` at fixed offsets, which would run past the end of an empty vector.
  ASSERT_FALSE(dog.empty());
  PngSpec tiny{1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3}};
  auto png = makePNG(tiny);
  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    // Only the start of the message is compared; the full text is spelled out just where the size
    // limit itself must be named. The oversized pictures carry the data of a single pixel:
    // 100000x100000 declares 10^10 pixels, more than 32 bits can count.
    std::string prefix;
  } cases[] = {
      {"empty", {}, "image: unknown format"},
      {"text", {'h', 'e', 'l', 'l', 'o', '\n'}, "image: unknown format"},
      {"truncated jpeg", std::vector<uint8_t>(dog.begin(), dog.begin() + dog.size() / 2), "jpeg: "},
      {"jpeg header only", std::vector<uint8_t>(dog.begin(), dog.begin() + 3), "jpeg: "},
      {"png bomb", withDeclaredSize(png, 100000, 100000), "png: picture of 100000x100000 pixels is too large"},
      {"png past the width limit", withDeclaredSize(png, 3000000, 1), "png: "},
      {"png declared larger than its data", withDeclaredSize(png, 4000, 3000), "png: "},
      {"truncated png", std::vector<uint8_t>(png.begin(), png.begin() + png.size() - 20), "png: "},
      {"png signature only", std::vector<uint8_t>(png.begin(), png.begin() + 8), "png: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto pic = DecodePicture(c.data);
    ASSERT_FALSE(pic.has_value());
    EXPECT_TRUE(pic.error().message().starts_with(c.prefix)) << pic.error().message();
  }
}

class SelfTest : public testing::Test {
 protected:
  // Runs once for the whole suite, so the tests share one loaded detector. A failure is kept in
  // `err_` and reported by SetUp, before each test's body.
  static void SetUpTestSuite() {
    auto s = StartDetector((nbtest::sharedDir() / "models" / "yolox_nano.onnx").string(), 2);
    det_ = s.detector;
    err_ = s.error;
  }
  void SetUp() override {
    NB_REQUIRE_PIECE(det_, "detector: " << err_);
  }
  // Runs the self-test and returns its exit code and what it printed.
  static std::pair<int, std::string> run(Detector* det, const std::string& path) {
    nbtest::CapturedOutput out;
    int code = RunSelfTest(det, "", path, out.file());
    return {code, out.text()};
  }
  static inline std::shared_ptr<Detector> det_;
  static inline std::string err_;
  // Not static, unlike the detector: gtest builds a new fixture object for each test, so each has
  // its own directory.
  nbtest::TempDir dir_;
};

TEST(SelfTestNoDetector, NotAvailable) {
  nbtest::TempDir dir;
  nbtest::CapturedOutput out;
  // The picture is never created, so the missing detector has to be reported ahead of any trouble
  // with the file. The reason passed in is not expected in the output.
  EXPECT_EQ(RunSelfTest(nullptr, "libonnxruntime.so not found: x", (dir / "a.jpg").string(), out.file()), 2);
  EXPECT_EQ(out.text(), "detection is not available\n");
}

TEST_F(SelfTest, DogPicture) {
  auto [code, out] = run(det_.get(), (nbtest::sharedDir() / "images" / "dog.jpg").string());
  EXPECT_EQ(code, 0) << out;
  std::smatch m;
  // The first group captures the announced count, compared below with the number of lines that
  // follow. Times are accepted as whole milliseconds or as seconds with up to three decimals.
  ASSERT_TRUE(std::regex_search(out, m, std::regex(R"(^(\d+) detection\(s\) in (\d+ms|\d+(\.\d{1,3})?s)\n)"))) << out;
  const std::regex line(R"(  (person  |vehicle |animal  ) [a-z]+ +\d\.\d\d box x=\d\.\d\d y=\d\.\d\d w=\d\.\d\d h=\d\.\d\d\n)");
  std::string rest = m.suffix();
  int lines = 0;
  // regex_search would skip over text it can't match; requiring position 0 makes each line start
  // right where the last one ended. The first malformed line stops the loop and stays in `rest`,
  // where the next check shows it.
  for (std::smatch l; std::regex_search(rest, l, line) && l.position() == 0; rest = l.suffix()) lines++;
  EXPECT_EQ(rest, "");
  EXPECT_EQ(lines, std::stoi(m[1])) << out;
  EXPECT_NE(out.find("  animal   dog        "), std::string::npos) << out;
}

// The path is UTF-8 on every system: a picture in a folder named in Persian
// (as a Persian user name puts every file of the user's).
TEST_F(SelfTest, APictureInAFolderNamedInPersian) {
  const std::filesystem::path folder = dir_.path() / fsPath("تصاویر فروشگاه");
  std::filesystem::create_directories(folder);
  std::filesystem::copy_file(nbtest::sharedDir() / "images" / "dog.jpg", folder / fsPath("سگ.jpg"));
  // pathText and not string(), which on Windows gives the system's narrow encoding and need not be
  // UTF-8.
  auto [code, out] = run(det_.get(), pathText(folder / fsPath("سگ.jpg")));
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("  animal   dog        "), std::string::npos) << out;
}

TEST_F(SelfTest, PNGNamedJPGAndAPictureWithNothing) {
  // A flat grey picture (PNG by content, .jpg by name): nothing found, still a success.
  PngSpec s{320, 240, PNG_COLOR_TYPE_RGB, 8, std::vector<uint8_t>(320 * 240 * 3, 128)};
  writeAll(dir_ / "grey.jpg", makePNG(s));
  auto [code, out] = run(det_.get(), (dir_ / "grey.jpg").string());
  EXPECT_EQ(code, 0);
  // regex_match must cover the whole output, so a detection line after the summary would fail the
  // test.
  EXPECT_TRUE(std::regex_match(out, std::regex(R"(0 detection\(s\) in \d+(ms|s|\.\d+s)\n)"))) << out;
}

TEST_F(SelfTest, JPEGWithExtraneousBytesBeforeItsEnd) {
  writeAll(dir_ / "dog.jpg", withBytesBeforeEnd(readAll(nbtest::sharedDir() / "images" / "dog.jpg"), 2));
  auto [code, out] = run(det_.get(), (dir_ / "dog.jpg").string());
  EXPECT_EQ(code, 0) << out;
  EXPECT_NE(out.find("  animal   dog        "), std::string::npos) << out;
}

TEST_F(SelfTest, UnreadableOrUndecodableFilesExitTwo) {
  auto dog = readAll(nbtest::sharedDir() / "images" / "dog.jpg");
  writeAll(dir_ / "notes.jpg", {'n', 'o', 't', 'e', 's'});
  writeAll(dir_ / "half.jpg", std::vector<uint8_t>(dog.begin(), dog.begin() + dog.size() / 2));
  PngSpec tiny{1, 1, PNG_COLOR_TYPE_RGB, 8, {1, 2, 3}};
  // 60000x60000 is 3.6 billion pixels, which still fits in 32 bits, but its three bytes per pixel
  // do not.
  writeAll(dir_ / "bomb.png", withDeclaredSize(makePNG(tiny), 60000, 60000));
  std::filesystem::create_directory(dir_ / "folder.jpg");
  struct Case {
    // A `want` ending in `*` is compared as a prefix, for a message whose remainder comes from the
    // decoder; the others must match exactly.
    std::string file, want;
  } cases[] = {
      {"missing.jpg", "open " + (dir_ / "missing.jpg").string() + ": No such file or directory\n"},
      {"notes.jpg", "image: unknown format\n"},
      {"half.jpg", "jpeg: *"},
      {"bomb.png", "png: picture of 60000x60000 pixels is too large\n"},
      // A folder opens on Linux and fails when read; Windows refuses to open it.
      {"folder.jpg", nbtest::kWindows ? "open " + (dir_ / "folder.jpg").string() + ": Permission denied\n"
                                      : "read " + (dir_ / "folder.jpg").string() + ": Is a directory\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto [code, out] = run(det_.get(), (dir_ / c.file).string());
    EXPECT_EQ(code, 2);
    if (c.want.ends_with("*")) {
      EXPECT_TRUE(out.starts_with(c.want.substr(0, c.want.size() - 1))) << out;
      // The prefix check leaves the rest of the text open, so this makes sure the error is still a
      // single line.
      EXPECT_EQ(std::count(out.begin(), out.end(), '\n'), 1) << out;
    } else {
      EXPECT_EQ(out, c.want);
    }
  }
}
