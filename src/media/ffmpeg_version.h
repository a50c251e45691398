// Which ffmpeg the bridge runs, as far as its arguments depend on it.
//
// The bridge takes whatever ffmpeg it finds beside itself or on the PATH, and
// one input option changed meaning between releases: up to 4.x, "-timeout" on
// an RTSP input is the time to wait for a camera to connect to ffmpeg (it
// makes ffmpeg listen, and every probe fails with "Unable to open RTSP for
// listening"), and the socket time-out is "-stimeout"; 5.0 dropped
// "-stimeout" and made "-timeout" the socket time-out.
//
// `parseFFmpegVersion` reads the first line of `ffmpeg -version` (outside
// input: any build prints what it likes there); `readFFmpegVersion` runs the
// program to get it. The ffmpeg runner (ffmpeg.h) reads the version once,
// together with the location, and `rtspInput` follows it.
//
// Tested with (ProbeFFmpegBuilds.*, against the RTSP test camera): 4.2.2 and
// 7.0.2 (static builds), 5.1 (Debian 12), and the release archive's build
// (9.0.2).
//
// Pure functions apart from `readFFmpegVersion`, which runs one child on the
// caller's thread and ends it when `ctx` ends; no state, safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "context.h"
#include "errors.h"

namespace nb {

struct FFmpegVersion {
  // The word after "ffmpeg version": "5.1.6-0+deb12u1", "n6.1",
  // "N-112345-gabcdef"; empty when unknown.
  std::string text;
  // The release, 0.0 when the text names none (a git build, or unknown).
  int major = 0, minor = 0;
  bool operator==(const FFmpegVersion&) const = default;
};

// The version in the first line of `ffmpeg -version`, for example
// "ffmpeg version 4.4.2-0ubuntu0.22.04.1 Copyright (c) 2000-2021 the FFmpeg
// developers". Release numbers: "4.4.2-…" and "7.0.2-static" as they are,
// tags "n6.1" without the "n"; a git build ("N-112345-gabcdef",
// "2023-03-05-git-…") has none. nullopt when the line is not such a line.
std::optional<FFmpegVersion> parseFFmpegVersion(std::string_view firstLine);

// Runs `program -version` (at most 5 s, less when ctx ends) and parses the
// first line of what it prints. Errors: the start's (not found:
// sys::isExecNotFound), "ffmpeg -version: no answer", or "ffmpeg -version:
// unexpected first line …".
Result<FFmpegVersion> readFFmpegVersion(const Ctx& ctx, const std::string& program);

// The RTSP socket time-out option for that version: "-stimeout" for
// releases before 5.0, else (5.0 on, git builds, unknown) "-timeout".
std::string_view rtspTimeoutOption(const FFmpegVersion& v);

// A line for the start-up log: "ffmpeg 5.1.6-0+deb12u1 (/usr/bin/ffmpeg)",
// and for a release before 4.0, which the bridge was never tried with, or a
// 4.x, which gets camera passwords on its command line (ffmpeg.h,
// hideInputAddress), a plain warning with what to do.
std::string ffmpegVersionLine(const FFmpegVersion& v, const std::string& location);

}  // namespace nb
