// CloudSim: an in-process stand-in for the Halvo cloud, for tests and demos.
//
// It serves every endpoint of the cloud API on plain HTTP, bound to
// 127.0.0.1 on an ephemeral port (or a given one), and behaves like a small
// account: it issues pairing codes (26 upper-case letters), turns a claim into
// a bridge with a credential, registers cameras as devices with their own
// credentials, keeps each bridge's camera list, answers heartbeats with the
// plan, armed state, interval and detection settings it holds, hands out live
// tokens, and stores events (with their decoded snapshot bytes) and clips.
// Every request is checked for its credential:
//   unknown or missing bridge credential -> 401 "bridge_unauthorized"
//   revoked bridge                       -> 403 "bridge_revoked"
//   unknown or missing device credential -> 401 "device_unauthorized"
//   revoked device                       -> 403 "device_revoked"
//   unknown pairing code                 -> 400 "pair_code_invalid"
//   deleting an unknown camera           -> 404 "device_not_found"
//   more cameras than "max_devices"      -> 403 "device_limit"
//   a body that is not the expected JSON -> 400 "bad_request"
// Error bodies are {"detail": ..., "error_type": ...}.
//
// Tests change its behaviour while it runs: faults per endpoint (an error
// reply, a raw body such as HTML or garbage, a reply dropped half-way, a
// reply that never comes, a reply held until the test lets it go), a delay per endpoint, revocation, cameras dropped
// from the list, and the account and per-device values it returns.
//
// Every request received is recorded (method, path, headers, body), faulted
// ones included. All members are thread-safe; one mutex guards the state and
// is never held while a reply is being sent or a handler sleeps.
//
// Use:
//   nbtest::CloudSim sim;                      // starts serving at once
//   auto api = nb::NewAPI(sim.baseURL());
//   auto claim = api->Claim(nb::background(), sim.pairingCode());
//   sim.fault(nbtest::Endpoint::DeviceHeartbeat, nbtest::Fault::error(403, "device_revoked"));
//   ASSERT_TRUE(sim.waitEvents(1, 10s));
//
// The same simulator runs standalone as build/cloudsim (tools/cloudsim_main.cpp);
// with `admin` on it also serves a small control API under /sim/ (see
// tools/cloudsim_main.cpp for the list).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "api.h"

namespace nbtest {

// A LiveKit access token (JWT, HS256) as a LiveKit server accepts it:
// issuer `key`, subject `identity`, a video grant to join `room` (and to
// publish when `canPublish`), valid from now for `ttlSeconds`. Tests use it
// to let viewers ("halvo-view-...") into a camera's room.
std::string mintLiveKitToken(const std::string& key, const std::string& secret, const std::string& room,
                             const std::string& identity, int ttlSeconds, bool canPublish);

// The cloud endpoints, for faults, delays and counting.
enum class Endpoint {
  Claim,            // POST /api/halvo/bridge/claim
  BridgeHeartbeat,  // POST /api/halvo/bridge/heartbeat
  AddCamera,        // POST /api/halvo/bridge/cameras
  RemoveCamera,     // DELETE /api/halvo/bridge/cameras/{id}
  DeviceHeartbeat,  // POST /api/halvo/device/heartbeat
  CameraToken,      // POST /api/halvo/device/token
  PostEvent,        // POST /api/halvo/device/event
  PostClip,         // POST /api/halvo/device/event/{id}/clip
};
const char* endpointName(Endpoint e);

// One request as the simulator received it.
struct SimRequest {
  std::string method{};
  std::string path{};    // decoded, without the query
  std::string target{};  // as sent: not decoded, with the query
  std::vector<std::pair<std::string, std::string>> headers{};  // as received, ordered by name
  int remotePort = 0;  // the client's port: equal ports mean a reused connection
  std::string body{};
  std::optional<Endpoint> endpoint{};  // none for unknown paths
  std::chrono::steady_clock::time_point at{};

  // The value of a header (case-insensitive name), empty when absent.
  std::string header(std::string_view name) const;
  bool hasHeader(std::string_view name) const;
  // The body parsed as JSON (discarded value when not JSON).
  nlohmann::json json() const;
};

// A misbehaviour for one endpoint, used for the next `times` requests
// (-1: every request until cleared). Faults run before any credential check.
struct Fault {
  enum class Kind {
    Error,  // `status` with {"detail", "error_type"}
    Raw,    // `status` with `body` as it is, Content-Type `contentType`
    Drop,   // status 200 and a Content-Length, then half of `body` and the connection closes
    Hang,   // no reply until the simulator stops or releaseHangs() is called
    Hold,   // held like Hang; on releaseHangs() served as usual (503 "unavailable" when the simulator stops)
  };
  Kind kind = Kind::Error;
  int status = 500;
  std::string type{};    // Error
  std::string detail{};  // Error
  std::string body{};    // Raw, Drop
  std::string contentType = "text/html";
  int times = 1;

  static Fault error(int status, std::string type, std::string detail = "", int times = 1);
  static Fault raw(int status, std::string body, std::string contentType = "text/html", int times = 1);
  static Fault drop(std::string body = R"({"name":"cut short","interval_seconds":20})", int times = 1);
  static Fault hang(int times = 1);
  static Fault hold(int times = 1);
};

// Account-wide values; the plan and armed state go into the bridge
// heartbeat, and new devices start with `plan`, `armed`, `deviceInterval`
// and `settings`.
struct SimAccount {
  std::string bridgeName = "Shop PC";
  std::string plan = "basic";
  bool armed = true;
  int maxDevices = 4;
  int bridgeInterval = 20;  // "interval_seconds" of the bridge heartbeat
  int deviceInterval = 20;  // default "interval_seconds" of new devices
  nb::Settings settings{.Detect = {"person", "vehicle", "animal"}, .Sensitivity = 0.5, .Zones = {}, .Mode = "auto"};
  std::string liveURL = "ws://127.0.0.1:7880";  // default "url" of live tokens
  int liveTTL = 600;                             // default "ttl_seconds"
  // When both are set, every token request gets a freshly signed LiveKit
  // access token (see mintLiveKitToken) for the device's room, identity
  // "bridge-<device id>", allowed to publish, valid for the device's TTL;
  // the device's `live.Token` is then not used.
  std::string liveKitKey{}, liveKitSecret{};
  bool storeEvents = true;                       // "stored" of event replies
  int eventCooldownSeconds = 0;                  // >0: same device and kind within it -> 429 "cooldown"
};

struct SimBridge {
  std::string id{};
  std::string credential{};
  std::string name{};
  bool revoked = false;    // 403 bridge_revoked
  bool forgotten = false;  // 401 bridge_unauthorized
  int lastCamerasFound = -1;  // "cameras_found" of the last heartbeat, -1 before any
  std::string lastPlatform{}, lastVersion{};
};

struct SimDevice {
  std::string id{};
  std::string credential{};
  std::string bridgeID{};
  std::string ref{}, name{}, brand{}, model{};
  bool listed = true;      // in the bridge's camera list (heartbeat reply)
  bool revoked = false;    // 403 device_revoked
  bool forgotten = false;  // 401 device_unauthorized
  bool armed = true;
  std::string plan{};
  int intervalSeconds = 20;
  nb::Settings settings{};
  nb::LiveToken live{};      // what the token request returns
  int heartbeats = 0;
  bool lastCameraOn = false;
};

struct SimEvent {
  std::string eventID{};
  std::string deviceID{};
  std::string kind{}, label{};
  double score = 0;
  int64_t at = 0;
  std::string snapshot{};  // decoded JPEG bytes
  bool stored = false;
};

struct SimClip {
  std::string eventID{};
  std::string deviceID{};
  std::string contentType{};
  std::string bytes{};
};

struct CloudSimOptions {
  std::string host = "127.0.0.1";
  int port = 0;              // 0: ephemeral
  std::string code{};          // the first pairing code; empty: a random one
  SimAccount account{};
  bool admin = false;        // serve the /sim/ control API
  bool log = false;          // one line per request on stderr
  size_t keep = 0;           // >0: keep only the newest `keep` requests, events and clips
};

class CloudSim {
 public:
  CloudSim();  // default options
  explicit CloudSim(CloudSimOptions opt);
  ~CloudSim();  // stops serving, releases hung requests, joins its threads
  CloudSim(const CloudSim&) = delete;
  CloudSim& operator=(const CloudSim&) = delete;

  // False when the port could not be bound (then baseURL() is empty).
  bool running() const;
  int port() const;
  std::string baseURL() const;  // "http://127.0.0.1:<port>"

  // ---- Pairing codes and direct set-up ----
  // The first code issued (valid until claimed).
  std::string pairingCode() const;
  // A new valid code (26 upper-case letters), or `code` when given.
  std::string issueCode(std::string code = "");
  // A claimed bridge without going through a claim request.
  SimBridge addBridge();
  // A registered device of a bridge without a request; empty id when the
  // bridge is unknown.
  SimDevice addDevice(const std::string& bridgeID, const std::string& ref, const std::string& name);

  // ---- Account, bridges, devices ----
  SimAccount account() const;
  void updateAccount(const std::function<void(SimAccount&)>& fn);
  std::vector<SimBridge> bridges() const;
  std::optional<SimBridge> bridge(const std::string& id = "") const;  // empty id: the first one
  std::vector<SimDevice> devices() const;
  std::optional<SimDevice> device(const std::string& id) const;
  std::optional<SimDevice> deviceByRef(const std::string& ref) const;
  // Changes one device (false when unknown) or every device.
  bool updateDevice(const std::string& id, const std::function<void(SimDevice&)>& fn);
  void updateDevices(const std::function<void(SimDevice&)>& fn);

  // Revocations and removals as the owner would make them in the panel.
  void revokeBridge(const std::string& id = "");   // 403 bridge_revoked from now on
  void forgetBridge(const std::string& id = "");   // 401 bridge_unauthorized from now on
  bool revokeDevice(const std::string& id);        // 403 device_revoked, and off the list
  bool forgetDevice(const std::string& id);        // 401 device_unauthorized (stays listed)
  bool dropCamera(const std::string& id);          // off the bridge's list only

  // ---- Faults ----
  void fault(Endpoint ep, Fault f);  // appended; used in order
  void clearFaults();
  void setDelay(Endpoint ep, std::chrono::milliseconds d);  // before every reply
  void releaseHangs();  // ends every hanging request (connection closed) and serves every held one

  // ---- What arrived ----
  std::vector<SimRequest> requests() const;
  std::vector<SimRequest> requests(Endpoint ep) const;
  size_t count(Endpoint ep) const;
  void clearRequests();
  std::vector<SimEvent> events() const;
  std::vector<SimClip> clips() const;
  // Wait until at least n have arrived; false on timeout.
  bool waitEvents(size_t n, std::chrono::milliseconds timeout);
  bool waitClips(size_t n, std::chrono::milliseconds timeout);
  bool waitRequests(Endpoint ep, size_t n, std::chrono::milliseconds timeout);
  // Wait until `pred` holds (checked on every change and every 50 ms).
  bool waitUntil(const std::function<bool()>& pred, std::chrono::milliseconds timeout);

  // The whole state as JSON (the /sim/state reply).
  nlohmann::json stateJSON() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace nbtest
