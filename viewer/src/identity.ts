// The viewer's device identity: an Ed25519 key pair whose private half never leaves WebCrypto
// (non-extractable), and the device id derived from the public key as every device derives it.
import { sha256, toHex, type Bytes } from "./bytes.js";

export interface Identity {
  privateKey: CryptoKey;
  pub: Bytes; // 32 bytes
  id: string;
}

// The first 16 lowercase hex digits of SHA-256 of the public key.
export async function deviceId(pub: Bytes): Promise<string> {
  return toHex(await sha256(pub)).slice(0, 16);
}

// A key pair whose private half can be stored (structured clone) but never exported.
export async function newKeyPair(): Promise<CryptoKeyPair> {
  return (await crypto.subtle.generateKey({ name: "Ed25519" }, false, ["sign", "verify"])) as CryptoKeyPair;
}

export async function newIdentity(): Promise<Identity> {
  const pair = await newKeyPair();
  return fromKeys(pair.privateKey, pair.publicKey);
}

export async function fromKeys(privateKey: CryptoKey, publicKey: CryptoKey): Promise<Identity> {
  const pub = new Uint8Array(await crypto.subtle.exportKey("raw", publicKey));
  return { privateKey, pub, id: await deviceId(pub) };
}

export async function sign(identity: Identity, message: Bytes): Promise<Bytes> {
  return new Uint8Array(await crypto.subtle.sign({ name: "Ed25519" }, identity.privateKey, message));
}

// False for wrong lengths or a key WebCrypto refuses, never an exception.
export async function verify(pub: Bytes, message: Bytes, sig: Bytes): Promise<boolean> {
  if (pub.length !== 32 || sig.length !== 64) return false;
  try {
    const key = await crypto.subtle.importKey("raw", pub, { name: "Ed25519" }, false, ["verify"]);
    return await crypto.subtle.verify({ name: "Ed25519" }, key, sig, message);
  } catch {
    return false;
  }
}
