// What the ONNX Runtime binding needs on Windows (ort_native.h): wide model
// paths, and the Microsoft Visual C++ runtime that onnxruntime.dll imports.
#include <windows.h>

#include "ort_native.h"
#include "win_text.h"

namespace nb {

namespace {

// The Visual C++ runtime files onnxruntime.dll imports. Windows 10 comes
// without them; Microsoft's Visual C++ 2015-2022 Redistributable (x64)
// installs them, and its licence does not let the program carry them.
constexpr const wchar_t* kVCRuntimeFiles[] = {L"msvcp140.dll", L"msvcp140_1.dll", L"vcruntime140.dll",
                                              L"vcruntime140_1.dll"};

}  // namespace

std::string ortModelPath(const std::string& utf8) {
  std::wstring w = win::widen(utf8);
  w.push_back(L'\0');
  return std::string(reinterpret_cast<const char*>(w.data()), w.size() * sizeof(wchar_t));
}

std::string ortMissingNeeds() {
  std::string missing;
  for (const wchar_t* name : kVCRuntimeFiles) {
    // The usual search: the program's folder (where onnxruntime.dll is),
    // then the system's folders.
    if (HMODULE h = ::LoadLibraryExW(name, nullptr, 0)) {
      ::FreeLibrary(h);
      continue;
    }
    if (!missing.empty()) missing += ", ";
    missing += win::narrow(name);
  }
  if (missing.empty()) return "";
  return "the Microsoft Visual C++ runtime it needs is missing (" + missing + ")";
}

// The setup page shows its own sentence for this case by the download
// address in the text.
std::string ortNeedsRemedy() {
  return "install the Microsoft Visual C++ 2015-2022 Redistributable (x64) from "
         "https://aka.ms/vs/17/release/vc_redist.x64.exe, then start the Bridge again";
}

}  // namespace nb
