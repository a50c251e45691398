// Cloud API client against the cloud simulator, and against small loopback
// servers where a misbehaving peer is needed.
#include "api.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "cloudsim.h"
#include "context.h"
#include "loopback_http.h"
#include "paths.h"
#include "scoped_env.h"
#include "testutil.h"

using namespace std::chrono_literals;
using nb::background;
using nbtest::CloudSim;
using nbtest::Endpoint;
using nbtest::Fault;

namespace {

// Wall clock in milliseconds since the Unix epoch. The event test reads it before and after
// PostEvent to bracket the "at" value in the body, so it has to be system_clock: a steady_clock
// reading has no epoch to compare with.
int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A paired bridge with one registered camera.
struct Paired {
  // Declared before api on purpose of order: members are initialised from top to bottom, and api's
  // initialiser reads the simulator's address. Destruction runs the other way, so the client goes
  // before the server it talks to.
  CloudSim sim;
  nb::APIPtr api = nb::NewAPI(sim.baseURL());
  std::string bridgeCred, deviceID, deviceCred;
  // Sets the simulator up directly, leaving nothing in its request log:
  // ConnectionReuseAndConcurrency later counts the whole log and expects just its own requests.
  Paired() {
    auto b = sim.addBridge();
    bridgeCred = b.credential;
    auto d = sim.addDevice(b.id, "ref1", "Door");
    deviceID = d.id;
    deviceCred = d.credential;
  }
};

// Takes the result of any operation and checks that it failed without a reply from the cloud to
// blame: isAPI() is false and the type is empty. The ASSERT leaves this helper alone; the calling
// test goes on after it.
template <class R>
void expectPlainError(const R& st) {
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(st.error().isAPI()) << st.error().message();
  EXPECT_EQ(nb::apiErrType(st.error()), "");
}

}  // namespace

TEST(APIClient, NewAPIRemovesTrailingSlashes) {
  EXPECT_EQ(nb::NewAPI("https://cloud.example/")->base(), "https://cloud.example");
  EXPECT_EQ(nb::NewAPI("https://cloud.example/prefix///")->base(), "https://cloud.example/prefix");
  EXPECT_EQ(nb::NewAPI("https://cloud.example")->base(), "https://cloud.example");
  EXPECT_EQ(nb::NewAPI("///")->base(), "");

  CloudSim sim;
  // With the slashes kept, the request path would start with "///api". The path the simulator
  // records shows that the trimmed base and the operation's path join with a single slash.
  auto api = nb::NewAPI(sim.baseURL() + "//");
  ASSERT_TRUE(api->Claim(background(), sim.pairingCode()).has_value());
  EXPECT_EQ(sim.requests().at(0).path, "/api/halvo/bridge/claim");
}

// Every operation: method, path, headers, body text (members in
// alphabetical order) and the decoded reply.
TEST(APIClient, OperationsSendTheirRequestsAndReadTheirReplies) {
  // The calls form a chain and can't be reordered: Claim yields the bridge credential, AddCamera
  // uses it and yields the device credential, PostEvent uses that and yields the event id for
  // PostClip. RemoveCamera comes last because it ends the device the others need.
  CloudSim sim;
  auto api = nb::NewAPI(sim.baseURL());
  auto ctx = background();
  // The version also stands in the claim and bridge heartbeat bodies below, so a change of version
  // has to be made in each of them.
  const std::string ua = "NadrelBridge/0.1.1";

  auto claim = api->Claim(ctx, sim.pairingCode());
  ASSERT_TRUE(claim.has_value()) << claim.error().message();
  auto b = sim.bridge();
  ASSERT_TRUE(b);
  EXPECT_EQ(claim->BridgeID, b->id);
  EXPECT_EQ(claim->Credential, b->credential);
  EXPECT_EQ(claim->Name, "Shop PC");
  {
    auto r = sim.requests(Endpoint::Claim).at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/halvo/bridge/claim");
    EXPECT_EQ(r.body, R"({"code":")" + sim.pairingCode() + R"(","platform":"Linux","version":"0.1.1"})");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), ua);
    // A claim is made with the pairing code in the body, before any credential exists, so neither
    // credential header may be present.
    EXPECT_FALSE(r.hasHeader("X-Halvo-Bridge"));
    EXPECT_FALSE(r.hasHeader("X-Halvo-Device"));
  }

  // These values come back in the bridge heartbeat below: 7 as IntervalSeconds, 9 as MaxDevices
  // and the plan as text. The change has to be made before that call.
  sim.updateAccount([](nbtest::SimAccount& a) {
    a.plan = "premium";
    a.bridgeInterval = 7;
    a.maxDevices = 9;
  });
  auto reg = api->AddCamera(ctx, claim->Credential, {.Ref = "r-1", .Name = "Gate <2>", .Brand = "Hikvision", .Model = "DS-2"});
  ASSERT_TRUE(reg.has_value()) << reg.error().message();
  auto dev = sim.device(reg->DeviceID);
  ASSERT_TRUE(dev);
  EXPECT_EQ(reg->Credential, dev->credential);
  EXPECT_EQ(reg->Name, "Gate <2>");
  {
    auto r = sim.requests(Endpoint::AddCamera).at(0);
    EXPECT_EQ(r.path, "/api/halvo/bridge/cameras");
    EXPECT_EQ(r.body, R"({"brand":"Hikvision","model":"DS-2","name":"Gate \u003c2\u003e","ref":"r-1"})");
    EXPECT_EQ(r.header("X-Halvo-Bridge"), claim->Credential);
    EXPECT_EQ(r.header("User-Agent"), ua);
  }

  // The 3 is sent as cameras_found and is independent of the registered cameras: the reply's
  // UsedDevices is 1, for the one camera added above.
  auto beat = api->BridgeHeartbeat(ctx, claim->Credential, 3);
  ASSERT_TRUE(beat.has_value()) << beat.error().message();
  EXPECT_EQ(beat->Name, "Shop PC");
  EXPECT_EQ(beat->IntervalSeconds, 7);
  EXPECT_TRUE(beat->Armed);
  EXPECT_EQ(beat->Plan, "premium");
  EXPECT_EQ(beat->MaxDevices, 9);
  EXPECT_EQ(beat->UsedDevices, 1);
  ASSERT_EQ(beat->Cameras.size(), 1u);
  EXPECT_EQ(beat->Cameras[0].ID, reg->DeviceID);
  EXPECT_EQ(beat->Cameras[0].Name, "Gate <2>");
  EXPECT_EQ(beat->Cameras[0].Ref, "r-1");
  {
    auto r = sim.requests(Endpoint::BridgeHeartbeat).at(0);
    EXPECT_EQ(r.body, R"({"cameras_found":3,"platform":"Linux","version":"0.1.1"})");
    EXPECT_EQ(r.header("X-Halvo-Bridge"), claim->Credential);
    EXPECT_EQ(r.header("Content-Type"), "application/json");
  }

  // Sets what the next two device calls return: the settings for the heartbeat and the live values
  // for CameraToken. Disarming the device here also decides the event further down, which is
  // stored but not notified.
  sim.updateDevice(reg->DeviceID, [](nbtest::SimDevice& d) {
    d.armed = false;
    d.intervalSeconds = 11;
    d.settings = {.Detect = {"person"}, .Sensitivity = 0.65, .Zones = {{0.1, 0.2, 0.5, 0.25}}, .Mode = "night"};
    d.live = {.Token = "tok", .URL = "ws://127.0.0.1:7999", .Room = "room-1", .TTL = 321};
  });
  auto dbeat = api->DeviceHeartbeat(ctx, reg->Credential, true);
  ASSERT_TRUE(dbeat.has_value()) << dbeat.error().message();
  EXPECT_EQ(dbeat->Name, "Gate <2>");
  EXPECT_EQ(dbeat->IntervalSeconds, 11);
  EXPECT_FALSE(dbeat->Armed);
  EXPECT_EQ(dbeat->Plan, "premium");
  EXPECT_EQ(dbeat->Settings.Detect, std::vector<std::string>{"person"});
  EXPECT_DOUBLE_EQ(dbeat->Settings.Sensitivity, 0.65);
  EXPECT_EQ(dbeat->Settings.Zones, (std::vector<nb::Zone>{{0.1, 0.2, 0.5, 0.25}}));
  EXPECT_EQ(dbeat->Settings.Mode, "night");
  {
    auto r = sim.requests(Endpoint::DeviceHeartbeat).at(0);
    EXPECT_EQ(r.path, "/api/halvo/device/heartbeat");
    EXPECT_EQ(r.body, R"({"camera_on":true})");
    EXPECT_EQ(r.header("X-Halvo-Device"), reg->Credential);
    EXPECT_FALSE(r.hasHeader("X-Halvo-Bridge"));
  }

  auto tok = api->CameraToken(ctx, reg->Credential);
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  EXPECT_EQ(tok->Token, "tok");
  EXPECT_EQ(tok->URL, "ws://127.0.0.1:7999");
  EXPECT_EQ(tok->Room, "room-1");
  EXPECT_EQ(tok->TTL, 321);
  {
    auto r = sim.requests(Endpoint::CameraToken).at(0);
    EXPECT_EQ(r.method, "POST");
    EXPECT_EQ(r.path, "/api/halvo/device/token");
    // A POST with no body carries no Content-Type either, unlike the heartbeat, which sends JSON.
    EXPECT_EQ(r.body, "");
    EXPECT_FALSE(r.hasHeader("Content-Type"));
    EXPECT_EQ(r.header("X-Halvo-Device"), reg->Credential);
    EXPECT_EQ(r.header("User-Agent"), ua);
  }

  // The length has to be given because the bytes contain zeros: built from the bare literal, the
  // string would end after the first 4 bytes. The 13 bytes make the 20 characters of base64 on the
  // next line, two of them padding.
  const std::string jpeg("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00\xFF\xD9", 13);
  const std::string b64 = "/9j/4AAQSkZJRgD/2Q==";
  int64_t before = nowMillis();
  // The score 0.875 is 7/8, exact in binary, so its text in the body is certain and can be
  // compared below.
  auto ev = api->PostEvent(ctx, reg->Credential, "vehicle", "car", 0.875, b64);
  int64_t after = nowMillis();
  ASSERT_TRUE(ev.has_value()) << ev.error().message();
  EXPECT_FALSE(ev->EventID.empty());
  EXPECT_TRUE(ev->Stored);
  EXPECT_FALSE(ev->Notified);  // the device is disarmed
  {
    auto r = sim.requests(Endpoint::PostEvent).at(0);
    auto j = r.json();
    ASSERT_TRUE(j.is_object());
    // The send time can't be known beforehand. It is read from the body, checked to lie between
    // the two clock readings, and then put into the expected text, so the rest of the body can
    // still be compared exactly.
    int64_t at = j["at"].get<int64_t>();
    EXPECT_GE(at, before);
    EXPECT_LE(at, after);
    EXPECT_EQ(r.body, R"({"at":)" + std::to_string(at) + R"(,"kind":"vehicle","label":"car","score":0.875,"snapshot":")" +
                          b64 + R"("})");
    EXPECT_EQ(r.header("X-Halvo-Device"), reg->Credential);
    auto events = sim.events();
    ASSERT_EQ(events.size(), 1u);
    // The client was given base64 text and the simulator stored the decoded bytes, so equality
    // here shows that the text arrived undamaged.
    EXPECT_EQ(events[0].snapshot, jpeg);
    EXPECT_EQ(events[0].eventID, ev->EventID);
  }

  // The literal is split after \x18 because a hex escape takes in every hex digit that follows,
  // and the "f" of "ftyp" is one. The 12 is 4 bytes plus the 8 letters, given because of the
  // zeros; with the filler the clip is 100012 bytes long.
  const std::string mp4 = std::string("\x00\x00\x00\x18" "ftypmp42", 12) + std::string(100000, '\x07');
  auto clip = api->PostClip(ctx, reg->Credential, ev->EventID, mp4);
  ASSERT_TRUE(clip.has_value()) << clip.error().message();
  {
    auto r = sim.requests(Endpoint::PostClip).at(0);
    EXPECT_EQ(r.path, "/api/halvo/device/event/" + ev->EventID + "/clip");
    EXPECT_EQ(r.header("Content-Type"), "video/mp4");
    // For a large body an HTTP client may first send "Expect: 100-continue" and wait for the
    // server's consent. The upload must go out without that header.
    EXPECT_FALSE(r.hasHeader("Expect"));
    auto clips = sim.clips();
    ASSERT_EQ(clips.size(), 1u);
    EXPECT_EQ(clips[0].bytes, mp4);
  }

  auto del = api->RemoveCamera(ctx, claim->Credential, reg->DeviceID);
  ASSERT_TRUE(del.has_value()) << del.error().message();
  {
    auto r = sim.requests(Endpoint::RemoveCamera).at(0);
    EXPECT_EQ(r.method, "DELETE");
    EXPECT_EQ(r.path, "/api/halvo/bridge/cameras/" + reg->DeviceID);
    EXPECT_FALSE(r.hasHeader("Content-Type"));
    EXPECT_EQ(r.body, "");
    EXPECT_EQ(r.header("X-Halvo-Bridge"), claim->Credential);
  }
  EXPECT_FALSE(sim.device(reg->DeviceID));

  // Deleting it again: the cloud's "device_not_found".
  auto again = api->RemoveCamera(ctx, claim->Credential, reg->DeviceID);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(nb::apiErrType(again.error()), "device_not_found");
  EXPECT_EQ(again.error().apiStatus(), 404);
}

TEST(APIClient, CloudErrorsCarryStatusTypeAndDetail) {
  Paired p;
  auto ctx = background();

  auto bad = p.api->BridgeHeartbeat(ctx, "bc_wrong", 0);
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().isAPI());
  EXPECT_EQ(bad.error().apiStatus(), 401);
  EXPECT_EQ(nb::apiErrType(bad.error()), "bridge_unauthorized");

  // A fault answers one request of its endpoint, after which the simulator replies for itself
  // again. It therefore has to be set again before each call that should fail.
  p.sim.fault(Endpoint::AddCamera, Fault::error(403, "device_limit"));
  auto lim = p.api->AddCamera(ctx, p.bridgeCred, {.Ref = "r2", .Name = "", .Brand = "", .Model = ""});
  ASSERT_FALSE(lim.has_value());
  // The message is built as status, space, type, colon, space, detail. An empty detail leaves the
  // trailing ": ", and an empty type would give "403 : ".
  EXPECT_EQ(lim.error().message(), "403 device_limit: ");
  EXPECT_EQ(nb::apiErrType(lim.error()), "device_limit");

  p.sim.fault(Endpoint::PostEvent, Fault::error(429, "cooldown", "wait 61 s"));
  auto cd = p.api->PostEvent(ctx, p.deviceCred, "person", "person", 0.9, "");
  ASSERT_FALSE(cd.has_value());
  EXPECT_EQ(cd.error().message(), "429 cooldown: wait 61 s");
  EXPECT_EQ(cd.error().apiDetail(), "wait 61 s");

  // A wrapped cloud error is not recognised as one.
  EXPECT_EQ(nb::apiErrType(nb::Error::wrapPrefix("heartbeat: ", cd.error())), "");

  // The device is revoked first, while the bridge is still valid, so both device calls report
  // device_revoked. The bridge follows further down and gets its own type, bridge_revoked, where
  // an unknown credential got bridge_unauthorized.
  p.sim.revokeDevice(p.deviceID);
  auto rev = p.api->DeviceHeartbeat(ctx, p.deviceCred, false);
  ASSERT_FALSE(rev.has_value());
  EXPECT_EQ(nb::apiErrType(rev.error()), "device_revoked");
  auto tokRev = p.api->CameraToken(ctx, p.deviceCred);
  ASSERT_FALSE(tokRev.has_value());
  EXPECT_EQ(nb::apiErrType(tokRev.error()), "device_revoked");

  p.sim.revokeBridge();
  auto brev = p.api->BridgeHeartbeat(ctx, p.bridgeCred, 0);
  ASSERT_FALSE(brev.has_value());
  EXPECT_EQ(nb::apiErrType(brev.error()), "bridge_revoked");
}

// Replies that are not what they should be.
// Ids from the cloud are path segments of the clip upload and the camera
// removal: whatever they hold, the request lands on the encoded path with
// the credential, never on another path of the cloud ("../" once sent a
// clip with the device credential to "/evil/path?q=/clip").
TEST(APIClient, CloudIdsStayInTheirPathSegment) {
  Paired p;
  auto ctx = background();
  struct {
    std::string id;
    std::string segment;  // as it must be sent; empty: refused, nothing sent
  } cases[] = {
      {"../../../../evil/path?q=", "..%2F..%2F..%2F..%2Fevil%2Fpath%3Fq%3D"},
      {"a/b#frag", "a%2Fb%23frag"},
      {"50%25 off", "50%2525%20off"},
      {"%2e%2e", "%252e%252e"},
      {"ok-ID_1.2~", "ok-ID_1.2~"},
      {"..", ""},
      {".", ""},
      {"", ""},
  };
  // The percent sign is encoded as well, so an id that already looks encoded is not taken as such:
  // "50%25 off" becomes "50%2525%20off", and the server decodes it back to the id as given.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    // Without this, got[0] and got[1] below would be the requests of an earlier case, and the
    // check for an empty log would fail.
    p.sim.clearRequests();
    auto clip = p.api->PostClip(ctx, p.deviceCred, c.id, "x");
    auto del = p.api->RemoveCamera(ctx, p.bridgeCred, c.id);
    auto got = p.sim.requests();
    // Encoding can't help with these ids: dots are legal in a path as they stand, so "." and ".."
    // would still be read as steps in the path, and an empty id would leave no segment at all.
    // Both calls must fail before sending.
    if (c.segment.empty()) {
      EXPECT_FALSE(clip.has_value());
      EXPECT_FALSE(del.has_value());
      EXPECT_TRUE(got.empty());
      continue;
    }
    ASSERT_EQ(got.size(), 2u);
    // target is the request line as sent, with its escapes, while path is the decoded form.
    // Comparing only path would not tell "a%2Fb" from "a/b".
    EXPECT_EQ(got[0].target, "/api/halvo/device/event/" + c.segment + "/clip");
    EXPECT_EQ(got[0].header("X-Halvo-Device"), p.deviceCred);
    EXPECT_EQ(got[1].method, "DELETE");
    EXPECT_EQ(got[1].target, "/api/halvo/bridge/cameras/" + c.segment);
    // The server reads the id back whole.
    EXPECT_EQ(got[1].path, "/api/halvo/bridge/cameras/" + c.id);
  }
}

// Each step sets one fault and makes one call, and the last part checks which replies count as
// success. Two kinds of failure are kept apart: a status outside 2xx is a cloud error with its
// status, and a 2xx reply that can't be decoded is a plain error.
TEST(APIClient, MalformedReplies) {
  Paired p;
  auto ctx = background();

  // 200 with an empty body to a heartbeat: an error, but not a cloud error.
  p.sim.fault(Endpoint::BridgeHeartbeat, Fault::raw(200, "", "application/json"));
  expectPlainError(p.api->BridgeHeartbeat(ctx, p.bridgeCred, 0));

  // 404 with HTML: status 404, empty type and detail.
  p.sim.fault(Endpoint::DeviceHeartbeat, Fault::raw(404, "<html><body>Not Found</body></html>"));
  auto nf = p.api->DeviceHeartbeat(ctx, p.deviceCred, true);
  ASSERT_FALSE(nf.has_value());
  ASSERT_TRUE(nf.error().isAPI());
  EXPECT_EQ(nf.error().apiStatus(), 404);
  EXPECT_EQ(nf.error().apiType(), "");
  EXPECT_EQ(nf.error().apiDetail(), "");
  EXPECT_EQ(nf.error().message(), "404 : ");

  // An error body with members of the wrong type keeps what it can.
  p.sim.fault(Endpoint::DeviceHeartbeat, Fault::raw(500, R"({"error_type":7,"detail":"boom"})", "application/json"));
  auto wt = p.api->DeviceHeartbeat(ctx, p.deviceCred, true);
  ASSERT_FALSE(wt.has_value());
  // The number 7 is no text, so the type stays empty, but the detail beside it is still read.
  EXPECT_EQ(wt.error().message(), "500 : boom");

  // A 3xx is not followed: it is a cloud error.
  p.sim.fault(Endpoint::CameraToken, Fault::raw(302, ""));
  auto redirect = p.api->CameraToken(ctx, p.deviceCred);
  ASSERT_FALSE(redirect.has_value());
  EXPECT_EQ(redirect.error().apiStatus(), 302);

  // Garbage and wrong types in a success reply.
  p.sim.fault(Endpoint::CameraToken, Fault::raw(200, "not json at all", "text/plain"));
  expectPlainError(p.api->CameraToken(ctx, p.deviceCred));
  p.sim.fault(Endpoint::CameraToken, Fault::raw(200, R"({"token":"t","ttl_seconds":"600"})", "application/json"));
  // One member of the wrong type fails the whole reply: "600" is text where a number is due, and
  // the valid token is not handed out on its own.
  expectPlainError(p.api->CameraToken(ctx, p.deviceCred));

  // A reply cut off half-way: what came is decoded, and the decoding error
  // says why the body ended.
  p.sim.fault(Endpoint::DeviceHeartbeat, Fault::drop());
  auto cut = p.api->DeviceHeartbeat(ctx, p.deviceCred, true);
  expectPlainError(cut);
  EXPECT_NE(cut.error().message().find(" (reading reply: "), std::string::npos) << cut.error().message();

  // 204 to a deletion and to a clip upload is success, body or not; so is
  // any 2xx whose body is not read.
  auto ev = p.api->PostEvent(ctx, p.deviceCred, "person", "person", 0.5, "");
  // A real event is needed here: the second PostClip below has no fault and is answered by the
  // simulator itself.
  ASSERT_TRUE(ev.has_value());
  p.sim.fault(Endpoint::RemoveCamera, Fault::raw(204, ""));
  // No device has this id. Without the fault the simulator would answer device_not_found, so the
  // success comes from the 204 alone.
  EXPECT_TRUE(p.api->RemoveCamera(ctx, p.bridgeCred, "whatever").has_value());
  p.sim.fault(Endpoint::PostClip, Fault::raw(200, "<html>ok</html>"));
  EXPECT_TRUE(p.api->PostClip(ctx, p.deviceCred, ev->EventID, "x").has_value());
  EXPECT_TRUE(p.api->PostClip(ctx, p.deviceCred, ev->EventID, "x").has_value());  // the simulator's own 204

  // Nothing listening: a plain error.
  int deadPort;
  {
    // The simulator lives just long enough to be given a port. The inner scope ends it before the
    // request, which leaves a port that was free a moment ago with no listener.
    CloudSim gone;
    deadPort = gone.port();
  }
  auto dead = nb::NewAPI("http://127.0.0.1:" + std::to_string(deadPort));
  auto refused = dead->CameraToken(ctx, "x");
  expectPlainError(refused);
  // A transport error starts with the method and the full URL, so a log line shows which request
  // failed.
  EXPECT_TRUE(refused.error().message().starts_with("POST " + dead->base() + "/api/halvo/device/token: "))
      << refused.error().message();
}

// Reply bodies are read up to 1 MiB: a JSON reply of exactly 1 MiB decodes,
// a longer one is cut and fails to decode.
TEST(APIClient, ReplyBodyLimit) {
  // Builds a valid token reply of exactly the given size by padding "room". The head has 21
  // characters and the tail 2, so the size must be at least 23: anything smaller would wrap around
  // in the unsigned subtraction.
  auto bodyOf = [](size_t size) {
    std::string head = R"({"token":"t","room":")", tail = R"("})";
    return head + std::string(size - head.size() - tail.size(), 'r') + tail;
  };
  Paired p;
  auto ctx = background();

  p.sim.fault(Endpoint::CameraToken, Fault::raw(200, bodyOf(nb::kAPIMaxReply), "application/json"));
  auto exact = p.api->CameraToken(ctx, p.deviceCred);
  ASSERT_TRUE(exact.has_value()) << exact.error().message();
  // 23 is the head and tail of bodyOf: of 1048576 bytes, 1048553 are the room name.
  EXPECT_EQ(exact->Room.size(), nb::kAPIMaxReply - 23);

  // One byte too many is enough: the cut takes off the closing brace, and the decoder is left with
  // an unfinished object.
  p.sim.fault(Endpoint::CameraToken, Fault::raw(200, bodyOf(nb::kAPIMaxReply + 1), "application/json"));
  expectPlainError(p.api->CameraToken(ctx, p.deviceCred));

  p.sim.fault(Endpoint::CameraToken, Fault::raw(200, bodyOf(2 * nb::kAPIMaxReply), "application/json"));
  expectPlainError(p.api->CameraToken(ctx, p.deviceCred));

  // A cut error body still gives a cloud error, with empty type.
  p.sim.fault(Endpoint::CameraToken,
              Fault::raw(503, R"({"detail":")" + std::string(2 * nb::kAPIMaxReply, 'd') + R"(","error_type":"busy"})",
                         "application/json"));
  auto cut = p.api->CameraToken(ctx, p.deviceCred);
  ASSERT_FALSE(cut.has_value());
  // The cut falls inside the long detail, before error_type is reached, so neither can be read.
  // The status came ahead of the body and survives.
  EXPECT_EQ(cut.error().message(), "503 : ");

  // The client still works afterwards (the cut connection was not reused).
  EXPECT_TRUE(p.api->CameraToken(ctx, p.deviceCred).has_value());
}

TEST(APIClient, HeadersReplaceEarlierValues) {
  CloudSim sim;
  auto api = nb::NewAPI(sim.baseURL());
  // The header list is applied in order and names match whatever their case. "user-agent" replaces
  // the client's own value, "b" replaces "a", and the listed Content-Type wins over the
  // "application/json" passed as an argument.
  auto st = api->doRequest(background(), "POST", "/api/halvo/device/token",
                           {{"user-agent", "Other/1"}, {"X-Halvo-Device", "a"}, {"x-halvo-device", "b"},
                            {"Content-Type", "text/plain"}},
                           "application/json", "{}", nullptr);
  ASSERT_FALSE(st.has_value());  // no such device: 401, but the request is what we look at
  auto r = sim.requests().at(0);
  EXPECT_EQ(r.header("User-Agent"), "Other/1");
  EXPECT_EQ(r.header("X-Halvo-Device"), "b");
  EXPECT_EQ(r.header("Content-Type"), "text/plain");
  int n = 0;
  // Adds 1 for a header in either spelling. The lookup above returns one value and would not
  // reveal a second header left beside it.
  for (const auto& h : r.headers) n += h.first == "X-Halvo-Device" || h.first == "x-halvo-device";
  EXPECT_EQ(n, 1);

  // Line breaks never reach the wire.
  auto inj = api->doRequest(background(), "POST", "/api/halvo/device/token", {api->deviceAuth("a\r\nX-Evil: 1")}, "", "",
                            nullptr);
  EXPECT_FALSE(inj.has_value());
  // Still the one request from before: the value with line breaks was refused before anything was
  // sent.
  EXPECT_EQ(sim.requests().size(), 1u);
}

// The caller's context ends a request that gets no reply, promptly.
TEST(APIClient, ContextEndsAHungRequest) {
  Paired p;
  p.sim.fault(Endpoint::DeviceHeartbeat, Fault::hang());
  auto [ctx, cancel] = nb::withCancel(background());
  // Cancels from a second thread while the main one is blocked in the call. It first waits until
  // the simulator has the request, so that a request in flight is cancelled; a context that ended
  // beforehand is tested further down.
  std::thread canceller([&, cancel = cancel] {
    p.sim.waitRequests(Endpoint::DeviceHeartbeat, 1, 10s);
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto r = p.api->DeviceHeartbeat(ctx, p.deviceCred, true);
  auto took = std::chrono::steady_clock::now() - start;
  // Joined before the first ASSERT, which may return from the test: destroying a thread that is
  // still joinable ends the whole program.
  canceller.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), nb::Error::canceled());
  // Far below the client's own 30-second limit, so it was the context that ended the request. The
  // error differs too: canceled here, deadlineExceeded for the timeout below.
  EXPECT_LT(took, 3s);

  // A deadline ends it the same way.
  p.sim.fault(Endpoint::CameraToken, Fault::hang());
  auto [dctx, dcancel] = nb::withTimeout(background(), 300ms);
  start = std::chrono::steady_clock::now();
  auto t = p.api->CameraToken(dctx, p.deviceCred);
  took = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(t.has_value());
  EXPECT_EQ(t.error(), nb::Error::deadlineExceeded());
  EXPECT_LT(took, 3s);

  // An already ended context sends nothing.
  size_t before = p.sim.requests().size();
  auto [done, doneCancel] = nb::withCancel(background());
  doneCancel();
  EXPECT_FALSE(p.api->CameraToken(done, p.deviceCred).has_value());
  EXPECT_EQ(p.sim.requests().size(), before);
  p.sim.releaseHangs();

  // And the client still works.
  EXPECT_TRUE(p.api->DeviceHeartbeat(background(), p.deviceCred, true).has_value());
}

// The 30-second limit covers reading the body: a reply whose body never
// finishes ends with an error even without a caller deadline.
TEST(APIClient, TotalTimeLimitCoversTheBody) {
  // Declared before the server, whose handler reads it, so it is destroyed after it.
  std::atomic<bool> stop{false};
  nbtest::LoopbackHTTP raw([&](httplib::Server& s) {
    s.Post("/api/halvo/device/heartbeat", [&](const httplib::Request&, httplib::Response& res) {
      // Announces 1000 bytes but delivers 9, the opening of a JSON object, so the client has its
      // headers and a started body and waits for the rest.
      res.set_content_provider(1000, "application/json", [&](size_t offset, size_t, httplib::DataSink& sink) {
        if (offset == 0) sink.write("{\"name\":\"", 9);
        // Up to 450 waits of 100 ms, about 45 s: longer than the 40 s allowed below, so the server
        // can't be the one to end the reply in time. Setting stop ends the wait within one step.
        for (int i = 0; i < 450 && !stop; i++) std::this_thread::sleep_for(100ms);
        return false;
      });
    });
  });
  auto api = nb::NewAPI(raw.base());
  auto start = std::chrono::steady_clock::now();
  auto r = api->DeviceHeartbeat(background(), "dc", true);
  auto took = std::chrono::steady_clock::now() - start;
  // Set before the assertions, so that the handler lets go soon even if one of them returns early.
  stop = true;
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().isAPI());
  // The test really waits for the limit and takes about 30 s. The lower bound shows that the
  // request was not given up early, and the upper one that the timer did not start again with the
  // body.
  EXPECT_GE(took, 29s);
  EXPECT_LT(took, 40s);
}

// Connections are kept between requests, and many tasks share one client.
TEST(APIClient, ConnectionReuseAndConcurrency) {
  Paired p;
  for (int i = 0; i < 5; i++) ASSERT_TRUE(p.api->DeviceHeartbeat(background(), p.deviceCred, true).has_value());
  auto reqs = p.sim.requests(Endpoint::DeviceHeartbeat);
  ASSERT_EQ(reqs.size(), 5u);
  // The same client port on all five requests means the same TCP connection. They are sent one
  // after another, since parallel requests would need connections of their own.
  for (const auto& r : reqs) EXPECT_EQ(r.remotePort, reqs[0].remotePort);

  std::atomic<int> failures{0};
  std::vector<std::thread> ts;
  for (int t = 0; t < 12; t++) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 15; i++) {
        // Odd sums call the device heartbeat and even ones the bridge heartbeat, so at each step
        // half of the 12 threads use one endpoint and half the other.
        bool ok = (t + i) % 2 ? p.api->DeviceHeartbeat(background(), p.deviceCred, true).has_value()
                              : p.api->BridgeHeartbeat(background(), p.bridgeCred, i).has_value();
        if (!ok) failures++;
      }
    });
  }
  for (auto& t : ts) t.join();
  EXPECT_EQ(failures, 0);
  // 5 requests from the first loop and 12 * 15 = 180 from the threads, 185 in all. The exact count
  // also shows that no request was sent twice.
  EXPECT_EQ(p.sim.requests().size(), 5u + 12 * 15);
}

// ---- Reply decoding ------------------------------------------------------------

TEST(APIDecode, KeysAnyCaseUnknownIgnoredNullKeepsEmpty) {
  nb::DeviceBeat a, b;
  ASSERT_TRUE(nb::decodeReply(
      R"({"name":"Door","INTERVAL_SECONDS":30,"Armed":true,"plan":null,"extra":{"x":1},
          "settings":{"detect":["person","animal"],"sensitivity":0.4,"mode":"m",
                      "zones":[{"x":0.1,"y":0.2,"w":0.5,"h":0.5}]}})",
      a));
  ASSERT_TRUE(nb::decodeReply(
      R"({"Name":"Door","interval_seconds":30,"armed":true,
          "Settings":{"Detect":["person","animal"],"Sensitivity":0.4,"Mode":"m",
                      "Zones":[{"X":0.1,"Y":0.2,"W":0.5,"H":0.5}]}})",
      b));
  for (const auto* d : {&a, &b}) {
    EXPECT_EQ(d->Name, "Door");
    EXPECT_EQ(d->IntervalSeconds, 30);
    EXPECT_TRUE(d->Armed);
    // The first body has null for the plan and the second has no such member; both leave the field
    // as it was, empty.
    EXPECT_EQ(d->Plan, "");
    EXPECT_EQ(d->Settings.Detect, (std::vector<std::string>{"person", "animal"}));
    EXPECT_EQ(d->Settings.Zones, (std::vector<nb::Zone>{{0.1, 0.2, 0.5, 0.5}}));
  }

  nb::BridgeBeat bb;
  ASSERT_TRUE(nb::decodeReply(R"({"name":"x"})", bb));
  EXPECT_TRUE(bb.Cameras.empty());
  // A missing number stays 0, so the caller can't tell an omitted interval from one sent as 0.
  EXPECT_EQ(bb.IntervalSeconds, 0);
}

TEST(APIDecode, BadBodiesAreErrors) {
  struct Case {
    const char* what;
    std::function<nb::Status()> run;
  };
  // Each helper wraps a body in a function that decodes it into a fresh result of one type when
  // the loop runs it. The captured pointer stays valid because the bodies are string literals.
  auto beat = [](const char* s) { return [s] { nb::BridgeBeat r; return nb::decodeReply(s, r); }; };
  auto dev = [](const char* s) { return [s] { nb::DeviceBeat r; return nb::decodeReply(s, r); }; };
  auto ev = [](const char* s) { return [s] { nb::EventResult r; return nb::decodeReply(s, r); }; };
  auto claim = [](const char* s) { return [s] { nb::ClaimResult r; return nb::decodeReply(s, r); }; };
  std::vector<Case> cases = {
      {"empty", beat("")},
      {"space", beat("  ")},
      {"not json", beat("<html>")},
      {"array", beat("[]")},
      {"null", beat("null")},
      {"trailing text", beat(R"({"name":"a"} x)")},
      {"interval as text", beat(R"({"interval_seconds":"20"})")},
      {"interval fraction", beat(R"({"interval_seconds":2.5})")},
      {"armed as text", beat(R"({"armed":"yes"})")},
      {"cameras not a list", beat(R"({"cameras":{"id":"a"}})")},
      {"camera id a number", beat(R"({"cameras":[{"id":5}]})")},
      {"detect a text", dev(R"({"settings":{"detect":"person"}})")},
      {"settings a list", dev(R"({"settings":[]})")},
      {"zone value a text", dev(R"({"settings":{"zones":[{"x":"0.1"}]}})")},
      {"stored a number", ev(R"({"event_id":"e","stored":1})")},
      {"credential a number", claim(R"({"credential":12})")},
  };
  // EXPECT rather than ASSERT, so one accepted body doesn't hide the cases after it; the label
  // names the one that failed.
  for (const auto& c : cases) EXPECT_FALSE(c.run().has_value()) << c.what;
}

TEST(APIDecode, ErrorBodies) {
  EXPECT_EQ(nb::decodeAPIError(403, R"({"error_type":"device_limit","detail":""})").message(), "403 device_limit: ");
  EXPECT_EQ(nb::decodeAPIError(401, R"({"ERROR_TYPE":"bridge_unauthorized","Detail":"x"})").apiType(),
            "bridge_unauthorized");
  EXPECT_EQ(nb::decodeAPIError(500, "").message(), "500 : ");
  // Valid JSON but not an object: like an empty body, it costs the type and detail, and the result
  // is still a cloud error with its status.
  EXPECT_EQ(nb::decodeAPIError(502, "[1,2]").message(), "502 : ");
  EXPECT_EQ(nb::apiErrType(nb::decodeAPIError(400, R"({"error_type":"pair_code_invalid"})")), "pair_code_invalid");
}

// ---- Transport defaults ----------------------------------------------------------

// Certificates are checked: a self-signed server is refused.
TEST(APITransport, RefusesAnUntrustedCertificate) {
#ifndef CPPHTTPLIB_OPENSSL_SUPPORT
  GTEST_SKIP() << "no https server for the tests in this build (the test library is built without OpenSSL)";
#else
  nbtest::TempDir dir;
  std::string cert = (dir / "cert.pem").string(), key = (dir / "key.pem").string();
  std::string cmd = "openssl req -x509 -newkey rsa:2048 -nodes -keyout '" + key + "' -out '" + cert +
                    "' -days 1 -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 >/dev/null 2>&1";
  NB_REQUIRE_PIECE(std::system(cmd.c_str()) == 0, "the openssl program, to make a test certificate");
  httplib::SSLServer svr(cert.c_str(), key.c_str());
  ASSERT_TRUE(svr.is_valid());
  std::atomic<int> served{0};
  svr.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
    served++;
    res.set_content(R"({"token":"t"})", "application/json");
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::thread th([&] { svr.listen_after_bind(); });
  // Gives the server thread up to 5000 steps of 1 ms, at least 5 s, to start. The client must meet
  // a running server, or it would fail for a reason other than the certificate.
  for (int i = 0; i < 5000 && !svr.is_running(); i++) std::this_thread::sleep_for(1ms);

  auto api = nb::NewAPI("https://127.0.0.1:" + std::to_string(port));
  auto r = api->CameraToken(background(), "dc");
  // The server is stopped and its thread joined before any ASSERT can return from the test with
  // the thread still joinable.
  svr.stop();
  th.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_FALSE(r.error().isAPI());
  // Tells a refused certificate from other failures, such as a refused connection, which are plain
  // errors too.
  EXPECT_NE(r.error().message().find("certificate"), std::string::npos) << r.error().message();
  // The client gave up during the handshake, so the request and its device credential were not
  // sent.
  EXPECT_EQ(served, 0);
#endif
}

// Proxies come from the environment; loopback addresses never use one.
TEST(APITransport, ProxyFromEnvironmentExceptLoopback) {
  std::atomic<int> proxied{0};
  std::string target;
  std::mutex mu;
  nbtest::LoopbackHTTP proxy([&](httplib::Server& s) {
    s.Post(".*", [&](const httplib::Request& req, httplib::Response& res) {
      proxied++;
      // The handler runs on a thread of the proxy server while the test reads target on its own,
      // so both sides take the lock.
      std::lock_guard lk(mu);
      target = req.path;
      res.set_content(R"({"token":"via proxy"})", "application/json");
    });
  });
  CloudSim sim;
  auto b = sim.addBridge();
  auto d = sim.addDevice(b.id, "r", "Door");

  // Both spellings of no_proxy are overridden so that a list from the machine's environment can't
  // exempt the test's host. The settings hold to the end of the test, so the direct call below
  // runs under the same proxy.
  nbtest::ScopedEnv e1("http_proxy", proxy.base()), e2("no_proxy", ""), e3("NO_PROXY", "");

  // A name that is not loopback goes through the proxy (and nowhere else).
  auto remote = nb::NewAPI("http://cloud.invalid");
  auto viaProxy = remote->CameraToken(background(), d.credential);
  ASSERT_TRUE(viaProxy.has_value()) << viaProxy.error().message();
  EXPECT_EQ(viaProxy->Token, "via proxy");
  EXPECT_EQ(proxied, 1);
  {
    std::lock_guard lk(mu);
    // A request to a proxy usually carries the full URL, so the path is searched for instead of
    // compared as a whole.
    EXPECT_NE(target.find("/api/halvo/device/token"), std::string::npos) << target;
  }

  // The simulator on 127.0.0.1 is reached directly.
  auto local = nb::NewAPI(sim.baseURL());
  auto direct = local->CameraToken(background(), d.credential);
  ASSERT_TRUE(direct.has_value()) << direct.error().message();
  EXPECT_EQ(direct->Token, d.live.Token);
  // Still 1 from the remote call, although http_proxy is set: the loopback request went past the
  // proxy, and its token is the simulator's own.
  EXPECT_EQ(proxied, 1);
}
