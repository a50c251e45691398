// The first line of `ffmpeg -version`: whatever a build (or a program that
// is not ffmpeg at all) prints there. Checks: nothing crashes, a found
// version is one word with a release in range, and the time-out option is
// always one of the two.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "ffmpeg_version.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view line(reinterpret_cast<const char*>(data), size);
  auto v = nb::parseFFmpegVersion(line);
  if (!v) return 0;
  if (v->text.empty() || v->text.find_first_of(" \t\r\n") != std::string_view::npos) std::abort();
  if (v->major < 0 || v->major > 99 || v->minor < 0 || v->minor > 9999) std::abort();
  auto opt = nb::rtspTimeoutOption(*v);
  if (opt != "-timeout" && opt != "-stimeout") std::abort();
  if ((opt == "-stimeout") != (v->major >= 1 && v->major < 5)) std::abort();
  return 0;
}
