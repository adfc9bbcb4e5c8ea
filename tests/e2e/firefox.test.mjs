// The viewer in Debian's firefox-esr, driven over WebDriver BiDi: sign-in with the change of the
// temporary password, the list with the computer on line, and Connect. Firefox here decodes no
// H.264 (its OpenH264 plug-in is downloaded at run time), so the viewer says what is missing
// before it asks the computer for anything.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { createRequire } from "node:module";
import { System, buildDir, sourceDir, waitFor } from "./lib/system.mjs";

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

test("firefox-esr: sign-in, the list, and what is missing for the picture", async () => {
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
  await waitFor("the sentence", async () => (await text("#message")).includes("cannot decode H.264"));
  assert.match(await text("#message"), /This browser cannot decode H\.264 video.*OpenH264/);
  await page.screenshot({ path: join(screenshots, "firefox-no-h264.png") });
  await new Promise((r) => setTimeout(r, 500));
  assert.equal(system.agentLog().includes("approval prompt shown"), false, "nothing reached the computer");
});
