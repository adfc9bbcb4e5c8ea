// What a person does on the viewer page and at the agent's computer, for the browser tests.
import { waitFor } from "./system.mjs";

// Signs in on the viewer; with a new password, the temporary one is changed on the way.
export async function signIn(page, system, { password = system.temporaryPassword, newPassword = "" } = {}) {
  await page.goto(system.url);
  await page.fill("#email", system.email);
  await page.fill("#password", password);
  await page.click("#signin-form button[type=submit]");
  if (newPassword) {
    await page.waitForSelector("#new-password-row:not([hidden])");
    await page.fill("#new-password", newPassword);
    await page.click("#signin-form button[type=submit]");
  }
  await page.waitForSelector("#hosts:not([hidden])");
  await waitFor("the computer on line", async () => (await page.locator("#host-list .online").count()) > 0);
}

// Clicks "Connect" of the first computer, with an unattended password or none (the person asked).
export async function connect(page, password = "") {
  await page.fill("#unattended", password);
  await page.locator("#host-list li").first().locator("button").click();
}

// Clicks a button of the approval prompt on the agent's X display (0: the last, "No").
export function clickPrompt(system, fromRight) {
  const id = system.run("xdotool", ["search", "--sync", "--onlyvisible", "--name", "^Wayfern$"]).trim().split("\n")[0];
  const geometry = Object.fromEntries(
    system.run("xdotool", ["getwindowgeometry", "--shell", id]).trim().split("\n").map((l) => l.split("=")),
  );
  const [margin, width, height, gap] = [16, 96, 32, 8];
  const x = Number(geometry.WIDTH) - margin - width / 2 - fromRight * (width + gap);
  const y = Number(geometry.HEIGHT) - margin - height / 2;
  // Relative to the window: a window manager's frame moves it away from where it asked to be.
  system.run("xdotool", ["mousemove", "--sync", "--window", id, String(x), String(y), "click", "1"]);
}

// The colour of a decoded pixel of the display's video, at fractions of its picture.
export async function pixel(page, display, fx, fy) {
  return page.evaluate(
    ([display, fx, fy]) => {
      const video = document.querySelector(`#stage video[data-display="${display}"]`);
      if (!video || video.videoWidth === 0) return null;
      const canvas = document.createElement("canvas");
      canvas.width = video.videoWidth;
      canvas.height = video.videoHeight;
      const context = canvas.getContext("2d");
      context.drawImage(video, 0, 0);
      const data = context.getImageData(Math.floor(fx * (video.videoWidth - 1)), Math.floor(fy * (video.videoHeight - 1)), 1, 1).data;
      return [data[0], data[1], data[2]];
    },
    [display, fx, fy],
  );
}

export const near = (a, b, tolerance = 24) => a && a.every((v, i) => Math.abs(v - b[i]) <= tolerance);

// Resolves once the first display's video has shown a decoded picture.
export async function firstFrame(page, ms = 20000) {
  await page.waitForFunction(() => {
    const video = document.querySelector("#stage video");
    return video && video.videoWidth > 0 && video.readyState >= 2;
  }, null, { timeout: ms, polling: 20 });
}

// An action of the agent's own settings API on loopback (its token is in running.json).
export async function agentDo(system, action) {
  const { readFileSync } = await import("node:fs");
  const { port, token } = JSON.parse(readFileSync(`${system.agentData}/running.json`, "utf8"));
  const answer = await fetch(`http://127.0.0.1:${port}/api/do`, {
    method: "POST",
    headers: { "X-Wayfern": token, "Content-Type": "application/json" },
    body: JSON.stringify(action),
  });
  if (!answer.ok) throw new Error(`the agent refused ${action.action}: ${answer.status}`);
  return answer.json();
}
