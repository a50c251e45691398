// Fuzz target: a request head as a local client sends it, in pieces.
// Input: the first byte picks the piece size (1 to 256 bytes), the rest is
// what arrives. Runs the setup server's reading of where a head ends and of
// the body it declares, which decide what the HTTP library is handed and
// how long the connection may keep its place.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  size_t piece = size_t(data[0]) + 1;
  std::string_view in(reinterpret_cast<const char*>(data + 1), size - 1);

  nb::HeadScanner pieces;
  size_t taken = 0;
  for (size_t at = 0; at < in.size() && !pieces.ended(); at += piece) {
    std::string_view next = in.substr(at, piece);
    size_t k = pieces.take(next);
    if (k > next.size()) __builtin_trap();
    if (!pieces.ended() && k != next.size()) __builtin_trap();
    taken += k;
  }
  // Pieces or not, the head ends at the same byte.
  nb::HeadScanner whole;
  size_t once = whole.take(in);
  if (once != taken || whole.ended() != pieces.ended()) __builtin_trap();
  // Once ended, it takes nothing more (asked only then: before its end,
  // more bytes go on the same head).
  if (whole.ended() && whole.take(in) != 0) __builtin_trap();
  std::string_view head = in.substr(0, taken);
  if (whole.ended()) {
    // It ends with a line feed after a line of nothing but carriage returns.
    if (head.empty() || head.back() != '\n') __builtin_trap();
    std::string_view before = head.substr(0, head.size() - 1);
    while (!before.empty() && before.back() == '\r') before.remove_suffix(1);
    if (before.empty() || before.back() != '\n') __builtin_trap();
  }

  // A declared body comes from a header line that names it.
  size_t body = nb::declaredBody(head);
  if (body != 0) {
    std::string lower(head);
    std::transform(lower.begin(), lower.end(), lower.begin(), [](char c) {
      return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    });
    const char* name = body == nb::kChunkedBody ? "\ntransfer-encoding:" : "\ncontent-length:";
    if (lower.find(name) == std::string::npos) __builtin_trap();
  }
  return 0;
}
