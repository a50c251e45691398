// TCP on loopback for tests of clients, through the platform's sockets (so
// on every system): a listener that never answers, and a port nobody
// listens on.
#pragma once

#include "socket.h"

namespace nbtest {

// A TCP listener on 127.0.0.1 that never accepts: the system completes
// connections from its backlog, and nothing is ever said on them.
class SilentServer {
 public:
  SilentServer();
  int port() const { return port_; }
  // Whether a connection is waiting (somebody reached the port).
  bool reached() const;

 private:
  int port_ = 0;  // before listener_: set while it is made
  nb::sock::Socket listener_;
};

// A loopback port that nobody listens on (bound for a moment, then freed).
int closedPort();

}  // namespace nbtest
