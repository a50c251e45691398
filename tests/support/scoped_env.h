// An environment variable set (or removed, for a null value) for the life
// of one object, then put back as it was (or removed, when it was not set).
// Not thread-safe: the process environment is global, so use it where no
// other thread reads it.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

#include "os.h"

namespace nbtest {

class ScopedEnv {
 public:
  ScopedEnv(std::string name, const char* value) : name_(std::move(name)) {
    if (const char* o = std::getenv(name_.c_str())) old_ = o;
    setEnv(name_, value);
  }
  ScopedEnv(std::string name, const std::string& value) : ScopedEnv(std::move(name), value.c_str()) {}
  ~ScopedEnv() { setEnv(name_, old_ ? old_->c_str() : nullptr); }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace nbtest
