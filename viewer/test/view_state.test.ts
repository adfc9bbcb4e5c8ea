// The link's health, the viewer's own abandoned prompt, the off-line line and the status line.
import { test } from "node:test";
import assert from "node:assert/strict";
import {
  LOST_MS,
  OwnPrompts,
  PROMPT_MS,
  QUIET_MS,
  QuietWatch,
  linkHealth,
  offlineText,
  ownPromptSentence,
  statsLine,
} from "../src/view_state.js";

test("the link is quiet from the last new byte on, and lost later", () => {
  const watch = new QuietWatch();
  // [time, bytes so far, quiet ms expected, health expected]
  const steps: [number, number, number, string][] = [
    [0, 0, 0, "live"],
    [500, 0, 500, "live"],
    [1000, 4000, 0, "live"],
    [1000 + QUIET_MS - 1, 4000, QUIET_MS - 1, "live"],
    [1000 + QUIET_MS, 4000, QUIET_MS, "quiet"],
    [1000 + LOST_MS - 1, 4000, LOST_MS - 1, "quiet"],
    [1000 + LOST_MS, 4000, LOST_MS, "lost"],
    [1000 + LOST_MS + 500, 4100, 0, "live"],
  ];
  for (const [now, bytes, quiet, health] of steps) {
    const got = watch.feed(bytes, now);
    assert.equal(got, quiet, `at ${now}`);
    assert.equal(linkHealth(got), health, `at ${now}`);
  }
});

test("an abandoned prompt counts for its computer until it is answered or times out", () => {
  const own = new OwnPrompts();
  own.abandon("a", 1000);
  const cases: [string, number, number][] = [
    ["a", 1000, PROMPT_MS],
    ["a", 31000, PROMPT_MS - 30000],
    ["a", 1000 + PROMPT_MS - 1, 1],
    ["a", 1000 + PROMPT_MS, 0],
    ["b", 2000, 0],
  ];
  for (const [host, now, left] of cases) assert.equal(own.left(host, now), left, `${host} at ${now}`);
  own.abandon("a", 5000);
  own.answered("a");
  assert.equal(own.left("a", 6000), 0);
  assert.equal(
    ownPromptSentence("vm", 59001),
    "Your earlier request is still on the screen of vm. Try again once it is answered there or has timed out (in 60 s at the latest).",
  );
});

test("an off-line computer says when it was last seen, if it ever was", () => {
  const now = 1767225600;
  const cases: [number, string][] = [
    [0, "Off line"],
    [now - 5, "Off line · seen just now"],
    [now + 30, "Off line · seen just now"], // the server's clock a little ahead
    [now - 60, "Off line · seen 1 minute ago"],
    [now - 3599, "Off line · seen 59 minutes ago"],
    [now - 7200, "Off line · seen 2 hours ago"],
    [now - 86400 * 3, "Off line · seen 3 days ago"],
    [now - 86400 * 40, "Off line · seen on 2025-11-22"],
  ];
  for (const [seen, text] of cases) assert.equal(offlineText(seen, now), text, String(now - seen));
});

test("the status line names path, frame rate, bit rate and round trip", () => {
  const cases: [Parameters<typeof statsLine>[0], string][] = [
    [{ path: "direct", fps: 29.6, kbps: 812.4, rttMs: 11.6 }, "direct · 30 fps · 812 kbit/s · 12 ms round trip"],
    [{ path: "relayed", fps: 0, kbps: 2450, rttMs: 80 }, "relayed · 0 fps · 2.5 Mbit/s · 80 ms round trip"],
    [{ path: "", fps: 5, kbps: 999.6, rttMs: 0 }, "… · 5 fps · 1.0 Mbit/s · 0 ms round trip"],
  ];
  for (const [figures, line] of cases) assert.equal(statsLine(figures), line);
});
