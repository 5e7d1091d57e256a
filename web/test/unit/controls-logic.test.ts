// The numbers of the controls: go-to parsing, seek steps, frame steps, the
// silence skipper, the break reminder and menu placement.
import { describe, expect, it } from 'vitest';
import {
  BreakCounter,
  FrameClock,
  SilenceMachine,
  clampSpeed,
  formatTime,
  frameTarget,
  goToTarget,
  parseGoTo,
  placeMenu,
  seekChange,
  sleepChecked,
  stepTarget,
  volumePercent,
} from '../../src/app/controls/logic';

describe('parseGoTo', () => {
  it.each<[string, number | null]>([
    ['1:30', 90],
    ['90', 90],
    ['1m30s', 90],
    ['1:02:03', 3723],
    ['0:05', 5],
    ['1m', 60],
    ['2h', 7200],
    ['1h2m3s', 3723],
    ['1h 30m', 5400],
    ['1 min 30 sec', 90],
    ['1,5', 1.5],
    ['1:30,5', 90.5],
    ['1분 30초', 90],
    ['1시간', 3600],
    [' 90 ', 90],
    ['1.5m', 90],
    ['99999999', 99999999],
    ['1H30M', 5400],
    ['1h30', 3630],
    ['1:', null],
    [':30', null],
    ['1::2', null],
    ['1:2:3:4', null],
    ['-5', null],
    ['1e9', null],
    ['', null],
    ['abc', null],
    ['1:x', null],
    ['5 apples', null],
    ['m', null],
    ['1h1h', null],
    ['--', null],
    ['1:-2', null],
  ])('%j → %s', (text, want) => {
    expect(parseGoTo(text)).toBe(want);
  });

  it('lands half a second before the end at most, and anywhere when the duration is unknown', () => {
    expect(goToTarget(99999999, 600)).toBe(599.5);
    expect(goToTarget(30, 600)).toBe(30);
    expect(goToTarget(99999999, 0)).toBe(99999999);
    expect(goToTarget(5, 0.2)).toBe(0);
  });
});

describe('steps, speed and volume', () => {
  it.each<[number, number, number, number]>([
    [10, 5, 600, 15],
    [2, -5, 600, 0],
    [598, 5, 600, 599.95],
    [10, 5, 0, 15],
    [10, 5, NaN, 15],
    [10, 5, Infinity, 15],
  ])('from %s by %s in %s → %s', (now, d, dur, want) => {
    expect(stepTarget(now, d, dur)).toBeCloseTo(want, 9);
  });

  it('rounds speeds to 2 decimals within 0.25-4 and shows volume with the boost', () => {
    expect([clampSpeed(0.1), clampSpeed(9), clampSpeed(1.005 + 0.1), clampSpeed(NaN), clampSpeed(1.3333)]).toEqual([
      0.25, 4, 1.11, 1, 1.33,
    ]);
    expect(volumePercent(0.5, 2, true)).toBe(100);
    expect(volumePercent(0.5, 2, false)).toBe(50);
    expect(volumePercent(2, 1, true)).toBe(100);
  });

  it('formats times and seek changes', () => {
    expect([formatTime(0), formatTime(59.9), formatTime(61), formatTime(3723), formatTime(-3), formatTime(NaN)]).toEqual([
      '0:00',
      '0:59',
      '1:01',
      '1:02:03',
      '0:00',
      '0:00',
    ]);
    expect([seekChange(10, 15), seekChange(10, 5), seekChange(10, 10.3)]).toEqual(['+5', '-5', null]);
  });
});

describe('frame steps', () => {
  it.each([[24000 / 1001], [25], [60]])('at %f fps the measured frame is one frame and a step lands on the next frame', (fps) => {
    const clock = new FrameClock();
    expect(clock.duration()).toBeCloseTo(1 / 30, 12);
    const f = 1 / fps;
    for (let i = 0; i < 10; i++) clock.presented(5 + i * f, 1);
    expect(clock.duration()).toBeCloseTo(f, 9);
    // A step from a frame's time goes to just after the next frame's start.
    const now = 100 * f;
    const next = frameTarget(now, clock.duration(), 1);
    expect(Math.floor(next / f + 1e-9)).toBe(101);
    expect(next - 101 * f).toBeLessThan(f / 2);
    expect(Math.floor(frameTarget(now, clock.duration(), -1) / f + 1e-9)).toBe(99);
  });

  it('ignores intervals taken at other rates, too long or too short, and never goes under 1/120 s', () => {
    const c = new FrameClock();
    for (let i = 0; i < 10; i++) c.presented(i * 0.02, 2);
    expect(c.count).toBe(0);
    for (let i = 0; i < 10; i++) c.presented(10 + i * 0.7, 1);
    expect(c.count).toBe(0);
    c.broke();
    for (let i = 0; i < 10; i++) c.presented(30 + i * 0.005, 1);
    expect(c.duration()).toBe(1 / 120);
    expect(frameTarget(-5, 0, -1)).toBe(0);
    expect(frameTarget(1, NaN, 1)).toBeGreaterThan(1);
  });
});

describe('SilenceMachine', () => {
  const loud = { active: true, muted: false, volume: 1, boost: 1, rms: 0.2 };
  const quiet = { ...loud, rms: 0.001 };

  it('speeds up after 0.75 s of silence, once with the OSD, and restores on sound', () => {
    const m = new SilenceMachine();
    expect(m.tick(quiet)).toBeNull();
    expect(m.tick(quiet)).toBeNull();
    expect(m.tick(quiet)).toEqual({ rate: 'fast', osd: true });
    expect(m.tick(quiet)).toEqual({ rate: 'fast', osd: false });
    expect(m.tick(loud)).toEqual({ rate: 'user' });
    expect(m.tick(loud)).toBeNull();
    expect(m.silence).toBe(0);
  });

  it.each<[string, object]>([
    ['muted', { muted: true }],
    ['volume under 0.02', { volume: 0.01 }],
    ['conditions fail', { active: false }],
  ])('%s resets and restores', (_n, more) => {
    const m = new SilenceMachine();
    for (let i = 0; i < 4; i++) m.tick(quiet);
    expect(m.raised).toBe(true);
    expect(m.tick({ ...quiet, ...more })).toEqual({ rate: 'user' });
    expect(m.silence).toBe(0);
  });

  it('reads the level relative to the volume and boost', () => {
    const m = new SilenceMachine();
    // rms 0.004 at volume 0.25: level 0.016, not silent.
    for (let i = 0; i < 5; i++) expect(m.tick({ ...loud, volume: 0.25, rms: 0.004 })).toBeNull();
    // With boost 3 the same sound reads 0.0053: silent.
    for (let i = 0; i < 2; i++) m.tick({ ...loud, volume: 0.25, boost: 3, rms: 0.004 });
    expect(m.tick({ ...loud, volume: 0.25, boost: 3, rms: 0.004 })).toEqual({ rate: 'fast', osd: true });
  });
});

describe('break reminder and menus', () => {
  it('counts playing time in 15 s steps and reminds at the set minutes', () => {
    const b = new BreakCounter();
    let fired = 0;
    for (let i = 0; i < 4 * 30; i++) if (b.tick(true, 30)) fired++;
    expect(fired).toBe(1);
    expect(b.seconds).toBe(0);
    for (let i = 0; i < 10; i++) b.tick(true, 0);
    expect(b.seconds).toBe(150);
    for (let i = 0; i < 20; i++) b.tick(false, 30);
    expect(b.seconds).toBe(0);
  });

  it('places menus above anchors in the lower half, below others, inside the window', () => {
    expect(placeMenu({ left: 100, top: 700, width: 40, height: 40 }, 200, 300, 1280, 760)).toEqual({ left: 20, top: 392 });
    expect(placeMenu({ left: 1260, top: 10, width: 20, height: 20 }, 200, 300, 1280, 760)).toEqual({ left: 1072, top: 38 });
    expect(placeMenu(null, 200, 300, 1280, 760)).toEqual({ left: 540, top: 230 });
    expect(placeMenu({ left: 0, top: 700, width: 10, height: 10 }, 200, 900, 1280, 760)).toEqual({ left: 8, top: 8 });
  });

  it('checks the sleep entry within 30 s', () => {
    expect(sleepChecked(60 * 60000 + 20000, 0, 60)).toBe(true);
    expect(sleepChecked(62 * 60000, 0, 60)).toBe(false);
    expect(sleepChecked(0, 0, 15)).toBe(false);
  });
});
