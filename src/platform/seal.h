// Sealing secrets for the current user, so that the settings file never
// holds them in clear and a copy of it on another account or machine is
// useless.
//
// `protect`/`unprotect` are the platform layer: they bind bytes to the
// current user (and back) and fail with "protect: <reason>" /
// "unprotect: <reason>". Every seal is bound to the fixed associated bytes
// `sealEntropy`; bytes protected with others cannot be unprotected.
// `seal`/`unseal` (seal.cpp, the same on every platform) are what the
// settings store uses: text in, standard Base64
// (RFC 4648 section 4, padded) out, and back; they never report errors:
// a failure gives the empty text.
//
// Linux implementation (seal_linux.cpp): AES-256-GCM under a per-user
// 32-byte key in a file outside the data folder, mode 0600:
//   $NADREL_BRIDGE_SEAL_KEY (the full path of the key file) when set and not
//   empty, else $XDG_DATA_HOME/NadrelBridge/seal.key when $XDG_DATA_HOME is
//   absolute, else <home>/.local/share/NadrelBridge/seal.key.
// The key is created on the first `protect`, atomically: two processes that
// start at the same time end up with the same key. Output layout:
// 12-byte random nonce | ciphertext | 16-byte tag. Each seal of the same
// text gives a new output.
//
// Windows implementation (dpapi_windows.cpp): CryptProtectData and
// CryptUnprotectData for the current user, with the associated bytes as the
// optional entropy and no user interface (CRYPTPROTECT_UI_FORBIDDEN); the
// output is the system's blob. The user's logon secret keys it, so there
// is no key file (`sealKeyPath` is empty and means nothing there).
//
// All functions are safe to call from any thread; they keep no state
// between calls (the key file is read each time).
#pragma once

#include <string>
#include <string_view>

#include "errors.h"

namespace nb {

// The fixed associated bytes of every seal.
inline constexpr std::string_view sealEntropy = "tarvine-kolm-x3q";

Result<std::string> protect(std::string_view data);
Result<std::string> unprotect(std::string_view data);
// The same bound to other associated bytes than sealEntropy: what a seal
// made by another program of this user looks like to us (tests).
Result<std::string> protectWith(std::string_view data, std::string_view entropy);
Result<std::string> unprotectWith(std::string_view data, std::string_view entropy);

// Empty for an empty text or when protecting fails; else Base64.
std::string seal(std::string_view text);
// Empty for an empty text, a text that is not standard Base64, or when
// unprotecting fails (other key, damaged data).
std::string unseal(std::string_view text);

// Where the key file is (or would be created); empty when no location can
// be determined (then protect and unprotect fail).
std::string sealKeyPath();

}  // namespace nb
