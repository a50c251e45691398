// Where tests find the program, the sources and the shared test material,
// and a temporary folder that removes itself.
#pragma once

#include <filesystem>
#include <string>

namespace nbtest {

std::filesystem::path sourceDir();
std::filesystem::path buildDir();
// ../shared beside the repository: models/yolox_nano.onnx, images/*.jpg.
std::filesystem::path sharedDir();
// build/nadrel-bridge
std::filesystem::path bridgeBinary();
// build/<name>: a helper program of the tests (tests/helpers/), with the
// system's program suffix.
std::filesystem::path helperProgram(const std::string& name);

// A fresh folder under the system's temporary folder, removed with its
// contents when the object goes away.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

}  // namespace nbtest
