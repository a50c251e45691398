// The ONNX Runtime model path characters on Linux (ort_native.h).
#include "ort_native.h"

namespace nb {

std::string ortModelPath(const std::string& utf8) { return utf8; }

}  // namespace nb
