/*
 * Appends lines to one open descriptor and counts its bytes in memory, so the limit check needs no
 * file query. Before appending, write first retries a reopen left pending, then moves the files if
 * the line would not fit. A failed step leaves the old descriptor in place, so there is still
 * somewhere to write.
 */
#include "logfile.h"

#include <chrono>

#include "files.h"

namespace nb {

Result<std::unique_ptr<LogFile>> LogFile::open(std::string path, uint64_t maxBytes) {
  auto f = openForAppend(path);
  if (!f) return fail(f.error());
  std::unique_ptr<LogFile> file(new LogFile(std::move(path), maxBytes, std::move(f->fd), f->size));
  file->repaired_ = std::move(f->repaired);
  return file;
}

LogFile::LogFile(std::string path, uint64_t maxBytes, Fd fd, uint64_t size)
    : path_(std::move(path)), maxBytes_(maxBytes), fd_(std::move(fd)), size_(size), rotateAt_(maxBytes) {}

void LogFile::write(std::string_view line) {
  if (reopenPending_) reopen();
  // An empty file is not moved, so an oversized line still goes in whole. With a limit of 100 and
  // 90 bytes held, 10 more fit; 11 cause a move.
  if (size_ > 0 && size_ + line.size() > rotateAt_) rotate();
  if (writeAll(fd_.get(), line)) size_ += line.size();
}

void LogFile::rotate() {
  const std::string one = path_ + ".1", two = path_ + ".2";
  // Removed by hand while open: nothing to move, the file is opened anew.
  if (!fileExists(path_)) {
    reopenPending_ = true;
    reopen();
    return;
  }
  Status st;
  if (fileExists(one)) st = replaceFile(one, two);
  // Skipped when the first move failed, since it would replace the ".1" that is still there.
  if (st) st = replaceFile(path_, one);
  if (!st) {
    note(st.error().message());
    // Counted after the note, whose bytes are already in size_.
    rotateAt_ = size_ + maxBytes_ / 4 + 1;
    return;
  }
  // fd_ now writes to "<path>.1" until the new file is open.
  reopenPending_ = true;
  reopen();
}

void LogFile::reopen() {
  auto f = openForAppend(path_);
  if (!f) {
    note(f.error().message());
    return;
  }
  fd_ = std::move(f->fd);
  size_ = f->size;
  rotateAt_ = maxBytes_;
  reopenPending_ = false;
  // Only a successful reopen lets the next failure be noted again.
  noted_ = false;
}

void LogFile::note(std::string_view what) {
  if (noted_) return;
  noted_ = true;
  std::string line = logPrefix(std::chrono::system_clock::now()) + "log file: " + std::string(what) +
                     " (the log goes on in this file)\n";
  if (writeAll(fd_.get(), line)) size_ += line.size();
}

}  // namespace nb
