// The bridge manager: pairing, the bridge heartbeat with its reconciliation,
// registration and the start and stop of camera workers. The camera list
// operations of the setup page are in registry.cpp.
#include "manager.h"

#include <algorithm>
#include <cctype>
#include <set>

#include "camera.h"
#include "log.h"
#include "repeat_log.h"
#include "text.h"

namespace nb {

using namespace std::chrono_literals;

namespace {

bool isRevocation(const Error& e) {
  auto t = apiErrType(e);
  return t == "bridge_revoked" || t == "bridge_unauthorized";
}

}  // namespace

// ---- Manager -----------------------------------------------------------------

Manager::Manager(std::shared_ptr<Config> cfg, std::shared_ptr<API> api, std::shared_ptr<Detector> detector,
                 std::string detErr, ManagerHooks hooks)
    : cfgOwner_(std::move(cfg)),
      cfg_(cfgOwner_.get()),
      api_(std::move(api)),
      detector_(std::move(detector)),
      detErr_(std::move(detErr)),
      detectFPS_(cfg_->DetectFPS),
      liveQuality_(cfg_->LiveQuality),
      hooks_(std::move(hooks)) {
  if (!hooks_.wait) hooks_.wait = [](const Ctx& ctx, Clock::duration d) { return ctx->sleep(d); };
  if (!hooks_.deviceWait) hooks_.deviceWait = [](const Ctx& ctx, Clock::duration d) { return ctx->sleep(d); };
  if (!hooks_.now) hooks_.now = [] { return Clock::now(); };
  if (!hooks_.startThread) hooks_.startThread = [](std::function<void()> fn) { return std::jthread(std::move(fn)); };
  if (!hooks_.probe) hooks_.probe = [](const Ctx& ctx, const std::string& url) { return Probe(ctx, url); };
  if (!hooks_.discover) hooks_.discover = [](const Ctx& ctx, Clock::duration listen) { return Discover(ctx, listen); };
  auto [ctx, cancel] = withCancel(background());
  life_ = ctx;
  endLife_ = cancel;
}

Manager::~Manager() { Shutdown(); }

std::unique_ptr<Manager> NewManager(std::shared_ptr<Config> cfg, std::shared_ptr<API> api,
                                    std::shared_ptr<Detector> detector, std::string detErr, ManagerHooks hooks) {
  return std::make_unique<Manager>(std::move(cfg), std::move(api), std::move(detector), std::move(detErr),
                                   std::move(hooks));
}

bool Manager::paired() const {
  MutexLock lock(mu_);
  return !cfg_->Credential.empty();
}

// Not followed by the analysis: Save reads the record only under mu_, which it takes itself.
void Manager::save() NB_NO_THREAD_SAFETY_ANALYSIS {
  // Save copies the record under mu_ and writes the copy without it.
  if (auto st = cfg_->Save(mu_); !st) logf("save config: {}", st.error());
}

bool Manager::spawn(std::function<void()> fn) { return tasks_.spawn(std::move(fn)); }

std::shared_ptr<Camera> Manager::worker(const std::string& ref) const {
  MutexLock lock(mu_);
  auto it = cams_.find(ref);
  return it == cams_.end() ? nullptr : it->second;
}

CameraConfig* Manager::camConfig(const std::string& ref) {
  for (auto& c : cfg_->Cameras) {
    if (c.Ref == ref) return &c;
  }
  return nullptr;
}

void Manager::publishLocked(const CameraConfig& rec) {
  auto it = cams_.find(rec.Ref);
  if (it != cams_.end()) it->second->setRecord(rec);
}

void Manager::Start() {
  std::vector<std::string> refs;
  {
    MutexLock life(lifeMu_);
    std::function<void()> previous;
    {
      MutexLock lock(mu_);
      if (shutdown_ || cfg_->Credential.empty()) return;
      previous = std::exchange(stopBridge_, nullptr);
      ++bridgeGen_;
    }
    // Only one heartbeat loop runs: end the one of an earlier pairing first.
    if (previous) previous();
    if (bridgeThread_.joinable()) bridgeThread_.join();

    auto [ctx, cancel] = withCancel(life_);
    uint64_t gen;
    {
      MutexLock lock(mu_);
      if (shutdown_) return;
      stopBridge_ = cancel;
      gen = ++bridgeGen_;
      for (const auto& c : cfg_->Cameras) {
        if (c.Enabled && !c.Removed) refs.push_back(c.Ref);
      }
    }
    bridgeThread_ = std::jthread([this, ctx, gen] { bridgeLoop(ctx, gen); });
  }
  for (const auto& ref : refs) {
    spawn([this, ref] { startCamera(ref); });
  }
}

void Manager::Shutdown() {
  {
    MutexLock life(lifeMu_);
    std::function<void()> stop;
    {
      MutexLock lock(mu_);
      shutdown_ = true;
      stop = std::exchange(stopBridge_, nullptr);
      ++bridgeGen_;
    }
    if (stop) stop();
    endLife_();
    if (bridgeThread_.joinable()) bridgeThread_.join();
  }
  // Tasks in flight see shutdown_ and start no worker; registrations and
  // scans end with lifetime().
  std::map<std::string, std::shared_ptr<Camera>> workers;
  {
    MutexLock lock(mu_);
    workers = cams_;
  }
  for (auto& [ref, cam] : workers) cam->Stop("stopped");
  tasks_.wait();
  // A task may have put a worker in the map just before shutdown_ was set.
  {
    MutexLock lock(mu_);
    workers = cams_;
  }
  for (auto& [ref, cam] : workers) cam->Stop("stopped");
}

void Manager::bridgeLoop(const Ctx& ctx, uint64_t gen) {
  Clock::duration next = 0s;  // the first beat goes out at once
  RepeatLog repeats;          // a failing cloud is logged once, then summed up
  for (;;) {
    if (hooks_.wait(ctx, next)) return;
    std::string cred;
    int found;
    uint64_t seq;
    {
      MutexLock lock(mu_);
      cred = cfg_->Credential;
      found = static_cast<int>(found_->size());
      seq = regSeq_;
    }
    auto beat = api_->BridgeHeartbeat(ctx, cred, found);
    if (ctx->done()) return;  // unpaired, paired again or shutting down meanwhile
    if (!beat) {
      if (isRevocation(beat.error())) {
        logf("bridge removed by its owner: {}", beat.error());
        forgetIf("bridge_removed", gen);
        return;
      }
      {
        MutexLock lock(mu_);
        if (gen == bridgeGen_) bridgeErr_ = beat.error().message();
      }
      if (auto note = repeats.failed(beat.error(), hooks_.now())) logf("bridge heartbeat: {}{}", beat.error(), *note);
      next = 20s;
      continue;
    }
    if (auto after = repeats.ended(hooks_.now())) logf("bridge heartbeat: works again {}", *after);
    next = cloudInterval(beat->IntervalSeconds);
    {
      MutexLock lock(mu_);
      if (gen != bridgeGen_) return;
      beat_ = *beat;
      beatAt_ = hooks_.now();
      bridgeErr_.clear();
      cfg_->BridgeName = beat->Name;
    }
    reconcile(*beat, gen, seq);
  }
}

void Manager::reconcile(const BridgeBeat& beat, uint64_t gen, uint64_t sentSeq) {
  std::set<std::string> ids;
  for (const auto& c : beat.Cameras) ids.insert(c.ID);
  std::vector<std::string> gone;
  {
    MutexLock lock(mu_);
    if (gen != bridgeGen_) return;
    for (auto& rec : cfg_->Cameras) {
      if (rec.DeviceID.empty()) continue;
      // A camera registered after the heartbeat was sent cannot be in its list.
      auto reg = regAt_.find(rec.Ref);
      bool newer = reg != regAt_.end() && reg->second > sentSeq;
      if (rec.Enabled && !rec.Removed && !newer && !ids.contains(rec.DeviceID)) gone.push_back(rec.Ref);
      for (const auto& c : beat.Cameras) {
        if (c.ID == rec.DeviceID && !c.Name.empty() && c.Name != rec.Name) {
          rec.Name = c.Name;
          publishLocked(rec);
        }
      }
    }
  }
  for (const auto& ref : gone) ownerRemoved(ref);
}

Status Manager::registerCamera(const Ctx& ctx, const std::string& ref) {
  std::string cred;
  CameraInfo info;
  uint64_t pairing;
  {
    MutexLock lock(mu_);
    cred = cfg_->Credential;
    pairing = pairGen_;
    auto* rec = camConfig(ref);
    if (!rec) return fail(Error::msg("camera not found"));
    info = CameraInfo{rec->Ref, rec->Name, rec->Brand, rec->Model};
  }
  auto reg = api_->AddCamera(ctx, cred, info);
  if (!reg) return fail(reg.error());
  bool samePairing;
  {
    MutexLock lock(mu_);
    auto* rec = camConfig(ref);
    if (!rec) return fail(Error::msg("camera not found"));  // removed meanwhile
    // An unpairing during the registration cleared every identity: do not
    // put back one of the pairing that is gone.
    samePairing = pairGen_ == pairing;
    if (samePairing) {
      rec->DeviceID = reg->DeviceID;
      rec->Credential = reg->Credential;
      rec->Name = reg->Name;
      rec->Removed = false;
      regAt_[ref] = ++regSeq_;
      publishLocked(*rec);
    }
  }
  if (!samePairing) return fail(pairingChanged(ctx, cred, reg->DeviceID));
  save();
  return {};
}

Error Manager::pairingChanged(const Ctx& ctx, const std::string& cred, const std::string& deviceID) {
  (void)api_->RemoveCamera(ctx, cred, deviceID);  // failures are ignored, as in Unpair
  logf("camera registration: the pairing changed meanwhile; the new device is deleted again");
  return Error::code("not_paired");
}

namespace {

// A registration failure that may pass by itself: no answer or a garbled
// one, a timeout, or the cloud's 408, 429 and 5xx.
bool passingFailure(const Error& e) {
  if (!e.isAPI()) return true;
  int s = e.apiStatus();
  return s == 408 || s == 429 || s >= 500;
}

constexpr Clock::duration kFirstRegisterRetry = 5s;
constexpr Clock::duration kLastRegisterRetry = 300s;

}  // namespace

void Manager::startCamera(const std::string& ref) { startCameraAttempt(ref, nullptr, kFirstRegisterRetry); }

void Manager::startCameraAttempt(const std::string& ref, const std::shared_ptr<Camera>& onlyIf,
                                 Clock::duration retry) {
  // Starts of one camera run one after the other, so two of them (a restore
  // clicked twice, a restore during start-up) never register it twice.
  std::shared_ptr<std::mutex> gate;
  {
    MutexLock lock(mu_);
    auto& g = startGates_[ref];
    if (!g) g = std::make_shared<std::mutex>();
    gate = g;
  }
  std::lock_guard serial(*gate);

  std::shared_ptr<Camera> old;
  {
    MutexLock lock(mu_);
    if (auto it = cams_.find(ref); it != cams_.end()) old = it->second;
    if (onlyIf && old != onlyIf) return;  // started, stopped or removed meanwhile
  }
  if (old) old->Stop("stopped");

  std::string cred, name;
  {
    MutexLock lock(mu_);
    auto* rec = camConfig(ref);
    // Only an enabled camera that its owner has not removed gets a worker
    // (a start queued before a removal finds it removed), and only while
    // the bridge is paired (one queued before an unpairing finds it not).
    if (!rec || shutdown_ || cfg_->Credential.empty() || !rec->Enabled || rec->Removed) return;
    cred = rec->Credential;
    name = rec->Name;
  }
  if (cred.empty()) {
    auto [ctx, cancel] = withTimeout(life_, 30s);
    auto st = registerCamera(ctx, ref);
    cancel();
    if (!st) {
      // Shutting down, or unpaired or paired anew meanwhile (a new pairing
      // starts every camera itself).
      if (life_->done() || st.error().isCode("not_paired")) return;
      logf("[{}] register: {}", logSafe(name), st.error());
      std::shared_ptr<Camera> replaced, standIn;
      {
        MutexLock lock(mu_);
        auto* rec = camConfig(ref);
        if (!rec || shutdown_) return;
        standIn = newCamera(*this, *rec);
        standIn->set([&](CameraFields& f) {
          f.state = "error";
          f.lastErr = st.error().message();
        });
        replaced = std::exchange(cams_[ref], standIn);
      }
      if (replaced) replaced->Stop("stopped");
      if (passingFailure(st.error())) {
        auto next = std::min(retry * 2, kLastRegisterRetry);
        spawn([this, ref, standIn, retry, next] {
          bool ended = hooks_.retryWait ? hooks_.retryWait(life_, retry) : life_->sleep(retry);
          if (!ended) startCameraAttempt(ref, standIn, next);
        });
      }
      return;
    }
  }

  std::shared_ptr<Camera> cam, replaced;
  {
    MutexLock lock(mu_);
    auto* rec = camConfig(ref);
    // An unpairing meanwhile stopped the workers it found: add none after it.
    if (!rec || shutdown_ || cfg_->Credential.empty()) return;
    cam = newCamera(*this, *rec);
    replaced = std::exchange(cams_[ref], cam);
  }
  // Two starts of one camera may race: the loser's worker is stopped here
  // (a stopped worker never starts).
  if (replaced) replaced->Stop("stopped");
  if (auto st = cam->Start(); !st) {
    // No thread for the worker now: a new one later, at the pace of the
    // registration's retries, unless the camera was started, stopped or
    // removed meanwhile.
    logf("[{}] {} (retry in {})", logSafe(name), st.error(), fmtDuration(retry));
    auto next = std::min(retry * 2, kLastRegisterRetry);
    spawn([this, ref, cam, retry, next] {
      bool ended = hooks_.retryWait ? hooks_.retryWait(life_, retry) : life_->sleep(retry);
      if (!ended) startCameraAttempt(ref, cam, next);
    });
  }
}

void Manager::stopCamera(const std::string& ref, std::string_view reason) {
  std::shared_ptr<Camera> cam = worker(ref);
  if (cam) cam->Stop(reason);
}

void Manager::ownerRemoved(const std::string& ref) {
  stopCamera(ref, "removed");
  {
    MutexLock lock(mu_);
    if (auto* rec = camConfig(ref)) {
      rec->Removed = true;
      rec->Enabled = false;
      rec->DeviceID.clear();
      rec->Credential.clear();
      publishLocked(*rec);
    }
  }
  save();
  logf("camera {} was removed in the Halvo panel; stopped", ref);
}

void Manager::reRegister(const std::string& ref) {
  stopCamera(ref, "starting");
  bool known;
  {
    MutexLock lock(mu_);
    auto* rec = camConfig(ref);
    known = rec != nullptr;
    if (rec) {
      rec->Credential.clear();
      publishLocked(*rec);
    }
  }
  if (known) startCamera(ref);
}

void Manager::forget(std::string_view reason) { forgetIf(reason, std::nullopt); }

void Manager::forgetIf(std::string_view reason, std::optional<uint64_t> gen) {
  std::vector<std::shared_ptr<Camera>> workers;
  {
    MutexLock lock(mu_);
    // A heartbeat loop that is no longer the current one forgets nothing.
    if (gen && *gen != bridgeGen_) return;
    for (auto& [ref, cam] : cams_) workers.push_back(cam);
    if (stopBridge_) std::exchange(stopBridge_, nullptr)();
    ++bridgeGen_;
  }
  for (auto& cam : workers) cam->Stop("stopped");
  std::map<std::string, std::shared_ptr<Camera>> dropped;
  {
    MutexLock lock(mu_);
    cfg_->BridgeID.clear();
    cfg_->BridgeName.clear();
    cfg_->Credential.clear();
    for (auto& rec : cfg_->Cameras) {
      rec.DeviceID.clear();
      rec.Credential.clear();
    }
    dropped.swap(cams_);
    bridgeErr_ = std::string(reason);
    ++pairGen_;
  }
  // Workers put in the map by a start that raced with us are stopped too.
  for (auto& [ref, cam] : dropped) cam->Stop("stopped");
  dropped.clear();
  save();
}

std::string normalizePairCode(std::string_view code) {
  code = trimSpace(code);
  std::string out;
  out.reserve(code.size());
  for (char c : code) {
    if (c == ' ' || c == '-') continue;
    out.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(c))));
  }
  return out;
}

Status Manager::Pair(const Ctx& ctx, std::string_view raw) {
  std::string code = normalizePairCode(raw);
  if (code.size() != 26) return failCode("pair_code_invalid");
  auto claim = api_->Claim(ctx, code);
  if (!claim) return fail(claim.error());
  {
    MutexLock lock(mu_);
    cfg_->Credential = claim->Credential;
    cfg_->BridgeID = claim->BridgeID;
    cfg_->BridgeName = claim->Name;
    bridgeErr_.clear();
    ++pairGen_;
  }
  logf("paired with Halvo as \"{}\"", logSafe(claim->Name));
  save();
  Start();
  return {};
}

void Manager::Unpair(const Ctx& ctx) {
  std::string cred;
  std::vector<std::string> devices;
  std::vector<std::shared_ptr<Camera>> workers;
  {
    MutexLock lock(mu_);
    cred = cfg_->Credential;
    for (const auto& rec : cfg_->Cameras) {
      if (!rec.DeviceID.empty()) devices.push_back(rec.DeviceID);
    }
    for (auto& [ref, cam] : cams_) workers.push_back(cam);
  }
  // The cameras stop before their devices go: a camera whose heartbeat met
  // its deleted device would register itself again.
  for (auto& cam : workers) cam->Stop("stopped");
  workers.clear();
  for (const auto& id : devices) {
    (void)api_->RemoveCamera(ctx, cred, id);  // failures are ignored
  }
  forget("");
  logf("unpaired: this PC is no longer linked to Halvo; {} camera(s) removed", devices.size());
}

}  // namespace nb
