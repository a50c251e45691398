// Small text helpers shared by every layer. Pure functions; safe from any
// thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace nb {

// `s` without the white space at both ends, white space as Unicode defines
// it (ASCII space and \t \n \v \f \r, U+0085, U+00A0, U+1680, U+2000..U+200A,
// U+2028, U+2029, U+202F, U+205F, U+3000, in UTF-8). A view into `s`.
std::string_view trimSpace(std::string_view s);

// Decodes the UTF-8 sequence that starts at s[i] (i < s.size()) into `r`;
// returns its length, or 0 for an invalid or cut sequence (overlong forms,
// surrogates and values above U+10FFFF are invalid).
size_t decodeRune(std::string_view s, size_t i, uint32_t& r);
// Appends code point `r` (at most U+10FFFF) as UTF-8.
void appendRune(std::string& out, uint32_t r);

// How many characters of outside text a log line shows (logSafe).
inline constexpr size_t kLogTextChars = 200;

// Outside text (a cloud's error, a camera's name, a line ffmpeg wrote) made
// fit for one line of the log and the console: every character that could
// act on a terminal or break the line becomes U+FFFD ("\xEF\xBF\xBD"), so
// the C0 controls (line feed, escape, bell, tab...), DEL, the C1 controls
// U+0080..U+009F, the line and paragraph separators U+2028/U+2029, the
// bidirectional embeddings, overrides and isolates (U+202A..U+202E,
// U+2066..U+2069), and each byte that is not part of valid UTF-8. Every
// other character is kept as it was (Persian text with its zero-width
// non-joiner, emoji). A text of more than `maxChars` characters keeps its
// first `maxChars` and ends in "…(cut from N bytes)".
std::string logSafe(std::string_view text, size_t maxChars = kLogTextChars);

}  // namespace nb
