// The studio recorder's rules: options, canvas size, where the user, the
// caption, the logo and the subtitles go, the level and the character's
// motion, the recording types, bit rates and names.
import { describe, expect, it } from 'vitest';
import {
  STUDIO_DEFAULTS,
  bubble,
  canvasSize,
  captionLayout,
  captionText,
  characterAlone,
  characterCorner,
  characterOverlay,
  characterPose,
  elapsedSeconds,
  fit,
  keyGreen,
  mainBox,
  mergeOptions,
  nextLevel,
  recordingTypes,
  sideRows,
  studioFileName,
  studioRange,
  subtitleLayout,
  toFraction,
  videoBitrate,
  watermarkBox,
} from '../../src/app/studio/geometry';

describe('studio options', () => {
  it('stored options merge over the defaults; wrong kinds and values keep the default', () => {
    expect(mergeOptions(null)).toEqual(STUDIO_DEFAULTS);
    const o = mergeOptions({
      cam: false,
      corner: 'tl',
      camSize: 33,
      height: 720,
      format: 'avi',
      caption: 'x'.repeat(100),
      fps: 0,
      mic: 'yes',
      extra: 1,
    });
    expect(o.cam).toBe(false);
    expect(o.corner).toBe('tl');
    expect(o.camSize).toBe(24);
    expect(o.height).toBe(720);
    expect(o.format).toBe('webm');
    expect(o.caption).toHaveLength(80);
    expect(o.fps).toBe(30);
    expect(o.mic).toBe(true);
    expect('extra' in o).toBe(false);
  });
});

describe('studio canvas', () => {
  it.each([
    // source, chosen height, side layout -> size
    [{ width: 1920, height: 1080 }, 720, false, { width: 1280, height: 720 }],
    [{ width: 1920, height: 1080 }, 1080, false, { width: 1920, height: 1080 }],
    [{ width: 640, height: 360 }, 1080, false, { width: 640, height: 360 }],
    [{ width: 480, height: 270 }, 1080, false, { width: 1280, height: 720 }],
    [{ width: 1280, height: 545 }, 480, false, { width: 1128, height: 480 }],
    [{ width: 1080, height: 1920 }, 720, false, { width: 406, height: 720 }],
    [{ width: 1440, height: 1080 }, 1080, true, { width: 1920, height: 1080 }],
    [{ width: 1920, height: 1080 }, 1080, true, { width: 1920, height: 1080 }],
    [null, 1080, false, { width: 1280, height: 720 }],
    [null, 480, false, { width: 854, height: 480 }],
  ])('source %j at %sp (side %s)', (src, chosen, side, want) => {
    expect(canvasSize(src, chosen, side)).toEqual(want);
  });

  it('side layout: the picture in the left 70 %, the user in the column on the right', () => {
    const m = mainBox(1920, 1080, true);
    expect(m).toEqual({ x: 38.4, y: 43.2, w: 1344, h: 993.6 });
    const f = fit(m, 1920, 1080);
    expect(f.w).toBeCloseTo(1344);
    expect(f.h).toBeCloseTo(756);
    expect(f.y).toBeCloseTo(43.2 + (993.6 - 756) / 2);
    const [cam, chr] = sideRows(1920, 1080, m, 2);
    expect(cam!.x).toBeCloseTo(38.4 + 1344 + 38.4);
    expect(cam!.x + cam!.w).toBeCloseTo(1920 - 38.4);
    expect(cam!.y).toBeCloseTo(43.2);
    expect(cam!.h).toBeCloseTo((0.92 * 1080 - 0.03 * 1080) / 2);
    expect(chr!.y).toBeCloseTo(43.2 + cam!.h + 32.4);
    expect(chr!.y + chr!.h).toBeCloseTo(0.96 * 1080);
    expect(sideRows(1920, 1080, m, 1)[0]!.h).toBeCloseTo(0.92 * 1080);
    expect(mainBox(1280, 720, false)).toEqual({ x: 0, y: 0, w: 1280, h: 720 });
  });
});

describe('studio placement', () => {
  it.each([
    // W, H, size, shape, corner -> x, y, w, h, radius
    [1920, 1080, 24, 'circle', 'br', { x: 1920 - 38 - 350, y: 1080 - 38 - 350, w: 350, h: 350, radius: 175 }],
    [1920, 1080, 24, 'rounded', 'tl', { x: 38, y: 38, w: 622, h: 350, radius: 42 }],
    [1280, 720, 16, 'circle', 'bl', { x: 25, y: 720 - 25 - 156, w: 156, h: 156, radius: 78 }],
    [1280, 720, 42, 'rounded', 'tr', { x: 1280 - 25 - 725, y: 25, w: 725, h: 408, radius: 48.96 }],
  ])('camera bubble %s x %s, %s %% %s %s', (W, H, size, shape, corner, want) => {
    const b = bubble(W, H, size, shape as 'circle', corner as 'br');
    expect({ x: b.x, y: b.y, w: b.w, h: b.h }).toEqual({ x: want.x, y: want.y, w: want.w, h: want.h });
    expect(b.radius).toBeCloseTo(want.radius);
    expect(b.border).toBe(Math.max(2, 0.004 * H));
  });

  it('the character sits in the chosen corner, or across from the camera when both show', () => {
    expect(characterCorner('br', false)).toBe('br');
    expect(characterCorner('br', true)).toBe('bl');
    expect(characterCorner('tl', true)).toBe('tr');
    const c = characterOverlay(1920, 1080, 24, 'br', true);
    expect(c.size).toBe(Math.round(1080 * 0.24 * 1.6));
    expect(c).toEqual({ cx: 38 + c.size / 2, cy: 1080 - 38 - c.size / 2, size: 415 });
    const alone = characterAlone(1280, 720, 'br', false);
    expect([alone.cx, alone.cy, alone.size].map((x) => Math.round(x * 1000) / 1000)).toEqual([640, 396, 576]);
    expect(characterAlone(1280, 720, 'tl', true)).toEqual({ cx: 22 + 151, cy: 720 - 22 - 151, size: 302 });
  });

  it('caption: lower third for a top corner, top band otherwise; trimmed to 80 characters', () => {
    const top = captionLayout(1920, 1080, 'tr', 300);
    expect(top.size).toBe(39);
    expect(top.midY).toBe(929);
    expect(top.x).toBe(77);
    expect(top.box).toEqual({ x: 77, y: 929 - 33.15, w: 300 + 62.4, h: 66.3 });
    expect(top.textX).toBeCloseTo(77 + 31.2);
    expect(top.radius).toBeCloseTo(15.6);
    expect(captionLayout(1920, 1080, 'br', 300).midY).toBe(86);
    expect(captionText(`  ${'é'.repeat(90)}  `)).toHaveLength(80);
  });

  it.each([
    ['br', { x: 21.6, y: 21.6 }],
    ['bl', { x: 1280 - 21.6 - 115.2, y: 21.6 }],
    ['tr', { x: 21.6, y: 720 - 21.6 - 57.6 }],
    ['tl', { x: 1280 - 21.6 - 115.2, y: 720 - 21.6 - 57.6 }],
  ])('logo across from the user in corner %s', (corner, at) => {
    const b = watermarkBox(1280, 720, corner as 'br', 2);
    expect(b.w).toBeCloseTo(115.2);
    expect(b.h).toBeCloseTo(57.6);
    expect(b.x).toBeCloseTo(at.x);
    expect(b.y).toBeCloseTo(at.y);
  });

  it('subtitles stack upwards from 93 % of the main box, centred', () => {
    const main = { x: 0, y: 0, w: 1280, h: 720 };
    const l = subtitleLayout(main, 720, ['first', 'second'], [100, 200]);
    expect(l.size).toBe(35);
    expect(l.lines[1]!.baseline).toBeCloseTo(669.6);
    expect(l.lines[0]!.baseline).toBeCloseTo(669.6 - 49);
    expect(l.lines[1]!.box).toEqual({ x: 640 - (200 + 21) / 2, y: 669.6 - 42, w: 221, h: 45.5 });
    expect(l.lines.map((x) => x.text)).toEqual(['first', 'second']);
  });

  it('pen points are fractions of the picture box, clamped', () => {
    const box = { x: 100, y: 50, w: 800, h: 450 };
    expect(toFraction(box, 500, 275)).toEqual([0.5, 0.5]);
    expect(toFraction(box, 0, 1000)).toEqual([0, 1]);
  });
});

describe('studio level and character', () => {
  it('level: RMS of the time-domain bytes, smoothed', () => {
    expect(nextLevel(0, new Uint8Array(512).fill(128))).toBe(0);
    const loud = Uint8Array.from({ length: 512 }, (_, i) => (i % 2 ? 128 + 64 : 128 - 64));
    expect(nextLevel(0, loud)).toBeCloseTo(0.3);
    expect(nextLevel(0.5, loud)).toBeCloseTo(0.65);
    const quiet = Uint8Array.from({ length: 512 }, (_, i) => (i % 2 ? 130 : 126));
    expect(nextLevel(0, quiet)).toBeCloseTo(0.3 * 6 * (2 / 128));
  });

  it.each([
    // level, images -> image
    [0.5, 2, 1],
    [0.13, 2, 1],
    [0.12, 2, 0],
    [0, 2, 0],
    [0.9, 1, 0],
  ])('mouth at level %s with %s images: image %s', (level, images, want) => {
    expect(characterPose(400, 0, level, images).image).toBe(want);
  });

  it('the character bobs, rises and stretches while talking', () => {
    const still = characterPose(400, 0, 0, 2);
    expect(still).toMatchObject({ dy: 0, sx: 1, sy: 1, tilt: 0, shadowBlur: 20, shadowY: 8 });
    const talk = characterPose(400, 0, 0.5, 2);
    expect(talk.dy).toBeCloseTo(-12);
    expect(talk.sy).toBeCloseTo(1.03);
    expect(talk.sx).toBeCloseTo(1 / 1.03);
    const t = Math.PI / 4.4;
    expect(characterPose(400, t, 0, 1).dy).toBeCloseTo(4.8);
    expect(characterPose(400, t, 0, 1).tilt).toBeCloseTo(Math.sin(1.3 * t) * 0.02);
  });

  it('green screen keys out only clearly green pixels', () => {
    const px = new Uint8ClampedArray([20, 200, 30, 255, 120, 160, 110, 255, 60, 91, 60, 255, 60, 90, 10, 255]);
    keyGreen(px);
    expect([px[3], px[7], px[11], px[15]]).toEqual([0, 255, 0, 255]);
  });
});

describe('studio recording', () => {
  it('types: WebM first or MP4 first; MP4 asked without support falls back', () => {
    const all = () => true;
    const webmOnly = (t: string) => t.startsWith('video/webm');
    const w = recordingTypes('webm', all);
    expect(w.types[0]).toBe('video/webm;codecs=vp9,opus');
    expect(w.types).toHaveLength(6);
    expect(w.mp4Fallback).toBe(false);
    const m = recordingTypes('mp4', webmOnly);
    expect(m.types[0]).toBe('video/mp4;codecs=avc1.640028,mp4a.40.2');
    expect(m.types[3]).toBe('video/webm;codecs=vp9,opus');
    expect(m.mp4Fallback).toBe(true);
    expect(recordingTypes('mp4', all).mp4Fallback).toBe(false);
  });

  it.each([
    [1080, 8_000_000],
    [1440, 8_000_000],
    [720, 5_000_000],
    [719, 2_500_000],
    [360, 2_500_000],
  ])('bit rate at %sp is %s', (h, r) => expect(videoBitrate(h)).toBe(r));

  it('names, ranges and elapsed time', () => {
    expect(studioFileName('Lecture 1', new Date('2026-03-04T05:06:07.890Z'), 'webm')).toBe('Lecture 1_studio_2026-03-04-05-06-07.webm');
    expect(studioRange('ab', { a: 10, b: 20 }, 3, 60)).toEqual({ start: 10, end: 20 });
    expect(studioRange('ab', null, 3, 60)).toEqual({ start: null, end: 60 });
    expect(studioRange('all', { a: 10, b: 20 }, 3, 60)).toEqual({ start: 0, end: 60 });
    expect(studioRange('here', null, 3, Infinity)).toEqual({ start: null, end: Infinity });
    expect(elapsedSeconds(10_000, 1_000, null, 2_000)).toBe(7);
    expect(elapsedSeconds(10_000, 1_000, 6_000, 2_000)).toBe(3);
  });
});
