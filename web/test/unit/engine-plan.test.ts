// The decoder's time rules and the subtitle reader's windows as pure functions.
import { describe, expect, it } from 'vitest';
import { LARGE_FILE, Timeline, WRAP_SECONDS, WindowPlan, wrapsTimestamps } from '../../src/app/engine/plan';

describe('Timeline', () => {
  it.each([
    // [wrapping container, [stream, timestamp][], media times]
    [
      'first time under 0.5 s is kept as is',
      false,
      [
        [0, 0.2],
        [0, 1.2],
        [1, 0.25],
      ],
      [0.2, 1.2, 0.25],
    ],
    [
      'first time over 0.5 s becomes 0',
      false,
      [
        [0, 10],
        [1, 10.02],
        [0, 10.5],
      ],
      [0, 0.02, 0.5],
    ],
    [
      'a backwards jump in a file that does not wrap stays a jump',
      false,
      [
        [0, 3000],
        [0, 1],
      ],
      [0, -2999],
    ],
    [
      'a transport stream wraps forward and keeps the offset',
      true,
      [
        [0, 95443],
        [0, 95443.5],
        [0, 0.3],
        [0, 1.3],
      ],
      [0, 0.5, 0.3 + WRAP_SECONDS - 95443, 1.3 + WRAP_SECONDS - 95443],
    ],
    [
      'each stream keeps its own offset',
      true,
      [
        [0, 95443],
        [1, 95443.1],
        [0, 0.1],
        [1, 95443.2],
        [1, 0.2],
      ],
      [0, 0.1, 0.1 + WRAP_SECONDS - 95443, 0.2, 0.2 + WRAP_SECONDS - 95443],
    ],
    [
      'small backwards steps (reordering) never wrap',
      true,
      [
        [0, 500],
        [0, 499.9],
        [0, 100],
      ],
      [0, -0.1, -400],
    ],
    [
      'two wraps add up',
      true,
      [
        [0, 95000],
        [0, 10],
        [0, 95000],
        [0, 20],
      ],
      [0, 10 + WRAP_SECONDS - 95000, WRAP_SECONDS, 20 + 2 * WRAP_SECONDS - 95000],
    ],
  ] as [string, boolean, [number, number][], number[]][])('%s', (_n, wraps, input, want) => {
    const tl = new Timeline(wraps);
    const got = input.map(([s, t]) => tl.map(s, t));
    got.forEach((g, i) => expect(g).toBeCloseTo(want[i]!, 6));
  });

  it('only MPEG transport and program streams wrap; container times come back with the first time', () => {
    expect(['ts', 'mpegts', 'mpeg', 'vob'].map(wrapsTimestamps)).toEqual([true, true, true, true]);
    expect(['mkv', 'mp4', 'ogg', 'matroska,webm', 'mov,mp4,m4a,3gp,3g2,mj2'].map(wrapsTimestamps)).toEqual([
      false,
      false,
      false,
      false,
      false,
    ]);
    const tl = new Timeline(false);
    tl.map(0, 12);
    expect(tl.toContainer(30)).toBe(42);
  });
});

describe('WindowPlan', () => {
  it('a small file is read once from 0 to the end', () => {
    const p = new WindowPlan(false);
    expect(p.begin(2400)).toBe(0);
    p.read(100);
    expect(p.step(2400, false)).toEqual({ kind: 'continue' });
    expect(p.step(2400, true)).toEqual({ kind: 'done' });
  });

  it('a large file opened at minute 40 reads 10 s before it first, then from 0, and stops at the covered time', () => {
    expect(LARGE_FILE).toBe(150_000_000);
    const p = new WindowPlan(true);
    expect(p.begin(2400)).toBe(2390);
    p.read(2500);
    expect(p.step(2410, false)).toEqual({ kind: 'continue' });
    // The end of the file: reading goes back to 0.
    expect(p.step(2420, true)).toEqual({ kind: 'seek', to: 0 });
    p.read(1000);
    expect(p.step(2430, false)).toEqual({ kind: 'continue' });
    // Reading from 0 runs into the window read first: everything is covered.
    p.read(2395);
    expect(p.ranges).toEqual([[0, Infinity]]);
    expect(p.step(2440, false)).toEqual({ kind: 'done' });
  });

  it('jumps follow the position: beyond 120 s of the reading point, or before the window, when not covered', () => {
    const p = new WindowPlan(true);
    expect(p.begin(10)).toBe(0);
    p.read(50);
    // Near the start, and within 120 s of the reading point: no jump.
    expect(p.step(25, false)).toEqual({ kind: 'continue' });
    expect(p.step(160, false)).toEqual({ kind: 'continue' });
    // The user jumped to 1:00:00.
    expect(p.step(3600, false)).toEqual({ kind: 'seek', to: 3590 });
    p.read(3700);
    // Back to 0:20:00: before the window, not covered.
    expect(p.step(1200, false)).toEqual({ kind: 'seek', to: 1190 });
    p.read(1300);
    // Back to 0:00:40: covered by the first window → no jump.
    expect(p.step(40, false)).toEqual({ kind: 'continue' });
    expect(p.ranges).toEqual([
      [0, 50],
      [1190, 1300],
      [3590, 3700],
    ]);
    // Reading on from 1300 until it reaches the window at 3590: continue from the end of the coverage from 0.
    p.read(3600);
    expect(p.step(1250, false)).toEqual({ kind: 'seek', to: 50 });
    p.read(1190);
    expect(p.step(1250, false)).toEqual({ kind: 'seek', to: 3700 });
    expect(p.step(1250, true)).toEqual({ kind: 'done' });
  });
});
