/*
 * Compares the bare host: a port is cut off first, while a bracketed IPv6 address is matched by
 * prefix.
 */
#include "pipeline_guard.h"

#include "url.h"

namespace nbtest {

bool loopbackStreamsOnly(const std::string& url) {
  std::string host = nb::hostOf(url);
  if (host.starts_with("[")) return host.starts_with("[::1]");
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  return host == "localhost" || host.starts_with("127.");
}

}  // namespace nbtest
