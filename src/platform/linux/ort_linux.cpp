// The ONNX Runtime library and its path characters on Linux (ort_native.h).
#include "ort_native.h"

namespace nb {

const char* const kOrtLibraryFile = "libonnxruntime.so";

std::string ortModelPath(const std::string& utf8) { return utf8; }

}  // namespace nb
