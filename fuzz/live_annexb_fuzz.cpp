// The live encoder's output as the pump reads it (FLV tags, then the units
// of each picture turned into an Annex B access unit): any bytes must end in
// an error with a message (the end of the stream is "EOF"), never a crash,
// and every access unit handed on must start with a start code.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>

#include "annexb.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  int fd = memfd_create("flv", MFD_CLOEXEC);
  if (fd < 0) return 0;
  size_t off = 0;
  while (off < size) {
    ssize_t n = write(fd, data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  lseek(fd, 0, SEEK_SET);
  auto err = nb::pumpH264(fd, [](std::span<const uint8_t> au, bool, int64_t) -> nb::Status {
    if (au.size() < 5 || au[0] != 0 || au[1] != 0 || au[2] != 0 || au[3] != 1) std::abort();
    return {};
  });
  if (err.message().empty()) std::abort();
  close(fd);
  return 0;
}
