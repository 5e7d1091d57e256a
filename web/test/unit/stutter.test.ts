// The stutter monitor: the verdict over scripted samples, the remedies each
// path allows, the stored choice, and the monitor's reactions under a fake clock.
import { describe, expect, it } from 'vitest';
import {
  StutterWindow,
  hardwareConversion,
  lowerClass,
  measuresFor,
  nextMeasure,
  playPath,
  react,
  readPref,
  starvedCounts,
  type StutterSample,
} from '../../src/app/stutter/model';
import { BAR_CLOSE_MS, StutterMonitor, type MonitorHost } from '../../src/app/stutter/monitor';
import { LocalStore, MemoryStorage } from '../../src/app/core/store';

/** Samples one second apart from t = 0: [total, dropped, stalls, ok?]. */
function windowOf(rows: [number, number, number?, boolean?, number?][]): StutterWindow {
  const w = new StutterWindow();
  rows.forEach(([total, dropped, stalls = 0, ok = true, starved = 0], i) => w.push({ at: i * 1000, total, dropped, stalls, starved, ok }));
  return w;
}

/** n seconds at `fps` with a share of dropped frames. */
function steady(n: number, fps: number, share: number, stalls: (i: number) => number = () => 0): [number, number, number][] {
  return Array.from({ length: n }, (_, i) => [i * fps, Math.round(i * fps * share), stalls(i)]);
}

describe('verdict', () => {
  it.each([
    ['12% dropped over 6 s and 150 frames', steady(7, 25, 0.12), 'drops'],
    ['11% dropped', steady(7, 25, 0.11), null],
    ['12% over 5 s only', steady(6, 25, 0.12), null],
    ['12% over 6 s but 84 frames', steady(7, 14, 0.12), null],
    ['2 stalls within 8 s', steady(5, 25, 0, (i) => (i >= 3 ? 2 : i >= 1 ? 1 : 0)), 'stalls'],
    ['1 stall', steady(5, 25, 0, (i) => (i >= 3 ? 1 : 0)), null],
    ['2 stalls but 9 s apart', steady(12, 25, 0, (i) => (i >= 1 ? 1 : 0) + (i >= 10 ? 1 : 0)), null],
    ['one sample', [[0, 0, 5]], null],
    ['no frames at all', steady(10, 0, 0), null],
  ] as [string, [number, number, number][], string | null][])('%s', (_name, rows, want) => {
    expect(windowOf(rows).verdict()).toBe(want);
  });

  it('uses only the trailing run of ok samples', () => {
    const rows: [number, number, number, boolean][] = steady(10, 25, 0.3).map(([a, b, c], i) => [a, b, c, i !== 5]);
    // Samples 6-9 span only 3 s after the not-ok sample 5.
    expect(windowOf(rows).verdict()).toBeNull();
    expect(windowOf(steady(10, 25, 0.3)).verdict()).toBe('drops');
  });

  it('starved waits count only when asked; a falling frame total clears the window; 24 samples at most', () => {
    const rows: [number, number, number, boolean, number][] = [
      [0, 0, 0, true, 0],
      [25, 0, 0, true, 1],
      [50, 0, 0, true, 2],
    ];
    expect(windowOf(rows).verdict(false)).toBeNull();
    expect(windowOf(rows).verdict(true)).toBe('stalls');
    const w = windowOf(steady(30, 25, 0.3));
    expect(w.samples.length).toBe(24);
    w.push({ at: 31000, total: 3, dropped: 0, stalls: 0, starved: 0, ok: true });
    expect(w.samples.length).toBe(1);
  });
});

describe('remedies', () => {
  it('classes and paths', () => {
    expect([4320, 2160, 1440, 1080, 2000].map(lowerClass)).toEqual([2160, 1440, 1080, null, 1440]);
    const base = { engine: false, desktop: true, kind: 'path', grab: false, hls: false, m3u8: false };
    expect(playPath(base)).toBe('desktop-file');
    expect(playPath({ ...base, engine: true })).toBe('web-engine');
    expect(playPath({ ...base, kind: 'url', grab: true })).toBe('desktop-grab');
    expect(playPath({ ...base, kind: 'url', url: 'https://x.test/a.mp4' })).toBe('desktop-url');
    expect(playPath({ ...base, desktop: false, kind: 'url', url: 'https://x.test/a.m3u8', hls: true })).toBe('hls');
    expect(playPath({ ...base, desktop: false, kind: 'url', url: 'https://x.test/a.m3u8', m3u8: true })).toBe('hls-native');
    expect(playPath({ ...base, desktop: false, kind: 'file' })).toBe('web-native');
  });

  it('hardware conversion: the hardware H.264 encoders (VA-API on Linux) or any AV1 encoder; libx264 is not one', () => {
    expect(hardwareConversion({ h264: 'libx264', av1: null })).toBe(false);
    expect(hardwareConversion({ h264: 'h264_vaapi', av1: null })).toBe(true);
    expect(hardwareConversion({ h264: 'h264_nvenc', av1: null })).toBe(true);
    expect(hardwareConversion({ h264: 'libx264', av1: 'libsvtav1' })).toBe(true);
    expect(hardwareConversion(null)).toBe(false);
  });

  it.each([
    ['desktop-file', false, true, ['boost', 'fullres', 'fps30']],
    ['desktop-file', true, true, ['boost', 'fps30']],
    ['desktop-file', false, false, ['boost']],
    ['desktop-grab', false, true, ['boost', 'fps30']],
    ['hls', false, true, ['boost']],
  ] as const)('measures on %s (converting %s, hardware %s)', (path, conv, hw, want) => {
    expect(measuresFor(path, conv, hw)).toEqual(want);
  });

  it('reaction: a stored choice acts at once; otherwise the bar asks', () => {
    const o = {
      playingClass: 2160,
      path: 'desktop-file' as const,
      converting: false,
      hw: false,
      hlsHasLower: false,
      applied: [] as string[],
    };
    const lower = { choice: 'lower' as const, ua: 'u', at: 0 };
    const keep = { choice: 'keep' as const, ua: 'u', at: 0 };
    expect(react({ ...o, pref: lower })).toEqual({ do: 'lower', cls: 1440 });
    expect(react({ ...o, pref: keep })).toEqual({ do: 'keep', measure: 'boost' });
    expect(react({ ...o, pref: keep, applied: ['boost'] })).toEqual({ do: 'ask', lower: 1440, measure: null, applied: true });
    expect(react({ ...o, pref: null, path: 'web-native' })).toEqual({ do: 'ask', lower: null, measure: 'boost', applied: false });
    expect(react({ ...o, pref: lower, playingClass: 1080 })).toEqual({ do: 'ask', lower: null, measure: 'boost', applied: false });
    expect(nextMeasure('desktop-file', false, true, ['boost'])).toBe('fullres');
    expect(starvedCounts('desktop-grab', false)).toBe(true);
    expect(starvedCounts('desktop-file', false)).toBe(false);
    expect(starvedCounts('desktop-url', true)).toBe(true);
  });

  it('the stored choice counts only for the user agent that stored it', () => {
    const s = new LocalStore(new MemoryStorage(), null);
    s.set('qn.stutter.pref', { choice: 'lower', ua: 'A', at: 5, prevMaxRes: 'auto' });
    expect(readPref(s, 'A')).toEqual({ choice: 'lower', ua: 'A', at: 5, prevMaxRes: 'auto' });
    expect(readPref(s, 'B')).toBeNull();
    s.set('qn.stutter.pref', { choice: 'maybe', ua: 'A', at: 5 });
    expect(readPref(s, 'A')).toBeNull();
  });
});

/** A scripted host: a fake clock, frame counters advancing by `fps` per second with `share` dropped. */
function scripted(o: Partial<MonitorHost> & { fps?: number; share?: number; cls?: number } = {}) {
  let now = 0;
  let total = 0;
  let dropped = 0;
  const log: string[] = [];
  const h: MonitorHost = {
    now: () => now,
    active: () => true,
    visible: () => true,
    itemClass: () => o.cls ?? 2160,
    playingClass: () => o.cls ?? 2160,
    counters: () => ({ total, dropped }),
    steady: () => true,
    path: () => 'desktop-file',
    converting: () => false,
    hardware: () => false,
    hlsHasLower: () => false,
    pref: () => null,
    ahead: () => 5,
    remaining: () => 100,
    mayPauseForBuffer: () => true,
    pauseForBuffer: (on) => log.push(`buffer ${on}`),
    lower: (cls, _r, auto) => log.push(`lower ${cls} ${auto}`),
    keep: (m, _r, auto) => log.push(`keep ${m} ${auto}`),
    showBar: (r) => log.push(`bar ${r.lower} ${r.measure}`),
    closeBar: () => log.push('close'),
    ...o,
  };
  const m = new StutterMonitor(h);
  const fps = o.fps ?? 30;
  const share = o.share ?? 0.2;
  return {
    m,
    log,
    /** n seconds of playback, one tick each. */
    run(n: number) {
      for (let i = 0; i < n; i++) {
        now += 1000;
        total += fps;
        dropped += Math.round(fps * share);
        m.tick();
      }
    },
    get now() {
      return now;
    },
  };
}

describe('monitor', () => {
  it('a stuttering 4K item: rests 3 s after the start, then the bar asks once; it closes itself after 25 s and stays away', () => {
    const s = scripted();
    s.m.reset();
    s.run(8);
    expect(s.log).toEqual([]);
    s.run(1);
    expect(s.log).toEqual(['bar 1440 boost']);
    s.run(24);
    expect(s.log).toEqual(['bar 1440 boost']);
    s.run(1);
    expect(s.log).toEqual(['bar 1440 boost', 'close']);
    expect(s.m.dismissed).toBe(true);
    s.run(60);
    expect(s.log.length).toBe(2);
    // Another item starts over.
    s.m.reset();
    s.run(9);
    expect(s.log.at(-1)).toBe('bar 1440 boost');
  });

  it('the same at 1080 lines never asks', () => {
    const s = scripted({ cls: 1080 });
    s.m.reset();
    s.run(40);
    expect(s.log).toEqual([]);
  });

  it('stored "lower" lowers at once; stored "keep" boosts first (before any stutter on the web paths)', () => {
    const low = scripted({ pref: () => ({ choice: 'lower', ua: 'x', at: 0 }) });
    low.m.reset();
    low.run(10);
    expect(low.log).toEqual(['lower 1440 true']);
    const keep = scripted({ pref: () => ({ choice: 'keep', ua: 'x', at: 0 }), path: () => 'hls' });
    keep.m.reset();
    keep.run(1);
    expect(keep.log).toEqual(['keep boost true']);
    keep.run(12);
    // Boost applied and no other measure on hls: the bar asks.
    expect(keep.log).toEqual(['keep boost true', 'bar null null']);
  });

  it('rests: seeking and a restart hold the verdict back', () => {
    const s = scripted();
    s.m.reset();
    s.run(8);
    s.m.seeked();
    s.run(3);
    expect(s.log).toEqual([]);
    s.run(7);
    expect(s.log).toEqual(['bar 1440 boost']);
  });

  it('waits: stalls with a buffer, starved ones without; a starved wait after boost pauses until 8 s are buffered', () => {
    let ahead = 5;
    const s = scripted({ share: 0, ahead: () => ahead });
    s.m.reset();
    s.run(4);
    s.m.waiting();
    s.run(1);
    s.m.waiting();
    s.run(1);
    expect(s.log).toEqual(['bar 1440 boost']);

    const b = scripted({ share: 0, ahead: () => ahead });
    b.m.reset();
    b.m.boosted = true;
    ahead = 0.2;
    b.m.waiting();
    expect(b.log).toEqual(['buffer true']);
    b.run(3);
    expect(b.log).toEqual(['buffer true']);
    ahead = 8;
    b.run(1);
    expect(b.log).toEqual(['buffer true', 'buffer false']);
    // Without enough buffer it gives up after 12 s.
    ahead = 0.1;
    b.m.waiting();
    b.run(11);
    expect(b.log.length).toBe(3);
    b.run(1);
    expect(b.log.at(-1)).toBe('buffer false');
  });

  it('a monitor fed no decoded frames never finds stutter', () => {
    const s = scripted({ fps: 0, share: 0 });
    s.m.reset();
    s.run(30);
    expect(s.log).toEqual([]);
    expect(BAR_CLOSE_MS).toBe(25000);
  });
});
