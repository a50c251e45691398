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

}  // namespace nb
