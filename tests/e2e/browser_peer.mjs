// Headless Chromium as the viewer's side of a WebRTC session, driven by JSON lines.
//
// Requests on standard input, one JSON object a line, each with an "id" the reply repeats:
//   {"id":1,"op":"answer","sdp":"v=0..."}            -> {"id":1,"ok":true,"sdp":"<answer>"}
//   {"op":"candidate","candidate":"candidate:...","mid":"0","line":0}
//   {"op":"send","label":"control","text":"..."}      (or "binary": Base64) -> "buffered"
//   {"op":"pixel","video":0,"x":10,"y":10}            -> "rgba": [r,g,b,a]
//   {"op":"stats"}                                    -> "stats": {videos:[...], pair}
//   {"op":"resetFrameGaps"}, {"op":"close"}
//   {"op":"eval","js":"<expression>"}                 -> "result" (awaited, JSON-able)
// A failed request answers {"id":N,"ok":false,"error":"..."}.
// Events on standard output, unprompted:
//   {"ev":"ready","browserPid":N}  once the page is loaded
//   {"ev":"candidate","candidate","mid","line"}, {"ev":"state","ice","connection"},
//   {"ev":"track","index","mid"}, {"ev":"channel","label","state",...},
//   {"ev":"message","label","text"|"binary","size" (bytes)}, and whatever page code passes to wfEmit
//   {"ev":"browser-closed"} when the browser went away (then the script exits)
// End of standard input closes the browser and ends the script.
import { chromium } from 'playwright-core';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join } from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const files = {
  '/': ['peer_page.html', 'text/html'],
  '/peer_page.js': ['peer_page.js', 'text/javascript'],
};

const out = (object) => process.stdout.write(JSON.stringify(object) + '\n');

// A page on 127.0.0.1 is a secure context, which WebRTC and WebCodecs need.
const server = createServer((request, response) => {
  const file = files[request.url];
  if (!file) {
    response.writeHead(404).end();
    return;
  }
  response.writeHead(200, { 'Content-Type': file[1], 'Cache-Control': 'no-store' });
  response.end(readFileSync(join(here, file[0])));
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));

const profile = mkdtempSync(join(tmpdir(), 'wayfern-chromium-'));
let finished = false;
async function finish(code) {
  if (finished) return;
  finished = true;
  server.close();
  await context.close().catch(() => {});
  rmSync(profile, { recursive: true, force: true });
  process.exit(code);
}

const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.WAYFERN_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  chromiumSandbox: process.getuid() !== 0,
  args: [
    '--disable-gpu',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
    '--autoplay-policy=no-user-gesture-required',
  ],
});
context.on('close', () => {
  out({ ev: 'browser-closed' });
  finish(0);
});

const page = context.pages()[0] || (await context.newPage());
page.on('console', (message) => process.stderr.write(`page: ${message.text()}\n`));
page.on('pageerror', (error) => process.stderr.write(`page error: ${error}\n`));
await page.exposeFunction('wfEmit', (event) => out(event));
// Chromium now and then refuses the first load of a loopback page (net::ERR_ADDRESS_INVALID);
// a later try loads it.
for (let attempt = 1; ; attempt++) {
  try {
    await page.goto(`http://127.0.0.1:${server.address().port}/`);
    break;
  } catch (error) {
    if (attempt === 5) throw error;
    process.stderr.write(`page load failed, again: ${error.message}\n`);
    await new Promise((resolve) => setTimeout(resolve, 200));
  }
}

const handlers = {
  answer: async (r) => ({ sdp: await page.evaluate((sdp) => wf.answer(sdp), r.sdp) }),
  candidate: async (r) => {
    await page.evaluate((c) => wf.addCandidate(c.candidate, c.mid, c.line), r);
    return {};
  },
  send: async (r) => ({
    buffered: await page.evaluate((a) => wf.send(a.label, a.text, a.binary), r),
  }),
  pixel: async (r) => ({ rgba: await page.evaluate((a) => wf.pixel(a.video, a.x, a.y), r) }),
  stats: async () => ({ stats: await page.evaluate(() => wf.stats()) }),
  resetFrameGaps: async () => (await page.evaluate(() => wf.resetFrameGaps()), {}),
  close: async () => (await page.evaluate(() => wf.close()), {}),
  eval: async (r) => ({ result: await page.evaluate(`(async () => (${r.js}))()`) }),
};

async function handle(line) {
  let request;
  try {
    request = JSON.parse(line);
  } catch {
    out({ ok: false, error: 'not JSON' });
    return;
  }
  const reply = { id: request.id };
  try {
    const handler = handlers[request.op];
    if (!handler) throw new Error(`unknown op ${request.op}`);
    Object.assign(reply, { ok: true }, await handler(request));
  } catch (error) {
    Object.assign(reply, { ok: false, error: String(error && error.message ? error.message : error) });
  }
  out(reply);
}

// The browser is this script's child; playwright does not expose a persistent context's process.
function browserPid() {
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
      if (Number(fields[1]) === process.pid) return Number(entry);
    } catch {}
  }
  return 0;
}
out({ ev: 'ready', browserPid: browserPid() });

// Requests run one after another, in the order they came.
let queue = Promise.resolve();
createInterface({ input: process.stdin })
  .on('line', (line) => {
    queue = queue.then(() => handle(line));
  })
  .on('close', () => queue.then(() => finish(0)));
