/*
 * Loads and saves the bridge's settings as one JSON file, config.json, in the data folder. Inward,
 * LoadConfig reads the text and decodeConfig fills a Config and unseals its secrets; outward, Save
 * seals the secrets, encodeConfig builds the text and writeFileDurably puts it on disk. A Config
 * holds each secret twice, plain for use and sealed for the file. Only the sealed form is written,
 * so sealing has to come before encoding. saveMu_ keeps saves of one Config from overlapping.
 */
#include "config.h"
#include "sys.h"

#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <optional>

#include "log.h"
#include "seal.h"

namespace nb {

namespace {

// strerror in the lower-case form error messages use ("permission denied").
std::string errnoText(int e) {
  std::string s = std::strerror(e);
  // A second capital marks an acronym, which keeps its case; "Is a directory" becomes "is a
  // directory".
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z' && !(s.size() > 1 && s[1] >= 'A' && s[1] <= 'Z'))
    s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

Error sysError(std::string_view op, const std::string& path, int e) {
  return errorf("{} {}: {}", op, path, errnoText(e));
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

// "/a/b/" gives "/a", "/a" gives "/", and a bare "a" gives "", which callers read as the current
// folder.
std::string parentOf(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  auto slash = p.find_last_of('/');
  if (slash == std::string::npos) return "";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Sole owner of a descriptor, closed on every way out of a scope. A negative value means nothing
// is open, so a failed open can be stored as it is.
class FD {
 public:
  explicit FD(int fd) : fd_(fd) {}
  ~FD() { reset(); }
  FD(const FD&) = delete;
  FD& operator=(const FD&) = delete;
  int get() const { return fd_; }
  // Closes now and reports close's own result.
  int reset() {
    int rc = 0;
    if (fd_ >= 0) rc = ::close(fd_);
    // Cleared even when close fails, so the destructor never closes a number that may by then
    // belong to another file.
    fd_ = -1;
    return rc;
  }

 private:
  int fd_;
};


// Writes `text` to path.tmp (mode 0600), flushes it, renames it over `path`
// and flushes the folder, so that after a crash or power cut the file is
// either the old one or the new one, never a torn mix.
Status writeFileDurably(const std::string& path, std::string_view text) {
  if (path.empty()) return fail(Error::msg("save config: the settings record has no file path"));
  std::string tmp = path + ".tmp";
  FD f(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
  if (f.get() < 0) return fail(sysError("open", tmp, errno));
  // The error number comes in as an argument, because the close and unlink here may overwrite
  // errno before the message is built.
  auto abandon = [&](std::string_view op, int e) {
    f.reset();
    ::unlink(tmp.c_str());
    return fail(sysError(op, tmp, e));
  };
  // A leftover temporary file keeps its old mode through O_TRUNC.
  if (::fchmod(f.get(), 0600) != 0) return abandon("chmod", errno);
  if (!sys::writeAll(f.get(), text)) return abandon("write", errno);
  // The data has to be on disk before the rename; otherwise a power cut could leave the new name
  // pointing at missing content.
  if (::fsync(f.get()) != 0) return abandon("sync", errno);
  // Some file systems report a failed write only at close, so this result decides whether the
  // rename may go ahead.
  if (f.reset() != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("close", tmp, e));
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    return fail(errorf("rename {} {}: {}", tmp, path, errnoText(e)));
  }
  // The rename itself is a change to the folder and lasts only once the folder is flushed. An
  // error from here on means the new file is already in place but may not survive a power cut.
  std::string dir = parentOf(path);
  if (dir.empty()) dir = ".";
  FD d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.get() < 0) return fail(sysError("open", dir, errno));
  // EINVAL is how a file system says it cannot sync a folder; that is no reason to fail the save.
  if (::fsync(d.get()) != 0 && errno != EINVAL) return fail(sysError("sync", dir, errno));
  return {};
}

// Seals one secret; remembers the first failure.
std::string sealInto(std::string_view secret, std::optional<Error>& firstErr) {
  // An empty result stands for "no secret" as well as "sealing failed"; the encoder omits the
  // member in both cases. Only the first error is kept, so one save logs at most one line.
  if (secret.empty()) return "";
  auto r = protect(secret);
  if (!r) {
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
  if (err) logf("settings: a secret could not be sealed and is left out of the file: {}", *err);
}

// Takes the sealed members only; the plain Password and Credential never enter the JSON. Optional
// members are left out when empty, while "enabled" is always written, so false is stored
// explicitly.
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

constexpr char b64Std[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char b64URL[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// Turns each 3 bytes into 4 characters of 6 bits. One leftover byte gives 2 characters and two
// give 3, filled up with "=" when `pad` is set: "M" (77) gives indexes 19 and 16, so "TQ==".
std::string b64(std::string_view in, const char* alphabet, bool pad) {
  std::string out;
  out.reserve((in.size() + 2) / 3 * 4);
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  size_t i = 0;
  for (; i + 3 <= in.size(); i += 3) {
    uint32_t v = (uint32_t(p[i]) << 16) | (uint32_t(p[i + 1]) << 8) | p[i + 2];
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    out += alphabet[(v >> 6) & 63];
    out += alphabet[v & 63];
  }
  size_t rest = in.size() - i;
  if (rest > 0) {
    uint32_t v = uint32_t(p[i]) << 16;
    if (rest == 2) v |= uint32_t(p[i + 1]) << 8;
    out += alphabet[v >> 18];
    out += alphabet[(v >> 12) & 63];
    if (rest == 2) out += alphabet[(v >> 6) & 63];
    if (pad) out.append(rest == 2 ? 1 : 2, '=');
  }
  return out;
}

int b64Value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}

}  // namespace

// The first usable source wins: NADREL_BRIDGE_DATA as it stands, then XDG_CONFIG_HOME if absolute,
// then HOME. With HOME=/home/u alone the result is /home/u/.config/NadrelBridge; with none of them
// it is the current folder.
std::string configDir() {
  if (const char* d = std::getenv("NADREL_BRIDGE_DATA"); d && *d) return d;
  std::string base;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && x[0] == '/')
    base = x;
  else if (const char* h = std::getenv("HOME"); h && *h)
    base = std::string(h) + "/.config";
  if (base.empty()) return ".";
  return joinPath(base, "NadrelBridge");
}

// Recurses upwards until it meets an existing folder, then creates the missing ones on the way
// back, open to the owner only (0700). Folders that already exist keep their mode.
Status mkdirAll(const std::string& path) {
  std::string p = path;
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  struct stat st {};
  if (::stat(p.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return fail(sysError("mkdir", path, ENOTDIR));
  }
  std::string parent = parentOf(p);
  if (!parent.empty() && parent != p)
    if (auto s = mkdirAll(parent); !s) return s;
  if (::mkdir(p.c_str(), 0700) != 0) {
    // Saved first, since the stat inside isDir may change errno.
    int e = errno;
    if (isDir(p)) return {};  // made meanwhile by someone else
    return fail(sysError("mkdir", path, e));
  }
  return {};
}

std::string base64Encode(std::string_view bytes) { return b64(bytes, b64Std, true); }

// Strict: the length must be a multiple of 4, and "=" is accepted only as the last one or two
// characters. On false, `out` may already hold the bytes decoded so far.
bool base64Decode(std::string_view s, std::string& out) {
  out.clear();
  if (s.size() % 4 != 0) return false;
  size_t pad = 0;
  if (!s.empty() && s.back() == '=') pad = s.size() >= 2 && s[s.size() - 2] == '=' ? 2 : 1;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    bool last = i + 4 == s.size();
    int v[4];
    for (int k = 0; k < 4; k++) {
      // Padding positions count as zero bits and their bytes are dropped below: "TQ==" gives 19,
      // 16, 0, 0 and yields the single byte 77.
      bool padded = last && k >= 4 - static_cast<int>(pad);
      v[k] = padded ? 0 : b64Value(s[i + k]);
      if (v[k] < 0) return false;
    }
    uint32_t n = (uint32_t(v[0]) << 18) | (uint32_t(v[1]) << 12) | (uint32_t(v[2]) << 6) | uint32_t(v[3]);
    out += static_cast<char>(n >> 16);
    if (!(last && pad == 2)) out += static_cast<char>((n >> 8) & 0xff);
    if (!(last && pad >= 1)) out += static_cast<char>(n & 0xff);
  }
  return true;
}

std::string seal(std::string_view text) {
  if (text.empty()) return "";
  auto r = protect(text);
  if (!r) return "";
  return base64Encode(*r);
}

// Returns "" for empty input, bad Base64 and a failed unprotect alike, so a caller cannot tell a
// missing secret from an unreadable one.
std::string unseal(std::string_view text) {
  if (text.empty()) return "";
  std::string raw;
  if (!base64Decode(text, raw)) return "";
  auto r = unprotect(raw);
  if (!r) return "";
  return std::move(*r);
}

// 16 random bytes in the URL alphabet without padding: five full groups give 20 characters and the
// last byte 2, so a reference is 22 characters long.
std::string newRef() {
  unsigned char b[16];
  size_t got = 0;
  while (got < sizeof b) {
    ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      // getrandom cannot fail for a small request once the kernel's pool is
      // ready; without it there is no safe source at all.
      std::abort();
    }
    got += static_cast<size_t>(n);
  }
  return b64(std::string_view(reinterpret_cast<const char*>(b), sizeof b), b64URL, false);
}

bool fileExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Writes the sealed members as they are, so sealSecrets must have run on this record first.
std::string encodeConfig(const Config& c) {
  ojson o = ojson::object();
  o["api"] = c.API;
  if (!c.BridgeID.empty()) o["bridge_id"] = c.BridgeID;
  if (!c.BridgeName.empty()) o["bridge_name"] = c.BridgeName;
  if (!c.CredSealed.empty()) o["credential_sealed"] = c.CredSealed;
  // Null means no camera list was ever stored; an emptied list is written as [] instead.
  // decodeConfig keeps the two apart through camerasListed.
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

// `c` brings in what the text does not hold, such as the file path, and the values set beforehand.
Result<Config> decodeConfig(std::string_view text, Config c) {
  json j;
  try {
    j = json::parse(text.begin(), text.end());
  } catch (const json::exception& e) {
    std::string m = e.what();
    // The library starts its messages with a tag such as "[json.exception.parse_error.101] "; only
    // the readable part after it is kept.
    if (m.starts_with("[json.exception.")) {
      auto close = m.find("] ");
      if (close != std::string::npos) m.erase(0, close + 2);
    }
    return fail(Error::msg(m));
  }
  JSONFields f(j, "Config");
  f.text("api", c.API).text("bridge_id", c.BridgeID).text("bridge_name", c.BridgeName);
  f.text("credential_sealed", c.CredSealed);
  // Gathered aside and moved into the record only after every field has passed and "cameras"
  // proved to be an array.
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
  if (auto st = mkdirAll(folder); !st) return fail(st.error());
  Config c;
  c.API = api;
  c.path = joinPath(folder, "config.json");
  FD f(::open(c.path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) {
    // No file yet is a normal first start: the result is a fresh record with the address and path
    // filled in. An existing but empty file is an error, as it is not JSON.
    if (errno == ENOENT) return c;
    return fail(sysError("open", c.path, errno));
  }
  std::string text;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(sysError("read", c.path, errno));
    }
    if (n == 0) break;
    text.append(buf, static_cast<size_t>(n));
  }
  f.reset();
  auto r = decodeConfig(text, c);
  if (!r) return fail(errorf("{}: {}", c.path, r.error().message()));
  // A non-empty `api` argument wins over the address stored in the file.
  if (!api.empty()) r->API = api;
  return r;
}

// Works on the live record and rewrites its sealed members, so no other thread may use the record
// meanwhile.
Status Config::Save() {
  std::lock_guard lk(*saveMu_);
  sealSecrets(*this);
  return writeFileDurably(path, encodeConfig(*this));
}

// For a record shared under `ownerMu`. That mutex is held only for the copy, so sealing and disk
// writes do not block its other users. The caller must not hold it already, as it is locked here.
// saveMu_ is taken first and kept to the end, so a later snapshot cannot be overwritten by an
// earlier one.
Status Config::Save(std::mutex& ownerMu) {
  std::lock_guard lk(*saveMu_);
  Config snap;
  {
    std::lock_guard o(ownerMu);
    snap = *this;
    // Set on the live record, so that removing the last camera later writes [] and not null.
    if (!Cameras.empty()) camerasListed = true;
  }
  sealSecrets(snap);
  return writeFileDurably(snap.path, encodeConfig(snap));
}

// The last term compares whether both would write "cameras" as null; camerasListed makes no
// difference while cameras are present.
bool Config::operator==(const Config& o) const {
  return API == o.API && BridgeID == o.BridgeID && BridgeName == o.BridgeName && Credential == o.Credential &&
         CredSealed == o.CredSealed && Cameras == o.Cameras && LiveQuality == o.LiveQuality &&
         DetectFPS == o.DetectFPS && path == o.path &&
         (Cameras.empty() && !camerasListed) == (o.Cameras.empty() && !o.camerasListed);
}

}  // namespace nb
