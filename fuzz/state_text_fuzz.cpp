// Fuzz target: the state record written as text (what the setup page's
// poll gets) against the same record built and dumped.
// Input: texts separated by NUL bytes; they fill the state's and its
// cameras' texts in turn (camera names, errors and stream codecs come from
// cameras and the cloud), the input's length picks the numbers.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "manager.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string> texts;
  for (size_t at = 0;;) {
    size_t end = in.find('\0', at);
    texts.emplace_back(in.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at));
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  size_t next = 0;
  auto text = [&] { return texts[next++ % texts.size()]; };

  nb::State s;
  s.Version = text();
  s.API = text();
  s.BridgeName = text();
  s.Error = text();
  s.Plan = text();
  s.DetectError = text();
  s.FFmpeg = text();
  s.Paired = size % 2 == 1;
  s.CloudSeenAt = -static_cast<int64_t>(size) * 977;
  s.MaxDevices = static_cast<int64_t>(size) << 33;
  for (size_t i = 0; i < texts.size() / 4 && i < 16; i++) {
    nb::CameraStatus c;
    c.Ref = text();
    c.Name = text();
    c.Host = text();
    c.State = text();
    c.Error = text();
    c.Info.Codec = text();
    c.Info.FPS = static_cast<double>(size % 97) / 4;
    c.Viewers = static_cast<int>(i) - 3;
    c.Detect = {text(), text()};
    c.Removed = i % 2 == 0;
    s.Cameras.push_back(std::move(c));
  }
  nb::Found f;
  f.Key = f.IP = text();
  f.Name = text();
  s.Found.push_back(f);
  f.XAddr = text();
  f.Brand = text();
  f.Model = text();
  f.ONVIF = size % 2 == 0;
  f.RTSP = size % 3 == 0;
  s.Found.push_back(f);
  if (s.toJSONText() != nb::dumpJSON(s.toJSON())) __builtin_trap();
  return 0;
}
