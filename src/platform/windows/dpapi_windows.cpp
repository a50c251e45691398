// Windows sealing: the system's data protection for the current user (seal.h).
#include <windows.h>
#include <dpapi.h>

#include "seal.h"
#include "win_text.h"

namespace nb {

namespace {

DATA_BLOB blob(std::string_view s) {
  return DATA_BLOB{DWORD(s.size()), reinterpret_cast<BYTE*>(const_cast<char*>(s.data()))};
}

// Copies the system's output into our memory and frees the system's buffer.
std::string take(DATA_BLOB& out) {
  std::string s(reinterpret_cast<const char*>(out.pbData), out.cbData);
  ::SecureZeroMemory(out.pbData, out.cbData);
  ::LocalFree(out.pbData);
  return s;
}

}  // namespace

Result<std::string> protectWith(std::string_view data, std::string_view entropy) {
  DATA_BLOB in = blob(data), ent = blob(entropy), out{};
  if (!::CryptProtectData(&in, nullptr, &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail(Error::msg("protect: " + win::lastErrorText()));
  return take(out);
}

Result<std::string> unprotectWith(std::string_view data, std::string_view entropy) {
  DATA_BLOB in = blob(data), ent = blob(entropy), out{};
  if (!::CryptUnprotectData(&in, nullptr, &ent, nullptr, nullptr, CRYPTPROTECT_UI_FORBIDDEN, &out))
    return fail(Error::msg("unprotect: " + win::lastErrorText()));
  return take(out);
}

std::string sealKeyPath() { return ""; }

}  // namespace nb
