// A camera address (typed by a person or sent by a device) taken off an
// ffmpeg command line into the ffconcat list the child reads. The first byte
// picks the ffmpeg release, the rest is the address. Checks: nothing
// crashes; a refusal is only for a line break; a hidden address is on no
// argument, and the list read back the way ffmpeg reads its words gives
// exactly that address, then only option lines.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "ffmpeg.h"

namespace {

// One word as ffmpeg's list reader takes it: quotes group, a backslash
// outside them takes the next character as it is; the word ends at a blank
// or the end of the line.
std::string readWord(std::string_view& s) {
  std::string out;
  bool quoted = false;
  size_t i = 0;
  for (; i < s.size(); i++) {
    char c = s[i];
    if (quoted) {
      if (c == '\'') {
        quoted = false;
      } else {
        out += c;
      }
    } else if (c == '\'') {
      quoted = true;
    } else if (c == '\\' && i + 1 < s.size()) {
      out += s[++i];
    } else if (c == ' ' || c == '\t' || c == '\n') {
      break;
    } else {
      out += c;
    }
  }
  s.remove_prefix(i);
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const nb::FFmpegVersion versions[] = {{"4.4.2", 4, 4}, {"5.1.6", 5, 1}, {"N-1-gabc", 0, 0}};
  const nb::FFmpegVersion& v = versions[data[0] % 3];
  std::string address(reinterpret_cast<const char*>(data + 1), size - 1);
  auto args = nb::rtspInput(address, v);
  args.insert(args.end(), {"-an", "pipe:1"});
  auto got = nb::hideInputAddress(args, v);
  if (!got) {
    if (address.find_first_of("\r\n") == std::string::npos) std::abort();
    return 0;
  }
  if (!*got) return 0;
  if (v.major == 4) std::abort();
  for (const auto& a : (*got)->args) {
    if (!address.empty() && a.find(address) != std::string::npos) std::abort();
  }
  std::string_view list = (*got)->list;
  constexpr std::string_view head = "ffconcat version 1.0\nfile ";
  if (!list.starts_with(head)) std::abort();
  list.remove_prefix(head.size());
  if (readWord(list) != address || !list.starts_with("\n")) std::abort();
  list.remove_prefix(1);
  while (!list.empty()) {
    if (!list.starts_with("option ")) std::abort();
    size_t nl = list.find('\n');
    if (nl == std::string_view::npos) std::abort();
    list.remove_prefix(nl + 1);
  }
  return 0;
}
