/*
 * Builds RE2 options under which each byte matches as one character.
 */
#include "pattern.h"

namespace nb {

RE2::Options bytePatternOptions() {
  RE2::Options o;
  o.set_encoding(RE2::Options::EncodingLatin1);
  o.set_log_errors(false);
  return o;
}

}  // namespace nb
