// The live loop of a camera worker. Placeholder until the live session
// lands: it holds its place among the worker's loops and returns when the
// worker stops.
#include "camera.h"

namespace nb {

void Camera::liveLoop(const Ctx& ctx) { ctx->wait(); }

}  // namespace nb
