/*
 * Sealing encrypts and then encodes, as the encrypted bytes are binary; unsealing decodes before
 * it decrypts.
 */
#include "seal.h"

#include "base64.h"

namespace nb {

Result<std::string> protect(std::string_view data) { return protectWith(data, sealEntropy); }

Result<std::string> unprotect(std::string_view data) { return unprotectWith(data, sealEntropy); }

std::string seal(std::string_view text) {
  // Keeps an empty text empty; on Linux it would otherwise become a 28-byte nonce and tag.
  if (text.empty()) return "";
  auto r = protect(text);
  if (!r) return "";
  return base64Encode(*r);
}

std::string unseal(std::string_view text) {
  if (text.empty()) return "";
  std::string raw;
  if (!base64Decode(text, raw)) return "";
  auto r = unprotect(raw);
  if (!r) return "";
  return std::move(*r);
}

}  // namespace nb
