// What the ONNX Runtime binding (ort.cpp) needs to know per system; internal
// to the platform layer.
#pragma once

#include <string>

namespace nb {

// The runtime library's file name: "libonnxruntime.so" (Linux),
// "onnxruntime.dll" (Windows).
extern const char* const kOrtLibraryFile;

// A model path (UTF-8) as the runtime's path characters want it, with the
// terminating NUL: the same bytes on Linux, UTF-16 on Windows.
std::string ortModelPath(const std::string& utf8);

}  // namespace nb
