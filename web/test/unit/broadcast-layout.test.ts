// The broadcast studio's layout rules: rectangles, default places, handles,
// dragging with snapping and aspect lock, and text wrapping and fitting.
import { describe, expect, it } from 'vitest';
import {
  clock,
  defaultRect,
  dragMove,
  dragResize,
  fitText,
  gainOf,
  handleAt,
  hitTest,
  makeId,
  meterLevel,
  normRect,
  recordingName,
  wrapText,
} from '../../src/app/broadcast/layout';

const close = (a: { x: number; y: number; w: number; h: number }, b: { x: number; y: number; w: number; h: number }) => {
  for (const k of ['x', 'y', 'w', 'h'] as const) expect(a[k], k).toBeCloseTo(b[k], 6);
};

describe('rectangles', () => {
  it.each([
    [{}, { x: 0, y: 0, w: 0.5, h: 0.5 }],
    [
      { x: 0.9, y: 0.9, w: 0.5, h: 0.5 },
      { x: 0.5, y: 0.5, w: 0.5, h: 0.5 },
    ],
    [
      { x: -1, y: -1, w: 0.01, h: 2 },
      { x: 0, y: 0, w: 0.06, h: 1 },
    ],
    [
      { x: Number.NaN, y: 0.2, w: Infinity, h: 0.3 },
      { x: 0, y: 0.2, w: 0.5, h: 0.3 },
    ],
  ])('normalises %j', (r, want) => close(normRect(r), want));

  it.each([
    ['camera', 0, { x: 0.72, y: 0.68, w: 0.26, h: 0.3 }],
    ['camera', 5, { x: 0.69, y: 0.65, w: 0.26, h: 0.3 }],
    ['image', 2, { x: 0.36, y: 0.31, w: 0.4, h: 0.5 }],
    ['text', 1, { x: 0.05, y: 0.71, w: 0.9, h: 0.14 }],
    ['screen', 0, { x: 0, y: 0, w: 1, h: 1 }],
    ['video', 1, { x: 0.13, y: 0.13, w: 0.6, h: 0.6 }],
    ['video', 4, { x: 0.1, y: 0.1, w: 0.6, h: 0.6 }],
  ] as const)('a new %s layer (%i before it)', (kind, i, want) => close(defaultRect(kind, i), want));

  it('sizes an image layer to its picture, centred', () => {
    // A square picture on a 16:9 canvas: r = 9/16, h = min(0.6, 0.8) = 0.6, w = 0.3375.
    close(defaultRect('image', 0, 16 / 9, 1), { x: (1 - 0.3375) / 2, y: 0.2, w: 0.3375, h: 0.6 });
    // A very wide picture (4:1, r = 2.25): h = 0.45 / r = 0.2, w = 0.45.
    close(defaultRect('image', 0, 16 / 9, 4), { x: 0.275, y: 0.4, w: 0.45, h: 0.2 });
  });
});

describe('hit test and handles', () => {
  const layers = [
    { id: 'back', visible: true, x: 0, y: 0, w: 1, h: 1 },
    { id: 'hidden', visible: false, x: 0.4, y: 0.4, w: 0.2, h: 0.2 },
    { id: 'front', visible: true, x: 0.1, y: 0.1, w: 0.2, h: 0.2 },
  ];
  it.each([
    [0.5, 0.5, 'back'],
    [0.2, 0.2, 'front'],
    [0.45, 0.45, 'back'],
  ])('(%f, %f) hits %s', (x, y, id) => expect(hitTest(layers, x, y)?.id).toBe(id));
  it('misses with no visible layer there', () => expect(hitTest(layers.slice(1), 0.9, 0.9)).toBeNull());

  const r = { x: 0.2, y: 0.2, w: 0.4, h: 0.4 };
  it.each([
    [0.2, 0.2, 'nw'],
    [0.605, 0.195, 'ne'],
    [0.19, 0.61, 'sw'],
    [0.6, 0.6, 'se'],
    [0.4, 0.4, 'move'],
    [0.9, 0.9, null],
  ])('(%f, %f) is %s', (x, y, want) => expect(handleAt(r, x, y, 0.011, 0.02)).toBe(want));
});

describe('dragging', () => {
  it.each([
    // free travel
    [{ x: 0.2, y: 0.2, w: 0.3, h: 0.3 }, 0.1, 0.05, { x: 0.3, y: 0.25, w: 0.3, h: 0.3 }],
    // near the left and top edges: snapped to 0
    [{ x: 0.2, y: 0.2, w: 0.3, h: 0.3 }, -0.19, -0.21 + 0.011, { x: 0, y: 0, w: 0.3, h: 0.3 }],
    // near the centre line: snapped to the centre
    [{ x: 0.1, y: 0.1, w: 0.4, h: 0.2 }, 0.2 - 0.011, 0.3 + 0.005, { x: 0.3, y: 0.4, w: 0.4, h: 0.2 }],
    // near the far edges: snapped to 1 - size
    [{ x: 0.1, y: 0.1, w: 0.4, h: 0.2 }, 0.495, 0.7 - 0.01, { x: 0.6, y: 0.8, w: 0.4, h: 0.2 }],
    // past the edge: kept on the canvas
    [{ x: 0.5, y: 0.5, w: 0.4, h: 0.4 }, 0.5, 0.5, { x: 0.6, y: 0.6, w: 0.4, h: 0.4 }],
  ])('moves %j by (%f, %f)', (start, dx, dy, want) => close(dragMove(start, dx, dy), want));

  it('keeps a camera layer in shape while a corner is dragged, unless shift frees it', () => {
    const cam = { x: 0.5, y: 0.5, w: 0.26, h: 0.3 };
    const kept = dragResize(cam, 'se', 0.2, 0.01, true);
    expect(kept.x).toBeCloseTo(0.5);
    expect(kept.y).toBeCloseTo(0.5);
    expect(kept.w / kept.h).toBeCloseTo(0.26 / 0.3, 6);
    // The long side was shortened: the height (0.31) rules.
    expect(kept.h).toBeCloseTo(0.31);
    close(dragResize(cam, 'se', 0.2, 0.01, false), { x: 0.5, y: 0.5, w: 0.46, h: 0.31 });
  });

  it('keeps the opposite corner fixed for every handle', () => {
    const r = { x: 0.3, y: 0.3, w: 0.4, h: 0.4 };
    close(dragResize(r, 'nw', 0.1, 0.05, false), { x: 0.4, y: 0.35, w: 0.3, h: 0.35 });
    close(dragResize(r, 'ne', 0.1, 0.05, false), { x: 0.3, y: 0.35, w: 0.5, h: 0.35 });
    close(dragResize(r, 'sw', -0.1, -0.05, false), { x: 0.2, y: 0.3, w: 0.5, h: 0.35 });
  });

  it('snaps the moving edge to the canvas edge and keeps the smallest size', () => {
    const r = { x: 0.3, y: 0.3, w: 0.4, h: 0.4 };
    close(dragResize(r, 'se', 0.295, 0.305, false), { x: 0.3, y: 0.3, w: 0.7, h: 0.7 });
    close(dragResize(r, 'se', -0.9, -0.9, false), { x: 0.3, y: 0.3, w: 0.06, h: 0.06 });
    // Pulled past the canvas: clamped to it.
    close(dragResize(r, 'nw', -0.9, -0.9, false), { x: 0, y: 0, w: 0.7, h: 0.7 });
  });

  it('keeps the smallest size in ratio and scales down to fit from the fixed corner', () => {
    const wide = { x: 0.1, y: 0.1, w: 0.4, h: 0.2 };
    const small = dragResize(wide, 'se', -0.5, -0.5, true);
    expect(small.h).toBeCloseTo(0.06);
    expect(small.w).toBeCloseTo(0.12);
    const big = dragResize(wide, 'nw', -0.5, -0.5, true);
    // Room to the left is 0.5 and above 0.3: the width rules, ratio 2:1.
    close(big, { x: 0, y: 0.05, w: 0.5, h: 0.25 });
  });
});

// A fixed-width measure: every character 10 pixels wide.
const mono = (s: string) => [...s].length * 10;

describe('text wrapping', () => {
  it.each([
    ['fits on one line', 'hello world', 200, ['hello world']],
    ['breaks between words', 'hello big world', 100, ['hello big', 'world']],
    ['blank runs vanish at line ends', 'aaaa     bbbb', 60, ['aaaa', 'bbbb']],
    ['breaks a long word between characters', 'abcdefghijklmn', 50, ['abcde', 'fghij', 'klmn']],
    ['breaks Korean between syllables', '안녕하세요반갑습니다', 50, ['안녕하세요', '반갑습니다']],
    ['breaks Chinese and Japanese by character', '今日は良い天気です', 40, ['今日は良', 'い天気で', 'す']],
    ['keeps Latin words whole beside CJK', '我爱 Orvellascope 播放器', 120, ['我爱', 'Orvellascope', '播放器']],
    ['full-width forms break singly', 'ＡＢＣＤ', 20, ['ＡＢ', 'ＣＤ']],
  ])('%s', (_n, text, width, want) => expect(wrapText(text, width, mono).lines).toEqual(want));

  it('cuts what does not fit into the lines allowed with an ellipsis', () => {
    const w = wrapText('one two three four five six', 60, mono, 2);
    expect(w.cut).toBe(true);
    expect(w.lines).toEqual(['one', 'two…']);
    for (const l of w.lines) expect(mono(l)).toBeLessThanOrEqual(60);
    const long = wrapText('x'.repeat(100), 30, mono, 8);
    expect(long.lines).toHaveLength(8);
    expect(long.lines[7]).toBe('xx…');
  });

  it('never gives more than 8 lines', () => {
    const w = wrapText('가'.repeat(200), 50, mono);
    expect(w.lines).toHaveLength(8);
    expect(w.cut).toBe(true);
  });

  it('fits the size to the box: large for a short title, shrunk for a long one, never below 10', () => {
    // A measure proportional to the size: 0.6 em per character.
    const m = (s: string, size: number) => [...s].length * size * 0.6;
    const short = fitText('Hi', 900, 100, m);
    expect(short.pad).toBeCloseTo(8);
    expect(short.size).toBeCloseTo((100 - 16) / 1.25);
    expect(short.lines).toEqual(['Hi']);
    const long = fitText('Welcome to the Sunday evening broadcast with friends', 400, 100, m);
    expect(long.size).toBeLessThan(short.size);
    expect(long.lines.length * long.size * 1.25).toBeLessThanOrEqual(100 - 2 * long.pad + 1);
    const tiny = fitText('a'.repeat(200), 60, 20, m);
    expect(tiny.size).toBe(10);
  });
});

describe('sound, ids and names', () => {
  it.each([
    ['video', 1, false, true, 1],
    ['video', 1, false, false, 0],
    ['video', 2, false, true, 1.5],
    ['video', 1, true, true, 0],
    ['music', 0.5, false, false, 0.5],
    ['mic', 1, false, false, 1],
    ['mic', 1, true, false, 0],
    ['screen', -1, false, true, 0],
  ] as const)('%s at %f (muted %s, in scene %s) has gain %f', (kind, vol, muted, inScene, want) =>
    expect(gainOf(kind, vol, muted, inScene)).toBe(want),
  );

  it('reads the meter as the largest deviation from 128', () => {
    expect(meterLevel(new Uint8Array([128, 128]))).toBe(0);
    expect(meterLevel(new Uint8Array([128, 78, 150]))).toBe(0.5);
    expect(meterLevel(new Uint8Array([0, 255]))).toBe(1);
  });

  it('makes distinct ids with their prefix', () => {
    const ids = new Set(Array.from({ length: 100 }, () => makeId('l', 1000)));
    expect(ids.size).toBe(100);
    expect([...ids].every((i) => i.startsWith('l' + (1000).toString(36)))).toBe(true);
  });

  it.each([
    [0, '00:00'],
    [65.9, '01:05'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [36061, '10:01:01'],
  ])('clock(%f) = %s', (s, want) => expect(clock(s)).toBe(want));

  it('names recordings by local date and time', () => expect(recordingName(new Date(2026, 0, 5, 7, 3))).toBe('broadcast-20260105-0703'));
});
