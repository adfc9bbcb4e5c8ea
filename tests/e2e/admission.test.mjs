// Admission and the session's side channels as a user meets them: clipboard both ways, sound,
// a second viewer while a prompt is showing, the unattended password and its lock-out, and the
// end of the session when the viewer's tab closes. One system serves the whole file, in order.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { System, buildDir, waitFor } from "./lib/system.mjs";
import { agentDo, clickPrompt, connect, firstFrame, signIn } from "./lib/viewer_page.mjs";

const screenshots = join(buildDir, "tests", "screenshots");
mkdirSync(screenshots, { recursive: true });

const NEW_PASSWORD = "a long new password 2";
const UNATTENDED = "open sesame 42";

let system;
let browser;
let first; // the viewer device that gets paired
let page;

before(async () => {
  system = new System();
  await system.start();
  browser = await system.browser();
  first = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  page = await first.newPage();
  await signIn(page, system, { newPassword: NEW_PASSWORD });
  await page.screenshot({ path: join(screenshots, "admission-hosts.png") });
});

after(async () => {
  await system?.stop();
});

const message = (p) => p.textContent("#message");
const sentence = (p, text) => waitFor(`"${text}" on the viewer`, async () => (await message(p)).includes(text));
// The agent's log from a mark on, so that each step reads only what it caused.
const logFrom = (mark) => system.agentLog().slice(mark);

async function disconnect(p) {
  const mark = system.agentLog().length;
  await p.click("#disconnect");
  await waitFor("the session ended on the agent", () => logFrom(mark).includes("host: session ended"));
}

function xclip(...args) {
  return system.run("xclip", ["-selection", "clipboard", ...args]);
}

// Copies a text on the agent's display; xclip stays in the foreground to serve it until killed.
function copyOnAgent(text) {
  writeFileSync(system.file("copied.txt"), text);
  return system.spawn("xclip-in", "xclip", ["-quiet", "-selection", "clipboard", "-i", system.file("copied.txt")]);
}

test("approved at the computer: clipboard both ways, also a text over one message", async () => {
  await connect(page);
  await page.waitForSelector("#waiting:not([hidden])");
  await waitFor("the prompt", () => system.agentLog().includes("approval prompt shown"));
  clickPrompt(system, 1);
  await page.waitForSelector("#session:not([hidden])");
  await firstFrame(page);
  await page.click("#clipboard-toggle");

  const large = "Wayfern clipboard ✓ ".repeat(15000); // about 330 KB in UTF-8: several parts
  for (const [what, text] of [["short", "copied on the agent: Grüße 42"], ["large", large]]) {
    const child = copyOnAgent(text);
    await waitFor(`the ${what} text in the viewer`, async () => (await page.inputValue("#clip-in")) === text, 15000, 200);
    child.kill();
  }
  for (const [what, text] of [["short", "pasted in the viewer: ½ & <b>"], ["large", large.replaceAll("✓", "✔")]]) {
    await page.fill("#clip-out", text);
    await waitFor(`the ${what} text on the agent`, () => {
      try {
        return xclip("-o") === text;
      } catch {
        return false;
      }
    }, 15000, 200);
  }
});

test("a tone played at the computer is decoded by the viewer at about its frequency", async () => {
  await page.click("#sound");
  system.run("sox", ["-n", "-r", "48000", "-c", "2", "-t", "wav", system.file("tone.wav"), "synth", "4", "sine", "440", "vol", "0.5"]);
  const player = system.spawn("paplay", "paplay", ["--device=e2e_sink", system.file("tone.wav")]);
  const hertz = await waitFor("the tone in the decoded sound", async () => {
    const sound = await page.evaluate(() => window.wayfernSound());
    if (!sound || sound.decoded < 48000) return null;
    // The last quarter second: count upward zero crossings of a loud enough signal.
    const tail = sound.recent.slice(-12000);
    if (Math.max(...tail.map(Math.abs)) < 0.1) return null;
    let ups = 0;
    for (let i = 1; i < tail.length; i++) if (tail[i - 1] < 0 && tail[i] >= 0) ups++;
    return ups * 4;
  }, 15000, 250);
  player.kill();
  assert.ok(Math.abs(hertz - 440) <= 20, `heard ${hertz} Hz`);
  await disconnect(page);
});

test("a second viewer is refused as busy while the first one's prompt is showing", async () => {
  const second = await browser.newContext();
  const other = await second.newPage();
  await signIn(other, system, { password: NEW_PASSWORD });
  const mark = system.agentLog().length;
  await connect(page);
  await page.waitForSelector("#waiting:not([hidden])");
  await waitFor("the prompt", () => logFrom(mark).includes("approval prompt shown"));
  await connect(other);
  await sentence(other, "That computer is busy with another request. Try again in a moment.");
  clickPrompt(system, 0);
  await sentence(page, "The person at that computer declined the request.");
  await second.close();
});

test("the unattended password: a wrong one is refused, the right one admits without a prompt", async () => {
  assert.equal((await agentDo(system, { action: "password", text: UNATTENDED })).error ?? "", "");
  const mark = system.agentLog().length;
  await connect(page, "not the password");
  await sentence(page, "Wrong password.");
  await connect(page, UNATTENDED);
  await page.waitForSelector("#session:not([hidden])");
  await firstFrame(page);
  assert.match(logFrom(mark), /host: session accepted for/);
  assert.doesNotMatch(logFrom(mark), /approval prompt shown/);
});

test("closing the viewer's tab ends the session on the agent", async (t) => {
  // Closed by the person (the page's unload handler runs), or gone at once as in a crash.
  for (const [how, runBeforeUnload] of [["closed", true], ["gone", false]]) {
    await t.test(how, async () => {
      if (await page.isHidden("#session")) {
        await connect(page, UNATTENDED);
        await firstFrame(page);
      }
      const mark = system.agentLog().length;
      await page.close({ runBeforeUnload });
      await waitFor("the session ended on the agent", () => /host: session ended \((viewer left|connection lost)\)/.test(logFrom(mark)), 60000);
      page = await first.newPage();
      await page.goto(system.url);
      await page.waitForSelector("#hosts:not([hidden])");
      await waitFor("the computer on line", async () => (await page.locator("#host-list .online").count()) > 0);
    });
  }
});

test("five wrong passwords lock the viewer out, then even the right one is refused", async () => {
  for (let i = 1; i <= 5; i++) {
    await page.fill("#unattended", "");
    const mark = system.agentLog().length;
    await connect(page, `wrong ${i}`);
    await waitFor(`wrong try ${i} counted`, () => logFrom(mark).includes(`(${i} of 5)`));
    await sentence(page, "Wrong password.");
  }
  await connect(page, UNATTENDED);
  await sentence(page, "Too many wrong passwords.");
  assert.equal(await page.isHidden("#session"), true);
});
