// A whole Wayfern system on this computer for browser tests: Xvfb with RandR monitors, a private
// PulseAudio with a null sink, wayfern-server serving the viewer, an account, the agent joined
// to it, and headless Chromium. Everything lives in one temporary folder and is stopped by stop().
import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, writeFileSync, existsSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { join, resolve } from "node:path";
import { createRequire } from "node:module";

const require = createRequire(import.meta.url);
const here = new URL(".", import.meta.url).pathname;
export const sourceDir = process.env.WAYFERN_SOURCE_DIR ?? resolve(here, "../../..");
export const buildDir = process.env.WAYFERN_BUILD_DIR ?? join(sourceDir, "build");

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function waitFor(what, check, ms = 30000, every = 100) {
  const deadline = Date.now() + ms;
  for (;;) {
    const value = await check();
    if (value) return value;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

function readOr(path, fallback = "") {
  try {
    return readFileSync(path, "utf8");
  } catch {
    return fallback;
  }
}

export class System {
  constructor({ monitors = [[1280, 720]], layout = "us", sound = true } = {}) {
    this.dir = mkdtempSync(join(tmpdir(), "wayfern-e2e-"));
    this.monitors = monitors;
    this.layout = layout;
    this.sound = sound;
    this.children = [];
    this.env = { ...process.env };
    delete this.env.DISPLAY;
    delete this.env.PULSE_SERVER;
  }

  file(name) {
    return join(this.dir, name);
  }

  spawn(name, command, args, env = this.env) {
    const out = this.file(`${name}.log`);
    const child = spawn(command, args, {
      env,
      stdio: ["ignore", "pipe", "pipe"],
    });
    const chunks = [];
    child.stdout.on("data", (d) => chunks.push(d));
    child.stderr.on("data", (d) => chunks.push(d));
    child.logText = () => Buffer.concat(chunks).toString("utf8");
    child.on("exit", () => writeFileSync(out, child.logText()));
    this.children.push(child);
    return child;
  }

  run(command, args, env = this.env) {
    return execFileSync(command, args, { env, encoding: "utf8", stdio: ["ignore", "pipe", "pipe"], timeout: 20000 });
  }

  async start() {
    await this.startX();
    if (this.sound) await this.startPulse();
    await this.startServer();
    await this.startAgent();
  }

  async startX() {
    const width = this.monitors.reduce((w, [mw]) => w + mw, 0);
    const height = Math.max(...this.monitors.map(([, h]) => h));
    const xvfb = this.spawn("xvfb", "Xvfb", ["-displayfd", "1", "-screen", "0", `${width}x${height}x24`, "-noreset", "-nolisten", "tcp", "+extension", "RANDR"]);
    const number = await waitFor("Xvfb", () => xvfb.logText().match(/^(\d+)\s*$/m)?.[1], 10000, 20);
    this.env.DISPLAY = `:${number}`;
    if (this.monitors.length > 1) {
      let x = 0;
      this.monitors.forEach(([w, h], i) => {
        this.run("xrandr", ["--setmonitor", `WF-${i}`, `${w}/${w}x${h}/${h}+${x}+0`, i === 0 ? "screen" : "none"]);
        x += w;
      });
    }
    this.run("setxkbmap", [this.layout]);
  }

  async startPulse() {
    const runtime = this.file("pulse");
    mkdirSync(runtime, { mode: 0o700 });
    const socket = join(runtime, "native");
    const env = { ...this.env, HOME: runtime, XDG_RUNTIME_DIR: runtime, PULSE_RUNTIME_PATH: runtime, PULSE_STATE_PATH: runtime };
    this.spawn("pulse", "pulseaudio", [
      "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no", "--log-target=stderr",
      "-L", `module-native-protocol-unix auth-anonymous=1 socket=${socket}`,
      "-L", "module-null-sink sink_name=e2e_sink rate=48000 channels=2",
    ], env);
    this.env.PULSE_SERVER = `unix:${socket}`;
    await waitFor("PulseAudio", () => {
      try {
        this.run("pactl", ["info"]);
        return true;
      } catch {
        return false;
      }
    }, 10000);
  }

  admin(...args) {
    return this.run(join(buildDir, "wayfern-server"), [...args, "--config", this.file("server.json")]);
  }

  async startServer() {
    writeFileSync(
      this.file("server.json"),
      JSON.stringify({ address: "127.0.0.1", port: 0, database: "server.db", viewer: join(sourceDir, "viewer/dist") }),
    );
    const server = this.spawn("server", join(buildDir, "wayfern-server"), ["serve", "--config", this.file("server.json")]);
    const port = await waitFor("wayfern-server", () => server.logText().match(/server: listening on [^\n]*:(\d+)\r?\n/)?.[1], 10000, 20);
    this.port = Number(port);
    this.url = `http://127.0.0.1:${this.port}/`;
    this.email = "ann@example.org";
    const created = this.admin("create-account", "--email", this.email, "--name", "Ann's office");
    this.temporaryPassword = created.trim().split("\n").at(-1);
    this.admin("create-access-key", "--server", `ws://127.0.0.1:${this.port}/ws`, "--account", this.email, "--out", this.file("agent.wayfern"));
  }

  async startAgent() {
    const data = this.file("agent-data");
    this.agentData = data;
    // Viewers may connect: the switch a user turns on in the settings page.
    mkdirSync(data, { mode: 0o700 });
    writeFileSync(join(data, "settings.json"), JSON.stringify({ allowControl: true }));
    this.agentEnv = {
      ...this.env,
      WAYFERN_DATA: data,
      WAYFERN_KEY_FILE: this.file("agent-key/secrets.key"),
      XDG_RUNTIME_DIR: this.dir,
      XDG_CONFIG_HOME: this.file("agent-config"),
    };
    this.agent = this.spawn("agent", join(buildDir, "wayfern"), ["--background", this.file("agent.wayfern")], this.agentEnv);
    await waitFor("the agent on line", () => this.agentLog().includes("server: online"), 20000);
  }

  // Ends the agent as a crash or a power cut would, and starts it again as the computer comes back.
  async killAgent() {
    const agent = this.agent;
    if (agent.exitCode === null && agent.signalCode === null) {
      const exited = new Promise((r) => agent.once("exit", r));
      agent.kill("SIGKILL");
      await exited;
    }
  }

  async restartAgent() {
    await this.killAgent();
    const online = () => this.agentLog().split("server: online").length;
    const before = online();
    this.agent = this.spawn("agent", join(buildDir, "wayfern"), ["--background", this.file("agent.wayfern")], this.agentEnv);
    // The log may start afresh or go on.
    await waitFor("the agent on line again", () => online() !== before && online() > 1, 20000);
  }

  agentLog() {
    return readOr(join(this.agentData, "Wayfern.log"));
  }

  async browser() {
    const { chromium } = require(join(sourceDir, "tests/e2e/node_modules/playwright-core"));
    this.chromium = await chromium.launch({
      executablePath: process.env.WAYFERN_CHROMIUM ?? "/usr/bin/chromium",
      args: ["--disable-gpu", "--no-first-run", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--autoplay-policy=no-user-gesture-required"],
    });
    return this.chromium;
  }

  async stop() {
    await this.chromium?.close().catch(() => undefined);
    for (const child of [...this.children].reverse()) {
      if (child.exitCode === null) child.kill("SIGTERM");
    }
    await sleep(300);
    for (const child of this.children) if (child.exitCode === null) child.kill("SIGKILL");
    if (!process.env.WAYFERN_KEEP_E2E && existsSync(this.dir)) rmSync(this.dir, { recursive: true, force: true });
  }
}
