// The brand catalogue and stream addresses.
//
// A fixed catalogue of camera and recorder makers with the RTSP path
// patterns of their main and sub streams (`Brand`), the building and
// checking of stream addresses (`BuildURLs`), putting a user name and
// password into an address just before it is handed to ffmpeg
// (`withCredentials`), taking them out of a typed address (`splitUserInfo`),
// and guessing a maker from the texts devices report (`guessBrand`).
//
// All of it is pure computation on constant tables: no input or output, no
// state, safe from any thread. Stored addresses never hold credentials;
// BuildURLs strips them, withCredentials adds them back for ffmpeg only.
// Errors are coded: "rtsp_address_invalid", "brand_unknown", "host_invalid".
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "errors.h"
#include "jsonx.h"

namespace nb {

// One catalogue row. JSON (the state's "brands" list): "id", "name", "hint",
// "port", "user"; the two path templates are not serialised.
struct Brand {
  std::string ID;    // "hikvision", ... (the API's "brand_id")
  std::string Name;  // display name, trade names separated by " / "
  std::string Main;  // main-stream path template ("%d", "%02d": channel)
  std::string Sub;   // sub-stream path template
  std::string Hint;  // help text under the form, may be empty
  int Port = 554;    // default RTSP port
  std::string Users; // default user name, may be empty
};
void to_json(nlohmann::json& j, const Brand& b);
void to_json(nlohmann::ordered_json& j, const Brand& b);
// The ordered record's text, written into `w`.
void writeJSON(JSONText& w, const Brand& b);

// The whole catalogue, in order: hikvision, dahua, uniview, tapo, reolink,
// generic (the row for a camera given by its full address).
const std::vector<Brand>& BrandCatalogue();
// The row whose ID equals `id` exactly (case-sensitive), or null.
const Brand* brandByID(std::string_view id);

struct StreamURLs {
  std::string main;
  std::string sub;  // empty for the generic row
};
// Brand "generic" or "": `custom` is trimmed and must be an rtsp:// or
// rtsps:// address with a host; it comes back without user name and
// password, scheme in lower case, as the main address ("rtsp_address_invalid"
// otherwise). Any other id: the row's addresses for host (an IP literal or a
// plain host name, else "host_invalid"), port (1..65535, else the row's) and
// channel (1..256, else 1); an unknown id is "brand_unknown".
Result<StreamURLs> BuildURLs(std::string_view brandID, std::string_view host, int port, int channel,
                             std::string_view custom);

// `address` with the user part set to user ":" password (both
// percent-encoded); unchanged when it does not parse or `user` is empty.
std::string withCredentials(std::string_view address, std::string_view user, std::string_view password);

// The maker named by the first of twenty aliases found in `text` (letter
// case ignored), e.g. "Hikvision", "TP-Link Tapo", "Hanwha"; "" when none.
std::string guessBrand(std::string_view text);

struct UserInfo {
  std::string user, password;  // percent-decoded
  bool found = false;          // true exactly when user is not empty
};
// The user name and password of a typed address (trimmed first).
UserInfo splitUserInfo(std::string_view address);

// 1 to 253 characters, each an ASCII letter, digit, "-" or ".".
bool validHostname(std::string_view host);

}  // namespace nb
