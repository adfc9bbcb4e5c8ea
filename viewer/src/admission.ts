// The viewer's side of admission: the pairing code both screens show, and the unattended proof.
import { concat, sha256, utf8, type Bytes } from "./bytes.js";
import { PAIRING_LABEL, UNATTENDED_LABEL } from "./labels.js";

export const PBKDF2_ITERATIONS = 200000;

// "123 456": SHA-256 over label, viewer key, host key and nonce; first 4 bytes mod 1000000.
export async function pairingCode(viewerPub: Bytes, hostPub: Bytes, nonce: Bytes): Promise<string> {
  const digest = await sha256(concat(utf8(PAIRING_LABEL), viewerPub, hostPub, nonce));
  const n = new DataView(digest.buffer, digest.byteOffset, 4).getUint32(0) % 1000000;
  const six = n.toString().padStart(6, "0");
  return `${six.slice(0, 3)} ${six.slice(3)}`;
}

// The 32-byte key derived from the unattended password with the challenge's salt.
export async function unattendedKey(password: string, salt: Bytes): Promise<Bytes> {
  const base = await crypto.subtle.importKey("raw", utf8(password), "PBKDF2", false, ["deriveBits"]);
  const bits = await crypto.subtle.deriveBits(
    { name: "PBKDF2", hash: "SHA-256", salt, iterations: PBKDF2_ITERATIONS },
    base,
    256,
  );
  return new Uint8Array(bits);
}

// HMAC-SHA-256 under the derived key over label, nonce, viewer key and host key.
export async function unattendedProof(
  key: Bytes,
  nonce: Bytes,
  viewerPub: Bytes,
  hostPub: Bytes,
): Promise<Bytes> {
  const hmac = await crypto.subtle.importKey("raw", key, { name: "HMAC", hash: "SHA-256" }, false, ["sign"]);
  const mac = await crypto.subtle.sign("HMAC", hmac, concat(utf8(UNATTENDED_LABEL), nonce, viewerPub, hostPub));
  return new Uint8Array(mac);
}

// The agent's reject reasons as sentences for the person at the viewer.
export function rejectSentence(reason: string): string {
  switch (reason) {
    case "not-accepting":
      return "That computer does not accept viewers right now.";
    case "busy":
      return "That computer is busy with another request. Try again in a moment.";
    case "denied":
      return "The person at that computer declined the request.";
    case "bad-password":
      return "Wrong password.";
    case "locked":
      return "Too many wrong passwords. Unattended access is locked for 10 minutes after the last wrong try.";
    case "unattended-off":
      return "Unattended access is not available for this viewer. Connect with a pairing code instead.";
    case "capture-failed":
      return "That computer could not capture its screen.";
    case "host-error":
      return "That computer could not start the session.";
    default:
      return "That computer refused the connection.";
  }
}
