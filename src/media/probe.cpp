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

}  // namespace

void to_json(nlohmann::json& j, const StreamInfo& s) {
  j = nlohmann::json{{"codec", s.Codec}, {"width", s.Width}, {"height", s.Height}, {"fps", jsonNumber(s.FPS)}};
}

void to_json(nlohmann::ordered_json& j, const StreamInfo& s) {
  j = nlohmann::ordered_json::object();
  j["codec"] = s.Codec;
  j["width"] = s.Width;
  j["height"] = s.Height;
  if (std::isfinite(s.FPS) && s.FPS == std::trunc(s.FPS) && std::fabs(s.FPS) < 1e15)
    j["fps"] = static_cast<int64_t>(s.FPS);  // 25, not 25.0, as jsonNumber does
  else
    j["fps"] = s.FPS;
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

std::string probeFailureCode(std::string_view output, bool ended, bool notFound) {
  std::string low = lower(output);
  if (contains(low, "401") || contains(low, "unauthorized")) return "camera_auth";
  if (contains(low, "404") || contains(low, "not found")) return "camera_path";
  if (contains(low, "connection refused") || contains(low, "timed out") || contains(low, "timeout") || ended)
    return "camera_unreachable";
  if (notFound) return "ffmpeg_missing";
  return "camera_stream";
}

Result<StreamInfo> Probe(const Ctx& ctx, const std::string& url) {
  auto [pctx, cancel] = withTimeout(ctx, kProbeTimeout);
  struct CancelOnExit {
    std::function<void()>& f;
    ~CancelOnExit() { f(); }
  } cancelOnExit{cancel};

  // Written by the command's copy thread, read after wait() joined it.
  std::string output;
  auto cmd = ffmpegCmd::withArgs(pctx, probeArgs(url));
  cmd.hideWindow();
  cmd.setStderr([&output](std::string_view chunk) {
    if (output.size() < kMaxOutput) output.append(chunk.substr(0, kMaxOutput - output.size()));
  });
  bool notFound = false;
  if (auto st = cmd.start(); !st) {
    notFound = sys::isExecNotFound(st.error());
    // A program but no child (out of processes or descriptors): not the camera's fault.
    if (!notFound && !pctx->done()) return failCode(ffmpegStartFailureCode(st.error()));
  } else {
    trackChild(cmd);
    (void)cmd.wait();
  }
  if (auto info = parseStreamInfo(output)) return *info;
  return failCode(probeFailureCode(output, pctx->done(), notFound));
}

}  // namespace nb
