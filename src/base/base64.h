// Base64 (RFC 4648): the standard alphabet with padding (section 4), and
// the URL-safe alphabet without padding (section 5) for identifiers.
// `base64Decode` is strict: false for any character outside the standard
// alphabet, a length that is not a multiple of 4, or misplaced "=".
// Pure functions; safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace nb {

std::string base64Encode(std::string_view bytes);
std::string base64URLEncode(std::string_view bytes);  // "-" and "_", no "="
bool base64Decode(std::string_view text, std::string& out);

}  // namespace nb
