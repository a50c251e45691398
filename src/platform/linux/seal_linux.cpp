// Linux sealing: AES-256-GCM under a per-user key file (see seal.h).
#include "seal.h"

#include <fcntl.h>
#include <pwd.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "fd.h"
#include "files.h"

namespace nb {

namespace {

// The key file holds the raw key, so its length must be exactly this, the key length of AES-256.
constexpr size_t keySize = 32;
constexpr size_t nonceSize = 12;
constexpr size_t tagSize = 16;

// Takes the oldest error in OpenSSL's queue for this thread and drops the rest, so that a later
// failure is not explained by an earlier one.
std::string sslText() {
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return "crypto failure";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

// Owns a secret byte buffer and wipes it when done.
struct KeyBytes {
  unsigned char b[keySize] = {};
  // OPENSSL_cleanse rather than memset, which the compiler may remove for an object about to
  // disappear.
  ~KeyBytes() { OPENSSL_cleanse(b, sizeof b); }
};

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h && *h) return h;
  struct passwd pw {};
  struct passwd* res = nullptr;
  std::vector<char> buf(16384);
  // getpwuid_r also returns 0 when the user has no entry, leaving `res` null. The strings in `pw`
  // point into `buf`, so the folder is copied out before `buf` goes.
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &res) == 0 && res && res->pw_dir && *res->pw_dir)
    return res->pw_dir;
  return "";
}

// Unlike parentOf, a bare file name gives ".", so the result can be opened as a folder directly.
std::string dirOf(const std::string& path) {
  auto slash = path.find_last_of('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// Reads exactly keySize bytes. errno-style failure: returns the errno (0 on
// success, -1 for a file of the wrong size).
int readKey(const std::string& path, KeyBytes& key) {
  Fd f(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (f.get() < 0) return errno;
  // The extra byte exposes a file that is too long: a 33-byte file fills the buffer and is refused
  // instead of being cut to 32.
  unsigned char buf[keySize + 1];
  size_t got = 0;
  while (got < sizeof buf) {
    ssize_t n = ::read(f.get(), buf + got, sizeof buf - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      OPENSSL_cleanse(buf, sizeof buf);
      return e;
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  int rc = got == keySize ? 0 : -1;
  if (rc == 0) std::memcpy(key.b, buf, keySize);
  OPENSSL_cleanse(buf, sizeof buf);
  return rc;
}

Error keyError(const std::string& path, int rc) {
  // Tested before `rc`, so for an empty path the code passed does not matter; protectWith passes
  // 0.
  if (path.empty()) return Error::msg("no location for the key file (HOME is not set)");
  if (rc == -1) return errorf("key file {} is damaged (not {} bytes)", path, keySize);
  return errorf("open {}: {}", path, errnoText(rc));
}

// Does not create a missing key, because a new one could not open data sealed earlier. That is why
// unprotectWith comes through here and protectWith does not.
Status loadKey(const std::string& path, KeyBytes& key) {
  int rc = path.empty() ? ENOENT : readKey(path, key);
  if (rc != 0) return fail(keyError(path, rc));
  return {};
}

// Creates the key file when it is missing. A fresh key is written to a
// private temporary file, flushed, and then hard-linked into place, which
// fails when the name already exists: of two processes starting together,
// exactly one key wins and the other process reads it.
Status createKey(const std::string& path) {
  std::string dir = dirOf(path);
  if (auto st = mkdirAll(dir); !st) return st;
  // Placed next to the final name because neither a hard link nor a rename can cross file systems.
  std::string tmpl = path + ".tmp-XXXXXX";
  // mkostemp writes the chosen name over the X's, so it needs a writable, null-terminated buffer.
  std::vector<char> name(tmpl.begin(), tmpl.end());
  name.push_back('\0');
  int fd = ::mkostemp(name.data(), O_CLOEXEC);  // mode 0600
  if (fd < 0) return fail(errorf("create {}: {}", tmpl, errnoText(errno)));
  std::string tmp(name.data());
  Fd f(fd);
  KeyBytes fresh;
  if (RAND_bytes(fresh.b, keySize) != 1) {
    ::unlink(tmp.c_str());
    return fail(Error::msg("random source: " + sslText()));
  }
  size_t put = 0;
  while (put < keySize) {
    ssize_t n = ::write(f.get(), fresh.b + put, keySize - put);
    if (n < 0) {
      if (errno == EINTR) continue;
      int e = errno;
      ::unlink(tmp.c_str());
      return fail(errorf("write {}: {}", tmp, errnoText(e)));
    }
    put += static_cast<size_t>(n);
  }
  // Flushed before the link, so that after a power cut the final name does not lead to a key whose
  // bytes were lost.
  if (::fsync(f.get()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return fail(errorf("sync {}: {}", tmp, errnoText(e)));
  }
  int rc = ::link(tmp.c_str(), path.c_str());
  int e = rc == 0 ? 0 : errno;
  if (rc != 0 && e != EEXIST) {
    // File systems without hard links: a rename that refuses to replace.
    rc = ::renameat2(AT_FDCWD, tmp.c_str(), AT_FDCWD, path.c_str(), RENAME_NOREPLACE);
    e = rc == 0 ? 0 : errno;
  }
  ::unlink(tmp.c_str());
  // EEXIST means another process put its key there first. That counts as success, and the fresh
  // key is simply dropped.
  if (rc != 0 && e != EEXIST) return fail(errorf("create {}: {}", path, errnoText(e)));
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  // The result is ignored: the key is already in place and usable, and only its survival of a
  // power cut is at stake.
  if (d.get() >= 0) ::fsync(d.get());
  return {};
}

struct CipherCtx {
  // May be null when memory runs out, so users test `p` before the first call. Copying is deleted
  // because two owners would free the same context twice.
  EVP_CIPHER_CTX* p = EVP_CIPHER_CTX_new();
  ~CipherCtx() { EVP_CIPHER_CTX_free(p); }
  CipherCtx(const CipherCtx&) = delete;
  CipherCtx& operator=(const CipherCtx&) = delete;
  CipherCtx() = default;
};

const unsigned char* bytes(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

}  // namespace

// Worked out anew at each call, so sealed data opens later only if the environment still leads to
// the same key file. A relative XDG_DATA_HOME is passed over.
std::string sealKeyPath() {
  if (const char* p = std::getenv("NADREL_BRIDGE_SEAL_KEY"); p && *p) return p;
  if (const char* x = std::getenv("XDG_DATA_HOME"); x && x[0] == '/') return std::string(x) + "/NadrelBridge/seal.key";
  std::string home = homeDir();
  if (home.empty()) return "";
  return home + "/.local/share/NadrelBridge/seal.key";
}

Result<std::string> protectWith(std::string_view data, std::string_view entropy) {
  std::string path = sealKeyPath();
  if (path.empty()) return fail(Error::msg("protect: " + keyError(path, 0).message()));
  KeyBytes key;
  int rc = readKey(path, key);
  // Only a missing file leads to a new key. A damaged or unreadable one is reported and left
  // alone, since replacing it would make everything sealed under it unreadable.
  if (rc == ENOENT) {
    if (auto c = createKey(path); !c) return fail(Error::msg("protect: " + c.error().message()));
    // Read back from the file, not taken from createKey, because another process's key may be the
    // one that was kept.
    rc = readKey(path, key);
  }
  if (rc != 0) return fail(Error::msg("protect: " + keyError(path, rc).message()));

  // Layout: nonce, ciphertext, tag. GCM does not lengthen the data, so 5 bytes become 12 + 5 + 16
  // = 33.
  std::string out(nonceSize + data.size() + tagSize, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // A new nonce for each message, stored in front in the clear. Repeating one under the same key
  // would break GCM.
  if (RAND_bytes(o, nonceSize) != 1) return fail(Error::msg("protect: random source: " + sslText()));
  CipherCtx ctx;
  int len = 0, fin = 0;
  // The order matters: cipher, nonce length, then key and nonce. The null output feeds in
  // `entropy` as additional data, which the tag covers but the result does not contain. The tag
  // exists only after the final step.
  if (!ctx.p || EVP_EncryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, nonceSize, nullptr) != 1 ||
      EVP_EncryptInit_ex(ctx.p, nullptr, nullptr, key.b, o) != 1 ||
      EVP_EncryptUpdate(ctx.p, nullptr, &len, bytes(entropy), static_cast<int>(entropy.size())) != 1 ||
      EVP_EncryptUpdate(ctx.p, o + nonceSize, &len, bytes(data), static_cast<int>(data.size())) != 1 ||
      EVP_EncryptFinal_ex(ctx.p, o + nonceSize + len, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_GET_TAG, tagSize, o + nonceSize + data.size()) != 1)
    return fail(Error::msg("protect: " + sslText()));
  return out;
}

Result<std::string> unprotectWith(std::string_view data, std::string_view entropy) {
  // The shortest valid input is 28 bytes, which is what sealing empty data gives.
  if (data.size() < nonceSize + tagSize) return fail(Error::msg("unprotect: data too short"));
  KeyBytes key;
  if (auto st = loadKey(sealKeyPath(), key); !st) return fail(Error::msg("unprotect: " + st.error().message()));
  // For 33 bytes `n` is 5: ciphertext at 12 to 16, tag from 17 on.
  size_t n = data.size() - nonceSize - tagSize;
  std::string out(n, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  const unsigned char* in = bytes(data);
  unsigned char tag[tagSize];
  std::memcpy(tag, in + nonceSize + n, tagSize);
  CipherCtx ctx;
  int len = 0, fin = 0;
  if (!ctx.p || EVP_DecryptInit_ex(ctx.p, EVP_aes_256_gcm(), nullptr, nullptr, nullptr) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_IVLEN, nonceSize, nullptr) != 1 ||
      EVP_DecryptInit_ex(ctx.p, nullptr, nullptr, key.b, in) != 1 ||
      EVP_DecryptUpdate(ctx.p, nullptr, &len, bytes(entropy), static_cast<int>(entropy.size())) != 1 ||
      EVP_DecryptUpdate(ctx.p, o, &len, in + nonceSize, static_cast<int>(n)) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.p, EVP_CTRL_GCM_SET_TAG, tagSize, tag) != 1)
    return fail(Error::msg("unprotect: " + sslText()));
  // The tag is checked only here, so the bytes in `out` are unverified until now and are wiped on
  // failure. A different `entropy` ends here too.
  if (EVP_DecryptFinal_ex(ctx.p, o + len, &fin) != 1) {
    ERR_clear_error();
    OPENSSL_cleanse(out.data(), out.size());
    return fail(Error::msg("unprotect: the data was sealed under another key or is damaged"));
  }
  return out;
}

}  // namespace nb
