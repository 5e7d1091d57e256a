// Adding a 5,000-file folder to the playlist on the real player page (chromium,
// real native side through the headless command host), as a ratio against
// listing the same folder natively with `list_media`; with the page's heap growth.
//   node bench/library/add-folder.mjs [--runs N] [--files N] [--invoke <path>]
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  findInvoke, installBridge, Invoker, launchChromium, playerDist, playerInit, playerReady, startServer, tempDir,
} from '../../web/test/e2e/playback-support.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = argv.indexOf(name);
  return i >= 0 && argv[i + 1] ? argv[i + 1] : dflt;
};
const RUNS = Math.max(1, Number(opt('--runs', '5')) | 0);
const FILES = Math.max(1, Number(opt('--files', '5000')) | 0);
const bin = opt('--invoke', null) ?? findInvoke();
if (!bin) {
  console.error('no headless command host: build one (README "ovs-invoke") or pass --invoke');
  process.exit(2);
}
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

const root = tempDir('ovs-bench-lib-');
const dir = join(root, 'Folder');
mkdirSync(dir);
for (let i = 0; i < FILES; i++) writeFileSync(join(dir, `Episode ${i + 1}.mp4`), '');
for (let i = 0; i < FILES / 10; i++) writeFileSync(join(dir, `Episode ${i + 1}.srt`), '');

const inv = new Invoker(bin);
const native = [];
let mediaListed = 0;
for (let i = 0; i < RUNS; i++) {
  const t0 = process.hrtime.bigint();
  const list = await inv.call('list_media', { path: dir });
  native.push(Number(process.hrtime.bigint() - t0) / 1e6);
  if (!Array.isArray(list)) throw new Error('list_media gave no list');
  // The listing stops at its own cap (subtitles count too): the playlist must hold every media file it gave.
  mediaListed = list.filter((p) => p.endsWith('.mp4')).length;
}

const srv = await startServer({ pageDir: playerDist(), mediaDir: root });
const browser = await launchChromium();
const page = await browser.context.newPage();
await installBridge(page, (cmd, args) => inv.call(cmd, args));
await page.route('http://ovs.localhost/**', async (r) => {
  const resp = await fetch(srv.origin + new URL(r.request().url()).pathname);
  r.fulfill({ status: resp.status, headers: Object.fromEntries(resp.headers), body: Buffer.from(await resp.arrayBuffer()) });
});
await playerInit(page);
const cdp = await browser.context.newCDPSession(page);
const page_ = [];
const bridge = [];
const heap = [];
for (let i = 0; i < RUNS; i++) {
  await page.goto('http://ovs.localhost/app/index.html');
  await playerReady(page);
  await cdp.send('HeapProfiler.collectGarbage');
  const before = (await cdp.send('Runtime.getHeapUsage')).usedSize;
  bridge.push(await page.evaluate(async (d) => {
    const t0 = performance.now();
    await window.__OVS__.invoke('list_media', { path: d });
    return performance.now() - t0;
  }, dir));
  const r = await page.evaluate(async (d) => {
    const t0 = performance.now();
    const n = await __qn.lib.openFolder(d, false);
    const ms = performance.now() - t0;
    return { ms, n, listed: __qn.lib.playlist().names.length };
  }, dir);
  const after = (await cdp.send('Runtime.getHeapUsage')).usedSize;
  if (r.listed !== mediaListed) throw new Error(`the playlist holds ${r.listed} items`);
  page_.push(r.ms);
  heap.push((after - before) / 1048576);
}
await browser.close();
await srv.close();
await inv.close();
rmSync(root, { recursive: true, force: true });

const n = median(native);
const p = median(page_);
console.log(`adding a ${FILES}-file folder (${mediaListed} media listed), ${RUNS} runs (ratio: page add, list_media call included / list_media alone)`);
console.log(`list_media alone       ${n.toFixed(1)} ms   1.00`);
console.log(`page add (playlist)    ${p.toFixed(1)} ms   ${(p / n).toFixed(2)}`);
const b = median(bridge);
console.log(`list_media from page   ${b.toFixed(1)} ms   ${(b / n).toFixed(2)}   (the test bridge's own cost)`);
console.log(`page work alone        ${(p - b).toFixed(1)} ms   ${((p - b) / n).toFixed(2)}   (classify, order, de-duplicate, add)`);
console.log(`page heap growth       ${median(heap).toFixed(1)} MiB (median)`);
