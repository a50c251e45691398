// Native libraries the program loads at run time rather than links (ONNX
// Runtime, the room client), so that a PC without one still runs.
//
// `NativeLibrary::open` hands a path or bare file name to the system loader
// (a bare name goes through the system's library search); its error is the
// loader's own text. When the file named by a path is there but the loader
// cannot find a library that file needs, the error says so and
// `neededLibraryMissing` is true of it: Windows tells this case apart
// (ERROR_MOD_NOT_FOUND for a file that exists); on Linux the loader's text
// names the missing library and the case is not told apart. A
// `NativeLibrary` unloads its library when destroyed, unless `keep` was
// called: libraries whose threads or callbacks may still run are kept for
// the rest of the process. `besideProgram` names the copy
// in the program's own folder, where set-up puts them and where the program
// looks first.
//
// Linux implementation: platform/linux/library_linux.cpp (dlopen). Windows:
// platform/windows/library_windows.cpp (LoadLibraryExW; a path is loaded
// with its own folder searched first for the libraries it needs). All
// functions are safe from any thread; one object is used by one thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors.h"

namespace nb {

class NativeLibrary {
 public:
  NativeLibrary() = default;
  NativeLibrary(NativeLibrary&& o) noexcept : h_(o.h_) { o.h_ = nullptr; }
  NativeLibrary& operator=(NativeLibrary&& o) noexcept;
  NativeLibrary(const NativeLibrary&) = delete;
  NativeLibrary& operator=(const NativeLibrary&) = delete;
  ~NativeLibrary();

  static Result<NativeLibrary> open(const std::string& pathOrName);
  // The address of exported `name`, or null when the library has none.
  void* symbol(const char* name) const;
  // Why `name` is not found, in the loader's words (naming it).
  std::string symbolError(const char* name) const;
  // Leaves the library loaded for the rest of the process.
  void keep() { h_ = nullptr; }

 private:
  explicit NativeLibrary(void* h) : h_(h) {}
  void* h_ = nullptr;
};

// The code of the cause of `open`'s error when the library's own file is
// there but a library it needs cannot be found.
inline constexpr std::string_view kNeededLibraryMissing = "needed_library_missing";
// True when `openError` (from NativeLibrary::open) is that case.
inline bool neededLibraryMissing(const Error& openError) {
  return openError.is(Error::code(std::string(kNeededLibraryMissing)));
}

// The file name of the native library `name` on this system:
// "lib<name>.so" (Linux), "<name>.dll" (Windows).
std::string nativeLibraryFile(std::string_view name);

// The path of `fileName` in the program's folder when a regular file of that
// name is there.
std::optional<std::string> besideProgram(std::string_view fileName);

}  // namespace nb
