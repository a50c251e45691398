// Regular expressions over bytes: what the program matches in ffmpeg's
// output and in free text (addresses inside error messages) is not always
// valid UTF-8, and a stray byte must not stop a pattern from matching.
#pragma once

#include <re2/re2.h>

namespace nb {

// RE2 options for a pattern matched byte by byte (Latin-1), whose
// compilation errors are not written to the standard error stream.
RE2::Options bytePatternOptions();

}  // namespace nb
