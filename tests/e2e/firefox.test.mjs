// The viewer in Debian's firefox-esr, driven over WebDriver BiDi: sign-in with the change of the
// temporary password, the list with the computer on line, and admission with the pairing code the
// computer's prompt shows. Firefox here decodes no H.264, so the check ends at admission.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import { System, buildDir, sourceDir, waitFor } from "./lib/system.mjs";
import { clickPrompt } from "./lib/viewer_page.mjs";

const FIREFOX = process.env.WAYFERN_FIREFOX ?? "/usr/bin/firefox-esr";
const require = createRequire(import.meta.url);
const screenshots = join(buildDir, "screenshots");
mkdirSync(screenshots, { recursive: true });

let system;
let firefox;
let page;

before(async () => {
  system = new System({ sound: false });
  await system.start();
  const puppeteer = require(join(sourceDir, "tests/e2e/node_modules/puppeteer-core"));
  firefox = await puppeteer.launch({
    browser: "firefox",
    executablePath: FIREFOX,
    headless: true,
    env: { ...process.env, DISPLAY: "", MOZ_CRASHREPORTER_DISABLE: "1" },
  });
  page = await firefox.newPage();
  await page.setViewport({ width: 1280, height: 800 });
});

after(async () => {
  await firefox?.close().catch(() => undefined);
  await system?.stop();
});

const shown = (selector) => page.$eval(selector, (e) => !e.hidden && e.getClientRects().length > 0);
const text = (selector) => page.$eval(selector, (e) => e.textContent);

test("firefox-esr: sign-in, the list and admission with the pairing code", async () => {
  await page.goto(system.url);
  await page.waitForSelector("#signin:not([hidden])");
  assert.equal(await shown("#new-password-row"), false);
  await page.type("#email", system.email);
  await page.type("#password", system.temporaryPassword);
  await page.click("#signin-form button[type=submit]");
  await page.waitForSelector("#new-password-row:not([hidden])");
  await page.type("#new-password", "a long new password 4");
  await page.click("#signin-form button[type=submit]");
  await page.waitForSelector("#hosts:not([hidden])");
  await waitFor("the computer on line", async () => (await page.$$("#host-list .online")).length > 0);
  await page.screenshot({ path: join(screenshots, "firefox-list.png") });

  await page.click("#host-list li button");
  await page.waitForSelector("#waiting:not([hidden])");
  const logged = await waitFor("the prompt", () => system.agentLog().match(/approval prompt shown for .*, code (\d{3} \d{3})/)?.[1]);
  assert.equal((await text("#code")).trim(), logged);
  assert.equal(await text("#message"), "");
  await page.screenshot({ path: join(screenshots, "firefox-waiting.png") });
  clickPrompt(system, 1);
  await waitFor("the session accepted", () => system.agentLog().includes("host: session accepted for"));
});
