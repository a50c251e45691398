#include "paths.h"

#include <random>
#include <string>
#include <system_error>

namespace nbtest {

std::filesystem::path sourceDir() { return NB_SOURCE_DIR; }
std::filesystem::path buildDir() { return NB_BUILD_DIR; }
std::filesystem::path sharedDir() { return NB_SHARED_DIR; }
std::filesystem::path bridgeBinary() { return buildDir() / "nadrel-bridge" NB_EXE_SUFFIX; }
std::filesystem::path helperProgram(const std::string& name) { return buildDir() / (name + NB_EXE_SUFFIX); }

// A new name until one is free; the folder is its owner's alone, as
// mkdtemp makes it (Windows has no mkdtemp).
TempDir::TempDir() {
  std::random_device rd;
  std::error_code ec;
  const auto base = std::filesystem::temp_directory_path(ec);
  if (ec) return;
  for (int attempt = 0; attempt < 100; ++attempt) {
    auto candidate = base / ("nbtest-" + std::to_string(rd()));
    if (std::filesystem::create_directory(candidate, ec)) {
      std::filesystem::permissions(candidate, std::filesystem::perms::owner_all, ec);
      path_ = candidate;
      return;
    }
  }
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace nbtest
