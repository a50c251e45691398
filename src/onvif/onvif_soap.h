// The requests sent to ONVIF devices: the SOAP 1.2 envelope, the
// WS-Security UsernameToken with a password digest (the password itself is
// never sent), and the escaping of texts put into them.
//
// Pure functions; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

namespace nb::onvif {

// Text for use inside an element (& < > ' " tab LF CR as references,
// characters XML does not allow as U+FFFD).
std::string xmlEscape(std::string_view s);

// "2025-03-04T09:05:07.120Z" (milliseconds truncated).
std::string createdText(std::chrono::system_clock::time_point t);
// Base64(SHA-1(nonce + created + password)).
std::string passwordDigest(std::string_view nonce, std::string_view created, std::string_view password);
// The WS-Security header element for these values.
std::string securityHeader(std::string_view user, std::string_view digest, std::string_view nonceB64,
                           std::string_view created);
// The whole SOAP 1.2 envelope around `body`; `header` may be empty.
std::string envelope(std::string_view header, std::string_view body);

}  // namespace nb::onvif
