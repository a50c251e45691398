// The setup server: socket, connection tasks, gate, router, page and the
// reply helpers. The handlers themselves are in ui_handlers.cpp.
#include "ui.h"

#include <httplib.h>
#include <netinet/in.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <sys/random.h>
#include <sys/socket.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <algorithm>
#include <deque>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

#include "ffmpeg.h"
#include "log.h"
#include "setup_page_html.h"
#include "thread_annotations.h"

namespace nb {

namespace {

constexpr const char* kCSP =
    "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src 'self' data:; "
    "frame-ancestors 'none'";
// A body is drained (not kept) up to this size so the connection can be
// reused; a larger declared body is skipped whole by the library.
constexpr size_t kDrainLimit = 1 << 20;
// Connections served at once; more wait for a free task.
constexpr size_t kMaxTasks = 256;

// The connection tasks: a pool that grows on demand up to kMaxTasks threads
// and shrinks again when they have been idle for a while. Each connection
// (with its keep-alive requests) runs on one thread, so a slow handler
// never holds up another client. One mutex guards the queue and the thread
// lists; no job runs and no thread is joined under it.
class ConnectionTasks : public httplib::TaskQueue {
 public:
  explicit ConnectionTasks(const UIHooks& hooks) : hooks_(hooks) {}
  ~ConnectionTasks() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    std::vector<std::thread> done;
    {
      MutexLock lk(mu_);
      if (stopping_) return;
      jobs_.push_back(std::move(fn));
      // Threads that ended after idling are joined here, outside the lock.
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto f = std::find(finished_.begin(), finished_.end(), it->get_id());
        if (f == finished_.end()) {
          ++it;
          continue;
        }
        finished_.erase(f);
        done.push_back(std::move(*it));
        it = workers_.erase(it);
      }
      if (idle_ < jobs_.size() && workers_.size() - finished_.size() < kMaxTasks)
        workers_.push_back(hooks_.startThread([this] { run(); }));
    }
    cv_.notify_one();
    for (auto& t : done) t.join();
  }

  void shutdown() override {
    std::vector<std::thread> all;
    {
      MutexLock lk(mu_);
      stopping_ = true;
      all.swap(workers_);
      finished_.clear();
    }
    cv_.notify_all();
    for (auto& t : all)
      if (t.joinable()) t.join();
  }

 private:
  void run() {
    UniqueLock lk(mu_);
    for (;;) {
      idle_++;
      bool got = cv_.wait_for(lk.native(), std::chrono::seconds(30),
                              [&]() NB_REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
      idle_--;
      if (!jobs_.empty()) {
        auto fn = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        fn();
        lk.lock();
        continue;
      }
      if (stopping_ || !got) break;
    }
    // Not yet joined, so the id cannot have been reused.
    if (!stopping_) finished_.push_back(std::this_thread::get_id());
  }

  const UIHooks& hooks_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_ NB_GUARDED_BY(mu_);
  std::vector<std::thread> workers_ NB_GUARDED_BY(mu_);
  std::vector<std::thread::id> finished_ NB_GUARDED_BY(mu_);
  size_t idle_ NB_GUARDED_BY(mu_) = 0;
  bool stopping_ NB_GUARDED_BY(mu_) = false;
};

constexpr RoutePattern kRoutes[] = {
    {"GET", "/"},
    {"GET", "/api/state"},
    {"POST", "/api/pair"},
    {"POST", "/api/unpair"},
    {"POST", "/api/scan"},
    {"POST", "/api/probe"},
    {"POST", "/api/cameras"},
    {"DELETE", "/api/cameras/{ref}"},
    {"POST", "/api/cameras/{ref}/restore"},
};

std::vector<std::string_view> splitPath(std::string_view p) {
  std::vector<std::string_view> out;
  // p starts with "/": "/" gives one empty segment, "/a/b" gives a, b.
  p.remove_prefix(1);
  for (;;) {
    size_t i = p.find('/');
    out.push_back(p.substr(0, i));
    if (i == std::string_view::npos) break;
    p.remove_prefix(i + 1);
  }
  return out;
}

// Methods whose body the library reads before the handler runs.
bool bodyMethod(std::string_view m) { return m == "POST" || m == "PUT" || m == "PATCH" || m == "DELETE"; }

void forbidden(httplib::Response& res) {
  res.status = 403;
  res.set_content("forbidden\n", "text/plain; charset=utf-8");
}

}  // namespace

// ---------------------------------------------------------------- helpers

std::string newToken() {
  unsigned char b[16];
  if (RAND_bytes(b, sizeof b) != 1) {
    size_t got = 0;
    while (got < sizeof b) {
      ssize_t n = getrandom(b + got, sizeof b - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Without a secure random source the page cannot be protected.
        logf("setup page: no secure random source: {}", std::strerror(errno));
        std::abort();
      }
      got += static_cast<size_t>(n);
    }
  }
  static constexpr char hex[] = "0123456789abcdef";
  std::string s(32, '0');
  for (size_t i = 0; i < 16; i++) {
    s[2 * i] = hex[b[i] >> 4];
    s[2 * i + 1] = hex[b[i] & 15];
  }
  OPENSSL_cleanse(b, sizeof b);
  return s;
}

bool tokenEqual(std::string_view got, std::string_view want) {
  if (got.size() != want.size() || want.empty()) return false;
  return CRYPTO_memcmp(got.data(), want.data(), want.size()) == 0;
}

bool hostAllowed(std::string_view host, int port) {
  std::string p = std::to_string(port);
  auto is = [&](std::string_view name) {
    return host.size() == name.size() + 1 + p.size() && host.starts_with(name) && host[name.size()] == ':' &&
           host.substr(name.size() + 1) == p;
  };
  return is("127.0.0.1") || is("localhost");
}


RouteMatch matchRoute(const RoutePattern* table, size_t n, std::string_view method, std::string_view rawPath) {
  RouteMatch m;
  if (rawPath.empty() || rawPath[0] != '/') return m;
  auto segs = splitPath(rawPath);
  // HEAD is served by the GET routes, as HTTP allows.
  std::string_view want = method == "HEAD" ? std::string_view("GET") : method;
  for (size_t r = 0; r < n; r++) {
    auto pat = splitPath(table[r].path);
    if (pat.size() != segs.size()) continue;
    bool ok = true;
    std::string ref;
    for (size_t i = 0; i < pat.size() && ok; i++) {
      if (pat[i] == "{ref}") {
        auto d = segs[i].empty() ? std::nullopt : percentDecode(segs[i]);
        if (!d) ok = false;
        else ref = std::move(*d);
      } else {
        ok = pat[i] == segs[i];
      }
    }
    if (!ok) continue;
    if (!m.allow.empty()) m.allow += ", ";
    m.allow += table[r].method;
    if (table[r].method == want && m.kind != RouteMatch::Found) {
      m.kind = RouteMatch::Found;
      m.route = static_cast<int>(r);
      m.ref = std::move(ref);
    } else if (m.kind == RouteMatch::NotFound) {
      m.kind = RouteMatch::MethodNotAllowed;
    }
  }
  return m;
}

Result<json> readJSON(std::string_view body) {
  if (body.size() > kMaxBody) body = body.substr(0, kMaxBody);
  // One value; what follows it is not looked at (not even for syntax).
  json j;
  try {
    std::string text(body);
    std::istringstream in(text);
    in >> j;  // parses the first complete value and stops after it
  } catch (const json::exception& e) {
    return fail(Error::msg(e.what()));
  }
  return j;
}

void writeJSON(httplib::Response& res, int status, const json& v) {
  res.status = status;
  res.set_content(dumpJSON(v) + "\n", "application/json");
}

void writeJSON(httplib::Response& res, int status, const ojson& v) {
  res.status = status;
  res.set_content(dumpJSON(v) + "\n", "application/json");
}

std::string errText(const Error& e) {
  std::string t = apiErrType(e);
  if (!t.empty()) return t;
  return redact(e.message());
}

void writeErr(httplib::Response& res, const Error& e) {
  writeJSON(res, 400, json{{"error", errText(e)}, {"ok", false}});
}

std::string_view setupPage() { return std::string_view(kSetupPageHTML, kSetupPageHTMLSize); }

std::string pageWithToken(std::string_view token) {
  std::string p(setupPage());
  size_t i = p.find("__TOKEN__");
  if (i != std::string::npos) p.replace(i, 9, token);
  return p;
}

// ---------------------------------------------------------------- server

// The library listens with a backlog of 5, which drops connections under a
// burst (a browser opens several at once); this lets Listen widen it.
class Server : public httplib::Server {
 public:
  socket_t listeningSocket() const { return svr_sock_; }
};

struct UI::Impl {
  Server srv;
  std::atomic<bool> stopping{false};
  Mutex mu;
  std::condition_variable cv;
  bool serving NB_GUARDED_BY(mu) = false;  // Serve is running
};

UI::UI(Manager& m, int port, UIHooks hooks)
    : m_(m), hooks_(std::move(hooks)), port_(port), token_(newToken()), page_(pageWithToken(token_)) {
  if (!hooks_.startThread) hooks_.startThread = [](std::function<void()> fn) { return std::thread(std::move(fn)); };
}

UI::~UI() { Shutdown(); }

std::unique_ptr<UI> NewUI(Manager& m, int port, UIHooks hooks) {
  return std::make_unique<UI>(m, port, std::move(hooks));
}

std::string UI::URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

Status UI::Listen() {
  if (impl_) return fail(Error::msg("already listening"));
  auto impl = std::make_unique<Impl>();
  auto& srv = impl->srv;
  // The library's default would add SO_REUSEPORT, which lets a second
  // bridge bind the same port; only address reuse after TIME_WAIT is wanted.
  srv.set_socket_options([](socket_t sock) {
    int yes = 1;
    setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  srv.set_address_family(AF_INET);
  // Replies go out in two writes (head, body): without this, Nagle's
  // algorithm and the peer's delayed ACK add 40 ms to every request.
  srv.set_tcp_nodelay(true);
  errno = 0;
  int got = -1;
  if (port_ == 0) {
    got = srv.bind_to_any_port("127.0.0.1");
    if (got <= 0) got = -1;
  } else {
    got = srv.bind_to_port("127.0.0.1", port_) ? port_ : -1;
  }
  if (got < 0) {
    int e = errno;
    return fail(errorf("listen tcp 127.0.0.1:{}: {}", port_, e ? std::strerror(e) : "cannot bind"));
  }
  port_ = got;
  ::listen(srv.listeningSocket(), SOMAXCONN);
  impl_ = std::move(impl);
  return {};
}

Status UI::Serve() {
  if (!impl_) return fail(Error::msg("setup server: Listen was not called"));
  auto& srv = impl_->srv;
  srv.new_task_queue = [this] { return new ConnectionTasks(hooks_); };
  // 10 s for the request line and headers (and each later read); idle
  // keep-alive connections are closed after the same time.
  srv.set_read_timeout(10, 0);
  srv.set_keep_alive_timeout(10);
  srv.set_keep_alive_max_count(1000);  // the library's default closes after 5 requests
  srv.set_payload_max_length(kDrainLimit);

  // The gate. Requests that carry a body pass it after their body has been
  // read (bounded), so that a refused request leaves the connection usable;
  // all others pass it before routing.
  auto gate = [this](const httplib::Request& req, httplib::Response& res) {
    // 1. Host, byte for byte (one Host header only).
    if (req.get_header_value_count("Host") != 1 || !hostAllowed(req.get_header_value("Host"), port_)) {
      forbidden(res);
      return false;
    }
    // 2. Security headers on everything that passed the host check.
    res.set_header("Cache-Control", "no-store");
    res.set_header("X-Frame-Options", "DENY");
    res.set_header("Content-Security-Policy", kCSP);
    // 3. The token for every method but GET.
    if (req.method != "GET") {
      std::string got = req.has_header("X-Bridge-Token") ? req.get_header_value("X-Bridge-Token") : std::string();
      if (!tokenEqual(got, token_)) {
        forbidden(res);
        return false;
      }
    }
    return true;
  };
  srv.set_pre_routing_handler([gate](const httplib::Request& req, httplib::Response& res) {
    if (bodyMethod(req.method)) return httplib::Server::HandlerResponse::Unhandled;
    return gate(req, res) ? httplib::Server::HandlerResponse::Unhandled : httplib::Server::HandlerResponse::Handled;
  });

  auto dispatch = [this](const httplib::Request& req, httplib::Response& res, const std::string& body) {
    std::string_view target = req.target;
    target = target.substr(0, target.find('?'));
    RouteMatch m = matchRoute(kRoutes, std::size(kRoutes), req.method, target);
    if (m.kind == RouteMatch::NotFound) {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    if (m.kind == RouteMatch::MethodNotAllowed) {
      res.status = 405;
      res.set_header("Allow", m.allow);
      res.set_content("Method Not Allowed\n", "text/plain; charset=utf-8");
      return;
    }
    static constexpr Handler handlers[] = {&UI::page,  &UI::state,     &UI::pair,         &UI::unpair,
                                           &UI::scan,  &UI::probe,     &UI::addCamera,    &UI::removeCamera,
                                           &UI::restoreCamera};
    static_assert(std::size(handlers) == std::size(kRoutes));
    Call c{req, res, m.ref, body};
    (this->*handlers[m.route])(c);
  };
  auto plain = [dispatch, gate](const httplib::Request& req, httplib::Response& res) {
    if (bodyMethod(req.method) && !gate(req, res)) return;
    dispatch(req, res, std::string());
  };
  auto withBody = [dispatch, gate](const httplib::Request& req, httplib::Response& res,
                                   const httplib::ContentReader& reader) {
    std::string body;
    size_t total = 0;
    bool complete = reader([&](const char* d, size_t n) {
      total += n;
      if (body.size() <= kMaxBody) body.append(d, std::min(n, kMaxBody + 1 - body.size()));
      return total <= kDrainLimit;
    });
    // Bodies over the drain limit are skipped by the library itself (it
    // reports them as not complete and delivers nothing).
    (void)complete;
    res.status = -1;
    if (!gate(req, res)) return;
    dispatch(req, res, body);
  };
  // Every request reaches our own router, which answers 404 and 405.
  const std::string kAny = "[\\s\\S]*";
  srv.Get(kAny, plain);
  srv.Post(kAny, plain);
  srv.Post(kAny, withBody);
  srv.Put(kAny, plain);
  srv.Put(kAny, withBody);
  srv.Patch(kAny, plain);
  srv.Patch(kAny, withBody);
  srv.Delete(kAny, plain);
  srv.Delete(kAny, withBody);
  srv.Options(kAny, plain);
  srv.set_exception_handler([](const httplib::Request&, httplib::Response& res, std::exception_ptr) {
    res.headers.erase("Content-Type");
    writeErr(res, Error::msg("internal error"));
  });

  {
    MutexLock lk(impl_->mu);
    if (impl_->stopping) return {};
    impl_->serving = true;
  }
  // Returns once stopped; the connection tasks have ended by then.
  bool ok = srv.listen_after_bind();
  {
    MutexLock lk(impl_->mu);
    impl_->serving = false;
  }
  impl_->cv.notify_all();
  if (impl_->stopping || ok) return {};
  return fail(Error::msg("setup server stopped accepting connections"));
}

void UI::Shutdown() {
  if (!impl_) return;
  UniqueLock lk(impl_->mu);
  impl_->stopping = true;
  // The library ignores a stop that comes before its accept loop runs, so
  // ask again until Serve has returned.
  while (impl_->serving) {
    impl_->srv.stop();
    impl_->cv.wait_for(lk.native(), std::chrono::milliseconds(50));
  }
}

void UI::page(Call& c) {
  c.res.status = 200;
  c.res.set_content(page_, "text/html; charset=utf-8");
}

}  // namespace nb
