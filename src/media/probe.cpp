// The stream probe: one decoded frame tells whether a stream can be used and
// what it carries.
#include <algorithm>
#include <cctype>
#include <charconv>
#include <cmath>

#include <re2/re2.h>

#include "pattern.h"

#include "probe.h"
#include "jsonx.h"

namespace nb {

namespace {

using namespace std::chrono_literals;

constexpr auto kProbeTimeout = 15s;
// ffmpeg's own time-out ends a little before the clock says so.
constexpr auto kTimeoutSlack = 500ms;
constexpr double kDefaultFPS = 15;
// ffmpeg says little when asked for one frame; a stream that makes it talk
// for the whole deadline does not get to fill the memory.
constexpr size_t kMaxOutput = 4 << 20;

const RE2& descriptionPattern() {
  static const RE2 re(R"(Video: (\w+)[^,]*,[^,]*?(?:\([^)]*\))?,? ?(\d{2,5})x(\d{2,5}))", bytePatternOptions());
  return re;
}

const RE2& ratePattern() {
  static const RE2 re(R"(([\d.]+) fps)", bytePatternOptions());
  return re;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = char(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool contains(std::string_view s, std::string_view what) { return s.find(what) != std::string_view::npos; }

// A rate written as a whole number.
bool wholeFPS(double fps) { return std::isfinite(fps) && fps == std::trunc(fps) && std::fabs(fps) < 1e15; }

}  // namespace

void to_json(nlohmann::json& j, const StreamInfo& s) {
  j = nlohmann::json{{"codec", s.Codec}, {"width", s.Width}, {"height", s.Height}, {"fps", jsonNumber(s.FPS)}};
}

void to_json(nlohmann::ordered_json& j, const StreamInfo& s) {
  j = nlohmann::ordered_json::object();
  j["codec"] = s.Codec;
  j["width"] = s.Width;
  j["height"] = s.Height;
  if (wholeFPS(s.FPS))
    j["fps"] = static_cast<int64_t>(s.FPS);  // 25, not 25.0, as jsonNumber does
  else
    j["fps"] = s.FPS;
}

void writeJSON(JSONText& w, const StreamInfo& s) {
  w.beginObject().key("codec").value(s.Codec).key("width").value(s.Width).key("height").value(s.Height).key("fps");
  if (wholeFPS(s.FPS))
    w.value(static_cast<int64_t>(s.FPS));
  else
    w.value(nlohmann::ordered_json(s.FPS));
  w.endObject();
}

void from_json(const nlohmann::json& j, StreamInfo& s) {
  JSONFields f(j, "stream info");
  f.text("codec", s.Codec).integer("width", s.Width).integer("height", s.Height).number("fps", s.FPS);
}

std::vector<std::string> probeArgs(const std::string& url) {
  std::vector<std::string> a = {"-hide_banner", "-nostdin", "-loglevel", "info"};
  auto in = rtspInput(url);
  a.insert(a.end(), in.begin(), in.end());
  a.insert(a.end(), {"-frames:v", "1", "-an", "-f", "null", "-"});
  return a;
}

std::optional<StreamInfo> parseStreamInfo(std::string_view output) {
  re2::StringPiece in(output.data(), output.size());
  re2::StringPiece c, sw, sh;
  if (!RE2::PartialMatch(in, descriptionPattern(), &c, &sw, &sh)) return std::nullopt;
  StreamInfo info;
  info.Codec = std::string(c.data(), c.size());
  // Two to five digits: always fits.
  std::from_chars(sw.data(), sw.data() + sw.size(), info.Width);
  std::from_chars(sh.data(), sh.data() + sh.size(), info.Height);
  info.FPS = kDefaultFPS;
  re2::StringPiece rate;
  if (RE2::PartialMatch(in, ratePattern(), &rate)) {
    double v = 0;
    auto [end, ec] = std::from_chars(rate.data(), rate.data() + rate.size(), v);
    if (ec == std::errc() && end == rate.data() + rate.size() && v > 0 && v < 120) info.FPS = v;
  }
  return info;
}

namespace {

// One line of ffmpeg's log without its context prefixes: "[rtsp @ 0x55d0c1a2b3c0] " (and, from 7.0 on, also
// "[in#0 @ 0x...] " or "[in#0/rtsp @ 0x...] ").
std::string_view message(std::string_view line) {
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  while (line.starts_with('[')) {
    size_t close = line.find("] ");
    if (close == std::string_view::npos || line.substr(0, close).find(" @ ") == std::string_view::npos) break;
    line.remove_prefix(close + 2);
  }
  return line;
}

// The three digits at the start of `s` as a number, or 0.
int leadingStatus(std::string_view s) {
  if (s.size() < 3) return 0;
  int v = 0;
  for (size_t i = 0; i < 3; i++) {
    if (s[i] < '0' || s[i] > '9') return 0;
    v = v * 10 + (s[i] - '0');
  }
  if (s.size() > 3 && s[3] >= '0' && s[3] <= '9') return 0;
  return v;
}

// The status of a server's reply that ffmpeg reports on a line of its own:
//   RTSP  "method DESCRIBE failed: 401 Unauthorized"   (any method; the reason is the server's own words,
//                                                       e.g. "404 Stream Not Found")
//   HTTP  "HTTP error 404 Not Found"
// 0 for any other line. These lines never hold the stream address.
int replyStatus(std::string_view msg) {
  if (msg.starts_with("method ")) {
    size_t at = msg.find(" failed: ");
    if (at == std::string_view::npos || msg.substr(7, at - 7).find(' ') != std::string_view::npos) return 0;
    return leadingStatus(msg.substr(at + 9));
  }
  if (msg.starts_with("HTTP error ")) return leadingStatus(msg.substr(11));
  return 0;
}

// What ffmpeg says went wrong on a line, without the address it names: ffmpeg writes
// "<address>: <reason>" and "Connection to tcp://<host>:<port>?timeout=N failed: <reason>", so the reason is
// what follows the last ": ". A line that names an address and gives no reason (7.x: "Error opening input
// file <address>.") has none; a line without an address is a reason as a whole.
std::string_view reasonOf(std::string_view msg) {
  size_t at = msg.rfind(": ");
  if (at != std::string_view::npos) return msg.substr(at + 2);
  if (msg.find("://") != std::string_view::npos) return {};
  return msg;
}

}  // namespace

std::string probeFailureCode(std::string_view output, bool ended, bool notFound) {
  // Only the server's reply and ffmpeg's own words count, never the address: a Hikvision channel 4 main stream
  // (/Streaming/Channels/401) or a password with 404 in it is not an answer from the camera.
  bool auth = false, path = false, unreachable = ended;
  size_t pos = 0;
  while (pos < output.size()) {
    size_t nl = output.find('\n', pos);
    if (nl == std::string_view::npos) nl = output.size();
    std::string_view msg = message(output.substr(pos, nl - pos));
    pos = nl + 1;
    switch (replyStatus(msg)) {
      case 401: auth = true; continue;
      case 404: path = true; continue;
      case 0: break;
      default: continue;  // another status; the reason is the server's and says nothing more
    }
    std::string reason = lower(reasonOf(msg));
    // av_strerror's texts of the same replies ("Server returned 401 Unauthorized (authorization failed)").
    if (reason.starts_with("server returned 401")) auth = true;
    if (reason.starts_with("server returned 404")) path = true;
    for (std::string_view down : {"connection refused", "timed out", "timeout", "no route to host",
                                  "network is unreachable", "host is unreachable", "host is down"}) {
      if (contains(reason, down)) unreachable = true;
    }
  }
  if (auth) return "camera_auth";
  if (path) return "camera_path";
  if (unreachable) return "camera_unreachable";
  if (notFound) return "ffmpeg_missing";
  return "camera_stream";
}

const Error& moreTellingProbeError(const Error& first, const Error& second) {
  auto rank = [](const Error& e) {
    int r = 4;
    for (std::string_view code : {"camera_auth", "camera_path", "camera_stream", "camera_unreachable"}) {
      if (e.isCode(code)) return r;
      r--;
    }
    return 0;
  };
  return rank(second) > rank(first) ? second : first;
}

Result<StreamInfo> Probe(const Ctx& ctx, const std::string& url) {
  auto [pctx, cancel] = withTimeout(ctx, kProbeTimeout);
  CancelOnExit cancelOnExit{cancel};

  // Written by the command's copy thread, read after wait() joined it.
  std::string output;
  auto cmd = ffmpegCmd::withArgs(pctx, probeArgs(url));
  cmd.hideWindow();
  cmd.setStderr([&output](std::string_view chunk) {
    if (output.size() < kMaxOutput) output.append(chunk.substr(0, kMaxOutput - output.size()));
  });
  bool notFound = false;
  const auto started = Clock::now();
  if (auto st = cmd.start(); !st) {
    notFound = sys::isExecNotFound(st.error());
    // A program but no child (out of processes or descriptors): not the camera's fault.
    if (!notFound && !pctx->done()) return failCode(ffmpegStartFailureCode(st.error()));
  } else {
    trackChild(cmd);
    (void)cmd.wait();
  }
  if (auto info = parseStreamInfo(output)) return *info;
  // A camera that takes the connection and then says nothing makes ffmpeg
  // give up after its socket time-out with only "Invalid data found when
  // processing input": a probe that waited that long got no answer.
  const bool noAnswer = Clock::now() - started >= kRTSPSocketTimeout - kTimeoutSlack;
  return failCode(probeFailureCode(output, pctx->done() || noAnswer, notFound));
}

}  // namespace nb
