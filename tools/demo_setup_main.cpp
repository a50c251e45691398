// demo-setup: prepares a bridge's data folder the way the setup page would,
// for scripts/demo.sh on builds whose program does not serve the setup page:
// pairs with the cloud at `api` using `code`, then adds one camera by its
// stream address (which is probed, as the page's "Add" does). The secrets
// end up sealed in the folder's config.json like any other pairing.
//
//   build/demo-setup API DATA-FOLDER PAIRING-CODE CAMERA-NAME RTSP-URL
//
// Run it while no bridge uses the folder. Exit status 0 on success; errors
// go to the standard error stream.
#include <cstdio>
#include <memory>
#include <string>

#include "api.h"
#include "config.h"
#include "context.h"
#include "flags.h"
#include "manager.h"

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fputs("usage: demo-setup API DATA-FOLDER PAIRING-CODE CAMERA-NAME RTSP-URL\n", stderr);
    return 2;
  }
  const std::string api = argv[1], data = argv[2], code = argv[3], name = argv[4], url = argv[5];
  auto cfg = nb::LoadConfig(data, api);
  if (!cfg) {
    std::fprintf(stderr, "demo-setup: settings: %s\n", cfg.error().message().c_str());
    return 1;
  }
  auto client = nb::NewAPI(nb::cloudBase(cfg->API));
  auto mgr = nb::NewManager(std::make_shared<nb::Config>(std::move(*cfg)), client, nullptr, "");
  auto [ctx, cancel] = nb::withTimeout(nb::background(), std::chrono::seconds(60));
  if (auto st = mgr->Pair(ctx, code); !st) {
    std::fprintf(stderr, "demo-setup: pair: %s\n", st.error().message().c_str());
    return 1;
  }
  nb::CameraConfig cam;
  cam.Name = name;
  cam.Brand = "Generic";
  cam.MainURL = url;
  auto info = mgr->AddCamera(ctx, cam);
  if (!info) {
    std::fprintf(stderr, "demo-setup: add camera: %s\n", info.error().message().c_str());
    return 1;
  }
  std::printf("paired; camera %s added (%s %dx%d)\n", name.c_str(), info->Codec.c_str(), info->Width, info->Height);
  mgr->Shutdown();
  return 0;
}
