// A stand-in for ffmpeg in the tests, the same program on every system
// (Windows runs no shell scripts): writes $NB_FAKE_FFMPEG_STDERR to its
// standard error, every "{args}" in it replaced by its arguments joined by
// spaces, and exits with the status $NB_FAKE_FFMPEG_EXIT (0 when unset).
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; i++) args += (i > 1 ? " " : "") + std::string(argv[i]);
  const char* text = std::getenv("NB_FAKE_FFMPEG_STDERR");
  std::string out = text ? text : "";
  for (size_t at = 0; (at = out.find("{args}", at)) != std::string::npos; at += args.size()) out.replace(at, 6, args);
  std::fwrite(out.data(), 1, out.size(), stderr);
  const char* code = std::getenv("NB_FAKE_FFMPEG_EXIT");
  return code ? std::atoi(code) : 0;
}
