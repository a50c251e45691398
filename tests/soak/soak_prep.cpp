// soak_prep: writes a paired bridge's settings file for the soak run, for
// bridges whose setup page is not reachable.
//
//   build/soak_prep --data DIR --api URL --code CODE
//                   [--camera NAME|URL|USER|PASSWORD ...]
//
// It claims the bridge with the pairing code at URL (the cloud simulator),
// then saves DIR/config.json through the settings store, so the secrets are
// sealed exactly as the bridge seals them (same key file: the same user and
// environment). The cameras carry no device identity yet; the bridge
// registers them when it starts. Prints the bridge id and credential as one
// JSON line on standard output so the soak driver can look for them in the
// log and the replies.
#include <cstdio>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "api.h"
#include "config.h"
#include "context.h"

namespace {

std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    out.push_back(s.substr(start, i == std::string::npos ? std::string::npos : i - start));
    if (i == std::string::npos) return out;
    start = i + 1;
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string data, api, code;
  std::vector<std::string> cams;
  for (int i = 1; i < argc; i++) {
    std::string_view a = argv[i];
    if (i + 1 >= argc) {
      fmt::print(stderr, "soak_prep: {} wants a value\n", a);
      return 2;
    }
    std::string v = argv[++i];
    if (a == "--data") data = v;
    else if (a == "--api") api = v;
    else if (a == "--code") code = v;
    else if (a == "--camera") cams.push_back(v);
    else {
      fmt::print(stderr, "soak_prep: unknown flag {}\n", a);
      return 2;
    }
  }
  if (data.empty() || api.empty() || code.empty()) {
    fmt::print(stderr, "usage: soak_prep --data DIR --api URL --code CODE [--camera NAME|URL|USER|PASSWORD ...]\n");
    return 2;
  }

  auto cfg = nb::LoadConfig(data, api);
  if (!cfg) {
    fmt::print(stderr, "soak_prep: {}\n", cfg.error().message());
    return 1;
  }
  auto client = nb::NewAPI(api);
  auto to = nb::withTimeout(nb::background(), std::chrono::seconds(20));
  auto claim = client->Claim(to.ctx, code);
  to.cancel();
  if (!claim) {
    fmt::print(stderr, "soak_prep: claim: {}\n", claim.error().message());
    return 1;
  }
  cfg->BridgeID = claim->BridgeID;
  cfg->BridgeName = claim->Name;
  cfg->Credential = claim->Credential;
  for (const auto& spec : cams) {
    auto f = split(spec, '|');
    if (f.size() != 4) {
      fmt::print(stderr, "soak_prep: --camera wants NAME|URL|USER|PASSWORD, not {}\n", spec);
      return 2;
    }
    nb::CameraConfig c;
    c.Ref = nb::newRef();
    c.Name = f[0];
    c.Brand = "Generic";
    c.MainURL = f[1];
    c.Username = f[2];
    c.Password = f[3];
    c.Enabled = true;
    cfg->Cameras.push_back(std::move(c));
  }
  cfg->camerasListed = !cfg->Cameras.empty();
  if (auto st = cfg->Save(); !st) {
    fmt::print(stderr, "soak_prep: save: {}\n", st.error().message());
    return 1;
  }
  nlohmann::json out = {{"bridge_id", claim->BridgeID}, {"credential", claim->Credential}};
  std::puts(out.dump().c_str());
  return 0;
}
