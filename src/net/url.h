// Addresses: the one place the program takes URLs apart. Service and
// stream addresses from devices (`parseURL`), camera addresses as people
// type them (`parseTypedAddress`), the host of a camera address, and masking
// of the credentials that addresses may carry, so that no log line, error or
// page shows a camera's password.
//
// `parseURL` reads absolute URLs the way Go's net/url does for the parts the
// bridge needs (scheme lower-cased; userinfo, path, query and fragment kept
// raw) and fails with the same "parse URL: ..." messages.
//
// Pure functions; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "errors.h"

namespace nb {

// A parsed absolute URL "scheme://[userinfo@]host[:port]path[?query][#fragment]".
struct URL {
  std::string scheme;    // lower case
  std::string userinfo;  // raw, without "@"
  bool hasUserinfo = false;
  std::string host;      // without IPv6 brackets
  std::string port;      // digits or empty
  std::string path;      // raw, from the first "/" after the authority
  std::string query;     // raw, without "?"
  bool hasQuery = false;
  std::string fragment;  // raw, without "#"
  bool hasFragment = false;

  // host[:port], IPv6 in brackets.
  std::string hostPort() const;
  std::string str() const;
};
Result<URL> parseURL(std::string_view s);

// The host part of an rtsp/rtsps camera address as the user sees it: no
// scheme, no credentials, no path or query; the port is kept ("10.0.0.5:554").
std::string hostOf(std::string_view address);

// Masks the user name and password of every rtsp/rtsps/http/https address
// (scheme in any letter case): "rtsp://u:p@host/x" -> "rtsp://***@host/x".
// The user part runs to the last "@" before a "/" or a blank, so a raw "@"
// in a password is masked too.
std::string redact(std::string_view text);

// `url` with its whole user part shown as "xxxxx", for error texts that
// name a device's address; unchanged when it does not parse or has none.
std::string redactUserinfo(std::string_view url);

// A camera address split the way it was typed, so that it can be written
// back with its path, query, port and host exactly as typed:
//   - the user part runs to the last "@" of the authority (passwords with a
//     raw "@" in them are common);
//   - there must be "//" and a non-empty authority after the scheme;
//   - beyond that, the address must be one libcurl's URL parser accepts
//     (any scheme), since the address ends up with ffmpeg.
struct TypedAddress {
  std::string scheme;          // lower case
  bool hasUser = false;        // an "@" in the authority
  std::string user, password;  // percent-decoded
  std::string host;            // as libcurl reads it (brackets for IPv6)
  std::string rest;            // the text after the user part: host, port, path, query, fragment

  // scheme "://" rest.
  std::string withoutUser() const;
  // scheme "://" user ":" password "@" rest, both percent-encoded (letters,
  // digits and "-._~$&+,;=" kept as they are).
  std::string withUser(std::string_view user, std::string_view password) const;
};
// None when the text is not such an address, or its user part has a broken
// percent escape.
std::optional<TypedAddress> parseTypedAddress(std::string_view text);

}  // namespace nb
