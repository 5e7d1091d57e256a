#!/usr/bin/env node
// Sound and picture costs in Debian's chromium.
//
//   node bench/fx/fx.mjs [--seconds S] [--frames N]
//
// 1. The effects chain rendered offline: S seconds of stereo sound with every
//    node on (equaliser, night, boost and limiter, delay, cinema surround,
//    karaoke, widening, echo, hall reverb, levelling, 8D) against the same
//    chain with all nodes bypassed. Printed: the realtime factor of each and
//    the ratio bypassed / all on.
// 2. The GPU upscaler (bicubic + sharpening) from a 960 x 540 frame to
//    1920 x 1080, against a plain drawImage of the same frame at 1920 x 1080.
//    Printed: milliseconds per frame and the ratio upscaler / drawImage.
import { spawnSync } from 'node:child_process';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from '../../web/test/e2e/harness.mjs';
import { startServer, tempDir } from '../../web/test/e2e/playback-support.mjs';

const argv = process.argv.slice(2);
const opt = (name, dflt) => {
  const i = argv.indexOf(name);
  return i >= 0 && argv[i + 1] ? Number(argv[i + 1]) : dflt;
};
const SECONDS = Math.max(1, opt('--seconds', 20));
const FRAMES = Math.max(5, opt('--frames', 60));
const here = fileURLToPath(new URL('.', import.meta.url));

const media = tempDir('ovs-fx-bench-');
const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=960x540:rate=25:duration=3',
  '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', join(media, 'clip.mp4')], { encoding: 'utf8' });
if (r.status !== 0) throw new Error(r.stderr);

const { build } = await import(join(here, '../../web/node_modules/vite/dist/node/index.js'));
const pageDir = tempDir('ovs-fx-bench-page-');
await build({
  configFile: false, root: join(here, '../../web/test/e2e/fx-page'), base: '/', logLevel: 'error',
  build: { outDir: pageDir, emptyOutDir: true, target: 'es2022', modulePreload: { polyfill: false } },
});
const srv = await startServer({ pageDir, mediaDir: media });
const browser = await launch({ profilePrefix: 'ovs-fx-bench-', args: ['--mute-audio', '--enable-unsafe-swiftshader', '--use-angle=swiftshader'] });
try {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1920, height: 1080 });
  await page.goto(`${srv.origin}/`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
  const all = {
    eqOn: true, eq: [3, 2, 1, 0, -1, 0, 1, 2, 3, 4], night: true, boost: 2, audioDelay: 120, fxSpatial: 'cinema', fxKaraoke: true, fxWiden: true,
    fxEcho: true, fxReverb: 'hall', fxNormalize: true, fx8d: true,
  };
  const onMs = await page.evaluate(([s, p]) => window.__fx.renderSpeed(s, p), [SECONDS, all]);
  const offMs = await page.evaluate(([s]) => window.__fx.renderSpeed(s, {}), [SECONDS]);
  const rt = (ms) => (SECONDS * 1000) / ms;
  console.log(`effects chain, ${SECONDS} s of sound rendered offline`);
  console.log(`  every node on:  ${onMs.toFixed(1)} ms  (${rt(onMs).toFixed(1)}x realtime)`);
  console.log(`  all bypassed:   ${offMs.toFixed(1)} ms  (${rt(offMs).toFixed(1)}x realtime)`);
  console.log(`  ratio all-on / bypassed render time: ${(onMs / offMs).toFixed(2)}`);

  await page.evaluate((u) => window.__fx.loadVideo(u), `${srv.origin}/media/clip.mp4`);
  const u = await page.evaluate((n) => window.__fx.benchUpscale(n), FRAMES);
  console.log(`upscaler, 960x540 -> ${u.size.join('x')}, ${FRAMES} frames`);
  console.log(`  two-pass WebGL upscaler: ${u.upMs.toFixed(2)} ms per frame`);
  console.log(`  plain drawImage:         ${u.drawMs.toFixed(2)} ms per frame`);
  console.log(`  ratio upscaler / drawImage: ${(u.upMs / u.drawMs).toFixed(2)}`);
} finally {
  await browser.close();
  await srv.close();
  rmSync(media, { recursive: true, force: true });
  rmSync(pageDir, { recursive: true, force: true });
}
