// Percent-encoding of URL parts.
//
// percentDecode ("%41b" -> "Ab") is strict: a "%" that is not followed by
// two hexadecimal digits makes the whole text invalid (nullopt). Used for
// user parts of stream addresses, WS-Discovery scopes and the setup API's
// path segments.
//
// percentEncode writes every byte but the unreserved ones (A-Z a-z 0-9
// "-" "." "_" "~") as "%XX" (upper-case hexadecimal), so that any text,
// "/", "?", "#" and "%" included, stays one path segment; decoding it gives
// the text back. Note that "." and ".." come out unchanged: a caller that
// puts outside text into a path refuses those itself.
//
// Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nb {

std::optional<std::string> percentDecode(std::string_view s);
std::string percentEncode(std::string_view s);

}  // namespace nb
