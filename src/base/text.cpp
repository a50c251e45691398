/*
 * Trims, decodes, encodes and cleans UTF-8 held in byte strings. Trimming compares raw byte
 * sequences, while cleaning decodes one character at a time and copies its original bytes or puts
 * a replacement in their place. Invalid input is never an error: the decoder answers 0 and the
 * cleaner moves on by one byte.
 */
#include "text.h"

#include <algorithm>

#include <fmt/format.h>

namespace nb {

namespace {

// Length in bytes of the white space at s[i], 0 if none.
size_t spaceAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  auto at = [&](std::string_view seq) { return s.substr(i, seq.size()) == seq ? seq.size() : 0; };
  for (std::string_view seq : {"\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF",
                               "\xE2\x81\x9F", "\xE3\x80\x80"})
    if (size_t n = at(seq)) return n;
  // These eleven spaces share the lead bytes E2 80, so a range test on the third byte covers them
  // all.
  if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80) {
    unsigned char d = static_cast<unsigned char>(s[i + 2]);
    if (d >= 0x80 && d <= 0x8A) return 3;  // U+2000..U+200A
  }
  return 0;
}

// Length of the white space that ends just before `end`, 0 if none.
size_t spaceBefore(std::string_view s, size_t end) {
  // The length found must equal n, or the space would not end exactly at `end`; n <= end keeps the
  // start from going below zero.
  for (size_t n = 1; n <= 3 && n <= end; n++)
    if (spaceAt(s, end - n) == n) return n;
  return 0;
}

}  // namespace

std::string_view trimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e) {
    size_t n = spaceAt(s, b);
    if (!n) break;
    b += n;
  }
  // Stops at b, so text made only of white space gives an empty view.
  while (e > b) {
    size_t n = spaceBefore(s, e);
    if (!n) break;
    e -= n;
  }
  return s.substr(b, e - b);
}

// Takes the length from the lead byte, then adds six bits per continuation byte. C3 A9 starts with
// 3 and becomes 3 * 64 + 41 = 233, U+00E9. `r` may hold a partial value when the result is 0, so
// callers must test the length first.
size_t decodeRune(std::string_view s, size_t i, uint32_t& r) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  size_t n;
  uint32_t min;
  if (c < 0x80) return r = c, 1;
  if ((c & 0xE0) == 0xC0) n = 2, r = c & 0x1F, min = 0x80;
  else if ((c & 0xF0) == 0xE0) n = 3, r = c & 0x0F, min = 0x800;
  else if ((c & 0xF8) == 0xF0) n = 4, r = c & 0x07, min = 0x10000;
  else return 0;
  if (i + n > s.size()) return 0;
  for (size_t k = 1; k < n; k++) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  // The minimum for the length catches overlong forms: C0 80 decodes to 0, below 0x80.
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  return n;
}

// The size of the value picks one to four bytes. U+20AC takes the three-byte branch and gives E2
// 82 AC. Surrogates are not refused here, though decodeRune would reject the result.
void appendRune(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

namespace {

// Characters that act on a terminal or on the shape of a line.
bool unsafeRune(uint32_t r) {
  return r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029 || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2066 && r <= 0x2069);
}

}  // namespace

std::string logSafe(std::string_view text, size_t maxChars) {
  static constexpr std::string_view kReplacement = "\xEF\xBF\xBD";
  std::string out;
  out.reserve(std::min(text.size(), maxChars * 4) + 32);
  size_t chars = 0, i = 0;
  for (; i < text.size() && chars < maxChars; chars++) {
    uint32_t r;
    size_t n = decodeRune(text, i, r);
    if (n == 0) {
      out += kReplacement;
      // Only one byte is skipped, so a valid character right after a broken sequence is still
      // shown; each bad byte counts as one character.
      i++;
    } else {
      if (unsafeRune(r)) out += kReplacement;
      else out.append(text, i, n);
      i += n;
    }
  }
  // Input left over means the limit was hit. A text of exactly maxChars characters ends the loop
  // with i at the end and gets no note.
  if (i < text.size()) out += fmt::format("\xE2\x80\xA6(cut from {} bytes)", text.size());
  return out;
}

}  // namespace nb
