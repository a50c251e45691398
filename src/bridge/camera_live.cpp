// The live loop of a camera worker: the live view (live.h) wired to this
// worker's cloud token, stream address, stream information, status and log.
#include "camera.h"
#include "live.h"

namespace nb {

void Camera::liveLoop(const Ctx& ctx) {
  LiveHost host;
  host.token = [this](const Ctx& c) -> Result<LiveJoin> {
    auto t = api().CameraToken(c, credential());
    if (!t) return fail(t.error());
    return LiveJoin{t->URL, t->Token};
  };
  host.liveURL = [this] { return liveURL(); };
  host.info = [this] { return read([](const CameraFields& f) { return f.info; }); };
  host.viewers = [this] { return Status().Viewers; };
  host.setViewers = [this](int n) { set([n](CameraFields& f) { f.viewers = n; }); };
  host.setLive = [this](bool on) { set([on](CameraFields& f) { f.live = on; }); };
  host.log = [this](const std::string& line) { logf("{}", line); };
  nb::liveLoop(ctx, host);
}

}  // namespace nb
