// An RTSP test camera for tests and benchmarks: runs
// tests/support/rtsp_camera.py (GStreamer's RTSP server, Debian's
// /usr/bin/python3) as a child on 127.0.0.1 with a free port, waits until it
// listens, and kills it when the object goes away (it also dies with the
// test process, kill -9 included).
//
//   nbtest::RTSPCamera cam({.user = "admin", .password = "pw"});
//   NB_REQUIRE_PIECE(cam.ok(), cam.error());  (testutil.h)
//   std::string u = cam.url("admin", "pw");   // rtsp://admin:pw@127.0.0.1:PORT/stream
//
// The stream is H.264 (or H.265 with `codec`) over RTP (TCP or UDP, as the
// client asks). A wrong
// password gets 401, another path 404. With `images`, the pictures (scaled
// to the size) alternate every `switchSeconds`, which makes motion; without,
// a videotestsrc pattern. With `clock`, each frame carries the wall clock
// (see readClockStamp). `bitrate`, `gopSeconds` and `noise` (changing luma
// noise, 0 to N levels) make a stream that costs what a real camera's does,
// also in a still scene; `mounts` serves the one stream under `mounts`
// paths (url(i)), as that many cameras with one encoder; `logSwitches`
// records when each picture first went to the encoder (switches()). One
// object is one camera; it is not thread-safe.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sys.h"

namespace nbtest {

class RTSPCamera {
 public:
  struct Options {
    std::string path = "stream";
    std::string user{}, password{};  // empty user: no authentication
    bool digest = false;         // digest instead of basic authentication
    int width = 640, height = 480, fps = 10;
    std::string pattern = "ball";     // videotestsrc pattern when no images
    std::vector<std::string> images{};  // picture files (jpg/png), alternating
    double switchSeconds = 2;
    bool clock = false;               // stamp the wall clock into each frame
    std::string profile = "baseline"; // or "main" (H.264)
    std::string codec = "h264";       // or "h265" (x265, Main profile)
    int bitrate = 2000;               // kbit/s
    double gopSeconds = 1;            // key picture interval
    int noise = 0;                    // luma noise, 0 to this many levels
    int mounts = 1;                   // paths serving the one stream
    bool logSwitches = false;
    int startTimeoutSeconds = 30;
  };

  // What a shop camera's main stream is like: 1920x1080, 25 pictures a
  // second, H.264 Main, a key picture every 2 s, about 2-3 Mbit/s (noise
  // keeps a still scene at that rate), showing `images`, under `mounts` paths.
  static Options mainStreamLike(std::vector<std::string> images, int mounts = 1);

  RTSPCamera() : RTSPCamera(Options{}) {}
  explicit RTSPCamera(Options opt);
  ~RTSPCamera();  // kills the camera
  RTSPCamera(const RTSPCamera&) = delete;
  RTSPCamera& operator=(const RTSPCamera&) = delete;

  // False when the camera could not be started; error() says why.
  bool ok() const { return port_ > 0; }
  const std::string& error() const { return error_; }
  int port() const { return port_; }
  pid_t pid() const { return proc_.pid(); }
  // rtsp://127.0.0.1:PORT/PATH
  std::string url() const;
  // Mount `i` (0 to mounts - 1): PATH for 0, else PATH-(i+1).
  std::string url(int i) const;
  // With logSwitches: when each picture went to the encoder for the first
  // time since the one before it (wall clock), oldest first.
  struct Switch {
    std::chrono::system_clock::time_point at;
    int picture = 0;
  };
  std::vector<Switch> switches() const;
  // The same with a user name and password in it (percent-encoded).
  std::string url(const std::string& user, const std::string& password) const;
  // Stops the camera now (a later connection is refused).
  void stop();

 private:
  nb::sys::Process proc_;
  int port_ = 0;
  std::string path_, error_;
  std::string switchLog_;  // file the camera appends its switches to
};

// The clock stamp of a frame from a camera started with `clock`: the
// milliseconds since 1970 modulo 2^32 at which the camera made the frame,
// read from the strip along the top of a packed RGB frame of any size (the
// picture may have been scaled). Latency = (now_ms - stamp) mod 2^32.
// nullopt when the frame is too small to hold the strip.
std::optional<uint32_t> readClockStamp(const uint8_t* rgb, int width, int height);

}  // namespace nbtest
