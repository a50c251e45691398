// The setup server against a real Manager paired to the in-process cloud
// simulator: the request filter (DNS rebinding, cross-site requests), the
// router, the body rules, error masking, and the handlers' edge cases. On
// Linux and Windows (under Wine); the floods and the probe of a device on
// a test LAN are in ui_limits_test.cpp (Linux).
// Stream probes and LAN discovery are replaced through ManagerHooks, so no
// test sends anything beyond loopback; camera addresses point at 127.0.0.1.
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <regex>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "cloudsim.h"
#include "config.h"
#include "files.h"
#include "flags.h"
#include "loopback_tcp.h"
#include "manager.h"
#include "os.h"
#include "paths.h"
#include "setup_client.h"
#include "testutil.h"
#include "text.h"
#include "ui.h"

using namespace nb;
using namespace std::chrono_literals;
using nbtest::bodyJSON;
using nbtest::parseReply;
using nbtest::Bridge;
using nbtest::Conn;
using nbtest::expectError;
using nbtest::expectHostRefused;
using nbtest::expectSecured;
using nbtest::raw;
using nbtest::replies;
using nbtest::Reply;
using nbtest::roundTrip;
using nbtest::waitFor;

// ---------------------------------------------------------------- the gate

TEST(UIGate, HostMustBeExactlyLoopbackWithThePort) {
  Bridge b(false);
  std::string p = std::to_string(b.port());
  struct Case {
    std::string host;
    bool pass;
  };
  std::vector<Case> cases = {
      {"127.0.0.1:" + p, true},      {"localhost:" + p, true},
      {"127.0.0.1", false},          {"localhost", false},
      {"LOCALHOST:" + p, false},     {"Localhost:" + p, false},
      {"[::1]:" + p, false},         {"192.168.1.5:" + p, false},
      {"127.0.0.1:80", false},       {"127.0.0.1:" + p + "0", false},
      {"evil.example:" + p, false},  {"127.0.0.1:" + p + ".evil.example", false},
      {"", false},                   {"0127.0.0.1:" + p, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE("Host: " + c.host);
    Reply r = raw(b.port(), "GET", "/api/state", c.host);
    if (c.pass) {
      EXPECT_EQ(r.status, 200);
      EXPECT_EQ(r.header("cache-control"), "no-store");
    } else {
      EXPECT_EQ(r.status, 403);
      EXPECT_EQ(r.body, "forbidden\n");
      EXPECT_FALSE(r.has("cache-control"));
      EXPECT_FALSE(r.has("x-frame-options"));
      EXPECT_FALSE(r.has("content-security-policy"));
    }
  }
  // A refused host never reaches the token check or the Manager: a change
  // with the right token but a rebinding host is refused too.
  Reply r = raw(b.port(), "POST", "/api/pair", "attacker.example:" + p, {{"X-Bridge-Token", b.token()}}, "{}");
  EXPECT_EQ(r.status, 403);
  EXPECT_FALSE(r.has("x-frame-options"));
  EXPECT_EQ(b.sim_.count(nbtest::Endpoint::Claim), 0u);
  // Two Host headers are refused as well.
  r = raw(b.port(), "GET", "/api/state", b.host(), {{"Host", "evil.example"}});
  EXPECT_EQ(r.status, 403);
}

TEST(UIGate, ChangesNeedTheTokenAndGetTheSecurityHeaders) {
  Bridge b;
  std::string tok = b.token();
  ASSERT_EQ(tok.size(), 32u);
  std::string lastDiffers = tok.substr(0, 31) + (tok[31] == 'a' ? 'b' : 'a');
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  std::vector<Case> refused = {
      {"no header", {}},
      {"empty", {{"X-Bridge-Token", ""}}},
      {"last character differs", {{"X-Bridge-Token", lastDiffers}}},
      {"upper case", {{"X-Bridge-Token", [&] {
                         std::string u = tok;
                         for (auto& c : u) c = static_cast<char>(std::toupper(c));
                         return u;
                       }()}}},
      {"longer", {{"X-Bridge-Token", tok + "0"}}},
      {"prefix", {{"X-Bridge-Token", tok.substr(0, 16)}}},
  };
  for (const auto& c : refused) {
    SCOPED_TRACE(c.name);
    Reply r = raw(b.port(), "POST", "/api/scan", b.host(), c.headers, "", true);
    EXPECT_EQ(r.status, 403);
    EXPECT_EQ(r.body, "forbidden\n");
    EXPECT_EQ(r.header("cache-control"), "no-store");
    EXPECT_EQ(r.header("x-frame-options"), "DENY");
    EXPECT_EQ(r.header("content-security-policy"),
              "default-src 'self'; style-src 'unsafe-inline'; script-src 'unsafe-inline'; img-src 'self' data: blob:; "
              "frame-ancestors 'none'");
  }
  EXPECT_FALSE(b.state()["scanning"].get<bool>());
  EXPECT_EQ(b.state()["scanned_at"], 0);

  // GET needs no token; every other method does, also on unknown paths.
  EXPECT_EQ(b.get("/api/state").status, 200);
  EXPECT_EQ(raw(b.port(), "HEAD", "/api/state", b.host()).status, 403);
  EXPECT_EQ(raw(b.port(), "DELETE", "/nowhere", b.host()).status, 403);
  EXPECT_EQ(raw(b.port(), "OPTIONS", "/", b.host()).status, 403);
  EXPECT_EQ(raw(b.port(), "PUT", "/nowhere", b.host(), {}, "{}").status, 403);

  // With the token the same request goes through.
  Reply ok = b.post("/api/scan", "");
  EXPECT_EQ(ok.status, 200);
  EXPECT_EQ(ok.body, "{\"ok\":true}\n");
}

TEST(UIGate, RouterAnswers404And405AfterTheGate) {
  Bridge b(false);
  Reply r = b.get("/index.html");
  EXPECT_EQ(r.status, 404);
  EXPECT_EQ(r.header("x-frame-options"), "DENY");
  EXPECT_EQ(b.get("/api/state/").status, 404);
  EXPECT_EQ(b.get("/api//state").status, 404);
  EXPECT_EQ(b.get("/api/cameras").status, 405);
  r = b.post("/api/state", "{}", "PUT");
  EXPECT_EQ(r.status, 405);
  EXPECT_EQ(r.header("x-frame-options"), "DENY");
  EXPECT_EQ(b.post("/", "", "DELETE").status, 405);
  EXPECT_EQ(b.post("/api/cameras/x/y", "", "DELETE").status, 404);
  EXPECT_EQ(b.post("/api/cameras/", "", "DELETE").status, 404);
  // The query string does not take part in routing.
  EXPECT_EQ(b.get("/?lang=en").status, 200);
  EXPECT_EQ(b.get("/api/state?x=1").status, 200);
}

// Methods the HTTP library has no name for (WebDAV's, made-up ones) and
// the ones it reads but never routes pass the same gate as GET and POST:
// a foreign Host gets the bare refusal, everything else the security
// headers, the token check and the router's 404/405. Each request gets
// exactly one reply.
TEST(UIGate, MethodsTheLibraryDoesNotRouteMeetTheSameGate) {
  Bridge b(false);
  std::string p = std::to_string(b.port());
  struct Case {
    std::string method, path, host;
    bool token;
    int status;  // 0: the foreign Host refusal
  };
  std::vector<Case> cases = {
      {"PROPFIND", "/", "evil.example:" + p, true, 0},
      {"PROPFIND", "/", "127.0.0.1:" + p + "0", false, 0},
      {"BREW", "/api/pair", "attacker.example:" + p, true, 0},
      {"PROPFIND", "/", b.host(), false, 403},
      {"PROPFIND", "/", b.host(), true, 405},
      {"PROPFIND", "/nowhere", b.host(), true, 404},
      {"MKCOL", "/api/cameras/x", b.host(), true, 405},
      {"TRACE", "/api/state", b.host(), true, 405},
      {"CONNECT", "/api/state", b.host(), true, 405},
      {"get", "/api/state", b.host(), false, 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path + " Host: " + c.host);
    std::string req = c.method + " " + c.path + " HTTP/1.1\r\nHost: " + c.host + "\r\n";
    if (c.token) req += "X-Bridge-Token: " + b.token() + "\r\n";
    req += "Depth: 1\r\nConnection: close\r\n\r\n";
    std::string got = roundTrip(b.port(), req);
    EXPECT_EQ(replies(got), 1u) << got;
    Reply r = parseReply(got);
    if (c.status == 0) {
      expectHostRefused(r);
      continue;
    }
    EXPECT_EQ(r.status, c.status) << r.body;
    expectSecured(r);
    if (c.status == 405) {
      EXPECT_FALSE(r.header("allow").empty());
    }
  }
  // A body sent with such a method is not read as a next request.
  std::string req = "PROPFIND / HTTP/1.1\r\nHost: " + b.host() + "\r\nX-Bridge-Token: " + b.token() +
                    "\r\nContent-Length: 40\r\n\r\nGET /api/state HTTP/1.1\r\nHost: x\r\n\r\n";
  std::string got = roundTrip(b.port(), req);
  EXPECT_EQ(replies(got), 1u) << got;
  EXPECT_EQ(parseReply(got).status, 405);
}

// Replies the HTTP library makes on its own, before any handler runs, carry
// the security headers too, and one that read a foreign Host gets the
// bare refusal instead.
TEST(UIGate, RepliesTheLibraryMakesAreSecuredToo) {
  Bridge b(false);
  std::string host = "Host: " + b.host() + "\r\n";
  struct Case {
    std::string name, request;
    int status;  // 0: the foreign Host refusal
  };
  std::vector<Case> cases = {
      {"no request line", "nonsense\r\n" + host + "\r\n", 400},
      {"unknown version", "GET / HTTP/3.0\r\n" + host + "\r\n", 400},
      {"target too long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n" + host + "\r\n", 414},
      {"bad range", "GET /api/state HTTP/1.1\r\n" + host + "Range: bytes=x\r\n\r\n", 416},
      {"bad range, foreign host", "GET /api/state HTTP/1.1\r\nHost: evil.example\r\nRange: bytes=x\r\n\r\n", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string got = roundTrip(b.port(), c.request);
    Reply r = parseReply(got);
    if (c.status == 0) {
      expectHostRefused(r);
      continue;
    }
    EXPECT_EQ(r.status, c.status) << got;
    expectSecured(r);
  }
}

TEST(UIGate, RefIsOneSegmentPercentDecoded) {
  Bridge b;
  // Encoded slashes and dots stay inside the one segment and name no camera.
  for (std::string ref : {"a%2Fb", "%2E%2E", "..%2F..%2Fconfig.json", "%2e", "x%00y"}) {
    SCOPED_TRACE(ref);
    expectError(b.post("/api/cameras/" + ref, "", "DELETE"), "camera not found");
    expectError(b.post("/api/cameras/" + ref + "/restore", ""), "camera not found");
  }
  EXPECT_EQ(b.post("/api/cameras/%zz", "", "DELETE").status, 404);
  EXPECT_EQ(b.post("/api/cameras/a/../b", "", "DELETE").status, 404);

  // A real ref with characters that need encoding in a path.
  auto added = b.post("/api/cameras", R"({"main_url":"rtsp://127.0.0.1:1/a","name":"x"})");
  ASSERT_EQ(added.status, 200) << added.body;
  std::string ref = b.state()["cameras"][0]["ref"];
  EXPECT_EQ(b.post("/api/cameras/" + ref + "/restore", "").status, 200);
  EXPECT_EQ(b.post("/api/cameras/" + ref, "", "DELETE").status, 200);
  EXPECT_TRUE(b.state()["cameras"].empty());
}

TEST(UIGate, HelpersMatchTheRules) {
  EXPECT_TRUE(hostAllowed("127.0.0.1:8737", 8737));
  EXPECT_TRUE(hostAllowed("localhost:8737", 8737));
  EXPECT_FALSE(hostAllowed("localhost:08737", 8737));
  EXPECT_FALSE(hostAllowed("127.0.0.1:8737 ", 8737));
  EXPECT_TRUE(tokenEqual("abc", "abc"));
  EXPECT_FALSE(tokenEqual("abd", "abc"));
  EXPECT_FALSE(tokenEqual("", ""));
  EXPECT_FALSE(tokenEqual("ab", "abc"));
  std::string a = newToken(), c = newToken();
  EXPECT_NE(a, c);
  EXPECT_TRUE(std::regex_match(a, std::regex("[0-9a-f]{32}")));
  EXPECT_EQ(percentDecode("a%2Fb%2e"), "a/b.");
  EXPECT_FALSE(percentDecode("a%2"));
  EXPECT_FALSE(percentDecode("%g0"));
}

// ---------------------------------------------------------------- the page

TEST(UIPage, ServesThePageWithoutTheTokenWhichTheAddressCarries) {
  Bridge b(false);
  Reply r = b.get("/");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.header("content-type"), "text/html; charset=utf-8");
  EXPECT_EQ(r.header("content-security-policy").find("frame-ancestors 'none'") != std::string::npos, true);
  EXPECT_EQ(r.body, std::string(setupPage())) << "any local account may load the page: it carries no token";
  EXPECT_EQ(r.body.find(b.token()), std::string::npos);
  EXPECT_EQ(b.ui_->PageAddress(), b.ui_->URL() + "#token=" + b.token());
  EXPECT_TRUE(std::regex_match(b.token(), std::regex("[0-9a-f]{32}")));

  Bridge other(false);
  EXPECT_NE(other.token(), b.token());
  // Another run's token is refused.
  EXPECT_EQ(raw(other.port(), "POST", "/api/scan", other.host(), {{"X-Bridge-Token", b.token()}}, "", true).status,
            403);
}

// The token kept in the data folder: the same across starts, private, and
// never taken from a file that is not plainly ours.
TEST(UIPage, SetupTokenLastsAcrossStartsInAPrivateFile) {
  nbtest::TempDir dir;
  const std::string folder = dir.path().string(), file = (dir.path() / "setup-token").string();
  SetupToken first = loadSetupToken(folder);
  EXPECT_EQ(first.problem, "");
  EXPECT_TRUE(std::regex_match(first.token, std::regex("[0-9a-f]{32}")));
  nbtest::expectUnixMode(file, 0600);
  EXPECT_EQ(loadSetupToken(folder).token, first.token);
  // A loose mode is repaired and the token kept (where files have modes).
  if (nbtest::setUnixMode(file, 0644)) {
    EXPECT_EQ(loadSetupToken(folder).token, first.token);
    nbtest::expectUnixMode(file, 0600);
  }
  // Anything but 32 hex digits gives a new one; a link is replaced, never read or written through.
  {
    std::ofstream(file) << "not a token at all, not a token..";
  }
  std::string fresh = loadSetupToken(folder).token;
  EXPECT_NE(fresh, first.token);
  const std::string planted = (dir.path() / "planted").string();
  {
    std::ofstream(planted) << first.token;
  }
  std::filesystem::remove(file);
  std::error_code linked;
  std::filesystem::create_symlink(planted, file, linked);
  if (linked && nbtest::kWindows) {
    std::cout << "no symbolic links here (" << linked.message() << "): a planted link is not tried\n";
  } else {
    ASSERT_FALSE(linked) << linked.message();
    std::string afterLink = loadSetupToken(folder).token;
    EXPECT_NE(afterLink, first.token) << "a token read through a link";
    EXPECT_FALSE(std::filesystem::is_symlink(file));
    std::ifstream in(planted);
    std::string kept((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(kept, first.token) << "written through the link";
  }
  // A folder that cannot be written: a token for this run and the reason.
  SetupToken none = loadSetupToken((dir.path() / "no" / "such").string());
  EXPECT_TRUE(std::regex_match(none.token, std::regex("[0-9a-f]{32}")));
  EXPECT_NE(none.problem, "");
  // The opener leads to the address and is private.
  auto opener = writeOpener(folder, "http://127.0.0.1:1/#token=" + first.token);
  ASSERT_TRUE(opener) << opener.error().message();
  nbtest::expectUnixMode(*opener, 0600);
  std::ifstream o(*opener);
  std::string html((std::istreambuf_iterator<char>(o)), {});
  EXPECT_NE(html.find("content=\"0;url=http://127.0.0.1:1/#token=" + first.token + "\""), std::string::npos) << html;
}

TEST(UIPage, FailureCodesHaveTextsInBothLanguages) {
  const std::string page(setupPage());
  const size_t fa = page.find("\nfa: {"), en = page.find("\nen: {");
  ASSERT_NE(fa, std::string::npos);
  ASSERT_NE(en, std::string::npos);
  const std::string faTexts = page.substr(fa, page.find("\n}", fa) - fa);
  const std::string enTexts = page.substr(en, page.find("\n}", en) - en);
  for (const char* code : {"camera_auth", "camera_path", "camera_unreachable", "camera_stream", "ffmpeg_missing",
                           "ffmpeg_start_failed", "onvif_address_refused", "device_unknown"}) {
    SCOPED_TRACE(code);
    const std::string key = std::string("\n  e_") + code + ": \"";
    EXPECT_NE(faTexts.find(key), std::string::npos);
    EXPECT_NE(enTexts.find(key), std::string::npos);
  }
  EXPECT_EQ(page.find("ffmpeg.exe"), std::string::npos);
}

TEST(UIPage, ListenRefusesABusyPort) {
  Bridge b(false);
  nbtest::CloudSim sim;
  nbtest::TempDir dir;
  auto cfg = std::make_shared<Config>(LoadConfig(dir.path().string(), sim.baseURL()).value());
  Manager m(cfg, NewAPI(cloudBase(cfg->API)), nullptr, "");
  nb::UI second(m, b.port());
  auto st = second.Listen();
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find(std::to_string(b.port())), std::string::npos) << st.error().message();
  EXPECT_EQ(second.URL(), "http://127.0.0.1:" + std::to_string(b.port()) + "/");
}

// ---------------------------------------------------------------- bodies and replies

TEST(UIBodies, DecodingRules) {
  Bridge b(false);
  std::string longCode(20000 - 11, 'A');
  std::string big = "{\"code\":\"" + longCode + "\"}";
  ASSERT_EQ(big.size(), 20000u);
  struct Case {
    std::string name, body, want;
  };
  std::vector<Case> cases = {
      {"20000-byte object", big, "bad_request"},
      {"not JSON", "code=ABC", "bad_request"},
      {"number for the code", R"({"code": 5})", "bad_request"},
      {"array", R"(["code"])", "bad_request"},
      {"empty body", "", "bad_request"},
      {"cut short", R"({"code": "AB)", "bad_request"},
      {"empty object", "{}", "pair_code_invalid"},
      {"null", "null", "pair_code_invalid"},
      {"unknown keys ignored", R"({"x": [1,2], "code": "short"})", "pair_code_invalid"},
      {"key letter case", R"({"CODE": "short"})", "pair_code_invalid"},
      {"only the first value is read", R"({"code": "short"} trailing garbage {)", "pair_code_invalid"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectError(b.post("/api/pair", c.body), c.want);
  }
  // A value that ends within the first 16384 bytes is decoded even when
  // more follows; one that does not is refused.
  std::string padded = R"({"code":"short"})" + std::string(20000, ' ');
  expectError(b.post("/api/pair", padded), "pair_code_invalid");
  std::string late = std::string(16380, ' ') + R"({"code":"short"})";
  expectError(b.post("/api/pair", late), "bad_request");
  // A body far beyond any limit is skipped; the server stays healthy.
  std::string huge(3 << 20, ' ');
  expectError(b.post("/api/pair", huge), "bad_request");
  EXPECT_EQ(b.get("/api/state").status, 200);
  EXPECT_EQ(b.sim_.count(nbtest::Endpoint::Claim), 0u);

  // Wrong JSON types for the camera and probe routes.
  for (std::string body : {R"({"port": "554"})", R"({"channel": 1.5})", R"({"host": 1})", R"({"main_url": false})",
                           R"({"user": {}})", R"({"port": 1e3})"}) {
    SCOPED_TRACE(body);
    expectError(b.post("/api/cameras", body), "bad_request");
  }
  expectError(b.post("/api/probe", R"({"xaddr": ["http://x"]})"), "bad_request");
}

TEST(UIBodies, ReadJSONLimits) {
  EXPECT_TRUE(readJSON(R"({"a":1} {"b":2})").has_value());
  EXPECT_EQ((*readJSON(R"({"a":1} xx)"))["a"], 1);
  EXPECT_FALSE(readJSON("").has_value());
  EXPECT_FALSE(readJSON("   ").has_value());
  EXPECT_TRUE(readJSON(std::string(kMaxBody - 2, ' ') + "{}").has_value());
  EXPECT_FALSE(readJSON(std::string(kMaxBody - 1, ' ') + "{}").has_value());
  // Deep nesting is decoded without exhausting the stack.
  std::string deep(8000, '[');
  deep += std::string(8000, ']');
  EXPECT_TRUE(readJSON(deep).has_value());
}

// A change without Content-Length or Transfer-Encoding has no body (HTTP
// says so): it is answered at once, not after the server has waited for
// bytes that never come, and the connection serves the next request.
TEST(UIBodies, ChangeWithoutALengthHasNoBody) {
  Bridge b(false);
  struct Case {
    std::string method, path;
    int status;
    std::string body;
  };
  std::vector<Case> cases = {
      {"POST", "/api/scan", 200, "{\"ok\":true}\n"},
      {"POST", "/api/pair", 400, "{\"error\":\"bad_request\",\"ok\":false}\n"},
      {"PUT", "/api/state", 405, "Method Not Allowed\n"},
      {"PATCH", "/nowhere", 404, "404 page not found\n"},
      {"DELETE", "/api/cameras/x", 400, "{\"error\":\"camera not found\",\"ok\":false}\n"},
  };
  // The library's own wait for a body is 10 s; a reply must come well before.
  Conn conn(b.port(), 5);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    Reply r = conn.ask(c.method + " " + c.path + " HTTP/1.1\r\nHost: " + b.host() + "\r\nX-Bridge-Token: " +
                       b.token() + "\r\n\r\n");
    ASSERT_EQ(r.status, c.status) << "no reply in time";
    EXPECT_EQ(r.body, c.body);
    expectSecured(r);
  }
  EXPECT_EQ(conn.ask("GET /api/state HTTP/1.1\r\nHost: " + b.host() + "\r\n\r\n").status, 200);
}

// A client that asks to be told before it sends its body (Expect:
// 100-continue) hears "100 Continue" while the server waits for that body,
// then gets its reply on the same connection. Replies are gathered before
// they are sent; this interim one must not wait for the rest.
TEST(UIBodies, ContinueComesBeforeTheBodyIsSent) {
  Bridge b(false);
  nb::sock::Socket c = nbtest::dial(b.port());
  ASSERT_TRUE(c);
  const std::string body = "{}";
  nbtest::sendAll(c, "POST /api/scan HTTP/1.1\r\nHost: " + b.host() + "\r\nX-Bridge-Token: " + b.token() +
                         "\r\nContent-Type: application/json\r\nExpect: 100-continue\r\nContent-Length: " +
                         std::to_string(body.size()) + "\r\n\r\n");
  std::string got;
  char buf[4096];
  // The server waits up to 10 s for the body; the interim reply comes at once.
  while (got.find("\r\n\r\n") == std::string::npos) {
    long n = nbtest::recvSome(c, buf, 3);
    ASSERT_GT(n, 0) << "no 100 Continue before the body was sent; got: " << got;
    got.append(buf, static_cast<size_t>(n));
  }
  ASSERT_TRUE(got.starts_with("HTTP/1.1 100 Continue\r\n")) << got;
  got.erase(0, got.find("\r\n\r\n") + 4);
  nbtest::sendAll(c, body);
  for (long n; got.find("{\"ok\":true}\n") == std::string::npos && (n = nbtest::recvSome(c, buf, 5)) > 0;)
    got.append(buf, static_cast<size_t>(n));
  Reply r = parseReply(got);
  EXPECT_EQ(r.status, 200) << got;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  expectSecured(r);
}

TEST(UIBodies, ErrorRepliesCarryCodesOrMaskedMessages) {
  struct Case {
    Error err;
    std::string want;
  };
  std::vector<Case> cases = {
      {Error::code("camera_auth"), "camera_auth"},
      {Error::api(403, "device_limit", "too many cameras"), "device_limit"},
      {Error::api(502, "", "bad gateway from rtsp://admin:hunter2@10.0.0.9/x"),
       "502 : bad gateway from rtsp://***@10.0.0.9/x"},
      {Error::msg("probe rtsp://admin:hunter2@192.168.1.64:554/Streaming/Channels/101 failed"),
       "probe rtsp://***@192.168.1.64:554/Streaming/Channels/101 failed"},
      {Error::msg("fetch HTTPS://u:p@cam.local/onvif and rtsps://x@h/"), "fetch HTTPS://***@cam.local/onvif and rtsps://***@h/"},
      {Error::wrapPrefix("add: ", Error::api(403, "device_limit", "")), "add: 403 device_limit: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.err.message());
    if (c.err.isAPI() && c.err.apiType().empty()) {
      // The exact text of a cloud error without a type is the client's; only masking matters.
      EXPECT_EQ(errText(c.err).find("hunter2"), std::string::npos);
      EXPECT_EQ(errText(c.err).find("admin"), std::string::npos);
      continue;
    }
    if (c.want.starts_with("add: ")) {
      EXPECT_EQ(errText(c.err), redact(c.err.message()));
      continue;
    }
    EXPECT_EQ(errText(c.err), c.want);
  }
  httplib::Response res;
  writeErr(res, Error::code("bad_request"));
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "{\"error\":\"bad_request\",\"ok\":false}\n");
  writeJSON(res, 200, json{{"z", "<a & b>"}, {"a", 1}});
  EXPECT_EQ(res.body, "{\"a\":1,\"z\":\"\\u003ca \\u0026 b\\u003e\"}\n");
  EXPECT_EQ(res.get_header_value("Content-Type"), "application/json");
}

// ---------------------------------------------------------------- handlers

TEST(UIHandlers, PairUnpairAndState) {
  Bridge b(false);
  json s = b.state();
  EXPECT_FALSE(s["paired"].get<bool>());
  // Members in the record's own order, the lists never null.
  std::vector<std::string> keys;
  ojson ordered = ojson::parse(b.get("/api/state").body);
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  std::vector<std::string> want = {"version",   "api",        "paired",       "bridge_name", "online",
                                   "cloud_seen_at", "started_at",
                                   "error",     "armed",      "plan",         "max_devices", "used_devices",
                                   "detection", "detect_error", "ffmpeg",     "cameras",     "found",
                                   "scanning",  "scanned_at", "brands"};
  EXPECT_EQ(keys, want);
  EXPECT_TRUE(s["cameras"].is_array());
  EXPECT_TRUE(s["found"].is_array());
  EXPECT_EQ(s["brands"].size(), 6u);

  // A code the cloud does not know: its refusal arrives as its type code.
  expectError(b.post("/api/pair", R"({"code":"ABCDE-FGHIJ-KLMNO-PQRST-UVWXY-Z"})"), "pair_code_invalid");
  EXPECT_EQ(b.sim_.count(nbtest::Endpoint::Claim), 1u);
  // The code as typed: the Manager normalises it.
  std::string code = b.sim_.pairingCode();
  std::string typed = " " + code.substr(0, 5) + "-" + code.substr(5, 5) + " " + code.substr(10) + " ";
  for (auto& c : typed) c = static_cast<char>(std::tolower(c));
  Reply r = b.post("/api/pair", json{{"code", typed}}.dump());
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  s = b.state();
  EXPECT_TRUE(s["paired"].get<bool>());
  EXPECT_EQ(s["bridge_name"], "Shop PC");

  // Unpair always answers ok, even when the cloud is down.
  b.sim_.fault(nbtest::Endpoint::RemoveCamera, nbtest::Fault::error(500, "", "down", -1));
  r = b.post("/api/unpair", "");
  EXPECT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_FALSE(b.state()["paired"].get<bool>());
}

TEST(UIHandlers, AddCameraThroughTheManager) {
  Bridge b;
  // Address mode: credentials in the address never reach the settings'
  // addresses; the default name is the host with its port.
  Reply r = b.post("/api/cameras", R"({"main_url":"rtsp://admin:s3cret@127.0.0.1:8554/live","sub_url":"http://bad",
                                        "user":"admin","pass":"s3cret","channel":3})");
  ASSERT_EQ(r.status, 200) << r.body;
  json j = bodyJSON(r);
  EXPECT_TRUE(j["ok"].get<bool>());
  EXPECT_EQ(j["info"]["width"], 1280);
  EXPECT_EQ(r.body.find("\"info\""), 1u) << "keys in alphabetical order";
  json cam = b.state()["cameras"][0];
  EXPECT_EQ(cam["name"], "Camera 127.0.0.1:8554 #3");
  EXPECT_EQ(cam["host"], "127.0.0.1:8554");
  // What was saved (the live record belongs to the Manager's lock).
  auto saved = LoadConfig(b.dir_.path().string(), "");
  ASSERT_TRUE(saved) << saved.error().message();
  ASSERT_EQ(saved->Cameras.size(), 1u);
  EXPECT_EQ(saved->Cameras[0].MainURL, "rtsp://127.0.0.1:8554/live");
  EXPECT_EQ(saved->Cameras[0].SubURL, "");
  EXPECT_EQ(saved->Cameras[0].Username, "admin");

  // The same main address again.
  expectError(b.post("/api/cameras", R"({"main_url":"rtsp://127.0.0.1:8554/live"})"), "camera_exists");
  // Address errors are answered before the Manager is asked.
  int probes = b.probes_;
  expectError(b.post("/api/cameras", R"({"main_url":"http://127.0.0.1/x"})"), "rtsp_address_invalid");
  expectError(b.post("/api/cameras", R"({"brand_id":"acme","host":"127.0.0.1"})"), "brand_unknown");
  expectError(b.post("/api/cameras", R"({"brand_id":"hikvision","host":"cam_1.local"})"), "host_invalid");
  expectError(b.post("/api/cameras", R"({"brand_id":"generic","custom_url":"http://127.0.0.1/x"})"),
              "rtsp_address_invalid");
  EXPECT_EQ(b.probes_, probes);
  // The probe's coded errors arrive bare; other messages masked.
  expectError(b.post("/api/cameras", R"({"main_url":"rtsp://127.0.0.1:1/auth"})"), "camera_auth");
  // A probe's own text stays in the log: the page gets a code.
  expectError(b.post("/api/cameras", R"({"brand_id":"generic","custom_url":"rtsp://root:pa55word@127.0.0.1:1/leak"})"),
              "camera_stream");
  // No answer from the cloud while registering: a code, not the transport's text.
  b.sim_.fault(nbtest::Endpoint::AddCamera, nbtest::Fault::drop());
  expectError(b.post("/api/cameras", R"({"main_url":"rtsp://127.0.0.1:8556/x"})"), "cloud_unreachable");
  // The cloud's refusal to register: its type code.
  b.sim_.fault(nbtest::Endpoint::AddCamera, nbtest::Fault::error(403, "device_limit"));
  expectError(b.post("/api/cameras", R"({"main_url":"rtsp://127.0.0.1:8555/x"})"), "device_limit");
  EXPECT_EQ(b.state()["cameras"].size(), 1u) << "a refused request stores nothing";

  // Remove: unknown refs, then the camera itself.
  expectError(b.post("/api/cameras/nope", "", "DELETE"), "camera not found");
  expectError(b.post("/api/cameras/nope/restore", ""), "camera not found");
  std::string ref = b.state()["cameras"][0]["ref"];
  EXPECT_EQ(b.post("/api/cameras/" + ref, "", "DELETE").body, "{\"ok\":true}\n");
  EXPECT_TRUE(b.state()["cameras"].empty());
}

// Fixing a camera without removing it: user, password and address change
// in the saved settings and the worker starts again; the password never
// comes back; the preview and retry routes name the camera too.
TEST(UIHandlers, EditRetryAndPreviewOfACamera) {
  Bridge b;
  ASSERT_EQ(b.post("/api/cameras", R"({"main_url":"rtsp://127.0.0.1:8554/live","user":"admin","pass":"old"})").status,
            200);
  ASSERT_EQ(b.post("/api/cameras", R"({"main_url":"rtsp://127.0.0.1:8554/other"})").status, 200);
  std::string ref = b.state()["cameras"][0]["ref"];
  auto saved = [&] { return LoadConfig(b.dir_.path().string(), "").value().Cameras.at(0); };

  Reply r = b.post("/api/cameras/" + ref, R"({"pass":"n3w-secret"})");
  ASSERT_EQ(r.body, "{\"ok\":true}\n");
  EXPECT_EQ(saved().Password, "n3w-secret");
  EXPECT_EQ(saved().Username, "admin") << "a member left out keeps its setting";
  EXPECT_EQ(b.get("/api/state").body.find("n3w-secret"), std::string::npos);
  ASSERT_EQ(b.post("/api/cameras/" + ref, R"({"user":"op","main_url":"rtsp://u:p@127.0.0.1:8554/live2"})").status, 200);
  EXPECT_EQ(saved().Username, "op");
  EXPECT_EQ(saved().MainURL, "rtsp://127.0.0.1:8554/live2") << "checked and cleaned as an added address";
  EXPECT_EQ(saved().Password, "n3w-secret");
  expectError(b.post("/api/cameras/" + ref, R"({"main_url":"http://127.0.0.1/x"})"), "rtsp_address_invalid");
  expectError(b.post("/api/cameras/" + ref, R"({"main_url":"rtsp://127.0.0.1:8554/other"})"), "camera_exists");
  expectError(b.post("/api/cameras/" + ref, R"({"pass":5})"), "bad_request");
  expectError(b.post("/api/cameras/nope", R"({"pass":"x"})"), "camera not found");
  // The worker is started again with the change.
  EXPECT_TRUE(waitFor(5s, [&] {
    auto w = b.m_->worker(ref);
    return w && w->record().MainURL == "rtsp://127.0.0.1:8554/live2" && w->record().Username == "op";
  }));
  auto before = b.m_->worker(ref);
  EXPECT_EQ(b.post("/api/cameras/" + ref + "/retry", "").body, "{\"ok\":true}\n");
  EXPECT_TRUE(waitFor(5s, [&] { return b.m_->worker(ref) && b.m_->worker(ref) != before; })) << "a new worker";
  expectError(b.post("/api/cameras/nope/retry", ""), "camera not found");
  // Every change needs the token.
  EXPECT_EQ(raw(b.port(), "POST", "/api/cameras/" + ref, b.host(), {}, R"({"pass":"x"})").status, 403);

  // The preview: the token even to read it; none yet (no frames here).
  const std::string snap = "/api/cameras/" + ref + "/snapshot";
  EXPECT_EQ(b.get(snap).status, 403);
  EXPECT_EQ(raw(b.port(), "GET", snap, b.host(), {{"X-Bridge-Token", b.token()}}).status, 204);
  Reply unknown = raw(b.port(), "GET", "/api/cameras/nope/snapshot", b.host(), {{"X-Bridge-Token", b.token()}});
  EXPECT_EQ(unknown.status, 400);
  EXPECT_EQ(bodyJSON(unknown)["error"], "camera not found");
}

TEST(UIHandlers, NotPairedAndProbeErrors) {
  Bridge b(false);
  expectError(b.post("/api/cameras", R"({"main_url":"rtsp://127.0.0.1:1/x"})"), "not_paired");
  // A probe address without the scheme is refused without any traffic.
  expectError(b.post("/api/probe", R"({"xaddr":"127.0.0.1:1/onvif/device_service"})"), "bad_request");
  expectError(b.post("/api/probe", R"({"xaddr":"HTTP://127.0.0.1:1/onvif/device_service"})"), "bad_request");
  // The PC's own loopback is never probed (the LAN cases, with the device's
  // errors, are in ProbeOfADeviceOnTheLAN).
  expectError(b.post("/api/probe", R"({"xaddr":"http://127.0.0.1:1/onvif/device_service","user":"u","pass":"p"})"),
              "onvif_address_refused");
}

// A LAN device listed the PC's loopback service as its ONVIF address; the
// page (or anything holding its token) asks for a probe of the found device
// or of such an address directly. The bridge refuses them all, and the
// loopback service gets no connection.
TEST(UIHandlers, ProbeGoesOnlyWhereDiscoveryAllows) {
  Bridge b(false);
  nbtest::SilentServer trap;
  ASSERT_NE(trap.port(), 0);
  const std::string loop = "127.0.0.1:" + std::to_string(trap.port());
  b.setFound({Found{.Key = "192.168.77.3", .IP = "192.168.77.3", .XAddr = "http://" + loop + "/admin/delete?all=1",
                    .ONVIF = true},
              Found{.Key = "192.168.77.4", .IP = "192.168.77.4", .ONVIF = true, .RTSP = true},
              Found{.Key = "127.0.0.1", .IP = "127.0.0.1", .XAddr = "http://" + loop + "/onvif/device_service",
                    .ONVIF = true}});
  b.scan();
  struct Case {
    json body;
    const char* error;
  } cases[] = {
      {{{"key", "192.168.77.3"}}, "onvif_address_refused"},  // its address is not on its host
      {{{"key", "192.168.77.4"}}, "onvif_address_refused"},  // listed without an address
      {{{"key", "127.0.0.1"}}, "onvif_address_refused"},     // a "device" on the PC itself
      {{{"key", "192.168.77.99"}}, "device_unknown"},
      {{{"key", "192.168.77.3"}, {"xaddr", "http://192.168.77.3/onvif/device_service"}}, "bad_request"},
      {json::object(), "bad_request"},
      {{{"xaddr", "http://" + loop + "/admin/delete?all=1"}}, "onvif_address_refused"},
      {{{"xaddr", "http://localhost:" + std::to_string(trap.port()) + "/x"}}, "onvif_address_refused"},
      {{{"xaddr", "http://0.0.0.0:" + std::to_string(trap.port()) + "/x"}}, "onvif_address_refused"},
      {{{"xaddr", "http://[::1]:" + std::to_string(trap.port()) + "/x"}}, "onvif_address_refused"},
      {{{"xaddr", "http://192.168.77.3@" + loop + "/x"}}, "onvif_address_refused"},
      {{{"xaddr", "http://169.254.1.1/onvif/device_service"}}, "onvif_address_refused"},
      {{{"xaddr", "http://239.255.255.250:3702/"}}, "onvif_address_refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.body.dump());
    expectError(b.post("/api/probe", c.body.dump()), c.error);
  }
  EXPECT_FALSE(trap.reached()) << "the bridge contacted the PC's loopback service";
}

TEST(UIHandlers, ClientThatHangsUpCancelsTheWork) {
  auto b = std::make_unique<Bridge>(false);
  b->sim_.fault(nbtest::Endpoint::Claim, nbtest::Fault::hang());
  // A slow request does not hold up the page's poll.
  nb::sock::Socket client = nbtest::dial(b->port());
  ASSERT_TRUE(client);
  std::string body = json{{"code", b->sim_.pairingCode()}}.dump();
  nbtest::sendAll(client, "POST /api/pair HTTP/1.1\r\nHost: " + b->host() + "\r\nX-Bridge-Token: " + b->token() +
                  "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" +
                  body);
  ASSERT_TRUE(b->sim_.waitRequests(nbtest::Endpoint::Claim, 1, 10s));
  auto t0 = Clock::now();
  EXPECT_EQ(b->get("/api/state").status, 200);
  EXPECT_LT(Clock::now() - t0, 5s);
  // Hanging up ends the Pair call long before its 30-second deadline:
  // stopping the server waits for every request to end.
  client.reset();
  std::this_thread::sleep_for(200ms);
  t0 = Clock::now();
  b->ui_->Shutdown();
  b->serving_.join();
  EXPECT_LT(Clock::now() - t0, 15s);
  EXPECT_FALSE(b->m_->paired());
  b->sim_.releaseHangs();
}

// ---------------------------------------------------------------- add-camera rules

// ---------------------------------------------------------------- failures

// A handler that throws ends only its request: 500 with the security
// headers, and the server goes on.
TEST(UIServer, HandlerThatThrowsGets500AndServingGoesOn) {
  Bridge b;
  Reply r = b.post("/api/cameras", R"({"main_url":"rtsp://127.0.0.1:1/throw","name":"x"})");
  EXPECT_EQ(r.status, 500);
  EXPECT_EQ(r.body, "{\"error\":\"internal error\",\"ok\":false}\n");
  expectSecured(r);
  EXPECT_TRUE(b.state()["cameras"].empty());
  EXPECT_EQ(b.post("/api/scan", "").status, 200);
}

// When no thread can be made, a connection no task can take gets 503 at
// once, a request on a connection already served goes through without its
// hang-up watcher, and once threads can be made again all is served.
TEST(UIServer, WithoutNewThreadsConnectionsGet503AndServingGoesOn) {
  auto noThreads = std::make_shared<std::atomic<bool>>(false);
  UIHooks hooks;
  hooks.startThread = [noThreads](std::function<void()> fn) {
    if (*noThreads) throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::thread(std::move(fn));
  };
  // No request before this one, so the connection below holds the only task.
  Bridge b(false, hooks);
  Conn kept(b.port());
  Reply page = kept.ask("GET / HTTP/1.1\r\nHost: " + b.host() + "\r\n\r\n");
  ASSERT_EQ(page.status, 200);
  std::string tok = b.token();

  *noThreads = true;
  for (int i = 0; i < 3; i++) {
    Reply r = b.get("/api/state");
    EXPECT_EQ(r.status, 503);
    EXPECT_EQ(r.header("connection"), "close");
    expectSecured(r);
  }
  std::string body = json{{"code", b.sim_.pairingCode()}}.dump();
  Reply r = kept.ask("POST /api/pair HTTP/1.1\r\nHost: " + b.host() + "\r\nX-Bridge-Token: " + tok +
                     "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body);
  EXPECT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(r.body, "{\"ok\":true}\n");

  *noThreads = false;
  EXPECT_TRUE(b.state()["paired"].get<bool>());
}

TEST(UIAddCamera, BuildsTheSettingsFromBothModes) {
  auto build = [](AddCameraRequest r) { return buildCameraConfig(r); };
  {
    auto c = build({.brandID = "hikvision", .host = "  192.168.1.64 ", .port = 0, .channel = 2});
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->MainURL, "rtsp://192.168.1.64:554/Streaming/Channels/201");
    EXPECT_EQ(c->SubURL, "rtsp://192.168.1.64:554/Streaming/Channels/202");
    EXPECT_EQ(c->Brand, "Hikvision");
    EXPECT_EQ(c->Name, "Camera 192.168.1.64:554 #2");
  }
  {
    auto c = build({.brand = "HiLook", .brandID = "hikvision", .host = "192.168.1.64", .channel = 1});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Brand, "HiLook");
    EXPECT_EQ(c->Name, "Camera 192.168.1.64:554");
  }
  {
    auto c = build({.brandID = "uniview", .host = "10.0.0.2", .channel = 1});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Brand, "Uniview (UNV)");
  }
  {
    auto c = build({.brandID = "generic", .customURL = " rtsp://op%40shop:p%3Ass@192.168.1.10:554/stream1 ", .pass = ""});
    ASSERT_TRUE(c) << c.error().message();
    EXPECT_EQ(c->MainURL, "rtsp://192.168.1.10:554/stream1");
    EXPECT_EQ(c->SubURL, "");
    EXPECT_EQ(c->Username, "op@shop");
    EXPECT_EQ(c->Password, "p:ss");
    EXPECT_EQ(c->Brand, "");
  }
  {
    // A user typed in the form wins over the one in the address.
    auto c = build({.brandID = "generic", .customURL = "rtsp://a:b@192.168.1.10/s", .user = "me", .pass = "pw"});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Username, "me");
    EXPECT_EQ(c->Password, "pw");
    EXPECT_EQ(c->MainURL.find("a:b"), std::string::npos);
  }
  {
    // Address mode: a bad sub address is dropped, the channel still named.
    auto c = build({.mainURL = "rtsp://u:p@192.168.1.20/main", .subURL = "ftp://x/y", .channel = 3});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->MainURL, "rtsp://192.168.1.20/main");
    EXPECT_EQ(c->SubURL, "");
    EXPECT_EQ(c->Username, "");
    EXPECT_EQ(c->Name, "Camera 192.168.1.20 #3");
  }
  {
    auto c = build({.name = "  Cash desk\t", .mainURL = "rtsp://192.168.1.20/main", .subURL = "rtsp://192.168.1.20/sub"});
    ASSERT_TRUE(c);
    EXPECT_EQ(c->Name, "Cash desk");
    EXPECT_EQ(c->SubURL, "rtsp://192.168.1.20/sub");
  }
  struct Bad {
    AddCameraRequest r;
    std::string code;
  };
  for (const auto& bad : std::vector<Bad>{
           {{.brandID = "generic", .customURL = "http://192.168.1.10/x"}, "rtsp_address_invalid"},
           {{.brandID = "acme", .host = "192.168.1.10"}, "brand_unknown"},
           {{.brandID = "hikvision", .host = "cam_1"}, "host_invalid"},
           {{.mainURL = "rtsp://"}, "rtsp_address_invalid"},
       }) {
    auto c = build(bad.r);
    ASSERT_FALSE(c);
    EXPECT_EQ(c.error().message(), bad.code);
  }
}

TEST(UIAddCamera, NamesAreCutToFortyCharacters) {
  std::string long45(45, 'x');
  auto c = buildCameraConfig({.name = long45, .mainURL = "rtsp://192.168.1.20/main"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, std::string(40, 'x'));
  std::string persian;
  for (int i = 0; i < 40; i++) persian += "د";  // 2 bytes each
  c = buildCameraConfig({.name = persian, .mainURL = "rtsp://192.168.1.20/main"});
  ASSERT_TRUE(c);
  EXPECT_EQ(c->Name, persian);
  c = buildCameraConfig({.name = persian + "ابج", .mainURL = "rtsp://192.168.1.20/main"});
  EXPECT_EQ(c->Name, persian);
  EXPECT_EQ(cutChars("a😀b", 2), "a😀");
  EXPECT_EQ(trimSpace("\xC2\xA0 x y\xE3\x80\x80"), "x y");
  EXPECT_EQ(brandDisplayName("Hikvision / HiLook / EZVIZ"), "Hikvision");
  EXPECT_EQ(brandDisplayName("TP-Link Tapo / VIGI"), "TP-Link Tapo");
}

// ---- filters of what reaches the server -----------------------------------

// A head that does not end (one endless line, or header lines without
// end) is cut off after kMaxHead bytes with 431: the server's memory does
// not follow what the client sends. The library alone buffered a whole
// line, and every header, before looking at their size.
TEST(UIFilters, AHeadWithoutEndIsCutOffAndMemoryStaysFlat) {
  // Sanitizers keep freed memory aside and shadow what is used: resident
  // memory tells nothing about the code under them.
  constexpr bool kMemoryMeasured = !NB_SANITIZED_BUILD;
  Bridge b(false);
  struct Case {
    std::string name, start, repeat;
  };
  std::vector<Case> cases = {
      {"endless header line", "GET /api/state HTTP/1.1\r\nHost: " + b.host() + "\r\nX-Long: ", std::string(65536, 'a')},
      {"endless request line", "GET /", std::string(65536, 'a')},
      {"endless header lines", "GET /api/state HTTP/1.1\r\nHost: " + b.host() + "\r\n",
       [] {
         std::string lines;
         while (lines.size() < 65536) lines += "X-A: " + std::string(1000, 'a') + "\r\n";
         return lines;
       }()},
  };
  constexpr size_t kSent = 24 << 20;
  // Twice: on Windows the first heads of a process cost some 40-60 MB once
  // (seen under Wine, whatever the head), so there only the second round is
  // measured; a server that buffers what it is sent grows in every round.
  for (int round = 0; round < 2; round++) {
    for (const auto& c : cases) {
      SCOPED_TRACE(c.name + (round ? ", again" : ""));
      const bool measured = kMemoryMeasured && (round == 1 || !nbtest::kWindows);
      const long before = nbtest::residentKiB();
      nb::sock::Socket c2 = nbtest::dial(b.port());
      ASSERT_TRUE(c2);
      // As fast as the server takes it, until it has had enough and closes.
      size_t sent = 0;
      if (nb::sock::poll(c2.get(), nb::sock::kOut, 5s) == 1 && nb::sock::send(c2.get(), c.start) > 0) {
        while (sent < kSent) {
          if (nb::sock::poll(c2.get(), nb::sock::kOut, 5s) != 1) break;
          long n = nb::sock::send(c2.get(), c.repeat);
          if (n <= 0) break;
          sent += static_cast<size_t>(n);
        }
      }
      std::this_thread::sleep_for(300ms);  // what was sent is read by now
      const long grown = nbtest::residentKiB() - before;
      if (measured && before >= 0) {
        EXPECT_LT(grown, 6 * 1024) << "KiB more after sending " << sent << " bytes";
      }
      std::string got;
      char buf[4096];
      for (long n; (n = nbtest::recvSome(c2, buf, 5)) > 0;) got.append(buf, static_cast<size_t>(n));
      Reply r = parseReply(got);
      EXPECT_EQ(r.status, 431) << got.substr(0, 200);
      expectSecured(r);
      EXPECT_EQ(b.get("/api/state").status, 200);
    }
  }
}

// A page that reaches the server under a foreign host name (DNS
// rebinding, say 60 names for 127.0.0.1) gets its refusal and the
// connection closes, so such a page holds no connection open; the page
// served under its own name keeps its connection.
TEST(UIFilters, AForeignHostEndsItsConnection) {
  Bridge b(false);
  std::string p = std::to_string(b.port());
  for (int i = 0; i < 60; i++) {
    std::string foreign = "h" + std::to_string(i) + ".rebind.example:" + p;
    std::string got = roundTrip(b.port(),
                                "GET /api/state HTTP/1.1\r\nHost: " + foreign +
                                    "\r\n\r\nGET /api/state HTTP/1.1\r\nHost: " + b.host() + "\r\n\r\n",
                                5);
    ASSERT_EQ(replies(got), 1u) << got;
    Reply r = parseReply(got);
    expectHostRefused(r);
    EXPECT_EQ(r.header("connection"), "close");
  }
  Conn own(b.port(), 5);
  for (int i = 0; i < 3; i++)
    EXPECT_EQ(own.ask("GET /api/state HTTP/1.1\r\nHost: " + b.host() + "\r\n\r\n").status, 200);
}
