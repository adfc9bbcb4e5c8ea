// The viewer's states as a person meets them, one at a time with its own sentence: sign-in, the
// list with the computer on and off line, waiting with the code, an abandoned prompt, the
// session with its toolbar and status line, "Reconnecting…" when the media goes quiet, getting a
// session back by itself, and each ending. Every state is saved as a picture in light, dark,
// narrow and at 200 % zoom (build/screenshots/) for a person to look at. One system serves the
// file, in order.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { System, buildDir, sleep, waitFor } from "./lib/system.mjs";
import { agentDo, clickPrompt, connect, firstFrame, signIn } from "./lib/viewer_page.mjs";

const screenshots = join(buildDir, "screenshots");
mkdirSync(screenshots, { recursive: true });

const NEW_PASSWORD = "a long new password 3";
const UNATTENDED = "open sesame 43";
const NAME = "Studio PC";

let system;
let browser;
let context;
let page;

before(async () => {
  system = new System({ sound: false });
  await system.start();
  system.run("xsetroot", ["-solid", "#3366cc"]);
  await agentDo(system, { action: "name", text: NAME });
  browser = await system.browser();
  context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  page = await context.newPage();
});

after(async () => {
  await system?.stop();
});

// The page as it is now in light, dark, a narrow window, and at 200 % zoom of a 1280 × 800
// window (the same layout as a 640 × 400 one).
async function shoot(p, name) {
  await p.screenshot({ path: join(screenshots, `${name}-light.png`) });
  await p.emulateMedia({ colorScheme: "dark" });
  await p.screenshot({ path: join(screenshots, `${name}-dark.png`) });
  await p.emulateMedia({ colorScheme: "light" });
  const size = p.viewportSize();
  await p.setViewportSize({ width: 360, height: 740 });
  await p.screenshot({ path: join(screenshots, `${name}-narrow.png`) });
  await p.setViewportSize({ width: 640, height: 400 });
  await p.screenshot({ path: join(screenshots, `${name}-zoom200.png`), fullPage: true });
  await p.setViewportSize(size);
}

const message = (p = page) => p.textContent("#message");
const sentence = (text, p = page) =>
  waitFor(`"${text}" on the viewer`, async () => (await message(p)) === text, 30000);
const logFrom = (mark) => system.agentLog().slice(mark);
const visible = (selector, p = page) => p.locator(selector).isVisible();
const promptGone = () =>
  waitFor("the prompt gone from the computer's screen", () => {
    try {
      system.run("xdotool", ["search", "--onlyvisible", "--name", "^Wayfern$"]);
      return false;
    } catch {
      return true;
    }
  });

async function admitByPerson() {
  const mark = system.agentLog().length;
  await connect(page);
  await page.waitForSelector("#waiting:not([hidden])");
  await waitFor("the prompt", () => logFrom(mark).includes("approval prompt shown"));
  clickPrompt(system, 1);
  await page.waitForSelector("#session:not([hidden])");
  await firstFrame(page);
}

async function admitByPassword() {
  await connect(page, UNATTENDED);
  await page.waitForSelector("#session:not([hidden])");
  await firstFrame(page);
}

test("sign-in: the new password field shows only once the server asks for it", async () => {
  await page.goto(system.url);
  await page.waitForSelector("#signin:not([hidden])");
  assert.equal(await visible("#new-password-row"), false);
  assert.equal(await visible("#new-password"), false);
  await shoot(page, "signin");
  await page.fill("#email", system.email);
  await page.fill("#password", system.temporaryPassword);
  await page.click("#signin-form button[type=submit]");
  await page.waitForSelector("#new-password-row:not([hidden])");
  assert.equal(await visible("#new-password"), true);
  await shoot(page, "signin-new-password");
  await page.fill("#new-password", NEW_PASSWORD);
  await page.click("#signin-form button[type=submit]");
  await page.waitForSelector("#hosts:not([hidden])");
  // Only a computer signed in to the account stays in its list while off line.
  const online = () => system.agentLog().split("server: online").length;
  const before = online();
  assert.equal((await agentDo(system, { action: "signIn", email: system.email, password: NEW_PASSWORD })).error ?? "", "");
  await waitFor("the agent on line in the account", () => online() > before, 20000);
  await waitFor("the computer on line", async () => (await page.locator("#host-list .online").count()) > 0);
  assert.equal(await message(), "");
  await shoot(page, "list-online");
});

test("waiting shows the code alone; after Cancel the next attempt says the old prompt is still up", async () => {
  const mark = system.agentLog().length;
  await connect(page);
  await page.waitForSelector("#waiting:not([hidden])");
  await waitFor("the prompt", () => logFrom(mark).includes("approval prompt shown"));
  assert.equal(await message(), "", "no sentence of an earlier state above the code");
  assert.match(await page.textContent("#code"), /^\d{3} \d{3}$/);
  await shoot(page, "waiting");

  await page.click("#cancel");
  await sentence(`You cancelled the request. It stays on the screen of ${NAME} until someone answers it or it times out.`);
  await shoot(page, "ended-cancelled");
  await connect(page);
  await waitFor("the own-prompt sentence", async () => (await message()).startsWith(`Your earlier request is still on the screen of ${NAME}. Try again once it is answered there or has timed out (in `));
  assert.equal(await visible("#waiting"), false);
  await shoot(page, "ended-own-prompt");
  clickPrompt(system, 0); // the person says No to the abandoned request: nothing reaches the viewer
  await promptGone();
});

test("the session: toolbar, status line, fit or 1:1, and the person's No or own Disconnect as endings", async () => {
  await connect(page);
  await page.waitForSelector("#waiting:not([hidden])");
  clickPrompt(system, 0);
  await sentence("The person at that computer declined the request.");
  await shoot(page, "ended-declined");
  await promptGone();

  await admitByPerson();
  for (const control of ["#display", "#side-by-side", "#scale", "#fullscreen", "#sound", "#clipboard-toggle", "#disconnect"]) {
    assert.equal(await visible(control), true, control);
  }
  const stats = await waitFor("the status line", async () => {
    const text = await page.textContent("#stats");
    return /^\S.* · \d+ fps · [\d.]+ (kbit|Mbit)\/s · \d+ ms round trip$/.test(text) ? text : null;
  });
  assert.ok(stats);
  assert.equal(await message(), "");
  await shoot(page, "session");
  // The whole picture stays in the window, however small, with the toolbar above it.
  for (const [width, height] of [[1280, 800], [360, 740], [640, 400], [300, 440]]) {
    await page.setViewportSize({ width, height });
    const [toolbar, stage] = await page.evaluate(() =>
      ["#disconnect", "#stage"].map((s) => document.querySelector(s).getBoundingClientRect().toJSON()),
    );
    assert.ok(stage.bottom <= height && stage.height >= 100, `${width}x${height}: stage ${JSON.stringify(stage)}`);
    assert.ok(toolbar.bottom <= stage.top, `${width}x${height}: the toolbar above the picture`);
  }
  await page.setViewportSize({ width: 1280, height: 800 });
  // The shown width against the picture's own, in CSS pixels.
  const ratio = () =>
    page.locator("#stage video").first().evaluate((v) => (v.getBoundingClientRect().width * devicePixelRatio) / v.videoWidth);
  assert.ok((await ratio()) < 1, `fitted to the window: ${await ratio()}`);
  await page.click("#scale");
  await waitFor("the picture pixel for pixel", async () => Math.abs((await ratio()) - 1) < 0.01, 5000).catch(async (e) => {
    throw new Error(`${e.message}: ${await ratio()}`);
  });
  await page.click("#scale");
  await page.click("#clipboard-toggle");
  assert.equal(await visible("#clip-out"), true);
  await page.click("#clipboard-toggle");

  const mark = system.agentLog().length;
  await page.click("#disconnect");
  await sentence("You ended the session.");
  await waitFor("the session ended on the agent", () => logFrom(mark).includes("host: session ended (viewer left)"));
  await shoot(page, "ended-by-viewer");
});

test("quiet media shows Reconnecting within 2 s; a session the person approved goes back to the list, and a late bye changes nothing", async (t) => {
  await admitByPerson();
  await waitFor("the status line", async () => (await page.textContent("#stats")) !== "");
  const stoppedAt = Date.now();
  system.agent.kill("SIGSTOP");
  try {
    await page.waitForSelector("#link-note:not([hidden])", { timeout: 5000 });
    const after = Date.now() - stoppedAt;
    t.diagnostic(`"Reconnecting…" ${after} ms after the agent stopped`);
    assert.ok(after <= 2000, `"Reconnecting…" after ${after} ms`);
    assert.match(await page.textContent("#link-note"), /^Reconnecting… The picture is frozen/);
    assert.equal(await visible("#session"), true);
    await shoot(page, "reconnecting");
    await sentence(`The connection to ${NAME} was lost.`);
    assert.equal(await visible("#hosts"), true);
  } finally {
    system.agent.kill("SIGCONT");
  }
  const mark = system.agentLog().length;
  await waitFor("the agent's end of the lost session", () => logFrom(mark).includes("host: session ended"), 40000);
  await sleep(1500); // room for its "bye" to arrive
  assert.equal(await message(), `The connection to ${NAME} was lost.`);
  await shoot(page, "ended-lost");
});

test("a session opened with the password comes back by itself when the computer does; the list shows it off line meanwhile", async (t) => {
  assert.equal((await agentDo(system, { action: "password", text: UNATTENDED })).error ?? "", "");
  await waitFor("the computer on line", async () => (await page.locator("#host-list .online").count()) > 0, 40000);
  // Another browser's list (a second tab of this one would be the same device, and the server
  // keeps one link a device).
  const second = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const other = await second.newPage();
  await signIn(other, system, { password: NEW_PASSWORD });
  await admitByPassword();

  await system.killAgent();
  await page.waitForSelector("#link-note:not([hidden])", { timeout: 5000 });
  const offline = other.locator("#host-list li.offline", { hasText: NAME });
  await waitFor("the computer greyed in the list", async () => (await offline.count()) === 1, 15000);
  assert.match(await offline.textContent(), /Off line · seen (just now|1 minute ago)/);
  assert.equal(await offline.locator("button").isDisabled(), true);
  await shoot(other, "list-offline");
  await second.close();

  const mark = system.agentLog().length;
  await system.restartAgent();
  const backAt = Date.now();
  await waitFor("the session back", async () => (await page.locator("#link-note").isHidden()) && (await visible("#session")), 60000, 200);
  await firstFrame(page);
  t.diagnostic(`the picture back ${Date.now() - backAt} ms after the agent was on line again`);
  assert.equal(await message(), "");
  assert.match(logFrom(mark), /host: session accepted for/);
  assert.doesNotMatch(logFrom(mark), /approval prompt shown/);
});

test("the computer ending the session says so", async () => {
  if (!(await visible("#session"))) await admitByPassword();
  await agentDo(system, { action: "disconnect" });
  await sentence(`${NAME} ended the session.`);
  await shoot(page, "ended-by-computer");
});
