/*
 * Loads shared libraries through dlopen and closes each handle when its NativeLibrary is destroyed
 * or assigned over. Error text comes from dlerror, which keeps only the latest failure, so old
 * text is cleared before the call that is to be explained.
 */
#include "library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include "sys.h"

namespace nb {

NativeLibrary& NativeLibrary::operator=(NativeLibrary&& o) noexcept {
  // Without this test a self-move would close the library and lose the handle.
  if (this != &o) {
    if (h_) dlclose(h_);
    h_ = o.h_;
    o.h_ = nullptr;
  }
  return *this;
}

NativeLibrary::~NativeLibrary() {
  if (h_) dlclose(h_);
}

Result<NativeLibrary> NativeLibrary::open(const std::string& pathOrName) {
  dlerror();
  // RTLD_NOW resolves functions at load, so an unresolved one fails here instead of at its first
  // call.
  void* h = dlopen(pathOrName.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    const char* e = dlerror();
    return fail(Error::msg(e ? e : "unknown error"));
  }
  return NativeLibrary(h);
}

void* NativeLibrary::symbol(const char* name) const { return h_ ? dlsym(h_, name) : nullptr; }

std::string NativeLibrary::symbolError(const char* name) const {
  dlerror();
  if (!h_ || dlsym(h_, name)) return std::string(name) + ": no such symbol";
  const char* e = dlerror();
  return e ? e : std::string(name) + ": no such symbol";
}

std::string nativeLibraryFile(std::string_view name) { return "lib" + std::string(name) + ".so"; }

std::optional<std::string> besideProgram(std::string_view fileName) {
  auto dir = sys::executableDir();
  if (dir.empty()) return std::nullopt;
  std::string path = (dir / fileName).string();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return path;
}

}  // namespace nb
