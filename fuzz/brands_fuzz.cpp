// Stream addresses typed by users: BuildURLs (the generic row and catalogue
// rows), withCredentials and splitUserInfo. Input: three texts separated by
// NUL bytes (address, user name, password); the first byte picks a row.
// Checks: an accepted address carries no credentials, and credentials put in
// by withCredentials come back out unchanged.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "brands.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t z = all.find('\0', start);
    parts.push_back(all.substr(start, z == std::string_view::npos ? std::string_view::npos : z - start));
    if (z == std::string_view::npos || parts.size() == 3) break;
    start = z + 1;
  }
  while (parts.size() < 3) parts.push_back({});
  std::string_view address = parts[0], user = parts[1], password = parts[2];

  auto generic = nb::BuildURLs("generic", "", 0, 0, address);
  if (generic) {
    if (!generic->sub.empty()) std::abort();
    auto u = nb::splitUserInfo(generic->main);
    if (u.found || !u.user.empty() || !u.password.empty()) std::abort();
    auto again = nb::BuildURLs("", "", 0, 0, generic->main);
    if (!again || again->main != generic->main) std::abort();
    std::string with = nb::withCredentials(generic->main, user, password);
    if (!user.empty()) {
      auto back = nb::splitUserInfo(with);
      if (!back.found || back.user != user || back.password != password) std::abort();
    } else if (with != generic->main) {
      std::abort();
    }
  }

  const auto& rows = nb::BrandCatalogue();
  const auto& row = rows[size ? data[0] % rows.size() : 0];
  int port = size > 1 ? int(int8_t(data[1])) * 700 : 0;
  int channel = size > 2 ? int(int8_t(data[2])) * 3 : 0;
  if (auto r = nb::BuildURLs(row.ID, address, port, channel, address); r && row.ID != "generic") {
    if (!r->main.starts_with("rtsp://") || r->main.find('@') != std::string::npos) std::abort();
  }
  (void)nb::guessBrand(address);
  (void)nb::withCredentials(address, user, password);
  (void)nb::splitUserInfo(address);
  return 0;
}
