// Fuzz target: the first bytes of a request as a local client sends them.
// Runs the setup server's reading of the request line's method, which
// decides whether the HTTP library reads the request under a stand-in.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "ui.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view head(reinterpret_cast<const char*>(data), size);
  auto m = nb::requestMethod(head);
  if (!m) {
    // More bytes are needed only while no space and nothing but method
    // characters have come.
    if (head.find(' ') != std::string_view::npos) __builtin_trap();
    for (char c : head)
      if (static_cast<unsigned char>(c) <= ' ' || c == '/' || c == ':' || c == '"') __builtin_trap();
    return 0;
  }
  if (m->empty()) return 0;
  // A method is the start of the input, ends at its first space and holds
  // no space, control character or separator.
  if (m->data() != head.data() || m->size() >= head.size() || head[m->size()] != ' ') __builtin_trap();
  for (char c : *m)
    if (static_cast<unsigned char>(c) <= ' ' || static_cast<unsigned char>(c) >= 0x7f || c == '/' || c == '(')
      __builtin_trap();
  // Whatever more arrives, the answer stays the same.
  std::string longer(head);
  longer += "\r\nHost: x\r\n\r\n";
  auto again = nb::requestMethod(longer);
  if (!again || *again != *m) __builtin_trap();
  return 0;
}
