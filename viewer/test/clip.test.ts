// Large clipboard texts in parts that each fit one data-channel message.
import { test } from "node:test";
import assert from "node:assert/strict";
import { ClipAssembly, clipMessages, MAX_CLIP_BYTES } from "../src/clip_parts.js";

const size = (m: unknown) => new TextEncoder().encode(JSON.stringify(m)).length;

test("a text that fits is one clip; larger ones are parts that fit and join again", () => {
  assert.deepEqual(clipMessages("hello", 65536), [{ t: "clip", s: "hello" }]);
  const unit = "aé€😀\n\"\\\u0001\ud800";
  const text = unit.repeat(Math.floor(MAX_CLIP_BYTES / new TextEncoder().encode(unit).length));
  for (const max of [65536, 262144]) {
    const messages = clipMessages(text, max);
    assert.ok(messages.length > 1);
    for (const m of messages) assert.ok(size(m) <= max, `${size(m)} <= ${max}`);
    const assembly = new ClipAssembly();
    const results = messages.map((m) => assembly.add(m));
    assert.deepEqual(results.slice(0, -1), new Array(messages.length - 1).fill(null));
    assert.equal(results.at(-1), text);
  }
});

test("texts over the limit are neither sent nor assembled", () => {
  assert.deepEqual(clipMessages("a".repeat(MAX_CLIP_BYTES + 1), 65536), []);
  assert.equal(clipMessages("a".repeat(MAX_CLIP_BYTES), 65536).length > 1, true);
  const assembly = new ClipAssembly();
  assert.equal(assembly.add({ t: "clipPart", i: 0, s: "a".repeat(MAX_CLIP_BYTES), more: true }), null);
  assert.equal(assembly.add({ t: "clipPart", i: 1, s: "b", more: false }), null);
  // The next text starts afresh.
  assert.equal(assembly.add({ t: "clipPart", i: 0, s: "ok", more: false }), "ok");
  assert.equal(assembly.add({ t: "clipPart", i: 0, s: 5 }), null);
});

test("parts out of sequence drop the unfinished text", () => {
  const assembly = new ClipAssembly();
  assembly.add({ t: "clipPart", i: 0, s: "a", more: true });
  assert.equal(assembly.add({ t: "clipPart", i: 2, s: "c", more: false }), null);
  assembly.add({ t: "clipPart", i: 0, s: "x", more: true });
  assembly.add({ t: "clipPart", i: 0, s: "y", more: true });
  assert.equal(assembly.add({ t: "clipPart", i: 1, s: "z", more: false }), "yz");
});
