// A stand-in for ffmpeg in the tests, the same program on every system
// (Windows runs no shell scripts): writes $NB_FAKE_FFMPEG_STDOUT to its
// standard output and $NB_FAKE_FFMPEG_STDERR to its standard error, every
// "{args}" in them replaced by its arguments joined by spaces; when
// $NB_FAKE_FFMPEG_ARGS names a file, writes there its arguments one a line,
// then what the file named after "-i" holds when there is one (the list a
// newer ffmpeg gets); then sleeps $NB_FAKE_FFMPEG_SLEEP_MS milliseconds
// (none when unset) and exits with the status $NB_FAKE_FFMPEG_EXIT (0 when
// unset).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

std::string withArgs(std::string text, const std::string& args) {
  for (size_t at = 0; (at = text.find("{args}", at)) != std::string::npos; at += args.size()) text.replace(at, 6, args);
  return text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; i++) args += (i > 1 ? " " : "") + std::string(argv[i]);
  if (const std::string file = env("NB_FAKE_FFMPEG_ARGS"); !file.empty()) {
    std::ofstream out(file, std::ios::binary);
    std::string input;
    for (int i = 1; i < argc; i++) {
      out << argv[i] << '\n';
      if (std::string(argv[i]) == "-i" && i + 1 < argc) input = argv[i + 1];
    }
    if (std::ifstream in(input, std::ios::binary); in) out << in.rdbuf();
  }
  const std::string out = withArgs(env("NB_FAKE_FFMPEG_STDOUT"), args);
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
  const std::string err = withArgs(env("NB_FAKE_FFMPEG_STDERR"), args);
  std::fwrite(err.data(), 1, err.size(), stderr);
  std::fflush(stderr);
  if (const std::string ms = env("NB_FAKE_FFMPEG_SLEEP_MS"); !ms.empty())
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(ms.c_str())));
  return std::atoi(env("NB_FAKE_FFMPEG_EXIT").c_str());
}
