// HTTP client engine (see http.h).
//
// Each exchange runs on the multi handle of its pool entry rather than with
// curl_easy_perform, so that the end of the context can wake the wait at
// once (curl_multi_wakeup from the context's callback).
#include "http.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <vector>

#include <curl/curl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "base64.h"
#include "thread_annotations.h"

namespace nb {

namespace {

std::once_flag curlInitOnce;

struct Slist {
  curl_slist* p = nullptr;
  Slist() = default;
  Slist(const Slist&) = delete;
  Slist& operator=(const Slist&) = delete;
  ~Slist() { curl_slist_free_all(p); }
  bool add(const std::string& line) {
    curl_slist* n = curl_slist_append(p, line.c_str());
    if (!n) return false;
    p = n;
    return true;
  }
};

bool equalFoldASCII(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           auto low = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
           return low(x) == low(y);
         });
}

// Header names and values, URLs and methods must not smuggle in line breaks.
bool lineSafe(std::string_view s) {
  return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == std::string_view::npos;
}

// One multi handle with its easy handle: the multi handle owns the
// connection cache, so a connection opened by one exchange is reused by the
// next one that takes the same entry.
struct Conn {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  Conn() : multi(curl_multi_init()), easy(curl_easy_init()) {}
  ~Conn() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;
  bool ok() const { return multi && easy; }
};

struct Sink {
  std::string body;
  size_t max = 0;
  bool capped = false;
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* s = static_cast<Sink*>(user);
  size_t len = size * n;
  size_t room = s->max - std::min(s->max, s->body.size());
  if (len > room) {
    s->body.append(data, room);
    s->capped = true;
    return 0;  // ends the transfer; the rest is not read
  }
  s->body.append(data, len);
  return len;
}

// Discards curl's own progress meter.
int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 0; }

// Errors after the status line that leave a usable start of the body.
bool bodyReadError(CURLcode c) {
  return c == CURLE_WRITE_ERROR || c == CURLE_OPERATION_TIMEDOUT || c == CURLE_RECV_ERROR ||
         c == CURLE_PARTIAL_FILE || c == CURLE_HTTP2_STREAM || c == CURLE_BAD_CONTENT_ENCODING;
}

bool httpsURL(std::string_view url) { return url.size() > 8 && equalFoldASCII(url.substr(0, 8), "https://"); }

// curl's pin text ("sha256//" + Base64 of the SHA-256 of the public key's
// DER form) of the peer certificate of the exchange just made on `h`, from
// curl's certificate report; empty when there is none.
std::string peerKeyPin(CURL* h) {
  curl_certinfo* ci = nullptr;
  if (curl_easy_getinfo(h, CURLINFO_CERTINFO, &ci) != CURLE_OK || !ci || ci->num_of_certs < 1) return {};
  for (curl_slist* e = ci->certinfo[0]; e; e = e->next) {
    std::string_view line(e->data);
    if (!line.starts_with("Cert:")) continue;
    line.remove_prefix(5);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new_mem_buf(line.data(), static_cast<int>(line.size())), &BIO_free);
    if (!bio) return {};
    std::unique_ptr<X509, decltype(&X509_free)> cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr), &X509_free);
    if (!cert) return {};
    unsigned char* der = nullptr;
    int len = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(cert.get()), &der);
    if (len <= 0) return {};
    std::unique_ptr<unsigned char, void (*)(unsigned char*)> owner(der, [](unsigned char* p) { OPENSSL_free(p); });
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int mdLen = 0;
    if (EVP_Digest(der, static_cast<size_t>(len), md, &mdLen, EVP_sha256(), nullptr) != 1) return {};
    return "sha256//" + base64Encode(std::string_view(reinterpret_cast<const char*>(md), mdLen));
  }
  return {};
}

}  // namespace

struct HTTPClient::Pool {
  static constexpr size_t kKeep = 8;  // idle entries kept for reuse
  Mutex mu;
  std::vector<std::unique_ptr<Conn>> idle NB_GUARDED_BY(mu);
  // PeerCheck::FirstKey: the pin of the first https peer's key; empty until then.
  std::string firstKey NB_GUARDED_BY(mu);

  std::string pinned() {
    MutexLock lk(mu);
    return firstKey;
  }
  // Keeps `pin` unless a key is kept already; gives the kept one.
  std::string keep(const std::string& pin) {
    MutexLock lk(mu);
    if (firstKey.empty()) firstKey = pin;
    return firstKey;
  }

  // An idle entry, or a new one; null when curl cannot make one.
  std::unique_ptr<Conn> take() {
    {
      MutexLock lk(mu);
      if (!idle.empty()) {
        auto c = std::move(idle.back());
        idle.pop_back();
        return c;
      }
    }
    auto c = std::make_unique<Conn>();
    if (!c->ok()) return nullptr;
    return c;
  }
  void give(std::unique_ptr<Conn> c) {
    MutexLock lk(mu);
    if (idle.size() < kKeep) idle.push_back(std::move(c));
  }
};

HTTPClient::HTTPClient(Options opt) : opt_(opt), pool_(std::make_unique<Pool>()) {
  std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (opt_.proxy == Proxy::Environment) {
    // Loopback never goes through a proxy; the environment's own exclusions stay.
    const char* np = std::getenv("NO_PROXY");
    if (!np || !*np) np = std::getenv("no_proxy");
    noProxy_ = np && *np ? std::string(np) : std::string();
    if (noProxy_ != "*") {
      if (!noProxy_.empty()) noProxy_ += ",";
      noProxy_ += "localhost,127.0.0.1,::1";
    }
  }
}

HTTPClient::~HTTPClient() = default;

Result<HTTPReply> HTTPClient::send(const Ctx& ctx, const HTTPRequest& req) {
  if (auto e = ctx->err(); !e) return fail(e.error());

  // Headers, later ones replacing earlier ones of the same name.
  std::vector<HTTPHeader> hs;
  for (const auto& h : req.headers) {
    auto same = std::find_if(hs.begin(), hs.end(), [&](const HTTPHeader& o) { return equalFoldASCII(o.first, h.first); });
    if (same != hs.end()) {
      same->second = h.second;
    } else {
      hs.push_back(h);
    }
  }
  Slist list;
  bool haveCT = false, haveExpect = false;
  for (const auto& h : hs) {
    if (h.first.empty() || !lineSafe(h.first) || !lineSafe(h.second) || h.first.find(':') != std::string::npos)
      return fail(errorf("invalid header {:?}", h.first));
    if (equalFoldASCII(h.first, "Content-Type")) haveCT = true;
    if (equalFoldASCII(h.first, "Expect")) haveExpect = true;
    // "Name;" is curl's way to send a header with an empty value.
    if (!list.add(h.second.empty() ? h.first + ";" : h.first + ": " + h.second)) return fail(errorf("out of memory"));
  }
  // curl would add a form Content-Type to a POST, and "Expect: 100-continue"
  // to a large one; neither belongs to the protocols spoken here.
  if (!haveCT) list.add("Content-Type:");
  if (!haveExpect) list.add("Expect:");

  std::string url(req.url), m(req.method);
  if (!lineSafe(url) || !lineSafe(m) || m.find(' ') != std::string::npos) return fail(errorf("invalid request"));

  HTTPReply reply;
  auto conn = pool_->take();
  if (!conn) {
    reply.failure = HTTPFailure::NoClient;
    return reply;
  }
  CURL* h = conn->easy;

  Sink sink{.max = opt_.maxReply};
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(opt_.limit.count()));
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  if (opt_.proxy == Proxy::Environment) {
    curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy_.c_str());
  } else {
    curl_easy_setopt(h, CURLOPT_PROXY, "");
  }
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.p);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &sink);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  const bool firstKey = opt_.peerCheck == PeerCheck::FirstKey && httpsURL(url);
  std::string pin;
  if (firstKey) {
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 0L);
    pin = pool_->pinned();
    if (!pin.empty()) {
      curl_easy_setopt(h, CURLOPT_PINNEDPUBLICKEY, pin.c_str());
    } else {
      curl_easy_setopt(h, CURLOPT_CERTINFO, 1L);
    }
  }
  std::string digestUser(req.digestUser), digestPassword(req.digestPassword);
  if (!digestUser.empty()) {
    curl_easy_setopt(h, CURLOPT_HTTPAUTH, static_cast<long>(CURLAUTH_DIGEST));
    curl_easy_setopt(h, CURLOPT_USERNAME, digestUser.c_str());
    curl_easy_setopt(h, CURLOPT_PASSWORD, digestPassword.c_str());  // curl keeps its own copy
  }
  OPENSSL_cleanse(digestPassword.data(), digestPassword.size());
  if (m == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (m == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (!req.body.empty() || m == "POST") {
    if (m != "POST") {
      // A body with another method: sent like a POST under that name.
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, req.body.empty() ? "" : req.body.data());
  }

  CURLM* multi = conn->multi;
  CURLcode result = CURLE_OK;
  bool engineFailed = false, ended = false;
  curl_multi_add_handle(multi, h);
  {
    DoneCallback wake = ctx->onDone([multi] { curl_multi_wakeup(multi); });
    auto engineFailure = [&](CURLMcode mc) {
      engineFailed = true;
      std::snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
    };
    while (true) {
      if (ctx->done()) {
        ended = true;
        break;
      }
      int running = 0;
      if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
        engineFailure(mc);
        break;
      }
      int left = 0;
      bool finished = false;
      while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
        if (msg->msg == CURLMSG_DONE && msg->easy_handle == h) {
          result = msg->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      if (CURLMcode mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr); mc != CURLM_OK) {
        engineFailure(mc);
        break;
      }
    }
    // `wake` unregisters here: after this the callback no longer runs.
  }
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &reply.status);
  long authAvail = 0;
  curl_easy_getinfo(h, CURLINFO_HTTPAUTH_AVAIL, &authAvail);
  reply.digestOffered = reply.status == 401 && (authAvail & CURLAUTH_DIGEST) != 0;
  // The first https peer of a FirstKey client: its key is kept for the next
  // exchanges; another exchange that got there first with another key wins.
  bool keyRefused = false;
  if (firstKey && pin.empty() && reply.status >= 100) {
    auto seen = peerKeyPin(h);
    keyRefused = seen.empty() || pool_->keep(seen) != seen;
  }
  curl_multi_remove_handle(multi, h);
  // Nothing of this exchange (buffers, header list) stays set on the handle.
  curl_easy_reset(h);
  if (ended) {
    // The connection is in an unknown state: it is not kept.
    conn.reset();
    return fail(ctx->err().error());
  }
  if (keyRefused) {
    // A connection to a peer this client does not trust is not kept either.
    conn.reset();
    HTTPReply refused;
    refused.failure = HTTPFailure::Transfer;
    refused.detail = "the peer's public key is not the one first met";
    return refused;
  }
  pool_->give(std::move(conn));

  reply.body = std::move(sink.body);
  reply.capped = sink.capped;
  auto words = [&] { return errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result)); };
  if (engineFailed) {
    reply.failure = HTTPFailure::Engine;
    reply.detail = errbuf;
  } else if (result != CURLE_OK && !reply.capped) {
    reply.failure = reply.status >= 100 && bodyReadError(result) ? HTTPFailure::BodyCut : HTTPFailure::Transfer;
    reply.detail = words();
  }
  return reply;
}

}  // namespace nb
