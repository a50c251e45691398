// Fuzz target: the cloud reply decoders. The first byte picks the record
// (every record is tried when it is out of range), the rest is the body.
// Decoding must never crash, throw or hang, whatever the body.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "api.h"

namespace {

template <class T>
void decodeOne(std::string_view body) {
  T out{};
  (void)nb::decodeReply(body, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view body(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 8) {
    case 0: decodeOne<nb::ClaimResult>(body); break;
    case 1: decodeOne<nb::BridgeBeat>(body); break;
    case 2: decodeOne<nb::CameraReg>(body); break;
    case 3: decodeOne<nb::DeviceBeat>(body); break;
    case 4: decodeOne<nb::LiveToken>(body); break;
    case 5: decodeOne<nb::EventResult>(body); break;
    case 6: {
      nb::Error e = nb::decodeAPIError(500, body);
      if (!e.isAPI() || e.apiStatus() != 500) std::abort();
      break;
    }
    default:
      decodeOne<nb::ClaimResult>(body);
      decodeOne<nb::BridgeBeat>(body);
      decodeOne<nb::CameraReg>(body);
      decodeOne<nb::DeviceBeat>(body);
      decodeOne<nb::LiveToken>(body);
      decodeOne<nb::EventResult>(body);
      break;
  }
  return 0;
}
