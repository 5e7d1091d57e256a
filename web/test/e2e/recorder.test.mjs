// The Recorder layer in Debian's chromium: the engine's MediaRecorder (its
// self-test passes here) and the frame recorder (JPEG frames and PCM in
// Matroska, what the WebKit shell uses) each record 3 s of a playing clip
// that ffprobe reads back with video, sound and the right length; a
// recording that produced nothing is an error.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from './harness.mjs';
import { startServer, tempDir } from './playback-support.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));
let dir;
let pageDir;
let srv;
let browser;
let page;

/** The length of a recording: the end of its last packet over all streams. */
export function recordingInfo(file) {
  const p = spawnSync(
    'ffprobe',
    ['-v', 'error', '-show_entries', 'stream=codec_type,codec_name:packet=pts_time,duration_time', '-of', 'json', file],
    { encoding: 'utf8', maxBuffer: 1 << 26 },
  );
  if (p.status !== 0) throw new Error(p.stderr);
  const j = JSON.parse(p.stdout);
  let end = 0;
  for (const k of j.packets ?? []) end = Math.max(end, Number(k.pts_time) + (Number(k.duration_time) || 0));
  return { streams: (j.streams ?? []).map((s) => `${s.codec_type}:${s.codec_name}`), seconds: end };
}

before(async () => {
  dir = tempDir('ovs-rec-');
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
      'testsrc2=size=640x360:rate=25:duration=10',
      '-f',
      'lavfi',
      '-i',
      'sine=frequency=440:sample_rate=48000:duration=10',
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
      join(dir, 'clip.mp4'),
    ],
    { encoding: 'utf8' },
  );
  if (r.status !== 0) throw new Error(r.stderr);
  const { build } = await import('vite');
  pageDir = tempDir('ovs-rec-page-');
  await build({
    configFile: false,
    root: join(here, 'fx-page'),
    base: '/',
    logLevel: 'error',
    build: { outDir: pageDir, emptyOutDir: true, target: 'es2022', modulePreload: { polyfill: false } },
  });
  srv = await startServer({ pageDir, mediaDir: dir });
  browser = await launch({ profilePrefix: 'ovs-rec-', args: ['--mute-audio'] });
  page = await browser.context.newPage();
  await page.goto(`${srv.origin}/`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
});

after(async () => {
  await browser?.close();
  await srv?.close();
  for (const d of [dir, pageDir]) if (d) rmSync(d, { recursive: true, force: true });
});

describe('GIF maker', () => {
  it('the A-B range at 10 frames per second, 480 wide, decoded by ffmpeg; the user speed comes back', async () => {
    const r = await page.evaluate((u) => window.__fx.gif(u, 1, 3), `${srv.origin}/media/clip.mp4`);
    assert.deepEqual(r.messages, ['osd.gifStart', 'osd.gifDone']);
    assert.equal(r.saved.name, 'Clip_ one_0-01-0-03.gif');
    assert.ok(r.frames >= 18 && r.frames <= 21, `${r.frames} frames`);
    assert.equal(r.rate, 1.5);
    assert.equal(r.paused, true);
    const file = join(dir, 'a.gif');
    writeFileSync(file, Buffer.from(r.saved.b64, 'base64'));
    const p = spawnSync(
      'ffprobe',
      ['-v', 'error', '-count_frames', '-show_entries', 'stream=width,height,nb_read_frames,r_frame_rate', '-of', 'json', file],
      { encoding: 'utf8' },
    );
    const st = JSON.parse(p.stdout).streams[0];
    assert.deepEqual(st, { width: 480, height: 270, r_frame_rate: '10/1', nb_read_frames: String(r.frames) });
  });

  it('pressed again after the first frame: nothing is saved', async () => {
    const r = await page.evaluate((u) => window.__fx.gif(u, 1, 9, 60), `${srv.origin}/media/clip.mp4`);
    assert.ok(r.frames < 2, `${r.frames} frames`);
    assert.equal(r.saved, null);
    assert.deepEqual(r.messages, ['osd.gifStart']);
  });
});

describe('A-B clip', () => {
  for (const [way, ext] of [
    [undefined, 'webm'],
    ['frames', 'mkv'],
  ]) {
    it(`${way ?? 'the self-tested way'}: the range is recorded with picture and sound and saved under its times`, async () => {
      const r = await page.evaluate(([u, w]) => window.__fx.clip(u, 2, 4.5, w), [`${srv.origin}/media/clip.mp4`, way]);
      assert.deepEqual(r.messages, ['osd.clipStart', 'osd.clipDone']);
      assert.equal(r.savedName, `clip_0-02-0-04.${ext}`);
      assert.ok(Math.abs(r.span[0] - 2) < 0.5 && r.span[1] >= 4.5, `span ${r.span}`);
      assert.equal(r.rate, 1.25);
      const file = join(dir, `clip.${ext}`);
      writeFileSync(file, Buffer.from(r.b64, 'base64'));
      const info = recordingInfo(file);
      assert.equal(info.streams.length, 2, info.streams.join());
      assert.ok(Math.abs(info.seconds - (r.span[1] - r.span[0])) <= 0.4, `${info.seconds} s for ${r.span}`);
    });
  }
});

describe('sound extraction', () => {
  for (const [way, ext, want] of [
    [undefined, 'weba', ['audio:opus']],
    ['frames', 'mka', ['audio:pcm_s16le']],
  ]) {
    it(`${way ?? 'the self-tested way'}: the A-B range's sound alone, saved as .${ext}`, async () => {
      const r = await page.evaluate(([u, w]) => window.__fx.audio(u, 2, 5, w), [`${srv.origin}/media/clip.mp4`, way]);
      assert.deepEqual(r.messages, ['tool.audioStart', 'tool.audioDone']);
      assert.equal(r.savedName, `Song_audio.${ext}`);
      assert.equal(r.lit, 1);
      assert.ok(Math.abs(r.span[0] - 2) < 0.5 && r.span[1] >= 5 && r.span[1] < 5.3, `span ${r.span}`);
      const file = join(dir, `sound.${ext}`);
      writeFileSync(file, Buffer.from(r.b64, 'base64'));
      const info = recordingInfo(file);
      assert.deepEqual(info.streams, want);
      assert.ok(Math.abs(info.seconds - (r.span[1] - r.span[0])) <= 0.3, `${info.seconds} s for ${r.span}`);
    });
  }
});

describe('Recorder', () => {
  for (const [way, ext, want] of [
    [undefined, 'webm', ['video:vp9', 'audio:opus']],
    ['frames', 'mkv', ['video:mjpeg', 'audio:pcm_s16le']],
  ]) {
    it(`${way ?? 'the self-tested way'}: 3 s of a playing clip with sound, read back by ffprobe`, async () => {
      const r = await page.evaluate(([u, w]) => window.__fx.record(u, 3, w), [`${srv.origin}/media/clip.mp4`, way]);
      assert.equal(r.used, way ?? 'media-recorder');
      assert.equal(r.done.ext, ext);
      const bytes = Buffer.from(r.b64, 'base64');
      assert.ok(bytes.length > 10000, `${bytes.length} bytes`);
      assert.equal(r.done.bytes, bytes.length);
      const file = join(dir, `rec.${ext}`);
      writeFileSync(file, bytes);
      const info = recordingInfo(file);
      assert.deepEqual(info.streams, want);
      // As long as it really recorded (a busy machine may fire the 3 s timer late).
      assert.ok(r.done.seconds >= 3);
      assert.ok(Math.abs(info.seconds - r.done.seconds) <= 0.3, `${info.seconds} s for ${r.done.seconds} s recorded`);
    });
  }

  it('a recording that produced nothing is an error, not an empty file', async () => {
    const r = await page.evaluate((u) => window.__fx.record(u, 0.3, 'frames', [0, 0]), `${srv.origin}/media/clip.mp4`);
    assert.deepEqual(r.done, { error: 'EmptyRecordingError' });
  });
});
