// The stream guard of the test programs: camera workers open only loopback
// streams (the RTSP test camera), never the made-up camera addresses the
// tests register. Every Manager a test makes gets it through its hooks
// (ManagerHooks::streamGuard); the harness (manager_harness.h) installs it
// unless a test asks for another guard.
#pragma once

#include <string>

namespace nbtest {

// True for addresses whose host is 127.x.x.x, localhost or [::1].
bool loopbackStreamsOnly(const std::string& url);

}  // namespace nbtest
