import { describe, expect, it } from 'vitest';
import { LocalStore, MemoryStorage } from '../../src/app/core/store';
import {
  crowdIsStale,
  crowdMedian,
  kindKey,
  learnedRung,
  readCrowd,
  readRungs,
  recordRung,
  startRung,
  storeCrowd,
  validateCrowd,
  RUNG_KEY,
  PATHS_KEY,
} from '../../src/app/playback/learner';

const mk = () => {
  const local = new MemoryStorage();
  return { local, s: new LocalStore(local, new MemoryStorage()) };
};

describe('kind key', () => {
  it('lower-cases, cuts to 16 and marks missing parts', () => {
    expect(kindKey({ container: 'MP4', vcodec: 'H264', acodec: 'AAC' })).toBe('mp4/h264/aac');
    expect(kindKey({ container: 'mkv', vcodec: 'a'.repeat(20) })).toBe(`mkv/${'a'.repeat(16)}/?`);
    expect(kindKey(undefined)).toBe('?/?/?');
  });
});

describe('learned start rungs', () => {
  it('keeps 200 kinds: the 201st drops the oldest, rewriting moves a kind to the end', () => {
    const { s } = mk();
    for (let i = 0; i < 200; i++) recordRung(s, `mp4/c${i}/aac`, 'remux');
    recordRung(s, 'mp4/c0/aac', 'transcode');
    recordRung(s, 'mp4/new/aac', 'safe');
    const rungs = readRungs(s);
    expect(rungs).toHaveLength(200);
    expect(learnedRung(s, 'mp4/c1/aac')).toBeNull();
    expect(learnedRung(s, 'mp4/c0/aac')).toBe('transcode');
    expect(rungs[rungs.length - 1]).toEqual(['mp4/new/aac', 'safe']);
    expect(rungs[0]![0]).toBe('mp4/c2/aac');
  });

  it('stores only the four ladder rungs and drops bad stored entries', () => {
    const { s, local } = mk();
    recordRung(s, 'mp4/h264/aac', 'tonemap');
    recordRung(s, 'mp4/h264/aac', 'wasm');
    expect(local.getItem(RUNG_KEY)).toBeNull();
    local.setItem(RUNG_KEY, JSON.stringify({ 'mp4/h264/aac': 'remux', bad: 'remux', 'mkv/hevc/ac3': 'sideways', 'a/b/c': 7 }));
    expect(readRungs(s)).toEqual([['mp4/h264/aac', 'remux']]);
    local.setItem(RUNG_KEY, '[1,2]');
    expect(readRungs(s)).toEqual([]);
  });

  it('start rung from probe, learned memory and the crowd', () => {
    expect(startRung('remux', 'transcode', undefined)).toBe('transcode');
    expect(startRung('remux', 'direct', undefined)).toBe('remux');
    expect(startRung('direct', null, { direct: 5, remux: 4, transcode: 30, safe: 1 })).toBe('transcode');
    expect(startRung('direct', null, { direct: 5, remux: 4, transcode: 9, safe: 1 })).toBe('direct');
    expect(startRung('safe', null, { direct: 5, remux: 4, transcode: 30, safe: 1 })).toBe('safe');
    // a learned rung, even a lower one, keeps the crowd out
    expect(startRung('direct', 'direct', { direct: 0, remux: 0, transcode: 30, safe: 0 })).toBe('direct');
    expect(startRung('tonemap', 'safe', { direct: 0, remux: 0, transcode: 0, safe: 90 })).toBe('tonemap');
  });

  it('crowd median: where the running total first reaches half', () => {
    expect(crowdMedian({ direct: 10, remux: 10, transcode: 0, safe: 0 })).toBe('direct');
    expect(crowdMedian({ direct: 9, remux: 11, transcode: 0, safe: 0 })).toBe('remux');
    expect(crowdMedian({ direct: 0, remux: 0, transcode: 0, safe: 19 })).toBeNull();
  });
});

describe('crowd counts', () => {
  it('the answer is checked before it is kept', () => {
    expect(validateCrowd(null)).toBeNull();
    expect(validateCrowd([1])).toBeNull();
    const polluted = validateCrowd(JSON.parse('{"__proto__": {"direct": 1}, "constructor": {"direct": 1}}'));
    expect(Object.keys(polluted!)).toEqual(['constructor']);
    expect(polluted!.toString).toBeUndefined();
    expect(
      validateCrowd({
        h264: { direct: 10, remux: 2 },
        hevc: { direct: -1, remux: 0, transcode: 5, safe: 0 },
        'Bad Codec': { direct: 1 },
        vp9: 'lots',
        av1: { direct: 'x' },
        mpeg4: { direct: 2.9, remux: 0, transcode: 1e30, safe: 0 },
      }),
    ).toEqual({
      h264: { direct: 10, remux: 2, transcode: 0, safe: 0 },
      mpeg4: { direct: 2, remux: 0, transcode: 1e12, safe: 0 },
    });
  });

  it('stored with the time of the fetch; stale after a day; corrupt storage reads as none', () => {
    const { s, local } = mk();
    expect(storeCrowd(s, 'nope', 1000)).toBe(false);
    expect(storeCrowd(s, { h264: { direct: 1, remux: 0, transcode: 0, safe: 0 } }, 1000)).toBe(true);
    const rec = readCrowd(s);
    expect(rec).toEqual({ at: 1000, m: { h264: { direct: 1, remux: 0, transcode: 0, safe: 0 } } });
    expect(crowdIsStale(rec, 1000 + 86_400_000)).toBe(false);
    expect(crowdIsStale(rec, 1001 + 86_400_000)).toBe(true);
    local.setItem(PATHS_KEY, JSON.stringify({ at: 'x', m: {} }));
    expect(readCrowd(s)).toBeNull();
    expect(crowdIsStale(null, 0)).toBe(true);
  });
});
