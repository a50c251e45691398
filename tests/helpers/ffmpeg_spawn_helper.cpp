// Test helper for the "children die with the bridge" guarantee: starts the
// number of ffmpeg children given as its argument (each one runs until it is
// killed), prints their process ids on one line, and then waits forever.
// The test kills this program with SIGKILL and checks that no child is left.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <vector>

#include "context.h"
#include "ffmpeg.h"

int main(int argc, char** argv) {
  int n = argc > 1 ? std::atoi(argv[1]) : 2;
  std::vector<nb::ffmpegCmd> cmds;
  std::vector<nb::tail> tails(size_t(std::max(n, 0)));
  for (int i = 0; i < n; i++) {
    nb::ffmpegCmd cmd(nb::background(),
                      {"-re", "-f", "lavfi", "-i", "testsrc=size=32x32:rate=5", "-f", "null", "-"});
    cmd.setStderr(tails[size_t(i)]);
    if (auto st = cmd.start(); !st) {
      std::fprintf(stderr, "start: %s\n", st.error().message().c_str());
      return 1;
    }
    nb::trackChild(cmd);
    std::printf("%d ", int(cmd.pid()));
    cmds.push_back(std::move(cmd));
  }
  std::printf("\n");
  std::fflush(stdout);
  for (;;) pause();
}
