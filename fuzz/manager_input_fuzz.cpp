// Text the setup page sends to the Manager: the pairing code as typed and
// stream addresses whose host is shown. Neither may crash, and a host never
// keeps a user part.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "camera.h"
#include "manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string code = nb::normalizePairCode(in);
  if (code.size() > in.size()) __builtin_trap();
  if (code.find(' ') != std::string::npos || code.find('-') != std::string::npos) __builtin_trap();
  std::string host = nb::hostOf(in);
  if (host.find('@') != std::string::npos || host.find('/') != std::string::npos) __builtin_trap();
  return 0;
}
