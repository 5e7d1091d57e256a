// The capture tools' rules: file-name times and bases, the GIF's size,
// its refusals in order and its capture times.
import { describe, expect, it } from 'vitest';
import { captureBase, clock, gifDone, gifRefusal, gifSize, nameTime, nextCapture } from '../../src/app/capture/logic';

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
