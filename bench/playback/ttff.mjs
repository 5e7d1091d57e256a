#!/usr/bin/env node
// Time to first frame per delivery rung, against ffmpeg decoding the same
// file's first frame to null in the same run.
//
//   node bench/playback/ttff.mjs [--runs N] [--invoke build/<dir>/ovs-invoke]
//
// For a 1080p H.264 file and a 10-bit HEVC file (made by ffmpeg here), each
// rung is registered with the real native side (`media_url` through the
// headless command host) and played in Debian's chromium under the shell's
// http origin; the time runs from setting the source to the first presented
// frame (requestVideoFrameCallback). The anchor is ffmpeg's own time to its
// first decoded frame: `ffmpeg -i file -frames:v 1 -f null -` less a no-op run
// of the same binary (`ffmpeg -version`, its start-up; the quickest of three),
// measured next to it.
// Rung and anchor alternate (A B, B A, ...); printed: median [min-max] of
// both and of the per-round ratio rung / anchor. A rung the browser cannot
// play (HEVC direct) is reported as failed.
import { spawnSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { alternate, row } from '../common/abba.mjs';
import {
  findInvoke, installBridge, Invoker, launchChromium, makeFixtures, nativeReady, tempDir,
} from '../../web/test/e2e/playback-support.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = argv.indexOf(name);
  return i >= 0 && argv[i + 1] ? argv[i + 1] : dflt;
};
const RUNS = Math.max(2, Number(opt('--runs', '6')) | 0);
const bin = opt('--invoke', null) ?? findInvoke();
if (!bin) {
  console.error('no headless command host: build one (README "ovs-invoke") or pass --invoke');
  process.exit(2);
}

function timed(args) {
  const t0 = process.hrtime.bigint();
  const r = spawnSync('ffmpeg', args, { stdio: 'ignore' });
  const ms = Number(process.hrtime.bigint() - t0) / 1e6;
  if (r.status !== 0) throw new Error(`ffmpeg ${args.join(' ')} failed`);
  return ms;
}

/** ffmpeg's own time to its first decoded frame: the whole run less its start-up. */
function ffmpegFirstFrame(file) {
  // start-up: the quickest of three no-op runs (a busy machine only ever adds to it)
  const noop = Math.min(...[0, 1, 2].map(() => timed(['-hide_banner', '-version'])));
  const whole = timed(['-hide_banner', '-v', 'error', '-nostdin', '-i', file, '-map', '0:v:0', '-frames:v', '1', '-f', 'null', '-']);
  return Math.max(0.1, whole - noop);
}

const dir = tempDir('ovs-bench-ttff-');
console.log('making fixtures (1080p H.264, 1080p 10-bit HEVC)…');
makeFixtures(dir, ['1080p.mp4', 'hevc10.mkv']);
const files = [
  ['1080p H.264 MP4', join(dir, '1080p.mp4'), ['direct', 'remux', 'transcode', 'safe']],
  ['1080p 10-bit HEVC MKV', join(dir, 'hevc10.mkv'), ['direct', 'remux', 'transcode', 'safe']],
];

const inv = new Invoker(bin);
const missing = await nativeReady(inv, files[0][1]);
if (missing.length) {
  console.error(`the native side (${bin}) does not offer ${missing.join(', ')}`);
  await inv.close();
  process.exit(2);
}
const browser = await launchChromium();
const page = await browser.context.newPage();
await installBridge(page, (cmd, args) => inv.call(cmd, args));
await page.route('http://ovs.localhost/**', (r) => r.fulfill({ status: 200, contentType: 'text/html', body: '<!doctype html><video id="v" muted playsinline></video>' }));
await page.goto('http://ovs.localhost/');

/** Milliseconds from setting the source to the first presented frame, or null on an error or after 30 s. */
const firstFrame = (url) =>
  page.evaluate(async (u) => {
    const old = document.getElementById('v');
    const v = old.cloneNode(false);
    old.replaceWith(v);
    v.crossOrigin = 'anonymous';
    return await new Promise((resolve) => {
      const t0 = performance.now();
      const done = (x) => {
        clearTimeout(timer);
        v.pause();
        v.removeAttribute('src');
        v.load();
        resolve(x);
      };
      const timer = setTimeout(() => done(null), 30000);
      v.addEventListener('error', () => done(null), { once: true });
      v.requestVideoFrameCallback(() => done(performance.now() - t0));
      v.src = u;
      v.play().catch(() => {});
    });
  }, url);

const rows = [];
for (const [label, file, rungs] of files) {
  for (const mode of rungs) {
    let failed = false;
    const cell = await alternate(
      RUNS,
      async () => {
        if (failed) return null;
        const url = await inv.call('media_url', { path: file, mode, start: 0 });
        const ms = await firstFrame(url);
        if (ms === null) failed = true;
        return ms;
      },
      async () => ffmpegFirstFrame(file),
    );
    rows.push(row(`${label}: ${mode}`, cell));
  }
}

await browser.close();
await inv.close();
rmSync(dir, { recursive: true, force: true });

const head = ['file: rung', 'rung ms', 'ffmpeg first frame ms', 'ratio'];
const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
const line = (r) => r.map((c, i) => String(c).padEnd(widths[i])).join('  ');
console.log(`\ntime to first frame, ${RUNS} alternating rounds, median [min-max] (ratio: rung / ffmpeg's own first frame of the same file)`);
console.log(line(head));
for (const r of rows) console.log(line(r));
