// Keyboard and pointer through the whole chain: real key and mouse events in the viewer's picture
// reach the agent's X display. Typed text is read back from an xterm whose shell appends every
// byte to a file; clicks are checked against where the X pointer ends up, buttons and wheel
// against what xev receives.
import { test, before, after } from "node:test";
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { System, buildDir, waitFor, sleep } from "./lib/system.mjs";
import { signIn, connect, clickPrompt } from "./lib/viewer_page.mjs";

const screenshots = join(buildDir, "tests", "screenshots");
mkdirSync(screenshots, { recursive: true });

const MONITORS = [[800, 600], [640, 480], [640, 480]];

// What each key of a layout types, unshifted and with Shift, by KeyboardEvent.code.
const LETTERS = [..."abcdefghijklmnopqrstuvwxyz"].map((c) => [`Key${c.toUpperCase()}`, c, c.toUpperCase()]);
const LAYOUTS = {
  us: [
    ...LETTERS,
    ..."1234567890".split("").map((d, i) => [`Digit${d}`, d, "!@#$%^&*()"[i]]),
    ["Minus", "-", "_"], ["Equal", "=", "+"], ["BracketLeft", "[", "{"], ["BracketRight", "]", "}"],
    ["Backslash", "\\", "|"], ["Semicolon", ";", ":"], ["Quote", "'", '"'], ["Comma", ",", "<"],
    ["Period", ".", ">"], ["Slash", "/", "?"], ["Backquote", "`", "~"], ["Space", " ", " "],
  ],
  de: [
    ...LETTERS.map(([code, c, C]) => (c === "y" ? ["KeyZ", c, C] : c === "z" ? ["KeyY", c, C] : [code, c, C])),
    ..."1234567890".split("").map((d, i) => [`Digit${d}`, d, '!"§$%&/()='[i]]),
    ["Minus", "ß", "?"], ["BracketLeft", "ü", "Ü"], ["BracketRight", "+", "*"], ["Backslash", "#", "'"],
    ["Semicolon", "ö", "Ö"], ["Quote", "ä", "Ä"], ["Comma", ",", ";"], ["Period", ".", ":"],
    ["Slash", "-", "_"], ["IntlBackslash", "<", ">"], ["Space", " ", " "],
  ],
};

function keyFor(layout, char) {
  for (const [code, plain, shifted] of LAYOUTS[layout]) {
    if (char === plain) return { code, shift: false };
    if (char === shifted) return { code, shift: true };
  }
  throw new Error(`no key types ${char} on ${layout}`);
}

// CDP modifier bits.
const ALT = 1, CTRL = 2, META = 4, SHIFT = 8;

let system;
let browser;
let page;
let cdp;
let xterm;
const typed = () => readFileSync(system.file("typed"), "latin1");

async function keyEvent(type, code, key, modifiers, text) {
  await cdp.send("Input.dispatchKeyEvent", {
    type: type === "down" && text ? "keyDown" : type === "down" ? "rawKeyDown" : "keyUp",
    code, key, modifiers, ...(text ? { text, unmodifiedText: text } : {}),
  });
}

// One key with the layout's own code, key and text, Shift and Control pressed around it as
// separate keys as a person does.
async function press(code, key, { shift = false, ctrl = false, text = key.length === 1 ? key : "" } = {}) {
  let mods = 0;
  if (ctrl) await keyEvent("down", "ControlLeft", "Control", (mods |= CTRL));
  if (shift) await keyEvent("down", "ShiftLeft", "Shift", (mods |= SHIFT));
  await keyEvent("down", code, key, mods, ctrl ? "" : text);
  await keyEvent("up", code, key, mods);
  if (shift) await keyEvent("up", "ShiftLeft", "Shift", (mods &= ~SHIFT));
  if (ctrl) await keyEvent("up", "ControlLeft", "Control", (mods &= ~CTRL));
}

async function typeText(layout, text) {
  for (const char of text) {
    const { code, shift } = keyFor(layout, char);
    await press(code, char, { shift });
  }
}

function windowNamed(pattern) {
  try {
    return system.run("xdotool", ["search", "--onlyvisible", "--name", pattern]).trim().split("\n")[0];
  } catch {
    return "";
  }
}

function focusXterm() {
  system.run("xdotool", ["windowfocus", "--sync", xterm]);
}

async function readBack(expected) {
  try {
    await waitFor("the typed text", () => typed().length >= Buffer.byteLength(expected, "utf8"), 8000, 20);
  } catch {
    // Compared below, with what did arrive.
  }
  await sleep(150);
  return Buffer.from(typed(), "latin1").toString("utf8");
}

before(async () => {
  system = new System({ monitors: MONITORS, layout: "us" });
  await system.start();
  system.run("xsetroot", ["-solid", "#3366cc"]);
  writeFileSync(system.file("typed"), "");
  // Raw mode: every byte, control characters included, goes to the file as the key makes it.
  system.spawn("xterm", "xterm", [
    "-u8", "-geometry", "60x8+20+20", "-fa", "Mono", "-fs", "12", "-title", "typing",
    "-e", "sh", "-c", `stty raw -echo; exec tee -a ${system.file("typed")}`,
  ], { ...system.env, LC_ALL: "C.UTF-8" });
  xterm = await waitFor("the xterm", () => windowNamed("^typing$"));
  browser = await system.browser();
  const context = await browser.newContext({ viewport: { width: 1280, height: 800 } });
  // Headless Chromium has no real keyboard for the lock to hold back from the browser: what the
  // page asks of the Keyboard Lock API is recorded on its way through.
  await context.addInitScript(() => {
    const calls = (window.keyboardLockCalls = []);
    for (const name of ["lock", "unlock"]) {
      const real = Keyboard.prototype[name];
      Keyboard.prototype[name] = function (...args) {
        calls.push(name);
        return real.apply(this, args);
      };
    }
  });
  page = await context.newPage();
  cdp = await context.newCDPSession(page);
  await signIn(page, system, { newPassword: "a long new password 1" });
  await connect(page);
  await waitFor("the prompt", () => /approval prompt shown/.test(system.agentLog()));
  clickPrompt(system, 1);
  await page.waitForFunction(
    (n) => [...document.querySelectorAll("#stage video")].filter((v) => v.videoWidth > 0).length >= n,
    MONITORS.length,
    { timeout: 20000 },
  );
});

after(async () => {
  await system?.stop();
});

// Keys that type no text, with the bytes xterm makes of them, and keypad keys, whose text the
// agent types as characters whatever the Num Lock state.
const KEYS = [
  ["Tab", "Tab", "\t"], ["Backspace", "Backspace", "\x7f"], ["Escape", "Escape", "\x1b"],
  ["ArrowLeft", "ArrowLeft", "\x1b[D"], ["ArrowUp", "ArrowUp", "\x1b[A"], ["Delete", "Delete", "\x1b[3~"],
  ["F5", "F5", "\x1b[15~"], ["Numpad7", "7", "7"], ["NumpadDecimal", ".", "."], ["NumpadAdd", "+", "+"],
  ["Enter", "Enter", "\r"],
];

// layout: the viewer's keyboard; agentLayout: the X display's, when it differs.
const TYPING = [
  {
    layout: "us",
    text: "Wayfern 42, ok? [x] a-b=c; 'q' /p\\ `~!@#$%^&*()_+{}|:\"<>",
    shortcut: { code: "KeyA", key: "a", byte: "\x01" },
  },
  {
    layout: "de",
    text: "Grüße aus Köln: Äpfel, Öl & Übermut = 100% #1 <yz> \"q\"/*+?_-';§",
    // Characters of the third level, with AltGr held as its own key.
    altGr: [["KeyQ", "@"], ["KeyE", "€"], ["Digit7", "{"]],
    // The key the German layout labels Z is the one at Y's place.
    shortcut: { code: "KeyY", key: "z", byte: "\x1a" },
  },
  {
    // Text comes out as typed; shortcuts go by the key's place, as the agent's keyboard has it.
    layout: "de",
    agentLayout: "us",
    text: "Grüße, Jörg: yz \"§\" Ä#'*?_",
    shortcut: { code: "KeyY", key: "z", byte: "\x19" },
  },
  {
    layout: "us",
    agentLayout: "de",
    text: "Yes [1] {y/z} @home ~`|\\ <a>;:=+",
    shortcut: { code: "KeyZ", key: "z", byte: "\x19" },
  },
];

for (const { layout, agentLayout = layout, text, altGr = [], shortcut } of TYPING) {
  const where = agentLayout === layout ? `the ${layout} layout` : `a ${layout} keyboard into a ${agentLayout} desktop`;
  test(`typing on ${where} arrives exactly in an X window`, async () => {
    // The agent gives back the keys it bound to characters a second after their last use. A
    // layout switched while they are still bound can make X clients keep a character's old
    // key: a later character then comes out as an earlier one (".", typed by the previous case,
    // in place of "y"). Known fault of the agent's X typing, reported; not what this test is
    // about. The wait has room for a loaded machine, where the agent's second comes late.
    await sleep(2500);
    system.run("setxkbmap", [agentLayout]);
    writeFileSync(system.file("typed"), "");
    focusXterm();
    await page.focus("#stage");
    await typeText(layout, text);
    if (altGr.length > 0) {
      await keyEvent("down", "AltRight", "AltGraph", 0);
      for (const [code, char] of altGr) await press(code, char);
      await keyEvent("up", "AltRight", "AltGraph", 0);
    }
    for (const [code, key] of KEYS) await press(code, key, { text: key === "Enter" ? "\r" : undefined });
    await press(shortcut.code, shortcut.key, { ctrl: true });
    const expected = [text, ...altGr.map(([, char]) => char), ...KEYS.map(([, , bytes]) => bytes), shortcut.byte].join("");
    assert.equal(await readBack(expected), expected);
  });
}

test("keys held when the picture loses the keyboard are released on the remote computer", async () => {
  writeFileSync(system.file("typed"), "");
  focusXterm();
  await page.focus("#stage");
  await keyEvent("down", "ShiftLeft", "Shift", SHIFT);
  await keyEvent("down", "KeyQ", "Q", SHIFT, "Q");
  // The keyboard moves elsewhere with both held; their releases go to the page, not the picture.
  await page.evaluate(() => document.getElementById("stage").blur());
  await keyEvent("up", "KeyQ", "Q", SHIFT);
  await keyEvent("up", "ShiftLeft", "Shift", 0);
  await page.focus("#stage");
  await press("KeyA", "a");
  assert.equal(await readBack("Qa"), "Qa");
});

// Text the browser makes: dead keys, AltGr as Chrome on Windows sends it (Control, then AltGr,
// with both flags on every key), and input methods. Each step is [kind, ...]: "key" with code,
// key, modifiers and text as the browser reports one press; "insert" for Input.insertText;
// "compose" for a composition in progress.
const TEXT_INPUT = [
  {
    name: "a dead key and the letter it makes",
    steps: [["key", "Equal", "Dead", 0, ""], ["key", "KeyE", "é", 0, "é"], ["key", "BracketLeft", "Dead", 0, ""], ["key", "KeyA", "â", 0, "â"]],
    want: "éâ",
  },
  {
    name: "AltGr on Windows, between a Ctrl shortcut before and after",
    steps: [
      ["ctrl", "KeyA", "a"],
      ["down", "ControlLeft", "Control", CTRL],
      ["down", "AltRight", "AltGraph", CTRL | ALT],
      ["key", "KeyE", "€", CTRL | ALT, "€"],
      ["key", "KeyQ", "@", CTRL | ALT, "@"],
      ["key", "Digit8", "[", CTRL | ALT, "["],
      ["up", "AltRight", "AltGraph", CTRL],
      ["up", "ControlLeft", "Control", 0],
      ["ctrl", "KeyE", "e"],
    ],
    want: "\x01€@[\x05",
  },
  {
    name: "an input method's text",
    steps: [["insert", "日本語 ñ"], ["key", "KeyA", "a", 0, "a"], ["insert", "€"]],
    want: "日本語 ña€",
  },
  {
    name: "a composition, typed once when it is done",
    steps: [["compose", "´"], ["insert", "é"], ["compose", "か"], ["compose", "かな"], ["insert", "仮名"]],
    want: "é仮名",
  },
];

async function runSteps(steps) {
  for (const [kind, ...args] of steps) {
    if (kind === "key") {
      const [code, key, modifiers, text] = args;
      await keyEvent("down", code, key, modifiers, text);
      await keyEvent("up", code, key, modifiers);
    } else if (kind === "down" || kind === "up") {
      await keyEvent(kind, ...args);
    } else if (kind === "ctrl") {
      await press(args[0], args[1], { ctrl: true });
    } else if (kind === "insert") {
      await cdp.send("Input.insertText", { text: args[0] });
    } else if (kind === "compose") {
      await cdp.send("Input.imeSetComposition", { text: args[0], selectionStart: args[0].length, selectionEnd: args[0].length });
    }
  }
}

test("text from dead keys, AltGr and input methods arrives exactly, once", async () => {
  await sleep(1200);
  system.run("setxkbmap", ["us"]);
  const got = [];
  for (const { name, steps, want } of TEXT_INPUT) {
    writeFileSync(system.file("typed"), "");
    focusXterm();
    await page.focus("#stage");
    await runSteps(steps);
    // Nothing of it stays in the page.
    const left = await page.evaluate(() => document.getElementById("stage").textContent.replace(/\u200b/g, ""));
    got.push({ name, typed: await readBack(want), left });
  }
  assert.deepEqual(got, TEXT_INPUT.map(({ name, want }) => ({ name, typed: want, left: "" })));
});

test("in full screen the keyboard is locked: Esc and Ctrl+W go to the remote computer", async () => {
  writeFileSync(system.file("typed"), "");
  focusXterm();
  await page.click("#fullscreen");
  await page.waitForFunction(() => document.fullscreenElement?.contains(document.getElementById("stage")));
  await page.focus("#stage");
  await press("Escape", "Escape");
  await press("KeyW", "w", { ctrl: true });
  assert.equal(await readBack("\x1b\x17"), "\x1b\x17");
  assert.equal(await page.evaluate(() => document.fullscreenElement?.id ?? null), "screen");
  await page.evaluate(() => document.exitFullscreen());
  await page.waitForFunction(() => document.fullscreenElement === null);
  assert.deepEqual(await page.evaluate(() => window.keyboardLockCalls), ["lock", "unlock"]);
});

test("a keystroke reaches the X window quickly (p50 over 40 keys)", async () => {
  system.run("setxkbmap", ["us"]);
  writeFileSync(system.file("typed"), "");
  focusXterm();
  await page.focus("#stage");
  const times = [];
  for (let i = 0; i < 40; i++) {
    const char = "abcdefghij"[i % 10];
    const size = statSync(system.file("typed")).size;
    const started = performance.now();
    await keyEvent("down", `Key${char.toUpperCase()}`, char, 0, char);
    while (statSync(system.file("typed")).size === size) {
      if (performance.now() - started > 2000) throw new Error(`key ${i} did not arrive`);
      await new Promise((r) => setImmediate(r));
    }
    times.push(performance.now() - started);
    await keyEvent("up", `Key${char.toUpperCase()}`, char, 0);
    await sleep(20);
  }
  times.sort((a, b) => a - b);
  const p50 = times[Math.floor(times.length / 2)];
  const p90 = times[Math.floor(times.length * 0.9)];
  console.log(`keystroke to character in the X window: p50 ${p50.toFixed(1)} ms, p90 ${p90.toFixed(1)} ms over ${times.length} keys`);
  // The xterm shows what both layouts and this test typed.
  await page.screenshot({ path: join(screenshots, "viewer-typing.png") });
  assert.ok(p50 <= 30, `p50 ${p50} ms`);
});

// Where the picture of a display is drawn in the page: the video element's box with the
// picture fitted inside it without distortion.
async function pictureBox(display) {
  return page.evaluate((display) => {
    const video = document.querySelector(`#stage video[data-display="${display}"]`);
    const r = video.getBoundingClientRect();
    const scale = Math.min(r.width / video.videoWidth, r.height / video.videoHeight);
    const width = video.videoWidth * scale;
    const height = video.videoHeight * scale;
    return { left: r.left + (r.width - width) / 2, top: r.top + (r.height - height) / 2, width, height };
  }, display);
}

function pointerAt() {
  const out = system.run("xdotool", ["getmouselocation", "--shell"]);
  const v = Object.fromEntries(out.trim().split("\n").map((l) => l.split("=")));
  return [Number(v.X), Number(v.Y)];
}

// Desktop pixels within their display, clicked at the centre of their square in the picture.
const POINTER = [
  { name: "first display", display: 0, viewport: [1280, 800], pixel: [200, 450] },
  { name: "third display", display: 2, viewport: [1280, 800], pixel: [512, 48] },
  { name: "first display, small window", display: 0, viewport: [500, 420], pixel: [481, 241] },
  { name: "third display, wide window", display: 2, viewport: [1600, 500], pixel: [64, 431] },
  { name: "first display, tiny window", display: 0, viewport: [300, 440], pixel: [599, 377] },
  { name: "third display, tiny window, far corner", display: 2, viewport: [300, 440], pixel: [639, 479] },
  { name: "first display, tiny window, near corner", display: 0, viewport: [300, 440], pixel: [0, 0] },
  { name: "side by side, second display", display: 1, viewport: [1280, 800], pixel: [320, 200], side: true },
  { name: "side by side, third display, far corner", display: 2, viewport: [1000, 600], pixel: [639, 479], side: true },
];

test("a click in the picture lands on the desktop pixel under it", async () => {
  const origins = MONITORS.map((_, i) => MONITORS.slice(0, i).reduce((x, [w]) => x + w, 0));
  for (const { name, display, viewport, pixel, side = false } of POINTER) {
    await page.setViewportSize({ width: viewport[0], height: viewport[1] });
    await page.setChecked("#side-by-side", side);
    if (!side) await page.selectOption("#display", String(display));
    await sleep(100);
    const box = await pictureBox(display);
    const [w, h] = MONITORS[display];
    const cx = box.left + ((pixel[0] + 0.5) * box.width) / w;
    const cy = box.top + ((pixel[1] + 0.5) * box.height) / h;
    const want = [origins[display] + pixel[0], pixel[1]];
    await page.mouse.move(cx, cy);
    await page.mouse.down();
    await page.mouse.up();
    const got = await waitFor(`the pointer on the ${name}`, () => {
      const p = pointerAt();
      return p[0] === want[0] && p[1] === want[1] ? p : null;
    }, 3000, 50).catch(() => pointerAt());
    assert.deepEqual(
      got,
      want,
      `${name}: clicked at (${cx.toFixed(2)}, ${cy.toFixed(2)}) in a ${box.width.toFixed(0)}x${box.height.toFixed(0)} picture, want ${want}, pointer at ${got}`,
    );
  }
});

// The buttons and wheel turns an X client receives, with where they happened, as xev reports them.
function xevPresses(log) {
  return [...log.matchAll(/ButtonPress event[^]*?root:\((\d+),(\d+)\)[^]*?button (\d+)/g)].map((m) => ({
    at: [Number(m[1]), Number(m[2])],
    button: Number(m[3]),
  }));
}

test("buttons and wheel reach an X window as the X buttons they are", async () => {
  const xev = system.spawn("xev", "stdbuf", ["-oL", "xev", "-geometry", "400x300+1500+100", "-event", "button"]);
  await waitFor("the xev window", () => windowNamed("^Event Tester$"));
  await page.setViewportSize({ width: 1280, height: 800 });
  await page.setChecked("#side-by-side", false);
  await page.selectOption("#display", "2");
  await sleep(100);
  const box = await pictureBox(2);
  const [w, h] = MONITORS[2];
  const pixel = [200, 250];
  const cx = box.left + ((pixel[0] + 0.5) * box.width) / w;
  const cy = box.top + ((pixel[1] + 0.5) * box.height) / h;
  await page.mouse.move(cx, cy);
  await page.mouse.click(cx, cy, { button: "right" });
  await page.mouse.click(cx, cy, { button: "middle" });
  await page.mouse.click(cx, cy);
  await page.mouse.wheel(0, 100);
  await sleep(100);
  await page.mouse.wheel(0, -100);
  await sleep(100);
  await page.mouse.wheel(100, 0);
  await sleep(100);
  await page.mouse.wheel(-100, 0);
  const want = [3, 2, 1, 5, 4, 7, 6];
  const presses = await waitFor("the presses in xev", () => {
    const p = xevPresses(xev.logText());
    return p.length >= want.length ? p : null;
  }, 5000).catch(() => xevPresses(xev.logText()));
  assert.deepEqual(presses.map((p) => p.button), want, xev.logText().slice(-2000));
  for (const p of presses) assert.deepEqual(p.at, [MONITORS[0][0] + MONITORS[1][0] + pixel[0], pixel[1]]);
  xev.kill();
});

// Last: it takes the session over with a page whose browser says it runs on a Mac.
test("Option characters of a Mac arrive as text, Option with an arrow as Alt with it", async () => {
  const mac = await page.context().newPage();
  await mac.addInitScript(() => Object.defineProperty(Navigator.prototype, "platform", { get: () => "MacIntel" }));
  await mac.goto(system.url);
  await mac.waitForSelector("#hosts:not([hidden])");
  const mark = system.agentLog().length;
  await connect(mac);
  await waitFor("the prompt", () => system.agentLog().slice(mark).includes("approval prompt shown"));
  clickPrompt(system, 1);
  await mac.waitForFunction(() => document.querySelector("#stage video")?.videoWidth > 0, null, { timeout: 20000 });
  page = mac;
  cdp = await page.context().newCDPSession(page);
  await sleep(1200);
  system.run("setxkbmap", ["us"]);
  writeFileSync(system.file("typed"), "");
  focusXterm();
  await page.focus("#stage");
  await runSteps([
    ["down", "AltLeft", "Alt", ALT],
    ["key", "KeyF", "ƒ", ALT, "ƒ"],
    ["key", "Digit2", "€", ALT | SHIFT, "€"],
    // Option+e is the acute dead key on a Mac.
    ["key", "KeyE", "Dead", ALT, ""],
    ["up", "AltLeft", "Alt", 0],
    ["key", "KeyE", "é", 0, "é"],
    ["down", "AltLeft", "Alt", ALT],
    ["key", "ArrowLeft", "ArrowLeft", ALT, ""],
    ["up", "AltLeft", "Alt", 0],
    ["key", "KeyC", "c", META, ""],
  ]);
  // xterm's Alt+Left, and Command+C as Ctrl+C with the agent's default Command key.
  const want = "ƒ€é\x1b[1;3D\x03";
  assert.equal(await readBack(want), want);
});
