import { describe, expect, it } from 'vitest';
import {
  RequestCounter,
  bitmapSize,
  cssMonitors,
  drawDue,
  edgeFromPayload,
  edgeGradient,
  edgeSource,
  fit,
  mainMonitor,
  miniBarView,
  planPanes,
  sideOf,
  sliceSource,
  unionRect,
  type Monitor,
  type WallMode,
} from '../../src/app/window/logic';
import { formatTime } from '../../src/app/controls/logic';

describe('mini window', () => {
  it.each([
    ['None', 'none'],
    ['Some(Left)', 'left'],
    ['Some(Right)', 'right'],
    ['Some(Top)', 'top'],
    ['Some(Bottom)', 'none'],
    ['Some(', 'none'],
    ['', 'none'],
    [null, 'none'],
    [42, 'none'],
  ])('the edge of %j is %s', (payload, edge) => {
    expect(edgeFromPayload(payload)).toBe(edge);
  });

  const base = {
    name: 'Clip.mp4',
    now: 65,
    duration: 130,
    paused: false,
    muted: false,
    volume: 0.4,
    miniOpacity: 0.6,
    miniOnTop: true,
    miniAutoHide: false,
  };
  it.each([
    ['playing', {}, { title: 'Clip.mp4', time: '1:05 / 2:10', progress: 0.5, playing: true, volume: 0.4 }],
    ['no item: the product name', { name: null }, { title: 'Orvellascope' }],
    ['unknown duration: no progress', { duration: NaN }, { time: '1:05 / 0:00', progress: 0 }],
    ['past the end: full', { now: 200 }, { progress: 1 }],
    ['muted shows 0', { muted: true }, { volume: 0 }],
    ['paused', { paused: true }, { playing: false }],
    ['settings', { miniOnTop: false, miniAutoHide: true }, { pin: false, hide: true, opacity: 0.6 }],
  ] as const)('the bar: %s', (_name, patch, want) => {
    expect(miniBarView({ ...base, ...patch }, 'Orvellascope', formatTime)).toMatchObject(want);
  });
});

describe('wall requests', () => {
  it('only the newest request goes on', () => {
    const c = new RequestCounter();
    const a = c.take();
    expect(c.newest(a)).toBe(true);
    const b = c.take();
    expect([c.newest(a), c.newest(b)]).toEqual([false, true]);
  });
});

// Two 1920×1080 monitors, the second at the left (as a shell lists them), answered relative to the wall.
const pair: Monitor[] = [
  { x: 1920, y: 0, w: 1920, h: 1080, main: true },
  { x: 0, y: 0, w: 1920, h: 1080, main: false },
];
// Three in a row plus one above the main one, the main in the middle.
const four: Monitor[] = [
  { x: 0, y: 1080, w: 1920, h: 1080, main: false },
  { x: 1920, y: 1080, w: 1920, h: 1080, main: true },
  { x: 3840, y: 1080, w: 1280, h: 1024, main: false },
  { x: 1920, y: 0, w: 1920, h: 1080, main: false },
];

describe('monitors', () => {
  it('are divided by the device pixel ratio (1 when unknown)', () => {
    const m = [{ x: 3840, y: 0, w: 3840, h: 2160, scale: 2, main: true }];
    expect(cssMonitors(m, 2)).toEqual([{ x: 1920, y: 0, w: 1920, h: 1080, main: true }]);
    expect(cssMonitors(m, 0)).toEqual([{ x: 3840, y: 0, w: 3840, h: 2160, main: true }]);
    expect(cssMonitors(m, NaN)[0]!.w).toBe(3840);
  });
  it('the main one is the marked one, else the first', () => {
    expect(mainMonitor(pair)).toBe(pair[0]);
    const none = pair.map((m) => ({ ...m, main: false }));
    expect(mainMonitor(none)).toBe(none[0]);
  });
  it.each([
    [four[0]!, 'left'],
    [four[2]!, 'right'],
    [four[3]!, 'top'],
    [{ x: 1920, y: 2160, w: 1920, h: 1080 }, 'bottom'],
    // a diagonal neighbour at equal offsets counts as left or right
    [{ x: 0, y: 0, w: 1920, h: 1080 }, 'left'],
  ] as const)('side of %j is %s', (m, side) => {
    expect(sideOf(m, four[1]!)).toBe(side);
  });
});

describe('panes', () => {
  it.each([
    ['off', pair, []],
    [
      'imax',
      pair,
      [
        ['slice', undefined, 1920],
        ['slice', undefined, 0],
      ],
    ],
    ['screenx', pair, [['edge', 'left', 0]]],
    ['mirror', pair, [['full', undefined, 0]]],
    [
      'screenx',
      four,
      [
        ['edge', 'left', 0],
        ['edge', 'right', 3840],
        ['edge', 'top', 1920],
      ],
    ],
    [
      'mirror',
      four,
      [
        ['full', undefined, 0],
        ['full', undefined, 3840],
        ['full', undefined, 1920],
      ],
    ],
    ['imax', [pair[0]!], []],
    ['mirror', [pair[0]!], []],
    ['screenx', [pair[0]!], [['glow', undefined, 1920]]],
  ] as const)('%s over %j', (mode, monitors, want) => {
    const got = planPanes(mode as WallMode, monitors, 1).map((p) => [p.kind, p.side, p.rect.x]);
    expect(got).toEqual(want);
  });

  it('have bitmaps sized by the ratio (at most 2) and the kind’s scale', () => {
    const edge = planPanes('screenx', pair, 1)[0]!;
    expect([edge.bw, edge.bh]).toEqual([480, 270]);
    const glow = planPanes('screenx', [{ x: 0, y: 0, w: 1000, h: 500, main: true }], 3)[0]!;
    expect([glow.bw, glow.bh]).toEqual([400, 200]);
    const slice = planPanes('imax', pair, 1.5)[1]!;
    expect([slice.bw, slice.bh]).toEqual([2880, 1620]);
    expect(bitmapSize(3, 1, 0.2)).toBe(2);
    expect(bitmapSize(100, 0, 1)).toBe(100);
  });
  it('no monitors, no panes', () => {
    expect(planPanes('imax', [], 1)).toEqual([]);
  });
});

describe('picture geometry', () => {
  it('cover and contain centre the picture', () => {
    const close = (r: { x: number; y: number; w: number; h: number }, want: number[]) =>
      [r.x, r.y, r.w, r.h].forEach((v, i) => expect(v).toBeCloseTo(want[i]!));
    close(fit(1920, 1080, { x: 0, y: 0, w: 1000, h: 1000 }, 'contain'), [0, 218.75, 1000, 562.5]);
    const w = 1920 * (1000 / 1080);
    close(fit(1920, 1080, { x: 10, y: 20, w: 1000, h: 1000 }, 'cover'), [10 + (1000 - w) / 2, 20, w, 1000]);
  });
  it('slices share one picture that covers all monitors, without a gap or overlap', () => {
    const union = unionRect(pair);
    expect(union).toEqual({ x: 0, y: 0, w: 3840, h: 1080 });
    // a 16:9 video covering 3840×1080 is scaled by 2 and cropped top and bottom
    const left = sliceSource(1920, 1080, union, pair[1]!);
    const right = sliceSource(1920, 1080, union, pair[0]!);
    expect(left).toEqual({ x: 0, y: 270, w: 960, h: 540 });
    expect(right).toEqual({ x: 960, y: 270, w: 960, h: 540 });
    // monitors of different heights: the short one shows a band of the same picture
    const mixed: Monitor[] = [
      { x: 0, y: 0, w: 1920, h: 1440, main: true },
      { x: 1920, y: 0, w: 1920, h: 1080, main: false },
    ];
    const u = unionRect(mixed);
    const a = sliceSource(1920, 1080, u, mixed[0]!);
    const b = sliceSource(1920, 1080, u, mixed[1]!);
    expect(a.x + a.w).toBeCloseTo(b.x);
    expect(a.y).toBeCloseTo(b.y);
    expect(b.h / a.h).toBeCloseTo(1080 / 1440);
  });
  it.each([
    ['left', { x: 0, y: 0, w: 140, h: 500 }, true, false, [100, 0, 0, 0]],
    ['right', { x: 860, y: 0, w: 140, h: 500 }, true, false, [0, 0, 100, 0]],
    ['top', { x: 0, y: 0, w: 1000, h: 70 }, false, true, [0, 50, 0, 0]],
    ['bottom', { x: 0, y: 430, w: 1000, h: 70 }, false, true, [0, 0, 0, 50]],
  ] as const)('the %s edge takes 14 %% facing that monitor, mirrored, shaded away from the main one', (side, src, fx, fy, grad) => {
    const e = edgeSource(1000, 500, side);
    expect(e.src.x).toBeCloseTo(src.x);
    expect(e.src.y).toBeCloseTo(src.y);
    expect(e.src.w).toBeCloseTo(src.w);
    expect(e.src.h).toBeCloseTo(src.h);
    expect([e.flipX, e.flipY]).toEqual([fx, fy]);
    expect(edgeGradient(side, 100, 50)).toEqual(grad);
  });
});

describe('drawing', () => {
  const ok = { videoWidth: 640, videoHeight: 360, readyState: 4, paused: false, softOnly: false, sinceLastMs: 16 };
  it.each([
    ['a playing sharp pane every frame', {}, true],
    ['no picture size', { videoWidth: 0 }, false],
    ['no frame yet', { readyState: 1 }, false],
    ['soft panes under 40 ms', { softOnly: true, sinceLastMs: 39 }, false],
    ['soft panes at 40 ms', { softOnly: true, sinceLastMs: 40 }, true],
    ['paused under 250 ms', { paused: true, sinceLastMs: 249 }, false],
    ['paused at 250 ms', { paused: true, sinceLastMs: 250 }, true],
  ] as const)('%s', (_n, patch, want) => {
    expect(drawDue({ ...ok, ...patch })).toBe(want);
  });
});
