// The setup server as its tests see it, on every system: a raw HTTP client
// on loopback (requests exactly as written, replies as they came), the
// checks every reply of the server meets, and a bridge around a server on
// an ephemeral port (cloud simulator, settings in a temporary folder,
// Manager with stream probes and discovery replaced, so nothing is sent
// beyond loopback).
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "cloudsim.h"
#include "config.h"
#include "manager.h"
#include "paths.h"
#include "socket.h"
#include "ui.h"

namespace nbtest {

struct Reply {
  int status = 0;
  std::multimap<std::string, std::string> headers;  // lower-case names
  std::string body;
  bool has(const std::string& h) const { return headers.count(h) > 0; }
  std::string header(const std::string& h) const {
    auto it = headers.find(h);
    return it == headers.end() ? "" : it->second;
  }
};

// A connection to 127.0.0.1:`port`; empty when it could not be made.
nb::sock::Socket dial(int port);
// Sends all of `s` (what the connection takes within 10 s at a time).
void sendAll(const nb::sock::Socket& c, std::string_view s);
// What arrives within `wait` seconds: the bytes read, 0 at the end, -1 when
// nothing came.
long recvSome(const nb::sock::Socket& c, std::span<char> buf, int wait);

// Sends `request` as it is on a connection of its own and returns all that
// comes back until the server closes (or `wait` seconds pass without a byte).
std::string roundTrip(int port, std::string_view request, int wait = 20);
Reply parseReply(const std::string& raw);
// One request on its own connection, exactly as written (Host included).
Reply raw(int port, const std::string& method, const std::string& path, const std::string& host,
          std::vector<std::pair<std::string, std::string>> headers = {}, const std::string& body = "",
          bool withBody = false);

// One kept-alive connection: requests go out one at a time and each reply is
// read up to the end of its body (by Content-Length); replies not there
// within `wait` seconds count as none.
class Conn {
 public:
  explicit Conn(int port, int wait = 20) : c_(dial(port)), wait_(wait) {}
  Reply ask(std::string_view request);

 private:
  nb::sock::Socket c_;
  int wait_;
  std::string buf_;
};

// The page's security policy, as every reply carries it.
extern const char* const kCSP;
// The headers every reply but a refused Host's carries, once each.
void expectSecured(const Reply& r);
// The refusal of a Host that is not this server's: nothing but "forbidden".
void expectHostRefused(const Reply& r);
// An error reply of the API: 400 with this code.
void expectError(const Reply& r, const std::string& code);
// Status lines in what a connection sent back.
size_t replies(std::string_view raw);
// Polls `cond` every 100 ms for up to `limit`.
bool waitFor(std::chrono::seconds limit, const std::function<bool()>& cond);
nb::json bodyJSON(const Reply& r);

// A bridge: cloud simulator, settings in a temporary folder, Manager and
// setup server on an ephemeral port.
class Bridge {
 public:
  explicit Bridge(bool paired = true, nb::UIHooks uiHooks = {});
  ~Bridge();

  void pair();
  int port() const { return ui_->port(); }
  std::string host() const { return "127.0.0.1:" + std::to_string(port()); }
  const std::string& token();
  Reply post(const std::string& path, const std::string& body, const std::string& method = "POST");
  Reply get(const std::string& path);
  nb::json state();
  // Runs a scan (which lists found_, when set) and waits for its end.
  void scan();

  CloudSim sim_;
  TempDir dir_;
  std::shared_ptr<nb::Config> cfg_;
  std::unique_ptr<nb::Manager> m_;
  std::unique_ptr<nb::UI> ui_;
  std::thread serving_;
  nb::Status served_;
  std::string token_;
  std::atomic<int> probes_{0};
  // What a scan lists (set with setFound before scan()); a scan the
  // bridge starts by itself may read it meanwhile.
  void setFound(std::vector<nb::Found> found);
  std::mutex foundMu_;
  std::vector<nb::Found> found_;
};

}  // namespace nbtest
