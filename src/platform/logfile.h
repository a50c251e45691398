// The bridge's log file (bridge.log in the data folder), kept to a size.
//
// Lines are appended to `path`. A line that would take the file past
// `maxBytes` first moves the files aside: "<path>.1" becomes "<path>.2"
// (the oldest lines go), `path` becomes "<path>.1", and a new `path` is
// opened; so the log takes at most three files of about `maxBytes` each.
// Each step is one rename of a whole file, made while the file is open:
// a crash or power cut between two steps leaves whole files and loses no
// line already written (`path` may be missing until the next start creates
// it). When a step fails (the disk, a file held open elsewhere), lines
// still go to the file open now, the failure is written into it once, and
// the move is tried again after another quarter of `maxBytes`. No line is
// ever split between two files.
//
// Threading: a LogSink, driven by the log under its lock; one owner, no
// lock of its own. It never logs. The file operations are platform/files.h's.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "errors.h"
#include "fd.h"
#include "log.h"

namespace nb {

class LogFile final : public LogSink {
 public:
  static constexpr uint64_t kDefaultMaxBytes = 10 * 1024 * 1024;

  // Opens (or creates, mode 0600) `path` for appending; its present size
  // counts towards the first move. As files.h's openForAppend: a link at
  // `path` is refused, never followed, and so is a file another user owns;
  // a file of ours that others may read or write is made 0600 (`repaired`
  // says so). The files moved aside keep that mode.
  static Result<std::unique_ptr<LogFile>> open(std::string path, uint64_t maxBytes = kDefaultMaxBytes);

  // What open repaired ("<path>: mode 0644 changed to 0600"), or "".
  const std::string& repaired() const { return repaired_; }

  void write(std::string_view line) override;

 private:
  LogFile(std::string path, uint64_t maxBytes, Fd fd, uint64_t size);
  // Moves the files aside and opens a new `path_`; on failure keeps
  // writing where it is and says why once.
  void rotate();
  // Opens a new `path_` after a move (again on later lines while it fails).
  void reopen();
  void note(std::string_view what);

  const std::string path_;
  const uint64_t maxBytes_;
  Fd fd_;
  uint64_t size_ = 0;      // bytes in the file fd_ writes to
  uint64_t rotateAt_ = 0;  // size past which the next line moves the files
  bool reopenPending_ = false;  // fd_ still writes to the file now named "<path>.1"
  bool noted_ = false;          // a failure was written into the file
  std::string repaired_;        // set by open
};

}  // namespace nb
