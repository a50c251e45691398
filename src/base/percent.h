// Percent-decoding of URL parts ("%41b" -> "Ab"), strict: a "%" that is not
// followed by two hexadecimal digits makes the whole text invalid (nullopt).
// Used for user parts of stream addresses, WS-Discovery scopes and the
// setup API's path segments. Pure; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace nb {

std::optional<std::string> percentDecode(std::string_view s);

}  // namespace nb
