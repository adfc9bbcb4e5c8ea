#!/usr/bin/env node
// Time from a keystroke in the browser viewer to its character in an X window, on loopback:
// runs the timing case of the input test, which prints the median over 40 keys (target: 30 ms
// or less) and fails above it.
//
//   node scripts/bench-viewer-keys.mjs     (needs build/ and viewer/dist, as the e2e tests do)
import { spawnSync } from "node:child_process";
import { join, resolve } from "node:path";

const source = resolve(new URL(".", import.meta.url).pathname, "..");
const result = spawnSync(
  process.execPath,
  ["--test", "--test-reporter=spec", "--test-name-pattern=keystroke", join(source, "tests/e2e/input.test.mjs")],
  {
    env: { WAYFERN_SOURCE_DIR: source, WAYFERN_BUILD_DIR: join(source, "build"), ...process.env },
    encoding: "utf8",
  },
);
const figure = result.stdout.match(/^.*keystroke to character.*$/m);
console.log(figure ? figure[0].trim() : result.stdout + result.stderr);
process.exit(result.status ?? 1);
