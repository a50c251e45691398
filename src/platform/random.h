// Secret random bytes from the operating system (Linux getrandom, Windows
// BCryptGenRandom): for keys, tokens, nonces and unguessable names.
//
// Safe from any thread. There is no fallback: without a secure source
// nothing secret can be made, so the process ends (abort) instead.
#pragma once

#include <span>

namespace nb::sys {

// Fills `out` from the system's secure random source.
void secureRandom(std::span<unsigned char> out);

}  // namespace nb::sys
