// The capture tools' rules: file-name times and bases, the GIF's size,
// its refusals in order and its capture times.
import { describe, expect, it } from 'vitest';
import {
  captureBase,
  clock,
  gifDone,
  gifRefusal,
  gifSize,
  nameTime,
  nextCapture,
  shareEntries,
  shareLink,
  sheetInfo,
  sheetLayout,
  sheetSource,
  sheetTimes,
  sheetTitle,
} from '../../src/app/capture/logic';
import { audioEnd, audioRefusal } from '../../src/app/capture/audio';
import { tickInterval } from '../../src/app/core/tick';

describe('capture rules', () => {
  it('times and names', () => {
    expect([clock(0), clock(65.9), clock(3600), clock(36011)]).toEqual(['0:00', '1:05', '1:00:00', '10:00:11']);
    expect(nameTime(3725)).toBe('1-02-05');
    expect(captureBase('Holiday.2024.mkv')).toBe('Holiday.2024');
    expect(captureBase('/videos/a:b\u0007c.mp4')).toBe('a_b_c');
    expect(captureBase('..\\evil\\x.mp4')).toBe('x');
    expect(captureBase('.mp4')).toBe('.mp4');
    expect(captureBase('\u0001')).toBe('_');
  });

  it.each([
    [1920, 1080, 480, 270],
    [1280, 545, 480, 204],
    [320, 240, 320, 240],
    [333, 100, 332, 100],
    [4, 1000, 4, 1000],
    [480, 1, 480, 2],
  ])('gifSize(%s, %s) = %s x %s', (vw, vh, w, h) => {
    expect(gifSize(vw, vh)).toEqual({ width: w, height: h });
  });

  it('refusals come in order: item, busy, picture, range, length', () => {
    const ok = { item: true, busy: false, picture: true, range: { a: 1, b: 5 } };
    expect(gifRefusal(ok)).toBeNull();
    expect(gifRefusal({ ...ok, item: false, busy: true })).toBe('tool.sheetNeedsVideo');
    expect(gifRefusal({ ...ok, busy: true, picture: false })).toBe('tool.busy');
    expect(gifRefusal({ ...ok, picture: false, range: null })).toBe('tool.sheetNeedsVideo');
    expect(gifRefusal({ ...ok, range: null })).toBe('ab.needRange');
    expect(gifRefusal({ ...ok, range: { a: 3, b: 3 } })).toBe('ab.needRange');
    expect(gifRefusal({ ...ok, range: { a: 0, b: 15.05 } })).toBeNull();
    expect(gifRefusal({ ...ok, range: { a: 0, b: 15.06 } })).toBe('gif.tooLong');
  });

  it('capture times step by 0.1 s and catch up when behind; the end is B, the media end or 151 frames', () => {
    expect(nextCapture(1, 1.02)).toBeCloseTo(1.1);
    expect(nextCapture(1, 1.5)).toBe(1.5);
    expect(gifDone(2.99, 3, false, 20)).toBe(false);
    expect(gifDone(3, 3, false, 20)).toBe(true);
    expect(gifDone(1, 3, true, 2)).toBe(true);
    expect(gifDone(1, 30, false, 151)).toBe(true);
  });
});

describe('sound capture, contact sheet, sharing and ticks', () => {
  it('sound capture refuses in order and ends at B, else at the end', () => {
    expect(audioRefusal({ item: false, busy: true, sound: false })).toBe('tool.sheetNeedsVideo');
    expect(audioRefusal({ item: true, busy: true, sound: false })).toBe('tool.busy');
    expect(audioRefusal({ item: true, busy: false, sound: false })).toBe('tool.audioUnsupported');
    expect(audioRefusal({ item: true, busy: false, sound: true })).toBeNull();
    expect(audioEnd({ a: 2, b: 7.5 }, 60)).toBe(7.5);
    expect(audioEnd({ a: 7, b: 7 }, 60)).toBe(60);
    expect(audioEnd(null, 60)).toBe(60);
    expect(audioEnd(null, NaN)).toBe(Infinity);
  });

  it('a 10-minute video is sampled at the middles of 16 parts', () => {
    const t = sheetTimes(600);
    expect(t).toHaveLength(16);
    expect(t[0]).toBe(18.75);
    expect(t[1]).toBe(56.25);
    expect(t[15]).toBe(581.25);
  });

  it.each([
    // vw, vh, tile height, canvas height, last tile
    [1920, 1080, 270, 70 + 4 * 270 + 40, { x: 8 + 3 * 488, y: 78 + 3 * 278 }],
    [1280, 545, 204, 70 + 4 * 204 + 40, { x: 1472, y: 78 + 3 * 212 }],
    [640, 480, 360, 1550, { x: 1472, y: 78 + 3 * 368 }],
  ])('sheet layout of %s x %s', (vw, vh, tile, height, last) => {
    const l = sheetLayout(vw, vh);
    expect(l.width).toBe(1960);
    expect(l.tile).toBe(tile);
    expect(l.height).toBe(height);
    expect(l.at[0]).toEqual({ x: 8, y: 78 });
    expect(l.at[5]).toEqual({ x: 496, y: 78 + tile + 8 });
    expect(l.at[15]).toEqual(last);
    // Every tile fits inside the sheet.
    for (const p of l.at) expect(p.x + 480 <= l.width && p.y + tile <= l.height).toBe(true);
  });

  it('sheet text: the info line and the title cut', () => {
    expect(sheetInfo(3725, 1920, 1080, 734_003_200)).toBe('1:02:05 · 1920×1080 · 700.0 MB · Orvellascope');
    expect(sheetInfo(65, 640, 360, 0)).toBe('1:05 · 640×360 · Orvellascope');
    expect(sheetTitle('x'.repeat(120))).toHaveLength(90);
  });

  const base = { hasFile: false, music: false, mode: 'direct', currentSrc: 'http://127.0.0.1:5000/m/1', duration: 60, picture: true };
  it.each([
    [
      { ...base, kind: 'file', hasFile: true, mode: 'browser' },
      { url: 'blob:x', revoke: true, cors: false },
    ],
    [
      { ...base, kind: 'url', url: 'https://e.com/v.mp4', mode: 'browser' },
      { url: 'https://e.com/v.mp4', revoke: false, cors: true },
    ],
    [
      { ...base, kind: 'path' },
      { url: 'http://127.0.0.1:5000/m/1', revoke: false, cors: true },
    ],
    [{ ...base, kind: 'path', mode: 'transcode' }, { refuse: 'tool.engineNA' }],
    [{ ...base, kind: 'file', hasFile: true, mode: 'wasm' }, { refuse: 'tool.engineNA' }],
    [{ ...base, kind: 'path', music: true }, { refuse: 'tool.sheetNeedsVideo' }],
    [{ ...base, kind: 'path', duration: Infinity }, { refuse: 'tool.sheetNeedsVideo' }],
    [{ ...base, kind: 'path', picture: false }, { refuse: 'tool.sheetNeedsVideo' }],
  ])('sheet source %#', (o, want) => {
    expect(sheetSource(o, () => 'blob:x')).toEqual(want);
  });

  it('share links carry a web URL, the time and the language, never a local address', () => {
    const o = { site: 'https://orvellascope.app', pageOrigin: 'ovs://localhost', lang: 'en' };
    const web = { kind: 'url', url: 'https://cdn.example.com/a b.mp4?sig=1&x=2' };
    const at = new URL(shareLink({ ...o, item: web, at: 83.9 }));
    expect(at.origin + at.pathname).toBe('https://orvellascope.app/app/');
    expect(at.searchParams.get('u')).toBe(web.url);
    expect(at.searchParams.get('t')).toBe('83');
    expect(at.searchParams.get('lang')).toBeNull();
    expect(shareLink({ ...o, lang: 'ko', item: web })).toBe(
      'https://orvellascope.app/app/?u=https%3A%2F%2Fcdn.example.com%2Fa+b.mp4%3Fsig%3D1%26x%3D2&lang=ko',
    );
    for (const url of ['http://127.0.0.1:8080/x.mp4', 'http://localhost/x', 'http://[::1]/x', 'ovs://localhost/app/x'])
      expect(shareLink({ ...o, item: { kind: 'url', url }, at: 5 })).toBe('https://orvellascope.app/app/');
    expect(shareLink({ ...o, item: { kind: 'path' }, at: 5, lang: 'de' })).toBe('https://orvellascope.app/app/?lang=de');
    expect(shareLink({ ...o, item: { kind: 'url', url: 'https://x/y', grab: 'https://video.example/watch?v=1' } })).toBe(
      'https://video.example/watch?v=1',
    );
  });

  it('share menu entries come in order with a separator before the app', () => {
    expect(shareEntries({ web: true, picture: true, shareableFile: false })).toEqual(['linkAt', 'link', 'frame', 'sep', 'app']);
    expect(shareEntries({ web: false, picture: true, shareableFile: true })).toEqual(['frame', 'file', 'sep', 'app']);
    expect(shareEntries({ web: false, picture: false, shareableFile: false })).toEqual(['app']);
  });

  it.each([
    [30, 33],
    [60, 17],
    [144, 17],
    [0.5, 2000],
    [Infinity, 17],
    [0, null],
    [-5, null],
    [NaN, null],
    ['30', null],
    [undefined, null],
  ])('tick interval for fps %s is %s', (fps, ms) => {
    expect(tickInterval(fps)).toBe(ms);
  });
});
