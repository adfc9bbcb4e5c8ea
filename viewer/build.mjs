// Bundles the viewer into dist/ (served by wayfern-server), or with --tests each test file into
// build-test/ for node's test runner.
import { build } from "esbuild";
import { cpSync, mkdirSync, readdirSync, rmSync } from "node:fs";

const tests = process.argv.includes("--tests");
if (tests) {
  rmSync("build-test", { recursive: true, force: true });
  await build({
    entryPoints: readdirSync("test").filter((f) => f.endsWith(".test.ts")).map((f) => `test/${f}`),
    outdir: "build-test",
    outExtension: { ".js": ".mjs" },
    bundle: true,
    platform: "node",
    format: "esm",
    target: "node18",
    inject: ["test/node_globals.ts"],
    logLevel: "warning",
  });
} else {
  rmSync("dist", { recursive: true, force: true });
  mkdirSync("dist");
  await build({
    entryPoints: ["src/main.ts"],
    outfile: "dist/viewer.js",
    bundle: true,
    format: "esm",
    target: "chrome120",
    minify: true,
    sourcemap: true,
    logLevel: "warning",
  });
  for (const file of readdirSync("static")) cpSync(`static/${file}`, `dist/${file}`);
}
