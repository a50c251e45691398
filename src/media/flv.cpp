/*
 * Pulls FLV tags one at a time from a descriptor. Each next() call first makes sure readHeader()
 * has succeeded once, then reads a fixed tag header and the body it announces, all through
 * readExactly(). Nothing searches for the next tag after an error, so a failed reader cannot pick
 * up the stream again.
 */
#include "flv.h"

#include <unistd.h>

#include <cerrno>

namespace nb {

namespace {

uint32_t be24(const uint8_t* p) { return (uint32_t(p[0]) << 16) | (uint32_t(p[1]) << 8) | p[2]; }
uint32_t be32(const uint8_t* p) { return (uint32_t(p[0]) << 24) | be24(p + 1); }

constexpr size_t kTagHeader = 11;
constexpr uint32_t kMaxHeaderSize = 1024;  // ffmpeg writes 9

}  // namespace

// Loops because a pipe read may return fewer bytes than asked. Callers pass cleanEnd only where a
// new record starts.
Status FlvReader::readExactly(uint8_t* out, size_t n, bool cleanEnd) {
  size_t got = 0;
  while (got < n) {
    ssize_t k = ::read(fd_, out + got, n - got);
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return fail(errorf("read: {}", errnoText(errno)));
    if (k == 0) return fail(Error::msg(got == 0 && cleanEnd ? "EOF" : "flv: stream cut short"));
    got += static_cast<size_t>(k);
  }
  return {};
}

Status FlvReader::readHeader() {
  uint8_t h[9];
  if (auto st = readExactly(h, sizeof h, true); !st) return st;
  if (h[0] != 'F' || h[1] != 'L' || h[2] != 'V') return fail(Error::msg("flv: not an FLV stream"));
  uint32_t size = be32(h + 5);
  // A size below 9 would wrap the subtraction below; with exactly 9, `rest` holds just the 4-byte
  // size field.
  if (size < sizeof h || size > kMaxHeaderSize) return fail(errorf("flv: header size {}", size));
  // The rest of a longer header, then the size of the tag before the first.
  std::vector<uint8_t> rest(size - sizeof h + 4);
  if (auto st = readExactly(rest.data(), rest.size(), false); !st) return st;
  header_ = true;
  return {};
}

Status FlvReader::next(FlvTag& tag) {
  if (!header_) {
    if (auto st = readHeader(); !st) return st;
  }
  uint8_t h[kTagHeader];
  if (auto st = readExactly(h, sizeof h, true); !st) return st;
  if (h[0] & 0xc0) return fail(errorf("flv: reserved tag bits set ({:#04x})", h[0]));
  uint32_t size = be24(h + 1);
  std::vector<uint8_t> body(size + 4);  // the body and the size of this tag
  if (auto st = readExactly(body.data(), body.size(), false); !st) return st;
  // The trailing size counts the 11 header bytes too: a 100-byte body is followed by 111.
  if (be32(body.data() + size) != size + kTagHeader) return fail(Error::msg("flv: tag size does not match"));
  body.resize(size);
  tag.type = h[0] & 0x1f;
  // The top byte comes last: 00 00 01 then 01 gives 0x01000001.
  tag.timestampMs = be24(h + 4) | (uint32_t(h[7]) << 24);
  tag.body = std::move(body);
  return {};
}

}  // namespace nb
