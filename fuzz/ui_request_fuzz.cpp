// Fuzz target: what a local client controls in a setup-page request.
// Input: the first line is the request target (path and query), the second
// the Host header, the rest the body. Runs the gate's host check, the route
// matching with its percent-decoding, readJSON, and the add-camera decoding
// and rules (address mode, brand mode, default names, the 40-character cut).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "config.h"
#include "jsonx.h"
#include "ui.h"

namespace {
constexpr nb::RoutePattern kTable[] = {
    {"GET", "/"},           {"GET", "/api/state"},          {"POST", "/api/pair"},
    {"POST", "/api/unpair"}, {"POST", "/api/scan"},          {"POST", "/api/probe"},
    {"POST", "/api/cameras"}, {"DELETE", "/api/cameras/{ref}"}, {"POST", "/api/cameras/{ref}/restore"},
};

std::string_view line(std::string_view& in) {
  size_t i = in.find('\n');
  std::string_view l = in.substr(0, i);
  in.remove_prefix(i == std::string_view::npos ? in.size() : i + 1);
  return l;
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view target = line(in);
  std::string_view host = line(in);
  std::string_view body = in;

  (void)nb::hostAllowed(host, 8737);
  (void)nb::tokenEqual(host, "0123456789abcdef0123456789abcdef");
  std::string_view path = target.substr(0, target.find('?'));
  for (std::string_view m : {"GET", "POST", "DELETE", "HEAD", "PUT"}) {
    auto r = nb::matchRoute(kTable, std::size(kTable), m, path);
    if (r.kind == nb::RouteMatch::Found && r.route >= 7 && r.ref.empty()) __builtin_trap();
  }

  auto j = nb::readJSON(body);
  if (!j) return 0;
  nb::AddCameraRequest r;
  nb::JSONFields f(*j, "camera request");
  f.text("name", r.name).text("brand", r.brand).text("model", r.model).text("main_url", r.mainURL);
  f.text("sub_url", r.subURL).text("brand_id", r.brandID).text("host", r.host).integer("port", r.port);
  f.integer("channel", r.channel).text("custom_url", r.customURL).text("user", r.user).text("pass", r.pass);
  if (!f.ok()) return 0;
  auto c = nb::buildCameraConfig(r);
  if (c) {
    // Stored addresses never carry a user part; names stay within 40 characters.
    size_t start = c->MainURL.find("://");
    if (start == std::string::npos) __builtin_trap();
    start += 3;
    size_t end = c->MainURL.find_first_of("/?#", start);
    if (c->MainURL.substr(start, end == std::string::npos ? std::string::npos : end - start).find('@') != std::string::npos)
      __builtin_trap();
    size_t chars = 0;
    for (unsigned char ch : c->Name) chars += (ch & 0xC0) != 0x80;
    if (chars > 40) __builtin_trap();
  }
  (void)nb::errText(nb::Error::msg(std::string(body.substr(0, 512))));
  return 0;
}
