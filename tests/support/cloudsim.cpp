/*
 * Runs an HTTP server inside the test process that answers as the cloud does for pairing, cameras,
 * events and clips. Each API request passes through Impl::serve, which records it, applies a
 * queued fault or delay, then calls a handler that checks the caller's credential and replies from
 * state in memory. One mutex guards that state, and the public methods take it themselves,
 * returning copies or running a callback under it. The constructor binds the port and starts the
 * server thread; the destructor must wake requests that are still being held before it can join
 * that thread.
 */
#include "cloudsim.h"

#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <map>
#include <mutex>
#include <random>
#include <thread>

#include <httplib.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "jsonx.h"

namespace nbtest {

using json = nlohmann::json;
using namespace std::chrono_literals;

const char* endpointName(Endpoint e) {
  switch (e) {
    case Endpoint::Claim: return "claim";
    case Endpoint::BridgeHeartbeat: return "bridge_heartbeat";
    case Endpoint::AddCamera: return "add_camera";
    case Endpoint::RemoveCamera: return "remove_camera";
    case Endpoint::DeviceHeartbeat: return "device_heartbeat";
    case Endpoint::CameraToken: return "camera_token";
    case Endpoint::PostEvent: return "post_event";
    case Endpoint::PostClip: return "post_clip";
  }
  // Reached only for a value outside the cases above. Leaving out a default label lets the
  // compiler warn when an enumerator has no case.
  return "?";
}

namespace {

// The sizes are compared first because std::equal reads as many characters from b as a has. The
// casts matter too: std::tolower is undefined for a negative char, which bytes above 127 can be.
bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}

// Strict standard Base64 (RFC 4648 section 4, padded).
std::optional<std::string> base64Decode(std::string_view s) {
  // Gives the six-bit value of a character, or -1 for anything outside the alphabet. '=' also
  // gives -1, so the loop below must deal with padding before it calls this.
  auto val = [](char c) -> int {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  };
  // Input without its padding is refused here. An empty string passes, skips the loop and decodes
  // to no bytes, so an event with an empty snapshot is accepted.
  if (s.size() % 4 != 0) return std::nullopt;
  std::string out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pad = 0;
    for (int k = 0; k < 4; k++) {
      char c = s[i + k];
      if (c == '=') {
        // Padding may stand only in the third and fourth places of the last group, so "A===" and
        // "QQ==QUJD" both fail.
        if (i + 4 != s.size() || k < 2) return std::nullopt;
        v[k] = 0;
        pad++;
      } else {
        // Once a '=' has been seen, only another '=' may follow, which refuses a group such as
        // "QQ=A".
        if (pad) return std::nullopt;
        v[k] = val(c);
        if (v[k] < 0) return std::nullopt;
      }
    }
    // Packs four six-bit values into 24 bits, then writes three bytes less one for each '='. For
    // "TWE=" the values are 19, 22, 4 and 0, so n is 0x4D6100; pad is 1, and the bytes 0x4D and
    // 0x61 come out as "Ma".
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out.push_back(char(n >> 16));
    if (pad < 2) out.push_back(char((n >> 8) & 0xff));
    if (pad < 1) out.push_back(char(n & 0xff));
  }
  return out;
}

// Shared by the device heartbeat reply and the state dump, so a renamed key changes what the
// bridge receives as well as what the admin API shows.
json settingsJSON(const nb::Settings& s) {
  json zones = json::array();
  for (const auto& z : s.Zones) zones.push_back({{"X", z.X}, {"Y", z.Y}, {"W", z.W}, {"H", z.H}});
  return {{"detect", s.Detect}, {"sensitivity", s.Sensitivity}, {"zones", zones}, {"mode", s.Mode}};
}

json bridgeJSON(const SimBridge& b) {
  return {{"id", b.id},          {"credential", b.credential},         {"name", b.name},
          {"revoked", b.revoked}, {"forgotten", b.forgotten},           {"last_cameras_found", b.lastCamerasFound},
          {"last_platform", b.lastPlatform}, {"last_version", b.lastVersion}};
}

json deviceJSON(const SimDevice& d) {
  return {{"id", d.id},
          {"credential", d.credential},
          {"bridge_id", d.bridgeID},
          {"ref", d.ref},
          {"name", d.name},
          {"brand", d.brand},
          {"model", d.model},
          {"listed", d.listed},
          {"revoked", d.revoked},
          {"forgotten", d.forgotten},
          {"armed", d.armed},
          {"plan", d.plan},
          {"interval_seconds", d.intervalSeconds},
          {"settings", settingsJSON(d.settings)},
          {"live", {{"token", d.live.Token}, {"url", d.live.URL}, {"room", d.live.Room}, {"ttl_seconds", d.live.TTL}}},
          {"heartbeats", d.heartbeats},
          {"last_camera_on", d.lastCameraOn}};
}

// Reads the members that the admin API may change in a device's or the
// account's detection settings.
bool readSettingsPatch(const json& j, nb::Settings& s, std::string& err) {
  // The plain members are read straight into s, so f starts from the present values. Errors gather
  // in f and are looked at once, at the end.
  nb::JSONFields f(j, "settings");
  f.texts("detect", s.Detect).number("sensitivity", s.Sensitivity).text("mode", s.Mode);
  // A patch with no zones member, or with null, keeps the zones already set.
  if (const json* z = nb::jsonMember(j, "zones"); z && !z->is_null()) {
    std::vector<nb::Zone> zones;
    f.objects("zones", [&](nb::JSONFields& zf) {
      nb::Zone zone;
      zf.number("x", zone.X).number("y", zone.Y).number("w", zone.W).number("h", zone.H);
      // zf belongs to one zone, so its error has to be handed to f, or a malformed zone would not
      // fail the patch.
      if (!zf.ok()) f.setError(zf.status().error());
      zones.push_back(zone);
    });
    // The new list replaces the old one as a whole, and only after everything has been read
    // without error.
    if (f.ok()) s.Zones = std::move(zones);
  }
  if (!f.ok()) {
    err = f.status().error().message();
    return false;
  }
  return true;
}

// JWT parts use the URL-safe alphabet, with '-' and '_' in place of '+' and '/', and carry no '='
// padding. This differs from the form base64Decode accepts, so the two are not a pair.
std::string base64URL(std::string_view in) {
  static const char* abc = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two bytes.
  for (; i + 2 < in.size(); i += 3) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += abc[n >> 18];
    out += abc[(n >> 12) & 63];
    out += abc[(n >> 6) & 63];
    out += abc[n & 63];
  }
  // One byte left over gives two characters and two bytes give three. For "M" (77), n is 0x4D0000,
  // whose top two six-bit groups are 19 and 16, so the output is "TQ".
  if (i + 1 == in.size()) {
    uint32_t n = uint8_t(in[i]) << 16;
    out += abc[n >> 18];
    out += abc[(n >> 12) & 63];
  } else if (i + 2 == in.size()) {
    uint32_t n = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += abc[n >> 18];
    out += abc[(n >> 12) & 63];
    out += abc[(n >> 6) & 63];
  }
  return out;
}

}  // namespace

std::string mintLiveKitToken(const std::string& key, const std::string& secret, const std::string& room,
                             const std::string& identity, int ttlSeconds, bool canPublish) {
  int64_t now = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
  // Times are whole seconds since the epoch, as JWT requires. Starting validity ten seconds in the
  // past lets a verifier with a slightly slow clock accept the token at once. A zero or negative
  // ttlSeconds still gives an expiry one second ahead.
  json claims = {{"iss", key},
                 {"sub", identity},
                 {"jti", identity},
                 {"nbf", now - 10},
                 {"exp", now + std::max(ttlSeconds, 1)},
                 {"video",
                  {{"room", room},
                   {"roomJoin", true},
                   {"canPublish", canPublish},
                   {"canSubscribe", true},
                   {"canPublishData", true}}}};
  // The signature covers the encoded header and payload joined by a dot, not the raw JSON, so this
  // exact string must be both signed and sent.
  std::string signingInput = base64URL(R"({"alg":"HS256","typ":"JWT"})") + "." + base64URL(claims.dump());
  unsigned char mac[EVP_MAX_MD_SIZE];
  unsigned int macLen = 0;
  HMAC(EVP_sha256(), secret.data(), static_cast<int>(secret.size()),
       reinterpret_cast<const unsigned char*>(signingInput.data()), signingInput.size(), mac, &macLen);
  // mac is sized for the largest digest, so only the macLen bytes that HMAC filled in (32 for
  // SHA-256) are encoded.
  return signingInput + "." + base64URL(std::string_view(reinterpret_cast<const char*>(mac), macLen));
}

// Returns the first match when a header is repeated. An absent header and an empty one both give
// "", so hasHeader is needed to tell them apart.
std::string SimRequest::header(std::string_view name) const {
  for (const auto& h : headers)
    if (equalFold(h.first, name)) return h.second;
  return "";
}

bool SimRequest::hasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(), [&](const auto& h) { return equalFold(h.first, name); });
}

// Exceptions are turned off, so a body that is not JSON gives a discarded value; check
// is_discarded() before using it.
json SimRequest::json() const { return json::parse(body, nullptr, false); }

// For this and the other makers, a positive times is the number of requests the fault is used on,
// and a negative one keeps it in place until clearFaults. CloudSim::fault ignores a fault whose
// times is zero.
Fault Fault::error(int status, std::string type, std::string detail, int times) {
  Fault f;
  f.kind = Kind::Error;
  f.status = status;
  f.type = std::move(type);
  f.detail = std::move(detail);
  f.times = times;
  return f;
}
Fault Fault::raw(int status, std::string body, std::string contentType, int times) {
  Fault f;
  f.kind = Kind::Raw;
  f.status = status;
  f.body = std::move(body);
  f.contentType = std::move(contentType);
  f.times = times;
  return f;
}
// The whole intended body is given here. serve announces its full length but sends only the first
// half, so the client sees a reply that breaks off.
Fault Fault::drop(std::string body, int times) {
  Fault f;
  f.kind = Kind::Drop;
  f.status = 200;
  f.body = std::move(body);
  f.times = times;
  return f;
}
// The request gets no answer until releaseHangs or shutdown, and then its connection is closed
// without the announced body.
Fault Fault::hang(int times) {
  Fault f;
  f.kind = Kind::Hang;
  f.times = times;
  return f;
}
// Waits as a hang does, but after releaseHangs the request is handled normally, against the state
// as it is by then.
Fault Fault::hold(int times) {
  Fault f;
  f.kind = Kind::Hold;
  f.times = times;
  return f;
}

// ---- Implementation -------------------------------------------------------------

struct CloudSim::Impl {
  CloudSimOptions opt;
  httplib::Server svr;
  std::thread th;
  int port = -1;

  // Guards the state declared below it. opt and port are set before the server thread starts and
  // are read without it. The mutex is not recursive, so code that already holds it must use these
  // helpers and not the public CloudSim methods, which would lock it again.
  mutable std::mutex mu;
  std::condition_variable cv;  // any change; hangs and delays wait on it too
  bool stopping = false;
  // A held request remembers this number when it starts waiting and goes on once the number
  // differs. A release therefore frees the requests waiting now and has no effect on later ones.
  uint64_t hangGen = 0;
  std::mt19937_64 rng{std::random_device{}()};
  // One counter serves bridges, devices and events, so a run may give br_1, dev_2, ev_3. Numbers
  // are not reused after a removal.
  uint64_t nextID = 1;

  SimAccount account;
  // Kept apart from codes because a claim erases the code from that list, while pairingCode must
  // still be able to return it.
  std::string firstCode;
  std::vector<std::string> codes;  // valid, unclaimed
  std::vector<SimBridge> bridges;
  std::vector<SimDevice> devices;
  std::vector<SimEvent> events;
  std::vector<SimClip> clips;
  std::vector<SimRequest> requests;
  std::map<Endpoint, std::deque<Fault>> faults;
  std::map<Endpoint, std::chrono::milliseconds> delays;
  std::map<std::pair<std::string, std::string>, std::chrono::steady_clock::time_point> lastEvent;  // device, kind

  // ---- helpers, called with mu held ----
  std::string randomText(std::string_view alphabet, size_t n) {
    // Both ends of this distribution are inclusive, hence the minus one. The alphabet must not be
    // empty, as the upper bound would wrap around.
    std::uniform_int_distribution<size_t> pick(0, alphabet.size() - 1);
    std::string s;
    for (size_t i = 0; i < n; i++) s += alphabet[pick(rng)];
    return s;
  }
  std::string newCode() { return randomText("ABCDEFGHIJKLMNOPQRSTUVWXYZ", 26); }
  std::string newSecret(std::string_view prefix) {
    return std::string(prefix) + randomText("0123456789abcdef", 32);
  }
  std::string newID(std::string_view prefix) { return fmt::format("{}{}", prefix, nextID++); }

  SimBridge* bridgeByID(const std::string& id) {
    // An empty id stands for the first bridge, which spares a test with a single bridge from
    // naming it. The pointer goes into the vector, so it is good only while mu is held and until a
    // bridge is added.
    if (id.empty()) return bridges.empty() ? nullptr : &bridges.front();
    for (auto& b : bridges)
      if (b.id == id) return &b;
    return nullptr;
  }
  SimDevice* deviceByID(const std::string& id) {
    for (auto& d : devices)
      if (d.id == id) return &d;
    return nullptr;
  }
  // Returns a copy of what it stored. A caller that wants to change the stored bridge has to look
  // it up again, as claim does.
  SimBridge makeBridge() {
    SimBridge b;
    b.id = newID("br_");
    b.credential = newSecret("bc_");
    b.name = account.bridgeName;
    bridges.push_back(b);
    return b;
  }
  SimDevice makeDevice(const std::string& bridgeID, const std::string& ref, const std::string& name,
                       const std::string& brand, const std::string& model) {
    // The device takes its own copy of the account's armed state, plan, interval, settings and
    // live details. Later account changes do not reach it by themselves; the admin account route
    // copies some of them over.
    SimDevice d;
    d.id = newID("dev_");
    d.credential = newSecret("dc_");
    d.bridgeID = bridgeID;
    d.ref = ref;
    // Counts the devices present, so with two stored an unnamed third becomes "Camera 3". The
    // number can come up again after a removal, so the name is not a key.
    d.name = name.empty() ? fmt::format("Camera {}", devices.size() + 1) : name;
    d.brand = brand;
    d.model = model;
    d.armed = account.armed;
    d.plan = account.plan;
    d.intervalSeconds = account.deviceInterval;
    d.settings = account.settings;
    // The room name is built from d.id, so the id must be assigned before this line.
    d.live = {.Token = newSecret("lt_"), .URL = account.liveURL, .Room = "cam-" + d.id, .TTL = account.liveTTL};
    devices.push_back(d);
    return d;
  }
  // Counts over all bridges, as the limit belongs to the account. A dropped or revoked device
  // frees its place, while a forgotten one still takes one up.
  size_t accountDevices() const {
    return std::count_if(devices.begin(), devices.end(), [](const SimDevice& d) { return d.listed && !d.revoked; });
  }

  // Drops the oldest records beyond opt.keep.
  void trim() {
    // Zero means that nothing is dropped.
    if (opt.keep == 0) return;
    auto cut = [&](auto& v) {
      // The oldest records are at the front: with keep at 100 and 103 records, the first three go.
      // Each list is cut by itself, so a clip sent for an event that has already been cut gets a
      // 404.
      if (v.size() > opt.keep) v.erase(v.begin(), v.begin() + static_cast<long>(v.size() - opt.keep));
    };
    cut(requests);
    cut(events);
    cut(clips);
  }

  // ---- replies ----
  static void reply(httplib::Response& res, int status, const json& body) {
    res.status = status;
    res.set_content(nb::dumpJSON(body), "application/json");
  }
  static void replyError(httplib::Response& res, int status, const std::string& type, const std::string& detail = "") {
    reply(res, status, json{{"detail", detail}, {"error_type", type}});
  }
  // Sends the status line, headers and the first `n` bytes of `body`,
  // then closes the connection.
  static void replyCut(httplib::Response& res, int status, std::string body, size_t n) {
    res.status = status;
    // The announced length is at least 1, so even an empty body leaves the client waiting for a
    // byte that never arrives. A ten-byte body with n = 5 is announced as ten bytes, and five are
    // sent.
    size_t len = std::max<size_t>(body.size(), 1);
    // The provider runs after the handler has returned, so it needs shared ownership of the text
    // and not a reference to a local.
    auto shared = std::make_shared<std::string>(std::move(body));
    res.set_content_provider(len, "application/json",
                             [shared, n](size_t offset, size_t, httplib::DataSink& sink) {
                               // Returning false makes httplib give up on the reply and close the
                               // connection, which is what cuts it short.
                               if (offset == 0 && n > 0) sink.write(shared->data(), std::min(n, shared->size()));
                               return false;
                             });
  }

  // Parses a JSON object body; on failure replies 400 bad_request.
  static std::optional<json> bodyObject(const httplib::Request& req, httplib::Response& res) {
    auto j = json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) {
      replyError(res, 400, "bad_request", "body is not a JSON object");
      return std::nullopt;
    }
    return j;
  }

  // Credential checks, mu held. Reply already written when null.
  SimBridge* authBridge(const httplib::Request& req, httplib::Response& res) {
    // A missing header reads as an empty string, and the search is skipped for it, so it ends in
    // the 401 below.
    std::string cred = req.get_header_value("X-Halvo-Bridge");
    SimBridge* b = nullptr;
    if (!cred.empty())
      for (auto& x : bridges)
        if (x.credential == cred) b = &x;
    // Tested before revoked, so a bridge with both flags gets 401 and not 403. The two replies are
    // kept distinct because they tell the bridge different things: unknown, or removed by its
    // owner.
    if (!b || b->forgotten) {
      replyError(res, 401, "bridge_unauthorized", "unknown bridge credential");
      return nullptr;
    }
    if (b->revoked) {
      replyError(res, 403, "bridge_revoked", "the bridge was removed by its owner");
      return nullptr;
    }
    return b;
  }
  SimDevice* authDevice(const httplib::Request& req, httplib::Response& res) {
    std::string cred = req.get_header_value("X-Halvo-Device");
    SimDevice* d = nullptr;
    if (!cred.empty())
      for (auto& x : devices)
        if (x.credential == cred) d = &x;
    // Same order as authBridge. Neither the listed flag nor the state of the device's bridge is
    // looked at, so a dropped camera, or one on a revoked bridge, can still use its own
    // credential.
    if (!d || d->forgotten) {
      replyError(res, 401, "device_unauthorized", "unknown device credential");
      return nullptr;
    }
    if (d->revoked) {
      replyError(res, 403, "device_revoked", "the camera was removed by its owner");
      return nullptr;
    }
    return d;
  }

  // ---- endpoints, mu held ----
  void claim(const httplib::Request& req, httplib::Response& res) {
    auto j = bodyObject(req, res);
    if (!j) return;
    std::string code;
    // A code that is missing or not a string stays empty and is answered as an invalid code, not
    // as a bad request.
    if (auto* c = nb::jsonMember(*j, "code"); c && c->is_string()) code = c->get<std::string>();
    auto it = std::find(codes.begin(), codes.end(), code);
    if (code.empty() || it == codes.end()) return replyError(res, 400, "pair_code_invalid", "unknown pairing code");
    // Each entry pays for one claim: a second claim with the same code fails unless it was issued
    // again.
    codes.erase(it);
    SimBridge b = makeBridge();
    // b is a copy, so the platform and version have to be written to the element in the vector.
    SimBridge* stored = bridgeByID(b.id);
    if (auto* p = nb::jsonMember(*j, "platform"); p && p->is_string()) stored->lastPlatform = p->get<std::string>();
    if (auto* v = nb::jsonMember(*j, "version"); v && v->is_string()) stored->lastVersion = v->get<std::string>();
    reply(res, 200, {{"bridge_id", b.id}, {"credential", b.credential}, {"name", b.name}});
  }

  void bridgeHeartbeat(const httplib::Request& req, httplib::Response& res) {
    SimBridge* b = authBridge(req, res);
    if (!b) return;
    auto j = bodyObject(req, res);
    if (!j) return;
    // Members that are missing or of another type are skipped, and the last reported value stays.
    if (auto* n = nb::jsonMember(*j, "cameras_found"); n && n->is_number_integer()) b->lastCamerasFound = n->get<int>();
    if (auto* p = nb::jsonMember(*j, "platform"); p && p->is_string()) b->lastPlatform = p->get<std::string>();
    if (auto* v = nb::jsonMember(*j, "version"); v && v->is_string()) b->lastVersion = v->get<std::string>();
    // Lists this bridge's cameras only, whereas used_devices below counts those of the whole
    // account.
    json cams = json::array();
    for (const auto& d : devices)
      if (d.bridgeID == b->id && d.listed && !d.revoked) cams.push_back({{"id", d.id}, {"name", d.name}, {"ref", d.ref}});
    reply(res, 200,
          {{"name", b->name},
           {"interval_seconds", account.bridgeInterval},
           {"armed", account.armed},
           {"plan", account.plan},
           {"max_devices", account.maxDevices},
           {"used_devices", accountDevices()},
           {"cameras", cams}});
  }

  void addCamera(const httplib::Request& req, httplib::Response& res) {
    SimBridge* b = authBridge(req, res);
    if (!b) return;
    auto j = bodyObject(req, res);
    if (!j) return;
    std::string ref, name, brand, model;
    nb::JSONFields f(*j, "camera");
    f.text("ref", ref).text("name", name).text("brand", brand).text("model", model);
    if (!f.ok()) return replyError(res, 400, "bad_request", f.status().error().message());
    // The cast keeps the comparison signed. With a limit of 4, the fifth camera is refused. The
    // ref is not looked up first, so posting the same camera twice makes two devices.
    if (static_cast<int>(accountDevices()) >= account.maxDevices)
      return replyError(res, 403, "device_limit", "the plan allows no more cameras");
    SimDevice d = makeDevice(b->id, ref, name, brand, model);
    reply(res, 200, {{"credential", d.credential}, {"device_id", d.id}, {"name", d.name}});
  }

  void removeCamera(const httplib::Request& req, httplib::Response& res, const std::string& id) {
    SimBridge* b = authBridge(req, res);
    if (!b) return;
    // Matching the bridge as well means that another bridge's camera gets the same 404 as one that
    // does not exist.
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const SimDevice& d) { return d.id == id && d.bridgeID == b->id; });
    if (it == devices.end()) return replyError(res, 404, "device_not_found", "no such camera");
    // The record is gone for good, so its credential now gets 401, where a device revoked by
    // revokeDevice gets 403. Its events and clips stay.
    devices.erase(it);
    res.status = 204;
  }

  void deviceHeartbeat(const httplib::Request& req, httplib::Response& res) {
    SimDevice* d = authDevice(req, res);
    if (!d) return;
    auto j = bodyObject(req, res);
    if (!j) return;
    // Counted only once the credential and the body have been accepted, so faulted or malformed
    // heartbeats do not show here.
    d->heartbeats++;
    if (auto* on = nb::jsonMember(*j, "camera_on"); on && on->is_boolean()) d->lastCameraOn = on->get<bool>();
    reply(res, 200,
          {{"name", d->name},
           {"interval_seconds", d->intervalSeconds},
           {"armed", d->armed},
           {"plan", d->plan},
           {"settings", settingsJSON(d->settings)}});
  }

  void cameraToken(const httplib::Request& req, httplib::Response& res) {
    SimDevice* d = authDevice(req, res);
    if (!d) return;
    // With both a key and a secret set, a signed token is made for each request, which a LiveKit
    // server using the same pair can verify. Otherwise the device's stored text is returned as it
    // is.
    if (!account.liveKitKey.empty() && !account.liveKitSecret.empty())
      return reply(res, 200,
                   {{"token", mintLiveKitToken(account.liveKitKey, account.liveKitSecret, d->live.Room,
                                               "bridge-" + d->id, d->live.TTL, true)},
                    {"url", d->live.URL},
                    {"room", d->live.Room},
                    {"ttl_seconds", d->live.TTL}});
    reply(res, 200,
          {{"token", d->live.Token}, {"url", d->live.URL}, {"room", d->live.Room}, {"ttl_seconds", d->live.TTL}});
  }

  void postEvent(const httplib::Request& req, httplib::Response& res) {
    SimDevice* d = authDevice(req, res);
    if (!d) return;
    auto j = bodyObject(req, res);
    if (!j) return;
    SimEvent ev;
    std::string snap;
    nb::JSONFields f(*j, "event");
    f.integer("at", ev.at).text("kind", ev.kind).text("label", ev.label).number("score", ev.score).text("snapshot", snap);
    if (!f.ok()) return replyError(res, 400, "bad_request", f.status().error().message());
    auto bytes = base64Decode(snap);
    if (!bytes) return replyError(res, 400, "bad_request", "snapshot is not Base64");
    auto now = std::chrono::steady_clock::now();
    auto key = std::make_pair(d->id, ev.kind);
    // The wait is kept per device and kind, and zero or less turns it off. A refused event does
    // not restart it: with 30 seconds set and events at 0, 20 and 35 seconds, the second gets 429
    // and the third is accepted.
    if (account.eventCooldownSeconds > 0) {
      auto it = lastEvent.find(key);
      if (it != lastEvent.end() && now - it->second < std::chrono::seconds(account.eventCooldownSeconds))
        return replyError(res, 429, "cooldown", "an event of this kind was stored moments ago");
    }
    // Set for each accepted event, even when the account does not store events or the wait is
    // switched off at the moment.
    lastEvent[key] = now;
    ev.deviceID = d->id;
    ev.snapshot = std::move(*bytes);
    ev.stored = account.storeEvents;
    // An event that is not stored keeps an empty id, yet it is still added to events so that a
    // test can see it arrived.
    if (ev.stored) ev.eventID = newID("ev_");
    bool notified = ev.stored && d->armed;
    events.push_back(ev);
    reply(res, 200, {{"event_id", ev.eventID}, {"notified", notified}, {"stored", ev.stored}});
  }

  void postClip(const httplib::Request& req, httplib::Response& res, const std::string& eventID) {
    SimDevice* d = authDevice(req, res);
    if (!d) return;
    // Events that were not stored have an empty id and must never match, so no clip can be
    // attached to them.
    auto it = std::find_if(events.begin(), events.end(),
                           [&](const SimEvent& e) { return !e.eventID.empty() && e.eventID == eventID; });
    // An event of another device is answered like an unknown one.
    if (it == events.end() || it->deviceID != d->id) return replyError(res, 404, "event_not_found", "no such event");
    clips.push_back({.eventID = eventID,
                     .deviceID = d->id,
                     .contentType = req.get_header_value("Content-Type"),
                     .bytes = req.body});
    res.status = 204;
  }

  // ---- dispatch ----
  void serve(Endpoint ep, const httplib::Request& req, httplib::Response& res, const std::string& arg) {
    SimRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    for (const auto& h : req.headers) {
      // httplib adds these itself; they were not sent by the client.
      if (h.first == "REMOTE_ADDR" || h.first == "REMOTE_PORT" || h.first == "LOCAL_ADDR" || h.first == "LOCAL_PORT")
        continue;
      r.headers.push_back(h);
    }
    r.body = req.body;
    r.remotePort = req.remote_port;
    r.endpoint = ep;
    r.at = std::chrono::steady_clock::now();
    if (opt.log) std::fprintf(stderr, "cloudsim: %s %s (%zu bytes)\n", req.method.c_str(), req.path.c_str(), req.body.size());

    // Held until the handler returns, so handlers run one at a time and may keep pointers into the
    // vectors. Only the waits below let go of it.
    std::unique_lock lk(mu);
    requests.push_back(std::move(r));
    trim();
    // The request is recorded and announced before any fault or delay, so a test can wait for its
    // arrival even while the reply is being held back.
    cv.notify_all();
    std::optional<Fault> f;
    if (auto it = faults.find(ep); it != faults.end() && !it->second.empty()) {
      Fault& front = it->second.front();
      // Copied, because pop_front may destroy the entry. With times at 2, the first request leaves
      // 1 and the second removes it; a negative count is never lowered.
      f = front;
      if (front.times > 0 && --front.times == 0) it->second.pop_front();
    }
    if (auto it = delays.find(ep); it != delays.end() && it->second.count() > 0) {
      auto until = std::chrono::steady_clock::now() + it->second;
      // The wait releases mu, so other requests go on meanwhile, and only shutdown ends it early.
      // The fault was already taken above, so it still applies after the delay, even if
      // clearFaults is called in between.
      cv.wait_until(lk, until, [&] { return stopping; });
    }
    if (f) {
      switch (f->kind) {
        case Fault::Kind::Error:
          return replyError(res, f->status, f->type, f->detail);
        case Fault::Kind::Raw:
          res.status = f->status;
          res.set_content(f->body, f->contentType);
          return;
        case Fault::Kind::Drop:
          return replyCut(res, f->status, f->body, f->body.size() / 2);
        case Fault::Kind::Hang: {
          // Read while mu is held, so a release cannot slip in unnoticed between this line and the
          // wait.
          uint64_t gen = hangGen;
          cv.wait(lk, [&] { return stopping || hangGen != gen; });
          return replyCut(res, 200, "", 0);
        }
        case Fault::Kind::Hold: {
          uint64_t gen = hangGen;
          cv.wait(lk, [&] { return stopping || hangGen != gen; });
          break;  // served below like any other request
        }
      }
    }
    // A request whose delay or hold was ended by shutdown is turned away here, before it can
    // change any state.
    if (stopping) return replyError(res, 503, "unavailable", "shutting down");
    switch (ep) {
      case Endpoint::Claim: claim(req, res); break;
      case Endpoint::BridgeHeartbeat: bridgeHeartbeat(req, res); break;
      case Endpoint::AddCamera: addCamera(req, res); break;
      case Endpoint::RemoveCamera: removeCamera(req, res, arg); break;
      case Endpoint::DeviceHeartbeat: deviceHeartbeat(req, res); break;
      case Endpoint::CameraToken: cameraToken(req, res); break;
      case Endpoint::PostEvent: postEvent(req, res); break;
      case Endpoint::PostClip: postClip(req, res, arg); break;
    }
    // Trims again because the handler may have added an event or a clip, then wakes those waiting
    // for one.
    trim();
    cv.notify_all();
  }

  // ---- admin API (standalone program) ----
  void admin(const httplib::Request& req, httplib::Response& res, CloudSim& sim) {
    // Runs without mu, since the CloudSim methods it calls take the lock themselves.
    const std::string& p = req.path;
    if (req.method == "GET" && p == "/sim/state") return reply(res, 200, sim.stateJSON());
    if (req.method != "POST") return replyError(res, 405, "method_not_allowed");
    // An empty body counts as {}, so actions that need no arguments can be posted without one.
    json j = req.body.empty() ? json::object() : json::parse(req.body, nullptr, false);
    if (j.is_discarded() || !j.is_object()) return replyError(res, 400, "bad_request", "body is not a JSON object");
    if (p == "/sim/code") {
      std::string code;
      if (auto* c = nb::jsonMember(j, "code"); c && c->is_string()) code = c->get<std::string>();
      return reply(res, 200, {{"code", sim.issueCode(code)}});
    }
    if (p == "/sim/account") {
      std::string err;
      bool ok = true;
      // The callback runs with mu held, so it must work on a alone and not call any method of sim.
      sim.updateAccount([&](SimAccount& a) {
        nb::JSONFields f(j, "account");
        int interval = a.bridgeInterval;
        f.text("plan", a.plan)
            .boolean("armed", a.armed)
            .integer("max_devices", a.maxDevices)
            .integer("interval_seconds", interval)
            .integer("device_interval_seconds", a.deviceInterval)
            .text("bridge_name", a.bridgeName)
            .text("live_url", a.liveURL)
            .boolean("store_events", a.storeEvents)
            .integer("event_cooldown_seconds", a.eventCooldownSeconds);
        a.bridgeInterval = interval;
        if (!f.ok()) ok = false, err = f.status().error().message();
        if (ok) ok = readSettingsPatch(j, a.settings, err);
      });
      if (!ok) return replyError(res, 400, "bad_request", err);
      // Plan, armed state, interval and settings apply to every device too.
      SimAccount a = sim.account();
      // Only the members named in the request are copied, so posting just "armed" leaves a plan
      // that was set on a single device alone.
      sim.updateDevices([&](SimDevice& d) {
        if (nb::jsonMember(j, "plan")) d.plan = a.plan;
        if (nb::jsonMember(j, "armed")) d.armed = a.armed;
        if (nb::jsonMember(j, "device_interval_seconds")) d.intervalSeconds = a.deviceInterval;
        std::string e;
        // The error is dropped because the same patch has already been read without error for the
        // account.
        readSettingsPatch(j, d.settings, e);
      });
      return reply(res, 200, sim.stateJSON());
    }
    static const std::string devPrefix = "/sim/devices/";
    if (p.rfind(devPrefix, 0) == 0) {
      std::string rest = p.substr(devPrefix.size());
      std::string id = rest, action;
      // For /sim/devices/dev_2/revoke this gives id "dev_2" and action "revoke". Without a second
      // slash the action stays empty, which means a patch of the device.
      if (auto slash = rest.find('/'); slash != std::string::npos) id = rest.substr(0, slash), action = rest.substr(slash + 1);
      bool found = false;
      if (action == "revoke") found = sim.revokeDevice(id);
      else if (action == "forget") found = sim.forgetDevice(id);
      else if (action == "drop") found = sim.dropCamera(id);
      else if (action.empty()) {
        std::string err;
        bool ok = true;
        found = sim.updateDevice(id, [&](SimDevice& d) {
          nb::JSONFields f(j, "device");
          f.text("plan", d.plan).boolean("armed", d.armed).integer("interval_seconds", d.intervalSeconds).text("name", d.name);
          f.object("live", [&](nb::JSONFields& l) {
            l.text("token", d.live.Token).text("url", d.live.URL).text("room", d.live.Room).integer("ttl_seconds", d.live.TTL);
            if (!l.ok()) f.setError(l.status().error());
          });
          if (!f.ok()) ok = false, err = f.status().error().message();
          if (ok) ok = readSettingsPatch(j, d.settings, err);
        });
        // For an unknown id the callback never runs and ok stays true, so that case falls through
        // to the 404 below.
        if (found && !ok) return replyError(res, 400, "bad_request", err);
      } else {
        return replyError(res, 404, "not_found");
      }
      if (!found) return replyError(res, 404, "device_not_found");
      return reply(res, 200, sim.stateJSON());
    }
    if (p == "/sim/bridge/revoke") return sim.revokeBridge(), reply(res, 200, sim.stateJSON());
    if (p == "/sim/bridge/forget") return sim.forgetBridge(), reply(res, 200, sim.stateJSON());
    if (p == "/sim/release") return sim.releaseHangs(), reply(res, 200, json::object());
    return replyError(res, 404, "not_found");
  }
};

CloudSim::CloudSim() : CloudSim(CloudSimOptions{}) {}

CloudSim::CloudSim(CloudSimOptions opt) : impl_(std::make_unique<Impl>()) {
  Impl& m = *impl_;
  m.opt = std::move(opt);
  m.account = m.opt.account;
  m.firstCode = m.opt.code.empty() ? m.newCode() : m.opt.code;
  m.codes.push_back(m.firstCode);

  auto& svr = m.svr;
  // A delayed or held request blocks its worker thread, so the pool is large enough for others to
  // be served meanwhile. The server takes ownership of the queue.
  svr.new_task_queue = [] { return new httplib::ThreadPool(64); };
  svr.set_keep_alive_timeout(1);  // a client that outlives the simulator delays its stop by this much
  // 64 shifted left by 20 bits is 67,108,864 bytes, or 64 MiB; httplib refuses a larger body
  // before the handler runs.
  svr.set_payload_max_length(64u << 20);
  svr.set_tcp_nodelay(true);

  auto route = [&](const char* method, const char* pattern, Endpoint ep) {
    auto h = [this, ep](const httplib::Request& req, httplib::Response& res) {
      // matches[0] is the whole path, and a second entry exists only for patterns with a group.
      // Routes without an id pass an empty arg.
      impl_->serve(ep, req, res, req.matches.size() > 1 ? req.matches[1].str() : std::string());
    };
    if (std::string_view(method) == "POST") svr.Post(pattern, h);
    else svr.Delete(pattern, h);
  };
  route("POST", "/api/halvo/bridge/claim", Endpoint::Claim);
  route("POST", "/api/halvo/bridge/heartbeat", Endpoint::BridgeHeartbeat);
  route("POST", "/api/halvo/bridge/cameras", Endpoint::AddCamera);
  route("DELETE", R"(/api/halvo/bridge/cameras/([^/]+))", Endpoint::RemoveCamera);
  route("POST", "/api/halvo/device/heartbeat", Endpoint::DeviceHeartbeat);
  route("POST", "/api/halvo/device/token", Endpoint::CameraToken);
  route("POST", "/api/halvo/device/event", Endpoint::PostEvent);
  route("POST", R"(/api/halvo/device/event/([^/]+)/clip)", Endpoint::PostClip);
  // httplib uses the first pattern that matches, in the order of registration, so these have to
  // come before the catch-all routes below.
  if (m.opt.admin) {
    auto h = [this](const httplib::Request& req, httplib::Response& res) { impl_->admin(req, res, *this); };
    svr.Get("/sim/.*", h);
    svr.Post("/sim/.*", h);
  }
  // Anything else: recorded, then 404 like an unknown route of the cloud.
  auto unknown = [this](const httplib::Request& req, httplib::Response& res) {
    SimRequest r;
    r.method = req.method;
    r.path = req.path;
    r.target = req.target;
    r.body = req.body;
    r.at = std::chrono::steady_clock::now();
    for (const auto& h : req.headers) r.headers.push_back(h);
    {
      std::lock_guard lk(impl_->mu);
      impl_->requests.push_back(std::move(r));
    }
    Impl::replyError(res, 404, "not_found", "no such endpoint");
  };
  svr.Get(".*", unknown);
  svr.Post(".*", unknown);
  svr.Put(".*", unknown);
  svr.Delete(".*", unknown);
  svr.Patch(".*", unknown);

  if (m.opt.port > 0) {
    // A fixed port that cannot be bound leaves port at -1. No thread is started then, and
    // running() returns false.
    m.port = svr.bind_to_port(m.opt.host, m.opt.port) ? m.opt.port : -1;
  } else {
    m.port = svr.bind_to_any_port(m.opt.host);
  }
  if (m.port > 0) {
    // svr refers to the member of the heap-allocated Impl, so the thread's reference outlives this
    // constructor. The destructor joins the thread before Impl goes away.
    m.th = std::thread([&svr] { svr.listen_after_bind(); });
    // stop() only acts on a running server: wait until the loop is up.
    for (int i = 0; i < 5000 && !svr.is_running(); i++) std::this_thread::sleep_for(1ms);
  }
}

CloudSim::~CloudSim() {
  {
    // Setting the flag under mu means that no handler can miss it between testing its condition
    // and going to sleep. Held requests must be woken before stop and join, or their worker
    // threads would never finish.
    std::lock_guard lk(impl_->mu);
    impl_->stopping = true;
  }
  impl_->cv.notify_all();
  if (impl_->th.joinable()) {
    // listen_after_bind may not have started its loop yet; stop() is safe either way.
    impl_->svr.stop();
    impl_->th.join();
  }
}

bool CloudSim::running() const { return impl_->port > 0; }
int CloudSim::port() const { return impl_->port; }
std::string CloudSim::baseURL() const {
  if (impl_->port <= 0) return "";
  return fmt::format("http://{}:{}", impl_->opt.host, impl_->port);
}

// Returns the first code even after it has been claimed; use issueCode for another pairing.
std::string CloudSim::pairingCode() const {
  std::lock_guard lk(impl_->mu);
  return impl_->firstCode;
}

std::string CloudSim::issueCode(std::string code) {
  std::lock_guard lk(impl_->mu);
  if (code.empty()) code = impl_->newCode();
  impl_->codes.push_back(code);
  return code;
}

SimBridge CloudSim::addBridge() {
  std::lock_guard lk(impl_->mu);
  auto b = impl_->makeBridge();
  impl_->cv.notify_all();
  return b;
}

SimDevice CloudSim::addDevice(const std::string& bridgeID, const std::string& ref, const std::string& name) {
  std::lock_guard lk(impl_->mu);
  // The empty id is refused separately because bridgeByID would take it as the first bridge.
  // Failure is shown by a default-constructed device. The plan's camera limit is not applied here.
  if (!impl_->bridgeByID(bridgeID) || bridgeID.empty()) return {};
  auto d = impl_->makeDevice(bridgeID, ref, name, "", "");
  impl_->cv.notify_all();
  return d;
}

SimAccount CloudSim::account() const {
  std::lock_guard lk(impl_->mu);
  return impl_->account;
}

// fn runs with mu held, so calling any locking method of this object from it would deadlock.
// Devices that already exist keep their own copies of the values.
void CloudSim::updateAccount(const std::function<void(SimAccount&)>& fn) {
  std::lock_guard lk(impl_->mu);
  fn(impl_->account);
  impl_->cv.notify_all();
}

std::vector<SimBridge> CloudSim::bridges() const {
  std::lock_guard lk(impl_->mu);
  return impl_->bridges;
}

std::optional<SimBridge> CloudSim::bridge(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  if (auto* b = impl_->bridgeByID(id)) return *b;
  return std::nullopt;
}

std::vector<SimDevice> CloudSim::devices() const {
  std::lock_guard lk(impl_->mu);
  return impl_->devices;
}

std::optional<SimDevice> CloudSim::device(const std::string& id) const {
  std::lock_guard lk(impl_->mu);
  if (auto* d = impl_->deviceByID(id)) return *d;
  return std::nullopt;
}

std::optional<SimDevice> CloudSim::deviceByRef(const std::string& ref) const {
  std::lock_guard lk(impl_->mu);
  for (const auto& d : impl_->devices)
    if (d.ref == ref) return d;
  return std::nullopt;
}

// fn follows the same rule as in updateAccount, and is not called when the id is unknown.
bool CloudSim::updateDevice(const std::string& id, const std::function<void(SimDevice&)>& fn) {
  std::lock_guard lk(impl_->mu);
  auto* d = impl_->deviceByID(id);
  if (!d) return false;
  fn(*d);
  impl_->cv.notify_all();
  return true;
}

void CloudSim::updateDevices(const std::function<void(SimDevice&)>& fn) {
  std::lock_guard lk(impl_->mu);
  for (auto& d : impl_->devices) fn(d);
  impl_->cv.notify_all();
}

void CloudSim::revokeBridge(const std::string& id) {
  std::lock_guard lk(impl_->mu);
  // An unknown id is ignored without a sign. The bridge's devices are left as they are.
  if (auto* b = impl_->bridgeByID(id)) b->revoked = true;
}

void CloudSim::forgetBridge(const std::string& id) {
  std::lock_guard lk(impl_->mu);
  if (auto* b = impl_->bridgeByID(id)) b->forgotten = true;
}

// Also clears listed, so the camera leaves the bridge's heartbeat reply and the used count, while
// its own requests get 403.
bool CloudSim::revokeDevice(const std::string& id) {
  return updateDevice(id, [](SimDevice& d) {
    d.revoked = true;
    d.listed = false;
  });
}

bool CloudSim::forgetDevice(const std::string& id) {
  // listed stays set, so the bridge still sees the camera in its heartbeat while the camera's own
  // credential gets 401.
  return updateDevice(id, [](SimDevice& d) { d.forgotten = true; });
}

bool CloudSim::dropCamera(const std::string& id) {
  // The reverse of forgetting: the camera disappears from the bridge's list but its credential
  // goes on working.
  return updateDevice(id, [](SimDevice& d) { d.listed = false; });
}

void CloudSim::fault(Endpoint ep, Fault f) {
  // serve counts down only positive values, so a stored zero would never be used up.
  if (f.times == 0) return;
  std::lock_guard lk(impl_->mu);
  impl_->faults[ep].push_back(std::move(f));
}

void CloudSim::clearFaults() {
  std::lock_guard lk(impl_->mu);
  // Affects faults still in the queue; requests already being held need releaseHangs.
  impl_->faults.clear();
}

void CloudSim::setDelay(Endpoint ep, std::chrono::milliseconds d) {
  std::lock_guard lk(impl_->mu);
  // Replaces the earlier delay; zero turns it off. Requests already waiting keep their old
  // deadline.
  impl_->delays[ep] = d;
}

void CloudSim::releaseHangs() {
  {
    std::lock_guard lk(impl_->mu);
    // Changed under mu so that a request about to wait sees the new number or gets the wake-up. It
    // frees hung and held requests on all endpoints.
    impl_->hangGen++;
  }
  impl_->cv.notify_all();
}

std::vector<SimRequest> CloudSim::requests() const {
  std::lock_guard lk(impl_->mu);
  return impl_->requests;
}

std::vector<SimRequest> CloudSim::requests(Endpoint ep) const {
  std::lock_guard lk(impl_->mu);
  std::vector<SimRequest> out;
  for (const auto& r : impl_->requests)
    if (r.endpoint == ep) out.push_back(r);
  return out;
}

size_t CloudSim::count(Endpoint ep) const {
  std::lock_guard lk(impl_->mu);
  // Counts only the records still kept, so when opt.keep is set, a wait for more requests than
  // that would run into its timeout.
  return std::count_if(impl_->requests.begin(), impl_->requests.end(),
                       [&](const SimRequest& r) { return r.endpoint == ep; });
}

void CloudSim::clearRequests() {
  std::lock_guard lk(impl_->mu);
  impl_->requests.clear();
}

std::vector<SimEvent> CloudSim::events() const {
  std::lock_guard lk(impl_->mu);
  return impl_->events;
}

std::vector<SimClip> CloudSim::clips() const {
  std::lock_guard lk(impl_->mu);
  return impl_->clips;
}

bool CloudSim::waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout) {
  auto until = std::chrono::steady_clock::now() + timeout;
  while (true) {
    // Called without mu, because predicates use methods that lock it. It is tested before the
    // deadline, so even a zero timeout checks once.
    if (pred()) return true;
    auto now = std::chrono::steady_clock::now();
    if (now >= until) return false;
    std::unique_lock lk(impl_->mu);
    // A change can fall between pred() and the lock, and some changes, such as revokeBridge, send
    // no wake-up. Sleeping at most 50 ms at a time means such a change is noticed on the next
    // pass.
    impl_->cv.wait_until(lk, std::min(until, now + 50ms));
  }
}

bool CloudSim::waitEvents(size_t n, std::chrono::milliseconds timeout) {
  // Events that were accepted but not stored count too.
  return waitUntil([&] { return events().size() >= n; }, timeout);
}

bool CloudSim::waitClips(size_t n, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return clips().size() >= n; }, timeout);
}

bool CloudSim::waitRequests(Endpoint ep, size_t n, std::chrono::milliseconds timeout) {
  return waitUntil([&] { return count(ep) >= n; }, timeout);
}

json CloudSim::stateJSON() const {
  // Takes the lock itself, so it must not be called from an update callback.
  std::lock_guard lk(impl_->mu);
  const Impl& m = *impl_;
  json bridges = json::array(), devices = json::array(), events = json::array(), clips = json::array();
  for (const auto& b : m.bridges) bridges.push_back(bridgeJSON(b));
  for (const auto& d : m.devices) devices.push_back(deviceJSON(d));
  // Snapshots, like clips below, are given by size only, which keeps the dump small.
  for (const auto& e : m.events)
    events.push_back({{"event_id", e.eventID},
                      {"device_id", e.deviceID},
                      {"kind", e.kind},
                      {"label", e.label},
                      {"score", e.score},
                      {"at", e.at},
                      {"snapshot_bytes", e.snapshot.size()},
                      {"stored", e.stored}});
  for (const auto& c : m.clips)
    clips.push_back({{"event_id", c.eventID}, {"device_id", c.deviceID}, {"content_type", c.contentType}, {"bytes", c.bytes.size()}});
  const SimAccount& a = m.account;
  return {{"base_url", m.port > 0 ? fmt::format("http://{}:{}", m.opt.host, m.port) : ""},
          {"codes", m.codes},
          {"account",
           {{"bridge_name", a.bridgeName},
            {"plan", a.plan},
            {"armed", a.armed},
            {"max_devices", a.maxDevices},
            {"interval_seconds", a.bridgeInterval},
            {"device_interval_seconds", a.deviceInterval},
            {"settings", settingsJSON(a.settings)},
            {"live_url", a.liveURL},
            {"store_events", a.storeEvents},
            {"event_cooldown_seconds", a.eventCooldownSeconds}}},
          {"bridges", bridges},
          {"devices", devices},
          {"events", events},
          {"clips", clips},
          {"requests", m.requests.size()}};
}

}  // namespace nbtest
