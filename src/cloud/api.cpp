/*
 * Sends the bridge's requests to the cloud and turns the replies into typed results or errors. An
 * operation builds its body and authorisation header and hands them to doRequest, mostly through
 * postJSON, which picks the decodeReply overload by result type. A status below 300 goes to the
 * decoder, if there is one; any other becomes an API error through decodeAPIError. Credentials
 * come in with each call and are not kept in the object, which holds the base address and the HTTP
 * client.
 */
#include "api.h"

#include <chrono>

#include "jsonx.h"
#include "percent.h"
#include "thread_annotations.h"

#ifndef NB_VERSION
// Used only when the build does not define it. The value goes out in the User-Agent and in the
// claim and bridge heartbeat bodies.
#define NB_VERSION "0.1.1"
#endif

namespace nb {

// Adjacent literals are joined at compile time, so NB_VERSION has to be a string literal.
std::string apiUserAgent() { return "NadrelBridge/" NB_VERSION; }

// Accepts 5 to 120 inclusive. Other values are not moved to the nearest limit but give 20 s: 4, 0
// and 121 all do.
Clock::duration cloudInterval(int seconds) {
  if (seconds >= 5 && seconds <= 120) return std::chrono::seconds(seconds);
  return std::chrono::seconds(20);
}

// ---- Reply decoding ----------------------------------------------------------

namespace {

// Parses `body` and hands the top-level object to `read`; the record name
// appears in error messages.
Status decodeWith(std::string_view body, const char* what, const std::function<void(JSONFields&)>& read) {
  // Reported separately, so that the log tells a missing body from a malformed one.
  if (body.empty()) return fail(errorf("decode {}: empty reply", what));
  auto j = parseJSON(body);
  if (!j) return fail(Error::wrapPrefix(fmt::format("decode {}: ", what), j.error()));
  if (!j->is_object()) return fail(errorf("decode {}: reply is not a JSON object", what));
  JSONFields f(*j, what);
  // The callback returns nothing: errors collect in f and come out through its status. On failure
  // the target may be partly filled, so callers must not use it.
  read(f);
  return f.status();
}

// Reports through f, whose status the caller has to check. Zones are appended, so s should start
// out empty.
void readSettings(JSONFields& f, Settings& s) {
  f.texts("detect", s.Detect).number("sensitivity", s.Sensitivity).text("mode", s.Mode);
  f.objects("zones", [&](JSONFields& z) {
    Zone zone;
    z.number("X", zone.X).number("Y", zone.Y).number("W", zone.W).number("H", zone.H);
    // Each zone has its own error state; without passing it up, a malformed zone would go
    // unnoticed.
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
      // Passed up for the same reason as in readSettings: a malformed camera entry fails the whole
      // reply.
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
      // Covers the zone errors too, which readSettings has already passed up to s.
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

// Yields an error whatever the body holds. An HTML page sent with status 502 gives status 502 with
// empty type and detail.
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

// ---- The request routine ---------------------------------------------------------

APIPtr NewAPI(std::string_view base) {
  // The paths begin with a slash, so trailing ones are cut here: "base//" becomes "base".
  std::string b(base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return APIPtr(new API(std::move(b)));
}

API::API(std::string base)
    : base_(std::move(base)),
      http_(HTTPClient::Options{.limit = std::chrono::seconds(30), .maxReply = kAPIMaxReply,
                                .proxy = HTTPClient::Proxy::Environment}) {}

API::~API() = default;

// Keeps two kinds of failure apart: no usable exchange gives a plain error, an answer with a
// refusing status gives an API error. Manager::AddCamera relies on this to choose between the
// cloud's own error and cloud_unreachable. A null decode means that the body of a successful reply
// is ignored.
Status API::doRequest(const Ctx& ctx, std::string_view method, std::string_view path,
                      const std::vector<Header>& headers, std::string_view contentType,
                      std::string_view body, const ReplyDecoder& decode) {
  std::vector<Header> hs;
  hs.reserve(headers.size() + 2);
  // Requests without a body pass an empty type and send no such header.
  if (!contentType.empty()) hs.emplace_back("Content-Type", std::string(contentType));
  hs.emplace_back("User-Agent", apiUserAgent());
  hs.insert(hs.end(), headers.begin(), headers.end());
  // This address appears in the error texts below, so secrets belong in the headers and not in the
  // path.
  const std::string url = base_ + std::string(path);

  auto reply = http_.send(ctx, {.method = method, .url = url, .headers = hs, .body = body});
  // Passed on unwrapped, so that callers can still test what kind of error it is, such as
  // isContextEnd.
  if (!reply) return fail(reply.error());
  switch (reply->failure) {
    case HTTPFailure::None:
      break;
    case HTTPFailure::NoClient:
      return fail(errorf("{} {}: cannot create HTTP client", method, url));
    case HTTPFailure::Engine:
    case HTTPFailure::Transfer:
      return fail(errorf("{} {}: {}", method, url, reply->detail));
    case HTTPFailure::BodyCut:
      break;  // the bytes read so far are used
  }

  // A cut body alone is no failure: the call succeeds if no decoder is given or the partial bytes
  // still decode. A 3xx status that gets here counts as an error.
  if (reply->status < 300) {
    if (!decode) return {};
    auto st = decode(reply->body);
    // The decode error alone would look like a bad reply from the cloud, so the reason for the cut
    // is added to it.
    if (!st && reply->failure == HTTPFailure::BodyCut) {
      return fail(Error::wrap(fmt::format("{} (reading reply: {})", st.error().message(), reply->detail), st.error()));
    }
    return st;
  }
  return fail(decodeAPIError(static_cast<int>(reply->status), reply->body));
}

// ---- Operations ----------------------------------------------------------------------

namespace {

// An identifier the cloud gave (`what` names it in the error) as one path
// segment: percent-encoded, so that "/", "?" or "%" in it cannot reach
// another path. "", "." and ".." would still name a different path (curl
// and servers resolve dot segments): refused, no request is sent.
Result<std::string> pathSegment(std::string_view what, std::string_view id) {
  // For example, "a/b" becomes "a%2Fb" and stays one segment.
  if (id.empty() || id == "." || id == "..") return fail(errorf("{} \"{}\" cannot name a cloud path", what, id));
  return percentEncode(id);
}

}  // namespace

// T selects the decodeReply overload, so a new result type needs one of its own. A partly filled
// result is dropped on failure.
template <class T>
Result<T> API::postJSON(const Ctx& ctx, std::string_view path, const std::vector<Header>& headers,
                        const std::string& body) {
  T out{};
  auto st = doRequest(ctx, "POST", path, headers, "application/json", body,
                      [&](std::string_view b) { return decodeReply(b, out); });
  if (!st) return fail(st.error());
  return out;
}

// Sends no authorisation header: the bridge credential only arrives with this reply.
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

// A device the cloud does not know comes back as an API error; Manager::RemoveCamera treats
// device_not_found as already done.
Status API::RemoveCamera(const Ctx& ctx, std::string_view bridgeCred, std::string_view deviceID) {
  auto seg = pathSegment("device id", deviceID);
  if (!seg) return fail(seg.error());
  return doRequest(ctx, "DELETE", "/api/halvo/bridge/cameras/" + *seg, {bridgeAuth(bridgeCred)}, "", "", nullptr);
}

// Authorised with the camera's own credential from its registration, not with that of the bridge.
Result<DeviceBeat> API::DeviceHeartbeat(const Ctx& ctx, std::string_view deviceCred, bool cameraOn) {
  json req = {{"camera_on", cameraOn}};
  return postJSON<DeviceBeat>(ctx, "/api/halvo/device/heartbeat", {deviceAuth(deviceCred)}, dumpJSON(req));
}

// Does not use postJSON, which would announce a JSON body; this request has none.
Result<LiveToken> API::CameraToken(const Ctx& ctx, std::string_view deviceCred) {
  LiveToken out;
  auto st = doRequest(ctx, "POST", "/api/halvo/device/token", {deviceAuth(deviceCred)}, "", "",
                      [&](std::string_view b) { return decodeReply(b, out); });
  if (!st) return fail(st.error());
  return out;
}

Result<EventResult> API::PostEvent(const Ctx& ctx, std::string_view deviceCred, std::string_view kind,
                                   std::string_view label, double score, std::string_view snapshotB64) {
  // The time of posting, taken from the wall clock, not the time of the frame.
  auto now = std::chrono::duration_cast<std::chrono::milliseconds>(
                 std::chrono::system_clock::now().time_since_epoch())
                 .count();
  // The snapshot goes into the JSON as given, so the caller has to encode it beforehand.
  json req = {{"at", static_cast<int64_t>(now)},
              {"kind", kind},
              {"label", label},
              {"score", score},
              {"snapshot", snapshotB64}};
  return postJSON<EventResult>(ctx, "/api/halvo/device/event", {deviceAuth(deviceCred)}, dumpJSON(req));
}

// Sends the raw video bytes, not JSON. An event id that cannot form a path segment, such as an
// empty one, fails before anything is uploaded.
Status API::PostClip(const Ctx& ctx, std::string_view deviceCred, std::string_view eventID, std::string_view mp4) {
  auto seg = pathSegment("event id", eventID);
  if (!seg) return fail(seg.error());
  return doRequest(ctx, "POST", "/api/halvo/device/event/" + *seg + "/clip", {deviceAuth(deviceCred)}, "video/mp4",
                   mp4, nullptr);
}

}  // namespace nb
