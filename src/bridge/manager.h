// The bridge manager: the central record of a running bridge.
//
// `Manager` owns the settings record, the cloud client, the shared object
// detector and the camera workers. It pairs the bridge with the cloud
// (`Pair`, `Unpair`), runs the bridge heartbeat loop while paired and
// reconciles the cloud's camera list with its own, registers cameras and
// starts and stops their workers, and performs every operation of the setup
// page on the camera list (`AddCamera`, `RemoveCamera`, `Restore`, `Scan`,
// `State`). Every public operation is safe to call from any thread.
//
// Locking. `mu_` protects the Manager's members and every change to the
// settings record (bridge identity and credential, the camera list and each
// camera record's name, flags, device identity). It is held only for short
// reads and writes: never while the cloud is called, the file is saved, a
// probe or a scan runs, or a worker is started, stopped or asked for its
// status. Lock order, where locks meet:
//
//   lifeMu_  ->  mu_  ->  Camera::mu_
//   start gate of a camera (startCamera)  ->  mu_
//   Config's save mutex  ->  mu_            (Config::Save(mu_) copies the record)
//
// `lifeMu_` serialises the start and end of the bridge heartbeat loop
// (`Start`, `Shutdown`); it is never taken under `mu_`. While holding `mu_`
// the Manager only publishes a changed camera record to that camera's worker
// (`Camera::setRecord`, a short write under the worker's leaf mutex), so the
// worker's reads of its name and device credential and the Manager's writes
// of them are ordered by one protection. A worker's own threads never take
// `mu_`: a worker sees the Manager only as its `CameraHost`
// (camera_host.h) and hands the calls that take `mu_` (`ownerRemoved`,
// `reRegister`) to a task of the Manager's. The members each mutex guards
// carry NB_GUARDED_BY (thread_annotations.h), so clang checks these rules.
//
// Background work. Tasks that must not block their caller (starting a camera,
// the LAN scan, a camera handed back by its heartbeat, event posts and clip
// uploads of the camera pipeline) run through `spawn`: the Manager owns their
// threads and `Shutdown` waits for them, so no thread is left running when
// the process exits. Such tasks should bound their work by a deadline or by
// `lifetime()`, the context that `Shutdown` cancels.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api.h"
#include "brands.h"
#include "camera.h"
#include "camera_host.h"
#include "config.h"
#include "context.h"
#include "discover.h"
#include "errors.h"
#include "ffmpeg.h"
#include "probe.h"
#include "jsonx.h"
#include "task_group.h"
#include "thread_annotations.h"

namespace nb {

class Detector;

// The state record that the setup page polls; JSON members in declaration order.
struct State {
  std::string Version;
  std::string API;
  bool Paired = false;
  std::string BridgeName;
  bool Online = false;
  int64_t CloudSeenAt = 0;  // ms since the Unix epoch of the last bridge heartbeat answered; 0 for none this run
  int64_t StartedAt = 0;    // ms since the Unix epoch when this run began (a new value means a restart)
  std::string Error;
  bool Armed = false;
  std::string Plan;
  int64_t MaxDevices = 0;
  int64_t UsedDevices = 0;
  bool Detection = false;
  std::string DetectError;
  std::string FFmpeg;
  std::vector<CameraStatus> Cameras;
  std::vector<nb::Found> Found;
  bool Scanning = false;
  int64_t ScannedAt = 0;  // ms since the Unix epoch, 0 before the first scan ended
  // The brand catalogue (BrandCatalogue, which lasts as long as the
  // program), not a copy of it.
  std::span<const nb::Brand> Brands;

  ojson toJSON() const;
  // dumpJSON(toJSON()), written without building the record (the setup
  // page polls it).
  std::string toJSONText() const;
};

// A change of a camera's settings from the setup page; unset members stay.
struct CameraEdit {
  std::optional<std::string> user, pass;
  std::optional<std::string> mainURL;  // already checked and cleaned; the sub address is dropped with it
};

// Waits used by the heartbeat loops, clock readings used by the state
// record, the outside world a test keeps away (stream probe, LAN
// discovery, stream addresses) and the pipeline's test instrumentation.
// Tests replace them to check the interval rules without waiting.
struct ManagerHooks {
  // Waits of the bridge heartbeat loop: waits `d` or until `ctx` ends and
  // returns true when `ctx` ended. The first wait of a loop is 0.
  std::function<bool(const Ctx& ctx, Clock::duration d)> wait;
  // The same for the device heartbeat loops of the camera workers.
  std::function<bool(const Ctx& ctx, Clock::duration d)> deviceWait;
  // The wait before a camera's registration is tried again after a passing
  // cloud failure (same contract as `wait`; default: the context's sleep).
  std::function<bool(const Ctx& ctx, Clock::duration d)> retryWait;
  // The monotonic clock.
  std::function<Clock::time_point()> now;
  // Stream probe used when adding a camera (default: Probe).
  std::function<Result<StreamInfo>(const Ctx&, const std::string& address)> probe;
  // LAN discovery used by Scan (default: Discover).
  std::function<std::vector<Found>(const Ctx&, Clock::duration listen)> discover;
  // Stream addresses the camera workers may open (camera_host.h; default:
  // every one).
  StreamGuard streamGuard;
  // Told of every frame read, detector run and detection child of the
  // camera workers (camera_host.h; default: none).
  std::shared_ptr<const PipelineObserver> pipeline;
  // Makes the threads of the camera workers' loops (default: std::jthread);
  // throws std::system_error when none can be made, as std::jthread does.
  std::function<std::jthread(std::function<void()>)> startThread;
};

class Manager final : public CameraHost {
 public:
  // NewManager: the settings record, the cloud client, the detector (null when
  // it failed to load) and the detector's load error text.
  Manager(std::shared_ptr<Config> cfg, std::shared_ptr<API> api, std::shared_ptr<Detector> detector,
          std::string detErr, ManagerHooks hooks = {});
  // Calls Shutdown.
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Starts the bridge heartbeat loop and every enabled camera that is not
  // removed by its owner; does nothing while not paired. A loop started
  // earlier is ended first.
  void Start() NB_EXCLUDES(lifeMu_, mu_);
  // Stops every worker, ends the heartbeat loop and waits for every
  // background task. Nothing is saved. Idempotent; later calls to the
  // other operations start nothing.
  void Shutdown() NB_EXCLUDES(lifeMu_, mu_);

  // Normalises the code and claims the bridge; "pair_code_invalid" without
  // contacting the cloud when the code is not 26 bytes long. While paired,
  // the running heartbeat loop is ended and replaced by the new pairing's.
  Status Pair(const Ctx& ctx, std::string_view code) NB_EXCLUDES(mu_);
  // Deletes the cameras' devices at the cloud (failures ignored) and forgets
  // the pairing locally.
  void Unpair(const Ctx& ctx) NB_EXCLUDES(mu_);

  // Camera list operations of the setup page. AddCamera probes the stream,
  // registers the camera with the cloud, stores it and starts its worker;
  // "not_paired" when the bridge is not paired, or when it was unpaired or
  // paired anew during the registration (the device just made at the cloud
  // is then deleted again, failures ignored, and nothing is kept).
  Result<StreamInfo> AddCamera(const Ctx& ctx, CameraConfig cam) NB_EXCLUDES(mu_);
  Status RemoveCamera(const Ctx& ctx, const std::string& ref) NB_EXCLUDES(mu_);
  Status Restore(const std::string& ref) NB_EXCLUDES(mu_);
  void Scan() NB_EXCLUDES(mu_);
  // Changes the camera's user, password or address, saves, and starts its
  // worker again with them (no probe first: the worker's state tells).
  // "camera not found"; "camera_exists" when another camera has that address.
  Status EditCamera(const std::string& ref, const CameraEdit& edit) NB_EXCLUDES(mu_);
  // Starts the camera's worker again at once (a camera waiting out its
  // reconnect delay tries now); nothing for one that is off or removed by
  // its owner. "camera not found".
  Status RetryCamera(const std::string& ref) NB_EXCLUDES(mu_);
  // The camera's latest preview picture; null when it has none yet.
  // "camera not found".
  Result<std::shared_ptr<const std::string>> Preview(const std::string& ref) const NB_EXCLUDES(mu_);
  // The device of the last scan listed under `key` (its "key" in the state
  // record); none when the last scan did not list it.
  std::optional<Found> FoundDevice(std::string_view key) const NB_EXCLUDES(mu_);
  nb::State State() const NB_EXCLUDES(mu_);

  // ---- used by the camera workers and by tests ----

  bool paired() const NB_EXCLUDES(mu_);
  // Saves the settings record; logs "save config: ..." on failure.
  void save() NB_EXCLUDES(mu_);
  // Registers a camera record with the cloud and stores its new identity
  // (the `register` step of the bridge; `register` is a C++ keyword).
  // "not_paired" when the pairing changed during the registration: nothing
  // is stored and the device just made is deleted again.
  Status registerCamera(const Ctx& ctx, const std::string& ref) NB_EXCLUDES(mu_);
  // Registers the camera when it has no device credential yet, then starts
  // its worker. A registration that fails leaves the camera in "error"; when
  // the failure may pass (no answer, a garbled one, 408, 429 or 5xx) the
  // registration is tried again after 5 s, doubling up to 5 minutes, for as
  // long as nothing else has started, stopped or removed the camera.
  void startCamera(const std::string& ref) NB_EXCLUDES(mu_);
  void stopCamera(const std::string& ref, std::string_view reason) NB_EXCLUDES(mu_);
  // The cloud revoked the camera's device: stop it, mark it removed by its owner.
  void ownerRemoved(const std::string& ref) override NB_EXCLUDES(mu_);
  // The cloud no longer accepts the device credential: register it again.
  void reRegister(const std::string& ref) override NB_EXCLUDES(mu_);
  // Drops the pairing; reason becomes the bridge error.
  void forget(std::string_view reason) NB_EXCLUDES(mu_);

  // Runs fn on a task the Manager owns (see the header comment); returns
  // false (fn not run) after Shutdown.
  bool spawn(std::function<void()> fn) override;
  std::jthread startThread(std::function<void()> fn) override { return hooks_.startThread(std::move(fn)); }
  // startCamera; with `onlyIf`, only while that worker (an "error" stand-in)
  // is still the camera's; `retry` is the wait before the next attempt.
  void startCameraAttempt(const std::string& ref, const std::shared_ptr<Camera>& onlyIf, Clock::duration retry)
      NB_EXCLUDES(mu_);
  // Ends when Shutdown begins.
  const Ctx& lifetime() const override { return life_; }

  API& api() const override { return *api_; }
  const std::shared_ptr<Detector>& detector() const override { return detector_; }
  // Settings only changed by editing the file; constant while running.
  double detectFPS() const override { return detectFPS_; }
  const std::string& liveQuality() const override { return liveQuality_; }
  // The rest of what the camera workers get (camera_host.h), from the hooks.
  bool deviceWait(const Ctx& ctx, Clock::duration d) const override { return hooks_.deviceWait(ctx, d); }
  Clock::time_point now() const override { return hooks_.now(); }
  Result<StreamInfo> probe(const Ctx& ctx, const std::string& url) const override { return hooks_.probe(ctx, url); }
  std::shared_ptr<const PipelineObserver> pipelineObserver() const override { return hooks_.pipeline; }
  bool streamAllowed(const std::string& url) const override { return !hooks_.streamGuard || hooks_.streamGuard(url); }

  // The worker currently registered for ref, or null.
  std::shared_ptr<Camera> worker(const std::string& ref) const NB_EXCLUDES(mu_);

 private:
  void bridgeLoop(const Ctx& ctx, uint64_t gen) NB_EXCLUDES(mu_);
  // sentSeq: the registration count when the heartbeat was sent.
  void reconcile(const BridgeBeat& beat, uint64_t gen, uint64_t sentSeq) NB_EXCLUDES(mu_);
  void forgetIf(std::string_view reason, std::optional<uint64_t> gen) NB_EXCLUDES(mu_);
  CameraConfig* camConfig(const std::string& ref) NB_REQUIRES(mu_);
  // Publishes the record's current value to its worker, if any.
  void publishLocked(const CameraConfig& rec) NB_REQUIRES(mu_);
  // An addition of this main address is no longer under way.
  void endAddingLocked(const std::string& mainURL) NB_REQUIRES(mu_);
  // A registration made under credential `cred` came back after the pairing
  // changed: deletes its device at the cloud (failures ignored, as in
  // Unpair), logs it and returns the error "not_paired".
  Error pairingChanged(const Ctx& ctx, const std::string& cred, const std::string& deviceID) NB_EXCLUDES(mu_);

  // The settings record: kept alive by cfgOwner_, read and changed through
  // cfg_ under mu_ (the analysis follows plain pointers only).
  const std::shared_ptr<Config> cfgOwner_;
  Config* const cfg_ NB_PT_GUARDED_BY(mu_);
  const std::shared_ptr<API> api_;
  const std::shared_ptr<Detector> detector_;
  const std::string detErr_;
  const double detectFPS_;
  const std::string liveQuality_;
  ManagerHooks hooks_;
  Ctx life_;
  std::function<void()> endLife_;

  // Serialises Start/Shutdown around the heartbeat loop thread.
  Mutex lifeMu_ NB_ACQUIRED_BEFORE(mu_);
  std::jthread bridgeThread_ NB_GUARDED_BY(lifeMu_);

  mutable Mutex mu_;
  std::map<std::string, std::shared_ptr<Camera>> cams_ NB_GUARDED_BY(mu_);
  std::optional<BridgeBeat> beat_ NB_GUARDED_BY(mu_);
  std::optional<Clock::time_point> beatAt_ NB_GUARDED_BY(mu_);
  std::string bridgeErr_ NB_GUARDED_BY(mu_);
  // The last scan's list, never null; replaced whole, never changed, so
  // that the state copies it without holding mu_.
  std::shared_ptr<const std::vector<Found>> found_ NB_GUARDED_BY(mu_) = std::make_shared<const std::vector<Found>>();
  bool scanning_ NB_GUARDED_BY(mu_) = false;
  int64_t scannedAt_ NB_GUARDED_BY(mu_) = 0;  // ms since the Unix epoch
  const int64_t startedAt_ = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch())
                                 .count();  // ms since the Unix epoch
  std::function<void()> stopBridge_ NB_GUARDED_BY(mu_);
  uint64_t bridgeGen_ NB_GUARDED_BY(mu_) = 0;  // which heartbeat loop is the current one
  uint64_t pairGen_ NB_GUARDED_BY(mu_) = 0;    // grows with every pairing and every unpairing (forget)
  uint64_t regSeq_ NB_GUARDED_BY(mu_) = 0;     // registrations made in this run
  std::map<std::string, uint64_t> regAt_ NB_GUARDED_BY(mu_);  // ref -> regSeq_ of its last registration
  std::vector<std::string> adding_ NB_GUARDED_BY(mu_);        // main addresses of additions under way
  // Per camera: serialises startCamera (held across its registration; taken
  // before mu_, never under it).
  std::map<std::string, std::shared_ptr<std::mutex>> startGates_ NB_GUARDED_BY(mu_);
  bool shutdown_ NB_GUARDED_BY(mu_) = false;

  TaskGroup tasks_;
};

// NewManager as the entry calls it:
//   auto mgr = NewManager(std::make_shared<Config>(std::move(*loaded)), api, detector, detErr);
//   mgr->Start();  ...  mgr->Shutdown();
std::unique_ptr<Manager> NewManager(std::shared_ptr<Config> cfg, std::shared_ptr<API> api,
                                    std::shared_ptr<Detector> detector, std::string detErr,
                                    ManagerHooks hooks = {});

// Normalises a pairing code as typed: trims white space at both ends (as
// Unicode defines it, trimSpace in text.h), deletes every " " and "-",
// upper-cases ASCII letters.
std::string normalizePairCode(std::string_view code);

}  // namespace nb
