// Addresses: the one URL parser of the program, the host of a camera
// address, and masking of the credentials that addresses may carry, so that
// no log line, error or page shows a camera's password.
//
// `parseURL` reads absolute URLs the way Go's net/url does for the parts the
// bridge needs (scheme lower-cased; userinfo, path, query and fragment kept
// raw) and fails with the same "parse URL: ..." messages. Pure functions;
// safe from any thread.
#pragma once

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
std::string redact(std::string_view text);

}  // namespace nb
