// The detection loop of a camera worker. Placeholder until the frame
// pipeline lands: it holds its place among the worker's loops and returns
// when the worker stops.
#include "camera.h"

namespace nb {

void Camera::detectLoop(const Ctx& ctx) { ctx->wait(); }

}  // namespace nb
