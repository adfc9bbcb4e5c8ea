#!/usr/bin/env node
// Time from clicking "Connect" on the browser viewer (unattended password) to the first decoded
// picture, on loopback, over 10 sessions; prints each run and the median (target: 1.5 s or less).
//
//   node scripts/bench-viewer.mjs [runs]     (needs build/ and viewer/dist, as the e2e tests do)
import { System, waitFor } from "../tests/e2e/lib/system.mjs";
import { agentDo, clickPrompt, connect, firstFrame, signIn } from "../tests/e2e/lib/viewer_page.mjs";

const runs = Number(process.argv[2] ?? 10);
const PASSWORD = "bench unattended 1";
const system = new System();
try {
  await system.start();
  const browser = await system.browser();
  const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
  await signIn(page, system, { newPassword: "bench account password" });
  // Paired once at the computer; every measured session is unattended.
  await connect(page);
  await page.waitForSelector("#waiting:not([hidden])");
  clickPrompt(system, 1);
  await firstFrame(page);
  await endSession(page);
  await agentDo(system, { action: "password", text: PASSWORD });
  await page.fill("#unattended", PASSWORD);

  const times = [];
  for (let i = 0; i < runs; i++) {
    const ms = await page.evaluate(
      () =>
        new Promise((resolve, reject) => {
          const start = performance.now();
          document.querySelector("#host-list li button").click();
          const watch = () => {
            const video = document.querySelector("#stage video");
            if (video && video.videoWidth > 0 && video.readyState >= 2) resolve(performance.now() - start);
            else if (performance.now() - start > 20000) reject(new Error(document.getElementById("message").textContent));
            else setTimeout(watch, 2);
          };
          watch();
        }),
    );
    times.push(ms);
    await endSession(page);
  }
  const sorted = [...times].sort((a, b) => a - b);
  const median = sorted.length % 2 ? sorted[(sorted.length - 1) / 2] : (sorted[sorted.length / 2 - 1] + sorted[sorted.length / 2]) / 2;
  console.log("run  connect -> first decoded frame (ms)");
  times.forEach((ms, i) => console.log(`${String(i + 1).padStart(3)}  ${ms.toFixed(0).padStart(8)}`));
  console.log(`p50  ${median.toFixed(0).padStart(8)}   (min ${sorted[0].toFixed(0)}, max ${sorted.at(-1).toFixed(0)}; target <= 1500)`);
  process.exitCode = median <= 1500 ? 0 : 1;
} finally {
  await system.stop();
}

async function endSession(page) {
  const mark = system.agentLog().length;
  await page.click("#disconnect");
  await waitFor("the session ended on the agent", () => system.agentLog().slice(mark).includes("host: session ended"));
}
