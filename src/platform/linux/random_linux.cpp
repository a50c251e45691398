#include "random.h"

#include <sys/random.h>

#include <cerrno>
#include <cstdlib>

namespace nb::sys {

void secureRandom(std::span<unsigned char> out) {
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom cannot fail for a small request once the kernel's pool is
      // ready; without it there is no safe source at all.
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
}

}  // namespace nb::sys
