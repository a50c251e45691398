// What the ONNX Runtime binding (ort.cpp) needs per system beside the
// library's name (library.h's nativeLibraryFile); internal to the platform
// layer.
#pragma once

#include <string>

namespace nb {

// A model path (UTF-8) as the runtime's path characters want it, with the
// terminating NUL: the same bytes on Linux, UTF-16 on Windows.
std::string ortModelPath(const std::string& utf8);

// For a runtime library whose file is there but which needs a library the
// system loader cannot find (library.h's neededLibraryMissing): what is
// missing, as far as this system can tell ("" when it cannot), and what a
// person does about it, each a plain sentence without a final full stop.
// Windows looks for the Microsoft Visual C++ runtime files onnxruntime.dll
// imports (loading each by name, as the loader looked for them, and
// unloading it).
std::string ortMissingNeeds();
std::string ortNeedsRemedy();

}  // namespace nb
