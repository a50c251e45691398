// A plain HTTP server on a loopback address for client tests that need a
// peer the cloud simulator does not make (a reply that stalls half-way, a
// redirect, a proxy, a reply of a given size). The test sets the routes;
// the server runs on its own thread (handlers on a pool of four) from
// construction until the object goes away. Handlers that wait must watch
// a flag the test raises before the server is destroyed.
#pragma once

#include <functional>
#include <string>
#include <thread>

#include <httplib.h>

namespace nbtest {

class LoopbackHTTP {
 public:
  // Calls `routes` to set the handlers, then listens on `host` at a free port.
  explicit LoopbackHTTP(const std::function<void(httplib::Server&)>& routes, const std::string& host = "127.0.0.1");
  ~LoopbackHTTP();
  LoopbackHTTP(const LoopbackHTTP&) = delete;
  LoopbackHTTP& operator=(const LoopbackHTTP&) = delete;

  int port() const { return port_; }
  // "http://<host>:<port>"
  std::string base() const { return "http://" + host_ + ":" + std::to_string(port_); }

 private:
  httplib::Server svr_;
  std::string host_;
  int port_ = 0;
  std::thread thread_;
};

}  // namespace nbtest
