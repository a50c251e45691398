// An owned file descriptor, and writing a whole buffer to a descriptor.
//
// `Fd` closes its descriptor when destroyed or reset; `close` closes now and
// reports close's own result (for files whose last write must be known to
// have succeeded). An `Fd` is a plain value owned by one thread at a time.
#pragma once

#include <string_view>

namespace nb {

class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& o) noexcept : fd_(o.release()) {}
  Fd& operator=(Fd&& o) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int f = fd_;
    fd_ = -1;
    return f;
  }
  // Closes the descriptor held (errors ignored) and takes `fd`.
  void reset(int fd = -1);
  // Closes now; 0, or -1 with errno set as close left it. Empty: 0.
  int close();

 private:
  int fd_ = -1;
};

// Writes all of `s` to `fd`, going on after interruptions and short
// writes; false when a write fails (errno tells why).
bool writeAll(int fd, std::string_view s);

}  // namespace nb
