// ui-harness: the setup server over a real Manager, started the way the
// bridge's entry starts them, for the browser tests and the benchmark.
//
//   build/ui-harness -no-browser -port N -data DIR -api URL
//
// Same flags as the bridge; detection stays off (no model is loaded). Stops
// on SIGINT/SIGTERM. It never opens a browser and never scans by itself.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "flags.h"
#include "log.h"
#include "manager.h"
#include "ui.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  auto parsed = nb::parseBridgeFlags("ui-harness", args, nb::configDir());
  if (parsed.exitStatus >= 0) {
    std::fputs(parsed.output.c_str(), stderr);
    return parsed.exitStatus;
  }
  const auto& flags = parsed.flags;
  ::signal(SIGPIPE, SIG_IGN);
  sigset_t stops;
  sigemptyset(&stops);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&stops, s);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);  // threads made below inherit the mask

  if (auto st = nb::mkdirAll(flags.data); !st) {
    nb::logLine(st.error().message());
    return 1;
  }
  auto cfg = nb::LoadConfig(flags.data, flags.api);
  if (!cfg) {
    nb::logLine("settings: " + cfg.error().message());
    return 1;
  }
  auto shared = std::make_shared<nb::Config>(std::move(*cfg));
  auto m = nb::NewManager(shared, nb::NewAPI(nb::cloudBase(shared->API)), nullptr, "no model in the harness");

  nb::UI ui(*m, flags.port, {}, nb::loadSetupToken(flags.data).token);
  if (auto st = ui.Listen(); !st) {
    nb::logf("the setup page port {} is busy (is the Bridge already running?): {}", flags.port, st.error());
    return 1;
  }
  std::thread serving([&] {
    if (auto st = ui.Serve(); !st) {
      nb::logf("setup page: {}", st.error());
      std::_Exit(1);
    }
  });
  m->Start();
  nb::logf("setup page: {}", ui.URL());
  nb::consoleLine("open " + ui.PageAddress() + " in a browser and enter the pairing code from the Halvo panel");
  std::fflush(nullptr);

  int sig = 0;
  sigwait(&stops, &sig);
  nb::logf("stopping...");
  ui.Shutdown();
  serving.join();
  m->Shutdown();
  return 0;
}
