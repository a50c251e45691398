/*
 * Closes owned descriptors and loops over write until the whole buffer is out.
 */
#include "fd.h"

#include <unistd.h>

#include <cerrno>

namespace nb {

Fd& Fd::operator=(Fd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

void Fd::reset(int fd) {
  if (fd_ >= 0) ::close(fd_);
  fd_ = fd;
}

int Fd::close() {
  int rc = 0;
  if (fd_ >= 0) rc = ::close(fd_);
  // Forgotten even when close fails, so the destructor cannot close a number that was since
  // reused.
  fd_ = -1;
  return rc;
}

bool writeAll(int fd, std::string_view s) {
  while (!s.empty()) {
    ssize_t n = ::write(fd, s.data(), s.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    s.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace nb
