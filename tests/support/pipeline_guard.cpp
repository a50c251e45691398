// Keeps the camera workers of every test program off made-up camera
// addresses: the detection loop and clip recording open only loopback
// streams (the RTSP test camera). Linked into every test program by
// cmake/pipeline.cmake; a test may install its own guard.
#include <string>

#include "camera.h"
#include "pipeline.h"

extern "C" {
// Referenced by the link options so that this file is always linked.
int nbtest_pipeline_guard_linked = 0;
}

namespace {

bool loopbackOnly(const std::string& url) {
  std::string host = nb::hostOf(url);
  if (host.starts_with("[")) return host.starts_with("[::1]");
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  return host == "localhost" || host.starts_with("127.");
}

const bool installed = [] {
  nb::setStreamGuard(loopbackOnly);
  return true;
}();

}  // namespace
