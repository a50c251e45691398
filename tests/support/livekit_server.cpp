/*
 * Runs the two child processes that live-view tests talk to, a media server and a Python
 * subscriber, and signs access tokens. The server object picks its ports once; start() then
 * launches the binary, sends its output to a log file and polls the port until a connection
 * succeeds, and restart() goes through the same steps on the same ports. The viewer object hands
 * its script a pipe, and a reader thread turns the lines into JSON. That thread shares lines_ and
 * eof_ with waitFor() and lines() under mu_, and signals changes through cv_.
 */
#include "livekit_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <fmt/format.h>

namespace nbtest {

using namespace std::chrono_literals;

namespace {

// Base64 with the URL alphabet and no '=' padding, as JWT parts need. Three bytes give four
// characters, a tail of one byte gives two, a tail of two gives three. For "M" (77), v is 77 <<
// 16, so the indexes are 19 and 16 and the result is "TQ". The uint8_t casts keep bytes above 127
// from going negative where char is signed.
std::string b64url(const std::string& in) {
  static const char* tbl = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    for (int k = 18; k >= 0; k -= 6) out += tbl[(v >> k) & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += tbl[(v >> 18) & 63];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
  }
  return out;
}

bool canConnect(int port) {
  int s = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  close(s);
  return ok;
}

nb::Fd openLog(const std::filesystem::path& p) {
  return nb::Fd(open(p.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600));
}

}  // namespace

std::string liveKitToken(const std::string& identity, const std::string& room, std::chrono::seconds ttl,
                         const std::string& key, const std::string& secret) {
  auto now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Validity begins 10 seconds in the past, so a verifier whose clock runs slightly behind still
  // accepts a fresh token.
  nlohmann::json claims = {
      {"iss", key},
      {"sub", identity},
      {"name", identity},
      {"nbf", now - 10},
      {"exp", now + ttl.count()},
      {"video", {{"roomJoin", true}, {"room", room}, {"canPublish", true}, {"canSubscribe", true}}},
  };
  std::string head = b64url(R"({"alg":"HS256","typ":"JWT"})");
  std::string body = b64url(claims.dump());
  std::string signing = head + "." + body;
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The MAC covers the encoded text, so the same string must be sent unchanged. Its 32 raw bytes
  // may include zeros, hence the explicit length below; they encode to 43 characters.
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signing.data()), signing.size(), mac, &len);
  return signing + "." + b64url(std::string(reinterpret_cast<char*>(mac), len));
}

int freeLoopbackPort(bool udp) {
  int s = socket(AF_INET, (udp ? SOCK_DGRAM : SOCK_STREAM) | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // Port 0 makes the kernel choose a free port, which getsockname then reads back.
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof(a));
  socklen_t l = sizeof(a);
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &l);
  close(s);
  return ntohs(a.sin_port);
}

// ---- LiveKitServer ------------------------------------------------------------

LiveKitServer::LiveKitServer() {
  port_ = freeLoopbackPort(false);
  udpPort_ = freeLoopbackPort(true);
  ok_ = start();
}

LiveKitServer::~LiveKitServer() { kill(); }

std::string LiveKitServer::url() const { return fmt::format("ws://127.0.0.1:{}", port_); }

bool LiveKitServer::start() {
  auto bin = sourceDir() / ".deps" / "bin" / "server";
  if (!std::filesystem::exists(bin)) {
    why_ = "livekit-server not installed (" + bin.string() + "); run scripts/setup.sh";
    return false;
  }
  std::string config = fmt::format(
      "port: {}\n"
      "bind_addresses: [127.0.0.1]\n"
      "rtc:\n"
      "  tcp_port: 0\n"
      "  udp_port: {}\n"
      "  use_external_ip: false\n"
      "  node_ip: 127.0.0.1\n"
      "  enable_loopback_candidate: true\n"
      "  ips:\n"
      "    includes: [127.0.0.1/32]\n"
      "keys:\n"
      "  devkey: secret\n"
      "logging:\n"
      "  level: info\n",
      port_, udpPort_);
  auto log = openLog(dir_ / "server.log");
  auto p = nb::sys::Process::start({.program = bin.string(),
                                    .args = {"--dev", "--config-body", config},
                                    .stdoutFd = log.get(),
                                    .stderrFd = log.get()});
  if (!p) {
    why_ = "livekit-server did not start: " + p.error().message();
    return false;
  }
  proc_ = std::move(*p);
  // Polls about every 50 ms for up to 15 seconds; a child that has already exited ends the wait
  // early.
  for (auto until = std::chrono::steady_clock::now() + 15s; std::chrono::steady_clock::now() < until;) {
    if (canConnect(port_)) return true;
    if (proc_.reaped()) break;
    std::this_thread::sleep_for(50ms);
  }
  why_ = "livekit-server did not come up: " + logText();
  return false;
}

void LiveKitServer::kill() {
  if (proc_.started()) {
    proc_.kill();
    proc_.wait();
  }
  // A fresh Process makes a second kill() do nothing, as when the destructor follows an explicit
  // call.
  proc_ = nb::sys::Process();
}

bool LiveKitServer::restart() {
  kill();
  // The freed port may be held for a moment by someone else: another test's
  // port probe, or a client's reconnect that the kernel gave the same port
  // as its own end (a loopback self-connect). Both let go quickly.
  for (int attempt = 0;; ++attempt) {
    ok_ = start();
    // Only a failure with this message in the log tail is retried: at most 21 starts, with 20
    // pauses of half a second between them.
    if (ok_ || attempt == 20 || logText().find("address already in use") == std::string::npos) return ok_;
    kill();
    std::this_thread::sleep_for(500ms);
  }
}

std::string LiveKitServer::logText() const {
  std::ifstream f(dir_ / "server.log");
  std::stringstream ss;
  ss << f.rdbuf();
  auto s = ss.str();
  return s.size() > 4000 ? s.substr(s.size() - 4000) : s;
}

// ---- LiveViewer ------------------------------------------------------------------

LiveViewer::LiveViewer(const std::string& url, const std::string& token, int seconds, bool clock) {
  auto py = sourceDir() / ".deps" / "venv" / "bin" / "python";
  auto script = sourceDir() / "tests" / "support" / "live_viewer.py";
  auto pipe = nb::sys::makePipe();
  if (!pipe || !std::filesystem::exists(py)) return;
  std::vector<std::string> args = {script.string(), url, token, std::to_string(seconds)};
  if (clock) args.push_back("--clock");
  auto p = nb::sys::Process::start({.program = py.string(),
                                    .args = args,
                                    .stdoutFd = pipe->write.get()});
  if (!p) return;
  proc_ = std::move(*p);
  // The parent must give up its write end, or read() would never report end of file after the
  // script exits and joining the reader would hang.
  pipe->write.reset();
  out_ = std::move(pipe->read);
  started_ = true;
  reader_ = std::thread([this] {
    std::string buf;
    char chunk[4096];
    for (;;) {
      ssize_t n = read(out_.get(), chunk, sizeof(chunk));
      if (n <= 0) break;
      buf.append(chunk, static_cast<size_t>(n));
      size_t nl;
      // One read may bring several lines or part of one, so the unfinished rest stays in buf for
      // the next chunk.
      while ((nl = buf.find('\n')) != std::string::npos) {
        auto line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        // With exceptions off, a line that isn't JSON comes back discarded; a throw here would
        // leave the thread and terminate the program.
        auto j = nlohmann::json::parse(line, nullptr, false);
        if (j.is_discarded()) continue;
        {
          std::lock_guard lk(mu_);
          lines_.push_back(std::move(j));
        }
        cv_.notify_all();
      }
    }
    {
      // Set under the lock so that waitFor() can't miss it between its check and its sleep.
      std::lock_guard lk(mu_);
      eof_ = true;
    }
    cv_.notify_all();
  });
}

LiveViewer::~LiveViewer() {
  // Killing comes first: it closes the script's end of the pipe, which lets the reader finish and
  // the join return.
  if (proc_.started()) proc_.kill();
  if (reader_.joinable()) reader_.join();
  if (proc_.started()) proc_.wait();
}

void LiveViewer::wait() {
  // Joining before reaping means every parsed line is in lines_ on return.
  if (reader_.joinable()) reader_.join();
  if (proc_.started()) proc_.wait();
}

// The predicate runs with mu_ held, so it must not call lines() on the same viewer. Each call
// starts again from the first line, and seen keeps it from testing a line twice.
bool LiveViewer::waitFor(const std::function<bool(const nlohmann::json&)>& pred, std::chrono::milliseconds limit) {
  std::unique_lock lk(mu_);
  size_t seen = 0;
  auto until = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (; seen < lines_.size(); ++seen)
      if (pred(lines_[seen])) return true;
    if (eof_) return false;
    if (cv_.wait_until(lk, until) == std::cv_status::timeout) {
      // Lines may have arrived while the lock was being retaken at the deadline, so they get a
      // last look.
      for (; seen < lines_.size(); ++seen)
        if (pred(lines_[seen])) return true;
      return false;
    }
  }
}

std::vector<nlohmann::json> LiveViewer::lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

}  // namespace nbtest
