import { describe, expect, it } from 'vitest';
import {
  fitSync,
  fitSyncNaive,
  levelsFromPcm,
  rescaleCues,
  shiftedDelay,
  signedOffset,
  speechMask,
  syncVerdict,
  type TimedCue,
} from '../../src/app/ai/sync';

// A synthetic talk: speech bursts of irregular length at irregular gaps, as ten-per-second levels.
function talk(seconds: number, seed = 7): { levels: Float32Array; speech: TimedCue[] } {
  let s = seed;
  const rnd = (): number => (s = (s * 1103515245 + 12345) % 2147483648) / 2147483648;
  const levels = new Float32Array(seconds * 10);
  for (let i = 0; i < levels.length; i++) levels[i] = 0.002 + rnd() * 0.002;
  const speech: TimedCue[] = [];
  let t = 3 + rnd() * 2;
  while (t < seconds - 8) {
    const len = 1 + rnd() * 3;
    speech.push({ start: Math.round(t * 10) / 10, end: Math.round((t + len) * 10) / 10 });
    for (let i = Math.round(t * 10); i < Math.round((t + len) * 10); i++) levels[i] = 0.2 + rnd() * 0.1;
    t += len + 1 + rnd() * 4;
  }
  return { levels, speech };
}

describe('speech mask', () => {
  it('marks loud samples and fills short gaps only', () => {
    const lv = [0, 0, 0, 0, 0, 0, 0.5, 0, 0, 0.5, 0, 0, 0, 0, 0.5, 0, 0, 0, 0, 0];
    expect(Array.from(speechMask(lv))).toEqual([0, 0, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0]);
  });
  it('has a floor for silence', () => expect(Array.from(speechMask([0.003, 0.003, 0.003]))).toEqual([0, 0, 0]));
});

describe('fit', () => {
  const { levels, speech } = talk(600);
  const table: [string, TimedCue[], number, number, number][] = [
    ['late by 2.0 s', speech.map((c) => ({ start: c.start + 2, end: c.end + 2 })), 0, -2, 1],
    ['early by 7.5 s', speech.map((c) => ({ start: c.start - 7.5, end: c.end - 7.5 })), 0, 7.5, 1],
    ['late by 2.0 s, fixed already by the delay', speech.map((c) => ({ start: c.start + 2, end: c.end + 2 })), -2, 0, 1],
    ['in sync within 0.2 s', speech.map((c) => ({ start: c.start + 0.2, end: c.end + 0.2 })), 0, -0.2, 1],
    // a subtitle timed for 25 fps played against a 23.976 fps film runs slow by 25/23.976
    [
      '25 fps subtitle on a 23.976 fps film',
      speech.map((c) => ({ start: (c.start * 23.976) / 25, end: (c.end * 23.976) / 25 })),
      0,
      0,
      25 / 23.976,
    ],
  ];
  it.each(table)('%s', (_n, cues, delay, offset, scale) => {
    const fit = fitSync(levels, cues, delay);
    expect(fit.scale).toBeCloseTo(scale, 9);
    expect(fit.offset).toBeCloseTo(offset, 9);
    expect(fit.after).toBeGreaterThan(0.9);
  });

  it('gives the verdicts', () => {
    const late = fitSync(
      levels,
      speech.map((c) => ({ start: c.start + 2, end: c.end + 2 })),
      0,
    );
    expect(syncVerdict(late)).toBe('apply');
    expect(shiftedDelay(0.3, late.offset)).toBe(-1.7);
    expect(signedOffset(late.offset)).toBe('-2');
    expect(signedOffset(1.5)).toBe('+1.5');
    const near = fitSync(
      levels,
      speech.map((c) => ({ start: c.start + 0.2, end: c.end + 0.2 })),
      0,
    );
    expect(syncVerdict(near)).toBe('in-sync');
    expect(syncVerdict(fitSync(new Float32Array(6000), speech, 0))).toBe('no-speech');
    expect(syncVerdict({ offset: 3, scale: 1, before: 0.4, after: 0.47 })).toBe('in-sync');
    expect(syncVerdict({ offset: 0, scale: 0.96, before: 0.3, after: 0.9 })).toBe('apply');
  });

  it('rewrites times for a scaled fit with the old delay folded in', () => {
    const cues = [{ start: 10, end: 12, html: 'a' }];
    expect(rescaleCues(cues, 1, { offset: -0.5, scale: 0.96, before: 0, after: 1 })).toEqual([
      { start: 11 * 0.96 - 0.5, end: 13 * 0.96 - 0.5, html: 'a' },
    ]);
    expect(rescaleCues(cues, -20, { offset: 0, scale: 1, before: 0, after: 1 })[0]!.start).toBe(0);
  });

  it('agrees with the naive scan', () => {
    const small = talk(120, 3);
    const cues = small.speech.map((c) => ({ start: c.start + 1.3, end: c.end + 1.3 }));
    expect(fitSync(small.levels, cues, 0)).toEqual(fitSyncNaive(small.levels, cues, 0));
  });
});

describe('levels from decoded sound', () => {
  it('averages two channels and takes the RMS of each tenth of a second', () => {
    const a = new Float32Array(1200).fill(0.5);
    const b = new Float32Array(1200).fill(-0.5);
    b.fill(0.5, 800);
    const lv = levelsFromPcm([a, b], 8000);
    expect(lv.length).toBe(2);
    expect(lv[0]).toBe(0);
    expect(lv[1]).toBeCloseTo(0.5, 6);
  });
});
