// Cloud API client: every HTTP request the bridge sends to the Halvo cloud,
// and the JSON records exchanged.
//
// One `API` object is made at start with `NewAPI(base)` and shared by every
// task; it never changes after creation and all of its members may be called
// from any number of threads at once. Requests go through one `HTTPClient`
// (http.h), which keeps and reuses connections between requests; the client
// itself holds no lock.
//
// Every request:
//   - carries "User-Agent: NadrelBridge/<version>", "Content-Type" when it has
//     a content type, then the credential header ("X-Halvo-Bridge" or
//     "X-Halvo-Device"); each header replaces an earlier one of the same name;
//   - has a JSON body (when it has one) whose members are in alphabetical
//     order of their keys;
//   - is bounded by 30 seconds in total (connect, send, read the reply) and
//     by the caller's context: when the context ends the request is abandoned
//     at once and the context's error is returned;
//   - reads at most 1,048,576 bytes of the reply; the rest is not read;
//   - goes over the platform's default HTTPS settings: certificate checks on,
//     the system trust store, proxies from the environment (loopback
//     addresses never go through a proxy). Redirects are not followed: a 3xx
//     reply is a cloud error like any other status of 300 or more.
//
// Replies with status 300 or more give a cloud error (`Error::api`, message
// "%d %s: %s" with status, "error_type" and "detail"; a body that is not JSON
// leaves type and detail empty). `apiErrType(err)` from errors.h reads the
// type. Every other failure (network, TLS, time limit, cancellation, a 2xx
// reply that does not decode, including an empty one) is a plain error.
//
// Reply records are decoded the forgiving way (`JSONFields`): keys match
// without regard to letter case, unknown keys are ignored, absent or null
// members stay empty, and a value of the wrong type is an error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "context.h"
#include "errors.h"
#include "http.h"

namespace nb {

// "NadrelBridge/0.1.1"
std::string apiUserAgent();
// The "platform" member sent with the claim and the bridge heartbeat.
inline constexpr std::string_view kAPIPlatform = "Linux";
// A heartbeat interval the cloud sent ("interval_seconds"): used only from
// 5 to 120 seconds; 20 s otherwise.
Clock::duration cloudInterval(int seconds);
// Longest reply body read, in bytes.
inline constexpr size_t kAPIMaxReply = 1'048'576;

// ---- Reply records -------------------------------------------------------

struct ClaimResult {
  std::string BridgeID{};    // "bridge_id"
  std::string Credential{};  // "credential": the bridge credential
  std::string Name{};        // "name": the bridge's display name
};

// One camera of the bridge heartbeat's "cameras" list.
struct BridgeCamera {
  std::string ID{};    // "id": device identifier
  std::string Name{};  // "name"
  std::string Ref{};   // "ref": the camera's local reference
};

struct BridgeBeat {
  std::string Name{};          // "name"
  int IntervalSeconds = 0;   // "interval_seconds"
  bool Armed = false;        // "armed"
  std::string Plan{};          // "plan"
  int MaxDevices = 0;        // "max_devices"
  int UsedDevices = 0;       // "used_devices"
  std::vector<BridgeCamera> Cameras{};  // "cameras"; empty when absent
};

struct CameraReg {
  std::string DeviceID{};    // "device_id"
  std::string Credential{};  // "credential": the device credential
  std::string Name{};        // "name"
};

// A detection zone: fractions of the frame's width and height.
struct Zone {
  double X = 0, Y = 0, W = 0, H = 0;  // "X", "Y", "W", "H" (any letter case)
  bool operator==(const Zone&) const = default;
};

struct Settings {
  std::vector<std::string> Detect{};  // "detect": "person", "vehicle", "animal"
  double Sensitivity = 0;           // "sensitivity"
  std::vector<Zone> Zones{};          // "zones"
  std::string Mode{};                 // "mode"
};

struct DeviceBeat {
  std::string Name{};         // "name"
  int IntervalSeconds = 0;  // "interval_seconds"
  bool Armed = false;       // "armed"
  std::string Plan{};         // "plan": "premium" enables clips
  ::nb::Settings Settings{};  // "settings"
};

struct LiveToken {
  std::string Token{};  // "token"
  std::string URL{};    // "url": the LiveKit server
  std::string Room{};   // "room"
  int TTL = 0;        // "ttl_seconds"
};

struct EventResult {
  std::string EventID{};   // "event_id"
  bool Stored = false;   // "stored"
  bool Notified = false; // "notified"
};

// Decoding of reply bodies (also the fuzz entry points). An empty or
// non-JSON text, a non-object, or a member of the wrong type is an error.
Status decodeReply(std::string_view body, ClaimResult& out);
Status decodeReply(std::string_view body, BridgeBeat& out);
Status decodeReply(std::string_view body, CameraReg& out);
Status decodeReply(std::string_view body, DeviceBeat& out);
Status decodeReply(std::string_view body, LiveToken& out);
Status decodeReply(std::string_view body, EventResult& out);
// The cloud error for a reply of status >= 300 with this body (never fails:
// a body that is not a JSON object gives empty type and detail).
Error decodeAPIError(int status, std::string_view body);

// ---- Request records -----------------------------------------------------

// The camera texts sent when registering a camera (from its CameraConfig).
struct CameraInfo {
  std::string Ref{};
  std::string Name{};
  std::string Brand{};
  std::string Model{};
};

// ---- The client ------------------------------------------------------------

class API;
using APIPtr = std::shared_ptr<API>;

// Makes the client for `base` (scheme, host, optional path prefix); every
// trailing "/" is removed.
APIPtr NewAPI(std::string_view base);

class API {
 public:
  using Header = HTTPHeader;
  // Decodes a 2xx reply body; null means the body is not looked at.
  using ReplyDecoder = std::function<Status(std::string_view body)>;

  ~API();
  API(const API&) = delete;
  API& operator=(const API&) = delete;

  const std::string& base() const { return base_; }

  // POST /api/halvo/bridge/claim, no credential header.
  Result<ClaimResult> Claim(const Ctx& ctx, std::string_view code);
  // POST /api/halvo/bridge/heartbeat with "X-Halvo-Bridge".
  Result<BridgeBeat> BridgeHeartbeat(const Ctx& ctx, std::string_view bridgeCred, int camerasFound);
  // POST /api/halvo/bridge/cameras with "X-Halvo-Bridge".
  Result<CameraReg> AddCamera(const Ctx& ctx, std::string_view bridgeCred, const CameraInfo& cam);
  // DELETE /api/halvo/bridge/cameras/<deviceID>; the reply body is not read.
  // Ids from the cloud go into a path percent-encoded (percent.h); an empty
  // id, "." or ".." is an error and nothing is sent. The same for PostClip.
  Status RemoveCamera(const Ctx& ctx, std::string_view bridgeCred, std::string_view deviceID);
  // POST /api/halvo/device/heartbeat with "X-Halvo-Device".
  Result<DeviceBeat> DeviceHeartbeat(const Ctx& ctx, std::string_view deviceCred, bool cameraOn);
  // POST /api/halvo/device/token with no body and no "Content-Type".
  Result<LiveToken> CameraToken(const Ctx& ctx, std::string_view deviceCred);
  // POST /api/halvo/device/event; `snapshotB64` is the JPEG in standard
  // Base64 (may be empty); "at" is the current time in ms since 1970.
  Result<EventResult> PostEvent(const Ctx& ctx, std::string_view deviceCred, std::string_view kind,
                                std::string_view label, double score, std::string_view snapshotB64);
  // POST /api/halvo/device/event/<eventID>/clip, body the MP4 bytes,
  // "Content-Type: video/mp4"; the reply body is not read.
  Status PostClip(const Ctx& ctx, std::string_view deviceCred, std::string_view eventID,
                  std::string_view mp4);

  // The one request routine. `path` is appended to the base as it is. An
  // empty body is sent as no body; `contentType` empty sends no
  // "Content-Type". With a decoder, a reply below 300 is decoded by it
  // (its error is returned); without one, any reply below 300 is success.
  Status doRequest(const Ctx& ctx, std::string_view method, std::string_view path,
                   const std::vector<Header>& headers, std::string_view contentType,
                   std::string_view body, const ReplyDecoder& decode);

  // Headers carrying a credential.
  static Header bridgeAuth(std::string_view cred) { return {"X-Halvo-Bridge", std::string(cred)}; }
  static Header deviceAuth(std::string_view cred) { return {"X-Halvo-Device", std::string(cred)}; }

 private:
  friend APIPtr NewAPI(std::string_view base);
  explicit API(std::string base);

  template <class T>
  Result<T> postJSON(const Ctx& ctx, std::string_view path, const std::vector<Header>& headers,
                     const std::string& body);

  const std::string base_;
  HTTPClient http_;
};

}  // namespace nb
