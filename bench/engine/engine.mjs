#!/usr/bin/env node
// The in-page decoder against the browser's own element, in the same chromium
// run, on the real player page (web/dist):
//
//   node bench/engine/engine.mjs [--runs N] [--seconds S] [--heap-minutes M]
//
// A 1080p H.264 file is made by ffmpeg twice: as MKV with Opus (played through
// the engine with qn.engine=force) and as MP4 with AAC (played by the element).
// Cells, each alternating ours and the peer (A B, B A, ...):
//  - dropped pictures in S seconds of playing at normal speed (the session's
//    drop counter; the element's getVideoPlaybackQuality().droppedVideoFrames);
//  - pictures delivered per second while playing at 4× (the session's
//    shown + skipped + dropped; the element's totalVideoFrames), how fast each
//    decodes when asked for more than real time;
//  - the page's JavaScript heap after M minutes of play (default 10; 0 skips),
//    looping the file (precise memory info of chromium).
// Printed: median [min-max] of both sides and of the per-round ratio ours / peer.
import { spawnSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { alternate, row } from '../common/abba.mjs';
import { launch } from '../../web/test/e2e/harness.mjs';
import { playerDist, playerInit, playerReady, startServer, tempDir } from '../../web/test/e2e/playback-support.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = argv.indexOf(name);
  return i >= 0 && argv[i + 1] ? argv[i + 1] : dflt;
};
const RUNS = Math.max(2, Number(opt('--runs', process.env.OVS_BENCH_ROUNDS ?? '4')) | 0);
const SECONDS = Math.max(3, Number(opt('--seconds', '8')));
const HEAP_MIN = Math.max(0, Number(opt('--heap-minutes', '10')));

function ffmpeg(args) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stderr);
}

const dir = tempDir('ovs-bench-engine-');
const LEN = 30;
console.log('making fixtures (1080p H.264 as MKV + Opus and MP4 + AAC)…');
const src = ['-f', 'lavfi', '-i', `testsrc2=size=1920x1080:rate=30:duration=${LEN}`, '-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${LEN}`];
const h264 = ['-c:v', 'libx264', '-preset', 'veryfast', '-pix_fmt', 'yuv420p', '-g', '60'];
ffmpeg([...src, ...h264, '-c:a', 'libopus', join(dir, 'bench.mkv')]);
ffmpeg([...src, ...h264, '-c:a', 'aac', '-movflags', '+faststart', join(dir, 'bench.mp4')]);

const srv = await startServer({ pageDir: playerDist(), mediaDir: dir });
const browser = await launch({
  profilePrefix: 'ovs-bench-engine-',
  args: ['--mute-audio', '--enable-precise-memory-info', '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1'],
});

async function page(engine) {
  const p = await browser.context.newPage();
  await playerInit(p);
  if (engine) await p.addInitScript(() => localStorage.setItem('qn.engine', JSON.stringify('force')));
  await p.goto(srv.origin + '/app/index.html');
  await playerReady(p);
  const name = engine ? 'bench.mkv' : 'bench.mp4';
  await p.evaluate(async ([u, n]) => __pb.playList([await __pb.fetchFile(u, n)]), [`${srv.origin}/media/${name}`, name]);
  await p.waitForFunction(
    (engine) => (engine ? (__qn.engine.quality()?.shown ?? 0) > 0 : __pb.road.element.currentTime > 0),
    engine,
    { timeout: 60000, polling: 50 },
  );
  return p;
}

/** Counts over `secs` of playing at `rate`: [frames delivered, frames dropped, wall seconds]. */
async function measure(engine, secs, rate) {
  const p = await page(engine);
  try {
    return await p.evaluate(
      async ([engine, secs, rate]) => {
        const s = engine ? __qn.engine.session() : null;
        const v = __pb.road.element;
        if (engine) s.setRate(rate);
        else v.playbackRate = rate;
        await new Promise((r) => setTimeout(r, 500));
        const read = () => {
          if (engine) {
            const q = s.quality();
            return [q.total, q.dropped];
          }
          const q = v.getVideoPlaybackQuality();
          return [q.totalVideoFrames, q.droppedVideoFrames];
        };
        const a = read();
        const t0 = performance.now();
        await new Promise((r) => setTimeout(r, secs * 1000));
        const b = read();
        return [b[0] - a[0], b[1] - a[1], (performance.now() - t0) / 1000];
      },
      [engine, secs, rate],
    );
  } finally {
    await p.close();
  }
}

async function heapAfter(engine, minutes) {
  const p = await page(engine);
  try {
    return await p.evaluate(async (ms) => {
      const end = performance.now() + ms;
      while (performance.now() < end) {
        await new Promise((r) => setTimeout(r, 1000));
        // Loop the file: back to the start near its end.
        const r = __pb.road;
        if (r.currentTime() > 27) await r.seek(0);
      }
      return performance.memory.usedJSHeapSize / 1048576;
    }, minutes * 60000);
  } finally {
    await p.close();
  }
}

const rows = [];
const drops = await alternate(
  RUNS,
  async () => (await measure(true, SECONDS, 1))[1],
  async () => (await measure(false, SECONDS, 1))[1],
);
rows.push(row(`dropped pictures in ${SECONDS} s, 1080p30`, drops));
const speed = await alternate(
  RUNS,
  async () => {
    const [n, , s] = await measure(true, SECONDS, 4);
    return n / s;
  },
  async () => {
    const [n, , s] = await measure(false, SECONDS, 4);
    return n / s;
  },
);
rows.push(row('pictures per second at 4×, 1080p30', speed));
if (HEAP_MIN > 0) {
  const heap = await alternate(
    1,
    () => heapAfter(true, HEAP_MIN),
    () => heapAfter(false, HEAP_MIN),
  );
  rows.push(row(`JS heap (MiB) after ${HEAP_MIN} min`, heap));
}

console.log(`\nin-page decoder (MKV through the engine) vs the element (the same as MP4), ${RUNS} rounds`);
console.log(['cell', 'engine', 'element', 'ratio engine / element'].join(' | '));
for (const r of rows) console.log(r.join(' | '));
await browser.close();
await srv.close();
rmSync(dir, { recursive: true, force: true });
