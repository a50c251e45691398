// The live encoder's H.264 as the track takes it: whole access units (one
// picture with the parameter sets before it) in Annex B form, timed for a
// 15 fps track.
//
// The encoder writes FLV (flv.h), whose tags carry one encoded picture each
// with its exact length, its units prefixed by their lengths (AVC
// configuration record first, then one tag per picture). A picture is
// therefore complete the moment its last byte arrives: it is neither held
// back until the next picture begins nor cut short when the writer pauses.
//
// `pumpH264` runs on the caller's thread until the stream ends.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <vector>

#include "errors.h"

namespace nb {

// Nominal duration of one picture at 15 fps, in whole nanoseconds.
inline constexpr int64_t kLiveFrameNs = 66'666'666;

// Receives whole access units: Annex B bytes, key-picture flag, timestamp.
using AccessUnitSink = std::function<Status(std::span<const uint8_t>, bool key, int64_t timestampUs)>;

// Turns the encoder's FLV video tags into access units. Feed it every tag in
// order; it keeps the unit length size and the parameter sets of the
// configuration record.
class AccessUnitAssembler {
 public:
  // Handles one video tag body. Returns true with `au` and `key` filled when
  // the tag completed a picture; false when it carried none (configuration
  // record, end of sequence, a tag of parameter sets only, which then go
  // with the next picture). Fails on a malformed body.
  Result<bool> add(std::span<const uint8_t> videoTag, std::vector<uint8_t>& au, bool& key);

 private:
  Status configure(std::span<const uint8_t> record);
  size_t lengthSize_ = 4;
  std::vector<uint8_t> paramSets_;  // from the configuration record, Annex B
  std::vector<uint8_t> pending_;    // units waiting for their picture, Annex B
  bool pendingSPS_ = false;         // pending_ holds a sequence parameter set
};

// Copies the encoder's output into the track until the stream ends or a
// write fails; always returns an error (the end of the stream is "EOF").
// The units of one picture travel as one access unit: sequence and picture
// parameter sets (and any other non-picture unit) go with the picture that
// follows them, and a key picture without them in its own tag gets those of
// the configuration record; supplemental enhancement information and access
// unit delimiters are dropped; each picture advances the timestamp by
// kLiveFrameNs, starting at 0. Tags other than video are skipped.
Error pumpH264(int fd, const AccessUnitSink& sink);

}  // namespace nb
