// Fuzzes reading the settings file: any text either fails with an error or
// gives a record whose file text reads back to the same record.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // Sealed members are unsealed against a key that does not exist, so no
  // user's key is read or created.
  static const bool once = [] { return ::setenv("NADREL_BRIDGE_SEAL_KEY", "/nonexistent/nadrel-fuzz/seal.key", 1) == 0; }();
  (void)once;
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto c = nb::decodeConfig(text, nb::Config{});
  if (!c) return 0;
  std::string written = nb::encodeConfig(*c);
  auto again = nb::decodeConfig(written, nb::Config{});
  if (!again || !(*again == *c) || nb::encodeConfig(*again) != written) std::abort();
  return 0;
}
