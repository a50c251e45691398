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
// of them are ordered by one protection. A worker never takes `mu_`.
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
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "api.h"
#include "brands.h"
#include "config.h"
#include "context.h"
#include "discover.h"
#include "errors.h"
#include "ffmpeg.h"
#include "probe.h"
#include "jsonx.h"

namespace nb {

class Camera;
class Detector;

// One camera's entry in the state record; JSON members in declaration order.
struct CameraStatus {
  std::string Ref;
  std::string Name;
  std::string Brand;
  std::string Model;
  std::string Host;
  std::string DeviceID;
  std::string State;
  std::string Error;
  StreamInfo Info;
  bool Armed = false;
  std::string Plan;
  int Viewers = 0;
  bool Live = false;
  std::string LastEvent;
  int64_t LastAt = 0;  // ms since the Unix epoch, 0 for none
  int64_t Events = 0;
  bool Removed = false;
  bool Enabled = false;

  ojson toJSON() const;
};

// The state record that the setup page polls; JSON members in declaration order.
struct State {
  std::string Version;
  std::string API;
  bool Paired = false;
  std::string BridgeName;
  bool Online = false;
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
  std::vector<nb::Brand> Brands;

  ojson toJSON() const;
};

// Waits used by the heartbeat loops and clock readings used by the state
// record. Tests replace them to check the interval rules without waiting.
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
};

// The owner of fire-and-forget tasks: each runs on its own thread, finished
// threads are joined on the next spawn, and `wait` joins them all. Thread-safe.
class TaskGroup {
 public:
  TaskGroup() = default;
  ~TaskGroup() { wait(); }
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread; refused (returns false) once closed.
  bool spawn(std::function<void()> fn);
  // Refuses further tasks and joins every task (also those started meanwhile
  // by running tasks before close). Must not be called from a task.
  void wait();
  size_t running() const;

 private:
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> finished;
  };
  void reapLocked(std::vector<std::thread>& out);
  mutable std::mutex mu_;
  std::vector<Task> tasks_;
  bool closed_ = false;
};

class Manager {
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
  void Start();
  // Stops every worker, ends the heartbeat loop and waits for every
  // background task. Nothing is saved. Idempotent; later calls to the
  // other operations start nothing.
  void Shutdown();

  // Normalises the code and claims the bridge; "pair_code_invalid" without
  // contacting the cloud when the code is not 26 bytes long. While paired,
  // the running heartbeat loop is ended and replaced by the new pairing's.
  Status Pair(const Ctx& ctx, std::string_view code);
  // Deletes the cameras' devices at the cloud (failures ignored) and forgets
  // the pairing locally.
  void Unpair(const Ctx& ctx);

  // Camera list operations of the setup page.
  Result<StreamInfo> AddCamera(const Ctx& ctx, CameraConfig cam);
  Status RemoveCamera(const Ctx& ctx, const std::string& ref);
  Status Restore(const std::string& ref);
  void Scan();
  nb::State State() const;

  // ---- used by the camera workers and by tests ----

  bool paired() const;
  // Saves the settings record; logs "save config: ..." on failure.
  void save();
  // Registers a camera record with the cloud and stores its new identity
  // (the `register` step of the bridge; `register` is a C++ keyword).
  Status registerCamera(const Ctx& ctx, const std::string& ref);
  // Registers the camera when it has no device credential yet, then starts
  // its worker. A registration that fails leaves the camera in "error"; when
  // the failure may pass (no answer, a garbled one, 408, 429 or 5xx) the
  // registration is tried again after 5 s, doubling up to 5 minutes, for as
  // long as nothing else has started, stopped or removed the camera.
  void startCamera(const std::string& ref);
  void stopCamera(const std::string& ref, std::string_view reason);
  // The cloud revoked the camera's device: stop it, mark it removed by its owner.
  void ownerRemoved(const std::string& ref);
  // The cloud no longer accepts the device credential: register it again.
  void reRegister(const std::string& ref);
  // Drops the pairing; reason becomes the bridge error.
  void forget(std::string_view reason);

  // Runs fn on a task the Manager owns (see the header comment); returns
  // false (fn not run) after Shutdown.
  bool spawn(std::function<void()> fn);
  // startCamera; with `onlyIf`, only while that worker (an "error" stand-in)
  // is still the camera's; `retry` is the wait before the next attempt.
  void startCameraAttempt(const std::string& ref, const std::shared_ptr<Camera>& onlyIf, Clock::duration retry);
  // Ends when Shutdown begins.
  const Ctx& lifetime() const { return life_; }

  API& api() const { return *api_; }
  const std::shared_ptr<Detector>& detector() const { return detector_; }
  // Settings only changed by editing the file; constant while running.
  double detectFPS() const { return detectFPS_; }
  const std::string& liveQuality() const { return liveQuality_; }
  const ManagerHooks& hooks() const { return hooks_; }

  // The worker currently registered for ref, or null.
  std::shared_ptr<Camera> worker(const std::string& ref) const;

 private:
  void bridgeLoop(const Ctx& ctx, uint64_t gen);
  // sentSeq: the registration count when the heartbeat was sent.
  void reconcile(const BridgeBeat& beat, uint64_t gen, uint64_t sentSeq);
  void forgetIf(std::string_view reason, std::optional<uint64_t> gen);
  CameraConfig* camConfig(const std::string& ref);  // needs mu_
  // Publishes the record's current value to its worker, if any (needs mu_).
  void publishLocked(const CameraConfig& rec);

  const std::shared_ptr<Config> cfg_;
  const std::shared_ptr<API> api_;
  const std::shared_ptr<Detector> detector_;
  const std::string detErr_;
  const double detectFPS_;
  const std::string liveQuality_;
  ManagerHooks hooks_;
  Ctx life_;
  std::function<void()> endLife_;

  // Serialises Start/Shutdown around the heartbeat loop thread.
  std::mutex lifeMu_;
  std::jthread bridgeThread_;  // guarded by lifeMu_

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Camera>> cams_;
  std::optional<BridgeBeat> beat_;
  std::optional<Clock::time_point> beatAt_;
  std::string bridgeErr_;
  std::vector<Found> found_;
  bool scanning_ = false;
  int64_t scannedAt_ = 0;  // ms since the Unix epoch
  std::function<void()> stopBridge_;
  uint64_t bridgeGen_ = 0;            // which heartbeat loop is the current one
  uint64_t regSeq_ = 0;               // registrations made in this run
  std::map<std::string, uint64_t> regAt_;  // ref -> regSeq_ of its last registration
  std::vector<std::string> adding_;   // main addresses of additions under way
  // Per camera: serialises startCamera (held across its registration; taken
  // before mu_, never under it).
  std::map<std::string, std::shared_ptr<std::mutex>> startGates_;
  bool shutdown_ = false;

  TaskGroup tasks_;
};

// NewManager as the entry calls it:
//   auto mgr = NewManager(std::make_shared<Config>(std::move(*loaded)), api, detector, detErr);
//   mgr->Start();  ...  mgr->Shutdown();
std::unique_ptr<Manager> NewManager(std::shared_ptr<Config> cfg, std::shared_ptr<API> api,
                                    std::shared_ptr<Detector> detector, std::string detErr,
                                    ManagerHooks hooks = {});

// Normalises a pairing code as typed: trims white space at both ends,
// deletes every " " and "-", upper-cases ASCII letters.
std::string normalizePairCode(std::string_view code);

}  // namespace nb
