// The setup server: socket, connection tasks, gate, router, page and the
// reply helpers. The handlers themselves are in ui_handlers.cpp.
#include "ui.h"

#include <httplib.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <deque>
#include <exception>
#include <list>
#include <mutex>
#include <sstream>
#include <thread>
#include <utility>
#include <vector>

#include "fd.h"
#include "files.h"
#include "random.h"
#include "socket.h"
#include "sys.h"
#include "ffmpeg.h"
#include "log.h"
#include "url.h"
#include "setup_page_html.h"
#include "thread_annotations.h"

namespace nb {

namespace {

constexpr const char* kCSP =
    "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src 'self' data: blob:; "
    "frame-ancestors 'none'";
// A body is drained (not kept) up to this size so the connection can be
// reused; a larger declared body is skipped whole by the library.
constexpr size_t kDrainLimit = 1 << 20;
// Connection tasks at most: one for every socket the server may hold
// (see OpenConnections), so no connection it keeps waits for a task.
constexpr size_t kMaxTasks = 2 * kMaxConnections;

int64_t steadyNanos() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

// The open connections of the setup server, for its cap and for choosing
// which connection gives way to a new one. Every accepted socket has a slot
// from accept until its task has finished with it; the ticket that owns the
// slot is released before the socket is closed, so a socket shut down from
// here is always still the connection's own. A slot records since when its
// connection waits for a request head (0 while a request is handled),
// written by the connection's task, read here. One mutex, a leaf, guards
// the list; nothing but shutdown(2) is called under it. A slot also
// names its connection's peer, so that a request's handler finds its own
// connection's socket (connection).
class OpenConnections {
 public:
  struct Slot {
    Slot(sock::Native s, std::string ip, int port) : sock(s), peerIP(std::move(ip)), peerPort(port) {}
    const sock::Native sock;
    const std::string peerIP;
    const int peerPort;
    std::atomic<int64_t> waitingSince{steadyNanos()};
    bool displaced = false;  // shut down to make room; its task ends it
  };

  // A slot's owner: the slot is released when the ticket is destroyed.
  class Ticket {
   public:
    Ticket() = default;
    Ticket(OpenConnections* owner, std::list<Slot>::iterator it) : owner_(owner), it_(it) {}
    Ticket(Ticket&& o) noexcept : owner_(std::exchange(o.owner_, nullptr)), it_(o.it_) {}
    Ticket& operator=(Ticket&& o) noexcept {
      if (this != &o) {
        release();
        owner_ = std::exchange(o.owner_, nullptr);
        it_ = o.it_;
      }
      return *this;
    }
    ~Ticket() { release(); }
    Ticket(const Ticket&) = delete;
    Ticket& operator=(const Ticket&) = delete;
    explicit operator bool() const { return owner_ != nullptr; }
    // Since when the connection waits for a request head; 0 while handled.
    std::atomic<int64_t>& waitingSince() const { return it_->waitingSince; }

   private:
    void release() {
      if (owner_) owner_->release(it_);
      owner_ = nullptr;
    }
    OpenConnections* owner_ = nullptr;
    std::list<Slot>::iterator it_;
  };

  // A slot for the socket `sock` just accepted: a free one, or the one of
  // the connection that has waited longest for a request head, which is
  // shut down. An empty ticket when every connection is inside a request.
  Ticket admit(sock::Native sock) NB_EXCLUDES(mu_) {
    std::string ip;
    int port = -1;
    if (!sock::peerAddress(sock, ip, port)) ip.clear();
    MutexLock lk(mu_);
    size_t live = 0;
    Slot* oldest = nullptr;
    for (auto& s : slots_) {
      if (s.displaced) continue;
      live++;
      int64_t since = s.waitingSince.load();
      if (since != 0 && (!oldest || since < oldest->waitingSince.load())) oldest = &s;
    }
    if (slots_.size() >= 2 * kMaxConnections) return {};
    if (live >= kMaxConnections) {
      if (!oldest) return {};
      sock::shutdown(oldest->sock, true);
      oldest->displaced = true;
      displaced_++;
    }
    slots_.emplace_back(sock, std::move(ip), port);
    return Ticket(this, std::prev(slots_.end()));
  }

  // The socket of the open connection whose peer is `ip`:`port` (each
  // connection has its own), or kNone. Its own task holds it open while it
  // serves a request, so the request's handler may wait on it meanwhile.
  sock::Native connection(std::string_view ip, int port) const NB_EXCLUDES(mu_) {
    MutexLock lk(mu_);
    for (const auto& s : slots_)
      if (!s.displaced && s.peerPort == port && s.peerIP == ip) return s.sock;
    return sock::kNone;
  }

  // Connections that gave way to newer ones so far.
  uint64_t displaced() const NB_EXCLUDES(mu_) {
    MutexLock lk(mu_);
    return displaced_;
  }

 private:
  void release(std::list<Slot>::iterator it) NB_EXCLUDES(mu_) {
    MutexLock lk(mu_);
    slots_.erase(it);
  }

  mutable Mutex mu_;
  std::list<Slot> slots_ NB_GUARDED_BY(mu_);
  uint64_t displaced_ NB_GUARDED_BY(mu_) = 0;
};

// An accepted connection on its way to its task. The ticket goes first
// when it is destroyed (members end in reverse order): the slot is
// released before the socket is closed.
struct Accepted {
  sock::Socket sock;
  OpenConnections::Ticket ticket;
};

// The headers on every reply but the refusal of a foreign Host.
constexpr std::pair<const char*, const char*> kSecurityHeaders[] = {
    {"Cache-Control", "no-store"},
    {"X-Frame-Options", "DENY"},
    {"Content-Security-Policy", kCSP},
};

// The connection tasks: a pool that grows on demand up to kMaxTasks threads
// and shrinks again when they have been idle for a while. Each connection
// (with its keep-alive requests) runs on one thread, so a slow handler
// never holds up another client. `take` hands a connection to an idle task
// or to a new thread; when all kMaxTasks are busy it waits in the queue for
// the next free one (OpenConnections keeps the connections to at most
// kMaxTasks, so none waits there). When no task is idle and no thread can
// be made (or after `shutdown`), `take` refuses: the connection stays with
// the caller and the error says why. An exception that escapes serving a connection
// is logged and ends only that connection. One mutex guards the queue and
// the thread lists; no connection is served and no thread is joined under
// it.
class ConnectionTasks {
 public:
  using Serve = std::function<void(Accepted conn)>;
  ConnectionTasks(const UIHooks& hooks, Serve serve) : hooks_(hooks), serve_(std::move(serve)) {}
  ~ConnectionTasks() { shutdown(); }
  ConnectionTasks(const ConnectionTasks&) = delete;
  ConnectionTasks& operator=(const ConnectionTasks&) = delete;

  Status take(Accepted& conn) NB_EXCLUDES(mu_) {
    std::vector<std::thread> done;
    Status st;
    {
      MutexLock lk(mu_);
      if (stopping_) return fail(Error::msg("the setup server is stopping"));
      reapLocked(done);
      st = queueLocked(conn);
    }
    if (st) cv_.notify_one();
    for (auto& t : done) t.join();
    return st;
  }

  // Refuses further connections and joins every task (those serving a
  // connection finish it first).
  void shutdown() NB_EXCLUDES(mu_) {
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
  // Takes connections until idle for a while or stopped.
  void run() NB_EXCLUDES(mu_) {
    UniqueLock lk(mu_);
    for (;;) {
      idle_++;
      bool got = cv_.wait_for(lk.native(), std::chrono::seconds(30),
                              [&]() NB_REQUIRES(mu_) { return stopping_ || !jobs_.empty(); });
      idle_--;
      if (!jobs_.empty()) {
        Accepted conn = std::move(jobs_.front());
        jobs_.pop_front();
        lk.unlock();
        serve(std::move(conn));
        lk.lock();
        continue;
      }
      if (stopping_ || !got) break;
    }
    // Not yet joined, so the id cannot have been reused; `take` made room.
    if (!stopping_) finished_.push_back(std::this_thread::get_id());
  }

  // Queues `conn` where a task will take it: an idle one, a new thread, or
  // (all kMaxTasks busy) the next that is free. Else it stays in `conn`.
  Status queueLocked(Accepted& conn) NB_REQUIRES(mu_) {
    try {
      jobs_.push_back(std::move(conn));  // on failure nothing moved
    } catch (const std::exception& e) {
      return fail(errorf("cannot queue the connection: {}", e.what()));
    }
    if (idle_ >= jobs_.size() || workers_.size() - finished_.size() >= kMaxTasks) return {};
    try {
      // Room first, so that a thread once started always has its places.
      workers_.reserve(workers_.size() + 1);
      finished_.reserve(workers_.capacity());
      workers_.push_back(hooks_.startThread([this] { entry(); }));
      return {};
    } catch (const std::exception& e) {
      conn = std::move(jobs_.back());
      jobs_.pop_back();
      return fail(errorf("no thread for the connection: {}", e.what()));
    }
  }

  // A thread's entry: nothing that goes wrong on it ends the program.
  void entry() {
    try {
      run();
    } catch (const std::exception& e) {
      logf("setup page: a connection task ended on an error: {}", e.what());
    }
  }

  void serve(Accepted conn) {
    try {
      serve_(std::move(conn));
    } catch (const std::exception& e) {
      logf("setup page: a connection ended on an error: {}", redact(e.what()));
    } catch (...) {
      logLine("setup page: a connection ended on an unknown error");
    }
  }

  // Moves the threads that ended after idling out of the lists, for
  // joining after mu_ is released.
  void reapLocked(std::vector<std::thread>& out) NB_REQUIRES(mu_) {
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto f = std::find(finished_.begin(), finished_.end(), it->get_id());
      if (f == finished_.end()) {
        ++it;
        continue;
      }
      finished_.erase(f);
      out.push_back(std::move(*it));
      it = workers_.erase(it);
    }
  }

  const UIHooks& hooks_;
  const Serve serve_;
  Mutex mu_;
  std::condition_variable cv_;
  std::deque<Accepted> jobs_ NB_GUARDED_BY(mu_);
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
    {"POST", "/api/cameras/{ref}"},
    {"POST", "/api/cameras/{ref}/retry"},
    {"GET", "/api/cameras/{ref}/snapshot"},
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

// Changes with a body are gated once it has been read. A change that
// declares no length has none (HTTP: no Content-Length and no
// Transfer-Encoding means no body), so nothing is waited for.
bool hasBody(const httplib::Request& req) {
  return bodyMethod(req.method) && (req.has_header("Content-Length") || req.has_header("Transfer-Encoding"));
}

void forbidden(httplib::Response& res) {
  res.status = 403;
  res.set_content("forbidden\n", "text/plain; charset=utf-8");
}

// The gate's first step: exactly one Host header, and it names this server.
bool hostPasses(const httplib::Request& req, int port) {
  return req.get_header_value_count("Host") == 1 && hostAllowed(req.get_header_value("Host"), port);
}

// The refusal of a foreign Host: "forbidden" and nothing more, not even
// the security headers every other reply carries.
void refuseHost(httplib::Response& res) {
  forbidden(res);
  for (const auto& [name, value] : kSecurityHeaders) res.headers.erase(name);
}

// The methods the HTTP library's request-line parser accepts (cpp-httplib
// 0.11); it answers any other with a bare 400 before reading the headers.
bool libraryParses(std::string_view method) {
  static constexpr std::string_view known[] = {"GET",     "HEAD",    "POST",  "PUT",   "DELETE",
                                               "CONNECT", "OPTIONS", "TRACE", "PATCH", "PRI"};
  return std::find(std::begin(known), std::end(known), method) != std::end(known);
}

// How much of a request is looked at for its method.
constexpr size_t kMethodLookahead = 64;

// A body's bytes, whatever its length, must all arrive within this time of
// the end of the request's head.
constexpr std::chrono::seconds kBodyTimeout{10};

// A reply the server makes without the library, after which the connection
// closes: the status line, the security headers (it tells nothing about
// the server, so no Host check) and a one-line text body.
std::string closingReply(std::string_view status, std::string_view body, std::string_view extraHeaders = {}) {
  std::string r = "HTTP/1.1 " + std::string(status) + "\r\n";
  for (const auto& [name, value] : kSecurityHeaders) r += std::string(name) + ": " + value + "\r\n";
  r += "Content-Type: text/plain; charset=utf-8\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  r += extraHeaders;
  r += "Connection: close\r\n\r\n";
  r += body;
  return r;
}

// One accepted connection as the HTTP library reads and writes it. Reads
// are buffered across the requests of a keep-alive connection; a reply is
// gathered (up to kReplyBuffer bytes) and sent when the request is done
// (`flush`) or before the connection waits to read more, so that its head
// and body leave in one send; each read and write waits at most the
// server's timeouts. The peer's and the socket's own address are asked
// once per connection. A request's head is read
// under its own bounds (beginHead): it must be complete by its deadline
// and within kMaxHead bytes, and the library is handed no byte beyond
// either; the head ends at its empty line. Owned by the one task that
// serves the connection; the socket is shut down and closed with it.
// `waiting` is the connection's slot in OpenConnections: since when it
// waits for a head, 0 while a request is handled.
class Connection final : public httplib::Stream {
 public:
  struct Timeouts {
    std::chrono::microseconds read, write;
  };
  Connection(sock::Socket s, Timeouts t, std::atomic<int64_t>& waiting)
      : sock_(std::move(s)), t_(t), waiting_(waiting) {}
  ~Connection() override { sock::shutdown(sock_.get(), true); }
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  bool is_readable() const override { return off_ < buf_.size() || readable_ || ready(sock::kIn, t_.read); }
  bool is_writable() const override { return ready(sock::kOut, t_.write); }

  ssize_t read(char* p, size_t n) override {
    if (off_ == buf_.size()) {
      if (ssize_t got = fill(); got <= 0) return got;
    }
    size_t k = std::min(n, buf_.size() - off_);
    if (inHead_) {
      if ((k = headBytes(k)) == 0) return -1;
    } else if (bodyLeft_ > 0 && bodyLeft_ != kChunkedBody && (bodyLeft_ -= std::min(k, bodyLeft_)) == 0) {
      waiting_.store(0);
    }
    std::memcpy(p, buf_.data() + off_, k);
    off_ += k;
    if (off_ == buf_.size()) {
      buf_.clear();
      off_ = 0;
    }
    return static_cast<ssize_t>(k);
  }

  // Nothing the library writes goes out once a head was cut off: the
  // server's own refusal (refuseHead) is the reply then. The bytes are
  // gathered; what does not fit goes out at once, after what was gathered.
  ssize_t write(const char* p, size_t n) override {
    if (refusal_ != 0 || writeFailed_) return -1;
    if (bodyLeft_ != 0) {  // the reply has begun: the request is handled
      bodyLeft_ = 0;
      waiting_.store(0);
    }
    if (out_.size() + n > kReplyBuffer) {
      if (!flush()) return -1;
      if (n > kReplyBuffer) return sendAll(std::string_view(p, n)) ? static_cast<ssize_t>(n) : -1;
    }
    out_.append(p, n);
    return static_cast<ssize_t>(n);
  }

  // Sends what the library has written and not yet sent; false when the
  // connection cannot take it (then it is to be closed).
  bool flush() {
    if (out_.empty() || writeFailed_) return !writeFailed_;
    bool sent = sendAll(out_);
    out_.clear();
    if (out_.capacity() > kReplyBuffer) out_.shrink_to_fit();
    return sent;
  }

  // The next request's head begins: it must be complete within kHeadTimeout
  // from now and within kMaxHead bytes; its body, whatever its length,
  // within kBodyTimeout of the head's end. The connection counts as waiting
  // for its request (OpenConnections) until the body it declares is in or
  // the reply begins.
  void beginHead() {
    inHead_ = true;
    scanner_ = {};
    head_.clear();
    bodyLeft_ = 0;
    bodyLate_ = false;
    headLeft_ = kMaxHead;
    headDeadline_ = Clock::now() + kHeadTimeout;
    refusal_ = 0;
    waiting_.store(steadyNanos());
  }
  // Why the head of the request begun last was cut off: 408 (too slow),
  // 431 (too long), or 0.
  int headRefusal() const { return refusal_; }
  // Whether the body of the request begun last came too slowly (the
  // handler saw only its beginning; the connection is to be closed).
  bool bodyLate() const { return bodyLate_; }
  // Answers a head that was cut off with 408 or 431 and the security
  // headers (its Host was not read, so there is none to check); the
  // connection is to be closed then.
  void refuseHead() {
    std::string r = refusal_ == 408 ? closingReply("408 Request Timeout", "request head too slow\n")
                                    : closingReply("431 Request Header Fields Too Large", "request head too large\n");
    if (ready(sock::kOut, t_.write)) [[maybe_unused]] long w = sock::send(sock_.get(), r);
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    if (!peer_) peer_ = address(&sock::peerAddress);
    ip = peer_->ip;
    port = peer_->port;
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    if (!local_) local_ = address(&sock::localAddress);
    ip = local_->ip;
    port = local_->port;
  }
  socket_t socket() const override { return static_cast<socket_t>(sock_.get()); }

  // Waits up to `idle` (and no later than the head's deadline) for the
  // next request to begin; false when none came or `serving` turned false
  // meanwhile (checked every 100 ms).
  // A socket found readable here is read next without asking again.
  bool awaitRequest(std::chrono::milliseconds idle, const std::function<bool()>& serving) {
    auto deadline = std::min(Clock::now() + idle, headDeadline_);
    while (serving()) {
      if (off_ < buf_.size()) return true;
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return false;
      int n = sock::poll(sock_.get(), sock::kIn, std::min<std::chrono::milliseconds>(left, std::chrono::milliseconds(100)));
      if (n < 0) return false;
      if (n > 0) return readable_ = true;
    }
    return false;
  }

  // Reads up to the end of the method of the request that begins here and,
  // when it is a method HTTP allows but the library cannot parse, puts
  // "GET" in its place for the library to read the rest. Returns the method
  // as sent when it was replaced, else an empty text.
  std::string standInForMethod() {
    for (;;) {
      std::string_view head = std::string_view(buf_).substr(off_);
      auto method = requestMethod(head);
      if (method) {
        if (method->empty() || libraryParses(*method)) return {};
        std::string sent(*method);
        buf_.replace(off_, sent.size(), "GET");
        return sent;
      }
      if (head.size() >= kMethodLookahead || fill() <= 0) return {};
    }
  }

 private:
  // Replies up to this size are sent whole, in one send.
  static constexpr size_t kReplyBuffer = 32 * 1024;

  struct Address {
    std::string ip;
    int port = -1;
  };
  Address address(bool (*of)(sock::Native, std::string&, int&)) const {
    Address a;
    if (!of(sock_.get(), a.ip, a.port)) a = {};
    return a;
  }

  bool ready(short events, std::chrono::microseconds wait) const {
    return sock::poll(sock_.get(), events, std::chrono::ceil<std::chrono::milliseconds>(wait)) > 0;
  }

  // Sends `data` whole, each part once the socket can take it within the
  // write timeout; false (and no more writes) when it cannot.
  bool sendAll(std::string_view data) {
    while (!data.empty() && !writeFailed_) {
      long n = ready(sock::kOut, t_.write) ? sock::send(sock_.get(), data) : -1;
      if (n <= 0) writeFailed_ = true;
      else data.remove_prefix(static_cast<size_t>(n));
    }
    return !writeFailed_;
  }

  // How many of the next `k` buffered bytes go to the library while a head
  // is read: up to the head's end (which ends the head) and no more than
  // its limit allows; 0 (and 431) once the limit is used up.
  size_t headBytes(size_t k) {
    if (headLeft_ == 0) {
      refusal_ = 431;
      return 0;
    }
    k = scanner_.take(std::string_view(buf_).substr(off_, std::min(k, headLeft_)));
    headLeft_ -= k;
    head_.append(buf_, off_, k);
    if (scanner_.ended()) {
      inHead_ = false;
      bodyLeft_ = declaredBody(head_);
      bodyDeadline_ = Clock::now() + kBodyTimeout;
      if (bodyLeft_ == 0) waiting_.store(0);
    }
    return k;
  }

  // Appends what arrives within the read timeout (within the head's
  // deadline while a head is read): the bytes read, 0 at the end of the
  // stream, -1 on timeout or error.
  ssize_t fill() {
    // The reply so far goes out before waiting for the peer, which may wait
    // for it (100 Continue).
    if (!flush()) return -1;
    auto wait = t_.read;
    if (inHead_) {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(headDeadline_ - Clock::now());
      if (left.count() <= 0) {
        refusal_ = 408;
        return -1;
      }
      wait = std::min(wait, left);
    } else {
      auto left = std::chrono::duration_cast<std::chrono::microseconds>(bodyDeadline_ - Clock::now());
      if (left.count() <= 0) {
        bodyLate_ = true;
        return -1;
      }
      wait = std::min(wait, left);
    }
    if (!std::exchange(readable_, false) && !ready(sock::kIn, wait)) {
      if (inHead_ && Clock::now() >= headDeadline_) refusal_ = 408;
      if (!inHead_ && Clock::now() >= bodyDeadline_) bodyLate_ = true;
      return -1;
    }
    char b[4096];
    long n = sock::recv(sock_.get(), b);
    if (n > 0) buf_.append(b, static_cast<size_t>(n));
    return n;
  }

  sock::Socket sock_;
  Timeouts t_;
  std::atomic<int64_t>& waiting_;
  std::string buf_;  // read, not yet taken from offset off_ on
  size_t off_ = 0;
  bool readable_ = false;  // awaitRequest found the socket readable; nothing read since
  std::string out_;        // written by the library, not yet sent
  bool writeFailed_ = false;
  mutable std::optional<Address> peer_, local_;
  // The head under way: where it ends, its bytes still allowed, its
  // deadline, and why it was cut off (0: it was not).
  bool inHead_ = false;
  HeadScanner scanner_;
  size_t headLeft_ = 0;
  Clock::time_point headDeadline_ = Clock::time_point::max();
  int refusal_ = 0;
  // The request's head as read (at most kMaxHead bytes), the bytes of the
  // body it declares that have not been read (kChunkedBody: until the reply),
  // and by when they must have come.
  std::string head_;
  size_t bodyLeft_ = 0;
  Clock::time_point bodyDeadline_ = Clock::time_point::max();
  bool bodyLate_ = false;
};

// The reply for a connection no task can take, written on the accepting
// thread without reading the request: 503, then the connection closes.
// What the client sent meanwhile is read away for up to `linger` first, so
// that the close does not reset the connection before the reply is read.
void refuseBusy(const sock::Socket& conn, std::chrono::milliseconds linger) {
  std::string r = closingReply("503 Service Unavailable", "busy\n", "Retry-After: 1\r\n");
  [[maybe_unused]] long w = sock::send(conn.get(), r, true);
  sock::shutdown(conn.get(), false);
  auto deadline = std::chrono::steady_clock::now() + linger;
  char b[4096];
  for (int round = 0; round < 16; round++) {  // 64 KiB at most
    auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (sock::poll(conn.get(), sock::kIn, left) <= 0) return;
    if (sock::recv(conn.get(), b, true) <= 0) return;
  }
}

// The library's accept loop hands every new connection to a task queue;
// this one runs the hand-over at once on the accepting thread, where the
// server's process_and_close_socket passes the connection to its
// ConnectionTasks.
class HandOver final : public httplib::TaskQueue {
 public:
  void enqueue(std::function<void()> fn) override { fn(); }
  void shutdown() override {}
};

}  // namespace

// ---------------------------------------------------------------- helpers

std::string newToken() {
  unsigned char b[16];
  sys::secureRandom(b);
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


std::optional<std::string_view> requestMethod(std::string_view head) {
  // HTTP's token characters, in ASCII whatever the locale.
  auto tchar = [](char c) {
    char lower = static_cast<char>(c | 0x20);
    return (c >= '0' && c <= '9') || (lower >= 'a' && lower <= 'z') ||
           std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
  };
  for (size_t i = 0; i < head.size(); i++) {
    if (head[i] == ' ') return head.substr(0, i);
    if (!tchar(head[i])) return std::string_view();
  }
  return std::nullopt;
}

size_t HeadScanner::take(std::string_view bytes) {
  if (ended_) return 0;
  for (size_t i = 0; i < bytes.size(); i++) {
    char c = bytes[i];
    if (c == '\n') {
      if (lineEmpty_) {
        ended_ = true;
        return i + 1;
      }
      lineEmpty_ = true;
    } else if (c != '\r') {
      lineEmpty_ = false;
    }
  }
  return bytes.size();
}

size_t declaredBody(std::string_view head) {
  auto named = [](std::string_view line, std::string_view name) {
    if (line.size() <= name.size() || line[name.size()] != ':') return false;
    for (size_t i = 0; i < name.size(); i++) {
      char c = line[i];
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
      if (c != name[i]) return false;
    }
    return true;
  };
  size_t body = 0;
  for (size_t at = head.find('\n'); at != std::string_view::npos && at + 1 < head.size();) {
    size_t end = head.find('\n', at + 1);
    std::string_view line = head.substr(at + 1, end == std::string_view::npos ? std::string_view::npos : end - at - 1);
    if (named(line, "transfer-encoding")) return kChunkedBody;
    if (named(line, "content-length")) {
      std::string_view v = line.substr(15);
      while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
      size_t n = 0;
      auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
      // The largest length stands apart from the mark of a chunked body
      // (either is far beyond what a handler takes).
      if (ec == std::errc()) body = std::min(n, kChunkedBody - 1);
    }
    at = end;
  }
  return body;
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

void writeJSONText(httplib::Response& res, int status, std::string text) {
  text += '\n';
  res.status = status;
  res.body = std::move(text);  // moved in, where set_content would copy
  res.headers.erase("Content-Type");
  res.set_header("Content-Type", "application/json");
}

void writeJSON(httplib::Response& res, int status, const json& v) { writeJSONText(res, status, dumpJSON(v)); }

void writeJSON(httplib::Response& res, int status, const ojson& v) { writeJSONText(res, status, dumpJSON(v)); }

std::string errText(const Error& e) {
  std::string t = apiErrType(e);
  if (!t.empty()) return t;
  return redact(e.message());
}

void writeErr(httplib::Response& res, const Error& e) {
  writeJSON(res, 400, json{{"error", errText(e)}, {"ok", false}});
}

std::string_view setupPage() { return std::string_view(kSetupPageHTML, kSetupPageHTMLSize); }

SetupToken loadSetupToken(const std::string& dataDir) {
  const std::string path = joinPath(dataDir, "setup-token");
  auto hex = [](std::string_view t) {
    return t.size() == 32 && std::all_of(t.begin(), t.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
  };
  if (auto kept = readPrivateFile(path, 32); kept && hex(*kept)) return {std::move(*kept), ""};
  // None, or one not to trust: a new one replaces it (never through a link).
  SetupToken t{newToken(), ""};
  if (auto st = writeFileDurably(path, t.token); !st) t.problem = st.error().message();
  return t;
}

Result<std::string> writeOpener(const std::string& dataDir, const std::string& address) {
  const std::string path = joinPath(dataDir, "open-setup.html");
  std::string a = address;  // only [0-9a-z:/.#=] in our addresses; nothing to escape
  std::string html = "<!doctype html><meta charset=\"utf-8\"><title>Nadrel Bridge</title>"
                     "<meta http-equiv=\"refresh\" content=\"0;url=" + a + "\">"
                     "<a href=\"" + a + "\">Nadrel Bridge</a>\n";
  if (auto st = writeFileDurably(path, html); !st) return fail(st.error());
  return path;
}

// ---------------------------------------------------------------- server

// The library's server with the connections in our hands: the library
// accepts and parses, our ConnectionTasks run the connections and our loop
// serves each one's requests (see serveConnection).
class Server : public httplib::Server {
 public:
  explicit Server(const UIHooks& hooks) : tasks_(hooks, [this](Accepted conn) { serveConnection(std::move(conn)); }) {}

  // The library listens with a backlog of 5, which drops connections under
  // a burst (a browser opens several at once); this lets Listen widen it.
  socket_t listeningSocket() const { return svr_sock_; }
  // Ends the connection tasks once the accept loop has returned.
  void stopTasks() { tasks_.shutdown(); }
  // The socket of the connection that carried `req` (OpenConnections::connection).
  sock::Native connectionOf(const httplib::Request& req) const {
    return open_.connection(req.remote_addr, req.remote_port);
  }
  // The bound port, which the Host header must name (set once by Listen,
  // before serving).
  void setPort(int port) { port_ = port; }

 private:
  // Runs on the accepting thread (HandOver): the connection gets a place
  // among the open ones and goes to a task, or gets 503 when every place is
  // inside a request or no task can take it.
  bool process_and_close_socket(socket_t sock) override {
    Accepted conn{sock::Socket(static_cast<sock::Native>(sock)), {}};
    try {
      conn.ticket = open_.admit(sock);
      if (!conn.ticket) {
        notice("every setup page connection is inside a request; new ones get 503 for now");
        refuseBusy(conn.sock, std::chrono::milliseconds(0));
        return true;
      }
      if (uint64_t d = open_.displaced(); d != displacedSeen_) {
        displacedSeen_ = d;
        notice("setup page connections that sent no request in time are closed to make room for new ones "
               "(is a program on this computer holding the setup port's connections?)");
      }
      if (auto st = tasks_.take(conn); !st) {
        logf("setup page: connection refused with 503: {}", st.error().message());
        refuseBusy(conn.sock, std::chrono::milliseconds(100));
      }
    } catch (const std::exception& e) {
      logf("setup page: connection dropped: {}", e.what());
    }
    return true;
  }

  // A log line about a flood, at most once a minute (accepting thread only).
  void notice(std::string_view what) {
    auto now = Clock::now();
    if (noticed_ != Clock::time_point() && now - noticed_ < std::chrono::minutes(1)) return;
    noticed_ = now;
    logf("setup page: {}", what);
  }

  // A connection's requests, one after the other, as the library's own
  // loop does, with these differences: reads are buffered across requests;
  // each request's head is read under the head limits (Connection), and one
  // cut off by them ends the connection with 408 or 431; a request whose method the library cannot parse
  // reaches the gate under its own name (the library reads a stand-in, the
  // method is put back before routing) and ends the connection, since its
  // body is not read; so does a request the library could not read at all,
  // and one with a foreign Host.
  void serveConnection(Accepted accepted) {
    using std::chrono::microseconds, std::chrono::seconds;
    Connection conn(std::move(accepted.sock),
                    {seconds(read_timeout_sec_) + microseconds(read_timeout_usec_),
                     seconds(write_timeout_sec_) + microseconds(write_timeout_usec_)},
                    accepted.ticket.waitingSince());
    // Declared after conn: the place is given up before the socket closes.
    OpenConnections::Ticket place = std::move(accepted.ticket);
    auto serving = [this] { return svr_sock_ != INVALID_SOCKET; };
    for (size_t left = keep_alive_max_count_; left > 0; left--) {
      conn.beginHead();
      auto idle = left == keep_alive_max_count_ ? std::chrono::milliseconds(kHeadTimeout)
                                                : std::chrono::milliseconds(kIdleTimeout);
      if (!conn.awaitRequest(idle, serving)) return;
      std::string method = conn.standInForMethod();
      bool last = left == 1 || !method.empty();
      bool closed = false, read = false, foreign = false;
      bool ok = process_request(conn, last, closed, [&](httplib::Request& req) {
        read = true;
        if (!method.empty()) req.method = method;
        // A page that is not ours (DNS rebinding) gets its refusal and the
        // connection closes: it holds no place among the open ones.
        if ((foreign = !hostPasses(req, port_))) {
          req.headers.erase("Connection");
          req.headers.emplace("Connection", "close");
        }
      });
      if (conn.headRefusal() != 0) return conn.refuseHead();
      bool sent = conn.flush();
      // A request the library could not read (it answered 400, 414 or 416
      // on its own) leaves nothing to trust behind it on the connection.
      if (!sent || !ok || closed || last || !read || foreign || conn.bodyLate()) return;
    }
  }

  int port_ = 0;
  OpenConnections open_;
  ConnectionTasks tasks_;
  // Accepting thread only.
  Clock::time_point noticed_{};
  uint64_t displacedSeen_ = 0;
};

struct UI::Impl {
  explicit Impl(const UIHooks& hooks) : srv(hooks) {}
  Server srv;
  std::atomic<bool> stopping{false};
  Mutex mu;
  std::condition_variable cv;
  bool serving NB_GUARDED_BY(mu) = false;  // Serve is running
};

UI::UI(Manager& m, int port, UIHooks hooks, std::string token)
    : m_(m), hooks_(std::move(hooks)), port_(port), token_(token.empty() ? newToken() : std::move(token)),
      page_(setupPage()) {
  if (!hooks_.startThread) hooks_.startThread = [](std::function<void()> fn) { return std::thread(std::move(fn)); };
}

UI::~UI() { Shutdown(); }

std::unique_ptr<UI> NewUI(Manager& m, int port, UIHooks hooks, std::string token) {
  return std::make_unique<UI>(m, port, std::move(hooks), std::move(token));
}

std::string UI::URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

std::string UI::PageAddress() const { return URL() + "#token=" + token_; }

sock::Native UI::connectionOf(const httplib::Request& req) const {
  return impl_ ? impl_->srv.connectionOf(req) : sock::kNone;
}

bool UI::tokenPasses(const httplib::Request& req) const {
  std::string got = req.has_header("X-Bridge-Token") ? req.get_header_value("X-Bridge-Token") : std::string();
  return tokenEqual(got, token_);
}

Status UI::Listen() {
  if (impl_) return fail(Error::msg("already listening"));
  auto impl = std::make_unique<Impl>(hooks_);
  auto& srv = impl->srv;
  // The library's default would add SO_REUSEPORT, which lets a second
  // bridge bind the same port; only address reuse after TIME_WAIT is wanted.
  srv.set_socket_options([](socket_t s) { sock::setListenerReuse(static_cast<sock::Native>(s)); });
  srv.set_address_family(AF_INET);
  // Replies go out in two writes (head, body): without this, Nagle's
  // algorithm and the peer's delayed ACK add 40 ms to every request.
  srv.set_tcp_nodelay(true);
  errno = 0;
  int got = -1;  // the library leaves the reason of a failure in the socket error
  if (port_ == 0) {
    got = srv.bind_to_any_port("127.0.0.1");
    if (got <= 0) got = -1;
  } else {
    got = srv.bind_to_port("127.0.0.1", port_) ? port_ : -1;
  }
  if (got < 0) {
    int e = sock::lastError();
    return fail(errorf("listen tcp 127.0.0.1:{}: {}", port_, e ? sock::errorText(e) : "cannot bind"));
  }
  port_ = got;
  srv.setPort(got);
  ::listen(srv.listeningSocket(), SOMAXCONN);
  impl_ = std::move(impl);
  return {};
}

Status UI::Serve() {
  if (!impl_) return fail(Error::msg("setup server: Listen was not called"));
  auto& srv = impl_->srv;
  srv.new_task_queue = [] { return new HandOver(); };
  // 10 s for each read and write once a request's head is in; the head
  // itself and the wait between requests have their own limits
  // (kHeadTimeout, kIdleTimeout in serveConnection).
  srv.set_read_timeout(10, 0);
  srv.set_write_timeout(10, 0);
  srv.set_keep_alive_max_count(1000);  // the library's default closes after 5 requests
  srv.set_payload_max_length(kDrainLimit);
  // On every reply, the library's own ones included; the refusal of a
  // foreign Host takes them off again.
  httplib::Headers secured;
  for (const auto& [name, value] : kSecurityHeaders) secured.emplace(name, value);
  srv.set_default_headers(std::move(secured));

  // The gate: Host, then the token for every method but GET. Changes with
  // a body pass it after their body has been read (bounded), so that a
  // refused request leaves the connection usable; all others pass it
  // before anything else.
  auto gate = [this](const httplib::Request& req, httplib::Response& res) {
    if (!hostPasses(req, port_)) {
      refuseHost(res);
      return false;
    }
    if (req.method != "GET" && !tokenPasses(req)) {
      forbidden(res);
      return false;
    }
    return true;
  };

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
                                           &UI::restoreCamera, &UI::editCamera, &UI::retryCamera,
                                           &UI::snapshot};
    static_assert(std::size(handlers) == std::size(kRoutes));
    Call c{req, res, m.ref, body};
    (this->*handlers[m.route])(c);
  };
  // Every request without a body is answered here, whatever its method.
  srv.set_pre_routing_handler([gate, dispatch](const httplib::Request& req, httplib::Response& res) {
    if (hasBody(req)) return httplib::Server::HandlerResponse::Unhandled;
    if (gate(req, res)) dispatch(req, res, std::string());
    return httplib::Server::HandlerResponse::Handled;
  });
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
  // Every change with a body reaches our own router, which answers 404 and 405.
  const std::string kAny = "[\\s\\S]*";
  srv.Post(kAny, withBody);
  srv.Put(kAny, withBody);
  srv.Patch(kAny, withBody);
  srv.Delete(kAny, withBody);
  // Replies the library makes on its own (a request it cannot read, a bad
  // Range header) come here with no body yet; ours always have one. When
  // the library has read headers (it adds REMOTE_ADDR to every request
  // whose head it got through) and they name no acceptable Host, the reply
  // becomes the gate's refusal. A request line it could not read has no
  // headers to check.
  srv.set_error_handler(httplib::Server::HandlerWithResponse(
      [this](const httplib::Request& req, httplib::Response& res) {
        if (!res.body.empty() || req.headers.empty() || hostPasses(req, port_))
          return httplib::Server::HandlerResponse::Unhandled;
        refuseHost(res);
        return httplib::Server::HandlerResponse::Handled;
      }));
  // A handler that throws: 500, logged; the server goes on.
  srv.set_exception_handler([this](const httplib::Request& req, httplib::Response& res, std::exception_ptr ep) {
    std::string what = "unknown error";
    try {
      if (ep) std::rethrow_exception(ep);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    logf("setup page: {} {} failed: {}", req.method, req.path, redact(what));
    res.headers.erase("Content-Type");
    res.headers.erase("Allow");
    if (!hostPasses(req, port_)) return refuseHost(res);
    writeJSON(res, 500, json{{"error", "internal error"}, {"ok", false}});
  });

  {
    MutexLock lk(impl_->mu);
    if (impl_->stopping) return {};
    impl_->serving = true;
  }
  // Returns once stopped; then the connection tasks end.
  bool ok = false;
  try {
    ok = srv.listen_after_bind();
  } catch (const std::exception& e) {
    logf("setup page: the server stopped on an error: {}", e.what());
  }
  srv.stopTasks();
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
