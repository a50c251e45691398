// The probe's reading of ffmpeg's output: any bytes ffmpeg (or a stream's
// metadata echoed by it) may print. Checks: nothing crashes, a found
// description has sane numbers, and a failure always maps to one code.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ffmpeg.h"
#include "probe.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view out(reinterpret_cast<const char*>(data), size);
  if (auto info = nb::parseStreamInfo(out)) {
    if (info->Codec.empty() || info->Width < 0 || info->Width > 99999 || info->Height < 0 || info->Height > 99999)
      std::abort();
    if (!(info->FPS > 0 && info->FPS < 120)) std::abort();
  }
  bool ended = size && (data[0] & 1), notFound = size && (data[0] & 2);
  std::string code = nb::probeFailureCode(out, ended, notFound);
  if (code != "camera_auth" && code != "camera_path" && code != "camera_unreachable" && code != "ffmpeg_missing" &&
      code != "camera_stream")
    std::abort();
  return 0;
}
