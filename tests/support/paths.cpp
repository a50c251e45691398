#include "paths.h"

#include <stdlib.h>

#include <system_error>

namespace nbtest {

std::filesystem::path sourceDir() { return NB_SOURCE_DIR; }
std::filesystem::path buildDir() { return NB_BUILD_DIR; }
std::filesystem::path sharedDir() { return NB_SHARED_DIR; }
std::filesystem::path bridgeBinary() { return buildDir() / "nadrel-bridge"; }

TempDir::TempDir() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "nbtest-XXXXXX").string();
  if (char* p = mkdtemp(tmpl.data())) path_ = p;
}

TempDir::~TempDir() {
  std::error_code ec;
  if (!path_.empty()) std::filesystem::remove_all(path_, ec);
}

}  // namespace nbtest
