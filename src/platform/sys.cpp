// The parts of sys.h that are the same on every system.
#include "sys.h"

namespace nb::sys {

namespace {

// Both errors below wrap this one object, so isExecNotFound recognises either without reading its
// message.
const Error& notFoundSentinel() {
  static const Error e = Error::msg("executable file not found");
  return e;
}

}  // namespace

Error execNotFound(std::string_view program) {
  return Error::wrap(fmt::format("exec: \"{}\": executable file not found", program), notFoundSentinel());
}

Error execRefused(std::string_view program) {
  return Error::wrap(fmt::format("exec: \"{}\": permission denied", program), notFoundSentinel());
}

bool isExecNotFound(const Error& e) { return e.is(notFoundSentinel()); }

Process::Process() = default;
Process::Process(Process&&) noexcept = default;
Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    // The old child must be ended while s_ still refers to it; self-assignment must not kill it.
    if (s_) {
      kill();
      wait();
    }
    s_ = std::move(o.s_);
  }
  return *this;
}

Process::~Process() {
  if (s_) {
    // Kill comes first, since wait alone would block until the child exits by itself. A moved-from
    // object has a null s_ and skips both.
    kill();
    wait();
  }
}

bool Process::started() const { return s_ != nullptr; }

// An unknown (empty) path has an empty parent.
std::filesystem::path executableDir() { return executablePath().parent_path(); }

PrivateInput& PrivateInput::operator=(PrivateInput&& o) noexcept {
  if (this != &o) {
    // Runs before the members that describe the old input are overwritten.
    remove();
    fd_ = std::move(o.fd_);
    hold_ = std::move(o.hold_);
    name_ = std::move(o.name_);
  }
  return *this;
}

PrivateInput::~PrivateInput() { remove(); }

}  // namespace nb::sys
