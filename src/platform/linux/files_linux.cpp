/*
 * Handles paths, folders and files through POSIX calls: private modes, crash-proof replacement,
 * size-capped reads, and temporary files whose lock shows that they are in use. Modes and owners
 * are checked on an open descriptor, so the object examined is the one changed. A durable write
 * chains a temporary file, a flush, replaceFile and a flush of the folder, and that order is what
 * makes it durable. There is no shared state beyond the file system and errno, which has to be
 * saved before any clean-up call can overwrite it.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <ctime>

#include "fd.h"
#include "percent.h"

namespace nb {

namespace {

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// The error number is a parameter rather than read from errno here, so a caller can save it, clean
// up, and still report the first failure.
Error fileError(std::string_view op, const std::string& path, int e) {
  return errorf("{} {}: {}", op, path, errnoText(e));
}

// An empty `dir` gives the bare name, so a relative path does not turn into one under the root.
// "/" with "a" gives "/a", and "/x" with "a" gives "/x/a".
std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// "/a/b/" gives "/a", "/a" gives "/", and "a" gives "", which callers treat as the current folder.
// "/" is its own parent, so anything walking upwards must stop when the result no longer changes.
std::string parentOf(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

// On success the text is empty when nothing had to change, otherwise a note of the old and new
// mode. The owner is checked before the mode, so another user's file is refused even when its mode
// is already private.
Result<std::string> makePrivate(int fd, const std::string& path) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail(fileError("stat", path, errno));
  if (st.st_uid != ::geteuid())
    return fail(errorf("{}: owned by user {}, not by this user ({})", path, st.st_uid, ::geteuid()));
  const mode_t mode = st.st_mode & 07777;
  if ((mode & 077) == 0) return std::string();
  // A folder everyone shares by design (/tmp) is not made ours.
  if (mode & S_ISVTX) return fail(errorf("{}: a folder shared with every user (mode {:04o})", path, mode));
  // Keeps the owner's bits and adds none: 0644 becomes 0600 and 0755 becomes 0700. Set-user and
  // set-group bits are dropped as well.
  const mode_t want = mode & 0700;
  if (::fchmod(fd, want) != 0) return fail(fileError("chmod", path, errno));
  return fmt::format("{}: mode {:04o} changed to {:04o}", path, mode, want);
}

Result<std::string> makePrivateFolder(const std::string& path) {
  if (auto st = mkdirAll(path); !st) return fail(st.error());
  Fd d(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return fail(fileError("open", path, errno));
  // The root folder is everybody's, whoever owns it.
  struct stat st {}, root {};
  // Device and inode are compared instead of the text, so "//", "/." or a link to the root is
  // recognised too.
  if (::fstat(d.get(), &st) == 0 && ::stat("/", &root) == 0 && st.st_dev == root.st_dev && st.st_ino == root.st_ino)
    return fail(errorf("{}: the root folder cannot be a data folder", path));
  return makePrivate(d.get(), path);
}

// Writes `text` to path.tmp (mode 0600), flushes it, renames it over `path`
// and flushes the folder, so that after a crash or power cut the file is
// either the old one or the new one, never a torn mix.
Status writeFileDurably(const std::string& path, std::string_view text) {
  std::string tmp = path + ".tmp";
  // O_EXCL makes the open fail if the name exists in any form, so the text never goes into a file
  // that something else created.
  const int flags = O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC;
  Fd f(::open(tmp.c_str(), flags, 0600));
  if (f.get() < 0 && errno == EEXIST) {
    // A crash's leftover, or a link planted there: removed, not opened.
    ::unlink(tmp.c_str());
    // Tried once more only; if the name is back already, this second EEXIST is returned as the
    // error.
    f.reset(::open(tmp.c_str(), flags, 0600));
  }
  if (f.get() < 0) return fail(fileError("open", tmp, errno));
  // `e` is filled from errno at the call, before close and unlink can change it.
  auto abandon = [&](std::string_view op, int e) {
    f.close();
    ::unlink(tmp.c_str());
    return fail(fileError(op, tmp, e));
  };
  // The umask may have taken more than group and others.
  if (::fchmod(f.get(), 0600) != 0) return abandon("chmod", errno);
  if (!writeAll(f.get(), text)) return abandon("write", errno);
  // Must come before the rename. Otherwise the new name could reach the disk ahead of its
  // contents, and a power cut would leave an empty or partial file under `path`.
  if (::fsync(f.get()) != 0) return abandon("sync", errno);
  // Closed by hand because a destructor could not report the error. The descriptor is already
  // given up here, so only the name remains to be removed.
  if (f.close() != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(fileError("close", tmp, e));
  }
  if (auto st = replaceFile(tmp, path); !st) return st;
  std::string dir = parentOf(path);
  if (dir.empty()) dir = ".";
  // The rename is a change to the folder, so the folder needs its own flush. An error from here on
  // comes after the new text is already in place under `path`.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return fail(fileError("open", dir, errno));
  // EINVAL means that this file system cannot flush a folder, which does not count as a failed
  // write.
  if (::fsync(d.get()) != 0 && errno != EINVAL) return fail(fileError("sync", dir, errno));
  return {};
}

// Works upwards first: with only "/a" present, "/a/b/c" calls itself for "/a/b", creates that,
// then creates "c". New folders get mode 0700, while existing ones keep theirs.
Status mkdirAll(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(fileError("mkdir", path, ENOTDIR));
  }
  std::string parent = parentOf(p);
  // Ends the recursion, at "" for a relative path and at "/" for an absolute one.
  if (!parent.empty() && parent != p)
    if (auto s = mkdirAll(parent); !s) return s;
  if (::mkdir(p.c_str(), 0700) != 0) {
    int e = errno;
    if (isDir(p)) return {};  // made meanwhile by someone else
    return fail(fileError("mkdir", path, e));
  }
  return {};
}

// Anything but a folder counts, devices and fifos included. Links are followed, so a link to
// nothing does not exist here.
bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<AppendFile> openForAppend(const std::string& path) {
  // O_NONBLOCK: a fifo planted at `path` must not hold the open up; it is
  // refused below like any other non-file.
  Fd f(::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (f.get() < 0) return fail(fileError("open", path, errno));
  struct stat st {};
  if (::fstat(f.get(), &st) != 0) return fail(fileError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(errorf("open {}: not a regular file", path));
  auto note = makePrivate(f.get(), path);
  if (!note) return fail(note.error());
  // O_NONBLOCK was wanted only for the open, so it is cleared before the caller gets the
  // descriptor.
  int fl = ::fcntl(f.get(), F_GETFL);
  if (fl < 0 || ::fcntl(f.get(), F_SETFL, fl & ~O_NONBLOCK) != 0) return fail(fileError("open", path, errno));
  return AppendFile{std::move(f), uint64_t(st.st_size), std::move(*note)};
}

// rename swaps the name in one step, so a reader finds either the old file or the new one. Both
// paths must be on the same file system.
Status replaceFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int e = errno;
    return fail(errorf("rename {} {}: {}", from, to, errnoText(e)));
  }
  return {};
}

Fd openForReading(const std::string& path) { return Fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)); }

std::string fileAddress(const std::string& path) {
  std::string out = "file://";
  size_t at = 0;
  while (at <= path.size()) {
    size_t slash = path.find('/', at);
    if (slash == std::string::npos) slash = path.size();
    if (at > 0 || slash > 0) out += percentEncode(std::string_view(path).substr(at, slash - at));
    if (slash < path.size()) out += '/';
    at = slash + 1;
  }
  return out;
}

Result<std::string> readPrivateFile(const std::string& path, size_t maxBytes) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return fail(fileError("open", path, errno));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return fail(fileError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return fail(errorf("open {}: not a regular file", path));
  if (auto priv = makePrivate(fd.get(), path); !priv) return fail(priv.error());
  // One byte above the limit tells a full file from one too long: with a limit of 10, reading 10
  // bytes passes and reading 11 fails. The size from fstat is not relied on, as the file may grow
  // meanwhile.
  std::string out(maxBytes + 1, '\0');
  size_t got = 0;
  while (got < out.size()) {
    ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(fileError("read", path, errno));
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (got > maxBytes) return fail(errorf("read {}: longer than {} bytes", path, maxBytes));
  out.resize(got);
  return out;
}

Result<HeldFile> createHeldFile(const std::string& dir, std::string_view prefix, std::string_view suffix) {
  std::string name = joinPath(dir, std::string(prefix) + "XXXXXX" + std::string(suffix));
  // mkstemps: a new name, created exclusively with mode 0600.
  int fd = ::mkstemps(name.data(), int(suffix.size()));
  if (fd < 0) return fail(errorf("{}: {}", dir, errnoText(errno)));
  Fd own(fd);
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
  // The lock lasts as long as the descriptor in the HeldFile stays open, also ending when the
  // process dies. removeUnheldFile tests this same lock to tell a leftover from a file in use.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    int e = errno;
    ::unlink(name.c_str());
    return fail(errorf("{}: {}", dir, errnoText(e)));
  }
  return HeldFile{std::move(name), std::move(own)};
}

bool removeUnheldFile(const std::string& path, std::chrono::seconds age) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) return false;
  struct stat st {};
  // With an age of 60 at time 1000 the cutoff is 940: a file changed at 940 may go, one changed at
  // 941 stays. A nonzero age also covers the moment when createHeldFile has made a file but not
  // yet locked it.
  const time_t cutoff = ::time(nullptr) - time_t(age.count());
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::getuid() || st.st_mtime > cutoff)
    return false;
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) return false;  // in use
  return ::unlink(path.c_str()) == 0;
}

void removeFile(const std::string& path) { ::unlink(path.c_str()); }

// A relative XDG_CONFIG_HOME is ignored, as its meaning would depend on the current folder. Empty
// text means that no location is known.
std::string userConfigDir() {
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/') return x;
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config";
  return "";
}

}  // namespace nb
