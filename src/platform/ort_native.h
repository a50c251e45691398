// What the ONNX Runtime binding (ort.cpp) needs per system beside the
// library's name (library.h's nativeLibraryFile); internal to the platform
// layer.
#pragma once

#include <string>

namespace nb {

// A model path (UTF-8) as the runtime's path characters want it, with the
// terminating NUL: the same bytes on Linux, UTF-16 on Windows.
std::string ortModelPath(const std::string& utf8);

}  // namespace nb
