// The bridge manager against the cloud simulator: pairing, the bridge
// heartbeat and its interval rule, reconciliation, the cloud's revocations
// and unpairing.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>

#include "log.h"
#include "manager_harness.h"
#include "testutil.h"

using namespace nb;
using namespace nbtest;
using namespace std::chrono_literals;

// Each case gets its own Harness with the full code already issued at the simulator, so a refused
// case can't be blamed on an unknown code. The empty list of claims shows that the length check
// runs before a request leaves.
TEST(ManagerPair, NormalisesTheCodeAndSendsNothingForAWrongLength) {
  struct Case {
    std::string typed;
    bool sent;
  };
  const std::string code = "ABCDEFGHIJKLMNOPQRSTUVWXYZ";
  // Hyphens and plain spaces are dropped wherever they stand, while other white space goes only at
  // the ends; then letters are upper-cased and the length must be 26. The first row has 26
  // letters, 3 hyphens and 2 inner spaces and passes. Some literals are split after a hex escape
  // because the escape would otherwise swallow following letters such as "abcde", which are hex
  // digits too.
  const std::vector<Case> cases = {
      {"  abcde-fghij klmno-pqrst uvw-xyz \n", true},
      {"ABCDEFGHIJKLMNOPQRSTUVWXYZ", true},
      {"abcdefghijklmnopqrstuvwxy", false},     // 25 characters
      {"abcdefghij\tklmnopqrstuvwxyz", false},  // a tab is kept: 27 characters
      // Unicode white space at the ends, as a code pasted from a page or a
      // chat may carry: no-break space (U+00A0), ideographic space (U+3000).
      {"\xc2\xa0" "abcde-fghij-klmno-pqrst-uvwxyz\xc2\xa0", true},
      {"\xe3\x80\x80" "ABCDEFGHIJKLMNOPQRSTUVWXYZ\xe3\x80\x80", true},
      {" \xc2\xa0\t\xe3\x80\x80" "ABCDEFGHIJKLMNOPQRSTUVWXYZ\r\n\xe3\x80\x80", true},
      {"ABCDEFGHIJKLM\xc2\xa0" "NOPQRSTUVWXYZ", false},  // inside the code it is kept
      {"", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.typed);
    Harness h;
    h.sim->issueCode(code);
    auto st = h.mgr->Pair(background(), c.typed);
    auto claims = h.sim->requests(Endpoint::Claim);
    if (c.sent) {
      ASSERT_TRUE(st.has_value()) << st.error().message();
      ASSERT_EQ(claims.size(), 1u);
      EXPECT_EQ(claims[0].json()["code"], code);
      EXPECT_TRUE(h.mgr->paired());
      EXPECT_EQ(h.mgr->State().BridgeName, "Shop PC");
      EXPECT_FALSE(h.onDisk().Credential.empty());
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_TRUE(st.error().isCode("pair_code_invalid"));
      EXPECT_TRUE(claims.empty());
      EXPECT_FALSE(h.mgr->paired());
    }
  }
}

// 26 letters pass the local length check, so this refusal comes from the cloud and is read with
// apiErrType rather than isCode. The zero count of heartbeats shows that a failed pairing starts
// no loop.
TEST(ManagerPair, CloudRefusalIsReturnedUnchangedAndNothingStored) {
  Harness h;
  auto st = h.mgr->Pair(background(), "ZZZZZZZZZZZZZZZZZZZZZZZZZZ");  // not issued
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(apiErrType(st.error()), "pair_code_invalid");
  EXPECT_FALSE(h.mgr->paired());
  EXPECT_EQ(h.sim->count(Endpoint::BridgeHeartbeat), 0u);
}

// The heartbeat loop parks in bridgeWaits after a beat: release lets it go on, and waitCount
// returns once that many waits have begun. By then the beat before the wait has been handled, so
// its interval and state can be read without polling.
TEST(ManagerHeartbeat, FirstBeatAtOnceThenTheCloudsIntervalWithinFiveTo120Seconds) {
  Harness h;
  // Set before pairing, so that the very first beat already receives the interval 0, which is
  // replaced by 20 s.
  h.sim->updateAccount([](SimAccount& a) { a.bridgeInterval = 0; });
  h.pair();
  ASSERT_TRUE(h.sim->waitRequests(Endpoint::BridgeHeartbeat, 1, 10s));
  ASSERT_TRUE(h.bridgeWaits->waitCount(1));
  EXPECT_EQ(h.bridgeWaits->seen()[0], 20s);
  EXPECT_TRUE(h.mgr->State().Online);

  // A value out of range is replaced by 20 s, not moved to the nearest limit: 4 gives 20 s rather
  // than 5 s, and 121 gives 20 s rather than 120 s. Both limits themselves are accepted.
  const std::vector<std::pair<int, Clock::duration>> cases = {
      {4, 20s}, {121, 20s}, {-7, 20s}, {5, 5s}, {120, 120s}, {37, 37s}};
  // One wait has been seen already, so the first case expects the second. The interval is changed
  // before the release because the released beat is the one that fetches it.
  size_t n = 1;
  for (auto [interval, want] : cases) {
    SCOPED_TRACE(interval);
    h.sim->updateAccount([&](SimAccount& a) { a.bridgeInterval = interval; });
    h.bridgeWaits->release();
    ASSERT_TRUE(h.bridgeWaits->waitCount(++n));
    EXPECT_EQ(h.bridgeWaits->seen().back(), want);
  }

  // A failed beat keeps its message as the bridge error and retries in 20 s.
  h.sim->updateAccount([](SimAccount& a) { a.bridgeInterval = 5; });
  // The fault is used up by one beat. The next beat succeeds, returns to the cloud's 5 s and
  // clears the error.
  h.sim->fault(Endpoint::BridgeHeartbeat, Fault::error(503, "maintenance", "back soon"));
  h.bridgeWaits->release();
  ASSERT_TRUE(h.bridgeWaits->waitCount(++n));
  EXPECT_EQ(h.bridgeWaits->seen().back(), 20s);
  EXPECT_EQ(h.mgr->State().Error, "503 maintenance: back soon");
  h.bridgeWaits->release();
  ASSERT_TRUE(h.bridgeWaits->waitCount(++n));
  EXPECT_EQ(h.bridgeWaits->seen().back(), 5s);
  EXPECT_EQ(h.mgr->State().Error, "");
  EXPECT_EQ(h.sim->requests(Endpoint::BridgeHeartbeat).back().json()["cameras_found"], 0);
}

// A hostile cloud answers heartbeats with a detail full of terminal escapes
// and forged lines (1 MB for the camera's; 64 KB for the bridge's half an
// hour of them, to keep the sanitizer run quick), and a camera's name
// carries escapes too. The log gets a few short lines, each one line with no
// control character: the first failure, a summary every ten minutes, and
// the end of it (once every 20 s whole: 6 MiB a minute with one camera).
TEST(ManagerHeartbeat, HostileCloudErrorsAreLoggedShortOnceAndSummedUp) {
  // Log lines arrive from the manager's threads while the test runs, so the list needs a lock.
  std::mutex mu;
  std::vector<std::string> lines;
  logCapture([&](std::string_view l) {
    std::lock_guard lk(mu);
    lines.emplace_back(l);
  });
  // Declared after the list and before the Harness: destruction runs in reverse, so the manager's
  // threads end first, then the capture is taken off, and only then do the list and its mutex go.
  // This also holds when an ASSERT leaves the test early.
  struct Restore {
    ~Restore() { logCapture(nullptr); }
  } restore;
  Harness h;
  h.pair();
  // The line break in the middle matters most: written raw, the text after it would look like a
  // log entry of its own.
  const std::string hostile = "\x1b[2J\x1b]0;pwned\x07\n2026/01/01 00:00:00 bridge removed\n";
  const std::string type = "internal\x1b[31m";

  // The camera: its device heartbeats fail 6 times in a row.
  h.sim->fault(Endpoint::DeviceHeartbeat, Fault::error(500, type, hostile + std::string(1'000'000, 'A'), 6));
  h.add("rtsp://127.0.0.1:9/hostile", "Door\x1b]0;x\x07\nfake line");
  ASSERT_TRUE(h.sim->waitRequests(Endpoint::DeviceHeartbeat, 7, 60s));

  // The bridge: 90 beats 20 s apart fail, then one passes.
  const int beats = 90;
  h.sim->fault(Endpoint::BridgeHeartbeat, Fault::error(500, type, hostile + std::string(64 * 1024, 'A'), beats));
  // The loop runs 91 times, and each turn moves the clock on by 20 s. The failure at 20 s is
  // logged at once, the next 30 are summed up at 620 s and another 30 at 1220 s. The remaining 29
  // are still uncounted when beat 91 passes at 1820 s, 30 minutes after the first failure. That
  // makes the four bridge lines checked below.
  for (int i = 0; i <= beats; i++) {
    // Read before the release, so that waiting for one more wait means this beat is finished
    // before the clock moves again.
    size_t before = h.bridgeWaits->count();
    *h.skewMs += 20'000;
    h.bridgeWaits->release();
    ASSERT_TRUE(h.bridgeWaits->waitCount(before + 1));
  }

  std::vector<std::string> bridge, camera;
  size_t bytes = 0;
  {
    std::lock_guard lk(mu);
    for (const auto& l : lines) {
      SCOPED_TRACE(l.substr(0, 120));
      EXPECT_EQ(l.find('\n'), l.size() - 1);
      EXPECT_EQ(l.find_first_of("\x1b\x07\r"), std::string::npos);
      // A camera's lines carry its name in brackets before "heartbeat", which tells them from the
      // bridge's.
      if (l.find(" bridge heartbeat: ") != std::string::npos) bridge.push_back(l), bytes += l.size();
      if (l.find("] heartbeat: ") != std::string::npos) camera.push_back(l), bytes += l.size();
    }
  }
  ASSERT_EQ(bridge.size(), 4u);
  // The bytes EF BF BD are U+FFFD, the replacement character, which takes the place of a control
  // character. The printable rest of an escape sequence stays: ESC followed by "[31m" becomes
  // U+FFFD followed by "[31m".
  EXPECT_NE(bridge[0].find("bridge heartbeat: 500 internal\xEF\xBF\xBD[31m: \xEF\xBF\xBD[2J"), std::string::npos) << bridge[0];
  EXPECT_NE(bridge[1].find("(same error 30 times in the last 10 minutes)"), std::string::npos) << bridge[1];
  EXPECT_NE(bridge[2].find("(same error 30 times in the last 10 minutes)"), std::string::npos) << bridge[2];
  EXPECT_NE(bridge[3].find("bridge heartbeat: works again after 90 failures in 30 minutes"), std::string::npos)
      << bridge[3];
  ASSERT_EQ(camera.size(), 2u);
  // The bell and the line break in the name are replaced one for one, hence two replacement
  // characters in a row. The literal is split because the "fa" of "fake" would be read as part of
  // the hex escape.
  EXPECT_NE(camera[0].find("[Door\xEF\xBF\xBD]0;x\xEF\xBF\xBD\xEF\xBF\xBD" "fake line] heartbeat: 500 internal"),
            std::string::npos)
      << camera[0];
  EXPECT_NE(camera[1].find("] heartbeat: works again after 6 failures"), std::string::npos) << camera[1];
  // The limit covers the bridge and camera lines together. A single camera detail holds over 1 MB,
  // so the details must be cut before they are logged.
  EXPECT_LT(bytes, 5u * 1024);
}

TEST(ManagerHeartbeat, ReconciliationMarksCamerasMissingFromTheListRemovedAndSaves) {
  Harness h;
  h.pair();
  std::string kept = h.add("rtsp://10.0.0.1/a", "Kept");
  std::string gone = h.add("rtsp://10.0.0.2/a", "Gone");
  // The worker must be running with an identity first; otherwise the device ID read next could
  // still be empty.
  ASSERT_TRUE(eventually([&] { return h.status(gone).State == "starting"; }));
  auto goneDev = h.status(gone).DeviceID;
  ASSERT_FALSE(goneDev.empty());
  // The cloud renames one camera and drops the other from its list.
  h.sim->updateDevice(h.status(kept).DeviceID, [](SimDevice& d) { d.name = "Front door"; });
  h.sim->dropCamera(goneDev);

  h.bridgeWaits->release();
  // The first wait followed the beat made on pairing. The second begins after the beat that
  // brought the shortened list.
  ASSERT_TRUE(h.bridgeWaits->waitCount(2));
  ASSERT_TRUE(eventually([&] { return h.status(gone).State == "removed"; }));
  auto st = h.status(gone);
  EXPECT_TRUE(st.Removed);
  EXPECT_FALSE(st.Enabled);
  EXPECT_EQ(st.DeviceID, "");
  EXPECT_EQ(h.status(kept).Name, "Front door");
  EXPECT_FALSE(h.status(kept).Removed);

  // The record of a removed camera stays in the file, in its old place at index 1, so that it can
  // be restored later. Its device ID and credential are emptied and it is disabled.
  ASSERT_TRUE(h.diskSoon([](const Config& c) { return c.Cameras.size() == 2 && c.Cameras[1].Removed; }));
  auto disk = h.onDisk();
  EXPECT_FALSE(disk.Cameras[1].Enabled);
  EXPECT_EQ(disk.Cameras[1].DeviceID, "");
  EXPECT_EQ(disk.Cameras[1].Credential, "");
  EXPECT_FALSE(disk.Cameras[0].Removed);
}

TEST(ManagerHeartbeat, BridgeUnauthorizedForgetsThePairingButKeepsTheCameras) {
  Harness h;
  // Distinctive values, so that the check further down can tell kept values from ones reset to a
  // default.
  h.sim->updateAccount([](SimAccount& a) {
    a.plan = "premium";
    a.maxDevices = 9;
  });
  h.pair();
  std::string ref = h.add("rtsp://10.0.0.1/a", "Door");
  // Waits until the device has sent a heartbeat, so that there is a running worker for the lost
  // pairing to stop.
  ASSERT_TRUE(eventually([&] { return h.sim->devices().size() == 1 && h.sim->devices()[0].heartbeats > 0; }));
  h.sim->forgetBridge();
  h.bridgeWaits->release();
  // Memory and file are both polled, since the saved settings must lose the credential too; a
  // restart would otherwise bring the pairing back.
  ASSERT_TRUE(eventually([&] { return !h.mgr->paired() && h.onDisk().Credential.empty(); }));

  auto s = h.mgr->State();
  EXPECT_FALSE(s.Paired);
  EXPECT_EQ(s.Error, "bridge_removed");
  EXPECT_EQ(s.Plan, "premium");  // the last values received stay
  EXPECT_EQ(s.MaxDevices, 9);
  ASSERT_EQ(s.Cameras.size(), 1u);
  EXPECT_EQ(s.Cameras[0].State, "stopped");
  EXPECT_EQ(s.Cameras[0].DeviceID, "");
  EXPECT_EQ(s.Cameras[0].Name, "Door");
  // Unlike a camera the cloud has removed, this one stays enabled, which is what lets the next
  // pairing register it without a call to Restore.
  EXPECT_TRUE(s.Cameras[0].Enabled);

  auto disk = h.onDisk();
  EXPECT_EQ(disk.Credential, "");
  EXPECT_EQ(disk.BridgeID, "");
  ASSERT_EQ(disk.Cameras.size(), 1u);
  EXPECT_EQ(disk.Cameras[0].DeviceID, "");
  EXPECT_EQ(disk.Cameras[0].Credential, "");
  EXPECT_EQ(disk.Cameras[0].MainURL, "rtsp://10.0.0.1/a");
  EXPECT_TRUE(disk.Cameras[0].Enabled);

  // No worker and no heartbeat of the bridge runs any more.
  auto beats = h.sim->count(Endpoint::BridgeHeartbeat);
  auto devBeats = h.sim->count(Endpoint::DeviceHeartbeat);
  // Five waits are let go at once, so a loop that had survived would send beats during the sleep
  // and raise the count.
  h.bridgeWaits->release(5);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.sim->count(Endpoint::BridgeHeartbeat), beats);
  EXPECT_EQ(h.sim->count(Endpoint::DeviceHeartbeat), devBeats);

  // Pairing again registers the camera anew.
  h.sim->issueCode("BBBBBBBBBBBBBBBBBBBBBBBBBB");
  ASSERT_TRUE(h.mgr->Pair(background(), "bbbbb-bbbbb-bbbbb-bbbbb-bbbbbb").has_value());
  ASSERT_TRUE(eventually([&] { return !h.status(ref).DeviceID.empty(); }));
  EXPECT_EQ(h.mgr->State().Error, "");
}

// A revoked device is final: the camera becomes removed and disabled and is not registered again
// by itself. An unauthorized device, tested next, is registered again instead.
TEST(ManagerHeartbeat, DeviceRevokedEndsInRemovedWithNoFurtherHeartbeat) {
  Harness h;  // device heartbeats every 10 ms
  h.pair();
  std::string ref = h.add("rtsp://10.0.0.1/a");
  ASSERT_TRUE(eventually([&] { return h.sim->count(Endpoint::DeviceHeartbeat) >= 2; }));
  std::string dev = h.status(ref).DeviceID;
  h.sim->revokeDevice(dev);
  ASSERT_TRUE(eventually([&] { return h.status(ref).State == "removed"; }));
  EXPECT_TRUE(h.status(ref).Removed);
  EXPECT_FALSE(h.status(ref).Enabled);
  auto n = h.sim->count(Endpoint::DeviceHeartbeat);
  // At one heartbeat every 10 ms, a worker still running would send about 15 in this time.
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(h.sim->count(Endpoint::DeviceHeartbeat), n);
  EXPECT_TRUE(h.diskSoon([](const Config& c) { return c.Cameras[0].Removed; }));

  // Restoring registers it again with a new identity, once even when asked twice.
  auto regs = h.sim->count(Endpoint::AddCamera);
  // The delay keeps the first registration under way while the second Restore arrives. Both calls
  // report success, yet one request must reach the cloud.
  h.sim->setDelay(Endpoint::AddCamera, 200ms);
  ASSERT_TRUE(h.mgr->Restore(ref).has_value());
  ASSERT_TRUE(h.mgr->Restore(ref).has_value());
  ASSERT_TRUE(eventually([&] {
    auto s = h.status(ref);
    return !s.DeviceID.empty() && s.DeviceID != dev && !s.Removed && s.State == "starting";
  }));
  // Leaves time for a second registration to show up before the requests are counted.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.sim->count(Endpoint::AddCamera), regs + 1);
  EXPECT_FALSE(h.onDisk().Cameras[0].Removed);
}

TEST(ManagerHeartbeat, DeviceUnauthorizedRegistersTheCameraAgain) {
  Harness h;
  h.pair();
  std::string ref = h.add("rtsp://10.0.0.1/a");
  ASSERT_TRUE(eventually([&] { return h.sim->count(Endpoint::DeviceHeartbeat) >= 1; }));
  std::string dev = h.status(ref).DeviceID;
  h.sim->forgetDevice(dev);
  std::optional<SimDevice> now;
  ASSERT_TRUE(eventually([&] {
    // The new device carries the same ref but another ID. Asking for a heartbeat as well shows
    // that the worker has gone on to use the new identity, not just obtained it.
    for (auto& d : h.sim->devices()) {
      if (d.ref == ref && d.id != dev && d.heartbeats > 0) now = d;
    }
    return now.has_value();
  }));
  EXPECT_TRUE(eventually([&] { return h.status(ref).DeviceID == now->id; }));
  EXPECT_EQ(h.status(ref).State, "starting");
  EXPECT_TRUE(h.diskSoon([&](const Config& c) { return c.Cameras[0].DeviceID == now->id; }));
  EXPECT_EQ(h.sim->count(Endpoint::AddCamera), 2u);
}

TEST(ManagerUnpair, CloudUnreachableStillUnpairsWithAnEmptyError) {
  Harness h;
  h.pair();
  h.add("rtsp://10.0.0.1/a");
  // Puts an error into the state first, so that the empty error after Unpair proves it was
  // cleared. The expected text ends in a colon and a space because the fault has no detail.
  h.sim->fault(Endpoint::BridgeHeartbeat, Fault::error(500, "boom"));
  h.bridgeWaits->release();
  ASSERT_TRUE(eventually([&] { return h.mgr->State().Error == "500 boom: "; }));
  h.sim.reset();  // the cloud goes away
  // Bounds the attempts to reach a cloud that no longer answers; local unpairing must go through
  // regardless.
  auto [ctx, cancel] = withTimeout(background(), 30s);
  h.mgr->Unpair(ctx);
  cancel();
  auto s = h.mgr->State();
  EXPECT_FALSE(s.Paired);
  EXPECT_EQ(s.Error, "");
  ASSERT_EQ(s.Cameras.size(), 1u);
  EXPECT_EQ(s.Cameras[0].State, "stopped");
  EXPECT_EQ(h.onDisk().Credential, "");
}

// The deletions are counted straight after Unpair returns, without polling, so they must be
// finished before it returns.
TEST(ManagerUnpair, DeletesEveryDeviceAtTheCloud) {
  Harness h;
  h.pair();
  h.add("rtsp://10.0.0.1/a");
  h.add("rtsp://10.0.0.2/a");
  h.mgr->Unpair(background());
  EXPECT_EQ(h.sim->count(Endpoint::RemoveCamera), 2u);
  EXPECT_FALSE(h.mgr->paired());
}

TEST(ManagerPair, PairingWhilePairedReplacesTheHeartbeatLoop) {
  Harness h;
  h.pair();
  // The old loop must be parked in its wait before the second pairing, so that the wait counted
  // next belongs to the new loop.
  ASSERT_TRUE(h.bridgeWaits->waitCount(1));
  auto first = h.sim->bridge()->credential;
  h.sim->issueCode("CCCCCCCCCCCCCCCCCCCCCCCCCC");
  ASSERT_TRUE(h.mgr->Pair(background(), "CCCCCCCCCCCCCCCCCCCCCCCCCC").has_value());
  ASSERT_TRUE(h.bridgeWaits->waitCount(2));
  h.sim->clearRequests();
  // Two waits have begun by now, one for each pairing, and three released beats bring the total to
  // 5. An old loop left behind would take some of the releases or add beats, and would send the
  // first credential.
  h.bridgeWaits->release(3);
  ASSERT_TRUE(h.bridgeWaits->waitCount(5));
  auto beats = h.sim->requests(Endpoint::BridgeHeartbeat);
  ASSERT_EQ(beats.size(), 3u);  // one loop only
  for (auto& r : beats) EXPECT_NE(r.header("X-Halvo-Bridge"), first);
}

TEST(ManagerShutdown, StopsWorkersAndLeavesNoTaskBehind) {
  Harness h;
  h.pair();
  std::string a = h.add("rtsp://10.0.0.1/a");
  std::string b = h.add("rtsp://10.0.0.2/a");
  ASSERT_TRUE(eventually([&] { return h.status(a).State == "starting" && h.status(b).State == "starting"; }));
  // The states are read right after this call without polling: Shutdown returns only once the
  // workers are marked stopped.
  h.mgr->Shutdown();
  EXPECT_EQ(h.status(a).State, "stopped");
  EXPECT_EQ(h.status(b).State, "stopped");
  h.mgr->Shutdown();  // again: nothing happens
  // After shutdown nothing starts any more.
  h.mgr->Start();
  EXPECT_FALSE(h.mgr->spawn([] {}));
}

TEST(ManagerStart, StartsEnabledCamerasFromTheSettingsAndRegistersThoseWithoutIdentity) {
  Harness h;
  h.pair();
  std::string a = h.add("rtsp://10.0.0.1/a");
  // The old manager is stopped and destroyed before the file is read, so that it can't write to it
  // while the new one runs.
  h.mgr->Shutdown();
  h.mgr.reset();

  // A new run over the same file: the camera starts with its stored identity.
  auto cfg = std::make_shared<Config>(h.onDisk());
  // Builds a record without a device ID or credential, the mark of a camera that still has to be
  // registered when enabled.
  auto record = [](std::string ref, std::string name, std::string url, bool enabled) {
    CameraConfig c;
    c.Ref = std::move(ref);
    c.Name = std::move(name);
    c.MainURL = std::move(url);
    c.Enabled = enabled;
    return c;
  };
  cfg->Cameras.push_back(record("second", "Yard", "rtsp://10.0.0.9/", true));
  cfg->Cameras.push_back(record("off", "Off", "rtsp://10.0.0.8/", false));
  h.mgr = std::make_unique<Manager>(cfg, h.api, nullptr, "", h.hooks);
  h.mgr->Start();
  // The first beat came from the pairing above, so the second shows that the new manager took the
  // pairing from the file.
  ASSERT_TRUE(h.sim->waitRequests(Endpoint::BridgeHeartbeat, 2, 10s));
  ASSERT_TRUE(eventually([&] { return !h.status("second").DeviceID.empty(); }));
  EXPECT_EQ(h.sim->count(Endpoint::AddCamera), 2u);  // the first add and "second"
  EXPECT_TRUE(eventually([&] { return h.status(a).State == "starting"; }));
  EXPECT_EQ(h.status("off").State, "stopped");
}

// Registration can fail in two ways. AddCamera waits for the cloud, returns its error and stores
// nothing. Restore returns success first, and the failure then appears in the camera's state and
// in the log.
TEST(ManagerStart, FailedRegistrationLeavesTheWorkerInError) {
  Harness h;
  h.pair();
  h.sim->fault(Endpoint::AddCamera, Fault::error(403, "device_limit"));
  CameraConfig c;
  c.Name = "Door";
  c.MainURL = "rtsp://10.0.0.1/a";
  auto added = h.mgr->AddCamera(background(), c);
  ASSERT_FALSE(added.has_value());
  EXPECT_EQ(apiErrType(added.error()), "device_limit");
  EXPECT_TRUE(h.mgr->State().Cameras.empty());  // nothing stored
  std::string ref = h.add("rtsp://10.0.0.1/a");
  ASSERT_TRUE(eventually([&] { return h.mgr->worker(ref) != nullptr; }));
  // Marks the camera as removed directly, without the cloud, so that Restore has to register it
  // again.
  h.mgr->ownerRemoved(ref);
  h.sim->fault(Endpoint::AddCamera, Fault::error(403, "device_limit"));
  std::vector<std::string> lines;
  std::mutex mu;
  logCapture([&](std::string_view l) {
    std::lock_guard lock(mu);
    lines.emplace_back(l);
  });
  ASSERT_TRUE(h.mgr->Restore(ref).has_value());
  ASSERT_TRUE(eventually([&] { return h.status(ref).State == "error"; }));
  // Once the capture is off, the lines are read without the lock.
  logCapture(nullptr);
  EXPECT_EQ(h.status(ref).Error, "403 device_limit: ");
  bool logged = false;
  for (auto& l : lines) logged |= l.find("[Door] register: 403 device_limit: ") != std::string::npos;
  EXPECT_TRUE(logged);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(h.retryWaits->count(), 0u) << "a refusal is not retried";
}

// A registration that fails for a passing reason (the cloud busy, a reply
// cut short) leaves the camera in "error" and is tried again, 5 s, then
// 10 s later, until it succeeds; the camera then runs without a restart.
TEST(ManagerCameras, PassingRegistrationFailuresAreRetried) {
  Harness h;
  h.pair();
  std::string ref = h.add("rtsp://10.0.0.1/a");
  ASSERT_TRUE(eventually([&] { return h.mgr->worker(ref) != nullptr; }));
  h.mgr->ownerRemoved(ref);
  // The faults are used up in order: the first try gets the 503, the second a reply with status
  // 200 whose JSON breaks off, and the third succeeds. Two failures therefore give exactly two
  // waits.
  h.sim->fault(Endpoint::AddCamera, Fault::error(503, "unavailable"));
  h.sim->fault(Endpoint::AddCamera, Fault::raw(200, "{\"device_id\":", "application/json"));
  ASSERT_TRUE(h.mgr->Restore(ref).has_value());
  ASSERT_TRUE(eventually([&] {
    // Nothing here releases retryWaits: unlike bridgeWaits, it notes the requested time and lets
    // the retry go on. The credential in the file shows that the successful registration was also
    // saved.
    return h.retryWaits->count() >= 2 && h.status(ref).State != "error" && h.status(ref).Error.empty() &&
           !h.onDisk().Cameras.at(0).Credential.empty();
  })) << h.status(ref).State << " " << h.status(ref).Error;
  auto seen = h.retryWaits->seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::chrono::seconds(5));
  EXPECT_EQ(seen[1], std::chrono::seconds(10));

  // Removing the camera while a retry waits ends the retries.
  h.mgr->ownerRemoved(ref);
  // Enough failures to outlast the test, so that the retries can't end through a success. Two
  // waits are on record already, so reaching 4 means this new row has begun at least two.
  h.sim->fault(Endpoint::AddCamera, Fault::error(502, "bad_gateway", "", 1000));
  ASSERT_TRUE(h.mgr->Restore(ref).has_value());
  ASSERT_TRUE(eventually([&] { return h.retryWaits->count() >= 4; }));
  ASSERT_TRUE(h.mgr->RemoveCamera(nb::background(), ref).has_value());
  auto n = h.retryWaits->count();
  std::this_thread::sleep_for(200ms);
  // A retry already under way when the camera is removed may still note one last wait.
  EXPECT_LE(h.retryWaits->count(), n + 1);
}

// A worker whose loops get no thread (the system has none to spare) is not
// left half running: the loop already made ends again, the camera shows
// "error" with the reason, and a new worker is started at the pace of the
// registration's retries, up to one that runs.
TEST(ManagerCameras, AWorkerWithoutThreadsIsShownInErrorAndStartedAgain) {
  struct Threads {
    std::atomic<bool> refuse{true};
    std::atomic<int> allowed{1};  // made before the refusals begin: the first loop's
    std::atomic<int> running{0};
  };
  auto t = std::make_shared<Threads>();
  HarnessOptions o;
  o.startThread = [t](std::function<void()> fn) {
    if (t->refuse && t->allowed.fetch_sub(1) <= 0)
      throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again));
    return std::jthread([t, fn = std::move(fn)] {
      ++t->running;
      fn();
      --t->running;
    });
  };
  nbtest::LogLines logs;
  Harness h(o);
  h.pair();
  std::string ref = h.add("rtsp://10.0.0.1/a");
  ASSERT_TRUE(eventually([&] {
    auto s = h.status(ref);
    return logs.count("[Door] no thread for the live loop: ") >= 1 && s.State == "error" &&
           s.Error.starts_with("no thread for the ");
  })) << h.status(ref).State;
  ASSERT_TRUE(eventually([&] { return h.retryWaits->count() >= 2; }));
  t->refuse = false;
  ASSERT_TRUE(eventually([&] { return t->running == 3; })) << t->running;
  EXPECT_TRUE(eventually([&] { return h.status(ref).State != "error" && h.status(ref).Error.empty(); }))
      << h.status(ref).State << " " << h.status(ref).Error;
  auto failed = logs.matching("[Door] no thread for the live loop: ");
  ASSERT_FALSE(failed.empty());
  EXPECT_TRUE(failed[0].ends_with("(retry in 5s)\n") || failed[0].ends_with("(retry in 5s)")) << failed[0];
  auto seen = h.retryWaits->seen();
  ASSERT_GE(seen.size(), 2u);
  EXPECT_EQ(seen[0], std::chrono::seconds(5));
  EXPECT_EQ(seen[1], std::chrono::seconds(10));
  EXPECT_EQ(logs.count("background task: "), 0u);
  h.mgr->Shutdown();
  EXPECT_EQ(t->running, 0);
}

TEST(ManagerHeartbeat, AListSentBeforeARegistrationDoesNotRemoveTheNewCamera) {
  Harness h;
  h.pair();
  // The next reply was made before the camera below existed at the cloud.
  h.sim->fault(Endpoint::BridgeHeartbeat, Fault::raw(200, R"({"name":"Shop PC","interval_seconds":20,"cameras":[]})",
                                                     "application/json"));
  // Holds the reply back for 400 ms, so that the camera can be registered after the request has
  // arrived but before its empty list is handled.
  h.sim->setDelay(Endpoint::BridgeHeartbeat, 400ms);
  size_t beats = h.sim->count(Endpoint::BridgeHeartbeat);
  h.bridgeWaits->release();
  ASSERT_TRUE(h.sim->waitRequests(Endpoint::BridgeHeartbeat, beats + 1, 10s));
  std::string ref = h.add("rtsp://10.0.0.1/a");
  // The second wait begins once the late reply has been handled; checked earlier, the camera would
  // pass even if the list were about to remove it.
  ASSERT_TRUE(h.bridgeWaits->waitCount(2));
  EXPECT_FALSE(h.status(ref).Removed);
  EXPECT_TRUE(h.status(ref).Enabled);
  EXPECT_FALSE(h.status(ref).DeviceID.empty());

  // The next list, sent after the registration, counts.
  h.sim->setDelay(Endpoint::BridgeHeartbeat, 0ms);
  // This reply has no list at all, and that counts the same as an empty one: the camera is
  // removed.
  h.sim->fault(Endpoint::BridgeHeartbeat, Fault::raw(200, R"({"interval_seconds":20})", "application/json"));
  h.bridgeWaits->release();
  ASSERT_TRUE(eventually([&] { return h.status(ref).Removed; }));
  EXPECT_EQ(h.status(ref).State, "removed");
}
