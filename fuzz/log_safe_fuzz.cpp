// Outside text on its way into a log line (logSafe): whatever comes in, what
// comes out is valid UTF-8 with no control character, bidi override or line
// break, and no longer than its cut.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "text.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t maxChars = size > 0 ? data[0] % 64 : 0;
  for (size_t limit : {maxChars, nb::kLogTextChars}) {
    std::string out = nb::logSafe(in, limit);
    size_t chars = 0;
    for (size_t i = 0; i < out.size(); chars++) {
      uint32_t r;
      size_t n = nb::decodeRune(out, i, r);
      if (n == 0) std::abort();  // not valid UTF-8
      if (r < 0x20 || (r >= 0x7F && r <= 0x9F) || r == 0x2028 || r == 0x2029 || (r >= 0x202A && r <= 0x202E) ||
          (r >= 0x2066 && r <= 0x2069))
        std::abort();
      i += n;
    }
    // The kept characters, and "…(cut from N bytes)" after them.
    if (chars > limit + 40) std::abort();
  }
  return 0;
}
