// HTTP client engine: the one place the bridge speaks HTTP as a client
// (the cloud API and the ONVIF device client both send through it).
//
// An `HTTPClient` is made with the rules its caller lives by (time limit of
// one exchange, longest reply, proxy rule) and sends one request per `send`.
// Every exchange:
//   - looks at the context first: an ended context sends nothing; when the
//     context ends during the exchange, the exchange is abandoned at once
//     (its connection is not kept) and the context's error comes back;
//   - is bounded by `limit` in total (connect, send, read the reply);
//   - reads at most `maxReply` bytes of the reply body; the rest is not read
//     and the reply is marked `capped` (a capped reply is a complete one);
//   - speaks http and https only and follows no redirect: a 3xx is a status
//     like any other;
//   - sends the headers given, a later one replacing an earlier one of the
//     same name (letter case ignored) in its place; no User-Agent, no
//     Content-Type and no "Expect: 100-continue" unless given;
//   - checks certificates against the system trust store (https), unless
//     the client was made for LAN devices (`PeerCheck::FirstKey`, below);
//   - answers an HTTP Digest challenge when the request carries Digest
//     credentials (curl then sends the request once with an empty body to
//     get the challenge, and again with its body and the answer).
// A header with a line break or NUL byte, an empty name or a name with ":"
// is refused ("invalid header <name quoted>"), a URL or method with a line
// break ("invalid request"); nothing is sent then.
//
// The engine writes no error text that names the URL: failures of the
// exchange come back in `HTTPReply::failure` with curl's words, and the
// caller words them (and masks any credentials in the URL it shows).
//
// Connections are kept between exchanges in a small pool of curl handles,
// each owning its connection cache; the pool's mutex is held only to take
// or give back an entry or to read or keep the first peer's key, never
// across I/O. All members may be called from
// any number of threads at once. curl's process-wide setup runs once, when
// the first client is made.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "context.h"
#include "errors.h"

namespace nb {

using HTTPHeader = std::pair<std::string, std::string>;

struct HTTPRequest {
  std::string_view method;              // "POST", "GET", "DELETE", ...
  std::string_view url;                 // used as it is
  std::span<const HTTPHeader> headers;  // in order; later ones replace earlier ones
  std::string_view body;                // empty: no body (a POST sends an empty one)
  // HTTP Digest credentials; an empty user sends none. The password is
  // never sent, only the digest of the server's challenge.
  std::string_view digestUser, digestPassword;
};

// How an exchange failed without the context ending.
enum class HTTPFailure {
  None,      // a reply came (status and body are set)
  NoClient,  // no curl handle could be made; nothing was sent
  Engine,    // curl's multi interface failed; `detail` has its words
  Transfer,  // connect, TLS, send, time limit, or a read before the reply
             // could be used; `detail` has curl's words
  BodyCut,   // the body broke off after the status line (time limit, lost
             // connection); `status` and the body read so far are set
};

struct HTTPReply {
  long status = 0;   // 0 when no status line came
  std::string body;  // at most maxReply bytes
  bool capped = false;
  bool digestOffered = false;  // the reply's WWW-Authenticate offered Digest
  HTTPFailure failure = HTTPFailure::None;
  std::string detail;
};

class HTTPClient {
 public:
  enum class Proxy {
    Environment,  // proxies from the environment; loopback addresses never use one
    None,         // always direct
  };
  // How an https peer is checked.
  enum class PeerCheck {
    TrustStore,  // chain against the system trust store, and the host name
    // For devices on the LAN, whose certificates are self-signed and name no
    // address we can check: chain and host name are not checked. The client
    // keeps the public key of the first https peer it completes an exchange
    // with, and every later https exchange of this client must meet that same
    // key (pinned by curl before any byte is sent), else it fails as a
    // Transfer. One client per device makes that "the device this probe
    // first reached".
    FirstKey,
  };
  struct Options {
    std::chrono::milliseconds limit{30000};
    size_t maxReply = 1'048'576;
    Proxy proxy = Proxy::Environment;
    PeerCheck peerCheck = PeerCheck::TrustStore;
  };

  explicit HTTPClient(Options opt);
  ~HTTPClient();
  HTTPClient(const HTTPClient&) = delete;
  HTTPClient& operator=(const HTTPClient&) = delete;

  const Options& options() const { return opt_; }

  // One exchange. Fails only with the context's error or a refused request
  // (see above); every other outcome is a reply with its `failure`.
  Result<HTTPReply> send(const Ctx& ctx, const HTTPRequest& req);

  struct Pool;  // internal

 private:
  const Options opt_;
  std::string noProxy_;  // Proxy::Environment: the hosts reached directly
  std::unique_ptr<Pool> pool_;
};

}  // namespace nb
