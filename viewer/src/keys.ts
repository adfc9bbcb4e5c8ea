// Keyboard events in the conventions the agent expects: Mac virtual key codes, the text the key
// produces here, and the Mac modifier flags. Modifiers and Caps Lock travel as "fl" messages.
export type Message = Record<string, unknown>;

// KeyboardEvent.code to the Mac virtual key code.
export const KEY_CODES: Readonly<Record<string, number>> = {
  KeyA: 0, KeyS: 1, KeyD: 2, KeyF: 3, KeyH: 4, KeyG: 5, KeyZ: 6, KeyX: 7, KeyC: 8, KeyV: 9,
  IntlBackslash: 10, KeyB: 11, KeyQ: 12, KeyW: 13, KeyE: 14, KeyR: 15, KeyY: 16, KeyT: 17,
  Digit1: 18, Digit2: 19, Digit3: 20, Digit4: 21, Digit6: 22, Digit5: 23, Equal: 24, Digit9: 25,
  Digit7: 26, Minus: 27, Digit8: 28, Digit0: 29, BracketRight: 30, KeyO: 31, KeyU: 32,
  BracketLeft: 33, KeyI: 34, KeyP: 35, Enter: 36, KeyL: 37, KeyJ: 38, Quote: 39, KeyK: 40,
  Semicolon: 41, Backslash: 42, Comma: 43, Slash: 44, KeyN: 45, KeyM: 46, Period: 47, Tab: 48,
  Space: 49, Backquote: 50, Backspace: 51, Escape: 53,
  MetaRight: 54, MetaLeft: 55, ShiftLeft: 56, CapsLock: 57, AltLeft: 58, ControlLeft: 59,
  ShiftRight: 60, AltRight: 61, ControlRight: 62,
  NumpadDecimal: 65, NumpadMultiply: 67, NumpadAdd: 69, NumpadDivide: 75, NumpadEnter: 76,
  NumpadSubtract: 78, Numpad0: 82, Numpad1: 83, Numpad2: 84, Numpad3: 85, Numpad4: 86,
  Numpad5: 87, Numpad6: 88, Numpad7: 89, Numpad8: 91, Numpad9: 92,
  F5: 96, F6: 97, F7: 98, F3: 99, F8: 100, F9: 101, F11: 103, F13: 105, PrintScreen: 105,
  F14: 107, ScrollLock: 107, F10: 109, F12: 111, Insert: 114, Help: 114, Home: 115, PageUp: 116,
  Delete: 117, F4: 118, End: 119, F2: 120, PageDown: 121, F1: 122, ArrowLeft: 123,
  ArrowRight: 124, ArrowDown: 125, ArrowUp: 126,
};

const MODIFIER_CODES = new Set([54, 55, 56, 58, 59, 60, 61, 62]);
export const CAPS_LOCK = 57;

export const FLAG_SHIFT = 1 << 17;
export const FLAG_CONTROL = 1 << 18;
export const FLAG_OPTION = 1 << 19;
export const FLAG_COMMAND = 1 << 20;

export interface KeyLike {
  code: string;
  key: string;
  shiftKey: boolean;
  ctrlKey: boolean;
  altKey: boolean;
  metaKey: boolean;
  isComposing?: boolean;
  getModifierState?(key: string): boolean;
}

export function flags(event: KeyLike): number {
  return (
    (event.shiftKey ? FLAG_SHIFT : 0) |
    (event.ctrlKey ? FLAG_CONTROL : 0) |
    (event.altKey ? FLAG_OPTION : 0) |
    (event.metaKey ? FLAG_COMMAND : 0)
  );
}

// The text a key produces: a single printable character (KeyboardEvent.key names such as
// "Enter" or "ArrowUp" are longer than one code point and produce none).
function producedText(key: string): string {
  const points = [...key];
  if (points.length !== 1) return "";
  const cp = points[0].codePointAt(0)!;
  return cp >= 32 && cp !== 127 ? key : "";
}

// Keys the browser's text input is still working on: a dead key, or a key an input method
// composes with. Their result comes as a later key's text or as composed text; sent as keys
// they would add their physical key to it.
export function leftToBrowser(event: KeyLike): boolean {
  return event.key === "Dead" || event.key === "Process" || event.isComposing === true;
}

// A character that a modifier produced: AltGr (reported as such, or as Ctrl+Alt the way Windows
// makes it), or Option on a Mac. Such a key is text, not a shortcut. On Windows and Linux,
// Ctrl+Alt with a letter or digit stays a shortcut: AltGr does not make those.
export function altText(event: KeyLike, mac: boolean): boolean {
  const s = producedText(event.key);
  if (s === "" || event.metaKey) return false;
  if (event.getModifierState?.("AltGraph")) return true;
  if (mac) return event.altKey && !event.ctrlKey;
  return event.ctrlKey && event.altKey && !/^[0-9a-z]$/i.test(s);
}

// The messages for one keydown (down true) or keyup. A key outside the table still sends its
// text, marked synthetic, so that the agent can type it.
export function keyMessages(event: KeyLike, down: boolean): Message[] {
  if (leftToBrowser(event)) return [];
  const code = KEY_CODES[event.code];
  if (code === CAPS_LOCK) {
    const on = event.getModifierState ? event.getModifierState("CapsLock") : down;
    return down ? [{ t: "fl", c: CAPS_LOCK, d: on }] : [];
  }
  if (code !== undefined && MODIFIER_CODES.has(code)) return [{ t: "fl", c: code, d: down }];
  const s = producedText(event.key);
  if (code === undefined) {
    // Keys with no physical code the agent knows: only their text is of use.
    return s === "" ? [] : [{ t: "k", c: 0xffff, d: down, f: flags(event), s, syn: true }];
  }
  return [{ t: "k", c: code, d: down, f: flags(event), s }];
}

// Keys for the control characters that text input can hold.
const TEXT_KEYS: Readonly<Record<string, number>> = { "\n": 36, "\r": 36, "\t": 48 };

// Text from an input method or a composition, typed character by character.
export function textMessages(text: string): Message[] {
  const messages: Message[] = [];
  for (const ch of text.replace(/\r\n/g, "\n")) {
    const key = TEXT_KEYS[ch];
    const one = key !== undefined ? { c: key, f: 0, s: "" } : producedText(ch) ? { c: 0xffff, f: 0, s: ch, syn: true } : null;
    if (one) messages.push({ t: "k", d: true, ...one }, { t: "k", d: false, ...one });
  }
  return messages;
}

const OPTION_CODES = new Set([58, 61]);
const CONTROL_CODES = new Set([59, 62]);

// A modifier held here. "sent": the agent holds it too. "waiting": not sent yet (Option and Alt
// wait, since they mostly make characters). "used": it made a character and the agent does not
// hold it.
interface HeldModifier {
  c: number;
  state: "sent" | "waiting" | "used";
}
type Held = { release: Message[] } | HeldModifier;

// The keys pressed in the picture and not yet released, and what the agent holds of them.
// Modifiers that make characters (AltGr, Option) must not reach the remote computer around
// that character, or it would see a shortcut: Option and Alt are sent only when a key without
// such text, a click or their own release (as a tap) needs them, and Control and Alt are let go
// of on the remote computer while a character typed with them goes over.
// When the picture loses the keyboard (focus moves, the window is left) the releases never reach
// it, so they are sent from here instead, lest a key or modifier stay down on the remote
// computer.
export class HeldKeys {
  private readonly held = new Map<string, Held>();

  constructor(private readonly mac = false) {}

  down(event: KeyLike): Message[] {
    const code = KEY_CODES[event.code];
    if (code !== undefined && MODIFIER_CODES.has(code)) {
      if (this.held.has(event.code)) return [];
      const waits = OPTION_CODES.has(code);
      this.held.set(event.code, { c: code, state: waits ? "waiting" : "sent" });
      return waits ? [] : keyMessages(event, true);
    }
    let messages: Message[];
    let release: Message[];
    if (altText(event, this.mac)) {
      const f = event.shiftKey ? FLAG_SHIFT : 0;
      const press = keyMessages(event, true).map((m) => ({ ...m, f }));
      messages = [...this.lift(), ...press];
      release = press.map((m) => ({ ...m, d: false }));
    } else {
      messages = keyMessages(event, true);
      release = keyMessages(event, false);
      if (messages.length > 0 && event.code !== "CapsLock") messages = [...this.restore(), ...messages];
    }
    if (messages.length > 0 && release.length > 0) this.held.set(event.code, { release });
    return messages;
  }

  // The release of a key pressed here; nothing for one pressed elsewhere.
  up(event: KeyLike): Message[] {
    const held = this.held.get(event.code);
    if (!held) return [];
    this.held.delete(event.code);
    if ("release" in held) return held.release;
    if (held.state === "used") return [];
    const release = { t: "fl", c: held.c, d: false };
    return held.state === "sent" ? [release] : [{ ...release, d: true }, release];
  }

  // Text that did not come from a key: typed with no modifier held on the remote computer.
  text(text: string): Message[] {
    const typed = textMessages(text);
    return typed.length > 0 ? [...this.lift(), ...typed] : [];
  }

  // The modifiers held here, before a click that may need them.
  restore(): Message[] {
    const messages: Message[] = [];
    for (const held of this.held.values()) {
      if ("release" in held || held.state === "sent") continue;
      held.state = "sent";
      messages.push({ t: "fl", c: held.c, d: true });
    }
    return messages;
  }

  releaseAll(): Message[] {
    const messages: Message[] = [];
    for (const held of this.held.values()) {
      if ("release" in held) messages.push(...held.release);
      else if (held.state === "sent") messages.push({ t: "fl", c: held.c, d: false });
    }
    this.held.clear();
    return messages;
  }

  private lift(): Message[] {
    const messages: Message[] = [];
    for (const held of this.held.values()) {
      if ("release" in held || !(OPTION_CODES.has(held.c) || CONTROL_CODES.has(held.c))) continue;
      if (held.state === "sent") messages.push({ t: "fl", c: held.c, d: false });
      held.state = "used";
    }
    return messages;
  }
}

const isMac = (platform: string): boolean => /^(Mac|iPhone|iPad)/.test(platform);

// Keyboard Lock, where the browser has it (Chromium).
interface KeyboardLock {
  lock(codes?: string[]): Promise<void>;
  unlock(): void;
}

// Carries the keyboard of the picture `stage` to the remote computer while `active()`: keys,
// text from input methods and compositions (the stage takes text input, but keeps none of it),
// and in full screen every key, Esc and the browser's shortcuts too (holding Esc leaves).
export function attachKeyboard(stage: HTMLElement, send: (message: Message) => void, active: () => boolean): void {
  const held = new HeldKeys(isMac(navigator.platform));
  const sendAll = (messages: Message[]) => messages.forEach(send);
  let composing = false;

  // Input methods and Input.insertText need a caret in editable text, and the pictures offer none:
  // a hidden, empty-looking piece of text keeps it.
  stage.contentEditable = "true";
  stage.spellcheck = false;
  stage.style.caretColor = "transparent";
  stage.setAttribute("autocapitalize", "off");
  const sink = document.createElement("span");
  sink.style.cssText = "position:absolute;width:1px;height:1px;overflow:hidden;opacity:0;pointer-events:none";
  const caret = () => {
    if (!sink.isConnected) stage.append(sink);
    sink.textContent = "\u200b";
    getSelection()?.collapse(sink.firstChild, 1);
  };
  // Composed text lands in the stage on its way and is not the stage's to keep.
  const tidy = () => {
    for (const node of [...stage.childNodes]) if (node instanceof Text || node instanceof HTMLBRElement) node.remove();
    if (document.activeElement === stage) caret();
  };
  stage.addEventListener("focus", caret);
  document.addEventListener("keydown", (event) => {
    if (!active() || document.activeElement !== stage || leftToBrowser(event)) return;
    event.preventDefault();
    sendAll(held.down(event));
  });
  document.addEventListener("keyup", (event) => {
    if (!active()) return;
    const messages = held.up(event);
    if (messages.length > 0) event.preventDefault();
    sendAll(messages);
  });
  stage.addEventListener("beforeinput", (event) => {
    if (event.cancelable) event.preventDefault();
    if (active() && !composing && event.inputType === "insertText" && event.data) sendAll(held.text(event.data));
  });
  stage.addEventListener("compositionstart", () => (composing = true));
  stage.addEventListener("compositionend", (event) => {
    composing = false;
    if (active() && event.data) sendAll(held.text(event.data));
    setTimeout(tidy);
  });
  stage.addEventListener("dragstart", (event) => event.preventDefault());
  // Before the click's own message, so that Alt or Option is held for it.
  stage.addEventListener("pointerdown", () => active() && sendAll(held.restore()), { capture: true });
  stage.addEventListener("blur", () => sendAll(held.releaseAll()));

  const lock = (navigator as Navigator & { keyboard?: KeyboardLock }).keyboard;
  // The picture's whole box goes full screen, toolbar hidden; the stage is inside it.
  document.addEventListener("fullscreenchange", () => {
    if (document.fullscreenElement?.contains(stage)) void lock?.lock().catch(() => undefined);
    else lock?.unlock();
  });
}
