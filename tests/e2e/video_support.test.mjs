// Browsers and the one video the agent sends, H.264: a browser without a decoder is told so
// before it connects; an answer that accepts none of the video ends the session at once with a
// sentence; and a browser on the same computer reads its path as the same network.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { System, waitFor } from "./lib/system.mjs";
import { clickPrompt, connect, firstFrame, signIn } from "./lib/viewer_page.mjs";

const PASSWORD = "a long new password 3";

let system;
let browser;

before(async () => {
  system = new System();
  await system.start();
  browser = await system.browser();
  const context = await browser.newContext();
  await signIn(await context.newPage(), system, { newPassword: PASSWORD });
  await context.close();
});

after(async () => {
  await system?.stop();
});

const logFrom = (mark) => system.agentLog().slice(mark);

// A viewer, signed in, in a browser changed by `script` before the viewer runs. Each is a device
// of its own: the server carries a device's messages to one page only.
async function viewerPage(script) {
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  if (script) await context.addInitScript(script);
  const page = await context.newPage();
  await signIn(page, system, { password: PASSWORD });
  return page;
}

// Connects and approves at the computer; gives the agent log's mark from before the attempt.
async function approved(page) {
  const mark = system.agentLog().length;
  await connect(page);
  await waitFor("the prompt", () => logFrom(mark).includes("approval prompt shown"));
  clickPrompt(system, 1);
  return mark;
}

// Firefox without its OpenH264 plug-in: the receiver lists VP8, VP9 and AV1 only.
function withoutH264Decoder() {
  const real = RTCRtpReceiver.getCapabilities;
  RTCRtpReceiver.getCapabilities = function (kind) {
    const capabilities = real.call(this, kind);
    if (capabilities && kind === "video") capabilities.codecs = capabilities.codecs.filter((c) => !/h264/i.test(c.mimeType));
    return capabilities;
  };
}

// A browser that claims H.264 but answers the offer without it: the agent gets the answer such
// a browser sends, while the page's own connection keeps its real one.
function answeringWithoutH264() {
  const create = RTCPeerConnection.prototype.createAnswer;
  const setLocal = RTCPeerConnection.prototype.setLocalDescription;
  const real = new Map();
  RTCPeerConnection.prototype.createAnswer = async function (...args) {
    const answer = await create.apply(this, args);
    const sdp = answer.sdp.replace(/ H264\/90000/g, " VP8/90000");
    real.set(sdp, answer.sdp);
    return { type: "answer", sdp };
  };
  RTCPeerConnection.prototype.setLocalDescription = function (description) {
    const sdp = description && real.get(description.sdp);
    return setLocal.call(this, sdp ? { type: description.type, sdp } : description);
  };
}

test("a browser that cannot decode H.264 is told so and does not connect", async () => {
  const page = await viewerPage(withoutH264Decoder);
  const mark = system.agentLog().length;
  await connect(page);
  await waitFor("the sentence", async () => (await page.textContent("#message")).includes("cannot decode H.264"));
  assert.match(await page.textContent("#message"), /OpenH264/);
  assert.equal(await page.isHidden("#waiting"), true);
  // Nothing reached the computer: no challenge was asked for, no prompt shown.
  await new Promise((r) => setTimeout(r, 500));
  assert.doesNotMatch(logFrom(mark), /approval prompt|challenge|session/);
  await page.context().close();
});

test("an answer without H.264 ends the session at once, with a sentence on the viewer", async () => {
  const page = await viewerPage(answeringWithoutH264);
  const mark = await approved(page);
  await waitFor("the session accepted", () => logFrom(mark).includes("host: session accepted"));
  const accepted = performance.now();
  await waitFor("the session ended", () => logFrom(mark).includes("host: session ended (unusable answer)"), 5000, 20);
  const ended = performance.now() - accepted;
  await waitFor("the sentence", async () => (await page.textContent("#message")).includes("ended the session"), 5000);
  assert.match(await page.textContent("#message"), /H\.264/);
  assert.equal(await page.isHidden("#session"), true);
  assert.match(logFrom(mark), /answer was not usable: The answer accepts no H\.264 video we offered\./);
  console.log(`session with an unusable answer ended ${ended.toFixed(0)} ms after it was accepted`);
  // At once, not after the 90 seconds it used to take; generous for a loaded machine.
  assert.ok(ended < 10000, `${ended} ms`);
  await page.context().close();
});

test("a browser on the same computer reads its path as the same network", async () => {
  const page = await viewerPage(null);
  const mark = await approved(page);
  await firstFrame(page);
  const path = await waitFor("the path", () => logFrom(mark).match(/host: path (.*)/)?.[1], 10000);
  assert.equal(path, "direct (same network)");
  await page.context().close();
});
