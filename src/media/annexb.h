// H.264 Annex B byte streams as ffmpeg writes them to a pipe: NAL units
// found by their start codes, grouped into access units (one picture with
// the parameter sets before it) and timed for a 15 fps track.
//
// An `AnnexBReader` belongs to the one thread that reads its descriptor;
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

// Reads an H.264 Annex B byte stream and yields one NAL unit at a time
// (without its start code). `next` returns false at the end of the stream
// or on a read error; `err` then tells which ("EOF" for the end).
class AnnexBReader {
 public:
  // `quietMs` > 0: a picture slice at the end of what was read counts as
  // complete when nothing more arrives within that many milliseconds.
  explicit AnnexBReader(int fd, int quietMs = 0) : fd_(fd), quietMs_(quietMs) {}
  bool next(std::vector<uint8_t>& nal);
  const Error& err() const { return err_; }

 private:
  bool fill();
  int fd_;
  int quietMs_;
  std::vector<uint8_t> buf_;
  size_t pos_ = 0;   // start of the current unit's start code
  size_t scan_ = 0;  // where the search for the next start code resumes
  bool eof_ = false;
  Error err_ = Error::msg("EOF");
};

// Receives whole access units: Annex B bytes, key-picture flag, timestamp.
using AccessUnitSink = std::function<Status(std::span<const uint8_t>, bool key, int64_t timestampUs)>;

// Copies the encoder's output into the track until the stream ends or a
// write fails; always returns an error (the end of the stream is "EOF").
// The units of one picture travel as one access unit: sequence and picture
// parameter sets (and any other non-picture unit) go with the picture that
// follows them; supplemental enhancement information and access unit
// delimiters are dropped; each picture advances the timestamp by
// kLiveFrameNs, starting at 0. A picture is passed on as soon as the pipe
// has been quiet for `quietMs` after it (ffmpeg writes one picture at a
// time), not only when the next picture's first unit arrives.
Error pumpH264(int fd, const AccessUnitSink& sink, int quietMs = 5);

}  // namespace nb
