// The cloud simulator itself: what other tests rely on it to do.
#include "cloudsim.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>

#include "api.h"
#include "paths.h"
#include "testutil.h"

using namespace std::chrono_literals;
using nb::background;
using nbtest::CloudSim;
using nbtest::Endpoint;
using nbtest::Fault;

namespace {

// Turns success and failure into one string, so a test can compare a call's whole outcome in one
// line and a mismatch prints the error type.
std::string typeOf(const nb::Status& st) { return st ? std::string("ok") : nb::apiErrType(st.error()); }
template <class T>
std::string typeOf(const nb::Result<T>& r) {
  return r ? std::string("ok") : nb::apiErrType(r.error());
}

}  // namespace

TEST(CloudSim, PairingCodesAreSingleUse) {
  CloudSim sim;
  auto api = nb::NewAPI(sim.baseURL());
  std::string code = sim.pairingCode();
  ASSERT_EQ(code.size(), 26u);
  for (char c : code) EXPECT_TRUE(c >= 'A' && c <= 'Z') << code;

  EXPECT_EQ(typeOf(api->Claim(background(), code)), "ok");
  // The first claim used the code up. An empty code gets the same error type as a spent one.
  EXPECT_EQ(typeOf(api->Claim(background(), code)), "pair_code_invalid");
  EXPECT_EQ(typeOf(api->Claim(background(), "")), "pair_code_invalid");
  std::string next = sim.issueCode();
  EXPECT_NE(next, code);
  EXPECT_EQ(typeOf(api->Claim(background(), next)), "ok");
  // Two claims succeeded and two were refused, so exactly two bridges may exist: a refused claim
  // must not leave one behind.
  EXPECT_EQ(sim.bridges().size(), 2u);
  EXPECT_EQ(sim.bridges()[0].lastPlatform, "Linux");
  EXPECT_EQ(sim.bridges()[0].lastVersion, "0.1.1");

  nbtest::CloudSimOptions opt;
  opt.code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  CloudSim fixed(opt);
  EXPECT_EQ(fixed.pairingCode(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  EXPECT_EQ(typeOf(nb::NewAPI(fixed.baseURL())->Claim(background(), "ABCDEFGHIJKLMNOPQRSTUVWXYZ")), "ok");
}

// Every endpoint checks its credential.
TEST(CloudSim, CredentialsAreChecked) {
  CloudSim sim;
  auto api = nb::NewAPI(sim.baseURL());
  auto b = sim.addBridge();
  auto d = sim.addDevice(b.id, "r", "Door");
  auto ctx = background();

  // `bridge` says which kind of credential the call expects. It picks both the expected error type
  // and, in the loop, the credential of the wrong kind to try.
  struct Case {
    const char* name;
    std::function<std::string(const std::string& cred)> call;
    bool bridge;
  };
  // The made-up IDs "dev_none" and "ev_none" are deliberate: the credential must be refused before
  // the cloud looks the ID up, or these cases would report something not found.
  std::vector<Case> cases = {
      {"bridge heartbeat", [&](auto& c) { return typeOf(api->BridgeHeartbeat(ctx, c, 0)); }, true},
      {"add camera", [&](auto& c) { return typeOf(api->AddCamera(ctx, c, {.Ref = "x", .Name = "", .Brand = "", .Model = ""})); }, true},
      {"remove camera", [&](auto& c) { return typeOf(api->RemoveCamera(ctx, c, "dev_none")); }, true},
      {"device heartbeat", [&](auto& c) { return typeOf(api->DeviceHeartbeat(ctx, c, true)); }, false},
      {"token", [&](auto& c) { return typeOf(api->CameraToken(ctx, c)); }, false},
      {"event", [&](auto& c) { return typeOf(api->PostEvent(ctx, c, "person", "person", 0.9, "")); }, false},
      {"clip", [&](auto& c) { return typeOf(api->PostClip(ctx, c, "ev_none", "x")); }, false},
  };
  for (const auto& c : cases) {
    const char* unauthorized = c.bridge ? "bridge_unauthorized" : "device_unauthorized";
    EXPECT_EQ(c.call(""), unauthorized) << c.name;
    EXPECT_EQ(c.call("wrong"), unauthorized) << c.name;
    // The other kind of credential does not count.
    EXPECT_EQ(c.call(c.bridge ? d.credential : b.credential), unauthorized) << c.name;
  }

  // A forgotten device answers like one that never existed, while a revoked one has an error type
  // of its own. Bridges follow the same split below.
  sim.forgetDevice(d.id);
  EXPECT_EQ(typeOf(api->DeviceHeartbeat(ctx, d.credential, true)), "device_unauthorized");
  auto d2 = sim.addDevice(b.id, "r2", "Yard");
  sim.revokeDevice(d2.id);
  EXPECT_EQ(typeOf(api->CameraToken(ctx, d2.credential)), "device_revoked");
  sim.revokeBridge(b.id);
  EXPECT_EQ(typeOf(api->BridgeHeartbeat(ctx, b.credential, 0)), "bridge_revoked");
  // The first bridge is already revoked, so forgetting needs a fresh one to show its own error
  // type.
  auto b2 = sim.addBridge();
  sim.forgetBridge(b2.id);
  EXPECT_EQ(typeOf(api->BridgeHeartbeat(ctx, b2.credential, 0)), "bridge_unauthorized");
}

TEST(CloudSim, CameraListFollowsAddRemoveDropAndRevoke) {
  CloudSim sim;
  // Three cameras fill the account exactly, so the fourth AddCamera below must hit the limit.
  sim.updateAccount([](nbtest::SimAccount& a) { a.maxDevices = 3; });
  auto api = nb::NewAPI(sim.baseURL());
  auto ctx = background();
  auto b = sim.addBridge();
  // Asks through a heartbeat, so the list is the one a real bridge would get. It uses EXPECT
  // because ASSERT returns without a value and does not compile in a lambda that returns one.
  auto ids = [&] {
    std::vector<std::string> out;
    auto beat = api->BridgeHeartbeat(ctx, b.credential, 0);
    EXPECT_TRUE(beat.has_value());
    if (beat)
      for (const auto& c : beat->Cameras) out.push_back(c.ID);
    return out;
  };
  auto c1 = api->AddCamera(ctx, b.credential, {.Ref = "r1", .Name = "One", .Brand = "", .Model = ""});
  auto c2 = api->AddCamera(ctx, b.credential, {.Ref = "r2", .Name = "", .Brand = "", .Model = ""});
  auto c3 = api->AddCamera(ctx, b.credential, {.Ref = "r3", .Name = "Three", .Brand = "", .Model = ""});
  ASSERT_TRUE(c1 && c2 && c3);
  EXPECT_FALSE(c2->Name.empty());  // the cloud names an unnamed camera
  EXPECT_EQ(typeOf(api->AddCamera(ctx, b.credential, {.Ref = "r4", .Name = "", .Brand = "", .Model = ""})),
            "device_limit");
  EXPECT_EQ(ids(), (std::vector<std::string>{c1->DeviceID, c2->DeviceID, c3->DeviceID}));

  ASSERT_TRUE(api->RemoveCamera(ctx, b.credential, c1->DeviceID));
  // Removal is not idempotent: a second try reports the missing device. The camera's own
  // credential stops working with it.
  EXPECT_EQ(typeOf(api->RemoveCamera(ctx, b.credential, c1->DeviceID)), "device_not_found");
  EXPECT_EQ(typeOf(api->DeviceHeartbeat(ctx, c1->Credential, true)), "device_unauthorized");

  sim.dropCamera(c2->DeviceID);  // off the list, credential still good
  EXPECT_EQ(typeOf(api->DeviceHeartbeat(ctx, c2->Credential, true)), "ok");
  sim.revokeDevice(c3->DeviceID);
  // The list is empty by three different routes: c1 was removed, c2 dropped and c3 revoked.
  EXPECT_EQ(ids(), std::vector<std::string>{});

  // Another bridge cannot delete this bridge's cameras.
  auto other = sim.addBridge();
  EXPECT_EQ(typeOf(api->RemoveCamera(ctx, other.credential, c2->DeviceID)), "device_not_found");
}

TEST(CloudSim, FaultsDelaysAndHangs) {
  CloudSim sim;
  auto api = nb::NewAPI(sim.baseURL());
  auto ctx = background();
  auto b = sim.addBridge();

  // Faults queue up in the order they are set, and the last argument here is how many requests one
  // answers. Requests 1 and 2 get the 503, request 3 the 429, and request 4 finds the queue empty
  // and succeeds.
  sim.fault(Endpoint::BridgeHeartbeat, Fault::error(503, "maintenance", "", 2));
  sim.fault(Endpoint::BridgeHeartbeat, Fault::error(429, "rate_limited"));
  EXPECT_EQ(typeOf(api->BridgeHeartbeat(ctx, b.credential, 0)), "maintenance");
  EXPECT_EQ(typeOf(api->BridgeHeartbeat(ctx, b.credential, 0)), "maintenance");
  EXPECT_EQ(typeOf(api->BridgeHeartbeat(ctx, b.credential, 0)), "rate_limited");
  EXPECT_EQ(typeOf(api->BridgeHeartbeat(ctx, b.credential, 0)), "ok");

  // A count of -1 keeps the fault in place until clearFaults.
  sim.fault(Endpoint::BridgeHeartbeat, Fault::error(500, "boom", "", -1));
  for (int i = 0; i < 3; i++) EXPECT_EQ(typeOf(api->BridgeHeartbeat(ctx, b.credential, 0)), "boom");
  sim.clearFaults();
  EXPECT_EQ(typeOf(api->BridgeHeartbeat(ctx, b.credential, 0)), "ok");
  // Faulted requests count too: 4 from the queue, 3 with "boom" and 1 after clearing make 8. The
  // waits below build on this total.
  EXPECT_EQ(sim.count(Endpoint::BridgeHeartbeat), 8u);

  sim.setDelay(Endpoint::BridgeHeartbeat, 300ms);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(typeOf(api->BridgeHeartbeat(ctx, b.credential, 0)), "ok");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 300ms);
  sim.setDelay(Endpoint::BridgeHeartbeat, 0ms);

  sim.fault(Endpoint::BridgeHeartbeat, Fault::hang());
  // Starts as an error only because the variable must hold something until the thread assigns it.
  nb::Result<nb::BridgeBeat> hung = nb::fail(nb::Error::msg("not run"));
  std::thread t([&] { hung = api->BridgeHeartbeat(ctx, b.credential, 0); });
  // Request 9 was the delayed one, so the hanging one is number 10. Releasing before it has
  // arrived could leave it hanging. The result is kept and asserted after the join, since
  // returning with a joinable thread would end the whole program.
  bool arrived = sim.waitRequests(Endpoint::BridgeHeartbeat, 10, 10s);
  sim.releaseHangs();
  t.join();
  ASSERT_TRUE(arrived);
  ASSERT_FALSE(hung.has_value());
  // The hung request ends without a reply from the cloud, so the client must not report it as an
  // API error.
  EXPECT_FALSE(hung.error().isAPI());

  // A held request gets the ordinary reply once released.
  sim.fault(Endpoint::BridgeHeartbeat, Fault::hold());
  nb::Result<nb::BridgeBeat> held = nb::fail(nb::Error::msg("not run"));
  // Atomic because this thread reads it while the other still runs; `held` itself is read only
  // after the join.
  std::atomic<bool> answered{false};
  std::thread h([&] {
    held = api->BridgeHeartbeat(ctx, b.credential, 0);
    answered = true;
  });
  arrived = sim.waitRequests(Endpoint::BridgeHeartbeat, 11, 10s);
  // Gives a wrongly early answer time to show up before the check.
  std::this_thread::sleep_for(200ms);
  EXPECT_FALSE(answered.load());
  sim.releaseHangs();
  h.join();
  ASSERT_TRUE(arrived);
  EXPECT_EQ(typeOf(held), "ok");
}

TEST(CloudSim, EventsAndClipsAreKept) {
  CloudSim sim;
  auto api = nb::NewAPI(sim.baseURL());
  auto ctx = background();
  auto b = sim.addBridge();
  auto d = sim.addDevice(b.id, "r", "Door");
  auto other = sim.addDevice(b.id, "r2", "Yard");

  // Posts from a second thread after a short pause, so that waitEvents is normally already waiting
  // and has to be woken by the event.
  std::thread poster([&] {
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(api->PostEvent(ctx, d.credential, "person", "person", 0.7, "aGVsbG8=").has_value());
  });
  ASSERT_TRUE(sim.waitEvents(1, 10s));
  poster.join();
  auto ev = sim.events().at(0);
  // The snapshot travels as base64 and is kept decoded: "aGVsbG8=" becomes "hello".
  EXPECT_EQ(ev.snapshot, "hello");
  EXPECT_EQ(ev.deviceID, d.id);
  EXPECT_EQ(ev.kind, "person");

  EXPECT_EQ(typeOf(api->PostEvent(ctx, d.credential, "person", "person", 0.7, "not base64!")), "bad_request");
  // The event exists but belongs to the other device, so a clip may only be added by the device
  // that posted the event.
  EXPECT_EQ(typeOf(api->PostClip(ctx, other.credential, ev.eventID, "x")), "event_not_found");
  EXPECT_EQ(typeOf(api->PostClip(ctx, d.credential, ev.eventID, "mp4")), "ok");
  ASSERT_TRUE(sim.waitClips(1, 1s));
  EXPECT_EQ(sim.clips().at(0).bytes, "mp4");
  EXPECT_EQ(sim.clips().at(0).contentType, "video/mp4");

  sim.updateAccount([](nbtest::SimAccount& a) { a.eventCooldownSeconds = 60; });
  // The cooldown lets this first vehicle event through although a person event came just before.
  // The next one is refused although its label differs, because its kind is again "vehicle".
  EXPECT_EQ(typeOf(api->PostEvent(ctx, d.credential, "vehicle", "car", 0.7, "")), "ok");
  EXPECT_EQ(typeOf(api->PostEvent(ctx, d.credential, "vehicle", "truck", 0.8, "")), "cooldown");
  sim.updateAccount([](nbtest::SimAccount& a) { a.storeEvents = false; });
  // Not storing is no failure: the call succeeds with Stored false and no event ID. The other
  // device posts here because the first is cooling down.
  auto notStored = api->PostEvent(ctx, other.credential, "animal", "dog", 0.6, "");
  ASSERT_TRUE(notStored);
  EXPECT_FALSE(notStored->Stored);
  EXPECT_EQ(notStored->EventID, "");
}

TEST(CloudSim, AdminAPIChangesWhatTheCloudSays) {
  nbtest::CloudSimOptions opt;
  opt.admin = true;
  CloudSim sim(opt);
  auto api = nb::NewAPI(sim.baseURL());
  auto ctx = background();
  auto b = sim.addBridge();
  auto d = sim.addDevice(b.id, "r", "Door");
  httplib::Client admin("127.0.0.1", sim.port());

  // The device was added before this change, so its heartbeat shows that account settings reach
  // existing devices as well.
  auto r = admin.Post("/sim/account", R"({"plan":"premium","armed":false,"detect":["person"],"sensitivity":0.7})",
                      "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto beat = api->DeviceHeartbeat(ctx, d.credential, true);
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->Plan, "premium");
  EXPECT_FALSE(beat->Armed);
  EXPECT_EQ(beat->Settings.Detect, std::vector<std::string>{"person"});
  EXPECT_DOUBLE_EQ(beat->Settings.Sensitivity, 0.7);

  r = admin.Post(("/sim/devices/" + d.id).c_str(), R"({"zones":[{"x":0.5,"y":0.5,"w":0.5,"h":0.5}],"live":{"token":"T"}})",
                 "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
  auto tok = api->CameraToken(ctx, d.credential);
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->Token, "T");
  EXPECT_EQ(api->DeviceHeartbeat(ctx, d.credential, true)->Settings.Zones.size(), 1u);

  // A plan of the wrong JSON type must be refused with a 400.
  r = admin.Post("/sim/account", R"({"plan":5})", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 400);

  r = admin.Post(("/sim/devices/" + d.id + "/revoke").c_str(), "", "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(typeOf(api->DeviceHeartbeat(ctx, d.credential, true)), "device_revoked");

  r = admin.Post("/sim/code", R"({})", "application/json");
  ASSERT_TRUE(r);
  auto code = nlohmann::json::parse(r->body)["code"].get<std::string>();
  EXPECT_EQ(typeOf(api->Claim(ctx, code)), "ok");

  // Without the option there is no control API.
  CloudSim plain;
  httplib::Client cli("127.0.0.1", plain.port());
  auto st = cli.Get("/sim/state");
  ASSERT_TRUE(st);
  EXPECT_EQ(st->status, 404);
}

// build/cloudsim prints its address and code, serves, and stops on SIGTERM.
TEST(CloudSimProgram, StartsPairsAndStops) {
  auto bin = nbtest::buildDir() / "cloudsim";
  NB_REQUIRE_PIECE(std::filesystem::exists(bin), "build/cloudsim (built with the tests)");
  // The pipe carries the program's standard output, the only place where the port it was given can
  // be learnt.
  int out[2];
  ASSERT_EQ(pipe(out), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    dup2(out[1], 1);
    close(out[0]);
    close(out[1]);
    // Port 0 lets the system choose a free port. The code is given in lower case with spaces and
    // dashes to show that the program tidies it to 26 capitals.
    execl(bin.c_str(), "cloudsim", "--port", "0", "--code", " abcde-fghij klmno-pqrst-uvwxyz ", "--plan", "premium",
          "--quiet", nullptr);
    // Reached only when execl fails. _exit skips the exit handlers and buffered output the child
    // copied from the test process.
    _exit(127);
  }
  // With the parent's copy of the write end open, fgets would never see the end of the output if
  // the program died early, and the loop would hang.
  close(out[1]);
  FILE* f = fdopen(out[0], "r");
  std::string base, code;
  char line[512];
  while ((base.empty() || code.empty()) && fgets(line, sizeof line, f)) {
    std::string s(line);
    // Later lines repeat the address with a path behind it, so only the first one is taken, up to
    // the next space or newline.
    if (auto p = s.find("http://"); p != std::string::npos && base.empty()) base = s.substr(p, s.find_first_of(" \n", p) - p);
    // "pairing code " is 13 characters long and the code after it 26.
    if (auto p = s.find("pairing code "); p != std::string::npos) code = s.substr(p + 13, 26);
  }
  ASSERT_FALSE(base.empty());
  EXPECT_EQ(code, "ABCDEFGHIJKLMNOPQRSTUVWXYZ");
  auto api = nb::NewAPI(base);
  auto claim = api->Claim(background(), code);
  ASSERT_TRUE(claim) << claim.error().message();
  auto beat = api->BridgeHeartbeat(background(), claim->Credential, 0);
  ASSERT_TRUE(beat);
  EXPECT_EQ(beat->Plan, "premium");

  // The program waits for this signal and returns from main, so it must show a normal exit with
  // status 0, not death by a signal.
  kill(pid, SIGTERM);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
  // Closed only after the program has ended: it still prints a line while stopping, and writing to
  // a pipe without a reader would kill it with SIGPIPE.
  fclose(f);
}

namespace {
// Maps the URL alphabet to the standard one, then collects 6 bits per character and emits a byte
// whenever 8 are there. `bits` starts at -8, so it turns non-negative once a byte is complete. For
// "aGk" it goes -2, then 4 (emits 'h', back to -4), then 2 (emits 'i').
std::string unbase64URL(std::string s) {
  for (char& c : s) c = c == '-' ? '+' : c == '_' ? '/' : c;
  while (s.size() % 4) s += '=';
  std::string out;
  int val = 0, bits = -8;
  for (char c : s) {
    if (c == '=') break;
    val = (val << 6) + static_cast<int>(std::string("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/").find(c));
    bits += 6;
    if (bits >= 0) {
      out += static_cast<char>((val >> bits) & 0xFF);
      bits -= 8;
    }
  }
  return out;
}
}  // namespace

// With LiveKit keys set, token requests get signed room tokens for the device.
TEST(CloudSim, MintsLiveKitTokens) {
  CloudSim sim;
  // Key, secret and address are set together before the device asks for its token, because the
  // token is signed and its fields filled from them.
  sim.updateAccount([](nbtest::SimAccount& a) {
    a.liveKitKey = "devkey";
    a.liveKitSecret = "secret-secret-secret-secret-secret";
    a.liveURL = "ws://127.0.0.1:7880";
  });
  auto b = sim.addBridge();
  auto d = sim.addDevice(b.id, "r", "Door");
  auto tok = nb::NewAPI(sim.baseURL())->CameraToken(background(), d.credential);
  ASSERT_TRUE(tok);
  EXPECT_EQ(tok->URL, "ws://127.0.0.1:7880");
  EXPECT_EQ(tok->Room, "cam-" + d.id);
  auto first = tok->Token.find('.'), last = tok->Token.rfind('.');
  // A signed token has the form header.claims.signature. Different first and last dots prove there
  // are at least two, which the substr calls below rely on.
  ASSERT_NE(first, last);
  auto header = nlohmann::json::parse(unbase64URL(tok->Token.substr(0, first)));
  auto claims = nlohmann::json::parse(unbase64URL(tok->Token.substr(first + 1, last - first - 1)));
  EXPECT_EQ(header["alg"], "HS256");
  EXPECT_EQ(claims["iss"], "devkey");
  EXPECT_EQ(claims["sub"], "bridge-" + d.id);
  EXPECT_EQ(claims["video"]["room"], "cam-" + d.id);
  EXPECT_EQ(claims["video"]["roomJoin"], true);
  EXPECT_EQ(claims["video"]["canPublish"], true);
  // The token's validity window is ten seconds longer than the TTL told to the client: a TTL of
  // 600 would give 610 between nbf and exp.
  EXPECT_EQ(claims["exp"].get<int64_t>() - claims["nbf"].get<int64_t>(), tok->TTL + 10);
  EXPECT_EQ(unbase64URL(tok->Token.substr(last + 1)).size(), 32u);  // SHA-256 MAC
}
