// The HTTP client engine against loopback servers: what it sends, what it
// refuses to send, how much it reads, and how an exchange ends (reply,
// time limit, broken body, context). The cloud and ONVIF clients' own
// tests cover what they make of it.
#include "http.h"

#include <algorithm>
#include <atomic>
#include <cctype>
#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "context.h"
#include "loopback_http.h"
#include "os.h"
#include "paths.h"
#include "scoped_env.h"
#include "socket.h"
#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
#include "onvif_device.h"
#endif

using namespace std::chrono_literals;
using nb::background;
using nb::HTTPClient;
using nb::HTTPFailure;
using nb::HTTPHeader;
using nbtest::LoopbackHTTP;

namespace {

HTTPClient::Options quick(std::chrono::milliseconds limit = 5000ms, size_t maxReply = 1 << 20) {
  return HTTPClient::Options{.limit = limit, .maxReply = maxReply, .proxy = HTTPClient::Proxy::None};
}

// Takes one request on 127.0.0.1 and keeps it exactly as it came (httplib
// drops headers with an empty value), then answers 200 "ok".
class RawCapture {
 public:
  RawCapture() : listener_(nb::sock::tcp()) {
    constexpr uint32_t kLoopback = 0x7F000001;
    std::string ip;
    if (!listener_ || !nb::sock::bind(listener_.get(), kLoopback, 0) || !nb::sock::listen(listener_.get(), 4) ||
        !nb::sock::localAddress(listener_.get(), ip, port_))
      return;
    thread_ = std::thread([this] { serve(); });
  }
  ~RawCapture() {
    stop_.wake();
    if (thread_.joinable()) thread_.join();
  }
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  // The request's head as lower-case lines, and its body.
  std::pair<std::vector<std::string>, std::string> take() {
    if (thread_.joinable()) thread_.join();
    std::vector<std::string> lines;
    for (size_t at = 0; at < head_.size();) {
      size_t end = head_.find("\r\n", at);
      if (end == std::string::npos) end = head_.size();
      std::string l = head_.substr(at, end - at);
      for (auto& ch : l) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      lines.push_back(std::move(l));
      at = end + 2;
    }
    return {lines, body_};
  }

 private:
  // Waits up to 10 s for `s` to be ready for `events`; false when it was
  // not, or the capture is being destroyed.
  bool ready(nb::sock::Native s, short events) {
    nb::sock::PollItem items[2] = {{s, events, 0}, {stop_.handle(), nb::sock::kIn, 0}};
    return nb::sock::poll(items, 10000) > 0 && !(items[1].revents & nb::sock::kIn) && items[0].revents != 0;
  }

  void serve() {
    if (!ready(listener_.get(), nb::sock::kIn)) return;
    nb::sock::Socket conn = nb::sock::accept(listener_.get());
    if (!conn) return;
    std::string in;
    char buf[65536];
    size_t headEnd = std::string::npos, want = 0;
    while (true) {
      if (headEnd == std::string::npos && (headEnd = in.find("\r\n\r\n")) != std::string::npos) {
        head_ = in.substr(0, headEnd);
        std::string lower = head_;
        for (auto& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        if (auto cl = lower.find("\r\ncontent-length:"); cl != std::string::npos) want = std::stoul(lower.substr(cl + 17));
      }
      if (headEnd != std::string::npos && in.size() >= headEnd + 4 + want) break;
      if (!ready(conn.get(), nb::sock::kIn)) return;
      long n = nb::sock::recv(conn.get(), buf);
      if (n <= 0) return;
      in.append(buf, static_cast<size_t>(n));
    }
    body_ = in.substr(headEnd + 4, want);
    std::string_view reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
    while (!reply.empty() && ready(conn.get(), nb::sock::kOut)) {
      long n = nb::sock::send(conn.get(), reply);
      if (n <= 0) return;
      reply.remove_prefix(static_cast<size_t>(n));
    }
    nb::sock::shutdown(conn.get(), false);
  }

  nb::sock::Socket listener_;
  nb::sock::Waker stop_;
  int port_ = 0;
  std::thread thread_;
  std::string head_, body_;
};

#ifdef CPPHTTPLIB_OPENSSL_SUPPORT
// An https server on 127.0.0.1 with a certificate of its own.
class TLSPeer {
 public:
  TLSPeer(const std::string& dir) : cert_(nbtest::makeSelfSignedCert(dir)) {
    if (!cert_.why.empty()) return;
    srv_ = std::make_unique<httplib::SSLServer>(cert_.certFile.c_str(), cert_.keyFile.c_str());
    srv_->Get(".*", [](const httplib::Request&, httplib::Response& res) { res.set_content("ok", "text/plain"); });
    port_ = srv_->bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_->listen_after_bind(); });
    for (int i = 0; i < 5000 && !srv_->is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~TLSPeer() {
    if (srv_) srv_->stop();
    if (thread_.joinable()) thread_.join();
  }
  const std::string& why() const { return cert_.why; }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  nbtest::SelfSignedCert cert_;
  std::unique_ptr<httplib::SSLServer> srv_;
  int port_ = 0;
  std::thread thread_;
};
#endif

// Waits in a handler until the test is over (or 10 s), so that no
// exchange is ended by the server.
void stall(const std::atomic<bool>& stop) {
  for (int i = 0; i < 1000 && !stop; i++) std::this_thread::sleep_for(10ms);
}

}  // namespace

// What goes on the wire: the headers given (later ones replacing earlier
// ones, an empty value sent as such), none of the headers curl would add on
// its own, and the body as it is.
TEST(HTTPEngine, SendsTheGivenHeadersAndBodyOnly) {
  HTTPClient http(quick());
  struct Case {
    std::string what, method;
    std::vector<HTTPHeader> headers;
    std::string body;
    std::vector<std::string> want, absent;  // header lines, lower case
  } cases[] = {
      // Past curl's "Expect: 100-continue" size, and no Content-Type.
      {"large POST",
       "POST",
       {{"X-One", "a"}, {"X-Empty", ""}, {"x-one", "b"}},
       std::string(2 << 20, 'b'),
       {"post /p http/1.1", "x-one: b", "x-empty:", "content-length: 2097152"},
       {"expect:", "content-type:", "user-agent:", "x-one: a"}},
      {"empty POST", "POST", {}, "", {"post /p http/1.1", "content-length: 0"}, {"content-type:", "expect:"}},
      {"given Content-Type", "POST", {{"Content-Type", "application/soap+xml; charset=utf-8"}}, "<x/>",
       {"content-type: application/soap+xml; charset=utf-8"}, {}},
      {"PUT with a body", "PUT", {}, "x", {"put /p http/1.1", "content-length: 1"}, {"content-type:"}},
      {"DELETE without one", "DELETE", {}, "", {"delete /p http/1.1"}, {"content-length:", "content-type:"}},
  };
  for (const auto& c : cases) {
    RawCapture peer;
    auto r = http.send(background(),
                       {.method = c.method, .url = peer.base() + "/p", .headers = c.headers, .body = c.body});
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->failure, HTTPFailure::None) << c.what << ": " << r->detail;
    EXPECT_EQ(r->status, 200) << c.what;
    EXPECT_EQ(r->body, "ok") << c.what;
    auto [lines, body] = peer.take();
    for (const auto& w : c.want) EXPECT_NE(std::find(lines.begin(), lines.end(), w), lines.end()) << c.what << ": " << w;
    for (const auto& a : c.absent) {
      for (const auto& l : lines) EXPECT_FALSE(l.starts_with(a)) << c.what << ": " << l;
    }
    EXPECT_EQ(body, c.body) << c.what;
  }
}

// Requests that could smuggle a header or a second request are refused with
// the words the clients pass on, and nothing is sent.
TEST(HTTPEngine, RefusesUnsafeRequests) {
  std::atomic<int> served{0};
  LoopbackHTTP srv([&](httplib::Server& s) {
    s.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
      served++;
      res.set_content("", "text/plain");
    });
  });
  HTTPClient http(quick());
  const std::string url = srv.base() + "/x";
  struct Case {
    std::string what;
    std::vector<HTTPHeader> headers;
    std::string method, url, want;
  } cases[] = {
      {"line break in a value", {{"X-A", "v\r\nX-Evil: 1"}}, "POST", url, R"(invalid header "X-A")"},
      {"line break in a name", {{"X\nB", "v"}}, "POST", url, R"(invalid header "X\nB")"},
      {"colon in a name", {{"X:B", "v"}}, "POST", url, R"(invalid header "X:B")"},
      {"empty name", {{"", "v"}}, "POST", url, R"(invalid header "")"},
      {"NUL in a value", {{"X-A", std::string("a\0b", 3)}}, "POST", url, R"(invalid header "X-A")"},
      // A bad header replaced by a later good one is no longer there; the
      // URL is looked at next.
      {"URL with a line break", {{"X-A", "a\r\n"}, {"x-a", "b"}}, "POST", url + "\r\nX: 1", "invalid request"},
      {"method with a line break", {}, "POST\r\nX: 1", url, "invalid request"},
      {"method with a space", {}, "GET /", url, "invalid request"},
  };
  for (const auto& c : cases) {
    auto r = http.send(background(), {.method = c.method, .url = c.url, .headers = c.headers, .body = "x"});
    ASSERT_FALSE(r.has_value()) << c.what;
    EXPECT_EQ(r.error().message(), c.want) << c.what;
  }
  EXPECT_EQ(served, 0);
}

// Redirects are never followed; only http and https are spoken.
TEST(HTTPEngine, NoRedirectsAndWebProtocolsOnly) {
  std::atomic<int> elsewhere{0};
  LoopbackHTTP target([&](httplib::Server& s) {
    auto count = [&](const httplib::Request&, httplib::Response& res) {
      elsewhere++;
      res.set_content("moved here", "text/plain");
    };
    s.Post(".*", count);
    s.Get(".*", count);
  });
  LoopbackHTTP srv([&](httplib::Server& s) {
    s.Post(R"(/(\d+))", [&](const httplib::Request& req, httplib::Response& res) {
      res.status = std::stoi(req.matches[1]);
      res.set_header("Location", target.base() + "/there");
      res.set_content("see there", "text/plain");
    });
  });
  HTTPClient http(quick());
  for (int status : {301, 302, 303, 307, 308}) {
    auto r = http.send(background(), {.method = "POST", .url = srv.base() + "/" + std::to_string(status), .body = "x"});
    ASSERT_TRUE(r.has_value()) << r.error().message();
    EXPECT_EQ(r->failure, HTTPFailure::None) << status;
    EXPECT_EQ(r->status, status);
    EXPECT_EQ(r->body, "see there");
  }
  EXPECT_EQ(elsewhere, 0);

  for (const char* url : {"file:///etc/hostname", "ftp://127.0.0.1:1/x", "dict://127.0.0.1:1/x", "gopher://127.0.0.1:1/"}) {
    auto r = http.send(background(), {.method = "GET", .url = url});
    ASSERT_TRUE(r.has_value()) << url << ": " << r.error().message();
    EXPECT_EQ(r->failure, HTTPFailure::Transfer) << url;
    EXPECT_EQ(r->status, 0) << url;
    EXPECT_EQ(r->body, "") << url;
    EXPECT_FALSE(r->detail.empty()) << url;
  }
}

// At most maxReply bytes of a body are read, whether the length is sent
// ahead or the body comes in chunks; a capped reply is a complete one.
TEST(HTTPEngine, ReplyCap) {
  constexpr size_t kCap = 1000;
  LoopbackHTTP srv([&](httplib::Server& s) {
    s.Get(R"(/len/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::string(std::stoul(req.matches[1]), 'a'), "text/plain");
    });
    s.Get(R"(/chunked/(\d+))", [](const httplib::Request& req, httplib::Response& res) {
      size_t total = std::stoul(req.matches[1]);
      res.set_chunked_content_provider("text/plain", [total, sent = size_t(0)](size_t, httplib::DataSink& sink) mutable {
        if (sent < total) {
          std::string piece(std::min<size_t>(300, total - sent), 'c');
          sent += piece.size();
          return sink.write(piece.data(), piece.size());
        }
        sink.done();
        return true;
      });
    });
  });
  HTTPClient http(quick(5000ms, kCap));
  for (const char* kind : {"len", "chunked"}) {
    for (size_t size : {size_t(0), kCap - 1, kCap, kCap + 1, 50 * kCap}) {
      SCOPED_TRACE(std::string(kind) + " " + std::to_string(size));
      auto r = http.send(background(), {.method = "GET", .url = srv.base() + "/" + kind + "/" + std::to_string(size)});
      ASSERT_TRUE(r.has_value()) << r.error().message();
      EXPECT_EQ(r->failure, HTTPFailure::None) << r->detail;
      EXPECT_EQ(r->status, 200);
      EXPECT_EQ(r->body.size(), std::min(size, kCap));
      EXPECT_EQ(r->capped, size > kCap);
    }
  }
  // A cut exchange leaves the client usable.
  auto after = http.send(background(), {.method = "GET", .url = srv.base() + "/len/5"});
  ASSERT_TRUE(after.has_value());
  EXPECT_EQ(after->body, "aaaaa");
}

// How an exchange that does not finish ends: before the status line it is a
// transfer failure; after it, the start of the body is kept.
TEST(HTTPEngine, TimeLimitAndBrokenReplies) {
  std::atomic<bool> stop{false};
  LoopbackHTTP srv([&](httplib::Server& s) {
    s.Get("/silent", [&](const httplib::Request&, httplib::Response& res) {
      stall(stop);
      res.set_content("late", "text/plain");
    });
    s.Get("/stalls", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "text/plain", [&](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write("start", 5);
        stall(stop);
        return false;
      });
    });
    s.Get("/closes", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "text/plain", [&](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write("start", 5);
        return false;  // the connection is closed with 995 bytes missing
      });
    });
  });
  int closedPort;
  {
    LoopbackHTTP gone([](httplib::Server&) {});
    closedPort = gone.port();
  }
  HTTPClient http(quick(400ms));
  struct Case {
    std::string what, url;
    HTTPFailure want;
    long status;
    std::string body;
  } cases[] = {
      {"no reply within the limit", srv.base() + "/silent", HTTPFailure::Transfer, 0, ""},
      {"body stalls past the limit", srv.base() + "/stalls", HTTPFailure::BodyCut, 200, "start"},
      {"connection closed mid-body", srv.base() + "/closes", HTTPFailure::BodyCut, 200, "start"},
      {"nothing listening", "http://127.0.0.1:" + std::to_string(closedPort) + "/", HTTPFailure::Transfer, 0, ""},
  };
  for (const auto& c : cases) {
    auto start = std::chrono::steady_clock::now();
    auto r = http.send(background(), {.method = "GET", .url = c.url});
    auto took = std::chrono::steady_clock::now() - start;
    ASSERT_TRUE(r.has_value()) << c.what << ": " << r.error().message();
    EXPECT_EQ(r->failure, c.want) << c.what << ": " << r->detail;
    EXPECT_EQ(r->status, c.status) << c.what;
    EXPECT_EQ(r->body, c.body) << c.what;
    EXPECT_FALSE(r->detail.empty()) << c.what;
    EXPECT_LT(took, 3s) << c.what;
  }
  stop = true;
}

// The context ends an exchange in the middle of its body at once: the
// context's error, not a reply; the client then works on a new connection.
TEST(HTTPEngine, ContextEndsAnExchangeMidBody) {
  std::atomic<bool> stop{false};
  std::atomic<int> started{0};
  LoopbackHTTP srv([&](httplib::Server& s) {
    s.Get("/stalls", [&](const httplib::Request&, httplib::Response& res) {
      res.set_content_provider(1000, "text/plain", [&](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write("start", 5);
        started++;
        stall(stop);
        return false;
      });
    });
    s.Get("/ok", [](const httplib::Request& req, httplib::Response& res) {
      res.set_content(std::to_string(req.remote_port), "text/plain");
    });
  });
  HTTPClient http(quick(30000ms));

  auto [dctx, dcancel] = nb::withTimeout(background(), 300ms);
  auto start = std::chrono::steady_clock::now();
  auto r = http.send(dctx, {.method = "GET", .url = srv.base() + "/stalls"});
  auto took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), nb::Error::deadlineExceeded());
  EXPECT_LT(took, 3s);

  auto [cctx, cancel] = nb::withCancel(background());
  std::thread canceller([&, cancel = cancel] {
    while (started < 2) std::this_thread::sleep_for(5ms);
    cancel();
  });
  r = http.send(cctx, {.method = "GET", .url = srv.base() + "/stalls"});
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), nb::Error::canceled());
  stop = true;

  auto ok = http.send(background(), {.method = "GET", .url = srv.base() + "/ok"});
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ(ok->failure, HTTPFailure::None) << ok->detail;
  EXPECT_EQ(ok->status, 200);
}

// Proxies: from the environment (loopback names excepted), or never.
// 127.0.0.2 is loopback but not on the list of names reached directly.
TEST(HTTPEngine, ProxyRule) {
  std::atomic<int> proxied{0}, direct{0};
  LoopbackHTTP proxy([&](httplib::Server& s) {
    s.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
      proxied++;
      res.set_content("proxy", "text/plain");
    });
  });
  LoopbackHTTP target(
      [&](httplib::Server& s) {
        s.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
          direct++;
          res.set_content("target", "text/plain");
        });
      },
      "127.0.0.2");
  ASSERT_GT(target.port(), 0) << "cannot listen on 127.0.0.2";
  nbtest::ScopedEnv e1("http_proxy", proxy.base()), e2("no_proxy", ""), e3("NO_PROXY", "");

  HTTPClient fromEnv(HTTPClient::Options{.limit = 5000ms, .maxReply = 1000, .proxy = HTTPClient::Proxy::Environment});
  HTTPClient never(quick());
  auto via = fromEnv.send(background(), {.method = "GET", .url = target.base() + "/x"});
  ASSERT_TRUE(via.has_value());
  EXPECT_EQ(via->body, "proxy");
  auto loop = fromEnv.send(background(), {.method = "GET", .url = "http://127.0.0.1:" + std::to_string(target.port()) + "/x"});
  ASSERT_TRUE(loop.has_value());
  EXPECT_NE(loop->body, "proxy");  // 127.0.0.1 is reached directly (nothing listens there)
  auto straight = never.send(background(), {.method = "GET", .url = target.base() + "/x"});
  ASSERT_TRUE(straight.has_value());
  EXPECT_EQ(straight->body, "target");
  EXPECT_EQ(proxied, 1);
  EXPECT_EQ(direct, 1);
}

// LAN devices serve self-signed certificates: a FirstKey client accepts the
// first https peer it meets without a chain, and from then on only a peer
// with that same key; the default client refuses a self-signed certificate.
TEST(HTTPEngine, FirstKeyKeepsToThePeerFirstMet) {
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
  GTEST_SKIP() << "no https server for the tests in this build (the test library is built without OpenSSL)";
#else
  nbtest::TempDir tmp;
  std::string dir = tmp.path().string();
  std::filesystem::create_directories(dir + "/a");
  std::filesystem::create_directories(dir + "/b");
  {
    TLSPeer a(dir + "/a"), b(dir + "/b");
    ASSERT_TRUE(a.why().empty()) << a.why();
    ASSERT_TRUE(b.why().empty()) << b.why();

    HTTPClient::Options lan = quick();
    lan.peerCheck = HTTPClient::PeerCheck::FirstKey;
    HTTPClient device(lan);
    for (int i = 0; i < 2; ++i) {
      auto r = device.send(background(), {.method = "GET", .url = a.url()});
      ASSERT_TRUE(r.has_value());
      EXPECT_EQ(r->failure, HTTPFailure::None) << r->detail;
      EXPECT_EQ(r->body, "ok");
    }
    auto other = device.send(background(), {.method = "GET", .url = b.url()});
    ASSERT_TRUE(other.has_value());
    EXPECT_EQ(other->failure, HTTPFailure::Transfer);
    EXPECT_EQ(other->status, 0);  // refused before anything was sent
    EXPECT_TRUE(other->body.empty());

    HTTPClient strict(quick());
    auto refused = strict.send(background(), {.method = "GET", .url = a.url()});
    ASSERT_TRUE(refused.has_value());
    EXPECT_EQ(refused->failure, HTTPFailure::Transfer);
  }
#endif
}

// HTTP Digest: a 401 says whether Digest was offered; with credentials the
// challenge is answered, and the reply is the answered one's alone.
TEST(HTTPEngine, DigestChallengeIsAnswered) {
  if (!nbtest::digestAuthAvailable()) GTEST_SKIP() << "this system has no Digest security package (Wine lacks WDigest)";
  std::atomic<int> calls{0};
  LoopbackHTTP srv([&](httplib::Server& s) {
    s.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
      calls++;
      if (req.get_header_value("Authorization").find("Digest username=\"u\"") == std::string::npos) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Digest realm=\"r\", qop=\"auth\", nonce=\"abc\"");
        res.set_content("refused", "text/plain");
        return;
      }
      res.set_content("body:" + req.body, "text/plain");
    });
  });
  HTTPClient http(quick());
  auto plain = http.send(background(), {.method = "POST", .url = srv.base() + "/x", .body = "hello"});
  ASSERT_TRUE(plain.has_value());
  EXPECT_EQ(plain->status, 401);
  EXPECT_TRUE(plain->digestOffered);
  auto answered = http.send(background(), {.method = "POST", .url = srv.base() + "/x", .body = "hello",
                                           .digestUser = "u", .digestPassword = "p"});
  ASSERT_TRUE(answered.has_value());
  EXPECT_EQ(answered->status, 200);
  EXPECT_FALSE(answered->digestOffered);
  EXPECT_EQ(answered->body, "body:hello");
}
