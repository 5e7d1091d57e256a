// The studio recorder in Debian's chromium with its fake camera and microphone: a recording of
// a playing clip with the camera bubble and the microphone mixed in is read back by ffprobe at
// the size and length asked for, and a stop during the countdown leaves the camera closed.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from './harness.mjs';
import { recordingInfo, startServer, tempDir } from './playback-support.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
let dir;
let pageDir;
let srv;
let browser;
let page;

before(async () => {
  dir = tempDir('ovs-studio-');
  const r = spawnSync(
    'ffmpeg',
    [
      '-hide_banner',
      '-loglevel',
      'error',
      '-y',
      '-f',
      'lavfi',
      '-i',
      'color=c=0x2040c0:s=640x360:r=25:d=12',
      '-f',
      'lavfi',
      '-i',
      'sine=frequency=440:sample_rate=48000:duration=12',
      '-c:v',
      'libx264',
      '-preset',
      'ultrafast',
      '-pix_fmt',
      'yuv420p',
      '-c:a',
      'aac',
      '-movflags',
      '+faststart',
      join(dir, 'talk.mp4'),
    ],
    { encoding: 'utf8' },
  );
  if (r.status !== 0) throw new Error(r.stderr);
  const { build } = await import('vite');
  pageDir = tempDir('ovs-studio-page-');
  await build({
    configFile: false,
    root: join(here, 'fx-page'),
    base: '/',
    logLevel: 'error',
    build: { outDir: pageDir, emptyOutDir: true, target: 'es2022', modulePreload: { polyfill: false } },
  });
  srv = await startServer({ pageDir, mediaDir: dir });
  browser = await launch({
    profilePrefix: 'ovs-studio-',
    args: ['--mute-audio', '--use-fake-device-for-media-stream', '--use-fake-ui-for-media-stream'],
  });
  page = await browser.context.newPage();
  await page.goto(`${srv.origin}/`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
});

after(async () => {
  await browser?.close();
  await srv?.close();
  for (const d of [dir, pageDir]) if (d) rmSync(d, { recursive: true, force: true });
});

/** The RGB of one pixel of a frame at `t` seconds. */
function pixel(file, t, x, y, w) {
  const p = spawnSync(
    'ffmpeg',
    ['-v', 'error', '-ss', String(t), '-i', file, '-frames:v', '1', '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'],
    {
      maxBuffer: 1 << 26,
    },
  );
  const o = (y * w + x) * 3;
  return [p.stdout[o], p.stdout[o + 1], p.stdout[o + 2]];
}

describe('studio recorder', () => {
  it('the player with the camera bubble, subtitles and the microphone: 640 x 360 WebM, the time recorded', async () => {
    const r = await page.evaluate(
      (u) => window.__fx.studio(u, { height: 720, corner: 'br', camShape: 'circle', camSize: 24 }, 3),
      `${srv.origin}/media/talk.mp4`,
    );
    assert.equal(r.ok, true, JSON.stringify(r.messages));
    assert.match(r.saved, /^Talk_studio_\d{4}-\d\d-\d\d-\d\d-\d\d-\d\d\.webm$/);
    assert.deepEqual([r.last.width, r.last.height], [640, 360]);
    assert.equal(r.last.types[0], 'video/webm;codecs=vp9,opus');
    assert.ok(r.maxLevel > 0, `microphone level ${r.maxLevel}`);
    assert.deepEqual(r.open, { cam: false, screen: false, mix: false, canvas: false, recorder: false });
    const file = join(dir, 'studio.webm');
    writeFileSync(file, Buffer.from(r.b64, 'base64'));
    assert.ok(readFileSync(file).length > 10000);
    const info = recordingInfo(file);
    assert.deepEqual(info.streams, ['video:vp9', 'audio:opus']);
    assert.ok(Math.abs(info.seconds - r.last.done.seconds) <= 0.3, `${info.seconds} s for ${r.last.done.seconds} s`);
    const size = spawnSync(
      'ffprobe',
      ['-v', 'error', '-select_streams', 'v', '-show_entries', 'stream=width,height', '-of', 'csv=p=0', file],
      {
        encoding: 'utf8',
      },
    );
    assert.equal(size.stdout.trim(), '640,360');
    // The bubble: a circle of round(360 x 0.24 x 1.35) = 117 px, 13 px from the bottom right, with a
    // white border; outside it the clip's blue.
    const ring = [229, 230, 231].map((y) => pixel(file, 1.5, 568, y, 640));
    const top = ring.reduce((a, b) => (a[0] + a[1] + a[2] >= b[0] + b[1] + b[2] ? a : b));
    assert.ok(
      top.every((c) => c > 170),
      `border ${JSON.stringify(ring)}`,
    );
    const clip = pixel(file, 1.5, 100, 60, 640);
    assert.ok(clip[2] > 150 && clip[0] < 80, `picture ${clip}`);
  });

  it('a stop during the countdown records nothing and leaves the camera and microphone closed', async () => {
    const r = await page.evaluate((u) => window.__fx.studio(u, { countdown: true }, 0, 1200), `${srv.origin}/media/talk.mp4`);
    assert.equal(r.ok, false);
    assert.ok(r.counts.includes(3), JSON.stringify(r.counts));
    assert.equal(r.counts.at(-1), null);
    assert.equal(r.saved, '');
    assert.equal(r.bytes, 0);
    assert.deepEqual(r.open, { cam: false, screen: false, mix: false, canvas: false, recorder: false });
  });
});
