// The settings store: the data folder, the settings record `Config` with its
// cameras (`CameraConfig`), and the file "config.json" that holds them.
//
// The file is one JSON object, members in the order of the records below,
// two-space indent, no final line feed, "<", ">" and "&" written as \u003c,
// \u003e, \u0026. Members marked "omitted when empty" are left out when
// empty; "cameras" is null until the list was first filled and an empty array
// after its last camera was removed. Reading matches keys without regard to
// letter case, ignores unknown keys, lets null leave a member empty, and
// rejects a value of the wrong type.
//
// Secrets (the bridge credential, each camera's password and device
// credential) live in clear in memory only; on disk they are sealed (seal.h)
// and Base64-encoded. A sealed member that cannot be unsealed (another user
// or machine, damaged text) loads as an empty secret, silently.
//
// Saving is crash-safe: the text goes to "config.json.tmp" (mode 0600),
// which is flushed to disk and then renamed over "config.json", and the
// folder is flushed too; a power cut leaves either the old or the new file.
// The temporary file is always made anew, never through a link
// (files.h's writeFileDurably).
//
// Loading makes the data folder and "config.json" private (files.h's
// makePrivateFolder, makePrivate): loose modes are repaired (quietly: the
// program's start says so for the folder), a folder or file that another
// user owns is an error.
//
// Locking: a record and every copy made of it share one save mutex, so
// their saves never overlap (load a file once and keep that record). The members themselves are not
// protected here: their owner (the Manager) changes them under its own
// mutex. Use `Save(ownerMu)` from the owner: it takes the save mutex first
// and then `ownerMu` just long enough to copy the record (lock order: save
// mutex -> ownerMu; never call it while holding ownerMu; ownerMu is an
// nb::Mutex so that clang checks this). Plain `Save()` is
// for a record no other thread touches (a private copy, start-up, tests).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "files.h"
#include "jsonx.h"
#include "thread_annotations.h"

namespace nb {

// The data folder: $NADREL_BRIDGE_DATA when set and not empty; else
// "NadrelBridge" in the per-user configuration folder (files.h's
// userConfigDir); else ".".
std::string configDir();

// One camera. Members in file order.
struct CameraConfig {
  std::string Ref;       // "ref": local reference from newRef, never changes
  std::string Name;      // "name"
  std::string Brand;     // "brand"
  std::string Model;     // "model"
  std::string MainURL;   // "main_url": no user name or password in it
  std::string SubURL;    // "sub_url", omitted when empty
  std::string Username;  // "username", omitted when empty
  std::string Password;  // never written: clear text, memory only
  std::string Sealed;    // "password_sealed", omitted when empty
  bool Enabled = false;  // "enabled"
  std::string DeviceID;  // "device_id", omitted when empty
  std::string Credential;  // never written: device credential in clear; empty = register again
  std::string CredSealed;  // "credential_sealed", omitted when empty
  bool Removed = false;    // "removed_by_owner", written only when true

  bool operator==(const CameraConfig&) const = default;
};

// The settings record. Members in file order. Copyable: a copy is a
// snapshot that still saves to the same file under the same save mutex.
struct Config {
  std::string API;         // "api", always written
  std::string BridgeID;    // "bridge_id", omitted when empty
  std::string BridgeName;  // "bridge_name", omitted when empty
  std::string Credential;  // never written: bridge credential in clear; not empty = paired
  std::string CredSealed;  // "credential_sealed", omitted when empty
  std::vector<CameraConfig> Cameras;  // "cameras", always written, in the order added
  std::string LiveQuality;  // "live_quality", omitted when empty; set only by editing the file
  double DetectFPS = 0;     // "detect_fps", omitted when 0; set only by editing the file

  // "cameras" is written as null while `Cameras` is empty and this is false,
  // as an array otherwise. Loading sets it when the file held an array;
  // `Save(ownerMu)` sets it on the live record once the list was non-empty.
  // An owner that saves copies instead sets it when it adds a camera.
  bool camerasListed = false;
  // Full path of "config.json"; set by LoadConfig.
  std::string path;

  // Seals the secrets into their sealed members and writes the file.
  // Returns the first error met. Must not run while another thread changes
  // this record.
  Status Save();
  // Copies the record under `ownerMu`, then seals and writes the copy (see
  // the locking rule above). Sealed members of the live record are left as
  // they are; only the file gets the fresh ones.
  Status Save(Mutex& ownerMu) NB_EXCLUDES(ownerMu);

  // Same members (path included, the save mutex not) and the same way of
  // writing "cameras" (null or a list).
  bool operator==(const Config& o) const;

 private:
  // Shared by every copy of the record: serialises the saves of its file.
  std::shared_ptr<std::mutex> saveMu_ = std::make_shared<std::mutex>();
};

// Loads the record from folder/"config.json", creating the folder (mode
// 0700, with parents) first. A missing file gives a record with `API` set to
// `api` and nothing else. A non-empty `api` replaces the file's "api".
// Errors: folder creation, reading (other than absence), JSON syntax, a
// value of the wrong type.
Result<Config> LoadConfig(const std::string& folder, const std::string& api);

// Decodes the text of a settings file into `base` (whose API and path are
// kept unless the file sets "api"), then unseals the secrets. Used by
// LoadConfig; exposed for the fuzz target.
Result<Config> decodeConfig(std::string_view text, Config base);

// The file text of a record as it stands (sealed members as they are; the
// clear secrets never appear).
std::string encodeConfig(const Config& c);

// A new camera reference: 16 random bytes in URL-safe Base64 without
// padding (22 characters of A-Z a-z 0-9 - _).
std::string newRef();

}  // namespace nb
