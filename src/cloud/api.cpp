#include "api.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>

#include <curl/curl.h>

#include "jsonx.h"
#include "thread_annotations.h"

#ifndef NB_VERSION
#define NB_VERSION "0.1.1"
#endif

namespace nb {

std::string apiUserAgent() { return "NadrelBridge/" NB_VERSION; }

Clock::duration cloudInterval(int seconds) {
  if (seconds >= 5 && seconds <= 120) return std::chrono::seconds(seconds);
  return std::chrono::seconds(20);
}

// ---- Reply decoding ----------------------------------------------------------

namespace {

// Parses `body` and hands the top-level object to `read`; the record name
// appears in error messages.
Status decodeWith(std::string_view body, const char* what, const std::function<void(JSONFields&)>& read) {
  if (body.empty()) return fail(errorf("decode {}: empty reply", what));
  auto j = parseJSON(body);
  if (!j) return fail(Error::wrapPrefix(fmt::format("decode {}: ", what), j.error()));
  if (!j->is_object()) return fail(errorf("decode {}: reply is not a JSON object", what));
  JSONFields f(*j, what);
  read(f);
  return f.status();
}

void readSettings(JSONFields& f, Settings& s) {
  f.texts("detect", s.Detect).number("sensitivity", s.Sensitivity).text("mode", s.Mode);
  f.objects("zones", [&](JSONFields& z) {
    Zone zone;
    z.number("X", zone.X).number("Y", zone.Y).number("W", zone.W).number("H", zone.H);
    if (!z.ok()) f.setError(z.status().error());
    s.Zones.push_back(zone);
  });
}

}  // namespace

Status decodeReply(std::string_view body, ClaimResult& out) {
  return decodeWith(body, "claim reply", [&](JSONFields& f) {
    f.text("bridge_id", out.BridgeID).text("credential", out.Credential).text("name", out.Name);
  });
}

Status decodeReply(std::string_view body, BridgeBeat& out) {
  return decodeWith(body, "bridge heartbeat reply", [&](JSONFields& f) {
    f.text("name", out.Name)
        .integer("interval_seconds", out.IntervalSeconds)
        .boolean("armed", out.Armed)
        .text("plan", out.Plan)
        .integer("max_devices", out.MaxDevices)
        .integer("used_devices", out.UsedDevices);
    f.objects("cameras", [&](JSONFields& c) {
      BridgeCamera cam;
      c.text("id", cam.ID).text("name", cam.Name).text("ref", cam.Ref);
      if (!c.ok()) f.setError(c.status().error());
      out.Cameras.push_back(std::move(cam));
    });
  });
}

Status decodeReply(std::string_view body, CameraReg& out) {
  return decodeWith(body, "camera registration reply", [&](JSONFields& f) {
    f.text("device_id", out.DeviceID).text("credential", out.Credential).text("name", out.Name);
  });
}

Status decodeReply(std::string_view body, DeviceBeat& out) {
  return decodeWith(body, "device heartbeat reply", [&](JSONFields& f) {
    f.text("name", out.Name)
        .integer("interval_seconds", out.IntervalSeconds)
        .boolean("armed", out.Armed)
        .text("plan", out.Plan);
    f.object("settings", [&](JSONFields& s) {
      readSettings(s, out.Settings);
      if (!s.ok()) f.setError(s.status().error());
    });
  });
}

Status decodeReply(std::string_view body, LiveToken& out) {
  return decodeWith(body, "live token reply", [&](JSONFields& f) {
    f.text("token", out.Token).text("url", out.URL).text("room", out.Room).integer("ttl_seconds", out.TTL);
  });
}

Status decodeReply(std::string_view body, EventResult& out) {
  return decodeWith(body, "event reply", [&](JSONFields& f) {
    f.text("event_id", out.EventID).boolean("stored", out.Stored).boolean("notified", out.Notified);
  });
}

Error decodeAPIError(int status, std::string_view body) {
  std::string type, detail;
  auto j = parseJSON(body);
  if (j && j->is_object()) {
    // Each member on its own: a wrong type in one keeps the other.
    std::string t, d;
    if (JSONFields(*j, "error").text("error_type", t).ok()) type = std::move(t);
    if (JSONFields(*j, "error").text("detail", d).ok()) detail = std::move(d);
  }
  return Error::api(status, std::move(type), std::move(detail));
}

// ---- Handles -------------------------------------------------------------------

namespace {

std::once_flag curlInitOnce;

struct Slist {
  curl_slist* p = nullptr;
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

// Header names and values must not smuggle in line breaks.
bool headerSafe(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos && s.find('\0') == std::string_view::npos; }

}  // namespace

// One multi handle with its easy handle: the multi handle owns the
// connection cache, so a connection opened by one request is reused by the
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

struct API::Pool {
  static constexpr size_t kKeep = 8;  // idle entries kept for reuse
  Mutex mu;
  std::vector<std::unique_ptr<Conn>> idle NB_GUARDED_BY(mu);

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

APIPtr NewAPI(std::string_view base) {
  std::call_once(curlInitOnce, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return APIPtr(new API(std::move(b)));
}

API::API(std::string base) : base_(std::move(base)), pool_(std::make_unique<Pool>()) {
  // Loopback never goes through a proxy; the environment's own exclusions stay.
  const char* np = std::getenv("NO_PROXY");
  if (!np || !*np) np = std::getenv("no_proxy");
  noProxy_ = np && *np ? std::string(np) : std::string();
  if (noProxy_ != "*") {
    if (!noProxy_.empty()) noProxy_ += ",";
    noProxy_ += "localhost,127.0.0.1,::1";
  }
}

API::~API() = default;

// ---- The request routine ---------------------------------------------------------

namespace {

struct Reply {
  std::string body;
  bool capped = false;  // stopped at kAPIMaxReply
};

size_t onBody(char* data, size_t size, size_t n, void* user) {
  auto* r = static_cast<Reply*>(user);
  size_t len = size * n;
  size_t room = kAPIMaxReply - r->body.size();
  if (len > room) {
    r->body.append(data, room);
    r->capped = true;
    return 0;  // ends the transfer; the rest is not read
  }
  r->body.append(data, len);
  return len;
}

// Discards curl's own progress meter.
int onProgress(void*, curl_off_t, curl_off_t, curl_off_t, curl_off_t) { return 0; }

}  // namespace

Status API::doRequest(const Ctx& ctx, std::string_view method, std::string_view path,
                      const std::vector<Header>& headers, std::string_view contentType,
                      std::string_view body, const ReplyDecoder& decode) {
  if (auto e = ctx->err(); !e) return fail(e.error());

  // Headers, later ones replacing earlier ones of the same name.
  std::vector<Header> hs;
  auto setHeader = [&](std::string name, std::string value) {
    for (auto& h : hs) {
      if (equalFoldASCII(h.first, name)) {
        h.second = std::move(value);
        return;
      }
    }
    hs.emplace_back(std::move(name), std::move(value));
  };
  if (!contentType.empty()) setHeader("Content-Type", std::string(contentType));
  setHeader("User-Agent", apiUserAgent());
  for (const auto& h : headers) setHeader(h.first, h.second);

  Slist list;
  bool haveCT = false, haveExpect = false;
  for (const auto& h : hs) {
    if (h.first.empty() || !headerSafe(h.first) || !headerSafe(h.second) ||
        h.first.find(':') != std::string::npos)
      return fail(errorf("invalid header {:?}", h.first));
    if (equalFoldASCII(h.first, "Content-Type")) haveCT = true;
    if (equalFoldASCII(h.first, "Expect")) haveExpect = true;
    // "Name;" is curl's way to send a header with an empty value.
    if (!list.add(h.second.empty() ? h.first + ";" : h.first + ": " + h.second)) return fail(errorf("out of memory"));
  }
  // curl would add a form Content-Type to a POST, and "Expect: 100-continue"
  // to a large one; neither belongs to this protocol.
  if (!haveCT) list.add("Content-Type:");
  if (!haveExpect) list.add("Expect:");

  std::string url = base_ + std::string(path);
  std::string m(method);
  if (!headerSafe(url) || !headerSafe(m) || m.find(' ') != std::string::npos) return fail(errorf("invalid request"));

  auto conn = pool_->take();
  if (!conn) return fail(errorf("{} {}: cannot create HTTP client", m, url));
  CURL* h = conn->easy;
  curl_easy_reset(h);

  Reply reply;
  char errbuf[CURL_ERROR_SIZE] = {0};
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, 30000L);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_NOPROXY, noProxy_.c_str());
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.p);
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, onBody);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &reply);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 1L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, onProgress);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  if (m == "POST") {
    curl_easy_setopt(h, CURLOPT_POST, 1L);
  } else if (m == "GET") {
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
  } else if (m == "HEAD") {
    curl_easy_setopt(h, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
  }
  if (!body.empty() || m == "POST") {
    if (m != "POST") {
      // A body with another method: send it like a POST under that name.
      curl_easy_setopt(h, CURLOPT_POST, 1L);
      curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, m.c_str());
    }
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.empty() ? "" : body.data());
  }

  // Run the transfer on the entry's multi handle, so that the end of the
  // context can wake the wait at once.
  CURLM* multi = conn->multi;
  CURLcode result = CURLE_OK;
  bool ended = false;
  curl_multi_add_handle(multi, h);
  {
    DoneCallback wake = ctx->onDone([multi] { curl_multi_wakeup(multi); });
    while (true) {
      if (ctx->done()) {
        ended = true;
        break;
      }
      int running = 0;
      CURLMcode mc = curl_multi_perform(multi, &running);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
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
      mc = curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
      if (mc != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        snprintf(errbuf, sizeof errbuf, "%s", curl_multi_strerror(mc));
        break;
      }
    }
    // `wake` unregisters here: after this the callback no longer runs.
  }
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, h);
  if (ended) {
    // The connection is in an unknown state: do not keep it.
    conn.reset();
    return fail(ctx->err().error());
  }
  pool_->give(std::move(conn));

  const bool gotHead = status >= 100;
  if (result != CURLE_OK) {
    bool readError = gotHead && (reply.capped || result == CURLE_WRITE_ERROR || result == CURLE_OPERATION_TIMEDOUT ||
                                 result == CURLE_RECV_ERROR || result == CURLE_PARTIAL_FILE ||
                                 result == CURLE_HTTP2_STREAM || result == CURLE_BAD_CONTENT_ENCODING);
    if (!readError) {
      std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
      return fail(errorf("{} {}: {}", m, url, why));
    }
    // A read error after the status line: the bytes read so far are used.
  }

  if (status < 300) {
    if (!decode) return {};
    auto st = decode(reply.body);
    if (!st) {
      if (result != CURLE_OK && !reply.capped) {
        std::string why = errbuf[0] ? std::string(errbuf) : std::string(curl_easy_strerror(result));
        return fail(Error::wrap(fmt::format("{} (reading reply: {})", st.error().message(), why), st.error()));
      }
      return st;
    }
    return {};
  }
  return fail(decodeAPIError(static_cast<int>(status), reply.body));
}

// ---- Operations ----------------------------------------------------------------------

template <class T>
Result<T> API::postJSON(const Ctx& ctx, std::string_view path, const std::vector<Header>& headers,
                        const std::string& body) {
  T out{};
  auto st = doRequest(ctx, "POST", path, headers, "application/json", body,
                      [&](std::string_view b) { return decodeReply(b, out); });
  if (!st) return fail(st.error());
  return out;
}

Result<ClaimResult> API::Claim(const Ctx& ctx, std::string_view code) {
  json req = {{"code", code}, {"platform", kAPIPlatform}, {"version", NB_VERSION}};
  return postJSON<ClaimResult>(ctx, "/api/halvo/bridge/claim", {}, dumpJSON(req));
}

Result<BridgeBeat> API::BridgeHeartbeat(const Ctx& ctx, std::string_view bridgeCred, int camerasFound) {
  json req = {{"cameras_found", camerasFound}, {"platform", kAPIPlatform}, {"version", NB_VERSION}};
  return postJSON<BridgeBeat>(ctx, "/api/halvo/bridge/heartbeat", {bridgeAuth(bridgeCred)}, dumpJSON(req));
}

Result<CameraReg> API::AddCamera(const Ctx& ctx, std::string_view bridgeCred, const CameraInfo& cam) {
  json req = {{"brand", cam.Brand}, {"model", cam.Model}, {"name", cam.Name}, {"ref", cam.Ref}};
  return postJSON<CameraReg>(ctx, "/api/halvo/bridge/cameras", {bridgeAuth(bridgeCred)}, dumpJSON(req));
}

Status API::RemoveCamera(const Ctx& ctx, std::string_view bridgeCred, std::string_view deviceID) {
  return doRequest(ctx, "DELETE", "/api/halvo/bridge/cameras/" + std::string(deviceID), {bridgeAuth(bridgeCred)}, "",
                   "", nullptr);
}

Result<DeviceBeat> API::DeviceHeartbeat(const Ctx& ctx, std::string_view deviceCred, bool cameraOn) {
  json req = {{"camera_on", cameraOn}};
  return postJSON<DeviceBeat>(ctx, "/api/halvo/device/heartbeat", {deviceAuth(deviceCred)}, dumpJSON(req));
}

Result<LiveToken> API::CameraToken(const Ctx& ctx, std::string_view deviceCred) {
  LiveToken out;
  auto st = doRequest(ctx, "POST", "/api/halvo/device/token", {deviceAuth(deviceCred)}, "", "",
                      [&](std::string_view b) { return decodeReply(b, out); });
  if (!st) return fail(st.error());
  return out;
}

Result<EventResult> API::PostEvent(const Ctx& ctx, std::string_view deviceCred, std::string_view kind,
                                   std::string_view label, double score, std::string_view snapshotB64) {
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  json req = {{"at", static_cast<int64_t>(now)},
              {"kind", kind},
              {"label", label},
              {"score", score},
              {"snapshot", snapshotB64}};
  return postJSON<EventResult>(ctx, "/api/halvo/device/event", {deviceAuth(deviceCred)}, dumpJSON(req));
}

Status API::PostClip(const Ctx& ctx, std::string_view deviceCred, std::string_view eventID, std::string_view mp4) {
  return doRequest(ctx, "POST", "/api/halvo/device/event/" + std::string(eventID) + "/clip", {deviceAuth(deviceCred)},
                   "video/mp4", mp4, nullptr);
}

}  // namespace nb
