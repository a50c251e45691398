// The setup API handlers: each decodes its body, checks what it can, calls
// one Manager or onboarding operation and answers with writeJSON/writeErr.
//
// Long handlers bound their work with a context that ends at their deadline
// or as soon as the client hangs up. The HTTP library offers no disconnect
// notice, so a small watcher waits on the request's own connection (the
// server keeps each connection's socket, UI::connectionOf) for the peer's
// hang-up (socket.h's waitHangUp) while the handler works, and cancels the
// context then; the handler cancels it on every exit.
#include <httplib.h>

#include <climits>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "brands.h"
#include "camera.h"
#include "config.h"
#include "fd.h"
#include "context.h"
#include "discover.h"
#include "log.h"
#include "manager.h"
#include "onvif.h"
#include "socket.h"
#include "text.h"
#include "url.h"
#include "ui.h"

namespace nb {

namespace {

using namespace std::chrono_literals;

// A request's context: ends at the deadline, when the client hangs up, or
// when the scope ends.
class RequestScope {
 public:
  // `sock`: the server's socket of the request's connection (kNone: none
  // to watch, only the deadline bounds the work).
  RequestScope(sock::Native sock, Clock::duration timeout, const UIHooks& hooks) {
    auto cc = withTimeout(background(), timeout);
    ctx_ = cc.ctx;
    cancel_ = cc.cancel;
    if (sock == sock::kNone) return;
    if (wake_.handle() == sock::kNone) return;
    try {
      watcher_ = hooks.startThread([this, sock] { watch(sock); });
    } catch (const std::exception& e) {
      logf("setup page: no hang-up watcher for a request, only its deadline bounds it: {}", e.what());
    }
  }
  ~RequestScope() {
    cancel_();
    if (watcher_.joinable()) {
      wake_.wake();
      watcher_.join();
    }
  }
  RequestScope(const RequestScope&) = delete;
  RequestScope& operator=(const RequestScope&) = delete;
  const Ctx& ctx() const { return ctx_; }

 private:
  // The watcher's entry: cancels on the peer's hang-up, ends on wake_.
  void watch(sock::Native sock) {
    try {
      if (sock::waitHangUp(sock, wake_)) cancel_();
    } catch (const std::exception& e) {
      logf("setup page: the hang-up watcher stopped: {}", e.what());
    }
  }

  Ctx ctx_;
  std::function<void()> cancel_;
  sock::Waker wake_;
  std::thread watcher_;  // joined before wake_ closes
};

void writeOK(httplib::Response& res) { writeJSON(res, 200, json{{"ok", true}}); }

void badRequest(httplib::Response& res) { writeErr(res, Error::code("bad_request")); }

// Decodes the body as one JSON object and reads its members with `read`.
bool decode(const std::string& body, const char* what, const std::function<void(JSONFields&)>& read) {
  auto j = readJSON(body);
  if (!j) return false;
  JSONFields f(*j, what);
  read(f);
  return f.ok();
}

// What the page is told of a failure: the cloud's type code or our own
// code as they are; anything else (a transport text, a time limit) as
// `fallback`, its own text going to the log only.
Error forPage(const Error& e, std::string_view what, std::string fallback) {
  if (!apiErrType(e).empty() || e.kind() == Error::Kind::Code) return e;
  logf("setup page: {}: {}", what, redact(e.message()));
  return Error::code(std::move(fallback));
}

}  // namespace

std::string cutChars(std::string_view s, size_t max) {
  size_t chars = 0;
  for (size_t i = 0; i < s.size(); i++) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte
    if (chars == max) return std::string(s.substr(0, i));
    chars++;
  }
  return std::string(s);
}

std::string brandDisplayName(std::string_view rowName) {
  size_t i = rowName.find(" /");
  return std::string(i == std::string_view::npos ? rowName : rowName.substr(0, i));
}

Result<CameraConfig> buildCameraConfig(const AddCameraRequest& r) {
  CameraConfig c;
  c.Name = trimSpace(r.name);
  c.Brand = r.brand;
  c.Model = r.model;
  c.Username = r.user;
  c.Password = r.pass;
  auto narrow = [](int64_t v) { return v < INT_MIN || v > INT_MAX ? 0 : static_cast<int>(v); };
  if (!r.mainURL.empty()) {
    auto main = BuildURLs("generic", "", 0, 0, r.mainURL);
    if (!main) return fail(main.error());
    c.MainURL = main->main;
    if (!r.subURL.empty()) {
      if (auto sub = BuildURLs("generic", "", 0, 0, r.subURL)) c.SubURL = sub->main;
    }
  } else {
    auto urls = BuildURLs(r.brandID, trimSpace(r.host), narrow(r.port), narrow(r.channel), r.customURL);
    if (!urls) return fail(urls.error());
    c.MainURL = urls->main;
    c.SubURL = urls->sub;
    if (const Brand* row = brandByID(r.brandID); row && r.brandID != "generic" && c.Brand.empty())
      c.Brand = brandDisplayName(row->Name);
    if (r.brandID == "generic" && c.Username.empty()) {
      UserInfo ui = splitUserInfo(r.customURL);
      if (ui.found) {
        c.Username = ui.user;
        c.Password = ui.password;
      }
    }
  }
  if (c.Name.empty()) {
    c.Name = "Camera " + hostOf(c.MainURL);
    if (r.channel > 1) c.Name += " #" + std::to_string(r.channel);
  }
  c.Name = cutChars(c.Name, 40);
  return c;
}

// ---------------------------------------------------------------- handlers

void UI::state(Call& c) { writeJSONText(c.res, 200, m_.State().toJSONText()); }

void UI::pair(Call& c) {
  std::string code;
  if (!decode(c.body, "pair request", [&](JSONFields& f) { f.text("code", code); })) return badRequest(c.res);
  RequestScope scope(connectionOf(c.req), 30s, hooks_);
  if (auto st = m_.Pair(scope.ctx(), code); !st)
    return writeErr(c.res, forPage(st.error(), "pairing", "cloud_unreachable"));
  writeOK(c.res);
}

void UI::unpair(Call& c) {
  RequestScope scope(connectionOf(c.req), 30s, hooks_);
  m_.Unpair(scope.ctx());
  writeOK(c.res);
}

void UI::scan(Call& c) {
  m_.Scan();
  writeOK(c.res);
}

// The ONVIF probe of the connect form. The page names a device of the last
// scan by its "key"; the address contacted is then the one discovery kept
// for it, checked again here. A bare "xaddr" is taken only when it passes
// the same rule with its own host as the device (a literal address, never
// loopback, link-local, multicast or unspecified), so that nothing that
// reaches this endpoint can aim the probe at the PC's own services.
void UI::probe(Call& c) {
  std::string key, xaddr, user, pass;
  bool ok = decode(c.body, "probe request", [&](JSONFields& f) {
    f.text("key", key).text("xaddr", xaddr).text("user", user).text("pass", pass);
  });
  if (!ok || key.empty() == xaddr.empty()) return badRequest(c.res);
  std::string deviceIP;
  if (!key.empty()) {
    auto dev = m_.FoundDevice(key);
    if (!dev) return writeErr(c.res, Error::code("device_unknown"));
    xaddr = dev->XAddr;
    deviceIP = dev->IP;
  } else {
    auto u = parseURL(xaddr);
    if (!xaddr.starts_with("http") || !u) return badRequest(c.res);
    deviceIP = u->host;
  }
  if (!xaddrOnDevice(xaddr, deviceIP)) return writeErr(c.res, Error::code("onvif_address_refused"));
  RequestScope scope(connectionOf(c.req), 40s, hooks_);
  auto r = ProbeONVIF(scope.ctx(), xaddr, user, pass);
  if (!r) {
    // The device's own error text stays here.
    return writeErr(c.res, Error::code(r.error().is(Error::code("onvif_auth")) ? "camera_auth" : "onvif_failed"));
  }
  ojson reply;  // keys in alphabetical order
  reply["brand"] = r->Brand;
  reply["channels"] = channelsJSON(r->Channels);
  reply["model"] = r->Model;
  reply["ok"] = true;
  writeJSON(c.res, 200, reply);
}

void UI::addCamera(Call& c) {
  AddCameraRequest r;
  bool ok = decode(c.body, "camera request", [&](JSONFields& f) {
    f.text("name", r.name)
        .text("brand", r.brand)
        .text("model", r.model)
        .text("main_url", r.mainURL)
        .text("sub_url", r.subURL)
        .text("brand_id", r.brandID)
        .text("host", r.host)
        .integer("port", r.port)
        .integer("channel", r.channel)
        .text("custom_url", r.customURL)
        .text("user", r.user)
        .text("pass", r.pass);
  });
  if (!ok) return badRequest(c.res);
  auto cfg = buildCameraConfig(r);
  if (!cfg) return writeErr(c.res, cfg.error());
  RequestScope scope(connectionOf(c.req), 45s, hooks_);
  auto info = m_.AddCamera(scope.ctx(), std::move(*cfg));
  if (!info) {
    const Error& e = info.error();
    return writeErr(c.res, forPage(e, "add camera", e.isContextEnd() ? "camera_timeout" : "camera_stream"));
  }
  ojson reply;
  reply["info"] = *info;
  reply["ok"] = true;
  writeJSON(c.res, 200, reply);
}

void UI::removeCamera(Call& c) {
  RequestScope scope(connectionOf(c.req), 30s, hooks_);
  if (auto st = m_.RemoveCamera(scope.ctx(), c.ref); !st) return writeErr(c.res, st.error());
  writeOK(c.res);
}

void UI::restoreCamera(Call& c) {
  if (auto st = m_.Restore(c.ref); !st) return writeErr(c.res, st.error());
  writeOK(c.res);
}

// A change of a camera: {"user", "pass", "main_url"}, each optional; a
// member left out keeps its setting (the page never has the password to
// send back). An address is checked and cleaned as in address mode.
void UI::editCamera(Call& c) {
  auto j = readJSON(c.body);
  if (!j || !j->is_object()) return badRequest(c.res);
  std::string user, pass, url;
  JSONFields f(*j, "camera change");
  f.text("user", user).text("pass", pass).text("main_url", url);
  if (!f.ok()) return badRequest(c.res);
  CameraEdit e;
  if (j->contains("user")) e.user = user;
  if (j->contains("pass")) e.pass = pass;
  if (j->contains("main_url")) {
    auto u = BuildURLs("generic", "", 0, 0, url);
    if (!u) return writeErr(c.res, u.error());
    e.mainURL = u->main;
  }
  if (auto st = m_.EditCamera(c.ref, e); !st) return writeErr(c.res, st.error());
  writeOK(c.res);
}

void UI::retryCamera(Call& c) {
  if (auto st = m_.RetryCamera(c.ref); !st) return writeErr(c.res, st.error());
  writeOK(c.res);
}

// The camera's latest preview as image/jpeg; 204 before it has one. A GET
// that needs the token, which the gate asks of changes only.
void UI::snapshot(Call& c) {
  if (!tokenPasses(c.req)) {
    c.res.status = 403;
    c.res.set_content("forbidden\n", "text/plain; charset=utf-8");
    return;
  }
  auto jpg = m_.Preview(c.ref);
  if (!jpg) return writeErr(c.res, jpg.error());
  if (!*jpg) {
    c.res.status = 204;
    return;
  }
  c.res.status = 200;
  c.res.set_content(**jpg, "image/jpeg");
}

}  // namespace nb
