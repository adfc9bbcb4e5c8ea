// Keyboard, pointer and wheel events in the agent's conventions.
import { test } from "node:test";
import assert from "node:assert/strict";
import { FLAG_COMMAND, FLAG_CONTROL, FLAG_OPTION, FLAG_SHIFT, HeldKeys, KEY_CODES, keyMessages, textMessages, type KeyLike } from "../src/keys.js";
import { agentButton, fittedPicture, pictureFraction, wheelMessage } from "../src/pointer.js";
import { GapCounter, parseSoundPacket } from "../src/audio_packet.js";

const key = (code: string, keyText: string, mods: Partial<KeyLike> = {}): KeyLike => ({
  code, key: keyText, shiftKey: false, ctrlKey: false, altKey: false, metaKey: false, ...mods,
});

test("the key table covers the keys the agent knows, with distinct codes per physical key", () => {
  const agentCodes = new Set(Object.values(KEY_CODES));
  // The 93 keys of the agent's table, the eight modifiers and Caps Lock.
  for (const c of [0, 10, 36, 48, 49, 51, 53, 57, 65, 67, 69, 75, 76, 78, 82, 92, 96, 105, 107, 111, 114, 117, 121, 126, 54, 62]) {
    assert.ok(agentCodes.has(c), `code ${c}`);
  }
  assert.equal(KEY_CODES.KeyZ, 6);
  assert.equal(KEY_CODES.Digit5, 23);
  assert.equal(KEY_CODES.Numpad8, 91);
});

test("key messages", () => {
  const cases: Array<[string, KeyLike, boolean, unknown[]]> = [
    ["letter", key("KeyA", "a"), true, [{ t: "k", c: 0, d: true, f: 0, s: "a" }]],
    ["shifted letter", key("KeyA", "A", { shiftKey: true }), true, [{ t: "k", c: 0, d: true, f: FLAG_SHIFT, s: "A" }]],
    ["release", key("KeyA", "a"), false, [{ t: "k", c: 0, d: false, f: 0, s: "a" }]],
    ["shortcut", key("KeyC", "c", { metaKey: true }), true, [{ t: "k", c: 8, d: true, f: FLAG_COMMAND, s: "c" }]],
    ["arrow has no text", key("ArrowUp", "ArrowUp"), true, [{ t: "k", c: 126, d: true, f: 0, s: "" }]],
    ["enter has no text", key("Enter", "Enter"), true, [{ t: "k", c: 36, d: true, f: 0, s: "" }]],
    ["accented letter on its own key", key("Quote", "ä"), true, [{ t: "k", c: 39, d: true, f: 0, s: "ä" }]],
    ["modifier", key("ShiftLeft", "Shift"), true, [{ t: "fl", c: 56, d: true }]],
    ["modifier release", key("MetaRight", "Meta"), false, [{ t: "fl", c: 54, d: false }]],
    ["caps lock state", { ...key("CapsLock", "CapsLock"), getModifierState: () => true }, true, [{ t: "fl", c: 57, d: true }]],
    ["caps lock keyup", key("CapsLock", "CapsLock"), false, []],
    ["unknown key with text", key("Lang1", "か"), true, [{ t: "k", c: 0xffff, d: true, f: 0, s: "か", syn: true }]],
    ["unknown key without text", key("Lang2", "Unidentified"), true, []],
    ["dead key", key("BracketLeft", "Dead"), true, []],
    ["dead key release", key("Equal", "Dead"), false, []],
    ["key of an input method", key("KeyA", "Process"), true, []],
    ["key during a composition", { ...key("KeyA", "a"), isComposing: true }, true, []],
    ["control character", key("KeyA", "\u0001"), true, [{ t: "k", c: 0, d: true, f: 0, s: "" }]],
  ];
  for (const [name, event, down, want] of cases) assert.deepEqual(keyMessages(event, down), want, name);
});

test("keys still held when the picture loses the keyboard are released, each once", () => {
  const held = new HeldKeys();
  held.down(key("ShiftLeft", "Shift"));
  held.down(key("KeyQ", "Q", { shiftKey: true }));
  held.down(key("CapsLock", "CapsLock"));
  held.down(key("KeyW", "w"));
  assert.deepEqual(held.up(key("KeyW", "w")), [{ t: "k", c: 13, d: false, f: 0, s: "w" }]);
  // A release whose press went elsewhere is not the picture's to send.
  assert.deepEqual(held.up(key("KeyE", "e")), []);
  assert.deepEqual(held.releaseAll(), [
    { t: "fl", c: 56, d: false },
    { t: "k", c: 12, d: false, f: FLAG_SHIFT, s: "Q" },
  ]);
  assert.deepEqual(held.releaseAll(), []);
  assert.deepEqual(held.up(key("KeyQ", "Q")), []);
});

// What a browser reports while AltGr is down on Linux: the key names itself, the state says so.
const altGraph = (code: string, keyText: string): KeyLike => ({ ...key(code, keyText), getModifierState: (m) => m === "AltGraph" });
const k = (c: number, d: boolean, f: number, s: string) => ({ t: "k", c, d, f, s });
const fl = (c: number, d: boolean) => ({ t: "fl", c, d });
const typed = (s: string) => [
  { t: "k", d: true, c: 0xffff, f: 0, s, syn: true },
  { t: "k", d: false, c: 0xffff, f: 0, s, syn: true },
];

type Step = ["down" | "up", KeyLike] | ["text", string] | ["click"] | ["blur"];
const tap = (event: KeyLike): Step[] => [["down", event], ["up", event]];

test("characters made with AltGr or Option are text, shortcuts stay shortcuts", () => {
  const ctrlAlt = { ctrlKey: true, altKey: true };
  const cases: Array<{ name: string; mac?: boolean; steps: Step[]; want: unknown[] }> = [
    {
      name: "AltGr as Chrome on Windows reports it (Ctrl, then AltGr, keys with Ctrl+Alt)",
      steps: [
        ["down", key("ControlLeft", "Control", { ctrlKey: true })],
        ["down", key("AltRight", "AltGraph", ctrlAlt)],
        ...tap(key("KeyE", "€", ctrlAlt)),
        ...tap(key("KeyQ", "@", ctrlAlt)),
        ["up", key("AltRight", "AltGraph", { ctrlKey: true })],
        ["up", key("ControlLeft", "Control")],
      ],
      // Control was down on the remote computer before the character showed it was AltGr.
      want: [fl(59, true), fl(59, false), k(14, true, 0, "€"), k(14, false, 0, "€"), k(12, true, 0, "@"), k(12, false, 0, "@")],
    },
    {
      name: "AltGr on Linux, with Shift",
      steps: [
        ["down", key("AltRight", "AltGraph")],
        ["down", key("ShiftLeft", "Shift", { shiftKey: true })],
        ...tap({ ...altGraph("KeyL", "Ł"), shiftKey: true }),
        ["up", key("ShiftLeft", "Shift")],
        ["up", key("AltRight", "AltGraph")],
      ],
      want: [fl(56, true), k(37, true, FLAG_SHIFT, "Ł"), k(37, false, FLAG_SHIFT, "Ł"), fl(56, false)],
    },
    {
      name: "Ctrl+Alt with a letter on Windows is a shortcut",
      steps: [
        ["down", key("ControlLeft", "Control", { ctrlKey: true })],
        ["down", key("AltLeft", "Alt", ctrlAlt)],
        ...tap(key("KeyT", "t", ctrlAlt)),
        ["up", key("AltLeft", "Alt", { ctrlKey: true })],
        ["up", key("ControlLeft", "Control")],
      ],
      want: [fl(59, true), fl(58, true), k(17, true, FLAG_CONTROL | FLAG_OPTION, "t"), k(17, false, FLAG_CONTROL | FLAG_OPTION, "t"), fl(58, false), fl(59, false)],
    },
    {
      name: "Alt with a letter off a Mac is a shortcut",
      steps: [
        ["down", key("AltLeft", "Alt", { altKey: true })],
        ...tap(key("KeyF", "f", { altKey: true })),
        ["up", key("AltLeft", "Alt")],
      ],
      want: [fl(58, true), k(3, true, FLAG_OPTION, "f"), k(3, false, FLAG_OPTION, "f"), fl(58, false)],
    },
    {
      name: "Option characters on a Mac",
      mac: true,
      steps: [
        ["down", key("AltLeft", "Alt", { altKey: true })],
        ...tap(key("KeyF", "ƒ", { altKey: true })),
        ...tap(key("Digit2", "€", { altKey: true, shiftKey: true })),
        ["up", key("AltLeft", "Alt")],
      ],
      want: [k(3, true, 0, "ƒ"), k(3, false, 0, "ƒ"), k(19, true, FLAG_SHIFT, "€"), k(19, false, FLAG_SHIFT, "€")],
    },
    {
      name: "Option with an arrow and Command+Option on a Mac are shortcuts",
      mac: true,
      steps: [
        ["down", key("AltLeft", "Alt", { altKey: true })],
        ["down", key("ArrowLeft", "ArrowLeft", { altKey: true })],
        ["down", key("KeyI", "ˆ", { altKey: true, metaKey: true })],
        ["up", key("AltLeft", "Alt")],
      ],
      want: [fl(58, true), k(123, true, FLAG_OPTION, ""), k(34, true, FLAG_OPTION | FLAG_COMMAND, "ˆ"), fl(58, false)],
    },
    {
      name: "Option, then a character, then an arrow: Option comes back for the shortcut",
      mac: true,
      steps: [
        ["down", key("AltLeft", "Alt", { altKey: true })],
        ["down", key("KeyA", "å", { altKey: true })],
        ["down", key("ArrowRight", "ArrowRight", { altKey: true })],
        ["up", key("AltLeft", "Alt")],
      ],
      want: [k(0, true, 0, "å"), fl(58, true), k(124, true, FLAG_OPTION, ""), fl(58, false)],
    },
    {
      name: "Alt pressed and released alone is a tap; a click takes it along",
      steps: [
        ["down", key("AltLeft", "Alt", { altKey: true })],
        ["up", key("AltLeft", "Alt")],
        ["down", key("AltRight", "Alt", { altKey: true })],
        ["click"],
        ["click"],
        ["up", key("AltRight", "Alt")],
      ],
      want: [fl(58, true), fl(58, false), fl(61, true), fl(61, false)],
    },
    {
      name: "text from an input method is typed with no modifier held",
      steps: [
        ["text", "日本"],
        ["down", key("ControlLeft", "Control", { ctrlKey: true })],
        ["text", "é"],
        ["up", key("ControlLeft", "Control")],
      ],
      want: [...typed("日"), ...typed("本"), fl(59, true), fl(59, false), ...typed("é")],
    },
    {
      name: "dead key, then the composed letter",
      steps: [
        ...tap(key("Equal", "Dead")),
        ...tap(key("KeyE", "é")),
      ],
      want: [k(14, true, 0, "é"), k(14, false, 0, "é")],
    },
    {
      name: "losing the keyboard releases only what the remote computer holds",
      steps: [
        ["down", key("ControlLeft", "Control", { ctrlKey: true })],
        ["down", key("AltRight", "AltGraph", ctrlAlt)],
        ["down", key("KeyE", "€", ctrlAlt)],
        ["down", key("ShiftLeft", "Shift", { shiftKey: true })],
        ["blur"],
        ["up", key("ShiftLeft", "Shift")],
      ],
      want: [fl(59, true), fl(59, false), k(14, true, 0, "€"), fl(56, true), k(14, false, 0, "€"), fl(56, false)],
    },
  ];
  for (const { name, mac = false, steps, want } of cases) {
    const held = new HeldKeys(mac);
    const got = steps.flatMap((step) => {
      switch (step[0]) {
        case "down": return held.down(step[1]);
        case "up": return held.up(step[1]);
        case "text": return held.text(step[1]);
        case "click": return held.restore();
        case "blur": return held.releaseAll();
      }
    });
    assert.deepEqual(got, want, name);
  }
});

test("text input keeps line breaks and tabs as their keys and drops other control characters", () => {
  assert.deepEqual(textMessages("a\r\nb\t\u0007"), [
    ...typed("a"),
    { t: "k", d: true, c: 36, f: 0, s: "" }, { t: "k", d: false, c: 36, f: 0, s: "" },
    ...typed("b"),
    { t: "k", d: true, c: 48, f: 0, s: "" }, { t: "k", d: false, c: 48, f: 0, s: "" },
  ]);
  assert.deepEqual(textMessages("😀"), typed("😀"));
});

test("pointer mapping over a letterboxed, scaled picture", () => {
  const element = { left: 10, top: 20, width: 960, height: 1000 };
  const top = 20 + (1000 - 540) / 2;
  assert.deepEqual(fittedPicture(element, 1920, 1080), { left: 10, top, width: 960, height: 540 });
  // Pillarboxed: a wide element around a narrower picture.
  assert.deepEqual(fittedPicture({ left: 0, top: 0, width: 400, height: 100 }, 200, 100), { left: 100, top: 0, width: 200, height: 100 });
  // The agent puts fraction f on pixel round(f x (size - 1)): each position must name the
  // desktop pixel whose square in the scaled picture holds it.
  const pixelAt = (clientX: number, clientY: number) => {
    const at = pictureFraction(element, 1920, 1080, clientX, clientY);
    return at && [Math.round(at.x * 1919), Math.round(at.y * 1079)];
  };
  const cases: Array<[string, number, number, number[] | null]> = [
    ["top left corner", 10, top, [0, 0]],
    ["inside the first square", 10.49, top + 0.49, [0, 0]],
    ["second square", 10.5, top + 0.5, [1, 1]],
    ["middle, where (size - 1) scaling is a pixel off", 10 + 480.75, top + 270.75, [961, 541]],
    ["far edge", 10 + 960, top + 540, [1919, 1079]],
    ["last square", 10 + 959.6, top + 539.6, [1919, 1079]],
    ["left of the picture", 9.9, top + 10, null],
    ["in the letterbox above", 500, top - 1, null],
    ["below the picture", 500, top + 540.5, null],
  ];
  for (const [name, x, y, want] of cases) assert.deepEqual(pixelAt(x, y), want, name);
  // Before the first picture its size is unknown: plain fractions of the element.
  assert.deepEqual(pictureFraction({ left: 0, top: 0, width: 200, height: 100 }, 0, 0, 50, 50), { x: 0.25, y: 0.5 });
  assert.deepEqual(agentButton(0), 0);
  assert.deepEqual(agentButton(2), 1);
  assert.deepEqual(agentButton(1), 2);
  assert.deepEqual(agentButton(9), 2);
});

test("wheel deltas in agent units: one notch is 30, up and left positive", () => {
  assert.deepEqual(wheelMessage(0, 100, 0), { t: "sc", dx: -0, dy: -30 });
  assert.deepEqual(wheelMessage(0, -3, 1), { t: "sc", dx: -0, dy: 30 });
  assert.deepEqual(wheelMessage(50, 0, 0), { t: "sc", dx: -15, dy: -0 });
  assert.equal(wheelMessage(0, 0, 0), null);
});

test("sound packets and their counter gaps", () => {
  assert.equal(parseSoundPacket(new Uint8Array([0, 0, 0, 1])), null);
  const p = parseSoundPacket(new Uint8Array([0, 0, 1, 2, 9, 8]))!;
  assert.equal(p.counter, 258);
  assert.deepEqual([...p.opus], [9, 8]);
  const gaps = new GapCounter();
  for (const c of [1, 2, 3, 5, 4, 6, 9]) gaps.accept(c);
  assert.equal(gaps.missing, 3);
  assert.equal(gaps.late, 1);
});
