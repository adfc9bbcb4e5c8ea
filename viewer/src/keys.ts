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

// The messages for one keydown (down true) or keyup. A key outside the table still sends its
// text, marked synthetic, so that the agent can type it.
export function keyMessages(event: KeyLike, down: boolean): Message[] {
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

// The keys pressed in the picture and not yet released. When the picture loses the keyboard
// (focus moves, the window is left) their releases never reach it, so they are sent from here
// instead, lest a key or modifier stay down on the remote computer.
export class HeldKeys {
  private readonly held = new Map<string, Message[]>();

  down(event: KeyLike): Message[] {
    const messages = keyMessages(event, true);
    const release = keyMessages(event, false);
    if (messages.length > 0 && release.length > 0) this.held.set(event.code, release);
    return messages;
  }

  // The release of a key pressed here; nothing for one pressed elsewhere.
  up(event: KeyLike): Message[] {
    if (!this.held.delete(event.code)) return [];
    return keyMessages(event, false);
  }

  releaseAll(): Message[] {
    const messages = [...this.held.values()].flat();
    this.held.clear();
    return messages;
  }
}
