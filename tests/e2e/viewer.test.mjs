// The whole system as a user meets it: the viewer in headless Chromium signs in, sees the agent's
// computer on line, is admitted (pairing code approved at the computer, or the unattended
// password) and controls the desktop.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import { join } from "node:path";
import { System, buildDir, waitFor } from "./lib/system.mjs";
import { clickPrompt, near, pixel } from "./lib/viewer_page.mjs";

const screenshots = join(buildDir, "tests", "screenshots");
mkdirSync(screenshots, { recursive: true });

const NEW_PASSWORD = "a long new password 1";
const MONITORS = [[800, 600], [640, 480], [640, 480]];

let system;
let browser;

before(async () => {
  system = new System({ monitors: MONITORS });
  await system.start();
  system.run("xsetroot", ["-solid", "#3366cc"]);
  browser = await system.browser();
});

after(async () => {
  await system?.stop();
});

async function signIn(page) {
  await page.goto(system.url);
  await page.fill("#email", ` ${system.email.toUpperCase()} `);
  await page.fill("#password", system.temporaryPassword);
  await page.click("#signin-form button[type=submit]");
  await page.waitForSelector("#new-password-row:not([hidden])");
  await page.fill("#new-password", "short");
  await page.click("#signin-form button[type=submit]");
  await waitFor("the weak password refused", async () => (await page.textContent("#message")).length > 0);
  await page.fill("#new-password", NEW_PASSWORD);
  await page.click("#signin-form button[type=submit]");
  await page.waitForSelector("#hosts:not([hidden])");
}


test("sign in, see the computer, connect with the pairing code and see its desktop", async () => {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  const page = await context.newPage();
  await signIn(page);
  const entry = page.locator("#host-list li", { hasText: "Wayfern" }).or(page.locator("#host-list li").first());
  await waitFor("the computer on line", async () => (await page.locator("#host-list .online").count()) > 0);
  await page.screenshot({ path: join(screenshots, "viewer-hosts.png") });
  await entry.locator("button").click();

  await page.waitForSelector("#waiting:not([hidden])");
  const shown = (await page.textContent("#code")).trim();
  const logged = await waitFor("the prompt", () => system.agentLog().match(/approval prompt shown for .*, code (\d{3} \d{3})/)?.[1]);
  assert.equal(shown, logged);
  clickPrompt(system, 1);

  await page.waitForSelector("#session:not([hidden])");
  const colour = await waitFor("the desktop's colour in the picture", async () => {
    const c = await pixel(page, 0, 0.5, 0.5);
    return near(c, [0x33, 0x66, 0xcc]) ? c : null;
  }, 20000, 200);
  assert.ok(colour);
  await page.screenshot({ path: join(screenshots, "viewer-session.png") });
  await context.close();
});
