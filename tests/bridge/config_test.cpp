// The settings store: data folder rule, file format, loading, saving (also
// under kill -9), and sealing of the secrets. On Linux and on Windows (under
// Wine); what only one system has (Unix modes, the key file) is checked there.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <thread>

#include "testutil.h"
#include "base64.h"
#include "config.h"
#include "files.h"
#include "log.h"
#include "os.h"
#include "paths.h"
#include "scoped_env.h"
#include "seal.h"

using namespace nb;
namespace fs = std::filesystem;

using nbtest::expectUnixMode;
using nbtest::kWindows;
using nbtest::readFile;
using EnvVar = nbtest::ScopedEnv;

namespace {


void writeFile(const fs::path& p, std::string_view text) {
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << text;
}

// Every test seals under a key of its own, never the user's (Linux; on
// Windows the user's logon secret keys every seal).
class Settings : public ::testing::Test {
 protected:
  nbtest::TempDir tmp;
  EnvVar key{"NADREL_BRIDGE_SEAL_KEY", nb::pathText(tmp / "seal.key")};
  std::string data = nb::pathText(tmp / "data");
};

CameraConfig lobbyCamera() {
  CameraConfig c;
  c.Ref = "AAAAAAAAAAAAAAAAAAAAAA";
  c.Name = "Lobby";
  c.Brand = "Hikvision";
  c.Model = "DS-2CD";
  c.MainURL = "rtsp://10.0.0.5:554/Streaming/Channels/101?transport=tcp&x=<1>";
  c.SubURL = "rtsp://10.0.0.5:554/Streaming/Channels/102";
  c.Username = "admin";
  c.Password = "pa ss&word";
  c.Enabled = true;
  c.DeviceID = "dev-1";
  c.Credential = "device-secret";
  return c;
}

CameraConfig removedCamera() {
  CameraConfig c;
  c.Ref = "BBBBBBBBBBBBBBBBBBBBBB";
  c.Name = "Yard";
  c.Brand = "Generic";
  c.Model = "";
  c.MainURL = "rtsp://10.0.0.6/live";
  c.Enabled = false;
  c.Removed = true;
  return c;
}

}  // namespace

namespace nb {
// Failure output: the record as its file text plus the secrets.
void PrintTo(const Config& c, std::ostream* os) {
  *os << encodeConfig(c) << " credential=" << c.Credential << " path=" << c.path;
}
void PrintTo(const CameraConfig& c, std::ostream* os) {
  Config one;
  one.Cameras = {c};
  *os << encodeConfig(one) << " password=" << c.Password << " credential=" << c.Credential;
}
}  // namespace nb

TEST(ConfigDir, FollowsEnvironmentInOrder) {
  if constexpr (kWindows) {
    // The given folder, else the user's roaming application data, whatever
    // the Unix variables say.
    EnvVar x("XDG_CONFIG_HOME", "C:\\x"), h("HOME", "C:\\home");
    {
      EnvVar a("NADREL_BRIDGE_DATA", "D:\\nb");
      EXPECT_EQ(configDir(), "D:\\nb");
    }
    EnvVar a("NADREL_BRIDGE_DATA", nullptr);
    const char* appData = std::getenv("APPDATA");
    ASSERT_NE(appData, nullptr) << "the system names no application-data folder";
    EXPECT_EQ(configDir(), std::string(appData) + "\\NadrelBridge");
    return;
  }
  struct Case {
    const char *data, *xdg, *home, *want;
  } cases[] = {
      {"/srv/nb", "/x", "/home/u", "/srv/nb"},
      {"", "/x/cfg", "/home/u", "/x/cfg/NadrelBridge"},
      {nullptr, "relative/cfg", "/home/u", "/home/u/.config/NadrelBridge"},
      {nullptr, nullptr, "/home/u", "/home/u/.config/NadrelBridge"},
      {nullptr, nullptr, nullptr, "."},
  };
  for (const auto& c : cases) {
    EnvVar a("NADREL_BRIDGE_DATA", c.data), b("XDG_CONFIG_HOME", c.xdg), h("HOME", c.home);
    EXPECT_EQ(configDir(), c.want) << (c.data ? c.data : "-") << " " << (c.xdg ? c.xdg : "-");
  }
}

TEST_F(Settings, FileFormatIsExact) {
  Config c;
  c.API = "https://cloud.example/?a=1&b=2";
  c.BridgeID = "br-7";
  c.BridgeName = "Shop <Main>";
  c.CredSealed = "U0VBTEVE";
  c.Cameras = {lobbyCamera(), removedCamera()};
  c.Cameras[0].Sealed = "cGFzcw==";
  c.Cameras[0].CredSealed = "ZGV2";
  c.LiveQuality = "main";
  c.DetectFPS = 2.5;
  const std::string want = R"({
  "api": "https://cloud.example/?a=1\u0026b=2",
  "bridge_id": "br-7",
  "bridge_name": "Shop \u003cMain\u003e",
  "credential_sealed": "U0VBTEVE",
  "cameras": [
    {
      "ref": "AAAAAAAAAAAAAAAAAAAAAA",
      "name": "Lobby",
      "brand": "Hikvision",
      "model": "DS-2CD",
      "main_url": "rtsp://10.0.0.5:554/Streaming/Channels/101?transport=tcp\u0026x=\u003c1\u003e",
      "sub_url": "rtsp://10.0.0.5:554/Streaming/Channels/102",
      "username": "admin",
      "password_sealed": "cGFzcw==",
      "enabled": true,
      "device_id": "dev-1",
      "credential_sealed": "ZGV2"
    },
    {
      "ref": "BBBBBBBBBBBBBBBBBBBBBB",
      "name": "Yard",
      "brand": "Generic",
      "model": "",
      "main_url": "rtsp://10.0.0.6/live",
      "enabled": false,
      "removed_by_owner": true
    }
  ],
  "live_quality": "main",
  "detect_fps": 2.5
})";
  EXPECT_EQ(encodeConfig(c), want);

  c.DetectFPS = 4;
  EXPECT_NE(encodeConfig(c).find("\"detect_fps\": 4\n}"), std::string::npos);
}

TEST_F(Settings, SaveThenLoadGivesTheSameRecord) {
  auto loaded = LoadConfig(data, "");
  ASSERT_TRUE(loaded) << loaded.error().message();
  Config c = *loaded;
  c.API = "https://cloud.example/a&b";
  c.BridgeID = "br-7";
  c.BridgeName = "Shop";
  c.Credential = "bridge-secret";
  c.Cameras = {lobbyCamera(), removedCamera()};
  c.DetectFPS = 2.5;
  c.LiveQuality = "sub";
  ASSERT_TRUE(c.Save());

  fs::path file = fs::path(data) / "config.json";
  std::string text = readFile(file);
  expectUnixMode(file, 0600);
  expectUnixMode(data, 0700);
  EXPECT_FALSE(fs::exists(file.string() + ".tmp"));
  EXPECT_NE(text.back(), '\n');
  // No secret reaches the disk in clear.
  for (const char* secret : {"bridge-secret", "pa ss&word", "pa ss\\u0026word", "device-secret"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_NE(text.find("a\\u0026b"), std::string::npos);

  auto back = LoadConfig(data, "");
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, c);
  EXPECT_EQ(back->Cameras[0].Password, "pa ss&word");
  EXPECT_EQ(back->Cameras[0].Credential, "device-secret");
  EXPECT_EQ(back->Credential, "bridge-secret");
  // A second save writes the same file again, apart from fresh sealed texts.
  std::string firstSeal = back->CredSealed;
  ASSERT_TRUE(back->Save());
  EXPECT_NE(back->CredSealed, firstSeal);
  EXPECT_EQ(unseal(back->CredSealed), "bridge-secret");
}

TEST_F(Settings, NewFolderGivesEmptyRecordAndMinimalFile) {
  std::string nested = data + "/a/b";
  auto c = LoadConfig(nested, "https://given.example");
  ASSERT_TRUE(c) << c.error().message();
  expectUnixMode(nested, 0700);
  expectUnixMode(data + "/a", 0700);
  EXPECT_EQ(c->API, "https://given.example");
  EXPECT_TRUE(c->Credential.empty());
  EXPECT_TRUE(c->Cameras.empty());
  EXPECT_EQ(fs::path(c->path), fs::path(nested) / "config.json");
  ASSERT_TRUE(c->Save());
  EXPECT_EQ(readFile(c->path), "{\n  \"api\": \"https://given.example\",\n  \"cameras\": null\n}");
}

TEST_F(Settings, GivenAddressWinsOverTheFile) {
  ASSERT_TRUE(LoadConfig(data, ""));
  writeFile(data + "/config.json", R"({"api": "https://from-file.example"})");
  EXPECT_EQ(LoadConfig(data, "")->API, "https://from-file.example");
  auto c = LoadConfig(data, "https://flag.example//");
  EXPECT_EQ(c->API, "https://flag.example//");
  ASSERT_TRUE(c->Save());
  EXPECT_EQ(LoadConfig(data, "")->API, "https://flag.example//");
}

TEST_F(Settings, CameraListIsNullUntilFilledThenEmptyArray) {
  auto c = LoadConfig(data, "x");
  ASSERT_TRUE(c);
  nb::Mutex mu;
  {
    std::lock_guard lk(mu);
    c->Cameras.push_back(lobbyCamera());
  }
  ASSERT_TRUE(c->Save(mu));
  {
    std::lock_guard lk(mu);
    c->Cameras.clear();
  }
  ASSERT_TRUE(c->Save(mu));
  EXPECT_NE(readFile(c->path).find("\"cameras\": []"), std::string::npos);
  // A file with an empty array keeps it.
  auto again = LoadConfig(data, "");
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->Save());
  EXPECT_NE(readFile(c->path).find("\"cameras\": []"), std::string::npos);
}

TEST_F(Settings, DecodingIsForgivingAboutCaseUnknownKeysAndNull) {
  ASSERT_TRUE(LoadConfig(data, ""));
  writeFile(data + "/config.json", R"({
    "API": "https://a.example", "Bridge_ID": null, "whatever": {"x": [1, 2]},
    "CAMERAS": [{"Ref": "r1", "MAIN_URL": "rtsp://h/x&y", "Enabled": true, "sub_url": null}, null],
    "Detect_FPS": 3, "live_quality": null})");
  auto c = LoadConfig(data, "");
  ASSERT_TRUE(c) << c.error().message();
  EXPECT_EQ(c->API, "https://a.example");
  EXPECT_EQ(c->BridgeID, "");
  ASSERT_EQ(c->Cameras.size(), 2u);
  EXPECT_EQ(c->Cameras[0].Ref, "r1");
  EXPECT_EQ(c->Cameras[0].MainURL, "rtsp://h/x&y");
  EXPECT_TRUE(c->Cameras[0].Enabled);
  EXPECT_EQ(c->Cameras[1], CameraConfig{});
  EXPECT_EQ(c->DetectFPS, 3);
}

TEST_F(Settings, DetectFPSOutOfRangeIsUsedAsFourAndSaidSo) {
  // 0 (or absent) means the default; the rate used is effectiveFPS's
  // (pipeline_test), the file keeps what the user wrote.
  struct Case {
    const char* text;
    bool warned;
  } cases[] = {
      {"{}", false},
      {R"({"detect_fps": 2.5})", false},
      {R"({"detect_fps": 10})", false},
      {R"({"detect_fps": 25})", true},
      {R"({"detect_fps": -1})", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    writeFile(data + "/config.json", c.text);
    std::vector<std::string> lines;
    logCapture([&](std::string_view l) { lines.emplace_back(l); });
    auto cfg = LoadConfig(data, "");
    logCapture(nullptr);
    ASSERT_TRUE(cfg) << cfg.error().message();
    if (c.warned) {
      ASSERT_EQ(lines.size(), 1u);
      EXPECT_NE(lines[0].find("settings: detect_fps "), std::string::npos) << lines[0];
      EXPECT_NE(lines[0].find("4 frames per second are used"), std::string::npos) << lines[0];
    } else {
      EXPECT_TRUE(lines.empty()) << lines[0];
    }
  }
}

TEST_F(Settings, BrokenFilesAreErrorsAndStayUntouched) {
  struct Case {
    const char* text;
    const char* wantInError;
  } cases[] = {
      {"{\"api\": ", "parse error"},
      {"", "parse error"},
      {"{} x", "parse error"},
      {"[1]", "cannot unmarshal array into Config"},
      {R"({"api": 5})", "Config.api of type string"},
      {R"({"cameras": {}})", "Config.cameras of type array"},
      {R"({"cameras": [7]})", "cannot unmarshal number into Config.cameras"},
      {R"({"cameras": [{"enabled": "yes"}]})", "Config.cameras.enabled of type bool"},
      {R"({"detect_fps": "4"})", "Config.detect_fps of type float64"},
      {R"({"detect_fps": 1e400})", "overflow"},
  };
  ASSERT_TRUE(LoadConfig(data, ""));
  std::string path = joinPath(data, "config.json");
  for (const auto& c : cases) {
    writeFile(path, c.text);
    auto r = LoadConfig(data, "https://x");
    ASSERT_FALSE(r) << c.text;
    EXPECT_NE(r.error().message().find(c.wantInError), std::string::npos) << c.text << " -> " << r.error().message();
    EXPECT_NE(r.error().message().find(path), std::string::npos) << r.error().message();
    EXPECT_EQ(readFile(path), c.text);
  }
  // "null" is an empty object, as the file format allows.
  writeFile(path, "null");
  EXPECT_TRUE(LoadConfig(data, ""));
  // A data folder that is a file.
  writeFile(tmp / "plain", "x");
  auto r = LoadConfig(nb::pathText(tmp / "plain" / "sub"), "");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("mkdir"), std::string::npos) << r.error().message();
}

// Settings in a folder others could write: our loose folder and file are
// made private; a config.json another user owns (it could send the
// credentials anywhere) is refused.
TEST_F(Settings, LooseFolderRepairedForeignFileRefused) {
  if constexpr (kWindows) GTEST_SKIP() << "Unix modes and owners: on Windows the profile's own access rules keep the data folder private";
  fs::create_directory(data);
  ASSERT_TRUE(nbtest::setUnixMode(data, 0777));
  writeFile(data + "/config.json", R"({"api":"https://halvo.example"})");
  ASSERT_TRUE(nbtest::setUnixMode(data + "/config.json", 0666));
  auto cfg = LoadConfig(data, "");
  ASSERT_TRUE(cfg) << cfg.error().message();
  expectUnixMode(data, 0700);
  expectUnixMode(data + "/config.json", 0600);

  if (!nbtest::runningAsRoot()) GTEST_SKIP() << "giving the file to another user needs root";
  ASSERT_TRUE(nbtest::giveToUser(data + "/config.json", 65534));
  auto foreign = LoadConfig(data, "");
  ASSERT_FALSE(foreign);
  EXPECT_NE(foreign.error().message().find("config.json: owned by user 65534"), std::string::npos)
      << foreign.error().message();
}

TEST_F(Settings, FailedSaveKeepsThePreviousFile) {
  auto c = LoadConfig(data, "https://one");
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Save());
  std::string before = readFile(c->path);
  fs::create_directory(c->path + ".tmp");  // the temporary file cannot be opened
  c->API = "https://two";
  auto st = c->Save();
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("config.json.tmp"), std::string::npos) << st.error().message();
  EXPECT_EQ(readFile(c->path), before);

  Config unloaded;  // never loaded: no path to save to
  EXPECT_FALSE(unloaded.Save());
}

TEST_F(Settings, SecretsSealedElsewhereLoadEmpty) {
  auto c = LoadConfig(data, "https://x");
  ASSERT_TRUE(c);
  c->Credential = "bridge-secret";
  c->Cameras = {lobbyCamera()};
  ASSERT_TRUE(c->Save());

  // The same file sealed for someone else: not paired, addresses and user
  // names kept, secrets gone, no error. On Linux: under another user's key.
  // On Windows, where the logon secret keys every seal: the secrets as
  // another program of this user seals them.
  {
    const std::string saved = readFile(c->path);
    std::optional<EnvVar> other;
    if constexpr (kWindows) {
      std::string text = readFile(c->path);
      for (const auto& [sealed, secret] : {std::pair{c->CredSealed, c->Credential},
                                            std::pair{c->Cameras[0].Sealed, c->Cameras[0].Password},
                                            std::pair{c->Cameras[0].CredSealed, c->Cameras[0].Credential}}) {
        auto p = protectWith(secret, "another program");
        ASSERT_TRUE(p) << p.error().message();
        auto at = text.find(sealed);
        ASSERT_NE(at, std::string::npos);
        text.replace(at, sealed.size(), base64Encode(*p));
      }
      writeFile(c->path, text);
    } else {
      other.emplace("NADREL_BRIDGE_SEAL_KEY", nb::pathText(tmp / "other.key"));
      EXPECT_FALSE(seal("make the other key").empty());
    }
    auto o = LoadConfig(data, "");
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->Credential, "");
    ASSERT_EQ(o->Cameras.size(), 1u);
    EXPECT_EQ(o->Cameras[0].MainURL, lobbyCamera().MainURL);
    EXPECT_EQ(o->Cameras[0].Username, "admin");
    EXPECT_EQ(o->Cameras[0].Password, "");
    EXPECT_EQ(o->Cameras[0].Credential, "");
    writeFile(c->path, saved);
  }
  // Damaged and non-Base64 sealed members.
  std::string text = readFile(c->path);
  auto replaceSealed = [&](const std::string& key, const std::string& with) {
    std::string marker = "\"" + key + "\": \"";
    auto at = text.find(marker);
    ASSERT_NE(at, std::string::npos);
    auto start = at + marker.size();
    text.replace(start, text.find('"', start) - start, with);
  };
  std::string good = c->CredSealed;
  std::string flipped = good;
  flipped[10] = flipped[10] == 'A' ? 'B' : 'A';
  replaceSealed("credential_sealed", flipped);
  replaceSealed("password_sealed", "not base64 at all!");
  writeFile(c->path, text);
  auto d = LoadConfig(data, "");
  ASSERT_TRUE(d) << d.error().message();
  EXPECT_EQ(d->Credential, "");
  EXPECT_EQ(d->Cameras[0].Password, "");
  EXPECT_EQ(d->Cameras[0].Credential, "device-secret");
}

TEST_F(Settings, SealRoundTripAndRejects) {
  std::string s1 = seal("hunter2"), s2 = seal("hunter2");
  EXPECT_NE(s1, s2);  // a fresh nonce each time
  EXPECT_EQ(unseal(s1), "hunter2");
  EXPECT_EQ(unseal(s2), "hunter2");
  EXPECT_EQ(seal(""), "");
  EXPECT_EQ(unseal(""), "");
  std::string big(100000, 'x');
  EXPECT_EQ(unseal(seal(big)), big);
  if constexpr (!kWindows) {  // Windows: the system's own blob
    // Layout: 12-byte nonce, ciphertext, 16-byte tag.
    std::string raw;
    ASSERT_TRUE(base64Decode(s1, raw));
    EXPECT_EQ(raw.size(), 12u + 7u + 16u);
  }
  for (const char* bad : {"AAAA", "aGVsbG8gd29ybGQgaGVsbG8gd29ybGQgaGVsbG8gd29ybGQ=", "%%%%", "YWJj\n", "YWJ"})
    EXPECT_EQ(unseal(bad), "") << bad;
  // Bytes protected without the fixed associated data do not unprotect.
  auto p = protect("x");
  ASSERT_TRUE(p);
  std::string tampered = *p;
  tampered.back() ^= 1;
  auto u = unprotect(tampered);
  ASSERT_FALSE(u);
  EXPECT_TRUE(u.error().message().starts_with("unprotect: ")) << u.error().message();

  if constexpr (!kWindows) {  // Windows: no key file
    fs::path keyFile = tmp / "seal.key";
    EXPECT_EQ(fs::file_size(keyFile), 32u);
    expectUnixMode(keyFile, 0600);
  }
}

TEST_F(Settings, KeyLocationAndUnusableKeys) {
  if constexpr (kWindows) GTEST_SKIP() << "no key file on Windows: the user's logon secret keys every seal";
  {
    EnvVar a("NADREL_BRIDGE_SEAL_KEY", nullptr), x("XDG_DATA_HOME", "/xdg/data"), h("HOME", "/home/u");
    EXPECT_EQ(sealKeyPath(), "/xdg/data/NadrelBridge/seal.key");
  }
  {
    EnvVar a("NADREL_BRIDGE_SEAL_KEY", nullptr), x("XDG_DATA_HOME", "rel"), h("HOME", "/home/u");
    EXPECT_EQ(sealKeyPath(), "/home/u/.local/share/NadrelBridge/seal.key");
  }
  // A damaged key file is an error, never silently replaced.
  writeFile(tmp / "short.key", "short");
  EnvVar k("NADREL_BRIDGE_SEAL_KEY", nb::pathText(tmp / "short.key"));
  auto p = protect("x");
  ASSERT_FALSE(p);
  EXPECT_NE(p.error().message().find("damaged"), std::string::npos) << p.error().message();
  EXPECT_EQ(seal("x"), "");
  EXPECT_EQ(readFile(tmp / "short.key"), "short");
}

// ---- this program started again in a role, by the tests below ----

// Seals a text at the moment NB_TEST_START_AT (milliseconds of the system
// clock) into the file NB_TEST_SEALED.
TEST(SettingsRoles, Sealer) {
  if (!nbtest::inRole("sealer")) GTEST_SKIP() << "a role of SimultaneousFirstUseMakesOneKey";
  std::this_thread::sleep_until(std::chrono::system_clock::time_point(
      std::chrono::milliseconds(std::atoll(std::getenv("NB_TEST_START_AT")))));
  std::string s = seal("same secret");
  ASSERT_FALSE(s.empty());
  std::ofstream(nb::fsPath(std::getenv("NB_TEST_SEALED"))) << s;
}

// Saves the settings in NB_TEST_DATA over and over, changing them each
// time, until killed; says "saves under way" after the first.
TEST(SettingsRoles, Saver) {
  if (!nbtest::inRole("saver")) GTEST_SKIP() << "a role of SaveSurvivesKillAtAnyMoment";
  auto c = LoadConfig(std::getenv("NB_TEST_DATA"), "");
  ASSERT_TRUE(c) << c.error().message();
  for (int i = 0;; i++) {
    c->BridgeName = "gen-" + std::to_string(i % 2);
    c->Credential = "secret";
    c->Cameras.assign(static_cast<size_t>(1 + i % 5), lobbyCamera());
    auto st = c->Save();
    ASSERT_TRUE(st) << st.error().message();
    if (i == 0) std::cout << "saves under way" << std::endl;
  }
}

// Processes that start together and each need the key all end up with one
// and the same key.
TEST_F(Settings, SimultaneousFirstUseMakesOneKey) {
  if constexpr (kWindows) GTEST_SKIP() << "no key file on Windows: the user's logon secret keys every seal";
  fs::path keyFile = tmp / "race" / "seal.key";
  EnvVar k("NADREL_BRIDGE_SEAL_KEY", nb::pathText(keyFile));
  const int n = 8;
  // All start sealing at one moment, a little ahead.
  const auto at = std::chrono::duration_cast<std::chrono::milliseconds>(
      (std::chrono::system_clock::now() + std::chrono::seconds(1)).time_since_epoch());
  std::vector<nb::sys::Process> kids;
  for (int i = 0; i < n; i++) {
    auto p = nbtest::startRole("sealer", "SettingsRoles.Sealer",
                               {"NB_TEST_START_AT=" + std::to_string(at.count()),
                                "NB_TEST_SEALED=" + nb::pathText(tmp / ("sealed" + std::to_string(i)))});
    ASSERT_TRUE(p) << p.error().message();
    kids.push_back(std::move(*p));
  }
  for (auto& kid : kids) EXPECT_TRUE(kid.wait().success());
  for (int i = 0; i < n; i++) EXPECT_EQ(unseal(readFile(tmp / ("sealed" + std::to_string(i)))), "same secret") << i;
  int leftovers = 0;
  for (const auto& e : fs::directory_iterator(keyFile.parent_path())) leftovers += e.path() != keyFile;
  EXPECT_EQ(leftovers, 0);
}

// A process killed at any moment of a save leaves a file that loads and
// holds either the old or the new record.
TEST_F(Settings, SaveSurvivesKillAtAnyMoment) {
  auto base = LoadConfig(data, "https://x");
  ASSERT_TRUE(base);
  std::set<std::string> names;
  for (int v = 0; v < 2; v++) names.insert("gen-" + std::to_string(v));
  ASSERT_TRUE(base->Save());

  std::mt19937 rng(12345);
  for (int round = 0; round < 12; round++) {
    auto out = nb::sys::makePipe();
    ASSERT_TRUE(out);
    auto saver = nbtest::startRole("saver", "SettingsRoles.Saver", {"NB_TEST_DATA=" + data}, out->write.get());
    ASSERT_TRUE(saver) << saver.error().message();
    out->write.reset();
    std::string said;
    ASSERT_TRUE(nbtest::readUntil(out->read.get(), "saves under way", std::chrono::seconds(60), said)) << said;
    std::this_thread::sleep_for(std::chrono::microseconds(rng() % 20000));
    saver->kill();
    ASSERT_EQ(saver->wait().text(), "signal: killed") << "the saving child failed on its own: " << said;
    auto c = LoadConfig(data, "");
    ASSERT_TRUE(c) << "round " << round << ": " << c.error().message();
    if (!c->BridgeName.empty()) {
      EXPECT_TRUE(names.count(c->BridgeName)) << c->BridgeName;
      EXPECT_EQ(c->Credential, "secret");
      EXPECT_EQ(c->Cameras.back().Password, "pa ss&word");
    }
  }
}

// The owner changes the record under its own mutex while saves run; after
// the last save the file holds the last state.
TEST_F(Settings, SavesUnderTheOwnersLockEndWithTheNewestState) {
  auto c = LoadConfig(data, "https://x");
  ASSERT_TRUE(c);
  nb::Mutex mu;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; t++) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 25; i++) {
        {
          std::lock_guard lk(mu);
          CameraConfig cam = lobbyCamera();
          cam.Ref = std::to_string(t) + "-" + std::to_string(i);
          c->Cameras.push_back(cam);
          c->BridgeName = cam.Ref;
        }
        ASSERT_TRUE(c->Save(mu));
      }
    });
  }
  for (auto& t : threads) t.join();
  auto back = LoadConfig(data, "");
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Cameras.size(), 100u);
  EXPECT_EQ(back->BridgeName, c->BridgeName);
  EXPECT_EQ(back->Cameras.back().Ref, c->Cameras.back().Ref);
}

TEST(Refs, NewRefIsURLSafeBase64Of16Bytes) {
  std::set<std::string> seen;
  for (int i = 0; i < 2000; i++) {
    std::string r = newRef();
    ASSERT_EQ(r.size(), 22u);
    for (char ch : r) ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(ch)) || ch == '-' || ch == '_') << r;
    seen.insert(r);
  }
  EXPECT_EQ(seen.size(), 2000u);
}

TEST(Files, FileExistsOnlyForNonFolders) {
  nbtest::TempDir tmp;
  writeFile(tmp / "f", "x");
  EXPECT_TRUE(fileExists(nb::pathText(tmp / "f")));
  EXPECT_FALSE(fileExists(nb::pathText(tmp.path())));
  EXPECT_FALSE(fileExists(nb::pathText(tmp / "nope")));
  EXPECT_FALSE(fileExists(""));
  std::error_code ec;
  fs::create_symlink(tmp / "f", tmp / "link", ec);
  if (ec && kWindows) GTEST_SKIP() << "no symbolic links here: " << ec.message();
  ASSERT_FALSE(ec) << ec.message();
  fs::create_symlink(tmp / "missing", tmp / "dangling");
  EXPECT_TRUE(fileExists(nb::pathText(tmp / "link")));
  EXPECT_FALSE(fileExists(nb::pathText(tmp / "dangling")));
}

TEST(Base64, StrictStandardAlphabet) {
  struct Case {
    const char* text;
    bool ok;
    const char* bytes;
  } cases[] = {
      {"", true, ""},           {"YQ==", true, "a"},      {"YWI=", true, "ab"},     {"YWJj", true, "abc"},
      {"+/+/", true, "\xfb\xff\xbf"}, {"YQ", false, ""}, {"YQ=", false, ""},     {"Y===", false, ""},
      {"YQ==YQ==", false, ""},  {"-_-_", false, ""},      {"YW Jj", false, ""},     {"YWJj\n", false, ""},
      {"=YWJ", false, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(base64Decode(c.text, out), c.ok) << c.text;
    if (c.ok) {
      EXPECT_EQ(out, c.bytes) << c.text;
      EXPECT_EQ(base64Encode(out), c.text);
    }
  }
}
