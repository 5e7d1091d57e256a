import { describe, expect, it } from 'vitest';
import { DubReader, VolumeDuck, dubRate, pickVoice, type DubUtterance, type DubVoice } from '../../src/app/ai/dub';

const voices: DubVoice[] = [
  { name: 'remote', lang: 'en-US', localService: false },
  { name: 'gb', lang: 'en_GB', localService: true },
  { name: 'us', lang: 'en-US', localService: true },
];

function rig(
  lines = [
    { start: 1, end: 3, text: 'Hello there.' },
    { start: 3.5, end: 5, text: 'Second line.' },
    { start: 10, end: 11, text: 'Third.' },
  ],
) {
  const clock = { now: 0, paused: false, rate: 1 };
  const spoken: DubUtterance[] = [];
  const ducks: boolean[] = [];
  let cancels = 0;
  let tick: (() => void) | null = null;
  const reader = new DubReader(
    {
      lines: () => lines,
      now: () => clock.now,
      paused: () => clock.paused,
      rate: () => clock.rate,
      lang: () => 'en',
      duck: (on) => ducks.push(on),
    },
    { voices: () => voices, speak: (u) => spoken.push(u), cancel: () => cancels++ },
    { every: (_ms, fn) => (tick = fn), stop: () => (tick = null) },
  );
  const advance = (to: number): void => {
    while (clock.now < to - 1e-9) {
      clock.now = Math.round((clock.now + 0.1) * 10) / 10;
      tick?.();
    }
  };
  return { clock, spoken, ducks, reader, advance, cancels: () => cancels, ticking: () => tick !== null };
}

describe('dub reader', () => {
  it('picks a local voice by tag, then by base language', () => {
    expect(pickVoice(voices, 'en-us')!.name).toBe('us');
    expect(pickVoice(voices, 'en')!.name).toBe('gb');
    expect(pickVoice(voices, 'ko')).toBeNull();
  });

  it('speaks each line once while playing, ducking the sound until it ends', () => {
    const r = rig();
    expect(r.reader.start()).toBe(true);
    r.advance(6);
    expect(r.spoken.map((u) => u.text)).toEqual(['Hello there.', 'Second line.']);
    expect(r.ducks).toEqual([true, true]);
    r.spoken[0]!.onEnd(); // an older utterance ending does not lift the duck
    expect(r.ducks).toEqual([true, true]);
    r.spoken[1]!.onEnd();
    expect(r.ducks).toEqual([true, true, false]);
  });

  it('does not repeat a line after a pause, but does after a seek back', () => {
    const r = rig();
    r.reader.start();
    r.advance(1.2);
    expect(r.spoken.length).toBe(1);
    r.spoken[0]!.onEnd();
    r.clock.paused = true;
    r.advance(1.3);
    r.clock.paused = false;
    r.advance(1.5);
    expect(r.spoken.length).toBe(1);
    r.clock.now = 10.5; // seek ahead past the 0.6 s window of line 3
    r.advance(10.6);
    expect(r.spoken.length).toBe(1);
    r.clock.now = 0.9; // seek back
    r.advance(1.1);
    expect(r.spoken.map((u) => u.text)).toEqual(['Hello there.', 'Hello there.']);
  });

  it('stops the timer, the speech and the duck when switched off', () => {
    const r = rig();
    r.reader.start();
    r.advance(1.1);
    r.reader.stop();
    expect(r.ticking()).toBe(false);
    expect(r.ducks.at(-1)).toBe(false);
    r.advance(4);
    expect(r.spoken.length).toBe(1);
  });

  const rates: [string, string, number, number, number][] = [
    ['short English line at normal speed', 'Hi there', 2, 1, 1],
    ['long English line in a short slot', 'x'.repeat(42), 2, 1, 1.5],
    ['speeds are capped at 1.8', 'x'.repeat(200), 2, 1, 1.8],
    ['tiny slots read as 1.8', 'Hi', 0.3, 1, 1.8],
    ['Korean counts 7 characters a second', '가'.repeat(21), 2, 1, 1.5],
    ['Japanese counts 6', 'あ'.repeat(18), 2, 1, 1.5],
    ['playback rate multiplies', 'Hi', 2, 1.5, 1.5],
    ['playback rate clamps at 2', 'Hi', 2, 3, 2],
  ];
  it.each(rates)('rate: %s', (_n, text, slot, pr, want) => expect(dubRate(text, slot, pr)).toBe(want));

  it('ducks the element volume and restores it unless the user changed it', () => {
    const media = { volume: 0.8 };
    const duck = new VolumeDuck(media);
    duck.set(true);
    expect(media.volume).toBe(0.176);
    duck.set(true);
    expect(media.volume).toBe(0.176);
    duck.set(false);
    expect(media.volume).toBe(0.8);
    duck.set(true);
    media.volume = 0.5;
    duck.set(false);
    expect(media.volume).toBe(0.5);
  });
});
