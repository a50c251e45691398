// Native libraries on Windows (library.h).
#include <windows.h>

#include "library.h"
#include "sys.h"
#include "win_text.h"

namespace nb {

// Frees the library already held before taking over the other's handle, then empties the source so
// that one object alone frees it. Self-assignment changes nothing.
NativeLibrary& NativeLibrary::operator=(NativeLibrary&& o) noexcept {
  if (this != &o) {
    if (h_) ::FreeLibrary(static_cast<HMODULE>(h_));
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

NativeLibrary::~NativeLibrary() {
  if (h_) ::FreeLibrary(static_cast<HMODULE>(h_));
}

Result<NativeLibrary> NativeLibrary::open(const std::string& pathOrName) {
  const bool isPath = pathOrName.find_first_of("/\\:") != std::string::npos;
  std::wstring w = win::widen(pathOrName);
  // A full path: the libraries it needs are looked for in its folder first.
  HMODULE h = ::LoadLibraryExW(w.c_str(), nullptr, isPath ? LOAD_WITH_ALTERED_SEARCH_PATH : 0);
  if (h) return NativeLibrary(h);
  const DWORD err = ::GetLastError();
  // "Module not found" for a file that is there: one of the libraries it
  // imports is missing (the loader does not say which).
  if (isPath && err == ERROR_MOD_NOT_FOUND) {
    DWORD a = ::GetFileAttributesW(w.c_str());
    if (a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY))
      return fail(Error::wrap("a library it needs is missing (" + win::errorText(err) + ")",
                              Error::code(std::string(kNeededLibraryMissing))));
  }
  return fail(Error::msg(win::errorText(err)));
}

void* NativeLibrary::symbol(const char* name) const {
  // Null means either that no library is held or that the look-up failed.
  return h_ ? reinterpret_cast<void*>(::GetProcAddress(static_cast<HMODULE>(h_), name)) : nullptr;
}

std::string NativeLibrary::symbolError(const char* name) const {
  // The text comes from a fixed code, so it does not depend on the thread's last error.
  return std::string(name) + ": " + win::errorText(ERROR_PROC_NOT_FOUND);
}

std::string nativeLibraryFile(std::string_view name) { return std::string(name) + ".dll"; }

std::optional<std::string> besideProgram(std::string_view fileName) {
  auto dir = sys::executableDir();
  if (dir.empty()) return std::nullopt;
  std::wstring path = dir.wstring() + L"\\" + win::widen(fileName);
  DWORD a = ::GetFileAttributesW(path.c_str());
  // A missing file and a folder of that name both count as not found.
  if (a == INVALID_FILE_ATTRIBUTES || (a & FILE_ATTRIBUTE_DIRECTORY)) return std::nullopt;
  return win::narrow(path);
}

}  // namespace nb
