/*
 * Runs the camera script as a child process and learns from its first output line which port it
 * listens on. The constructor does all the starting: it builds the arguments, spawns the child,
 * then waits on a pipe for the READY line. Failures don't throw; they leave port_ at 0 and a
 * reason in error_, so callers must check ok() before using a URL. The remaining methods build
 * URLs from that port, read the switch log the child writes, or end the child.
 */
#include "rtsp_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>

#include "brands.h"
#include "paths.h"

namespace nbtest {

namespace {
// A free loopback port whose decimal text holds neither "401" nor "404":
// the stream probe reads those digits anywhere in ffmpeg's output (the
// address included) as an authentication or path failure.
int pickCameraPort() {
  // A port such as 40123 is turned down for its "401" and another is drawn, up to 50 times; 0
  // means none was found.
  for (int i = 0; i < 50; i++) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return 0;
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    int port = 0;
    // sin_port is still 0 here, so bind lets the kernel choose a free port and getsockname tells
    // which.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0)
      port = ntohs(a.sin_port);
    ::close(fd);
    std::string text = std::to_string(port);
    if (port > 0 && text.find("401") == std::string::npos && text.find("404") == std::string::npos) return port;
  }
  return 0;
}
}  // namespace

RTSPCamera::RTSPCamera(Options opt) : path_(opt.path) {
  const std::string python = "/usr/bin/python3";
  if (access(python.c_str(), X_OK) != 0) {
    error_ = "no /usr/bin/python3 (run scripts/setup.sh)";
    return;
  }
  std::vector<std::string> args = {(sourceDir() / "tests" / "support" / "rtsp_camera.py").string(),
                                   "--port", std::to_string(pickCameraPort()),
                                   "--path", opt.path,
                                   "--width", std::to_string(opt.width),
                                   "--height", std::to_string(opt.height),
                                   "--fps", std::to_string(opt.fps),
                                   "--pattern", opt.pattern,
                                   "--switch-seconds", std::to_string(opt.switchSeconds),
                                   "--profile", opt.profile,
                                   "--codec", opt.codec,
                                   "--bitrate", std::to_string(opt.bitrate),
                                   "--gop-seconds", std::to_string(opt.gopSeconds),
                                   "--noise", std::to_string(opt.noise),
                                   "--mounts", std::to_string(opt.mounts)};
  // Only the name goes to the child, so the descriptor is closed at once; the destructor removes
  // the file.
  if (opt.logSwitches) {
    char name[] = "/tmp/nb-camera-switches-XXXXXX";
    int fd = ::mkstemp(name);
    if (fd < 0) {
      error_ = "rtsp camera: no file for the switch log";
      return;
    }
    ::close(fd);
    switchLog_ = name;
    args.insert(args.end(), {"--switch-log", switchLog_});
  }
  if (!opt.user.empty()) {
    args.insert(args.end(), {"--user", opt.user, "--password", opt.password, "--auth", opt.digest ? "digest" : "basic"});
  }
  for (const auto& img : opt.images) args.insert(args.end(), {"--image", img});
  if (opt.clock) args.push_back("--clock");

  auto out = nb::sys::makePipe();
  // The camera's complaints, kept in memory so a chatty camera never blocks.
  nb::Fd errFile(memfd_create("rtsp-camera-stderr", MFD_CLOEXEC));
  if (!out || !errFile) {
    error_ = "rtsp camera: no pipe";
    return;
  }
  auto p = nb::sys::Process::start(
      {.program = python, .args = args, .stdoutFd = out->write.get(), .stderrFd = errFile.get()});
  // The parent must drop its copy of the write end, or read would never see end of file when the
  // child dies early.
  out->write.reset();
  if (!p) {
    error_ = "rtsp camera: " + p.error().message();
    return;
  }
  proc_ = std::move(*p);

  // One deadline covers the whole wait: the time left is worked out anew each round, so
  // interrupted polls and partial lines don't extend it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(opt.startTimeoutSeconds);
  std::string got;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      error_ = "rtsp camera: no READY line in time";
      break;
    }
    pollfd pfd{out->read.get(), POLLIN, 0};
    int n = ::poll(&pfd, 1, int(left.count()));
    if (n < 0 && errno == EINTR) continue;
    // A timeout also lands here; the check at the top of the loop then reports it.
    if (n <= 0) continue;
    char buf[512];
    ssize_t r = ::read(out->read.get(), buf, sizeof buf);
    if (r <= 0) {
      error_ = "rtsp camera exited before it listened";
      break;
    }
    got.append(buf, size_t(r));
    size_t nl = got.find('\n');
    // The line may arrive in pieces, so reading goes on until a newline.
    if (nl == std::string::npos) continue;
    std::string line = got.substr(0, nl);
    const std::string prefix = "READY rtsp://127.0.0.1:";
    if (line.starts_with(prefix)) port_ = std::atoi(line.c_str() + prefix.size());
    if (port_ <= 0) error_ = "rtsp camera: unexpected first line: " + line;
    break;
  }
  // The child is reaped first so that its error output is complete. pread starts at offset 0
  // because the child's writes moved the offset both share. At most the first 4096 bytes are
  // added.
  if (port_ <= 0) {
    proc_.kill();
    proc_.wait();
    std::string errText(4096, '\0');
    ssize_t r = ::pread(errFile.get(), errText.data(), errText.size(), 0);
    errText.resize(r > 0 ? size_t(r) : 0);
    if (!errText.empty()) error_ += ": " + errText;
  }
}

// Fields not named keep their defaults, so there is no login and the codec is H.264.
RTSPCamera::Options RTSPCamera::mainStreamLike(std::vector<std::string> images, int mounts) {
  return {.width = 1920,
          .height = 1080,
          .fps = 25,
          .images = std::move(images),
          .profile = "main",
          .bitrate = 4000,
          .gopSeconds = 2,
          .noise = 8,
          .mounts = mounts,
          .startTimeoutSeconds = 60};
}

// The child is stopped before its log is unlinked.
RTSPCamera::~RTSPCamera() {
  stop();
  if (!switchLog_.empty()) ::unlink(switchLog_.c_str());
}

// port_ is kept, so ok() and url() answer as before after a stop.
void RTSPCamera::stop() {
  if (proc_.started()) {
    proc_.kill();
    proc_.wait();
  }
}

std::string RTSPCamera::url() const { return "rtsp://127.0.0.1:" + std::to_string(port_) + "/" + path_; }

std::string RTSPCamera::url(int i) const { return i == 0 ? url() : url() + "-" + std::to_string(i + 1); }

// Reads the file afresh on each call, as pairs of milliseconds and picture number. Without a log
// the open fails and the list is empty.
std::vector<RTSPCamera::Switch> RTSPCamera::switches() const {
  std::vector<Switch> out;
  std::ifstream f(switchLog_);
  long long ms = 0;
  int picture = 0;
  while (f >> ms >> picture)
    out.push_back({std::chrono::system_clock::time_point(std::chrono::milliseconds(ms)), picture});
  return out;
}

std::string RTSPCamera::url(const std::string& user, const std::string& password) const {
  return nb::withCredentials(url(), user, password);
}

std::optional<uint32_t> readClockStamp(const uint8_t* rgb, int width, int height) {
  if (!rgb || width < 64 || height < 32) return std::nullopt;
  // The strip is height/16 rows (at least 8 of the camera's); read its middle row.
  int y = std::max(1, height / 32);
  uint32_t v = 0;
  // The strip holds 32 equal cells, one bit each, highest bit first.
  for (int i = 0; i < 32; i++) {
    // Samples the middle of a cell, away from edges blurred by scaling: at width 640 a cell is 20
    // pixels, so x runs 10, 30, up to 630.
    int x = int((i + 0.5) * width / 32);
    const uint8_t* p = rgb + (size_t(y) * size_t(width) + size_t(x)) * 3;
    // The weights add up to 1000, which keeps luma within 0 to 255; 128 splits dark from bright.
    int luma = (p[0] * 299 + p[1] * 587 + p[2] * 114) / 1000;
    v = (v << 1) | (luma >= 128 ? 1u : 0u);
  }
  return v;
}

}  // namespace nbtest
