#include "random.h"

#include <windows.h>
#include <bcrypt.h>

#include <cstdlib>

namespace nb::sys {

void secureRandom(std::span<unsigned char> out) {
  if (out.empty()) return;
  if (!BCRYPT_SUCCESS(::BCryptGenRandom(nullptr, out.data(), ULONG(out.size()), BCRYPT_USE_SYSTEM_PREFERRED_RNG)))
    std::abort();  // no safe source at all
}

}  // namespace nb::sys
