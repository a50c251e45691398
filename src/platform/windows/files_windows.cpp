// Files and folders on Windows (files.h).
//
// Privacy: Windows has no modes. The data folder lives in the user's
// profile (the roaming application-data folder), whose access list admits
// only the user, the system and administrators, and every file and folder
// made there inherits that list; so nothing is repaired and makePrivate's
// note is always empty. A folder named by NADREL_BRIDGE_DATA elsewhere
// keeps whatever access list its place gives it.
//
// Links: the temporary file of a durable write is always created new
// (CREATE_NEW never opens what is there), and the log file is refused when
// it is a link or junction (a reparse point).
//
// Paths are UTF-8 here and UTF-16 at every call into the system; both "\"
// and "/" separate folders, joinPath adds "\".
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <knownfolders.h>
#include <shlobj.h>

#include <cerrno>
#include <filesystem>

#include "files.h"
#include "percent.h"
#include "random.h"
#include "win_text.h"

namespace nb {

namespace {

bool isSep(char c) { return c == '/' || c == '\\'; }

Error winFileError(std::string_view op, const std::string& path, DWORD e) {
  return errorf("{} {}: {}", op, path, win::errorText(e));
}

DWORD attributes(const std::string& path) { return ::GetFileAttributesW(win::widen(path).c_str()); }

// The C library's errno for the system's error `e` of opening a file.
int crtErrno(DWORD e) {
  switch (e) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_TOO_MANY_OPEN_FILES:
      return EMFILE;
    default:
      return EIO;
  }
}

}  // namespace

Error fileError(std::string_view op, const std::string& path, int e) {
  return errorf("{} {}: {}", op, path, errnoText(e));
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (isSep(dir.back())) return dir + std::string(name);
  return dir + "\\" + std::string(name);
}

std::string parentOf(std::string p) {
  while (p.size() > 1 && isSep(p.back()) && !(p.size() == 3 && p[1] == ':')) p.pop_back();
  auto sep = p.find_last_of("/\\");
  if (sep == std::string::npos) return p.size() == 2 && p[1] == ':' ? p : "";
  if (sep == 0) return p.substr(0, 1);
  if (sep == 2 && p[1] == ':') return p.substr(0, 3);  // "C:\"
  return p.substr(0, sep);
}

Status mkdirAll(const std::string& path) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(win::widen(path)), ec);
  if (ec) {
    std::string why = ec.message();
    if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = char(why[0] - 'A' + 'a');
    return fail(errorf("mkdir {}: {}", path, why));
  }
  DWORD a = attributes(path);
  if (a == INVALID_FILE_ATTRIBUTES || !(a & FILE_ATTRIBUTE_DIRECTORY))
    return fail(errorf("mkdir {}: not a folder", path));
  return {};
}

Result<std::string> makePrivate(int, const std::string&) { return std::string(); }

Result<std::string> makePrivateFolder(const std::string& path) {
  if (auto st = mkdirAll(path); !st) return fail(st.error());
  return std::string();
}

Status writeFileDurably(const std::string& path, std::string_view text) {
  const std::string tmp = path + ".tmp";
  const std::wstring wtmp = win::widen(tmp);
  ::DeleteFileW(wtmp.c_str());  // a crash's leftover, or a link: removed, never written through
  win::Handle h(::CreateFileW(wtmp.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr));
  if (!h) return fail(winFileError("open", tmp, ::GetLastError()));
  auto drop = [&](Error e) {
    h.reset();
    ::DeleteFileW(wtmp.c_str());
    return fail(std::move(e));
  };
  DWORD done = 0;
  if (!::WriteFile(h.get(), text.data(), DWORD(text.size()), &done, nullptr) || done != text.size())
    return drop(winFileError("write", tmp, ::GetLastError()));
  if (!::FlushFileBuffers(h.get())) return drop(winFileError("sync", tmp, ::GetLastError()));
  h.reset();
  // An open file cannot be replaced: readers are short, so try again for a
  // while (40 x 50 ms).
  const std::wstring wpath = win::widen(path);
  for (int attempt = 1;; attempt++) {
    if (::MoveFileExW(wtmp.c_str(), wpath.c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) return {};
    DWORD e = ::GetLastError();
    if ((e == ERROR_ACCESS_DENIED || e == ERROR_SHARING_VIOLATION) && attempt < 40) {
      ::Sleep(50);
      continue;
    }
    ::DeleteFileW(wtmp.c_str());
    return fail(errorf("rename {} {}: {}", tmp, path, win::errorText(e)));
  }
}

bool fileExists(const std::string& path) {
  DWORD a = attributes(path);
  return a != INVALID_FILE_ATTRIBUTES && !(a & FILE_ATTRIBUTE_DIRECTORY);
}

Result<AppendFile> openForAppend(const std::string& path) {
  const std::wstring w = win::widen(path);
  DWORD a = ::GetFileAttributesW(w.c_str());
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_REPARSE_POINT))
    return fail(errorf("open {}: too many levels of symbolic links", path));
  if (a != INVALID_FILE_ATTRIBUTES && (a & FILE_ATTRIBUTE_DIRECTORY))
    return fail(errorf("open {}: not a regular file", path));
  // Shared for delete: the log is moved aside while open.
  HANDLE h = ::CreateFileW(w.c_str(), FILE_APPEND_DATA | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(winFileError("open", path, ::GetLastError()));
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(h, &size)) {
    DWORD e = ::GetLastError();
    ::CloseHandle(h);
    return fail(winFileError("stat", path, e));
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_WRONLY | _O_APPEND | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    ::CloseHandle(h);
    return fail(errorf("open {}: too many open files", path));
  }
  return AppendFile{Fd(fd), uint64_t(size.QuadPart), ""};
}

Status replaceFile(const std::string& from, const std::string& to) {
  if (!::MoveFileExW(win::widen(from).c_str(), win::widen(to).c_str(), MOVEFILE_REPLACE_EXISTING))
    return fail(errorf("rename {} {}: {}", from, to, win::lastErrorText()));
  return {};
}

Fd openForReading(const std::string& path) {
  // Shared for removal and replacement: a reader never stops a save that
  // replaces the file (writeFileDurably), as on Linux.
  HANDLE h = ::CreateFileW(win::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    errno = crtErrno(::GetLastError());
    return Fd();
  }
  int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDONLY | _O_BINARY | _O_NOINHERIT);
  if (fd < 0) {
    ::CloseHandle(h);
    errno = EMFILE;
  }
  return Fd(fd);
}

std::string fileAddress(const std::string& path) {
  std::string out = "file:///";
  size_t at = 0;
  bool first = true;
  while (at <= path.size()) {
    size_t sep = path.find_first_of("/\\", at);
    if (sep == std::string::npos) sep = path.size();
    std::string_view name = std::string_view(path).substr(at, sep - at);
    // The drive ("C:") stays as it is.
    out += first && name.size() == 2 && name[1] == ':' ? std::string(name) : percentEncode(name);
    first = false;
    if (sep < path.size()) out += '/';
    at = sep + 1;
  }
  return out;
}

Result<std::string> readPrivateFile(const std::string& path, size_t maxBytes) {
  // The link itself is opened, never what it points to, and then refused.
  // Shared for removal and replacement, as openForReading.
  HANDLE h = ::CreateFileW(win::widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return fail(winFileError("open", path, ::GetLastError()));
  struct Closer {
    HANDLE h;
    ~Closer() { ::CloseHandle(h); }
  } closer{h};
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return fail(winFileError("stat", path, ::GetLastError()));
  if (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT))
    return fail(errorf("open {}: not a regular file", path));
  std::string out(maxBytes + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    DWORD n = 0;
    if (!::ReadFile(h, out.data() + got, DWORD(out.size() - got), &n, nullptr))
      return fail(winFileError("read", path, ::GetLastError()));
    if (n == 0) break;
    got += n;
  }
  if (got > maxBytes) return fail(errorf("read {}: longer than {} bytes", path, maxBytes));
  out.resize(got);
  return out;
}

namespace {

// The byte a holder locks: far past any end, so a child writing the file
// never meets the lock.
constexpr DWORD kHoldOffsetHigh = 0x7fffffff;

bool lockHold(HANDLE h) {
  OVERLAPPED at{};
  at.OffsetHigh = kHoldOffsetHigh;
  return ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at);
}

}  // namespace

Result<HeldFile> createHeldFile(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  for (int attempt = 0; attempt < 16; attempt++) {
    unsigned char r[6];
    sys::secureRandom(r);
    std::string name(prefix);
    for (unsigned char c : r) name += kLetters[c % 62];
    name += suffix;
    std::string path = joinPath(dir, name);
    // Shared for reading, writing (the child) and removal (by name, while held).
    HANDLE h = ::CreateFileW(win::widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (::GetLastError() == ERROR_FILE_EXISTS) continue;
      return fail(errorf("{}: {}", dir, win::lastErrorText()));
    }
    if (!lockHold(h)) {
      DWORD e = ::GetLastError();
      ::CloseHandle(h);
      ::DeleteFileW(win::widen(path).c_str());
      return fail(errorf("{}: {}", dir, win::errorText(e)));
    }
    int fd = ::_open_osfhandle(reinterpret_cast<intptr_t>(h), _O_RDWR | _O_BINARY | _O_NOINHERIT);
    if (fd < 0) {
      ::CloseHandle(h);
      ::DeleteFileW(win::widen(path).c_str());
      return fail(errorf("{}: too many open files", dir));
    }
    return HeldFile{std::move(path), Fd(fd)};
  }
  return fail(errorf("{}: no free name", dir));
}

bool removeUnheldFile(const std::string& path, std::chrono::seconds age) {
  win::Handle h(::CreateFileW(win::widen(path).c_str(), GENERIC_READ | DELETE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                              FILE_FLAG_OPEN_REPARSE_POINT, nullptr));
  if (!h) return false;
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h.get(), &info) ||
      (info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)))
    return false;
  FILETIME now;
  ::GetSystemTimeAsFileTime(&now);
  auto ticks = [](FILETIME t) { return (uint64_t(t.dwHighDateTime) << 32) | t.dwLowDateTime; };
  if (ticks(now) < ticks(info.ftLastWriteTime) + uint64_t(age.count()) * 10'000'000) return false;
  if (!lockHold(h.get())) return false;  // in use
  FILE_DISPOSITION_INFO gone{TRUE};
  return ::SetFileInformationByHandle(h.get(), FileDispositionInfo, &gone, sizeof gone);
}

void removeFile(const std::string& path) { ::DeleteFileW(win::widen(path).c_str()); }

std::string userConfigDir() {
  PWSTR p = nullptr;
  std::string out;
  if (SUCCEEDED(::SHGetKnownFolderPath(FOLDERID_RoamingAppData, KF_FLAG_DEFAULT, nullptr, &p)) && p) out = win::narrow(p);
  ::CoTaskMemFree(p);
  return out;
}

}  // namespace nb
