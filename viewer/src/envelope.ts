// The signed, time-stamped relay envelope. The signature covers
// label|sender id|receiver id|body, with the body exactly as sent; it is never re-encoded.
import { fromBase64, toBase64, utf8, type Bytes } from "./bytes.js";
import { deviceId, sign, verify, type Identity } from "./identity.js";
import { ENVELOPE_LABEL } from "./labels.js";

export type Message = Record<string, unknown>;

// Bodies whose time stamp is this far or further from our corrected clock are refused.
export const MAX_AGE_SECONDS = 120;

function signedText(from: string, to: string, body: string): Bytes {
  return utf8(`${ENVELOPE_LABEL}|${from}|${to}|${body}`);
}

// The "to" message for the server; `now` is the corrected clock in seconds.
export async function seal(identity: Identity, to: string, message: Message, now: number): Promise<Message> {
  const body = JSON.stringify({ ...message, ts: now });
  const sig = await sign(identity, signedText(identity.id, to, body));
  return { t: "to", to, data: { body, sig: toBase64(sig) } };
}

export type Opened =
  | { ok: true; from: string; pub: Bytes; body: Message }
  | { ok: false; reason: "verification" | "malformed" | "stale" };

// Checks a "from" message addressed to `me`.
export async function open(message: Message, me: string, now: number): Promise<Opened> {
  const text = (v: unknown) => (typeof v === "string" ? v : "");
  const from = text(message.from);
  const data = message.data && typeof message.data === "object" ? (message.data as Message) : {};
  const body = text(data.body);
  const pub = fromBase64(text(message.pub));
  const sig = fromBase64(text(data.sig));
  if (!pub || !sig || from === "" || (await deviceId(pub)) !== from) {
    return { ok: false, reason: "verification" };
  }
  if (!(await verify(pub, signedText(from, me, body), sig))) return { ok: false, reason: "verification" };
  let parsed: unknown;
  try {
    parsed = JSON.parse(body);
  } catch {
    return { ok: false, reason: "malformed" };
  }
  if (!parsed || typeof parsed !== "object" || Array.isArray(parsed)) return { ok: false, reason: "malformed" };
  const ts = (parsed as Message).ts;
  if (typeof ts !== "number" || !(Math.abs(ts - now) < MAX_AGE_SECONDS)) return { ok: false, reason: "stale" };
  return { ok: true, from, pub, body: parsed as Message };
}
