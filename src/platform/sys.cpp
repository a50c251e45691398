// The parts of sys.h that are the same on every system.
#include "sys.h"

namespace nb::sys {

namespace {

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

std::filesystem::path executableDir() { return executablePath().parent_path(); }

PrivateInput& PrivateInput::operator=(PrivateInput&& o) noexcept {
  if (this != &o) {
    remove();
    fd_ = std::move(o.fd_);
    name_ = std::move(o.name_);
  }
  return *this;
}

PrivateInput::~PrivateInput() { remove(); }

}  // namespace nb::sys
