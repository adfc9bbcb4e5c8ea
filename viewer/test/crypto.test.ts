// The viewer's signatures, pairing code and proof, against values computed independently with
// node's own crypto module (the agent computes them with OpenSSL the same way).
import { test } from "node:test";
import assert from "node:assert/strict";
import { createHash, createHmac, pbkdf2Sync, generateKeyPairSync, sign as nodeSign } from "node:crypto";
import { fromBase64, toBase64, utf8 } from "../src/bytes.js";
import { deviceId, newIdentity } from "../src/identity.js";
import { open, seal } from "../src/envelope.js";
import { pairingCode, unattendedKey, unattendedProof } from "../src/admission.js";

test("device id is the first 16 hex digits of SHA-256 of the key", async () => {
  assert.equal(await deviceId(new Uint8Array()), "e3b0c44298fc1c14");
  const pub = Uint8Array.from({ length: 32 }, (_, i) => i);
  assert.equal(await deviceId(pub), createHash("sha256").update(pub).digest("hex").slice(0, 16));
});

test("a sealed envelope opens at the receiver and signs label|from|to|body", async () => {
  const viewer = await newIdentity();
  const sealed = (await seal(viewer, "0123456789abcdef", { t: "connect", sid: "s1" }, 1000.5)) as any;
  assert.equal(sealed.t, "to");
  assert.deepEqual(JSON.parse(sealed.data.body), { t: "connect", sid: "s1", ts: 1000.5 });
  const relayed = { t: "from", from: viewer.id, pub: toBase64(viewer.pub), data: sealed.data };
  const opened = await open(relayed, "0123456789abcdef", 1001);
  assert.equal(opened.ok, true);
});

test("envelopes from a host signed with node's Ed25519", async () => {
  const { publicKey, privateKey } = generateKeyPairSync("ed25519");
  const pub = new Uint8Array(publicKey.export({ format: "der", type: "spki" }).subarray(12));
  const from = createHash("sha256").update(pub).digest("hex").slice(0, 16);
  const me = "aaaaaaaaaaaaaaaa";
  const envelope = (body: string, to = me) => ({
    t: "from",
    from,
    pub: toBase64(pub),
    data: { body, sig: toBase64(nodeSign(null, utf8(`wfenv-v1|${from}|${to}|${body}`), privateKey)) },
  });
  const cases: Array<[string, any, number, string]> = [
    ["fresh", envelope('{"t":"challenge","ts":100}'), 100, "ok"],
    ["119 s old", envelope('{"t":"challenge","ts":100}'), 219, "ok"],
    ["120 s old", envelope('{"t":"challenge","ts":100}'), 220, "stale"],
    ["ts as text", envelope('{"t":"challenge","ts":"100"}'), 100, "stale"],
    ["no ts", envelope('{"t":"challenge"}'), 100, "stale"],
    ["body not JSON", envelope("{nope"), 100, "malformed"],
    ["body an array", envelope("[1]"), 100, "malformed"],
    ["for another device", envelope('{"t":"x","ts":100}', "bbbbbbbbbbbbbbbb"), 100, "verification"],
    ["id of another key", { ...envelope('{"ts":100}'), from: "0000000000000000" }, 100, "verification"],
    ["pub not Base64", { ...envelope('{"ts":100}'), pub: "!!" }, 100, "verification"],
    ["no data", { t: "from", from, pub: toBase64(pub) }, 100, "verification"],
    ["data of wrong type", { t: "from", from, pub: toBase64(pub), data: 7 }, 100, "verification"],
  ];
  for (const [name, message, now, want] of cases) {
    const opened = await open(message, me, now);
    assert.equal(opened.ok ? "ok" : opened.reason, want, name);
  }
});

test("pairing code keeps leading zeros and matches SHA-256 over label and inputs", async () => {
  for (let seed = 0; seed < 20; seed++) {
    const v = Uint8Array.from({ length: 32 }, (_, i) => (i * 7 + seed) & 255);
    const h = Uint8Array.from({ length: 32 }, (_, i) => (i * 13 + seed * 3) & 255);
    const nonce = Uint8Array.from({ length: 24 }, (_, i) => (i + seed * 11) & 255);
    const digest = createHash("sha256").update("wayfern-pair-1").update(v).update(h).update(nonce).digest();
    const six = String(digest.readUInt32BE(0) % 1000000).padStart(6, "0");
    const code = await pairingCode(v, h, nonce);
    assert.match(code, /^\d{3} \d{3}$/);
    assert.equal(code, `${six.slice(0, 3)} ${six.slice(3)}`);
  }
});

test("unattended proof is HMAC over label, nonce, viewer key and host key with the PBKDF2 key", async () => {
  const salt = Uint8Array.from({ length: 16 }, (_, i) => i);
  const nonce = Uint8Array.from({ length: 24 }, (_, i) => 100 + i);
  const v = Uint8Array.from({ length: 32 }, (_, i) => 200 - i);
  const h = Uint8Array.from({ length: 32 }, (_, i) => i * 3);
  const key = await unattendedKey("correct horse ü", salt);
  const expectedKey = pbkdf2Sync("correct horse ü", salt, 200000, 32, "sha256");
  assert.deepEqual(Buffer.from(key), expectedKey);
  const proof = await unattendedProof(key, nonce, v, h);
  const expected = createHmac("sha256", expectedKey).update("wayfern-unattended-1").update(nonce).update(v).update(h).digest();
  assert.deepEqual(Buffer.from(proof), expected);
});

test("Base64 decoding is strict", () => {
  for (const bad of ["a", "abc", "ab=c", "ab c", "====", "YQ", "YQ=", "Y\u00e9==", 5 as any]) {
    assert.equal(fromBase64(bad), null, String(bad));
  }
  assert.deepEqual(fromBase64("YQ=="), utf8("a"));
  assert.deepEqual(fromBase64(""), new Uint8Array());
});
