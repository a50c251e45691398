// FLV as ffmpeg's flv muxer writes it to a pipe: the live encoder's output.
// A stream is a header ("FLV", version, flags, header size), the size of the
// (absent) tag before the first, then tags: type, body length, timestamp,
// stream id, the body, and the size of the tag just read.
//
// A tag is handed on only once every byte its header announces has been
// read: a tag's length ends it, never a pause in the writes (ffmpeg writes a
// large picture in several pieces, and a busy machine leaves gaps between
// them).
//
// An `FlvReader` belongs to the one thread that reads its descriptor; it
// does not own the descriptor.
#pragma once

#include <cstdint>
#include <vector>

#include "errors.h"

namespace nb {

inline constexpr uint8_t kFlvVideoTag = 9;

struct FlvTag {
  uint8_t type = 0;          // 8 audio, 9 video, 18 script data
  uint32_t timestampMs = 0;  // with the extended high byte
  std::vector<uint8_t> body;
};

class FlvReader {
 public:
  explicit FlvReader(int fd) : fd_(fd) {}
  // Reads the stream header first when it has not been read. Fails with
  // "EOF" when the stream ends cleanly between tags, otherwise with what was
  // wrong ("flv: ..." for a malformed stream, "read: ..." for the pipe).
  // The tag is left unchanged on failure.
  Status next(FlvTag& tag);

 private:
  // Exactly n bytes into `out`; "EOF" when the stream ends before the first
  // byte and `cleanEnd` holds, "flv: stream cut short" after some of them.
  Status readExactly(uint8_t* out, size_t n, bool cleanEnd);
  Status readHeader();
  int fd_;
  bool header_ = false;
};

}  // namespace nb
