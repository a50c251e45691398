// The ONNX Runtime model path characters on Windows
// (ort_native.h): wide paths.
#include "ort_native.h"
#include "win_text.h"

namespace nb {

std::string ortModelPath(const std::string& utf8) {
  std::wstring w = win::widen(utf8);
  w.push_back(L'\0');
  return std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(wchar_t));
}

}  // namespace nb
