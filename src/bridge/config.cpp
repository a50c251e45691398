/*
 * Turns the settings record into JSON text and back, and moves that text between memory and disk.
 * On the way out, a save seals the clear secrets into their sealed members, encodes the record and
 * hands the text to a durable write. On the way in, a load secures the folder and file, reads the
 * whole text, decodes it over a base record and unseals the secrets. The encoder only sees sealed
 * members, so sealing has to come before it. Both saves hold the mutex shared by a record's copies
 * from sealing to the end of the write.
 */
#include "config.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "base64.h"
#include "fd.h"
#include "files.h"
#include "log.h"
#include "pipeline.h"
#include "random.h"
#include "seal.h"
#include "sys.h"

namespace nb {

namespace {

Status writeSettings(const std::string& path, std::string_view text) {
  // A record that did not come from LoadConfig has an empty path unless its maker set one; it
  // fails here before any file is touched.
  if (path.empty()) return fail(Error::msg("save config: the settings record has no file path"));
  return writeFileDurably(path, text);
}

// Seals one secret; remembers the first failure.
std::string sealInto(std::string_view secret, std::optional<Error>& firstErr) {
  // An empty secret stays an empty sealed member, which the encoder then omits, so "no password"
  // never becomes a sealed blob.
  if (secret.empty()) return "";
  auto r = protect(secret);
  if (!r) {
    // Later failures do not replace the first, and the caller goes on with the remaining secrets.
    if (!firstErr) firstErr = r.error();
    return "";
  }
  return base64Encode(*r);
}

// Step 1 of a save: fresh sealed members for every secret.
void sealSecrets(Config& c) {
  std::optional<Error> err;
  c.CredSealed = sealInto(c.Credential, err);
  for (auto& cam : c.Cameras) {
    cam.Sealed = sealInto(cam.Password, err);
    cam.CredSealed = sealInto(cam.Credential, err);
  }
  // A sealing failure does not fail the save: the other settings are still written, without that
  // secret.
  if (err) logf("settings: a secret could not be sealed and is left out of the file: {}", *err);
}

// Password and Credential have no line here on purpose; adding one would put clear text on disk.
ojson cameraJSON(const CameraConfig& c) {
  ojson o = ojson::object();
  o["ref"] = c.Ref;
  o["name"] = c.Name;
  o["brand"] = c.Brand;
  o["model"] = c.Model;
  o["main_url"] = c.MainURL;
  if (!c.SubURL.empty()) o["sub_url"] = c.SubURL;
  if (!c.Username.empty()) o["username"] = c.Username;
  if (!c.Sealed.empty()) o["password_sealed"] = c.Sealed;
  o["enabled"] = c.Enabled;
  if (!c.DeviceID.empty()) o["device_id"] = c.DeviceID;
  if (!c.CredSealed.empty()) o["credential_sealed"] = c.CredSealed;
  if (c.Removed) o["removed_by_owner"] = true;
  return o;
}

}  // namespace

std::string configDir() {
  if (auto d = sys::getEnv("NADREL_BRIDGE_DATA"); d && !d->empty()) return *d;
  std::string base = userConfigDir();
  if (base.empty()) return ".";
  return joinPath(base, "NadrelBridge");
}

std::string newRef() {
  unsigned char b[16];
  sys::secureRandom(b);
  // The length is passed explicitly because a random byte may be zero, which would cut a C string
  // short.
  return base64URLEncode(std::string_view(reinterpret_cast<const char*>(b), sizeof b));
}

std::string encodeConfig(const Config& c) {
  ojson o = ojson::object();
  o["api"] = c.API;
  if (!c.BridgeID.empty()) o["bridge_id"] = c.BridgeID;
  if (!c.BridgeName.empty()) o["bridge_name"] = c.BridgeName;
  if (!c.CredSealed.empty()) o["credential_sealed"] = c.CredSealed;
  // An empty list gives null before any camera was listed and [] afterwards; one camera gives an
  // array whatever the flag says.
  if (c.Cameras.empty() && !c.camerasListed) {
    o["cameras"] = nullptr;
  } else {
    ojson list = ojson::array();
    for (const auto& cam : c.Cameras) list.push_back(cameraJSON(cam));
    o["cameras"] = std::move(list);
  }
  if (!c.LiveQuality.empty()) o["live_quality"] = c.LiveQuality;
  if (c.DetectFPS != 0) o["detect_fps"] = ojson(jsonNumber(c.DetectFPS));
  return dumpJSON(o, 2);
}

Result<Config> decodeConfig(std::string_view text, Config c) {
  json j;
  try {
    j = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    // The library starts its messages with a bracketed tag: "[json.exception.parse_error.101]
    // parse error at ..." becomes "parse error at ...".
    std::string m = e.what();
    if (m.starts_with("[json.exception.")) {
      auto close = m.find("] ");
      if (close != std::string::npos) m.erase(0, close + 2);
    }
    return fail(Error::msg(m));
  }
  JSONFields f(j, "Config");
  f.text("api", c.API).text("bridge_id", c.BridgeID).text("bridge_name", c.BridgeName);
  f.text("credential_sealed", c.CredSealed);
  // Cameras are gathered apart from the base record and replace its list only once the whole text
  // has decoded without error.
  std::vector<CameraConfig> cams;
  f.objects("cameras", [&](JSONFields& g) {
    CameraConfig cc;
    g.text("ref", cc.Ref).text("name", cc.Name).text("brand", cc.Brand).text("model", cc.Model);
    g.text("main_url", cc.MainURL).text("sub_url", cc.SubURL).text("username", cc.Username);
    g.text("password_sealed", cc.Sealed).boolean("enabled", cc.Enabled).text("device_id", cc.DeviceID);
    g.text("credential_sealed", cc.CredSealed).boolean("removed_by_owner", cc.Removed);
    cams.push_back(std::move(cc));
  });
  f.text("live_quality", c.LiveQuality).number("detect_fps", c.DetectFPS);
  // A number too large for a double parses as infinity, which could not be
  // written back.
  if (!std::isfinite(c.DetectFPS))
    f.setError(Error::msg("json: cannot unmarshal number into field Config.detect_fps of type float64"));
  if (auto st = f.status(); !st) return fail(st.error());
  // With "cameras" null or absent the base keeps its list and flag; an empty array counts as
  // listed, so the next save writes [] again.
  if (const json* list = jsonMember(j, "cameras"); list && list->is_array()) {
    c.Cameras = std::move(cams);
    c.camerasListed = true;
  }
  c.Credential = unseal(c.CredSealed);
  for (auto& cam : c.Cameras) {
    cam.Password = unseal(cam.Sealed);
    cam.Credential = unseal(cam.CredSealed);
  }
  return c;
}

Result<Config> LoadConfig(const std::string& folder, const std::string& api) {
  // The program's start has made the folder private and said so already.
  if (auto st = makePrivateFolder(folder); !st) return fail(st.error());
  Config c;
  c.API = api;
  c.path = joinPath(folder, "config.json");
  Fd f = openForReading(c.path);
  if (f.get() < 0) {
    // No file yet is a normal first start: the record already carries the path, so its first save
    // creates the file.
    if (errno == ENOENT) return c;
    return fail(fileError("open", c.path, errno));
  }
  // Settings another user wrote could send the bridge's credentials
  // anywhere: refused. Our own file, readable by others, is made private
  // quietly (the next save writes it 0600 anyway).
  if (auto st = makePrivate(f.get(), c.path); !st) return fail(st.error());
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      // A signal interrupted the read before any data came; nothing is lost by trying again.
      if (errno == EINTR) continue;
      return fail(fileError("read", c.path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  f.reset();
  auto r = decodeConfig(text, c);
  if (!r) return fail(errorf("{}: {}", c.path, r.error().message()));
  if (!api.empty()) r->API = api;
  // Like the other hand-edited values, a rate out of range does not stop
  // the bridge: the default is used, and the log says so once.
  if (r->DetectFPS != 0 && effectiveFPS(r->DetectFPS) != r->DetectFPS)
    logf("settings: detect_fps {} is out of range (above 0, at most 10): {} frames per second are used",
         r->DetectFPS, effectiveFPS(0));
  // An out-of-range rate stays in the record as read, so a save writes the user's own value back.
  return r;
}

Status Config::Save() {
  std::lock_guard lk(*saveMu_);
  // Seals in place, so this record's sealed members change too, unlike in the overload below.
  sealSecrets(*this);
  return writeSettings(path, encodeConfig(*this));
}

Status Config::Save(Mutex& ownerMu) {
  std::lock_guard lk(*saveMu_);
  // Declared outside the locked block so that sealing and the disk write run on the copy after
  // ownerMu is released.
  Config snap;
  {
    MutexLock o(ownerMu);
    // The copy may miss the flag set next, but its non-empty list is written as an array anyway;
    // the flag matters for a later save, after the last camera is gone.
    snap = *this;
    if (!Cameras.empty()) camerasListed = true;
  }
  sealSecrets(snap);
  return writeSettings(snap.path, encodeConfig(snap));
}

bool Config::operator==(const Config& o) const {
  // The flag counts only for empty lists: two empty records differ if just one was listed, while
  // two with the same camera are equal whatever their flags.
  return API == o.API && BridgeID == o.BridgeID && BridgeName == o.BridgeName && Credential == o.Credential &&
         CredSealed == o.CredSealed && Cameras == o.Cameras && LiveQuality == o.LiveQuality &&
         DetectFPS == o.DetectFPS && path == o.path &&
         (Cameras.empty() && !camerasListed) == (o.Cameras.empty() && !o.camerasListed);
}

}  // namespace nb
