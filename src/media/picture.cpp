#include "picture.h"

#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string_view>

#include <png.h>
#include <turbojpeg.h>

namespace nb {

namespace {

bool tooLarge(uint64_t w, uint64_t h) { return w == 0 || h == 0 || w * h > kMaxPicturePixels; }

// ---- JPEG ----

struct TjHandle {
  tjhandle h = nullptr;
  ~TjHandle() {
    if (h) tjDestroy(h);
  }
};

Result<Picture> decodeJPEG(std::span<const uint8_t> data) {
  TjHandle tj;
  tj.h = tjInitDecompress();
  if (!tj.h) return fail(Error::msg("jpeg: cannot start the decoder"));
  auto err = [&]() { return Error::msg(std::string("jpeg: ") + tjGetErrorStr2(tj.h)); };
  // tjDecompress2's answer: a warning about a picture that is all there is
  // harmless ("2 extraneous bytes before marker 0xd9", which cameras and
  // editors write and every viewer shows); data that ends before the
  // picture does is an error, not a half-grey picture. libjpeg keeps the
  // text of the first warning, and a cut file warns of its end first.
  auto decoded = [&](int rc) {
    if (rc == 0) return true;
    if (tjGetErrorCode(tj.h) != TJERR_WARNING) return false;
    std::string_view why = tjGetErrorStr2(tj.h);
    return why.find("Premature end") == std::string_view::npos;
  };
  int w = 0, h = 0, subsamp = 0, cs = 0;
  if (tjDecompressHeader3(tj.h, data.data(), static_cast<unsigned long>(data.size()), &w, &h, &subsamp, &cs) != 0)
    return fail(err());
  if (w <= 0 || h <= 0 || tooLarge(uint64_t(w), uint64_t(h)))
    return fail(errorf("jpeg: picture of {}x{} pixels is too large", w, h));
  // The scan limit keeps a crafted progressive file from taking minutes.
  // Warnings do not stop the decoder (see decoded()).
  const int flags = TJFLAG_LIMITSCANS;
  Picture pic;
  pic.width = w;
  pic.height = h;
  if (cs == TJCS_CMYK || cs == TJCS_YCCK) {
    std::vector<uint8_t> cmyk(size_t(w) * size_t(h) * 4);
    if (!decoded(tjDecompress2(tj.h, data.data(), static_cast<unsigned long>(data.size()), cmyk.data(), w, 0, h,
                               TJPF_CMYK, flags)))
      return fail(err());
    pic.rgb.resize(size_t(w) * size_t(h) * 3);
    // The decoder delivers Adobe's inverted CMYK: each channel is 255 minus the ink.
    for (size_t i = 0, n = size_t(w) * size_t(h); i < n; i++) {
      const unsigned k = cmyk[i * 4 + 3];
      for (int c = 0; c < 3; c++) pic.rgb[i * 3 + c] = uint8_t(unsigned(cmyk[i * 4 + c]) * k / 255);
    }
    return pic;
  }
  pic.rgb.resize(size_t(w) * size_t(h) * 3);
  if (!decoded(tjDecompress2(tj.h, data.data(), static_cast<unsigned long>(data.size()), pic.rgb.data(), w, 0, h,
                             TJPF_RGB, flags)))
    return fail(err());
  return pic;
}

// ---- PNG ----

struct PngRead {
  std::span<const uint8_t> data;
  size_t pos = 0;
  char msg[256] = {};
};

void pngError(png_structp png, png_const_charp msg) {
  auto* rd = static_cast<PngRead*>(png_get_error_ptr(png));
  std::snprintf(rd->msg, sizeof rd->msg, "%s", msg ? msg : "error");
  png_longjmp(png, 1);
}
void pngWarning(png_structp, png_const_charp) {}

void pngReadData(png_structp png, png_bytep out, size_t len) {
  auto* rd = static_cast<PngRead*>(png_get_io_ptr(png));
  if (rd->data.size() - rd->pos < len) png_error(png, "unexpected end of file");
  std::memcpy(out, rd->data.data() + rd->pos, len);
  rd->pos += len;
}

struct PngHandle {
  png_structp png = nullptr;
  png_infop info = nullptr;
  ~PngHandle() { png_destroy_read_struct(&png, info ? &info : nullptr, nullptr); }
};

// Upper 8 bits of a 16-bit channel premultiplied by a 16-bit alpha.
inline uint8_t premul16(uint32_t c, uint32_t a) { return uint8_t((c * a / 0xffff) >> 8); }

// Converts one row of RGBA (8 or 16 bits per channel) into packed RGB.
void rgbaRow(const uint8_t* src, uint8_t* dst, int width, bool sixteen) {
  for (int x = 0; x < width; x++) {
    uint32_t c[4];
    if (sixteen) {
      for (int i = 0; i < 4; i++) c[i] = uint32_t(src[x * 8 + i * 2]) << 8 | src[x * 8 + i * 2 + 1];
    } else {
      for (int i = 0; i < 4; i++) c[i] = uint32_t(src[x * 4 + i]) * 0x101;
    }
    dst[x * 3] = premul16(c[0], c[3]);
    dst[x * 3 + 1] = premul16(c[1], c[3]);
    dst[x * 3 + 2] = premul16(c[2], c[3]);
  }
}

// Everything between setjmp and the end lives outside this function's frame
// (in `out`, `rows`), so a longjmp out of libpng skips no destructor.
bool readPNG(PngHandle& h, PngRead& rd, Picture& out, std::vector<uint8_t>& rows, bool& tooBig) {
  if (setjmp(png_jmpbuf(h.png))) return false;
  png_set_read_fn(h.png, &rd, pngReadData);
  png_set_user_limits(h.png, 1u << 20, 1u << 20);
  png_set_chunk_malloc_max(h.png, 8u << 20);  // text and other ancillary chunks
  png_read_info(h.png, h.info);
  png_uint_32 w = 0, hgt = 0;
  int depth = 0, color = 0, interlace = 0;
  png_get_IHDR(h.png, h.info, &w, &hgt, &depth, &color, &interlace, nullptr, nullptr);
  if (tooLarge(w, hgt)) {
    tooBig = true;
    out.width = int(w > INT32_MAX ? INT32_MAX : w);
    out.height = int(hgt > INT32_MAX ? INT32_MAX : hgt);
    return false;
  }
  png_set_expand(h.png);  // palette → RGB, low-bit grey → 8 bits, tRNS → alpha
  if (color == PNG_COLOR_TYPE_GRAY || color == PNG_COLOR_TYPE_GRAY_ALPHA) png_set_gray_to_rgb(h.png);
  const bool sixteen = depth == 16;
  png_set_add_alpha(h.png, sixteen ? 0xffff : 0xff, PNG_FILLER_AFTER);  // no effect when alpha is there
  const int passes = png_set_interlace_handling(h.png);
  png_read_update_info(h.png, h.info);
  const size_t rowBytes = png_get_rowbytes(h.png, h.info);
  if (rowBytes != size_t(w) * (sixteen ? 8 : 4)) png_error(h.png, "unexpected row layout");

  out.width = int(w);
  out.height = int(hgt);
  out.rgb.resize(size_t(w) * hgt * 3);
  if (passes == 1) {
    rows.resize(rowBytes);
    for (png_uint_32 y = 0; y < hgt; y++) {
      png_read_row(h.png, rows.data(), nullptr);
      rgbaRow(rows.data(), out.rgb.data() + size_t(y) * w * 3, int(w), sixteen);
    }
  } else {
    // Interlaced pictures fill in over several passes: keep the whole image.
    rows.resize(rowBytes * hgt);
    for (int p = 0; p < passes; p++)
      for (png_uint_32 y = 0; y < hgt; y++) png_read_row(h.png, rows.data() + rowBytes * y, nullptr);
    for (png_uint_32 y = 0; y < hgt; y++)
      rgbaRow(rows.data() + rowBytes * y, out.rgb.data() + size_t(y) * w * 3, int(w), sixteen);
  }
  return true;
}

Result<Picture> decodePNG(std::span<const uint8_t> data) {
  PngRead rd{data};
  PngHandle h;
  h.png = png_create_read_struct(PNG_LIBPNG_VER_STRING, &rd, pngError, pngWarning);
  if (!h.png) return fail(Error::msg("png: cannot start the decoder"));
  h.info = png_create_info_struct(h.png);
  if (!h.info) return fail(Error::msg("png: cannot start the decoder"));
  Picture pic;
  std::vector<uint8_t> rows;
  bool tooBig = false;
  if (!readPNG(h, rd, pic, rows, tooBig)) {
    if (tooBig) return fail(errorf("png: picture of {}x{} pixels is too large", pic.width, pic.height));
    return fail(Error::msg(std::string("png: ") + rd.msg));
  }
  return pic;
}

}  // namespace

Result<Picture> DecodePicture(std::span<const uint8_t> data) {
  static constexpr uint8_t kPNG[] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  if (data.size() >= 8 && std::memcmp(data.data(), kPNG, 8) == 0) return decodePNG(data);
  if (data.size() >= 3 && data[0] == 0xff && data[1] == 0xd8 && data[2] == 0xff) return decodeJPEG(data);
  return fail(Error::msg("image: unknown format"));
}

}  // namespace nb
