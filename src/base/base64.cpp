/*
 * Turns bytes into Base64 text and back, three bytes to four characters, through a 24-bit number
 * cut into 6-bit pieces. Both encoders share one routine and differ only in alphabet and padding,
 * while decoding takes the standard alphabet alone.
 */
#include "base64.h"

#include <cstdint>

namespace nb {

namespace {

constexpr char kStd[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kURL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

std::string encode(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give 6 / 3 * 4 = 8 characters.
  out.reserve((in.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  // One or two bytes are left over, with the missing ones taken as zero. "Ma" gives the indexes
  // 19, 22 and 4, so "TWE=" when padded and "TWE" when not.
  if (rest > 0) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

int valueOf(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

std::string base64Encode(std::string_view bytes) { return encode(bytes, kStd, true); }
std::string base64URLEncode(std::string_view bytes) { return encode(bytes, kURL, false); }

bool base64Decode(std::string_view s, std::string& out) {
  out.clear();
  if (s.size() % 4 != 0) return false;
  size_t pad = 0;
  // Counts at most two "=" at the very end; one anywhere else reaches valueOf, which gives -1, and
  // the text is refused.
  if (!s.empty() && s.back() == '=') pad = s.size() >= 2 && s[s.size() - 2] == '=' ? 2 : 1;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int v[4];
    for (int k = 0; k < 4; k++) {
      bool padded = last && k >= 4 - static_cast<int>(pad);
      v[k] = padded ? 0 : valueOf(s[i + k]);
      // On failure `out` may already hold the bytes of earlier groups, so it means something only
      // when the result is true.
      if (v[k] < 0) return false;
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>(n >> 16);
    // Padding drops bytes: "TWE=" has pad 1 and yields two bytes, "TQ==" has pad 2 and yields one.
    if (!(last && pad == 2)) out += static_cast<char>((n >> 8) & 0xff);
    if (!(last && pad >= 1)) out += static_cast<char>(n & 0xff);
  }
  return true;
}

}  // namespace nb
