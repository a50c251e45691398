// Events as the room client library delivers them to its callback (protobuf
// bytes that carry what the LiveKit server sent: identities, log records,
// completions): any bytes are parsed or ignored, never a crash.
#include <cstddef>
#include <cstdint>

#include "livekit_room.h"
#include "log.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool once = [] {
    nb::SetRoomClientVerbose(true);  // the log-record path too
    nb::logCapture([](std::string_view) {});
    return true;
  }();
  (void)once;
  nb::HandleRoomClientEvent(data, size);
  return 0;
}
