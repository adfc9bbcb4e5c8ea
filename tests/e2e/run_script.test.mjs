// The one-command demo exactly as a user starts it: ./scripts/run.sh on a computer without a
// display, signing in on the viewer with what it prints, seeing its desktop, and Ctrl-C.
import { test, after } from "node:test";
import assert from "node:assert/strict";
import { spawn, execFileSync } from "node:child_process";
import { existsSync, mkdirSync, readdirSync, readFileSync } from "node:fs";
import { createServer, connect as tcpConnect } from "node:net";
import { join } from "node:path";
import { System, buildDir, sourceDir, waitFor } from "./lib/system.mjs";
import { clickPrompt, connect, firstFrame, near, pixel, signIn } from "./lib/viewer_page.mjs";

const screenshots = join(buildDir, "tests", "screenshots");
mkdirSync(screenshots, { recursive: true });
const system = new System(); // its temporary folder and browser only
after(() => system.stop());

function freePort() {
  return new Promise((resolve) => {
    const server = createServer().listen(0, "127.0.0.1", () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const listening = (port) =>
  new Promise((resolve) => {
    const socket = tcpConnect(port, "127.0.0.1", () => (socket.destroy(), resolve(true)));
    socket.on("error", () => resolve(false));
  });

// Processes still running with this demo's data folder in their environment.
function leftOver(data) {
  const mark = `WAYFERN_DATA=${data}\0`;
  return readdirSync("/proc").filter((pid) => {
    try {
      return /^\d+$/.test(pid) && readFileSync(`/proc/${pid}/environ`, "latin1").includes(mark);
    } catch {
      return false;
    }
  });
}

test("run.sh starts a working system that a person signs in to, and Ctrl-C stops all of it", { skip: !existsSync(join(sourceDir, "build/wayfern")) && "run.sh needs build/ in the source folder" }, async () => {
  const home = system.file("home");
  const data = join(home, "wayfern-data");
  mkdirSync(home, { recursive: true });
  const env = { ...system.env, HOME: home, WAYFERN_DATA: data, XDG_RUNTIME_DIR: system.file("home"), XDG_CONFIG_HOME: join(home, ".config") };
  delete env.DISPLAY;
  delete env.PULSE_SERVER;
  const port = await freePort();
  // Its own process group, as in a terminal, where Ctrl-C reaches the whole foreground group.
  const run = spawn(join(sourceDir, "scripts/run.sh"), ["--no-build", "--port", String(port)], { env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
  let printed = "";
  run.stdout.on("data", (d) => (printed += d));
  run.stderr.on("data", (d) => (printed += d));
  const exited = new Promise((resolve) => run.on("exit", (code, signal) => resolve({ code, signal })));
  try {
    await waitFor("run.sh to say it runs", () => printed.includes("Press Ctrl-C to stop."), 30000);
    const url = printed.match(/Viewer: +(\S+)/)[1];
    const email = printed.match(/Sign in: +(\S+)/)[1];
    const temporaryPassword = printed.match(/Password: +(\S+) \(temporary/)[1];
    const display = printed.match(/Desktop: +(:\d+)/)[1];
    assert.equal(url, `http://127.0.0.1:${port}/`);

    const demo = {
      url,
      email,
      temporaryPassword,
      run: (command, args) => execFileSync(command, args, { env: { ...env, DISPLAY: display }, encoding: "utf8", timeout: 20000 }),
    };
    await waitFor("the agent on line", () => readFileSync(join(data, "Wayfern.log"), "utf8").includes("server: online"), 20000).catch(() => undefined);
    const browser = await system.browser();
    const page = await (await browser.newContext({ viewport: { width: 1280, height: 800 } })).newPage();
    await signIn(page, demo, { newPassword: "my own demo password" });
    await connect(page);
    await page.waitForSelector("#waiting:not([hidden])");
    clickPrompt(demo, 1);
    await page.waitForSelector("#session:not([hidden])");
    await firstFrame(page);
    // The corner of the demo desktop, away from its terminal, shows the desktop's colour.
    const colour = await waitFor("the demo desktop's colour", async () => {
      const c = await pixel(page, 0, 0.97, 0.97);
      return near(c, [0x2e, 0x5e, 0x7e]) ? c : null;
    }, 20000, 200);
    assert.ok(colour);
    await page.screenshot({ path: join(screenshots, "run-demo-session.png") });
    assert.ok(leftOver(data).length >= 5, "the processes run.sh started are seen");
  } finally {
    if (run.exitCode === null) process.kill(-run.pid, "SIGINT");
  }
  const { code } = await exited;
  assert.equal(code, 0, printed);
  assert.match(printed, /run.sh: stopping/);
  await waitFor("every process run.sh started to end", () => leftOver(data).length === 0, 5000);
  assert.equal(await listening(port), false);
});
