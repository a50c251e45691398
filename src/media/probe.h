// The stream probe: `Probe` opens a stream, decodes one frame and reports
// its codec, size and frame rate, or one of the codes "camera_auth",
// "camera_path", "camera_unreachable", "ffmpeg_missing", "camera_stream",
// "ffmpeg_start_failed".
//
// Pure functions apart from `Probe`, which runs one ffmpeg child on the
// caller's thread and ends it when `ctx` ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "context.h"
#include "errors.h"
#include "ffmpeg.h"
#include "jsonx.h"

namespace nb {

struct StreamInfo {
  std::string Codec;  // "codec": as ffmpeg prints it, e.g. h264, hevc
  int Width = 0;      // "width"
  int Height = 0;     // "height"
  double FPS = 0;     // "fps": 15 when the stream says nothing usable
  bool operator==(const StreamInfo&) const = default;
};
void to_json(nlohmann::json& j, const StreamInfo& s);
void to_json(nlohmann::ordered_json& j, const StreamInfo& s);
// The ordered record's text, written into `w`.
void writeJSON(JSONText& w, const StreamInfo& s);
void from_json(const nlohmann::json& j, StreamInfo& s);

// Opens `url` (credentials included) with ffmpeg, decodes one frame, and
// returns the stream's description, or a coded error: "camera_auth",
// "camera_path", "camera_unreachable", "ffmpeg_missing", "camera_stream",
// or "ffmpeg_start_failed" when no ffmpeg child could be made.
// Blocks at most 15 s (less when ctx ends sooner). A camera that takes the
// connection and says nothing until ffmpeg's socket time-out is
// "camera_unreachable", as one that does not answer at all. Nothing of
// ffmpeg's output is logged or returned.
Result<StreamInfo> Probe(const Ctx& ctx, const std::string& url);

// Of two failed probes of one camera (its sub and its main stream), the
// error that tells its owner more: camera_auth (the camera answered and
// refused the credentials), then camera_path (it answered, no such stream),
// camera_stream (it answered with something unusable), camera_unreachable;
// anything else last. On a tie, `first`.
const Error& moreTellingProbeError(const Error& first, const Error& second);

// The pieces of Probe, for tests:
// the full argument list of the probe's child;
std::vector<std::string> probeArgs(const std::string& url);
// the description found in ffmpeg's error output, if any;
std::optional<StreamInfo> parseStreamInfo(std::string_view output);
// the code for an output without a description; `ended`: the probe's
// context ended; `notFound`: ffmpeg could not be started as not found.
// Only the server's reply as ffmpeg reports it ("method DESCRIBE failed:
// 401 Unauthorized", "Server returned 404 Not Found") and ffmpeg's own
// reasons ("Connection refused") count, never the stream address that
// ffmpeg repeats: a path or password holding 401 or 404 changes nothing.
// camera_auth before camera_path before camera_unreachable.
std::string probeFailureCode(std::string_view output, bool ended, bool notFound);

}  // namespace nb
