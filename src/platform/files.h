// Files and folders the way the bridge keeps its own data: folders private
// to the user, writes that survive a crash or power cut whole or not at all,
// and no write that follows a link somebody else planted.
//
// Private means owned by this user with no permission for group or others.
// What the bridge finds loose it repairs when it owns it (folder 0700, file
// 0600, and says so); what another user owns it refuses.
//
// Errors read "<op> <path>: <reason>" with the reason in lower case
// ("mkdir /x: permission denied"), "rename <from> <to>: <reason>" for the
// last step of a durable write. Every function is safe from any thread; two
// writers of the same path must be kept apart by their caller.
//
// Linux implementation: platform/linux/files_linux.cpp.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "errors.h"
#include "fd.h"

namespace nb {

// "<op> <path>: <reason of errno err>".
Error fileError(std::string_view op, const std::string& path, int err);

// `dir` and `name` joined by one separator; `name` alone when `dir` is empty.
std::string joinPath(const std::string& dir, std::string_view name);
// The folder part of `path` (trailing separators ignored): "" when it has
// none, "/" for an entry of the root.
std::string parentOf(std::string path);

// Creates `path` and every missing parent with mode 0700 (owner only);
// existing folders are left as they are. Errors read "mkdir <path>: <reason>".
Status mkdirAll(const std::string& path);

// Makes the open file or folder `fd` (named `path` in messages) private.
// One owned by another user is refused: "<path>: owned by user 1001, not by
// this user (1000)". One of ours with any permission for group or others
// loses those, and the note returned says so ("<path>: mode 0777 changed to
// 0700"); the note is "" when nothing changed. A folder with the sticky bit
// (shared with every user by design, like /tmp) is refused instead. Errors
// read "chmod <path>: ..." when the change fails.
Result<std::string> makePrivate(int fd, const std::string& path);

// mkdirAll, then makePrivate on the folder `path` itself (a link to a
// folder is followed; its parents are left as they are; the root folder is
// refused). Returns makePrivate's note. Errors read "mkdir ...", "open <path>: ...", or
// makePrivate's.
Result<std::string> makePrivateFolder(const std::string& path);

// Writes `text` to "<path>.tmp" (mode 0600), flushes it, renames it over
// `path` and flushes the folder: after a crash the file is either the old
// one or the new one, never a torn mix. On failure the temporary file is
// removed. The temporary file is always a new one: a leftover file of that
// name (a crash's) is removed first, and a link found there is removed,
// never written through (O_CREAT|O_EXCL|O_NOFOLLOW); one that comes back
// at once fails the write ("open <path>.tmp: file exists").
// Windows: a file cannot be replaced while any program has it open (a
// scanner, a backup, a reader of ours), so the replacement is tried again
// for up to 2 s before it fails; this program's own readers (openForReading,
// readPrivateFile) share their files for removal.
Status writeFileDurably(const std::string& path, std::string_view text);

// True when `path` names an existing entry that is not a folder (symbolic
// links followed); any error gives false.
bool fileExists(const std::string& path);

// A file opened for appending, its size when opened, and makePrivate's
// note when its mode was repaired.
struct AppendFile {
  Fd fd;
  uint64_t size = 0;
  std::string repaired;
};
// Opens `path` for appending (every write lands at its end), creating it
// with mode 0600 (owner only). A link at `path` is refused, never followed
// ("open <path>: too many levels of symbolic links"), and so is anything but
// a plain file ("open <path>: not a regular file"); an existing file is made
// private (makePrivate). Errors read "open <path>: <reason>".
Result<AppendFile> openForAppend(const std::string& path);

// Opens `path` for reading (not inherited by children); an empty Fd with
// errno set (ENOENT for a missing file) on failure.
Fd openForReading(const std::string& path);

// The contents of a small file of ours that only we may read (a key): a
// link at `path` is refused, never followed, and so is anything but a plain
// file; the file is made private (makePrivate) before it is read, and one
// longer than `maxBytes` is refused. Errors read "open <path>: <reason>",
// "read <path>: <reason>" or makePrivate's.
Result<std::string> readPrivateFile(const std::string& path, size_t maxBytes);

// A new file made to be written by a child and removed afterwards (the
// temporary clip): named `prefix` + 6 random letters and digits + `suffix`
// in `dir`, created exclusively (never an existing file, never through a
// link), owner only, not inherited by children, and held by this process
// while `fd` is open: removeUnheldFile of any process leaves it alone. The
// child may open and write it by name meanwhile.
// Errors read "<dir>: <reason>".
struct HeldFile {
  std::string path;
  Fd fd;
};
Result<HeldFile> createHeldFile(const std::string& dir, std::string_view prefix, std::string_view suffix);
// Removes `path` when it is a plain file of this user, last changed more
// than `age` ago and held by no process (createHeldFile); true when removed.
// Linux: the hold is an flock. Windows: a lock on a byte far past the end,
// which no write of the child's reaches.
bool removeUnheldFile(const std::string& path, std::chrono::seconds age);
// Removes the file `path`, also one this process holds; errors ignored.
void removeFile(const std::string& path);

// Paths as the program keeps them (UTF-8 text) and as the standard
// library's path type, both ways. The library reads narrow text as the
// ANSI code page on Windows, so every conversion goes through these.
inline std::filesystem::path fsPath(std::string_view utf8) {
  return std::filesystem::path(std::u8string(utf8.begin(), utf8.end()));
}
inline std::string pathText(const std::filesystem::path& p) {
  auto u = p.u8string();
  return std::string(u.begin(), u.end());
}

// The file: address of the absolute path `path` that a browser opens,
// every name percent-encoded ("/home/a b/x.html" -> "file:///home/a%20b/x.html";
// Windows "C:\\Users\\x.html" -> "file:///C:/Users/x.html").
std::string fileAddress(const std::string& path);

// The user's own folder for programs' settings: Linux $XDG_CONFIG_HOME when
// absolute, else $HOME/.config; Windows the roaming application-data folder
// of the user's profile. Empty when it cannot be determined.
std::string userConfigDir();

// Renames `from` to `to` in one step, replacing a `to` that exists; also
// while `from` is open (it stays open under its new name). Errors read
// "rename <from> <to>: <reason>".
Status replaceFile(const std::string& from, const std::string& to);

}  // namespace nb
