// The setup server: the bridge's only inbound network interface.
//
// A small HTTP server bound to 127.0.0.1 that serves the setup page at "/"
// and the JSON API under "/api/" whose handlers call the Manager and the
// onboarding functions. Every request first passes `gate`, whatever its
// method (also one the HTTP library has no name for, such as PROPFIND):
//   1. the Host header must be exactly "127.0.0.1:<port>" or
//      "localhost:<port>" (DNS rebinding), else 403 "forbidden" and nothing
//      more is written;
//   2. every method but GET must carry the per-run token in "X-Bridge-Token"
//      (constant-time comparison), else 403 "forbidden".
// Every reply but that Host refusal carries the security headers (no-store,
// no framing, a strict CSP), the library's own ones included (400 for a
// request it cannot read, 414, 416); such a reply to a request whose head
// was read but whose Host is foreign becomes the Host refusal. Unknown paths
// get 404, known paths with another method 405, both after the gate. A
// change without Content-Length or Transfer-Encoding has an empty body and
// is answered at once. Handler errors leave as status 400
// {"error","ok":false} with any user name and password of an address
// masked; a handler that throws gets 500 {"error":"internal error"} and is
// logged; a connection that no task can take gets 503 (see Threads).
//
// The token is 16 random bytes as 32 lowercase hex digits. It is never
// logged and never served: the page at "/" carries none. The browser gets
// it in the address's fragment ("#token=...", which browsers do not send
// to the server), which the bridge opens at start and prints on its
// console (`PageAddress`); the page keeps it in the browser's storage for
// this origin. The entry keeps it across restarts in a file only this user
// can read (`loadSetupToken`), so a page left open goes on working after a
// restart, and opens the browser through a private local file that leads
// there (`writeOpener`), so the token is never on a command line another
// account can read. Another local account can load the page and read the
// state, but change nothing.
//
// GET /api/cameras/{ref}/snapshot needs the token as the changes do (a
// picture of the shop is not for every local account): the page fetches it
// with the header and shows it through a blob: address.
//
// Limits (what one local process can make the server hold):
//   - at most kMaxConnections connections are open at once. A connection
//     beyond that takes the place of the one that has waited longest for
//     its next request (an idle keep-alive connection, or one whose head
//     or declared body is still arriving), which is closed; when every
//     open connection is inside a request being handled, the new one gets
//     503 and is closed at once. Nothing waits in a queue: every connection
//     kept has a task, and the server holds at most 2 x kMaxConnections
//     sockets (the displaced ones until their tasks have closed them)
//     besides its listening one. Connections beyond what it accepts stay
//     in the kernel's listen queue, which holds no descriptor of ours.
//   - a request's head (request line and headers) must be complete within
//     kHeadTimeout of the moment the connection was ready for it (accept,
//     or the end of the previous reply), else 408; and at most kMaxHead
//     bytes long, else 431 (a target over 8 KiB gets the library's 414).
//     Either ends the connection; the HTTP library never sees more than
//     kMaxHead bytes of a head, so a header line without end cannot grow
//     memory.
//   - a request's body, whatever its length, must be in within 10 s of the
//     end of its head, else the handler sees only its beginning and the
//     connection ends.
//   - a kept-alive connection waits at most kIdleTimeout for its next
//     request; every write of a reply waits at most 10 s.
//   - bodies: see kMaxBody (handlers) and the drain limit in ui.cpp (1 MiB).
//   - a request with a foreign Host ends its connection after the refusal.
// Peers are not limited by address: every peer is on loopback, and a local
// process can send from any 127.0.0.0/8 address it likes, so a count per
// address would hold back the browser sooner than an attacker. What keeps
// the page served under a flood is that only connections whose request
// has come whole and in time hold their place.
//
// Threads: `Serve` blocks the calling thread, which accepts connections;
// each connection (with its keep-alive requests) runs on a task of its own
// (a growing pool, so slow handlers never starve the page's poll). When no
// task is idle and no thread can be made, the accepting thread answers the
// connection 503 at once and closes it; nothing that goes wrong on a
// server thread ends the program. `UI` is immutable after `Listen`, so its
// handlers need no lock; all shared state lives in the Manager. A long
// handler bounds its work with a context that ends at its deadline or when
// the client hangs up (without a thread to watch for that, at its deadline
// only).
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "errors.h"
#include "jsonx.h"
#include "percent.h"
#include "socket.h"

namespace httplib {
class Server;
struct Request;
struct Response;
}  // namespace httplib

namespace nb {

class Manager;
struct CameraConfig;

// What the setup server gets from outside, replaceable in tests.
struct UIHooks {
  // Starts a thread running `fn`; throws std::system_error when no thread
  // can be made, as std::thread does (default: std::thread). Every thread
  // the server starts (connection tasks, hang-up watchers) comes from here.
  std::function<std::thread(std::function<void()> fn)> startThread;
};

class UI {
 public:
  // NewUI: a server for `m` on `port` (0 picks a free port at Listen) with a
  // fresh token. `m` must outlive the UI.
  // `token` empty: a fresh one (newToken).
  UI(Manager& m, int port, UIHooks hooks = {}, std::string token = {});
  ~UI();
  UI(const UI&) = delete;
  UI& operator=(const UI&) = delete;

  // Opens the listening socket on 127.0.0.1:<port>. The entry reports a
  // failure as "the setup page port %d is busy (is the Bridge already
  // running?): %v".
  Status Listen();
  // Serves on the socket opened by Listen until Shutdown (success) or until
  // the socket fails (the error). Call from a thread of its own.
  Status Serve();
  // Stops Serve and waits until it has returned, which is after every
  // request under way has ended. Idempotent; also done by the destructor.
  // Not to be called from a handler.
  void Shutdown();

  // "http://127.0.0.1:<port>/".
  std::string URL() const;
  // URL() followed by "#token=" and the token: the address that opens the
  // page ready to make changes. For the user's own eyes only (console,
  // opener file), never the log.
  std::string PageAddress() const;
  // The bound port (the chosen one after Listen with port 0).
  int port() const { return port_; }

 private:
  struct Impl;
  friend struct Impl;
  // One request as a handler sees it: the {ref} segment (decoded) and the
  // body (at most kMaxBody + 1 bytes of it).
  struct Call {
    const httplib::Request& req;
    httplib::Response& res;
    const std::string& ref;
    const std::string& body;
  };
  using Handler = void (UI::*)(Call&);
  void page(Call& c);
  void state(Call& c);
  void pair(Call& c);
  void unpair(Call& c);
  void scan(Call& c);
  void probe(Call& c);
  void addCamera(Call& c);
  void removeCamera(Call& c);
  void restoreCamera(Call& c);
  void editCamera(Call& c);
  void retryCamera(Call& c);
  void snapshot(Call& c);
  bool tokenPasses(const httplib::Request& req) const;
  // The server's socket of the connection that carried `req` while its
  // handler runs, or sock::kNone.
  sock::Native connectionOf(const httplib::Request& req) const;

  Manager& m_;
  UIHooks hooks_;
  int port_;
  std::string token_;
  std::string page_;  // the page with this run's token in it
  std::unique_ptr<Impl> impl_;
};

std::unique_ptr<UI> NewUI(Manager& m, int port, UIHooks hooks = {}, std::string token = {});

// The setup token kept in "<dataDir>/setup-token": the one stored there when
// it is 32 lowercase hex digits in a private file of ours (a loose mode is
// repaired, as makePrivate does), else a new one, stored (mode 0600, never
// through a link). Errors (the folder cannot be written) still come with a
// token that lasts for this run: the entry logs the error and goes on.
struct SetupToken {
  std::string token;
  std::string problem;  // empty when the stored token was used or a new one was stored
};
SetupToken loadSetupToken(const std::string& dataDir);

// Writes "<dataDir>/open-setup.html" (mode 0600), a page that sends the
// browser on to `address`, and returns its path, for the browser to open:
// a command line shows the path, never the token.
Result<std::string> writeOpener(const std::string& dataDir, const std::string& address);

// ---- The pieces every handler uses (exposed for tests and fuzzing). ----

// Largest request body that readJSON looks at.
inline constexpr size_t kMaxBody = 16384;
// The server's limits (see Limits above).
inline constexpr size_t kMaxConnections = 128;
inline constexpr size_t kMaxHead = 16384;
inline constexpr std::chrono::seconds kHeadTimeout{10};
inline constexpr std::chrono::seconds kIdleTimeout{5};

// Decodes the first JSON value of `body`, looking at no more than its first
// kMaxBody bytes; what follows the first complete value is ignored. A value
// that does not end within the limit, or no value at all, is an error.
Result<json> readJSON(std::string_view body);

// Sets Content-Type application/json, the status, and the body: the value
// as JSON (<, > and & escaped as \u003c \u003e \u0026) and a line feed.
// `json` objects come out with their keys in alphabetical order, `ojson`
// records in their own order.
void writeJSON(httplib::Response& res, int status, const json& v);
void writeJSON(httplib::Response& res, int status, const ojson& v);
// The same with the JSON text already written as dumpJSON writes it.
void writeJSONText(httplib::Response& res, int status, std::string text);
// Status 400 and {"error": text, "ok": false}: the cloud's type code for a
// cloud error, else the error's message with credentials in addresses masked.
void writeErr(httplib::Response& res, const Error& e);
// The text writeErr sends for `e`.
std::string errText(const Error& e);

// Gate helpers.
// True when `host` is exactly "127.0.0.1:<port>" or "localhost:<port>".
bool hostAllowed(std::string_view host, int port);
// Equality in time independent of where the texts differ (lengths are not secret).
bool tokenEqual(std::string_view got, std::string_view want);
// 16 bytes from the system's secure random source as 32 lowercase hex digits.
std::string newToken();

// The method of the request line at the start of `head` (the first bytes of
// a request), once the space after it has arrived: the method when it is a
// token as HTTP defines one, an empty view when the bytes cannot begin a
// request line; nullopt while more bytes are needed.
std::optional<std::string_view> requestMethod(std::string_view head);

// The end of a request head (request line and headers) as its bytes
// arrive: `take` is given the bytes that follow those taken so far and
// returns how many of them belong to the head: all of them, or those up to
// and including the empty line that ends it (a bare line feed ends a line
// as CR LF does). Once it has ended, `take` takes nothing more.
class HeadScanner {
 public:
  size_t take(std::string_view bytes);
  bool ended() const { return ended_; }

 private:
  bool lineEmpty_ = false;  // nothing but CR since the last line feed
  bool ended_ = false;
};

// The body a request head declares: its Content-Length (the last one, when
// it is a number; at most kChunkedBody - 1), kChunkedBody when it names a
// Transfer-Encoding, else 0.
// Header names are matched without regard to letter case.
inline constexpr size_t kChunkedBody = SIZE_MAX;
size_t declaredBody(std::string_view head);

// Route matching on the raw (still percent-encoded) path. `segments` of a
// route are literal path segments or "{ref}", which matches exactly one
// non-empty segment and is returned percent-decoded.
struct RouteMatch {
  enum Kind { NotFound, MethodNotAllowed, Found } kind = NotFound;
  int route = -1;      // index into the table when Found
  std::string ref;     // the decoded {ref} segment, if the route has one
  std::string allow;   // methods of the path, for 405's Allow header
};
struct RoutePattern {
  std::string_view method;
  std::string_view path;  // "/api/cameras/{ref}/restore"
};
RouteMatch matchRoute(const RoutePattern* table, size_t n, std::string_view method, std::string_view rawPath);

// The embedded setup page (src/setup_page.html), with its placeholder.
std::string_view setupPage();

// ---- The add-camera rules (ui_handlers.cpp). ----

// The body of POST /api/cameras.
struct AddCameraRequest {
  std::string name, brand, model, mainURL, subURL, brandID, host, customURL, user, pass;
  int64_t port = 0, channel = 0;
};
// The camera settings for the Manager: address mode when mainURL is set
// (cleaned as a generic address; a bad sub address is dropped), else brand
// mode through the catalogue; the brand's display name up to " /" when no
// brand text was sent; the user and password of a generic address when no
// user was sent; the default name "Camera <host>[ #<channel>]"; names cut
// to 40 characters. Errors: "rtsp_address_invalid", "brand_unknown",
// "host_invalid".
Result<CameraConfig> buildCameraConfig(const AddCameraRequest& r);
// The first `max` code points of a UTF-8 text.
std::string cutChars(std::string_view s, size_t max);
// A catalogue display name up to the first " /" ("Hikvision / HiLook" -> "Hikvision").
std::string brandDisplayName(std::string_view rowName);

}  // namespace nb
