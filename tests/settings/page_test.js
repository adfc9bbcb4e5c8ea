// The settings page in headless Chromium against the running agent and a real wayfern-server.
// Started by page_test.cpp, which sets up the agent, the server and Xvfb and passes:
//   PAGE_URL, DATA_DIR, DEVICE_ID, SERVER_URL, SERVER_DB, EMAIL, TEMP_PASSWORD, SETUP_FILE, BAD_SETUP_FILE,
//   AUTOSTART_ENTRY, OUT_DIR
// One browser for every step; exits 0 when every step passed, else prints the failure.
"use strict";
const assert = require("node:assert/strict");
const fs = require("node:fs");
const http = require("node:http");
const path = require("node:path");
const { execFileSync } = require("node:child_process");
const { chromium } = require(path.join(__dirname, "../e2e/node_modules/playwright-core"));

const env = process.env;
const settingsPath = path.join(env.DATA_DIR, "settings.json");
const readSettings = () => JSON.parse(fs.readFileSync(settingsPath, "utf8"));

async function until(what, check, limit = 30000) {
  const deadline = Date.now() + limit;
  let last;
  for (;;) {
    try {
      last = await check();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    if (Date.now() > deadline) throw new Error("timed out waiting for " + what + " (" + last + ")");
    await new Promise((r) => setTimeout(r, 50));
  }
}

function deviceNameOnServer() {
  return execFileSync("sqlite3", [env.SERVER_DB, `select name from devices where id='${env.DEVICE_ID}'`])
    .toString().trim();
}

// A page of another origin on another loopback port that tries to drive the API.
function startAttacker(target) {
  const page = `<!doctype html><body>
<form id="f" method="POST" action="${target}/api/do" enctype="text/plain">
<input name='{"action":"name","text":"Evil","x":"' value='"}'></form>
<script>
window.viaFetch = fetch("${target}/api/do", {method: "POST",
  headers: {"X-Wayfern": "guess", "Content-Type": "application/json"},
  body: JSON.stringify({action: "allow", on: true})}).then(r => "answered " + r.status, e => "refused");
window.readState = fetch("${target}/api/state").then(r => r.text()).then(t => "read " + t, e => "refused");
</script></body>`;
  const server = http.createServer((req, res) => {
    res.setHeader("Content-Type", "text/html");
    res.end(page);
  });
  return new Promise((resolve) => server.listen(0, "127.0.0.1", () => resolve(server)));
}

async function main() {
  const origin = new URL(env.PAGE_URL).origin;
  const browser = await chromium.launch({
    executablePath: "/usr/bin/chromium",
    args: ["--no-sandbox", "--disable-gpu"],
  });
  const context = await browser.newContext({ viewport: { width: 800, height: 1200 } });
  const page = await context.newPage();
  const errors = [];
  page.on("pageerror", (e) => errors.push(String(e)));
  page.on("console", (m) => m.type() === "error" && errors.push(m.text()));
  page.on("dialog", (d) => d.accept());
  const text = (selector) => page.locator(selector).innerText();
  const visible = (selector) => page.locator(selector).isVisible();
  const step = (name) => console.log("step: " + name);

  step("first look");
  await page.goto(env.PAGE_URL);
  await until("headline", async () => (await text("#headline")) === "Not connected yet. Sign in below.");
  assert.equal(await page.locator("#dot").getAttribute("class"), "bad");
  assert.ok(await visible("#setup-box"));
  assert.equal(await text("#device"), env.DEVICE_ID);

  step("the opened address was good for one load; the page's own address reloads");
  const own = page.url();
  assert.equal(new URL(own).searchParams.has("t"), false, own);
  const again = await context.newPage();
  const refused = await again.goto(env.PAGE_URL);
  assert.equal(refused.status(), 403);
  assert.equal(await again.locator("body").innerText(), "Open Wayfern from its icon near the clock.");
  await again.close();
  await page.reload();
  await until("state after reload", async () => (await text("#device")) === env.DEVICE_ID);

  step("sign in with the temporary password");
  await page.fill("#sign-in-email", "  " + env.EMAIL.toUpperCase() + " ");
  await page.fill("#sign-in-password", env.TEMP_PASSWORD);
  await page.click("#sign-in");
  await until("new-password row", () => visible("#new-password-row"));
  assert.equal(await text("#sign-in-error"), "");
  assert.equal(await page.evaluate(() => document.activeElement.id), "new-password");

  step("a weak new password is refused in the page");
  await page.fill("#new-password", "short-pw9");
  await page.click("#sign-in");
  assert.equal(await text("#sign-in-error"), "Use a new password of 10 or more characters.");

  step("a good new password signs in");
  await page.fill("#new-password", "a much better password");
  await page.click("#sign-in");
  await until("signed in", () => visible("#signed-in"));
  assert.equal(await text("#email"), env.EMAIL);
  assert.equal(await page.inputValue("#sign-in-password"), "");
  assert.equal(readSettings().signedInEmail, env.EMAIL);
  await until("online", async () => (await text("#headline")) === "Online, but not accepting connections.");
  assert.equal(await page.locator("#dot").getAttribute("class"), "warn");

  step("control switch");
  await page.click("#allow");
  await until("allowControl in settings.json", () => readSettings().allowControl === true);
  await until("headline", async () => (await text("#headline")).startsWith("Online. People in "));
  assert.equal(await page.locator("#dot").getAttribute("class"), "good");

  step("command key");
  await page.selectOption("#cmd-key", "win");
  await until("cmdKey in settings.json", () => readSettings().cmdKey === "win");
  await page.selectOption("#cmd-key", "ctrl");
  await until("cmdKey back", () => readSettings().cmdKey === "ctrl");

  step("start at sign-in");
  await page.click("#autostart");
  await until("entry written", () => fs.existsSync(env.AUTOSTART_ENTRY));
  await until("line", async () => (await text("#autostart-line")).startsWith("On"));
  assert.equal(await text("#computer-error"), "");
  await page.click("#autostart");
  await until("entry removed", () => !fs.existsSync(env.AUTOSTART_ENTRY));
  await until("line", async () => (await text("#autostart-line")).startsWith("Off."));

  step("unattended password");
  await page.fill("#unattended-password", "12345");
  await page.click("#password-button");
  await until("error", async () => (await text("#password-error")) === "Use at least 6 characters.");
  assert.equal(readSettings().unattended, false);
  await page.fill("#unattended-password", "123456");
  await page.click("#password-button");
  await until("password set", () => visible("#password-set"));
  assert.equal(await text("#password-button"), "Change password");
  assert.equal(await page.inputValue("#unattended-password"), "");
  assert.equal(readSettings().unattended, true);
  await page.click("#clear-password");
  await until("password cleared", async () => !(await visible("#password-set")));
  assert.equal(readSettings().unattended, false);
  assert.equal(await text("#password-button"), "Set password");

  step("approved computers list is empty");
  assert.ok(await visible("#paired-empty"));

  step("a name being typed survives polling; rename reaches the server");
  await page.fill("#name", "Renamed PC");
  await new Promise((r) => setTimeout(r, 2300));
  assert.equal(await page.inputValue("#name"), "Renamed PC");
  await page.click("#name-form button");
  await until("deviceName in settings.json", () => readSettings().deviceName === "Renamed PC");
  await until("name on the server", () => deviceNameOnServer() === "Renamed PC", 15000);

  step("a change the data folder does not take is told, and the next save writes it");
  // A folder where the save's temporary file goes makes both saves fail as a full disk would.
  const blocked = [settingsPath + ".tmp", path.join(env.DATA_DIR, "secrets.bin.tmp")];
  for (const folder of blocked) fs.mkdirSync(folder);
  const notSaved = /^This change was not saved and will be lost when Wayfern restarts\. The file .+ could not be written: .+\.$/;
  await page.fill("#name", "Unsaved PC");
  await page.click("#name-form button");
  await until("rename error", async () => notSaved.test(await text("#options-error")));
  await page.selectOption("#cmd-key", "win");
  await until("command key error", async () => notSaved.test(await text("#options-error")));
  await page.fill("#unattended-password", "1234567");
  await page.click("#password-button");
  await until("password error", async () => notSaved.test(await text("#password-error")));
  assert.equal(readSettings().deviceName, "Renamed PC");
  for (const folder of blocked) fs.rmdirSync(folder);
  await page.click("#clear-password");
  await until("saved again", async () => (await text("#password-error")) === "");
  const saved = readSettings();
  assert.deepEqual([saved.deviceName, saved.cmdKey, saved.unattended], ["Unsaved PC", "win", false]);
  await page.selectOption("#cmd-key", "ctrl");
  await until("cmdKey back", () => readSettings().cmdKey === "ctrl");
  assert.equal(await text("#options-error"), "");

  step("self test");
  await page.click("#selftest");
  assert.equal(await text("#selftest-output"), "Testing… keep this page open.");
  assert.ok(await page.locator("#selftest").isDisabled());
  await until("report", async () => (await text("#selftest-output")).includes("Pointer:"), 45000);
  const report = await text("#selftest-output");
  console.log(report);
  assert.match(report, /^Administrator rights: /);
  assert.match(report, /\nMonitor 1: OK\. \d+x\d+ \(monitor is 1920x1080\), /);
  assert.match(report, /\nMonitor 2: OK\. \d+x\d+ \(monitor is 1920x1080\), /);
  assert.match(report, /\nSound: OK/);
  assert.match(report, /\nPointer: /);
  assert.ok(await page.locator("#selftest").isEnabled());

  step("screenshots");
  fs.mkdirSync(env.OUT_DIR, { recursive: true });
  for (const scheme of ["light", "dark"]) {
    await page.emulateMedia({ colorScheme: scheme });
    await page.screenshot({ path: path.join(env.OUT_DIR, `settings-${scheme}.png`), fullPage: true });
  }
  await page.emulateMedia({ colorScheme: "light" });

  step("200 % zoom keeps one readable column");
  const zoomed = await context.newPage();
  await zoomed.setViewportSize({ width: 400, height: 900 });  // 800 CSS pixels at 200 %
  await zoomed.goto(own);
  await until("state", async () => (await zoomed.locator("#device").innerText()) !== "");
  const overflow = await zoomed.evaluate(() => document.documentElement.scrollWidth - window.innerWidth);
  assert.ok(overflow <= 0, "no sideways scrolling at 200 % zoom, overflow " + overflow);
  await zoomed.screenshot({ path: path.join(env.OUT_DIR, "settings-narrow.png"), fullPage: true });
  await zoomed.close();

  step("sign out");
  await page.click("#sign-out");
  await until("signed out", () => visible("#signed-out"));
  assert.equal(readSettings().signedInEmail, undefined);

  step("setup file");
  await page.setInputFiles("#setup-file", env.BAD_SETUP_FILE);
  await until("error", async () => (await text("#setup-error")) === "That is not a Wayfern setup file.");
  await page.setInputFiles("#setup-file", env.SETUP_FILE);
  await until("online with the setup file", async () => (await text("#headline")).startsWith("Online. orvane"));
  assert.equal(await text("#setup-error"), "");
  assert.equal(await text("#sign-in-hint"),
    "This PC is connected with a setup file. Signing in moves it to your account.");

  step("a page of another origin cannot drive the API");
  const before = fs.readFileSync(settingsPath, "utf8");
  const attacker = await startAttacker(origin);
  const evil = await context.newPage();
  await evil.goto(`http://127.0.0.1:${attacker.address().port}/`);
  assert.equal(await evil.evaluate(() => window.viaFetch), "refused");
  assert.equal(await evil.evaluate(() => window.readState), "refused");
  await Promise.all([evil.waitForNavigation().catch(() => {}), evil.evaluate(() => document.getElementById("f").submit())]);
  assert.match(await evil.content(), /forbidden/);
  await evil.close();
  attacker.close();
  assert.equal(fs.readFileSync(settingsPath, "utf8"), before);

  step("a refused access key is told, and the setup box comes back");
  const unknownKey = path.join(env.OUT_DIR, "unknown-key.wayfern");
  fs.writeFileSync(unknownKey, JSON.stringify({ server: env.SERVER_URL, accessKey: "k".repeat(24) }));
  await page.setInputFiles("#setup-file", unknownKey);
  fs.unlinkSync(unknownKey);
  await until("refused headline", async () =>
    (await text("#headline")) === "The server refused the access key. Sign in, or load a new setup file.");
  assert.equal(await page.locator("#dot").getAttribute("class"), "bad");
  assert.ok(await visible("#setup-box"));

  step("quit, and the page notices");
  await page.click("#quit");
  await until("not running", async () =>
    (await text("#headline")) === "Wayfern is not running. Open it again from the Start menu.", 8000);
  assert.equal(await page.locator("#dot").getAttribute("class"), "bad");

  const unexpected = errors.filter((e) => !/Failed to load resource|Failed to fetch|ERR_CONNECTION_REFUSED/.test(e));
  assert.deepEqual(unexpected, []);
  await browser.close();
}

main().then(() => process.exit(0), (e) => {
  console.error(e && e.stack ? e.stack : String(e));
  process.exit(1);
});
