#!/usr/bin/env node
// The GIF encoder against ffmpeg on the largest GIF the player makes: 151
// frames of 480 x 270 (15 s at 10 frames per second).
//
//   node bench/capture/gif.mjs [--runs N]
//
// Both get the same RGBA frames (ffmpeg's testsrc2). The anchor is
// `ffmpeg -f rawvideo … -vf split[a][b];[a]palettegen[p];[b][p]paletteuse`
// writing the GIF. Printed: median milliseconds of each and the ratio
// encoder / ffmpeg.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const argv = process.argv.slice(2);
const RUNS = Math.max(1, Number(argv[argv.indexOf('--runs') + 1]) || 3);
const W = 480;
const H = 270;
const N = 151;
const web = fileURLToPath(new URL('../../web/', import.meta.url));
const dir = mkdtempSync(join(tmpdir(), 'ovs-gif-bench-'));
const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

try {
  const raw = join(dir, 'frames.rgba');
  const r = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'lavfi', '-i', `testsrc2=size=${W}x${H}:rate=10`, '-frames:v', String(N), '-f', 'rawvideo', '-pix_fmt', 'rgba', raw]);
  if (r.status !== 0) throw new Error(String(r.stderr));
  const all = readFileSync(raw);
  const frames = Array.from({ length: N }, (_, i) => new Uint8ClampedArray(all.buffer, all.byteOffset + i * W * H * 4, W * H * 4));

  const { createServer } = await import(join(web, 'node_modules/vite/dist/node/index.js'));
  const server = await createServer({ configFile: false, root: web, logLevel: 'error', server: { middlewareMode: true, watch: null } });
  const { encodeGif } = await server.ssrLoadModule('/src/app/gif/encoder.ts');
  await server.close();

  const ours = [];
  let size = 0;
  for (let i = 0; i < RUNS; i++) {
    const t0 = performance.now();
    const gif = encodeGif(frames, W, H, 10);
    ours.push(performance.now() - t0);
    size = gif.length;
    writeFileSync(join(dir, 'ours.gif'), gif);
  }
  const theirs = [];
  for (let i = 0; i < RUNS; i++) {
    const t0 = performance.now();
    const f = spawnSync('ffmpeg', ['-v', 'error', '-y', '-f', 'rawvideo', '-pix_fmt', 'rgba', '-s', `${W}x${H}`, '-r', '10', '-i', raw,
      '-vf', 'split[a][b];[a]palettegen[p];[b][p]paletteuse', join(dir, 'ffmpeg.gif')]);
    theirs.push(performance.now() - t0);
    if (f.status !== 0) throw new Error(String(f.stderr));
  }
  const a = median(ours);
  const b = median(theirs);
  console.log(`GIF of ${N} frames at ${W}x${H}, median of ${RUNS}`);
  console.log(`  our encoder:                 ${a.toFixed(0)} ms (${(size / 1024).toFixed(0)} KiB)`);
  console.log(`  ffmpeg palettegen/paletteuse: ${b.toFixed(0)} ms (${(readFileSync(join(dir, 'ffmpeg.gif')).length / 1024).toFixed(0)} KiB)`);
  console.log(`  ratio encoder / ffmpeg: ${(a / b).toFixed(2)}`);
} finally {
  rmSync(dir, { recursive: true, force: true });
}
