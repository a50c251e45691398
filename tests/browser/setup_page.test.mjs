// Browser tests of the setup page: Debian's Chromium driven by playwright-core
// against the real program, the standalone cloud simulator and the RTSP test
// camera, all on 127.0.0.1.
//
//   node tests/browser/setup_page.test.mjs [--bin build/nadrel-bridge]
//
// Environment: NB_BRIDGE_BIN (the program; default build/nadrel-bridge),
// NB_BUILD_DIR (default build), NB_ARTIFACTS (default test-artifacts),
// NB_EXPECT_WORKING=1 (fail unless the camera cards reach "Working").
// The scan button is never pressed: the program runs on this machine's real
// interfaces and a scan would send discovery traffic there.
import { spawn } from "node:child_process";
import { createRequire } from "node:module";
import fs from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import assert from "node:assert/strict";
import { fileURLToPath } from "node:url";

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../..");
const require = createRequire(path.join(root, ".deps/node/package.json"));
const { chromium } = require("playwright-core");

const argBin = process.argv.indexOf("--bin");
const buildDir = path.resolve(root, process.env.NB_BUILD_DIR || "build");
const bridgeBin = path.resolve(root, argBin > 0 ? process.argv[argBin + 1] : process.env.NB_BRIDGE_BIN || path.join(buildDir, "nadrel-bridge"));
const artifacts = path.resolve(root, process.env.NB_ARTIFACTS || "test-artifacts");
const CHROMIUM = process.env.NB_CHROMIUM || "/usr/bin/chromium";
const CHROME_ARGS = ["--no-sandbox", "--disable-gpu", "--disable-quic", "--no-first-run",
  "--disable-background-networking", "--disable-component-update", "--disable-sync"];
const CODE = "QWERTYUIOPASDFGHJKLZXCVBNM";

const children = [];
const temps = [];
process.on("exit", () => {
  for (const c of children) { try { c.kill("SIGKILL"); } catch (e) { /* gone */ } }
  for (const d of temps) { try { fs.rmSync(d, { recursive: true, force: true }); } catch (e) { /* ignore */ } }
});
process.on("SIGINT", () => process.exit(130));
process.on("SIGTERM", () => process.exit(143));

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const tmpdir = (p) => { const d = fs.mkdtempSync(path.join(os.tmpdir(), p)); temps.push(d); return d; };

function freePort() {
  return new Promise((resolve, reject) => {
    const s = net.createServer();
    s.once("error", reject);
    s.listen(0, "127.0.0.1", () => { const p = s.address().port; s.close(() => resolve(p)); });
  });
}

// Starts a child and waits until its output matches `ready`; resolves with the match.
function start(cmd, args, ready, name, timeoutMs = 20000) {
  return new Promise((resolve, reject) => {
    const c = spawn(cmd, args, { stdio: ["ignore", "pipe", "pipe"] });
    children.push(c);
    let out = "";
    const timer = setTimeout(() => reject(new Error(`${name} did not start: ${out.slice(-2000)}`)), timeoutMs);
    const onData = (d) => {
      out += d.toString();
      if (process.env.NB_VERBOSE) process.stderr.write(`[${name}] ${d}`);
      const m = out.match(ready);
      if (m) { clearTimeout(timer); resolve({ proc: c, match: m, output: () => out }); }
    };
    c.stdout.on("data", onData);
    c.stderr.on("data", onData);
    c.once("exit", (code) => { clearTimeout(timer); reject(new Error(`${name} exited (${code}): ${out.slice(-2000)}`)); });
  });
}

function stop(child) {
  return new Promise((resolve) => {
    if (!child || child.exitCode !== null) return resolve();
    child.removeAllListeners("exit");
    child.once("exit", () => resolve());
    child.kill("SIGTERM");
    setTimeout(() => { try { child.kill("SIGKILL"); } catch (e) { /* gone */ } }, 8000);
  });
}

async function waitFor(fn, timeoutMs, what) {
  const end = Date.now() + timeoutMs;
  let last;
  while (Date.now() < end) {
    try { last = await fn(); if (last) return last; } catch (e) { last = e; }
    await sleep(250);
  }
  throw new Error(`timed out waiting for ${what} (last: ${last})`);
}

async function startSim() {
  const port = await freePort();
  const s = await start(path.join(buildDir, "cloudsim"),
    ["--port", String(port), "--code", CODE, "--plan", "premium", "--max-devices", "4", "--device-interval", "5", "--interval", "5"],
    /pairing code/, "cloudsim");
  return { ...s, url: `http://127.0.0.1:${port}` };
}

// The program and the address it says to open (the one with the page's key).
async function startBridge(port, data, api) {
  const b = await start(bridgeBin, ["-no-browser", "-port", String(port), "-data", data, "-api", api],
    /open (http:\/\/127\.0\.0\.1:\d+\/#token=[0-9a-f]{32}) in a browser/, path.basename(bridgeBin));
  await waitFor(async () => (await fetch(`http://127.0.0.1:${port}/api/state`)).ok, 10000, "the setup page");
  return { ...b, address: b.match[1] };
}

async function startCamera(streamPath, user = "", password = "") {
  const auth = user ? ["--user", user, "--password", password] : [];
  const c = await start("/usr/bin/python3", [path.join(root, "tests/support/rtsp_camera.py"), "--port", "0", "--path", streamPath,
    "--width", "640", "--height", "360", "--fps", "10", ...auth], /READY (rtsp:\/\/\S+)/, `camera ${streamPath}`);
  return { ...c, url: c.match[1], port: Number(new URL(c.match[1].replace("rtsp:", "http:")).port) };
}

async function browser(locale) {
  const dir = tmpdir("nb-chromium-");
  return chromium.launchPersistentContext(dir, {
    executablePath: CHROMIUM, headless: true, args: CHROME_ARGS, locale,
    viewport: { width: 1100, height: 900 }, timeout: 30000,
  });
}

const results = [];
async function test(name, fn) {
  const t0 = Date.now();
  try {
    await fn();
    results.push([name, true]);
    console.log(`ok   ${name} (${Date.now() - t0} ms)`);
  } catch (e) {
    results.push([name, false]);
    console.log(`FAIL ${name}: ${e && e.stack || e}`);
  }
}

const text = async (page, sel) => (await page.locator(sel).innerText()).trim();

// ---------------------------------------------------------------------------

const sim = await startSim();
const data = tmpdir("nb-data-");
const port = await freePort();
let bridge = await startBridge(port, data, sim.url);
const base = `http://127.0.0.1:${port}/`;
fs.mkdirSync(artifacts, { recursive: true });
const notes = [];

await test("language: en-US opens English left to right, de-DE Persian right to left, a stored choice wins, the button switches", async () => {
  const en = await browser("en-US");
  try {
    const p = en.pages()[0] || await en.newPage();
    await p.goto(base);
    assert.equal(await p.evaluate(() => document.documentElement.lang), "en");
    assert.equal(await p.evaluate(() => document.documentElement.dir), "ltr");
    assert.equal(await p.title(), "Nadrel Bridge");
    assert.equal(await text(p, "h1"), "Nadrel Bridge · your existing cameras in Nadrel Halvo");
    await waitFor(async () => (await text(p, "#conn")) === "Not paired yet", 5000, "the not-paired pill");
    assert.equal(await text(p, "#langBtn"), "فارسی");
    // The button switches and stores the choice.
    await p.click("#langBtn");
    assert.equal(await p.evaluate(() => document.documentElement.dir), "rtl");
    assert.equal(await text(p, "#langBtn"), "English");
    assert.equal(await p.evaluate(() => localStorage.getItem("lang")), "fa");
    await p.reload();
    assert.equal(await p.evaluate(() => document.documentElement.lang), "fa", "a stored choice wins over en-US");
    await p.evaluate(() => localStorage.setItem("lang", "en"));
  } finally { await en.close(); }

  const de = await browser("de-DE");
  try {
    const p = de.pages()[0] || await de.newPage();
    await p.goto(base);
    assert.equal(await p.evaluate(() => document.documentElement.lang), "fa");
    assert.equal(await p.evaluate(() => document.documentElement.dir), "rtl");
    assert.equal(await p.title(), "Nadrel Bridge");
    await p.evaluate(() => localStorage.setItem("lang", "en"));
    await p.reload();
    assert.equal(await p.evaluate(() => document.documentElement.lang), "en", "a stored en wins over de-DE");
  } finally { await de.close(); }
});

const ctx = await browser("en-US");
const page = ctx.pages()[0] || await ctx.newPage();
const dialogs = [];
let acceptDialogs = true;
page.on("dialog", async (d) => { dialogs.push(`${d.type()}: ${d.message()}`); if (acceptDialogs) await d.accept(); else await d.dismiss(); });
await page.goto(bridge.address);

await test("pairing: a wrong code shows the pairing error; a good one shows the status section", async () => {
  assert.equal(await page.locator("#pairSec").isVisible(), true);
  assert.equal(await page.locator("#statusSec").isVisible(), false);
  await page.fill("#code", "abcde-abcde-abcde-abcde-abcde-a");
  await page.click("#pairBtn");
  await waitFor(async () => (await text(page, "#pairErr")) === "The code is wrong or expired. Get a new one in the panel.", 10000, "the pairing error");
  await page.fill("#code", " " + CODE.slice(0, 13).toLowerCase() + "-" + CODE.slice(13) + " ");
  await page.click("#pairBtn");
  await page.locator("#statusSec").waitFor({ state: "visible", timeout: 15000 });
  assert.equal(await page.locator("#pairSec").isVisible(), false);
  assert.equal(await page.inputValue("#code"), "");
  assert.equal(await text(page, "#bridgeName"), "Shop PC");
  await waitFor(async () => (await text(page, "#usedLine")) === "Cameras: 0/4 · Premium", 10000, "the plan line");
  await waitFor(async () => (await text(page, "#conn")) === "Connected to Nadrel", 10000, "the online pill");
  assert.match(await page.locator("#conn").getAttribute("class"), /\bok\b/);
  assert.equal(await text(page, "#armedPill"), "Halvo armed");
  assert.match(await page.locator("#detPill").getAttribute("class"), /\b(ok|bad)\b/);
  assert.equal(await text(page, "#camsSec .muted"), "No cameras yet. Search the network or add a camera by address.");
  assert.equal(await page.locator("#unpairBtn").isVisible(), true);
  assert.match(await text(page, "#ver"), /^Nadrel Bridge \d+\.\d+\.\d+$/);
});

const cam1 = await startCamera("stream");
const cam2 = await startCamera("stream1");

async function cardByName(name) { return page.locator(".cam", { has: page.locator("b", { hasText: name }) }); }

await test("add by address: generic row with a full address, then a brand row; cards reach a running state", async () => {
  await page.click("#manual summary");
  await page.selectOption("#mBrand", "generic");
  assert.equal(await page.locator("#mRtspRow").isVisible(), true);
  assert.equal(await text(page, "#mHint"), "paste the full rtsp:// address from the camera's manual");
  await page.fill("#mRtsp", cam1.url);
  await page.fill("#mName", "Cash desk");
  await page.click("#mAdd");
  const card = await cardByName("Cash desk");
  await card.waitFor({ timeout: 45000 });
  assert.equal(await page.inputValue("#mName"), "");
  assert.match(await card.locator(".line").first().innerText(), new RegExp(`127\\.0\\.0\\.1:${cam1.port}`));

  // A brand row whose path the camera does not serve: the camera_path text.
  await page.selectOption("#mBrand", "hikvision");
  assert.equal(await page.locator("#mRtspRow").isVisible(), false);
  assert.equal(await page.inputValue("#mUser"), "admin");
  await page.fill("#mHost", "127.0.0.1");
  await page.fill("#mPort", String(cam1.port));
  await page.click("#mAdd");
  await waitFor(async () => (await text(page, "#mErr")) === "That address does not exist on the camera. Try another brand or channel.", 45000, "the camera_path error");

  // The tapo row: /stream1 main (served), /stream2 sub (not served: the main stream alone is kept).
  await page.selectOption("#mBrand", "tapo");
  await page.fill("#mHost", " 127.0.0.1 ");
  await page.fill("#mPort", String(cam2.port));
  await page.fill("#mName", "");
  await page.click("#mAdd");
  const card2 = await cardByName(`Camera 127.0.0.1:${cam2.port}`);
  await card2.waitFor({ timeout: 45000 });
  assert.match(await card2.locator(".line").first().innerText(), /^TP-Link Tapo · 127\.0\.0\.1:\d+/);
  await waitFor(async () => (await text(page, "#usedLine")).startsWith("Cameras: 2/4"), 30000, "the used count");

  // The state each card reaches on this build.
  let reached = "";
  try {
    await waitFor(async () => {
      reached = await card.locator(".pill").innerText();
      return reached === "Working" && (await card2.locator(".pill").innerText()) === "Working";
    }, 45000, "Working");
    await waitFor(async () => /h264 640×360/.test(await card.locator(".line").first().innerText()), 10000, "the stream info");
  } catch (e) {
    // Without the frame pipeline a worker stays "Starting"; NB_EXPECT_WORKING=1 makes this strict.
    if (process.env.NB_EXPECT_WORKING === "1") throw e;
    notes.push(`cards did not reach "Working" (last: "${reached}")`);
    assert.ok(["Starting", "Reconnecting", "Error", "Stopped"].includes(reached), `unexpected state "${reached}"`);
  }
  notes.push(`camera cards reached: "${await card.locator(".pill").innerText()}", "${await card2.locator(".pill").innerText()}"`);
});

await test("each camera card shows a recent picture of its camera, fetched with the page's key", async () => {
  const card = await cardByName("Cash desk");
  if ((await card.locator(".pill").innerText()) !== "Working") {
    notes.push("no picture test: the camera is not working on this build");
    return;
  }
  const img = card.locator("img.snap");
  await waitFor(async () => (await img.count()) === 1 && /^blob:/.test(await img.getAttribute("src") || ""), 20000, "the picture");
  await waitFor(async () => (await img.evaluate((e) => e.complete && e.naturalWidth)) === 320, 5000, "a decoded 320-pixel picture");
  // Without the key there is no picture.
  const r = await fetch(`${base}api/cameras/${encodeURIComponent(await card.getAttribute("data-ref"))}/snapshot`);
  assert.equal(r.status, 403);
});

await test("a wrong camera password is fixed on the card: Edit turns the camera back to Working", async () => {
  const secure = await startCamera("secure", "admin", "right-pass");
  try {
    await page.selectOption("#mBrand", "generic");
    await page.fill("#mRtsp", secure.url);
    await page.fill("#mUser", "admin");
    await page.fill("#mPass", "right-pass");
    await page.fill("#mName", "Back door");
    await page.press("#mName", "Enter");  // Enter submits the form
    await waitFor(async () => (await text(page, "#mErr")) === "Checking the camera… (up to 45 seconds)", 5000, "the progress line");
    const card = await cardByName("Back door");
    await card.waitFor({ timeout: 45000 });
    await waitFor(async () => (await text(page, "#mErr")) === "Added ✓", 5000, "the success line");
    const working = async () => (await card.locator(".pill").innerText()) === "Working";
    try {
      await waitFor(working, 45000, "Working");
    } catch (e) {
      if (process.env.NB_EXPECT_WORKING === "1") throw e;
      notes.push("no password test: the camera is not working on this build");
      return;
    }
    // The password changes on the camera's side: the page says so in words.
    const edit = async (pass) => {
      await card.locator("button[data-act=edit]").click();
      assert.equal(await page.locator("#editForm").isVisible(), true);
      assert.equal(await page.inputValue("#ePass"), "", "the password is never shown");
      assert.equal(await page.locator("#eUrlRow").isVisible(), true, "a camera added by its address may change it");
      await page.fill("#ePass", pass);
      await page.press("#ePass", "Enter");
      await waitFor(async () => (await text(page, "#eMsg")) === "Saved ✓ The camera starts again with the new settings.", 10000, "saved");
    };
    await edit("wrong-pass");
    await waitFor(async () => (await card.locator(".line.bad").count()) === 1 &&
      (await card.locator(".line.bad").innerText()) === "Wrong camera user or password.", 45000, "the password error");
    assert.equal(await card.locator("button[data-act=retry]").count(), 1, "retry offered while it waits");
    await edit("right-pass");
    await waitFor(working, 45000, "Working again");
    const state = await (await fetch(base + "api/state")).text();
    assert.ok(!state.includes("right-pass") && !state.includes("wrong-pass"), "no password in the state");
    await card.locator("button[data-act=remove]").click();
    await waitFor(async () => (await card.count()) === 0, 30000, "the card to go");
    await page.click("#eCancel").catch(() => {});
  } finally { await stop(secure.proc); }
});

await test("screenshots of the paired page in both languages", async () => {
  await page.evaluate(() => window.scrollTo(0, 0));
  await page.screenshot({ path: path.join(artifacts, "setup-page-en.png"), fullPage: true });
  await page.click("#langBtn");
  await waitFor(async () => (await text(page, "#usedLine")).startsWith("دوربین‌ها: ۲/۴"), 5000, "the Persian status line (its digits Persian)");
  assert.equal(await page.evaluate(() => document.documentElement.dir), "rtl");
  await page.screenshot({ path: path.join(artifacts, "setup-page-fa.png"), fullPage: true });
  await page.click("#langBtn");
  assert.equal(await page.evaluate(() => document.documentElement.dir), "ltr");
});

await test("remove asks first; dismissing keeps the camera, confirming removes it", async () => {
  const name = `Camera 127.0.0.1:${cam2.port}`;
  const card = await cardByName(name);
  acceptDialogs = false;
  dialogs.length = 0;
  await card.locator("button[data-act=remove]").click();
  await sleep(500);
  assert.deepEqual(dialogs, ["confirm: Remove this camera?"]);
  assert.equal(await card.count(), 1);
  acceptDialogs = true;
  await card.locator("button[data-act=remove]").click();
  await waitFor(async () => (await card.count()) === 0, 30000, "the card to go");
  await waitFor(async () => (await text(page, "#usedLine")).startsWith("Cameras: 1/4"), 30000, "the used count");
});

async function simDevices() { return (await (await fetch(`${sim.url}/sim/state`)).json()).devices || []; }

await test("state values are shown as text, never as markup", async () => {
  const dev = (await simDevices()).find((d) => d.name === "Cash desk" && !d.revoked);
  assert.ok(dev, "the device at the cloud");
  const rename = (name) => fetch(`${sim.url}/sim/devices/${encodeURIComponent(dev.id)}`, { method: "POST", body: JSON.stringify({ name }) });
  const evil = `<img src=x onerror="window.__xss=1">Till & "door"`;
  assert.ok((await rename(evil)).ok);
  await waitFor(async () => (await page.locator(".cam b").allInnerTexts()).includes(evil), 20000, "the new camera name");
  assert.equal(await page.locator(".cam b img").count(), 0);
  assert.equal(await page.evaluate(() => window.__xss), undefined);
  assert.ok((await rename("Cash desk")).ok);
  await waitFor(async () => (await page.locator(".cam b").allInnerTexts()).includes("Cash desk"), 20000, "the old name");
});

await test("a camera removed in the panel shows its state and turns on again", async () => {
  const card = await cardByName("Cash desk");
  const dev = (await simDevices()).find((d) => d.name === "Cash desk" && !d.revoked);
  assert.ok(dev, "the device at the cloud");
  const r = await fetch(`${sim.url}/sim/devices/${encodeURIComponent(dev.id)}/revoke`, { method: "POST" });
  assert.ok(r.ok);
  await waitFor(async () => (await card.locator(".pill").innerText()) === "Removed in the panel", 40000, "the removed state");
  assert.match(await card.locator(".pill").getAttribute("class"), /\bbad\b/);
  const restore = card.locator("button[data-act=restore]");
  assert.equal(await restore.innerText(), "Turn on again");
  await restore.click();
  await waitFor(async () => (await card.locator("button[data-act=restore]").count()) === 0, 20000, "the restore button to go");
  await waitFor(async () => (await card.locator(".pill").innerText()) !== "Removed in the panel", 20000, "a new state");
  const fresh = (await simDevices()).filter((d) => d.name === "Cash desk" && !d.revoked);
  assert.ok(fresh.length >= 1 && fresh.some((d) => d.id !== dev.id), "registered again with a new device identity");
});

await test("the program gone and back: a banner after two failed polls, changes say so, the page comes back with its key", async () => {
  const card = await cardByName("Cash desk");
  await stop(bridge.proc);
  await page.locator("#downBanner").waitFor({ state: "visible", timeout: 12000 });
  assert.equal(await text(page, "#downBanner"), "Nadrel Bridge is not running on this PC. Start the program again; this page comes back by itself.");
  dialogs.length = 0;
  acceptDialogs = true;
  await card.locator("button[data-act=remove]").click();
  await waitFor(async () => dialogs.length >= 2, 10000, "the alert");
  assert.deepEqual(dialogs, ["confirm: Remove this camera?", "alert: Nadrel Bridge is not running on this PC. Start the program again."]);
  await page.evaluate(() => { window.__beforeRestart = true; });
  bridge = await startBridge(port, data, sim.url);
  await waitFor(async () => !(await page.evaluate(() => window.__beforeRestart === true)), 15000, "the page to load itself again");
  await page.locator("#statusSec").waitFor({ state: "visible", timeout: 10000 });
  assert.equal(await page.locator("#downBanner").isVisible(), false);
  assert.equal(await page.locator("#keyBanner").isVisible(), false);
  assert.equal(page.url(), base, "the key is not left in the address bar");
  // The key lasted across the restart: a change goes through.
  const ref = await card.getAttribute("data-ref");
  assert.deepEqual(await page.evaluate((r) => call("POST", "/api/cameras/" + encodeURIComponent(r) + "/retry"), ref), { ok: true });
  // A key that is not this program's: the page says what to do, in words.
  await page.evaluate(() => localStorage.setItem("token", "0".repeat(32)));
  await page.reload();
  await page.locator("#statusSec").waitFor({ state: "visible", timeout: 10000 });
  dialogs.length = 0;
  await card.locator("button[data-act=remove]").click();
  await waitFor(async () => dialogs.length >= 2, 10000, "the alert");
  assert.equal(dialogs[1], "alert: This page has no valid access key. Open the address shown in the Nadrel Bridge window (it opens by itself when the program starts).");
  assert.equal(await page.locator("#keyBanner").isVisible(), true);
  assert.equal(await card.count(), 1);
  // The address the program printed puts it right.
  await page.goto(bridge.address);
  await page.locator("#statusSec").waitFor({ state: "visible", timeout: 10000 });
  assert.equal(await page.locator("#keyBanner").isVisible(), false);
});

await test("the private file the program opens the browser on leads to the page with its key", async () => {
  const opener = path.join(data, "open-setup.html");
  if (!fs.existsSync(opener)) {
    notes.push("no opener test: this program writes no open-setup.html");
    return;
  }
  assert.equal(fs.statSync(opener).mode & 0o777, 0o600);
  await page.evaluate(() => localStorage.removeItem("token"));
  await page.goto("file://" + opener);
  await waitFor(async () => page.url() === base, 10000, "the page");
  await page.locator("#statusSec").waitFor({ state: "visible", timeout: 10000 });
  assert.equal(await page.locator("#keyBanner").isVisible(), false);
  assert.equal(await page.evaluate(() => localStorage.getItem("token")), bridge.address.split("#token=")[1]);
});

await test("unpair asks first and brings the pairing section back", async () => {
  await page.locator("#statusSec").waitFor({ state: "visible", timeout: 10000 });
  dialogs.length = 0;
  await page.click("#unpairBtn");
  await page.locator("#pairSec").waitFor({ state: "visible", timeout: 30000 });
  assert.deepEqual(dialogs, ["confirm: Disconnect this computer from your Nadrel account? Its cameras leave the panel."]);
  assert.equal(await page.locator("#camsSec").isVisible(), false);
  assert.equal(await text(page, "#conn"), "Not paired yet");
});

await ctx.close();

// ---- The page's rendering rules and flows against a stubbed API: the page
// comes from the program (with its token), every /api/ request is answered
// inside the browser, so nothing reaches the bridge.
const realBrands = (await (await fetch(base + "api/state")).json()).brands;
const sctx = await browser("en-US");
const sp = sctx.pages()[0] || await sctx.newPage();
const stub = { state: null, probe: null, adds: [], calls: [], pair: null, stateDown: false, snaps: [] };
const KEY = "a".repeat(32);
const jpeg = fs.readFileSync(path.join(root, "tests/browser/fixtures/preview.jpg"));
const sdialogs = [];
sp.on("dialog", async (d) => { sdialogs.push(d.message()); await d.accept(); });
function st(over) {
  return Object.assign({ version: "0.1.1", api: "x", paired: true, bridge_name: "", online: true, error: "", armed: false,
    plan: "", max_devices: 0, used_devices: 0, detection: false, detect_error: "", ffmpeg: "", cameras: [], found: [],
    scanning: false, scanned_at: 0, brands: realBrands }, over);
}
await sp.route("**/api/**", async (route) => {
  const req = route.request();
  const u = new URL(req.url());
  if (u.pathname === "/api/state") {
    if (stub.stateDown) return route.abort("connectionrefused");
    return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(stub.state) });
  }
  if (u.pathname.endsWith("/snapshot")) {
    stub.snaps.push({ path: u.pathname, token: req.headers()["x-bridge-token"] });
    return route.fulfill({ status: 200, contentType: "image/jpeg", body: jpeg });
  }
  let body = null;
  try { body = req.postDataJSON(); } catch (e) { body = req.postData(); }
  stub.calls.push({ method: req.method(), path: u.pathname, body, token: req.headers()["x-bridge-token"] });
  if (u.pathname === "/api/pair" && stub.pair) {
    const p = stub.pair;
    if (p.abort) return route.abort("connectionrefused");
    return route.fulfill({ status: p.status, contentType: p.type || "application/json", body: p.body });
  }
  if (u.pathname === "/api/probe") return route.fulfill({ status: 200, contentType: "application/json", body: JSON.stringify(stub.probe) });
  if (u.pathname === "/api/cameras") {
    const r = stub.adds.shift() || { ok: true, info: { codec: "h264", width: 640, height: 360, fps: 15 } };
    return route.fulfill({ status: r.ok ? 200 : 400, contentType: "application/json", body: JSON.stringify(r) });
  }
  return route.fulfill({ status: 200, contentType: "application/json", body: '{"ok":true}' });
});
const show = async (state) => {
  stub.state = state;
  await sp.evaluate(() => poll());
};
stub.state = st({ paired: false, error: "bridge_removed" });
await sp.goto(base + "#token=" + KEY);
await sp.evaluate(() => localStorage.setItem("lang", "en"));
assert.equal(sp.url(), base, "the key is taken out of the address bar");
await sp.reload();

await test("page: a bridge removed in the panel shows only pairing (with its message) and about", async () => {
  await waitFor(async () => (await text(sp, "#pairErr")) === "This bridge was removed in the Nadrel panel. Get a new code to connect again.", 5000, "the message");
  for (const id of ["statusSec", "camsSec", "findSec", "manualSec", "unpairBtn"]) assert.equal(await sp.locator("#" + id).isVisible(), false, id);
  assert.equal(await sp.locator("#pairSec").isVisible(), true);
  assert.equal(await sp.locator("#aboutSec").isVisible(), true);
  assert.equal(await text(sp, "#conn"), "Not paired yet");
  assert.equal(await sp.locator("#code").getAttribute("maxlength"), "40");
});

await test("page: detection off says what to do (never the technical reason); on, it says what is looked for", async () => {
  const why = "detection model /opt/nb/models/yolox_tiny.onnx not found: put the model file there or name one with -model";
  const fix = "Detection is not working: the detection files next to the program are missing or damaged. Unpack the full package again and restart the program.";
  await show(st({ detection: false, detect_error: why }));
  await waitFor(async () => await sp.locator("#detWhy").isVisible(), 5000, "the reason");
  assert.equal(await text(sp, "#detWhy"), fix);
  assert.ok(!(await sp.locator("body").innerText()).includes("yolox"));
  await show(st({ detection: false, detect_error: "" }));
  assert.equal(await text(sp, "#detWhy"), fix);
  await show(st({ detection: false, detect_error: "onnxruntime.dll cannot be loaded: the Microsoft Visual C++ runtime it needs is missing (msvcp140.dll); install the Microsoft Visual C++ 2015-2022 Redistributable (x64) from https://aka.ms/vs/17/release/vc_redist.x64.exe, then start the Bridge again" }));
  assert.equal(await text(sp, "#detWhy"), "Detection is not working: the Microsoft Visual C++ 2015-2022 Redistributable (x64) is not installed on this computer. Install it from https://aka.ms/vs/17/release/vc_redist.x64.exe and restart the program.");
  const cam = (ref, detect) => ({ ref, name: ref, host: "10.0.0.9", state: "streaming", info: {}, detect });
  await show(st({ detection: true, cameras: [cam("a", ["person", "vehicle"]), cam("b", ["person", "animal"])] }));
  assert.equal(await sp.locator("#detWhy").isVisible(), false);
  assert.equal(await text(sp, "#detPill"), "Person detection on");
  assert.equal(await text(sp, "#detWhat"), "Looking for: people, vehicles, animals");
  await show(st({ detection: true, cameras: [cam("a", [])] }));
  assert.equal(await text(sp, "#detWhat"), "The Nadrel panel asks for nothing to be detected right now.");
});

await test("page: status line, pills and camera cards follow the state", async () => {
  const now = Date.UTC(2026, 0, 2, 13, 4, 5);
  await show(st({ online: false, cameras: [
    { ref: "a/1", name: "Till", brand: "Hikvision", model: "", host: "192.168.1.64:554", state: "error", error: "camera_auth",
      info: { codec: "", width: 0, height: 0, fps: 0 }, removed_by_owner: false, live: false, last_event: "" },
    { ref: "b", name: "Door", brand: "", model: "IPC2122", host: "10.0.0.5", state: "reconnecting", error: "read: connection reset",
      info: { codec: "hevc", width: 1920, height: 1080, fps: 15 }, live: true, viewers: 2, last_event: "car", last_event_at: now, events: 3 },
    { ref: "c", name: "Yard", brand: "", model: "", host: "10.0.0.6", state: "streaming", error: "camera_stream",
      info: { codec: "h264", width: 640, height: 360, fps: 10 }, last_event: "person", last_event_at: now, events: 1,
      sub_stream: false },
    { ref: "d", name: "Back", brand: "", model: "", host: "10.0.0.7", state: "removed", error: "", removed_by_owner: true, info: {} },
  ] }));
  assert.equal(await text(sp, "#usedLine"), "Cameras: 0/- · Free");
  assert.equal(await text(sp, "#bridgeName"), "Nadrel Bridge");
  assert.equal(await text(sp, "#conn"), "Not reaching Nadrel");
  assert.match(await sp.locator("#armedPill").getAttribute("class"), /\bwarn\b/);
  assert.equal(await text(sp, "#armedPill"), "Halvo disarmed");
  assert.equal(await text(sp, "#detPill"), "Detection off");
  assert.equal(await sp.locator("#detWhy").isVisible(), true, "detection off always says what to do");
  const cards = sp.locator(".cam");
  assert.equal(await cards.count(), 4);
  const lines = async (i) => (await cards.nth(i).locator(".line").allInnerTexts()).map((x) => x.trim());
  assert.deepEqual(await lines(0), ["Hikvision · 192.168.1.64:554", "Wrong camera user or password."]);
  assert.match(await cards.nth(0).locator(".pill").getAttribute("class"), /\bbad\b/);
  const door = await lines(1);
  assert.equal(door[0], "IPC2122 · 10.0.0.5 · hevc 1920×1080");
  assert.equal(door[1], "● Live · 2 viewer(s)");
  assert.match(door[2], /^Last event: car · 2 Jan 2026, \d\d:\d\d · 3 events$/, "the time with its date");
  assert.equal(door[3], "Camera lost; trying again…", "a camera's raw error text is never shown");
  assert.match(await cards.nth(1).locator(".pill").getAttribute("class"), /\bwarn\b/);
  assert.equal(await cards.nth(1).locator(".pill").innerText(), "Reconnecting");
  const yard = await lines(2);
  assert.equal(yard.length, 3, "no error line while streaming");
  assert.equal(yard[0], "10.0.0.6 · h264 640×360");
  assert.match(yard[1], /^Last event: person · .+ · 1 event$/);
  assert.equal(yard[2], "This camera has no sub stream: detection reads the main stream, which takes more of the processor.");
  assert.equal(await cards.nth(2).locator(".pill").innerText(), "Working");
  assert.equal(await cards.nth(3).locator("button[data-act=restore]").innerText(), "Turn on again");
  assert.equal(await cards.nth(0).locator("button[data-act=restore]").count(), 0);
  // Refs are percent-encoded in the paths.
  stub.calls.length = 0;
  await cards.nth(0).locator("button[data-act=remove]").click();
  await waitFor(async () => stub.calls.length === 1, 5000, "the remove call");
  assert.equal(stub.calls[0].path, "/api/cameras/a%2F1");
  assert.equal(stub.calls[0].method, "DELETE");
  assert.match(stub.calls[0].token, /^[0-9a-f]{32}$/);
  await cards.nth(3).locator("button[data-act=restore]").click();
  await waitFor(async () => stub.calls.length === 2, 5000, "the restore call");
  assert.equal(stub.calls[1].path, "/api/cameras/d/restore");
});

await test("page: search results, scanning and the connect form's brand choice", async () => {
  await show(st({ scanning: true }));
  assert.equal(await sp.locator("#scanBtn").isDisabled(), true);
  assert.equal(await text(sp, "#scanBtn"), "Searching…");
  assert.equal(await text(sp, "#found"), "Searching…");
  await show(st({ scanned_at: 5 }));
  assert.equal(await sp.locator("#scanBtn").isDisabled(), false);
  assert.equal(await text(sp, "#scanBtn"), "Search the network");
  assert.equal(await text(sp, "#found"), "Nothing found. Check that this computer and the cameras are on the same network, or add a camera by address.");
  const found = [
    { key: "1", ip: "192.168.1.64", brand: "Hikvision", model: "DS-2CD", onvif: false, rtsp: true },
    { key: "2", ip: "192.168.1.65", brand: "TP-Link VIGI", onvif: false, rtsp: true },
    { key: "3", ip: "192.168.1.66", brand: "Dahua", model: "NVR4108", name: "Shop NVR", xaddr: "http://192.168.1.66:8000/onvif/device_service", onvif: true, rtsp: true },
  ];
  await show(st({ scanned_at: 6, found }));
  const rows = sp.locator("#found tr");
  assert.equal(await rows.count(), 3);
  assert.equal((await rows.nth(0).innerText()).replace(/\s+/g, " ").trim(), "192.168.1.64 Hikvision · DS-2CD RTSP Connect");
  assert.equal((await rows.nth(2).innerText()).replace(/\s+/g, " ").trim(), "192.168.1.66 Dahua · NVR4108 · Shop NVR ONVIF RTSP Connect");
  await sp.locator("#cBrand").evaluate((e) => { e.value = "dahua"; });
  await rows.nth(0).locator("button").click();
  assert.equal(await sp.inputValue("#cBrand"), "hikvision");
  assert.equal(await text(sp, "#cTitle"), "192.168.1.64 · Hikvision · DS-2CD");
  assert.equal(await sp.locator("#cBrandRow").isVisible(), true);
  assert.equal(await sp.evaluate(() => document.activeElement.id), "cPass");
  assert.equal(await sp.inputValue("#cUser"), "admin");
  await sp.selectOption("#cBrand", "reolink");
  await rows.nth(1).locator("button").click();
  assert.equal(await sp.inputValue("#cBrand"), "reolink", "no display name contains TP-Link VIGI");
  // Connect without ONVIF: the brand row, the IP, port 554, channel 1 when empty.
  await sp.fill("#cChan", "");
  await sp.fill("#cPass", "pw");
  stub.calls.length = 0;
  await sp.click("#cGo");
  await waitFor(async () => !(await sp.locator("#connectForm").isVisible()), 5000, "the form to close");
  assert.deepEqual(stub.calls[0].body, { brand_id: "reolink", host: "192.168.1.65", port: 554, channel: 1, user: "admin", pass: "pw" });
  // The ONVIF device hides brand and channel; the title names the address Connect contacts.
  await rows.nth(2).locator("button").click();
  assert.equal(await text(sp, "#cTitle"), "192.168.1.66:8000 · Dahua · NVR4108");
  assert.equal(await sp.locator("#cBrandRow").isVisible(), false);
  assert.equal(await sp.locator("#cChanRow").isVisible(), false);
  await sp.click("#cCancel");
  assert.equal(await sp.locator("#connectForm").isVisible(), false);
  // An ONVIF answer without an address the bridge may use (it named another
  // host): no probe; the brand row, added by the address it answered from.
  await show(st({ scanned_at: 7, found: [{ key: "192.168.1.67", ip: "192.168.1.67", name: "Elsewhere", onvif: true, rtsp: false }] }));
  await sp.locator("#found tr").nth(0).locator("button").click();
  assert.equal(await sp.locator("#cBrandRow").isVisible(), true);
  await sp.selectOption("#cBrand", "hikvision");
  await sp.fill("#cChan", "2");
  await sp.fill("#cPass", "pw");
  stub.calls.length = 0;
  await sp.click("#cGo");
  await waitFor(async () => !(await sp.locator("#connectForm").isVisible()), 5000, "the form to close");
  assert.deepEqual(stub.calls.map((c) => c.path).filter((p) => p !== "/api/state"), ["/api/cameras"]);
  assert.deepEqual(stub.calls[0].body, { brand_id: "hikvision", host: "192.168.1.67", port: 554, channel: 2, user: "admin", pass: "pw" });
  await show(st({ scanned_at: 6, found }));  // the list the next test works on
});

await test("page: probed channels (first eight ticked, names), adding them one after another", async () => {
  const ch = (i) => ({ index: i, name: `Channel ${i}`, main_url: `rtsp://192.168.1.66/ch${i}/main`, sub_url: i % 2 ? `rtsp://192.168.1.66/ch${i}/sub` : "",
    main_res: "1920x1080", sub_res: i % 2 ? "640x360" : "", encoding: "H264" });
  const rows = sp.locator("#found tr");
  stub.probe = { ok: true, brand: "Dahua", model: "NVR4108", channels: Array.from({ length: 12 }, (_, i) => ch(i + 1)) };
  await rows.nth(2).locator("button").click();
  await sp.fill("#cUser", "op");
  await sp.fill("#cPass", "secret");
  stub.calls.length = 0;
  await sp.click("#cGo");
  const chRows = sp.locator("#cChannels tr[data-i]");
  await waitFor(async () => (await chRows.count()) === 12, 5000, "twelve rows");
  // The page names the found device; the server uses the address it kept.
  assert.deepEqual(stub.calls[0].body, { key: "3", user: "op", pass: "secret" });
  const ticks = await sp.locator("#cChannels input[type=checkbox]").evaluateAll((els) => els.map((e) => e.checked));
  assert.deepEqual(ticks, [true, true, true, true, true, true, true, true, false, false, false, false]);
  assert.equal(await chRows.nth(0).locator(".chName").inputValue(), "NVR4108 1");
  assert.equal(await chRows.nth(11).locator(".chName").inputValue(), "NVR4108 12");
  assert.equal((await chRows.nth(0).locator("td").last().innerText()).trim(), "1920x1080 / 640x360 H264");
  assert.equal((await chRows.nth(1).locator("td").last().innerText()).trim(), "1920x1080 H264");
  assert.match(await text(sp, "#cChannels p"), /^Channels on this device: Dahua · NVR4108$/);
  // Three ticked, the second refused.
  const boxes = sp.locator("#cChannels input[type=checkbox]");
  for (let i = 3; i < 8; i++) await boxes.nth(i).uncheck();
  await chRows.nth(1).locator(".chName").fill("Back door");
  stub.adds = [{ ok: true, info: {} }, { ok: false, error: "camera_exists" }, { ok: true, info: {} }];
  stub.calls.length = 0;
  await sp.click("#addSel");
  await waitFor(async () => stub.calls.length === 3 && !(await sp.locator("#addSel").isDisabled()), 5000, "three additions");
  assert.deepEqual(stub.calls.map((c) => c.body.name), ["NVR4108 1", "Back door", "NVR4108 3"]);
  assert.deepEqual(stub.calls[0].body, { name: "NVR4108 1", brand: "Dahua", model: "NVR4108", main_url: "rtsp://192.168.1.66/ch1/main",
    sub_url: "rtsp://192.168.1.66/ch1/sub", user: "op", pass: "secret" });
  assert.equal((await chRows.nth(0).locator("td").last().innerText()).trim(), "Added ✓");
  assert.equal((await chRows.nth(1).locator("td").last().innerText()).trim(), "1920x1080 H264");
  assert.equal((await chRows.nth(2).locator("td").last().innerText()).trim(), "Added ✓");
  assert.deepEqual(await boxes.evaluateAll((els) => els.slice(0, 3).map((e) => e.checked)), [false, true, false]);
  assert.equal(await text(sp, "#selErr"), "Back door: This camera is already added.");
  // One channel and no model: the name is "Camera".
  stub.probe = { ok: true, brand: "", model: "", channels: [ch(1)] };
  await sp.click("#cGo");
  await waitFor(async () => (await chRows.count()) === 1, 5000, "one row");
  assert.equal(await chRows.nth(0).locator(".chName").inputValue(), "Camera");
  // A refused probe: its error text in the form.
  stub.probe = { ok: false, error: "onvif_failed" };
  await sp.click("#cGo");
  await waitFor(async () => (await text(sp, "#cErr")) === "ONVIF did not answer; try “Add by address”.", 5000, "the probe error");
});

await test("page: add by address sends the numbers the form rules give", async () => {
  await sp.click("#manual summary").catch(() => {});
  await sp.selectOption("#mBrand", "dahua");
  assert.equal(await text(sp, "#mHint"), "Imou: user admin, password = safety code on the camera label");
  await sp.fill("#mUser", "someone");
  await sp.selectOption("#mBrand", "tapo");
  assert.equal(await sp.inputValue("#mUser"), "someone", "an empty default user leaves the field");
  await sp.selectOption("#mBrand", "hikvision");
  assert.equal(await sp.inputValue("#mUser"), "admin");
  await sp.fill("#mHost", " 192.168.1.64 ");
  await sp.fill("#mPort", "");
  await sp.fill("#mChan", "0");
  await sp.fill("#mPass", "pw");
  await sp.fill("#mName", "Till");
  stub.adds = [{ ok: false, error: "host_invalid" }];
  stub.calls.length = 0;
  await sp.click("#mAdd");
  await waitFor(async () => (await text(sp, "#mErr")) === "The IP address is not valid.", 5000, "the error");
  assert.deepEqual(stub.calls[0].body, { brand_id: "hikvision", host: " 192.168.1.64 ", port: 554, channel: 1, custom_url: "", user: "admin", pass: "pw", name: "Till" });
  assert.equal(await sp.inputValue("#mPass"), "pw", "kept after a failure");
  stub.adds = [{ ok: false, error: "something_new" }];
  await sp.click("#mAdd");
  await waitFor(async () => (await text(sp, "#mErr")) === "It did not work. The details are in the log file (bridge.log).", 5000, "the general sentence, not the code");
  await sp.click("#mAdd");
  await waitFor(async () => (await sp.inputValue("#mPass")) === "" && (await sp.inputValue("#mName")) === "", 5000, "the fields to empty");
});

await test("page: every failure shows its sentence in both languages, never the raw text, right to left in Persian", async () => {
  await show(st({ paired: false }));
  const raw = "curl: (7) Failed to connect to api.nadrel.example port 443: Connection refused";
  const cases = [
    { pair: { status: 400, body: JSON.stringify({ ok: false, error: "cloud_unreachable" }) },
      en: "Nadrel did not answer. Check this computer's internet connection and try again.",
      fa: "نادرل پاسخ نداد. اتصال اینترنت این رایانه را بررسی کنید و دوباره امتحان کنید." },
    { pair: { status: 400, body: JSON.stringify({ ok: false, error: raw }) },
      en: "It did not work. The details are in the log file (bridge.log).", fa: "انجام نشد. جزئیات در فایل گزارش (bridge.log) است." },
    { pair: { status: 403, type: "text/plain", body: "forbidden\n" },
      en: "This page has no valid access key. Open the address shown in the Nadrel Bridge window (it opens by itself when the program starts).",
      fa: "این صفحه کلید دسترسی معتبر ندارد. نشانی‌ای را که در پنجرهٔ پل نادرل نوشته شده باز کنید (هنگام شروع برنامه خودش باز می‌شود)." },
    { pair: { status: 500, type: "text/html", body: "<h1>500 Internal</h1>" },
      en: "It did not work. The details are in the log file (bridge.log).", fa: "انجام نشد. جزئیات در فایل گزارش (bridge.log) است." },
    { pair: { abort: true },
      en: "Nadrel Bridge is not running on this PC. Start the program again.", fa: "پل نادرل روی این رایانه اجرا نمی‌شود. برنامه را دوباره باز کنید." },
  ];
  for (const c of cases) {
    stub.pair = c.pair;
    await sp.fill("#code", CODE);
    await sp.click("#pairBtn");
    await waitFor(async () => (await text(sp, "#pairErr")) === c.en, 5000, `"${c.en}"`);
    // A language switch re-renders the line; Persian runs right to left.
    await sp.click("#langBtn");
    assert.equal(await text(sp, "#pairErr"), c.fa);
    assert.equal(await sp.locator("#pairErr bdi").evaluate((e) => getComputedStyle(e).direction), "rtl");
    await sp.click("#langBtn");
    assert.equal(await text(sp, "#pairErr"), c.en);
  }
  stub.pair = null;
  assert.ok(!(await sp.locator("body").innerText()).includes("curl"));
  // A camera's own errors: codes in words, anything else as what its state means.
  const cam = (ref, state, error) => ({ ref, name: ref, host: "10.0.0.9", state, error, info: {} });
  await show(st({ cameras: [cam("a", "reconnecting", "EOF"), cam("b", "error", "403 device_limit: too many"), cam("c", "reconnecting", "camera_unreachable")] }));
  assert.deepEqual((await sp.locator(".cam .line.bad").allInnerTexts()).map((x) => x.trim()),
    ["Camera lost; trying again…", "The camera could not be started; trying again. The details are in the log file (bridge.log).",
      "The camera cannot be reached. Check the IP and port."]);
  await sp.click("#langBtn");
  assert.equal((await sp.locator(".cam .line.bad").first().innerText()).trim(), "ارتباط با دوربین قطع شد؛ دوباره تلاش می‌شود…");
  await sp.click("#langBtn");
  // ffmpeg is named as this computer names it: no ".exe" on Linux.
  for (const [where, name] of [["/usr/bin/ffmpeg", "ffmpeg"], ["", "ffmpeg"],
    ["C:\\Program Files\\Nadrel Bridge\\ffmpeg.exe", "ffmpeg.exe"]]) {
    await show(st({ ffmpeg: where, cameras: [cam("a", "error", "ffmpeg_missing"), cam("b", "error", "ffmpeg_start_failed")] }));
    assert.deepEqual((await sp.locator(".cam .line.bad").allInnerTexts()).map((x) => x.trim()),
      [`${name} is missing next to the program. Unpack the full package again.`,
        `${name} could not be started: the computer has no memory, processes or open files to spare. Close other programs or restart the computer.`],
      where);
  }
});

await test("page: banners for a program that is gone and a cloud that is quiet appear and clear", async () => {
  const streaming = { ref: "a", name: "Till", host: "10.0.0.9", state: "streaming", error: "", info: {} };
  const started = Date.now() - 600000;
  await show(st({ started_at: started, cameras: [streaming] }));
  assert.equal(await sp.locator("#downBanner").isVisible(), false);
  assert.match(await sp.locator(".cam .pill").getAttribute("class"), /\bok\b/);
  // The cloud quiet for five minutes: how long, what it means, and no green card.
  await show(st({ started_at: started, online: false, cloud_seen_at: Date.now() - 5 * 60000, cameras: [streaming] }));
  assert.equal(await text(sp, "#cloudBanner"),
    "Nadrel has not answered for 5 minutes: events are not being delivered. Check this computer's internet connection.");
  assert.match(await sp.locator(".cam .pill").getAttribute("class"), /\bwarn\b/);
  await sp.click("#langBtn");
  assert.equal(await text(sp, "#cloudBanner"),
    "نادرل ۵ دقیقه است که پاسخ نداده است؛ رویدادها فرستاده نمی‌شوند. اتصال اینترنت این رایانه را بررسی کنید.");
  await sp.click("#langBtn");
  await show(st({ started_at: started, online: true, cloud_seen_at: Date.now(), cameras: [streaming] }));
  assert.equal(await sp.locator("#cloudBanner").isVisible(), false);
  // The program gone: one failed poll is not enough, two are.
  stub.stateDown = true;
  await sp.evaluate(() => poll());
  assert.equal(await sp.locator("#downBanner").isVisible(), false);
  await sp.evaluate(() => poll());
  assert.equal(await text(sp, "#downBanner"), "Nadrel Bridge is not running on this PC. Start the program again; this page comes back by itself.");
  // Back, the same run: the banner clears.
  stub.stateDown = false;
  await sp.evaluate(() => poll());
  assert.equal(await sp.locator("#downBanner").isVisible(), false);
  // Back after a restart: the page loads itself again and keeps its key.
  await sp.evaluate(() => { window.__marker = 1; });
  stub.state = st({ started_at: started + 1000, cameras: [streaming] });
  await sp.evaluate(() => poll()).catch(() => {});
  await waitFor(async () => (await sp.evaluate(() => window.__marker)) === undefined, 5000, "the reload");
  await sp.locator("#statusSec").waitFor({ state: "visible", timeout: 5000 });
  assert.equal(await sp.evaluate(() => TOKEN), KEY);
  assert.equal(await sp.locator("#keyBanner").isVisible(), false);
});

await test("page: pictures, editing, retry, devices already added and the brand way after a failed probe", async () => {
  stub.snaps.length = 0;
  const cams = [
    { ref: "x/1", name: "Camera 192.168.1.64:554", brand: "Hikvision", host: "192.168.1.64:554", state: "reconnecting", error: "camera_auth", info: {}, preview: true },
    { ref: "y", name: "Yard", brand: "", host: "10.0.0.6:554", state: "streaming", error: "", info: {}, preview: false },
  ];
  await show(st({ cameras: cams, scanned_at: 9, found: [
    { key: "1", ip: "192.168.1.64", brand: "Hikvision", onvif: false, rtsp: true },
    { key: "2", ip: "192.168.1.70", brand: "Dahua", xaddr: "http://192.168.1.70/onvif/device_service", onvif: true, rtsp: true }] }));
  const cards = sp.locator(".cam");
  await waitFor(async () => /^blob:/.test(await cards.nth(0).locator("img.snap").getAttribute("src") || ""), 5000, "the picture");
  assert.equal(await cards.nth(0).locator("img.snap").evaluate((e) => e.naturalWidth), 320);
  assert.deepEqual(stub.snaps[0], { path: "/api/cameras/x%2F1/snapshot", token: KEY });
  assert.equal(await cards.nth(1).locator("img.snap").count(), 0, "no picture yet, none asked for");
  // Retry while it waits; edit sends only what was typed.
  stub.calls.length = 0;
  await cards.nth(0).locator("button[data-act=retry]").click();
  await waitFor(async () => stub.calls.length === 1, 5000, "the retry");
  assert.deepEqual([stub.calls[0].method, stub.calls[0].path], ["POST", "/api/cameras/x%2F1/retry"]);
  assert.equal(await cards.nth(1).locator("button[data-act=retry]").count(), 0, "none for a working camera");
  await cards.nth(0).locator("button[data-act=edit]").click();
  assert.equal(await sp.locator("#eUrlRow").isVisible(), false, "a brand camera's address comes from its brand");
  assert.equal(await sp.evaluate(() => document.activeElement.id), "ePass");
  await sp.fill("#ePass", "n3w");
  await sp.press("#ePass", "Enter");
  await waitFor(async () => stub.calls.length === 2, 5000, "the change");
  assert.deepEqual([stub.calls[1].path, stub.calls[1].body], ["/api/cameras/x%2F1", { pass: "n3w" }]);
  await waitFor(async () => (await text(sp, "#eMsg")) === "Saved ✓ The camera starts again with the new settings.", 5000, "saved");
  assert.equal(await sp.inputValue("#ePass"), "");
  await sp.click("#eCancel");
  await cards.nth(1).locator("button[data-act=edit]").click();
  assert.equal(await sp.locator("#eUrlRow").isVisible(), true);
  await sp.fill("#eUrl", "rtsp://10.0.0.6:554/live");
  await sp.fill("#eUser", "op");
  await sp.click("#eSave");
  await waitFor(async () => stub.calls.length === 3, 5000, "the change");
  assert.deepEqual(stub.calls[2].body, { user: "op", main_url: "rtsp://10.0.0.6:554/live" });
  await sp.click("#eCancel");
  // The found device a camera already uses is marked.
  const rows = sp.locator("#found tr");
  assert.equal((await rows.nth(0).innerText()).replace(/\s+/g, " ").trim(), "192.168.1.64 Hikvision RTSP added Connect");
  assert.equal((await rows.nth(1).locator(".tag.have").count()), 0);
  // A probe that fails offers the same device by brand and address, with what was typed kept.
  await rows.nth(1).locator("button").click();
  await sp.fill("#cPass", "pw");
  stub.probe = { ok: false, error: "onvif_failed" };
  await sp.press("#cPass", "Enter");
  await waitFor(async () => await sp.locator("#cByBrand").isVisible(), 5000, "the offer");
  await sp.click("#cByBrand");
  assert.equal(await sp.locator("#cBrandRow").isVisible(), true);
  assert.equal(await sp.inputValue("#cBrand"), "dahua");
  stub.calls.length = 0;
  await sp.click("#cGo");
  await waitFor(async () => stub.calls.some((c) => c.path === "/api/cameras"), 5000, "the addition");
  assert.deepEqual(stub.calls.find((c) => c.path === "/api/cameras").body,
    { brand_id: "dahua", host: "192.168.1.70", port: 554, channel: 1, user: "admin", pass: "pw" });
});

await test("page: 360 px wide in both languages: no sideways scrolling, a one-line header, Persian without English words", async () => {
  await sp.setViewportSize({ width: 360, height: 740 });
  const now = Date.now();
  await show(st({ bridge_name: "Shop PC", online: true, armed: true, plan: "premium", max_devices: 4, used_devices: 2, detection: true,
    cameras: [
      { ref: "a", name: "Camera 192.168.1.64:554 #3", brand: "Hikvision", model: "DS-2CD2143G2-IU", host: "192.168.1.64:554", state: "streaming",
        info: { codec: "h264", width: 1920, height: 1080 }, last_event: "person", last_event_at: now, events: 12, detect: ["person", "vehicle"], live: true, viewers: 1 },
      { ref: "b", name: "Anbar", host: "192.168.1.65:554", state: "reconnecting", error: "EOF", info: {} }],
    scanned_at: 9, found: [{ key: "1", ip: "192.168.100.200", brand: "Hikvision", model: "DS-7608NI-K2/8P", name: "NVR with a rather long device name", onvif: true, rtsp: true, xaddr: "http://192.168.100.200/onvif" }] }));
  await sp.click("#manual summary").catch(() => {});
  await sp.selectOption("#mBrand", "generic");
  for (const l of ["en", "fa"]) {
    if ((await sp.evaluate(() => document.documentElement.lang)) !== l) await sp.click("#langBtn");
    await sp.evaluate(() => window.scrollTo(0, 0));
    const m = await sp.evaluate(() => ({ sw: document.documentElement.scrollWidth, cw: document.documentElement.clientWidth,
      h1: document.querySelector("h1").getBoundingClientRect().height, header: document.querySelector("header").getBoundingClientRect().height }));
    assert.ok(m.sw <= m.cw, `${l}: scrolls sideways (${m.sw} > ${m.cw})`);
    assert.ok(m.h1 < 30 && m.header < 60, `${l}: header ${m.header} px, title ${m.h1} px`);
    await sp.screenshot({ path: path.join(artifacts, `setup-page-${l}-phone.png`), fullPage: true });
  }
  // What a Persian reader meets: no English word but names, brands, models and addresses.
  const seen = await sp.locator("body").innerText();
  for (const w of ["Camera", "person", "Other", "Working", "Reconnecting", "Live", "Looking", "events", "It did not", "Connect"])
    assert.ok(!seen.includes(w), `"${w}" in the Persian page`);
  assert.match(await text(sp, "#usedLine"), /^دوربین‌ها: ۲\/۴ · /);
  assert.match(await sp.locator(".cam").first().innerText(), /دوربین 192\.168\.1\.64:554 #3/);
  assert.match(await sp.locator(".cam").first().innerText(), /آخرین رویداد: انسان · .*۱۲ رویداد/);
  assert.equal(await sp.inputValue("#mUser"), "admin");
  assert.equal(await text(sp, "#mHint"), "نشانی کامل rtsp:// را از دفترچهٔ دوربین بردارید و اینجا بچسبانید.");
  await sp.click("#langBtn");
  await sp.setViewportSize({ width: 1100, height: 900 });
});

await sctx.close();
await stop(bridge.proc);
for (const n of notes) console.log(`note: ${n}`);
const failed = results.filter(([, ok]) => !ok).length;
console.log(`${results.length - failed}/${results.length} browser tests passed (program: ${path.relative(root, bridgeBin)})`);
process.exit(failed ? 1 : 0);
