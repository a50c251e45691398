// Files and folders the way the bridge keeps its own data: folders private
// to the user, writes that survive a crash or power cut whole or not at all.
//
// Errors read "<op> <path>: <reason>" with the reason in lower case
// ("mkdir /x: permission denied"), "rename <from> <to>: <reason>" for the
// last step of a durable write. Every function is safe from any thread; two
// writers of the same path must be kept apart by their caller.
//
// Linux implementation: platform/linux/files_linux.cpp.
#pragma once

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

// Writes `text` to "<path>.tmp" (mode 0600), flushes it, renames it over
// `path` and flushes the folder: after a crash the file is either the old
// one or the new one, never a torn mix. On failure the temporary file is
// removed.
Status writeFileDurably(const std::string& path, std::string_view text);

// True when `path` names an existing entry that is not a folder (symbolic
// links followed); any error gives false.
bool fileExists(const std::string& path);

// A file opened for appending, and its size when opened.
struct AppendFile {
  Fd fd;
  uint64_t size = 0;
};
// Opens `path` for appending (every write lands at its end), creating it
// with mode 0600 (owner only). Errors read "open <path>: <reason>".
Result<AppendFile> openForAppend(const std::string& path);

// Renames `from` to `to` in one step, replacing a `to` that exists; also
// while `from` is open (it stays open under its new name). Errors read
// "rename <from> <to>: <reason>".
Status replaceFile(const std::string& from, const std::string& to);

}  // namespace nb
