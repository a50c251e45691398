#include "annexb.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace nb {

namespace {

// Position of the next start code (00 00 01) at or after `from`, or npos.
size_t findStartCode(const std::vector<uint8_t>& b, size_t from) {
  if (b.size() < 3) return std::string::npos;
  for (size_t i = from; i + 2 < b.size();) {
    const void* p = std::memchr(b.data() + i + 2, 1, b.size() - i - 2);
    if (!p) return std::string::npos;
    size_t one = static_cast<const uint8_t*>(p) - b.data();
    if (b[one - 1] == 0 && b[one - 2] == 0) return one - 2;
    i = one - 1;
  }
  return std::string::npos;
}

}  // namespace

bool AnnexBReader::fill() {
  if (eof_) return false;
  // Drop what has been consumed before reading more.
  if (pos_ > 0 && pos_ >= buf_.size() / 2) {
    buf_.erase(buf_.begin(), buf_.begin() + static_cast<std::ptrdiff_t>(pos_));
    scan_ = scan_ > pos_ ? scan_ - pos_ : 0;
    pos_ = 0;
  }
  size_t old = buf_.size();
  buf_.resize(old + 65536);
  ssize_t n;
  do {
    n = ::read(fd_, buf_.data() + old, 65536);
  } while (n < 0 && errno == EINTR);
  if (n <= 0) {
    buf_.resize(old);
    eof_ = true;
    if (n < 0) err_ = errorf("read: {}", std::strerror(errno));
    return false;
  }
  buf_.resize(old + static_cast<size_t>(n));
  return true;
}

bool AnnexBReader::next(std::vector<uint8_t>& nal) {
  for (;;) {
    // Find the start code that opens the current unit.
    size_t start = findStartCode(buf_, pos_);
    if (start == std::string::npos) {
      if (buf_.size() > pos_ + 3) pos_ = buf_.size() - 3;  // bytes before any start code are not a unit
      if (!fill()) return false;
      continue;
    }
    size_t body = start + 3;
    pos_ = start;
    if (scan_ < body) scan_ = body;
    size_t end = findStartCode(buf_, scan_);
    if (end == std::string::npos) {
      scan_ = buf_.size() >= 2 ? std::max(body, buf_.size() - 2) : body;
      if (quietMs_ > 0 && buf_.size() > body && buf_.back() != 0) {
        int type = buf_[body] & 0x1f;
        pollfd p{fd_, POLLIN, 0};
        if ((type == 1 || type == 5) && ::poll(&p, 1, quietMs_) == 0) {
          // ffmpeg writes each picture at once: a picture slice followed by
          // a quiet pipe is complete. Passing it on now saves a whole frame
          // interval of waiting for the next start code.
          end = buf_.size();
        }
      }
    }
    if (end == std::string::npos) {
      if (fill()) continue;
      body = pos_ + 3;    // fill() may have moved the buffer
      end = buf_.size();  // the last unit of the stream
      if (end <= body) return false;
    }
    size_t stop = end;
    while (stop > body && buf_[stop - 1] == 0) --stop;  // trailing zeros belong to the next start code
    nal.assign(buf_.begin() + static_cast<std::ptrdiff_t>(body), buf_.begin() + static_cast<std::ptrdiff_t>(stop));
    pos_ = end;
    scan_ = end + 3;
    if (end == buf_.size()) {
      pos_ = buf_.size();
      scan_ = pos_;
    }
    if (nal.empty()) continue;
    return true;
  }
}

Error pumpH264(int fd, const AccessUnitSink& sink, int quietMs) {
  static constexpr uint8_t kStart[4] = {0, 0, 0, 1};
  AnnexBReader rd(fd, quietMs);
  std::vector<uint8_t> nal, au;
  int64_t tsNs = 0;
  while (rd.next(nal)) {
    int type = nal[0] & 0x1f;
    if (type == 6 || type == 9) continue;  // SEI, access unit delimiter
    au.insert(au.end(), kStart, kStart + 4);
    au.insert(au.end(), nal.begin(), nal.end());
    if (type != 1 && type != 5) continue;  // parameter sets wait for their picture
    auto st = sink(au, type == 5, tsNs / 1000);
    au.clear();
    tsNs += kLiveFrameNs;
    if (!st) return st.error();
  }
  return rd.err();
}

}  // namespace nb
