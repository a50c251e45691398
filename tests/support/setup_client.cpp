/*
 * Speaks HTTP/1.1 to the setup server through plain loopback sockets and runs that server inside
 * the test process. Request text passes through dial, sendAll and recvSome, and parseReply turns
 * the bytes that come back into a Reply; a failed connection or an incomplete head shows as status
 * 0. Bridge puts configuration, Manager and UI together in that order, serves on a thread of its
 * own and reaches that thread over TCP. The Manager's hooks answer probes and scans with fixed or
 * preset results.
 */
#include "setup_client.h"

#include <cctype>

#include "api.h"
#include "flags.h"
#include "pipeline_guard.h"

using namespace std::chrono_literals;

namespace nbtest {

namespace {

constexpr uint32_t kLoopback = 0x7F000001;

}  // namespace

nb::sock::Socket dial(int port) {
  nb::sock::Socket c = nb::sock::tcp();
  if (!c) return {};
  int r = nb::sock::connectStart(c.get(), kLoopback, static_cast<uint16_t>(port));
  if (r < 0) return {};
  // A connection under way (1) turns writable when the attempt ends, whether it worked or not, so
  // the pending socket error has to tell a refusal from success.
  if (r == 1 && (nb::sock::poll(c.get(), nb::sock::kOut, 10s) != 1 || nb::sock::pendingError(c.get()) != 0)) return {};
  return c;
}

// Gives up silently when the connection fails or takes nothing for 10 s; the caller notices only
// by the reply that stays away.
void sendAll(const nb::sock::Socket& c, std::string_view s) {
  while (!s.empty()) {
    if (nb::sock::poll(c.get(), nb::sock::kOut, 10s) != 1) return;
    long n = nb::sock::send(c.get(), s);
    if (n <= 0) return;
    s.remove_prefix(static_cast<size_t>(n));
  }
}

long recvSome(const nb::sock::Socket& c, std::span<char> buf, int wait) {
  if (nb::sock::poll(c.get(), nb::sock::kIn, std::chrono::seconds(wait)) != 1) return -1;
  return nb::sock::recv(c.get(), buf);
}

std::string roundTrip(int port, std::string_view request, int wait) {
  nb::sock::Socket c = dial(port);
  if (!c) return {};
  sendAll(c, request);
  std::string got;
  char buf[16384];
  // Ends at the server's close (0) or after `wait` seconds of silence (-1) and keeps what came
  // before either, so a connection the server holds open costs the whole wait.
  for (long n; (n = recvSome(c, buf, wait)) > 0;) got.append(buf, static_cast<size_t>(n));
  return got;
}

Reply parseReply(const std::string& raw) {
  Reply r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  std::string head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  size_t eol = head.find("\r\n");
  std::string status = head.substr(0, eol);
  // "HTTP/1.1 " is 9 characters long, so "HTTP/1.1 200 OK" gives 200; a status line under 12
  // characters leaves status 0.
  if (status.size() >= 12) r.status = std::stoi(status.substr(9, 3));
  size_t pos = eol == std::string::npos ? head.size() : eol + 2;
  while (pos < head.size()) {
    size_t e = head.find("\r\n", pos);
    if (e == std::string::npos) e = head.size();
    std::string line = head.substr(pos, e - pos);
    size_t c = line.find(':');
    if (c != std::string::npos) {
      std::string k = line.substr(0, c);
      for (auto& ch : k) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      std::string v = line.substr(c + 1);
      while (!v.empty() && v.front() == ' ') v.erase(0, 1);
      r.headers.emplace(k, v);
    }
    pos = e + 2;
  }
  // Drops bytes after the announced length; a body that came up short stays short without an
  // error.
  if (r.has("content-length")) r.body = r.body.substr(0, std::stoul(r.header("content-length")));
  return r;
}

Reply raw(int port, const std::string& method, const std::string& path, const std::string& host,
          std::vector<std::pair<std::string, std::string>> headers, const std::string& body, bool withBody) {
  std::string req = method + " " + path + " HTTP/1.1\r\n";
  if (!host.empty()) req += "Host: " + host + "\r\n";
  for (auto& [k, v] : headers) req += k + ": " + v + "\r\n";
  // `withBody` makes an empty body go out with "Content-Length: 0" rather than with no length at
  // all.
  if (withBody || !body.empty()) req += "Content-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n";
  // Asks the server to close after the reply, which is what ends roundTrip's reading before its
  // wait runs out.
  req += "Connection: close\r\n\r\n" + body;
  return parseReply(roundTrip(port, req));
}

Reply Conn::ask(std::string_view request) {
  sendAll(c_, request);
  for (;;) {
    size_t end = buf_.find("\r\n\r\n");
    if (end != std::string::npos) {
      // The head alone is parsed first to learn the body's length. With the blank line found at 96
      // and a length of 20, the reply is complete at 96 + 4 + 20 = 120 bytes; bytes beyond that
      // stay in buf_ for the next call.
      Reply head = parseReply(buf_.substr(0, end + 4));
      size_t len = head.has("content-length") ? std::stoul(head.header("content-length")) : 0;
      if (buf_.size() >= end + 4 + len) {
        Reply r = parseReply(buf_.substr(0, end + 4 + len));
        buf_.erase(0, end + 4 + len);
        return r;
      }
    }
    char b[16384];
    long n = recvSome(c_, b, wait_);
    // Status 0 stands for no reply. A part already read stays in buf_, so a later ask may return
    // this late reply instead of its own.
    if (n <= 0) return {};
    buf_.append(b, static_cast<size_t>(n));
  }
}

const char* const kCSP =
    "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src 'self' data: blob:; "
    "frame-ancestors 'none'";

void expectSecured(const Reply& r) {
  EXPECT_EQ(r.header("cache-control"), "no-store");
  EXPECT_EQ(r.header("x-frame-options"), "DENY");
  EXPECT_EQ(r.header("content-security-policy"), kCSP);
  // header() gives only the first value, so a second copy is caught by the count alone.
  EXPECT_EQ(r.headers.count("x-frame-options"), 1u);
}

void expectHostRefused(const Reply& r) {
  EXPECT_EQ(r.status, 403);
  EXPECT_EQ(r.body, "forbidden\n");
  EXPECT_FALSE(r.has("cache-control"));
  EXPECT_FALSE(r.has("x-frame-options"));
  EXPECT_FALSE(r.has("content-security-policy"));
}

void expectError(const Reply& r, const std::string& code) {
  EXPECT_EQ(r.status, 400) << r.body;
  EXPECT_EQ(r.header("content-type"), "application/json");
  EXPECT_EQ(r.body, nb::json({{"error", code}, {"ok", false}}).dump() + "\n");
}

size_t replies(std::string_view raw) {
  size_t n = 0;
  for (size_t i = raw.find("HTTP/1.1 "); i != std::string_view::npos; i = raw.find("HTTP/1.1 ", i + 1))
    if (i == 0 || raw.substr(i - 2, 2) == "\r\n") n++;
  return n;
}

bool waitFor(std::chrono::seconds limit, const std::function<bool()>& cond) {
  for (auto end = nb::Clock::now() + limit; nb::Clock::now() < end; std::this_thread::sleep_for(100ms))
    if (cond()) return true;
  // A last look after the deadline: it counts a condition met during the final sleep, and checks
  // once even with a limit of 0.
  return cond();
}

nb::json bodyJSON(const Reply& r) { return nb::json::parse(r.body, nullptr, false); }

Bridge::Bridge(bool paired, nb::UIHooks uiHooks) {
  using namespace nb;
  cfg_ = std::make_shared<Config>(LoadConfig(pathText(dir_.path()), sim_.baseURL()).value());
  ManagerHooks hooks;
  hooks.probe = [this](const Ctx& ctx, const std::string& url) -> Result<StreamInfo> {
    // The running camera's own detection loop probes its address too;
    // only the others count as probes asked for by a request.
    if (url.find("@127.0.0.1:8554/live") == std::string::npos) probes_++;
    // Words in the URL choose the outcome, and the first match wins. This error repeats the whole
    // URL, with any password in it.
    if (url.find("leak") != std::string::npos) return fail(errorf("cannot open {}: 401 Unauthorized", url));
    if (url.find("auth") != std::string::npos) return failCode("camera_auth");
    if (url.find("throw") != std::string::npos) throw std::runtime_error("probe broke");
    if (url.find("slow") != std::string::npos) {
      // Blocks until the context is cancelled or times out, then reports that as the probe's
      // error.
      ctx->wait();
      return fail(ctx->err().error());
    }
    return StreamInfo{.Codec = "h264", .Width = 1280, .Height = 720, .FPS = 15};
  };
  hooks.discover = [this](const Ctx&, Clock::duration) {  // never the real network
    std::lock_guard lk(foundMu_);
    // An empty list means not set, so setFound({}) brings the default device back rather than a
    // scan that finds nothing.
    if (!found_.empty()) return found_;
    return std::vector<Found>{Found{.Key = "127.0.0.2", .IP = "127.0.0.2", .ONVIF = false, .RTSP = true}};
  };
  hooks.streamGuard = loopbackStreamsOnly;  // workers never open a made-up address
  m_ = std::make_unique<Manager>(cfg_, NewAPI(cloudBase(cfg_->API)), nullptr, "no model", hooks);
  ui_ = NewUI(*m_, 0, std::move(uiHooks));
  // Must come before the thread starts and before pair(), which needs the port; a request sent
  // before Serve runs waits in the listen queue.
  EXPECT_TRUE(ui_->Listen().has_value());
  serving_ = std::thread([this] { served_ = ui_->Serve(); });
  if (paired) pair();
}

Bridge::~Bridge() {
  // The join relies on Shutdown making Serve return, and served_ may be read only after it. The
  // Manager stops last because the UI works on a reference to it.
  ui_->Shutdown();
  if (serving_.joinable()) serving_.join();
  m_->Shutdown();
}

void Bridge::pair() {
  auto r = post("/api/pair", nb::json{{"code", sim_.pairingCode()}}.dump());
  // A failed ASSERT leaves only this function: the constructor and the test go on with an unpaired
  // bridge.
  ASSERT_EQ(r.status, 200) << r.body;
}

const std::string& Bridge::token() {
  if (token_.empty()) {
    std::string a = ui_->PageAddress();
    // Skips the 7 characters of "#token=", so an address ending in "#token=abc" gives "abc".
    token_ = a.substr(a.find("#token=") + 7);
  }
  return token_;
}

Reply Bridge::post(const std::string& path, const std::string& body, const std::string& method) {
  return raw(port(), method, path, host(), {{"X-Bridge-Token", token()}}, body, true);
}

Reply Bridge::get(const std::string& path) { return raw(port(), "GET", path, host()); }

nb::json Bridge::state() { return bodyJSON(get("/api/state")); }

void Bridge::scan() {
  ASSERT_EQ(post("/api/scan", "").status, 200);
  // Waits while scanned_at is 0, for 500 rounds of 10 ms: at least 5 s, plus the time the state
  // requests take.
  for (int i = 0; i < 500 && state()["scanned_at"] == 0; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_NE(state()["scanned_at"], 0);
}

void Bridge::setFound(std::vector<nb::Found> found) {
  std::lock_guard lk(foundMu_);
  found_ = std::move(found);
}

}  // namespace nbtest
