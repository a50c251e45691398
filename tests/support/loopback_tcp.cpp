#include "loopback_tcp.h"

#include <chrono>
#include <string>

namespace nbtest {

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

// A stream socket bound to a free loopback port, and the port.
nb::sock::Socket boundLoopback(int& port) {
  nb::sock::Socket s = nb::sock::tcp();
  std::string ip;
  if (!s || !nb::sock::bind(s.get(), kLoopback, 0) || !nb::sock::localAddress(s.get(), ip, port)) return {};
  return s;
}

}  // namespace

SilentServer::SilentServer() : listener_(boundLoopback(port_)) {
  if (listener_) nb::sock::listen(listener_.get(), 8);
}

bool SilentServer::reached() const {
  return listener_ && nb::sock::poll(listener_.get(), nb::sock::kIn, std::chrono::milliseconds(0)) > 0;
}

int closedPort() {
  int port = 0;
  boundLoopback(port);
  return port;
}

}  // namespace nbtest
