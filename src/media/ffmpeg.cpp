// The ffmpeg runner: location, child commands, input arguments, sizes, and
// the masked error tail.
#include "ffmpeg.h"

#include <errno.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <thread>

#include <re2/re2.h>

#include "files.h"
#include "log.h"

namespace nb {

// ---- location -------------------------------------------------------------

namespace {

struct Location {
  Mutex mu;
  bool settled NB_GUARDED_BY(mu) = false;
  std::string path NB_GUARDED_BY(mu);
  FFmpegVersion version NB_GUARDED_BY(mu);  // empty when it could not be read
};

Location& location() {
  static Location l;
  return l;
}

bool isRegularFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

}  // namespace

std::string locateFFmpeg(const std::filesystem::path& exeDir, std::string_view pathEnv) {
  if (!exeDir.empty()) {
    const std::string file = "ffmpeg" + std::string(sys::kProgramSuffix);
    for (const auto& p : {exeDir / file, exeDir / "bin" / file})
      if (isRegularFile(p)) return pathText(p);
  }
  if (auto p = sys::lookPath("ffmpeg", pathEnv)) return *p;
  return "ffmpeg";
}

namespace {

// Settles the location and the version on the first call. The version is
// read under the lock, once: callers that come meanwhile wait for it.
Location& settled() {
  auto& l = location();
  MutexLock lk(l.mu);
  if (!l.settled) {
    l.path = locateFFmpeg(sys::executableDir(), sys::getEnv("PATH").value_or(""));
    if (auto v = readFFmpegVersion(background(), l.path)) l.version = std::move(*v);
    l.settled = true;
  }
  return l;
}

}  // namespace

std::string ffmpegLocation() {
  auto& l = settled();
  MutexLock lk(l.mu);
  return l.path;
}

FFmpegVersion ffmpegVersion() {
  auto& l = settled();
  MutexLock lk(l.mu);
  return l.version;
}

void setFFmpegLocationForTests(std::string path, FFmpegVersion version) {
  auto& l = location();
  MutexLock lk(l.mu);
  l.path = std::move(path);
  l.version = std::move(version);
  l.settled = true;
}

// ---- redact and tail ------------------------------------------------------

namespace {

// A single line this long ends the splitting of its chunk.
constexpr size_t kMaxLine = 64 * 1024;
constexpr size_t kTailLines = 5;

}  // namespace

void tail::Write(std::string_view chunk) {
  MutexLock lk(mu);
  size_t pos = 0;
  while (pos < chunk.size()) {
    size_t nl = chunk.find('\n', pos);
    size_t end = nl == std::string_view::npos ? chunk.size() : nl;
    if (end - pos >= kMaxLine) break;
    std::string_view line = chunk.substr(pos, end - pos);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(redact(line));
    if (lines.size() > kTailLines) lines.pop_front();
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
}

std::string tail::String() const {
  MutexLock lk(mu);
  std::string out;
  for (size_t i = 0; i < lines.size(); i++) {
    if (i) out += " | ";
    out += lines[i];
  }
  return out;
}

// ---- input arguments --------------------------------------------------------

std::vector<std::string> rtspInput(const std::string& address, InputStart start) {
  return rtspInput(address, ffmpegVersion(), start);
}

std::vector<std::string> rtspInput(const std::string& address, const FFmpegVersion& version, InputStart start) {
  std::vector<std::string> a;
  if (start == InputStart::Newest) a = {"-fflags", "nobuffer", "-flags", "low_delay"};
  if (address.starts_with("rtsp")) {
    a.insert(a.end(), {"-rtsp_transport", "tcp", std::string(rtspTimeoutOption(version)),
                       std::to_string(std::chrono::microseconds(kRTSPSocketTimeout).count())});
  }
  a.push_back("-i");
  a.push_back(address);
  return a;
}

// ---- credentials off the command line ---------------------------------------

namespace {

// An address whose user part must not be shown: one with a user part, and
// any address we cannot read that has an "@" after its "://".
bool hasCredentials(std::string_view address) {
  if (auto t = parseTypedAddress(address)) return t->hasUser;
  size_t scheme = address.find("://");
  return scheme != std::string_view::npos && address.find('@', scheme) != std::string_view::npos;
}

// One word of an ffconcat list: quoted, so that nothing in it is read as
// syntax (a "'" ends the quote, is written escaped, and a new quote starts).
std::string listWord(std::string_view v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += "'";
  return out;
}

}  // namespace

Result<std::optional<HiddenInput>> hideInputAddress(const std::vector<std::string>& args,
                                                    const FFmpegVersion& version) {
  if (version.major > 0 && version.major < 5) return std::optional<HiddenInput>{};
  // The input that is hidden, and where its options begin.
  size_t at = args.size(), from = 0;
  for (size_t i = 0, start = 0; i + 1 < args.size(); i++) {
    if (args[i] != "-i") continue;
    if (hasCredentials(args[i + 1])) {
      if (at != args.size()) return fail(Error::msg("ffmpeg: more than one input with credentials"));
      at = i;
      from = start;
    }
    start = i + 2;
    i++;
  }
  if (at == args.size()) return std::optional<HiddenInput>{};
  const std::string& address = args[at + 1];
  if (address.find_first_of("\r\n") != std::string::npos)
    return fail(Error::msg("ffmpeg: an input address with a line break"));

  HiddenInput h;
  h.list = "ffconcat version 1.0\nfile " + listWord(address) + "\n";
  h.args.assign(args.begin(), args.begin() + long(from));
  for (size_t i = from; i < at; i++) {
    const std::string& a = args[i];
    const bool moved = a == "-rtsp_transport" || a == "-timeout" || a == "-stimeout";
    const bool copied = a == "-probesize" || a == "-analyzeduration" || a == "-fflags";
    if ((moved || copied) && i + 1 < at) {
      h.list += "option " + a.substr(1) + " " + listWord(args[i + 1]) + "\n";
      if (copied) h.args.insert(h.args.end(), {a, args[i + 1]});
      i++;
      continue;
    }
    h.args.push_back(a);
  }
  h.args.insert(h.args.end(), {"-protocol_whitelist", std::string(kHiddenInputProtocols), "-f", "concat", "-safe", "0",
                               "-i", std::string(sys::kPrivateInputName)});
  h.args.insert(h.args.end(), args.begin() + long(at) + 2, args.end());
  return std::optional<HiddenInput>{std::move(h)};
}

// ---- sizes ------------------------------------------------------------------

Size scaledSize(int w, int h, int maxW, int maxH) {
  if (w < 1 || h < 1) return {maxW, maxH};
  double scale = std::min({double(maxW) / double(w), double(maxH) / double(h), 1.0});
  auto dim = [&](int v) {
    double d = std::trunc(double(v) * scale);
    long long n = static_cast<long long>(d);
    n -= n % 2;
    if (n < 2) n = 2;
    return int(n);
  };
  return {dim(w), dim(h)};
}

// ---- the child ------------------------------------------------------------

struct ffmpegCmd::Impl {
  Ctx ctx;
  std::string path;
  std::vector<std::string> args;
  std::string hiddenList;  // the list of a hidden input address; empty: none
  Status refused;          // why hideInputAddress refused the arguments
  Fd stdoutWrite;  // the child's end of the stdout pipe, until start
  sys::PrivateInput input;  // the hidden address's list, until the child ended
  std::function<void(std::string_view)> sink;
  sys::Process proc;
  std::thread copier;  // copies standard error into sink
  bool started = false;
  std::optional<Status> result;
  DoneCallback onDone;  // kills the child when ctx ends

  ~Impl() {
    onDone.reset();
    if (started && !result) {
      proc.kill();
      proc.wait();
    }
    if (copier.joinable()) copier.join();
  }

  // Hands the error output to the sink in whole lines where it can: a line
  // cut by a read is held until its end arrives, so a masked address is
  // never split between two chunks. Nothing escapes the thread: should the
  // sink throw (out of memory), the rest is read and dropped, so the child
  // never blocks on a full pipe.
  static void copy(Fd in, std::function<void(std::string_view)>* sink) noexcept {
    sys::nameThisThread("ffmpeg-stderr");
    char buf[16384];
    try {
      std::string pending;
      for (;;) {
        ssize_t n = ::read(in.get(), buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        pending.append(buf, size_t(n));
        size_t cut = pending.rfind('\n');
        if (cut != std::string::npos) {
          (*sink)(std::string_view(pending).substr(0, cut + 1));
          pending.erase(0, cut + 1);
        } else if (pending.size() >= kMaxLine) {
          (*sink)(pending);
          pending.clear();
        }
      }
      if (!pending.empty()) (*sink)(pending);
      return;
    } catch (const std::exception& e) {
      sinkFailed(e.what());
    } catch (...) {
      sinkFailed("unknown exception");
    }
    for (;;) {
      ssize_t n = ::read(in.get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
    }
  }

  // Says once that a sink gave up; a log line that cannot be made is let go.
  static void sinkFailed(const char* why) noexcept {
    try {
      logf("ffmpeg: its error output is dropped from here on: {}", why);
    } catch (...) {
    }
  }

  // The copy thread, or an error when the system has none to spare.
  static Result<std::thread> startCopier(Fd in, std::function<void(std::string_view)>* sink) {
    try {
      return std::thread(&Impl::copy, std::move(in), sink);
    } catch (const std::exception& e) {
      return fail(errorf("ffmpeg: no thread for its error output: {}", e.what()));
    }
  }
};

ffmpegCmd::ffmpegCmd(Ctx ctx, std::vector<std::string> args) {
  std::vector<std::string> all = {"-hide_banner", "-nostdin", "-loglevel", "error"};
  all.insert(all.end(), std::make_move_iterator(args.begin()), std::make_move_iterator(args.end()));
  *this = withArgs(std::move(ctx), std::move(all));
}

ffmpegCmd ffmpegCmd::withArgs(Ctx ctx, std::vector<std::string> args) {
  ffmpegCmd c;
  c.p_ = std::make_unique<Impl>();
  c.p_->ctx = std::move(ctx);
  c.p_->path = ffmpegLocation();
  auto hidden = hideInputAddress(args, ffmpegVersion());
  if (!hidden) {
    c.p_->refused = fail(hidden.error());
  } else if (*hidden) {
    c.p_->args = std::move((*hidden)->args);
    c.p_->hiddenList = std::move((*hidden)->list);
    return c;
  }
  c.p_->args = std::move(args);
  return c;
}

ffmpegCmd::ffmpegCmd(ffmpegCmd&&) noexcept = default;
ffmpegCmd& ffmpegCmd::operator=(ffmpegCmd&&) noexcept = default;
ffmpegCmd::~ffmpegCmd() = default;

Result<Fd> ffmpegCmd::stdoutPipe() {
  if (p_->started) return fail(Error::msg("ffmpeg: stdout pipe after start"));
  if (p_->stdoutWrite) return fail(Error::msg("ffmpeg: stdout pipe already set"));
  auto pipe = sys::makePipe();
  if (!pipe) return fail(pipe.error());
  // Whole frames are large: a wider pipe saves wake-ups (best effort).
  sys::widenPipe(pipe->read.get(), 1 << 20);
  p_->stdoutWrite = std::move(pipe->write);
  return std::move(pipe->read);
}

void ffmpegCmd::setStderr(tail& t) {
  p_->sink = [&t](std::string_view chunk) { t.Write(chunk); };
}

void ffmpegCmd::setStderr(std::function<void(std::string_view)> sink) { p_->sink = std::move(sink); }

Status ffmpegCmd::start() {
  if (p_->started) return fail(Error::msg("ffmpeg: already started"));
  if (p_->ctx->done()) return fail(p_->ctx->err().error());
  if (!p_->refused) return p_->refused;
  // The hidden address's list, held until the child has ended (a child may
  // open it by name any time).
  std::vector<std::string> args = p_->args;
  if (!p_->hiddenList.empty()) {
    auto f = sys::PrivateInput::make(p_->hiddenList);
    if (!f) return fail(f.error());
    p_->input = std::move(*f);
    std::replace(args.begin(), args.end(), std::string(sys::kPrivateInputName), p_->input.name());
  }
  std::optional<sys::Pipe> errPipe;
  if (p_->sink) {
    auto pipe = sys::makePipe();
    if (!pipe) return fail(pipe.error());
    errPipe = std::move(*pipe);
  }
  // The copy thread before the child: when there is no thread to be had,
  // nothing is started and the caller gets an error value. (Held by Impl at
  // once, which joins it on every way out.)
  if (errPipe) {
    auto t = Impl::startCopier(std::move(errPipe->read), &p_->sink);
    if (!t) {
      p_->stdoutWrite.reset();
      return fail(t.error());
    }
    p_->copier = std::move(*t);
  }
  sys::Process::Options opt{
      .program = p_->path,
      .args = std::move(args),
      .stdoutFd = p_->stdoutWrite ? p_->stdoutWrite.get() : -1,
      .stderrFd = errPipe ? errPipe->write.get() : -1,
      .fd3 = p_->input.fd(),
  };
  auto proc = sys::Process::start(opt);
  // Our copies of the child's ends go now, so readers see end-of-file when
  // the child exits (or at once when it never started).
  p_->stdoutWrite.reset();
  if (errPipe) errPipe->write.reset();
  if (!proc) {
    if (p_->copier.joinable()) p_->copier.join();
    p_->input = {};
    return fail(proc.error());
  }
  p_->proc = std::move(*proc);
  p_->started = true;
  Impl* impl = p_.get();
  p_->onDone = p_->ctx->onDone([impl] { impl->proc.kill(); });
  return {};
}

Status ffmpegCmd::wait() {
  if (!p_->started) return fail(Error::msg("ffmpeg: not started"));
  if (p_->result) return *p_->result;
  sys::ExitState st = p_->proc.wait();
  p_->input = {};
  if (p_->copier.joinable()) p_->copier.join();
  p_->onDone.reset();
  p_->result = st.success() ? Status{} : Status{fail(Error::msg(st.text()))};
  return *p_->result;
}

void ffmpegCmd::kill() {
  if (p_->started) p_->proc.kill();
}

int ffmpegCmd::pid() const { return p_->started ? p_->proc.pid() : -1; }
const std::string& ffmpegCmd::path() const { return p_->path; }
const std::vector<std::string>& ffmpegCmd::args() const { return p_->args; }

std::string ffmpegStartFailureCode(const Error& e) {
  return sys::isExecNotFound(e) ? "ffmpeg_missing" : "ffmpeg_start_failed";
}

void trackChild(ffmpegCmd&) {}

}  // namespace nb
