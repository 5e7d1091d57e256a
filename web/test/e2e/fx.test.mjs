// Sound and picture in Debian's chromium: the sound chain rendered offline
// from tones made by ffmpeg (equaliser, mono, limiter, voice ducking, 5.1),
// bad audio, the picture filters' colours through WebGL, pixel maths and the
// engine's own canvas filter, and the GPU upscaler with its failure paths.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { existsSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch } from './harness.mjs';
import { startServer, tempDir } from './playback-support.mjs';

const here = fileURLToPath(new URL('.', import.meta.url));

function ffmpeg(args) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ffmpeg ${args.join(' ')}: ${r.stderr}`);
}

const tone = (expr, layout, rate = 48000, secs = 1) => ['-f', 'lavfi', '-i', `aevalsrc=${expr}:c=${layout}:s=${rate}:d=${secs}`];

/** Media for the tests, made by ffmpeg. */
const MEDIA = {
  'sine1k.wav': (o) => ffmpeg([...tone('0.25*sin(2*PI*1000*t)|0.25*sin(2*PI*1000*t)', 'stereo'), o]),
  'sine8k.wav': (o) => ffmpeg([...tone('0.25*sin(2*PI*8000*t)|0.25*sin(2*PI*8000*t)', 'stereo'), o]),
  'sine62.wav': (o) => ffmpeg([...tone('0.25*sin(2*PI*62*t)|0.25*sin(2*PI*62*t)', 'stereo'), o]),
  'left-only.wav': (o) => ffmpeg([...tone('0.5*sin(2*PI*440*t)|0', 'stereo'), o]),
  'loud.wav': (o) => ffmpeg([...tone('0.9*sin(2*PI*440*t)|0.9*sin(2*PI*440*t)', 'stereo'), o]),
  // Music (60 Hz) all along, a louder voice-band tone (1 kHz) from 1 s to 2 s.
  'voice.wav': (o) => {
    const e = '0.1*sin(2*PI*60*t)+0.3*sin(2*PI*1000*t)*between(t\\,1\\,2)';
    ffmpeg([...tone(`${e}|${e}`, 'stereo', 48000, 4), o]);
  },
  'surround.wav': (o) => ffmpeg([...tone(Array.from({ length: 6 }, (_, i) => `0.2*sin(2*PI*${300 + i * 100}*t)`).join('|'), '5.1'), o]),
  'silent.wav': (o) => ffmpeg(['-f', 'lavfi', '-i', 'anullsrc=r=48000:cl=stereo', '-t', '1', o]),
  'mono8k.wav': (o) => ffmpeg([...tone('0.3*sin(2*PI*440*t)', 'mono', 8000), o]),
  'seven.wav': (o) => ffmpeg([...tone(Array.from({ length: 8 }, (_, i) => `0.1*sin(2*PI*${200 + i * 50}*t)`).join('|'), '7.1'), o]),
  // Red with a blue top-right quarter: where the quarter lands shows rotation and mirror.
  'quad.mp4': (o) =>
    ffmpeg([
      '-f',
      'lavfi',
      '-i',
      'color=c=red:s=320x180:r=25:d=2',
      '-f',
      'lavfi',
      '-i',
      'color=c=blue:s=160x90:r=25:d=2',
      '-filter_complex',
      '[0][1]overlay=160:0',
      '-c:v',
      'libx264',
      '-preset',
      'ultrafast',
      '-pix_fmt',
      'yuv444p',
      '-qp',
      '0',
      o,
    ]),
  'colour.mp4': (o) =>
    ffmpeg([
      '-f',
      'lavfi',
      '-i',
      'color=c=0x996633:s=320x180:r=25:d=2',
      '-c:v',
      'libx264',
      '-preset',
      'ultrafast',
      '-pix_fmt',
      'yuv420p',
      o,
    ]),
};

let dir;
let srv;
let other;
let pageDir;
let browser;
let page;

async function buildFxPage() {
  const { build } = await import('vite');
  const out = tempDir('ovs-fx-page-');
  await build({
    configFile: false,
    root: join(here, 'fx-page'),
    base: '/',
    logLevel: 'error',
    build: { outDir: out, emptyOutDir: true, target: 'es2022', modulePreload: { polyfill: false } },
  });
  return out;
}

before(async () => {
  dir = tempDir('ovs-fx-media-');
  for (const [name, make] of Object.entries(MEDIA)) if (!existsSync(join(dir, name))) make(join(dir, name));
  pageDir = await buildFxPage();
  srv = await startServer({ pageDir, mediaDir: dir });
  // A second origin that sends no CORS headers: its pictures are tainted.
  other = await startServer({ pageDir, mediaDir: dir });
  browser = await launch({
    profilePrefix: 'ovs-fx-',
    args: ['--mute-audio', '--enable-unsafe-swiftshader', '--use-angle=swiftshader', '--ignore-gpu-blocklist'],
  });
  page = await browser.context.newPage();
  page.on('pageerror', (e) => console.error('page error:', e.message));
  await page.goto(`${srv.origin}/`);
  await page.waitForFunction(() => document.documentElement.dataset.ready === '1');
});

after(async () => {
  await browser?.close();
  await srv?.close();
  await other?.close();
  for (const d of [dir, pageDir]) if (d) rmSync(d, { recursive: true, force: true });
});

const media = (n) => `${srv.origin}/media/${n}`;
const render = (o) => page.evaluate((o) => window.__fx.render(o), o);

const rms = (a, from = 0, to = a.length) => {
  let s = 0;
  for (let i = from; i < to; i++) s += a[i] * a[i];
  return Math.sqrt(s / Math.max(1, to - from));
};
const db = (x) => 20 * Math.log10(x);
const peak = (a, from = 0) => a.slice(from).reduce((m, x) => Math.max(m, Math.abs(x)), 0);
/** The amplitude of frequency f in a[from..to) (Goertzel). */
function amplitude(a, rate, f, from, to) {
  const w = (2 * Math.PI * f) / rate;
  const c = 2 * Math.cos(w);
  let s1 = 0;
  let s2 = 0;
  for (let i = from; i < to; i++) {
    const s0 = a[i] + c * s1 - s2;
    s2 = s1;
    s1 = s0;
  }
  const n = to - from;
  return (2 * Math.sqrt(s1 * s1 + s2 * s2 - c * s1 * s2)) / n;
}

describe('sound chain, rendered offline', () => {
  it('every effect and spatial mode builds and comes apart on an offline context', async () => {
    const built = await page.evaluate(() => window.__fx.graphNodes());
    assert.equal(built.length, 7);
  });

  it('equaliser: the gain of a band at its own frequency', async () => {
    const eq = (i, g) => Array.from({ length: 10 }, (_, k) => (k === i ? g : 0));
    const cases = [
      // file, settings, expected change in dB, tolerance
      ['sine1k.wav', { eqOn: true, eq: eq(5, 12) }, 12, 0.6],
      ['sine1k.wav', { eqOn: true, eq: eq(5, -6) }, -6, 0.6],
      ['sine1k.wav', { eqOn: false, eq: eq(5, 12) }, 0, 0.2],
      ['sine8k.wav', { eqOn: true, eq: eq(8, 5) }, 5, 0.6],
      // The bass preset leaves 8 kHz alone and lifts 62 Hz.
      ['sine8k.wav', { eqOn: true, eq: [6, 5, 4, 2, 0, 0, 0, 0, 0, 0] }, 0, 0.5],
    ];
    for (const [file, patch, want, tol] of cases) {
      const dry = await render({ url: media(file) });
      const wet = await render({ url: media(file), patch });
      const skip = 4800;
      const got = db(rms(wet.chans[0], skip) / rms(dry.chans[0], skip));
      assert.ok(Math.abs(got - want) <= tol, `${file} ${JSON.stringify(patch)}: ${got.toFixed(2)} dB, want ${want}`);
    }
    const bass = await render({ url: media('sine62.wav'), patch: { eqOn: true, eq: [6, 5, 4, 2, 0, 0, 0, 0, 0, 0] } });
    const flat = await render({ url: media('sine62.wav') });
    assert.ok(db(rms(bass.chans[0], 4800) / rms(flat.chans[0], 4800)) > 5, 'bass preset lifts 62 Hz');
  });

  it('mono: a tone only on the left comes out on both sides at half level', async () => {
    const dry = await render({ url: media('left-only.wav') });
    const mono = await render({ url: media('left-only.wav'), patch: { mono: true } });
    assert.ok(rms(dry.chans[1]) < 1e-6);
    const l = rms(mono.chans[0], 4800);
    const r = rms(mono.chans[1], 4800);
    assert.ok(Math.abs(l - r) < 1e-4, `left ${l} right ${r}`);
    assert.ok(Math.abs(l / rms(dry.chans[0], 4800) - 0.5) < 0.01, `ratio ${l / rms(dry.chans[0], 4800)}`);
  });

  it('limiter: boost 3 on a 0.9 tone stays near full scale instead of 2.7', async () => {
    const boosted = await render({ url: media('loud.wav'), patch: { boost: 3 } });
    const p = peak(boosted.chans[0], 9600);
    assert.ok(p < 1.1, `peak after the attack ${p}`);
    assert.ok(p > 0.7, `still loud: ${p}`);
    // Boost without the limiter in between would reach 2.7: the gain itself is applied.
    const half = await render({ url: media('sine1k.wav'), patch: { boost: 2 } });
    assert.ok(rms(half.chans[0], 9600) > rms((await render({ url: media('sine1k.wav') })).chans[0], 9600) * 1.5);
  });

  it('voice focus: music keeps its level between lines and drops to the level’s depth while the voice speaks', async () => {
    const ratios = [];
    for (const [level, depth] of [
      [1, 0.6],
      [3, 0.28],
    ]) {
      const out = await render({ url: media('voice.wav'), patch: { fxVoice: level } });
      const rate = out.rate;
      const before = amplitude(out.chans[0], rate, 60, 0.3 * rate, 0.9 * rate);
      const during = amplitude(out.chans[0], rate, 60, 1.5 * rate, 1.95 * rate);
      // The gain comes back with a time constant of 0.45 s.
      const afterwards = amplitude(out.chans[0], rate, 60, 3.5 * rate, 3.95 * rate);
      const ratio = during / before;
      // The voice band's high-pass lets a little of the 60 Hz through undimmed, so the music sits slightly above the depth.
      assert.ok(
        ratio > depth - 0.03 && ratio < depth + 0.12,
        `level ${level}: music at ${ratio.toFixed(3)} of its level during speech, want ${depth}`,
      );
      ratios.push(ratio);
      assert.ok(afterwards / before > 0.9, `level ${level}: music back to ${(afterwards / before).toFixed(3)} after the line`);
      // The target follows the voice: 1 before, the depth during.
      assert.equal(out.duck[5], 1);
      assert.ok(Math.abs(Math.min(...out.duck) - depth) <= 0.01, `level ${level}: lowest target ${Math.min(...out.duck)}`);
    }
    assert.ok(ratios[1] < ratios[0] - 0.15, `a stronger level ducks deeper: ${ratios}`);
  });

  it('5.1: all six channels pass with effects off; voice focus downmixes to stereo', async () => {
    const plain = await render({ url: media('surround.wav'), outChannels: 6, patch: { eqOn: true } });
    assert.equal(plain.inputChannels, 6);
    for (let c = 0; c < 6; c++) assert.ok(rms(plain.chans[c], 4800) > 0.1, `channel ${c}: ${rms(plain.chans[c], 4800)}`);
    const voice = await render({ url: media('surround.wav'), outChannels: 6, patch: { fxVoice: 1 } });
    for (const c of [2, 3, 4, 5])
      assert.ok(rms(voice.chans[c], 4800) < 1e-4, `channel ${c} after the downmix: ${rms(voice.chans[c], 4800)}`);
    assert.ok(rms(voice.chans[0], 4800) > 0.01);
  });

  it('bad audio: silence, 8 kHz mono and 7.1 go through every effect without a fault', async () => {
    const all = {
      eqOn: true,
      eq: [3, 0, 0, 0, 0, 0, 0, 0, 0, 3],
      night: true,
      boost: 2,
      audioDelay: 100,
      fxSpatial: 'cinema',
      fxKaraoke: true,
      fxWiden: true,
      fxEcho: true,
      fxReverb: 'hall',
      fxNormalize: true,
      fx8d: true,
    };
    for (const file of ['silent.wav', 'mono8k.wav', 'seven.wav']) {
      for (const patch of [all, { ...all, fxSpatial: 'off', fxVoice: 3 }, { fxSpatial: 'virtual' }, { mono: true, fxSpatial: 'dialog' }]) {
        const out = await render({ url: media(file), patch });
        for (const ch of out.chans) assert.ok(ch.every(Number.isFinite), `${file}: finite samples`);
        const level = rms(out.chans[0]);
        if (file === 'silent.wav') assert.ok(level < 1e-6, `${file} stays silent: ${level}`);
        // Karaoke keeps left minus right: of a mono source only what the spatial delays made different is left.
        else if (file === 'mono8k.wav' && patch.fxKaraoke) continue;
        else assert.ok(level > 1e-4, `${file} ${JSON.stringify(patch).slice(0, 40)} is heard: ${level}`);
      }
    }
  });
});

describe('picture', () => {
  const FILTERS = [
    {},
    { brightness: 150 },
    { brightness: 40 },
    { contrast: 60 },
    { contrast: 180 },
    { saturation: 0 },
    { saturation: 250 },
    { tone: 'vivid' },
    { tone: 'warm' },
    { tone: 'cool' },
    { tone: 'cinema' },
    { tone: 'bw' },
    { tone: 'sepia' },
    { vHue: 90 },
    { vInvert: true },
    { vNightVision: true },
    { brightness: 120, tone: 'warm', vHue: 200, vInvert: true },
  ];

  it('a frame’s colour under each filter: WebGL and pixel maths match the filter arithmetic and the engine’s own canvas filter', async () => {
    await page.evaluate((u) => window.__fx.loadVideo(u), media('colour.mp4'));
    for (const f of FILTERS) {
      const ref = await page.evaluate((f) => window.__fx.reference(f), f);
      const gl = await page.evaluate((f) => window.__fx.paint(f, true), f);
      const px = await page.evaluate((f) => window.__fx.paint(f, false), f);
      assert.equal(gl.how, 'gl');
      assert.equal(px.how, 'pixels');
      const near = (a, b, tol) => a.every((x, i) => Math.abs(x - b[i]) <= tol);
      assert.ok(near(gl.rgb, ref.want, 3), `${gl.css}: WebGL ${gl.rgb} want ${ref.want}`);
      assert.ok(near(px.rgb, ref.want, 2), `${px.css}: pixels ${px.rgb} want ${ref.want}`);
      assert.ok(ref.canvasFilter, 'chromium has a canvas filter');
      assert.ok(near(ref.canvasFilter, ref.want, 4), `${gl.css}: canvas filter ${ref.canvasFilter} want ${ref.want}`);
    }
  });

  it('screenshot: rotated, mirrored and filtered, compared by pixels (canvas filter, and the WebGL colour matrix WebKit uses)', async () => {
    await page.evaluate((u) => window.__fx.loadVideo(u), media('quad.mp4'));
    const rgbAt = (raw, width, x, y) => [...raw.subarray((y * width + x) * 3, (y * width + x) * 3 + 3)];
    const near = (a, b) => a.every((x, i) => Math.abs(x - b[i]) <= 6);
    for (const canvasFilter of [true, false]) {
      for (const [rotate, flip, patch] of [
        [0, false, {}],
        [90, false, { vInvert: true }],
        [90, true, { tone: 'sepia' }],
        [180, false, { brightness: 60 }],
        [270, true, { saturation: 0 }],
        [0, true, { vHue: 120 }],
      ]) {
        const r = await page.evaluate(([p, rot, f, cf]) => window.__fx.screenshot(p, rot, f, cf), [patch, rotate, flip, canvasFilter]);
        assert.deepEqual(r.messages, ['osd.screenshot']);
        assert.equal(r.out.name, 'quad_1-01.png');
        const png = join(dir, 'shot.png');
        writeFileSync(png, Buffer.from(r.out.b64, 'base64'));
        const quarter = rotate % 180 !== 0;
        const [ow, oh] = quarter ? [r.h, r.w] : [r.w, r.h];
        const dec = spawnSync('ffmpeg', ['-v', 'error', '-i', png, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 24 });
        assert.equal(dec.stdout.length, ow * oh * 3, 'size of the screenshot');
        // Where the source's top-right quarter centre goes: mirror first, then rotate about the centre.
        const place = (sx, sy) => {
          let dx = sx - r.w / 2;
          const dy = sy - r.h / 2;
          if (flip) dx = -dx;
          const a = (rotate * Math.PI) / 180;
          return [Math.round(ow / 2 + dx * Math.cos(a) - dy * Math.sin(a)), Math.round(oh / 2 + dx * Math.sin(a) + dy * Math.cos(a))];
        };
        const [cx, cy] = place(r.w * 0.75, r.h * 0.25);
        const [rx, ry] = place(r.w * 0.25, r.h * 0.75);
        const label = `${JSON.stringify(patch)} rotate ${rotate} flip ${flip} canvas filter ${canvasFilter}`;
        assert.ok(near(rgbAt(dec.stdout, ow, cx, cy), r.corner), `${label}: corner ${rgbAt(dec.stdout, ow, cx, cy)} want ${r.corner}`);
        assert.ok(near(rgbAt(dec.stdout, ow, rx, ry), r.rest), `${label}: rest ${rgbAt(dec.stdout, ow, rx, ry)} want ${r.rest}`);
      }
    }
  });

  it('upscaler: renders the frame at the element’s device pixels with the picture’s colour', async () => {
    await page.evaluate((u) => window.__fx.loadVideo(u), media('colour.mp4'));
    assert.equal(await page.evaluate(() => window.__fx.upscaler(true)), true);
    await page.waitForFunction(() => window.__fx.upState().frames > 0);
    const st = await page.evaluate(() => window.__fx.upState());
    // 320 x 180 in a 640 x 360 element at ratio 1: twice the size.
    assert.deepEqual([st.w, st.h], [640, 360]);
    const plain = (await page.evaluate(() => window.__fx.reference({}))).plain;
    const up = await page.evaluate(() => window.__fx.upPixel(320, 180));
    assert.ok(
      up.every((x, i) => Math.abs(x - plain[i]) <= 3),
      `upscaled ${up} plain ${plain}`,
    );
    assert.ok(await page.evaluate(() => document.getElementById('video').classList.contains('upscaled')));
    await page.evaluate(() => window.__fx.upscaler(false));
    assert.equal(await page.evaluate(() => document.getElementById('video').classList.contains('upscaled')), false);
  });

  it('upscaler: a lost context stops it with "nogl"; a cross-origin picture with "tainted"; no WebGL at all with "nogl"', async () => {
    await page.evaluate((u) => window.__fx.loadVideo(u), media('colour.mp4'));
    await page.evaluate(() => window.__fx.upscaler(true));
    await page.evaluate(() => window.__fx.loseContext());
    await page.waitForFunction(() => window.__fx.upState().fails.includes('nogl'));
    let st = await page.evaluate(() => window.__fx.upState());
    assert.equal(st.active, false);
    assert.equal(st.inDom, true, 'a new canvas replaced the lost one');

    await page.evaluate((u) => window.__fx.loadVideo(u), `${other.origin}/media/colour.mp4`);
    assert.equal(await page.evaluate(() => window.__fx.upscaler(true)), true);
    await page.waitForFunction(() => window.__fx.upState().fails.includes('tainted'));
    st = await page.evaluate(() => window.__fx.upState());
    assert.equal(st.active, false);

    const fresh = await browser.context.newPage();
    await fresh.goto(`${srv.origin}/`);
    await fresh.waitForFunction(() => document.documentElement.dataset.ready === '1');
    await fresh.evaluate(() => window.__fx.noWebGl());
    assert.equal(await fresh.evaluate(() => window.__fx.upscaler(true)), false);
    assert.deepEqual((await fresh.evaluate(() => window.__fx.upState())).fails, ['nogl']);
    await fresh.close();
  });
});
