// The requests sent to ONVIF devices (see onvif_soap.h).
#include "onvif_soap.h"

#include <time.h>

#include <cstdint>
#include <utility>

#include <fmt/format.h>
#include <openssl/crypto.h>
#include <openssl/sha.h>

#include "base64.h"
#include "text.h"

namespace nb::onvif {
namespace {

// The first six are namespace addresses bound to prefixes in envelope and securityHeader. The last
// two are attribute values naming the password type and the nonce encoding. Receivers compare them
// as exact strings, so none may be altered.
constexpr const char* kSOAPEnv = "http://www.w3.org/2003/05/soap-envelope";
constexpr const char* kDeviceWSDL = "http://www.onvif.org/ver10/device/wsdl";
constexpr const char* kMediaWSDL = "http://www.onvif.org/ver10/media/wsdl";
constexpr const char* kSchema = "http://www.onvif.org/ver10/schema";
constexpr const char* kSecext = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-secext-1.0.xsd";
constexpr const char* kUtility = "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-wssecurity-utility-1.0.xsd";
constexpr const char* kPasswordDigest =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-username-token-profile-1.0#PasswordDigest";
constexpr const char* kBase64Binary =
    "http://docs.oasis-open.org/wss/2004/01/oasis-200401-wss-soap-message-security-1.0#Base64Binary";

// The characters XML 1.0 allows: surrogates, U+FFFE, U+FFFF and control characters other than tab,
// LF and CR are out, even when written as references.
bool xmlChar(uint32_t r) {
  return r == 0x09 || r == 0x0A || r == 0x0D || (r >= 0x20 && r <= 0xD7FF) || (r >= 0xE000 && r <= 0xFFFD) ||
         (r >= 0x10000 && r <= 0x10FFFF);
}

}  // namespace

std::string xmlEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    uint32_t r = 0;
    size_t len = decodeRune(s, i, r);
    // The length of 1 also keeps the loop moving, since `i` would otherwise stay on the bad byte.
    if (len == 0) r = 0xFFFD, len = 1;  // an invalid byte is replaced, one byte at a time
    i += len;
    switch (r) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '\'': out += "&#39;"; break;
      case '"': out += "&#34;"; break;
      // White space goes out as references because an XML parser turns a literal CR into LF, which
      // would change a user name.
      case '\t': out += "&#x9;"; break;
      case '\n': out += "&#xA;"; break;
      case '\r': out += "&#xD;"; break;
      default:
        appendRune(out, xmlChar(r) ? r : 0xFFFD);
    }
  }
  return out;
}

std::string createdText(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  auto ms = duration_cast<milliseconds>(t.time_since_epoch()).count();
  // Rounds down so that `milli` is never negative: -1 ms gives second -1 and 999 ms, the last
  // instant of 1969.
  int64_t secs = ms >= 0 ? ms / 1000 : (ms - 999) / 1000;
  int milli = static_cast<int>(ms - secs * 1000);
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  // gmtime_r fails when the year does not fit in `tm`; the epoch then stands in, so the result is
  // a well-formed time either way.
  if (!gmtime_r(&tt, &tm)) return "1970-01-01T00:00:00.000Z";
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, milli);
}

// `nonce` is the raw bytes, whereas securityHeader takes them in Base64. `created` must be the
// same text in both calls, or the device computes another digest.
std::string passwordDigest(std::string_view nonce, std::string_view created, std::string_view password) {
  std::string all;
  // Reserving the full size keeps the appends from reallocating, which would leave a copy of the
  // password in freed memory that the wipe below does not reach.
  all.reserve(nonce.size() + created.size() + password.size());
  all.append(nonce).append(created).append(password);
  unsigned char md[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(all.data()), all.size(), md);
  OPENSSL_cleanse(all.data(), all.size());
  return base64Encode(std::string_view(reinterpret_cast<const char*>(md), sizeof md));
}

std::string securityHeader(std::string_view user, std::string_view digest, std::string_view nonceB64,
                           std::string_view created) {
  // Only the user name is escaped; the other values go in as they are and must hold no markup. The
  // `s` prefix is declared by envelope, so this text is valid only inside one.
  return fmt::format(
      "<s:Header><wsse:Security xmlns:wsse=\"{}\" xmlns:wsu=\"{}\" s:mustUnderstand=\"1\"><wsse:UsernameToken>"
      "<wsse:Username>{}</wsse:Username><wsse:Password Type=\"{}\">{}</wsse:Password>"
      "<wsse:Nonce EncodingType=\"{}\">{}</wsse:Nonce><wsu:Created>{}</wsu:Created>"
      "</wsse:UsernameToken></wsse:Security></s:Header>",
      kSecext, kUtility, xmlEscape(user), kPasswordDigest, digest, kBase64Binary, nonceB64, created);
}

std::string envelope(std::string_view header, std::string_view body) {
  // Both parts are inserted verbatim, so texts inside `body` must already have gone through
  // xmlEscape. They may use the prefixes s, tds, trt and tt.
  return fmt::format(
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><s:Envelope xmlns:s=\"{}\" xmlns:tds=\"{}\" xmlns:trt=\"{}\" "
      "xmlns:tt=\"{}\">{}<s:Body>{}</s:Body></s:Envelope>",
      kSOAPEnv, kDeviceWSDL, kMediaWSDL, kSchema, header, body);
}

}  // namespace nb::onvif
