// The error tail and the credential mask: any bytes a child writes.
// Checks: nothing crashes, and masking is stable: masking a masked text
// (or the tail's text) changes nothing.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ffmpeg.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string once = nb::redact(in);
  if (nb::redact(once) != once) std::abort();

  nb::tail t;
  // The input as one chunk, then cut in two at a point it chooses.
  t.Write(in);
  size_t cut = size ? data[0] % (size + 1) : 0;
  t.Write(in.substr(0, cut));
  t.Write(in.substr(cut));
  std::string s = t.String();
  if (nb::redact(s) != s) std::abort();
  return 0;
}
