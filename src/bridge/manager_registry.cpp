// The camera registry operations of the Manager: adding a camera after its
// stream opened, removing one, restoring one that its owner removed in the
// Halvo panel, the LAN scan and the state record of the setup page.
#include <algorithm>

#include "camera.h"
#include "log.h"
#include "manager.h"
#include "text.h"

namespace nb {

using namespace std::chrono_literals;

namespace {

// Wall-clock time, for the moments that are shown outside the process. Ages are measured on
// hooks_.now() instead.
int64_t unixMillisNow() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

// Runs in stages so that mu_ is not held during the probes or the registration: probe the stream,
// reserve the address under the lock, register with the cloud, then append the record under the
// lock. What was true in one stage may have changed by the next, hence the repeated checks. On
// success the caller gets the info of the probe that worked; the worker starts on a task of its
// own.
Result<StreamInfo> Manager::AddCamera(const Ctx& ctx, CameraConfig cam) {
  if (!paired()) return failCode("not_paired");

  // With a sub-stream, only that one is probed at first; the main stream is tried only if it
  // fails.
  const bool hasSub = !cam.SubURL.empty();
  auto info = hooks_.probe(ctx, withCredentials(hasSub ? cam.SubURL : cam.MainURL, cam.Username, cam.Password));
  if (!info) {
    if (!hasSub) return fail(info.error());
    auto main = hooks_.probe(ctx, withCredentials(cam.MainURL, cam.Username, cam.Password));
    // A wrong password says more than a sub-stream path that this camera
    // does not have: the more telling of the two errors, not the first.
    if (!main) return fail(moreTellingProbeError(info.error(), main.error()));
    info = std::move(main);
    cam.SubURL.clear();  // go on with the main stream only
  }

  std::string cred;
  uint64_t pairing;
  {
    // The duplicate check and the reservation in adding_ share one lock, so two simultaneous
    // additions of one address cannot both pass. Addresses are compared as exact strings.
    MutexLock lock(mu_);
    // A camera removed by its owner does not count; an addition of the same
    // address that is still under way does.
    bool exists = std::any_of(cfg_->Cameras.begin(), cfg_->Cameras.end(),
                              [&](const CameraConfig& c) { return !c.Removed && c.MainURL == cam.MainURL; }) ||
                  std::find(adding_.begin(), adding_.end(), cam.MainURL) != adding_.end();
    if (exists) return failCode("camera_exists");
    // Checked again because an unpairing may have happened while the probe ran.
    if (cfg_->Credential.empty()) return failCode("not_paired");
    cred = cfg_->Credential;
    // Read under the same lock as the credential, so that both belong to the same pairing.
    pairing = pairGen_;
    // From here on, each way out has to call endAddingLocked, or this address would keep being
    // refused as camera_exists.
    adding_.push_back(cam.MainURL);
    cam.Ref = newRef();
    cam.Enabled = true;
    cam.Removed = false;
    cam.DeviceID.clear();
    cam.Credential.clear();
  }
  auto reg = api_->AddCamera(ctx, cred, CameraInfo{cam.Ref, cam.Name, cam.Brand, cam.Model});
  if (!reg) {
    {
      MutexLock lock(mu_);
      endAddingLocked(cam.MainURL);
    }
    // No answer from the cloud: said as such; the transport's own text goes to the log.
    if (reg.error().isAPI() || reg.error().isContextEnd()) return fail(reg.error());
    logf("add camera: register: {}", redact(reg.error().message()));
    return failCode("cloud_unreachable");
  }
  cam.DeviceID = reg->DeviceID;
  cam.Credential = reg->Credential;
  cam.Name = reg->Name;
  // Copied out now because cam is moved into the configuration below, while ref and host are still
  // needed after that.
  const std::string ref = cam.Ref;
  const std::string host = hostOf(cam.MainURL);  // for the log: no credentials
  bool samePairing;
  {
    MutexLock lock(mu_);
    endAddingLocked(cam.MainURL);
    // Appended only under the pairing it was registered for: an unpairing
    // (or a new pairing) during the registration would leave a camera of a
    // bridge that is gone.
    samePairing = pairGen_ == pairing;
    if (samePairing) {
      regAt_[ref] = ++regSeq_;
      cfg_->Cameras.push_back(std::move(cam));
    }
  }
  // The credential passed is the one used to register: by now cfg_ may hold none, or that of
  // another pairing.
  if (!samePairing) return fail(pairingChanged(ctx, cred, reg->DeviceID));
  logf("camera added: \"{}\" at {}", logSafe(reg->Name), logSafe(host));
  save();
  // The record holds its device credential: the worker starts without registering.
  spawn([this, ref] { startCamera(ref); });
  return *info;
}

// The caller holds mu_. Erases one entry, and does nothing when the address is not listed.
void Manager::endAddingLocked(const std::string& mainURL) {
  auto it = std::find(adding_.begin(), adding_.end(), mainURL);
  if (it != adding_.end()) adding_.erase(it);
}

// Stops the worker, tells the cloud, then drops the local record. A cloud failure does not keep
// the camera here: it is logged, or passed over when the cloud no longer knows the device. Only an
// unknown ref makes this fail.
Status Manager::RemoveCamera(const Ctx& ctx, const std::string& ref) {
  std::string deviceID, cred, name;
  {
    MutexLock lock(mu_);
    auto* rec = camConfig(ref);
    if (!rec) return fail(Error::msg("camera not found"));
    // Copied because rec points into cfg_->Cameras, which may change as soon as the lock is
    // released.
    deviceID = rec->DeviceID;
    cred = cfg_->Credential;
    name = rec->Name;
  }
  stopCamera(ref, "stopped");
  if (!deviceID.empty()) {
    auto st = api_->RemoveCamera(ctx, cred, deviceID);
    if (!st && apiErrType(st.error()) != "device_not_found") logf("remove camera: {}", st.error());
  }
  std::shared_ptr<Camera> dropped;
  {
    MutexLock lock(mu_);
    // Looked up by Ref again, since the earlier pointer may be stale after the cloud call.
    std::erase_if(cfg_->Cameras, [&](const CameraConfig& c) { return c.Ref == ref; });
    if (auto it = cams_.find(ref); it != cams_.end()) {
      // Moved out of the map so that Stop runs after mu_ is released.
      dropped = std::move(it->second);
      cams_.erase(it);
    }
    regAt_.erase(ref);
    startGates_.erase(ref);
  }
  // A start that raced with the removal may have put in a new worker.
  if (dropped) dropped->Stop("stopped");
  dropped.reset();
  logf("camera removed: \"{}\"", logSafe(name));
  save();
  return {};
}

// Keeps the Ref and the DeviceID and clears only the credential. A record that was not marked
// removed is accepted too, and is likewise enabled and registered anew.
Status Manager::Restore(const std::string& ref) {
  {
    MutexLock lock(mu_);
    auto* rec = camConfig(ref);
    if (!rec) return fail(Error::msg("camera not found"));
    rec->Removed = false;
    rec->Enabled = true;
    rec->Credential.clear();
    publishLocked(*rec);
  }
  save();
  spawn([this, ref] { startCamera(ref); });  // registers it again
  return {};
}

void Manager::Scan() {
  {
    MutexLock lock(mu_);
    if (scanning_ || shutdown_) return;
    scanning_ = true;
  }
  bool started = spawn([this] {
    auto [ctx, cancel] = withTimeout(life_, 20s);
    auto list = std::make_shared<const std::vector<Found>>(hooks_.discover(ctx, 3s));
    size_t n = list->size();
    {
      MutexLock lock(mu_);
      found_.swap(list);  // the previous list is let go after the lock
      scanning_ = false;
      scannedAt_ = unixMillisNow();
    }
    logf("scan: {} device(s) found", n);
    cancel();
  });
  if (!started) {
    MutexLock lock(mu_);
    scanning_ = false;
  }
}

// Members not set in edit keep their present value. The address check comes before the first
// write, so a refused edit leaves the record untouched.
Status Manager::EditCamera(const std::string& ref, const CameraEdit& edit) {
  std::string name;
  {
    MutexLock lock(mu_);
    auto* rec = camConfig(ref);
    if (!rec) return fail(Error::msg("camera not found"));
    name = rec->Name;
    if (edit.mainURL && *edit.mainURL != rec->MainURL) {
      bool taken = std::any_of(cfg_->Cameras.begin(), cfg_->Cameras.end(), [&](const CameraConfig& c) {
        return c.Ref != ref && !c.Removed && c.MainURL == *edit.mainURL;
      });
      if (taken) return failCode("camera_exists");
      rec->MainURL = *edit.mainURL;
      // The sub-stream belonged to the old address. Sending the same main address again does not
      // get here and keeps it.
      rec->SubURL.clear();
    }
    if (edit.user) rec->Username = *edit.user;
    if (edit.pass) rec->Password = *edit.pass;
    publishLocked(*rec);
  }
  save();
  logf("[{}] settings changed on the setup page; starting it again", logSafe(name));
  spawn([this, ref] { startCamera(ref); });
  return {};
}

// Changes nothing in the record, so nothing is saved. A removed or disabled camera counts as
// success without a start; Restore brings a removed one back.
Status Manager::RetryCamera(const std::string& ref) {
  {
    MutexLock lock(mu_);
    auto* rec = camConfig(ref);
    if (!rec) return fail(Error::msg("camera not found"));
    if (rec->Removed || !rec->Enabled) return {};  // nothing waits to be retried
  }
  spawn([this, ref] { startCamera(ref); });
  return {};
}

// Has three outcomes: an error for an unknown ref, success with a null pointer when the camera has
// no worker, else what the worker holds. Callers have to test the pointer as well as the result.
Result<std::shared_ptr<const std::string>> Manager::Preview(const std::string& ref) const {
  std::shared_ptr<Camera> cam;
  {
    MutexLock lock(mu_);
    if (std::none_of(cfg_->Cameras.begin(), cfg_->Cameras.end(), [&](const CameraConfig& c) { return c.Ref == ref; }))
      return fail(Error::msg("camera not found"));
    // The shared pointer keeps the worker alive if the camera is removed before preview() is
    // called without the lock.
    if (auto it = cams_.find(ref); it != cams_.end()) cam = it->second;
  }
  if (!cam) return std::shared_ptr<const std::string>();
  return cam->preview();
}

std::optional<Found> Manager::FoundDevice(std::string_view key) const {
  std::shared_ptr<const std::vector<Found>> found;
  {
    MutexLock lock(mu_);
    found = found_;
  }
  for (const auto& f : *found) {
    if (f.Key == key) return f;
  }
  return std::nullopt;
}

nb::State Manager::State() const {
  nb::State s;
  // The cameras in the settings' order: those with a worker ask it, outside
  // mu_ (a null entry here), the others are described from their settings
  // (`idle`, in order); the found list is copied once mu_ is let go.
  // Nothing large is allocated under mu_.
  std::vector<std::shared_ptr<Camera>> workers;
  std::vector<CameraStatus> idle;
  std::shared_ptr<const std::vector<Found>> found;
  {
    MutexLock lock(mu_);
    s.Version = NB_VERSION;
    s.API = cfg_->API;
    s.Paired = !cfg_->Credential.empty();
    s.BridgeName = cfg_->BridgeName;
    s.Online = beatAt_.has_value() && hooks_.now() - *beatAt_ < 65s;
    if (beatAt_) {
      auto ago = std::chrono::duration_cast<std::chrono::milliseconds>(hooks_.now() - *beatAt_).count();
      s.CloudSeenAt = unixMillisNow() - std::max<int64_t>(ago, 0);
    }
    s.StartedAt = startedAt_;
    s.Error = bridgeErr_;
    if (beat_) {
      s.Armed = beat_->Armed;
      s.Plan = beat_->Plan;
      s.MaxDevices = beat_->MaxDevices;
      s.UsedDevices = beat_->UsedDevices;
    }
    found = found_;
    s.Scanning = scanning_;
    s.ScannedAt = scannedAt_;
    workers.reserve(cfg_->Cameras.size());
    for (const auto& rec : cfg_->Cameras) {
      auto it = cams_.find(rec.Ref);
      workers.push_back(it != cams_.end() ? it->second : nullptr);
      if (it != cams_.end()) continue;
      CameraStatus& c = idle.emplace_back();
      c.Ref = rec.Ref;
      c.Name = rec.Name;
      c.Brand = rec.Brand;
      c.Model = rec.Model;
      c.Host = hostOf(rec.MainURL);
      c.State = rec.Removed ? "removed" : "stopped";
      c.Removed = rec.Removed;
      c.Enabled = rec.Enabled;
    }
  }
  s.Found = *found;
  s.Detection = detector_ != nullptr;
  s.DetectError = detErr_;
  s.FFmpeg = ffmpegLocation();
  s.Brands = BrandCatalogue();
  s.Cameras.reserve(workers.size());
  auto next = idle.begin();
  for (const auto& w : workers) s.Cameras.push_back(w ? w->Status() : std::move(*next++));
  return s;
}

namespace {

// A camera's members in the order the page gets them, for either form
// (`f(name, value)`).
template <class F>
void cameraMembers(const CameraStatus& c, F&& f) {
  f("ref", c.Ref);
  f("name", c.Name);
  f("brand", c.Brand);
  f("model", c.Model);
  f("host", c.Host);
  f("device_id", c.DeviceID);
  f("state", c.State);
  f("error", c.Error);
  f("info", c.Info);
  f("sub_stream", c.SubStream);
  f("armed", c.Armed);
  f("plan", c.Plan);
  f("viewers", c.Viewers);
  f("live", c.Live);
  f("last_event", c.LastEvent);
  f("last_event_at", c.LastAt);
  f("events", c.Events);
  f("removed_by_owner", c.Removed);
  f("enabled", c.Enabled);
  f("detect", c.Detect);
  f("preview", c.Preview);
}
constexpr size_t kCameraMembers = 21;

// The state's members, likewise.
template <class F>
void stateMembers(const State& s, F&& f) {
  f("version", s.Version);
  f("api", s.API);
  f("paired", s.Paired);
  f("bridge_name", s.BridgeName);
  f("online", s.Online);
  f("cloud_seen_at", s.CloudSeenAt);
  f("started_at", s.StartedAt);
  f("error", s.Error);
  f("armed", s.Armed);
  f("plan", s.Plan);
  f("max_devices", s.MaxDevices);
  f("used_devices", s.UsedDevices);
  f("detection", s.Detection);
  f("detect_error", s.DetectError);
  f("ffmpeg", s.FFmpeg);
  f("cameras", s.Cameras);
  f("found", s.Found);
  f("scanning", s.Scanning);
  f("scanned_at", s.ScannedAt);
  f("brands", s.Brands);
}
constexpr size_t kStateMembers = 20;

// A member's value as a record.
ojson recordValue(const std::vector<CameraStatus>& cams) {
  ojson a = ojson::array();
  for (const auto& c : cams) a.push_back(c.toJSON());
  return a;
}
ojson recordValue(const std::vector<Found>& found) { return foundsJSON(found); }
ojson recordValue(std::span<const Brand> brands) {
  ojson a = ojson::array();
  for (const auto& b : brands) a.push_back(ojson(b));
  return a;
}
template <class T>
ojson recordValue(const T& v) {
  return ojson(v);
}

// A member's value as text: texts, flags, counts and the camera, device
// and brand lists directly, anything else through its record.
void textValue(JSONText& w, const std::string& v) { w.value(v); }
void textValue(JSONText& w, bool v) { w.value(v); }
void textValue(JSONText& w, int v) { w.value(v); }
void textValue(JSONText& w, int64_t v) { w.value(v); }
void textValue(JSONText& w, const StreamInfo& v) { writeJSON(w, v); }
void textValue(JSONText& w, std::span<const Brand> v) {
  w.beginArray();
  for (const auto& b : v) writeJSON(w, b);
  w.endArray();
}
void textValue(JSONText& w, const std::vector<Found>& v) {
  w.beginArray();
  for (const auto& f : v) writeJSON(w, f);
  w.endArray();
}
void textValue(JSONText& w, const std::vector<std::string>& v) {
  w.beginArray();
  for (const auto& t : v) w.value(t);
  w.endArray();
}
template <class T>
void textValue(JSONText& w, const T& v) {
  w.value(recordValue(v));
}
void textValue(JSONText& w, const std::vector<CameraStatus>& cams) {
  w.beginArray();
  for (const auto& c : cams) {
    w.beginObject();
    cameraMembers(c, [&](std::string_view name, const auto& v) { textValue(w.key(name), v); });
    w.endObject();
  }
  w.endArray();
}

}  // namespace

ojson CameraStatus::toJSON() const {
  ojson j = jsonRecord(kCameraMembers);
  cameraMembers(*this, [&](const char* name, const auto& v) { j[name] = recordValue(v); });
  return j;
}

ojson State::toJSON() const {
  ojson j = jsonRecord(kStateMembers);
  stateMembers(*this, [&](const char* name, const auto& v) { j[name] = recordValue(v); });
  return j;
}

std::string State::toJSONText() const {
  JSONText w;
  // Plenty for the members, a camera and a device found, with the brands.
  w.reserve(4096 + 1024 * (Cameras.size() + Found.size()));
  w.beginObject();
  stateMembers(*this, [&](std::string_view name, const auto& v) { textValue(w.key(name), v); });
  w.endObject();
  return w.take();
}

}  // namespace nb
