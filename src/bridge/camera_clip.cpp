// Clip recording: 8 seconds of the camera's stream into a temporary MP4
// file, uploaded under the event's id. One clip at a time per camera.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "camera.h"
#include "files.h"
#include "pipeline.h"

namespace nb {

std::vector<std::string> clipArgs(const std::string& url, int w, int h, const std::string& path) {
  auto a = rtspInput(url, InputStart::Whole);
  for (const char* s : {"-t", "8", "-an", "-vf"}) a.emplace_back(s);
  // The clip's time starts at its first picture: the pictures before the
  // stream's first key picture cannot be decoded, and "-t" counts them.
  a.push_back(fmt::format("setpts=PTS-STARTPTS,scale={}:{}", w, h));
  for (const char* s : {"-c:v", "libx264", "-preset", "veryfast", "-profile:v", "main", "-pix_fmt", "yuv420p", "-crf",
                        "28", "-maxrate", "1500k", "-bufsize", "3000k", "-movflags", "+faststart", "-y"}) {
    a.emplace_back(s);
  }
  a.push_back(path);
  return a;
}

Result<ClipFile> makeClipFile(const std::string& dir) {
  auto f = createHeldFile(dir, "nadrel-clip-", ".mp4");
  if (!f) return fail(Error::wrapPrefix("temporary clip file: ", f.error()));
  return ClipFile{std::move(f->path), std::move(f->fd)};
}

int sweepClipFiles(const std::string& dir) {
  // A file this young may be one that another bridge has just made and not
  // yet locked.
  constexpr std::chrono::seconds kYoung{10};
  std::error_code ec;
  std::filesystem::directory_iterator it(fsPath(dir), ec), end;
  if (ec) return 0;
  int n = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    auto name = pathText(it->path().filename());
    // exactly the names makeClipFile makes
    if (name.size() != 22 || !name.starts_with("nadrel-clip-") || !name.ends_with(".mp4")) continue;
    if (removeUnheldFile(pathText(it->path()), kYoung)) ++n;
  }
  return n;
}

namespace {

// Deletes the temporary file on every way out.
struct RemoveFile {
  std::string path;
  ~RemoveFile() {
    if (!path.empty()) removeFile(path);
  }
};

// Reads the file when its size is within the upload bounds.
std::optional<std::string> readClip(const std::string& path) {
  Fd own = openForReading(path);
  if (!own) return std::nullopt;
  const int fd = own.get();
  struct stat st{};
  if (::fstat(fd, &st) != 0 || !clipSizeOK(uint64_t(st.st_size))) return std::nullopt;
  std::string data(size_t(st.st_size), '\0');
  size_t got = 0;
  while (got < data.size()) {
    ssize_t n = ::read(fd, data.data() + got, data.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += size_t(n);
  }
  data.resize(got);
  if (!clipSizeOK(data.size())) return std::nullopt;
  return data;
}

}  // namespace

void recordClip(Camera& cam, const std::string& eventID) {
  bool busy = cam.set([](CameraFields& f) { return std::exchange(f.clipBusy, true); });
  if (busy) return;  // one clip at a time; this request is dropped
  struct ClearBusy {
    Camera& cam;
    ~ClearBusy() {
      cam.set([](CameraFields& f) { f.clipBusy = false; });
    }
  } clearBusy{cam};

  // Not the worker's context: stopping the camera does not end a clip;
  // stopping the bridge does.
  const Ctx& life = cam.host().lifetime();
  auto [ctx, cancel] = withTimeout(life, kClipDeadline);
  CancelOnExit cancelAtEnd{cancel};
  // A failure because the bridge is stopping is said as such.
  auto report = [&](std::string_view what, const Error& e) {
    if (life->done()) {
      cam.logf("clip: dropped, the bridge is stopping");
    } else {
      cam.logf("{}: {}", what, e);
    }
  };

  std::error_code ec;
  auto tmp = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  sweepClipFiles(pathText(tmp));  // what a killed bridge left behind
  auto file = makeClipFile(pathText(tmp));
  if (!file) return;
  const std::string* path = &file->path;
  RemoveFile remove{*path};  // declared after the guards above, so it runs first (the lock goes after)

  const std::string url = cam.detectURL();
  if (!cam.host().streamAllowed(url)) return;
  Size sz = cam.read([](const CameraFields& f) { return frameSize(f.info.Width, f.info.Height); });
  ffmpegCmd cmd(ctx, clipArgs(url, sz.width, sz.height, *path));
  cmd.hideWindow();
  if (auto st = cmd.start(); !st) return report("clip", st.error());
  trackChild(cmd);
  if (auto st = cmd.wait(); !st) return report("clip", st.error());
  auto data = readClip(*path);
  if (!data) return;
  if (auto st = cam.api().PostClip(ctx, cam.credential(), eventID, *data); !st) report("clip upload", st.error());
}

}  // namespace nb
