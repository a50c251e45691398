// What the ONNX Runtime binding needs on Linux (ort_native.h).
#include "ort_native.h"

namespace nb {

std::string ortModelPath(const std::string& utf8) { return utf8; }

// The loader's own text names the missing library here.
std::string ortMissingNeeds() { return ""; }

std::string ortNeedsRemedy() { return "install the library the loader names, then start the Bridge again"; }

}  // namespace nb
