import { describe, expect, it } from 'vitest';
import { nextRung, nextRungFor, isStreaming, type StreamMode } from '../../src/app/playback/modes';
import {
  clampSeek,
  earlyEndStep,
  endedEarly,
  expectsPicture,
  mayskipGrab,
  planLadder,
  planSeek,
  skipLimitReached,
  type LadderState,
} from '../../src/app/playback/ladder';

describe('next rung', () => {
  it.each<[StreamMode, StreamMode | null]>([
    ['browser', 'remux'],
    ['direct', 'remux'],
    ['remux', 'transcode'],
    ['transcode', 'safe'],
    ['tonemap', 'safehdr'],
    ['safe', null],
    ['safehdr', null],
    ['wasm', null],
  ])('%s -> %s', (m, n) => expect(nextRung(m)).toBe(n));

  it('a remux of a file whose video needs transcode goes to transcode', () => {
    expect(nextRungFor('direct', 'transcode')).toBe('transcode');
    expect(nextRungFor('direct', 'remux')).toBe('remux');
    expect(nextRungFor('tonemap', 'tonemap')).toBe('safehdr');
  });

  it('streaming modes', () => {
    expect(['browser', 'direct'].map((m) => isStreaming(m as StreamMode))).toEqual([false, false]);
    expect(['remux', 'transcode', 'tonemap', 'safe', 'safehdr', 'wasm'].every((m) => isStreaming(m as StreamMode))).toBe(true);
  });
});

const base = (over: Omit<Partial<LadderState>, 'item'> & { item?: Partial<LadderState['item']> } = {}): LadderState => ({
  platform: 'desktop',
  mode: 'direct',
  freshTried: false,
  engineRunning: false,
  decoderTried: false,
  canSkip: false,
  ...over,
  item: { kind: 'path', size: 100, grab: false, ff: false, ...(over.item ?? {}) },
});

describe('error ladder plan', () => {
  it('an empty browser file shows the empty-file card without trying the decoder', () => {
    expect(planLadder(base({ platform: 'web', mode: 'browser', item: { kind: 'file', size: 0 } }))).toEqual({ step: 1, do: 'emptyFile' });
  });

  it('a browser file tries the decoder once, then is diagnosed', () => {
    const s = base({ platform: 'web', mode: 'browser', item: { kind: 'file', size: 10 } });
    expect(planLadder(s).do).toBe('decoder');
    expect(planLadder({ ...s, decoderTried: true }).do).toBe('diagnose');
    expect(planLadder({ ...s, engineRunning: true }).do).toBe('diagnose');
  });

  it('path items climb: tonemap to safehdr, safe and safehdr go to diagnosis', () => {
    expect(planLadder(base({ mode: 'tonemap', needs: 'tonemap' }))).toEqual({ step: 3, do: 'nextRung', mode: 'safehdr' });
    expect(planLadder(base({ mode: 'direct', needs: 'transcode' }))).toEqual({ step: 3, do: 'nextRung', mode: 'transcode' });
    expect(planLadder(base({ mode: 'safe' })).do).toBe('diagnose');
    expect(planLadder(base({ mode: 'safehdr' })).do).toBe('diagnose');
  });

  it('a failed rung request continues below step 3', () => {
    expect(planLadder(base({ mode: 'remux' }), 4).do).toBe('diagnose');
  });

  it('links: the native conversion on the desktop only, and only for http(s) links that are not downloader items', () => {
    const link = { kind: 'url' as const, url: 'https://example.test/v.mp4' };
    expect(planLadder(base({ mode: 'browser', item: link }))).toEqual({ step: 3, do: 'nextRung', mode: 'remux' });
    expect(planLadder(base({ platform: 'web', mode: 'browser', item: link })).do).toBe('checkLink');
    expect(planLadder(base({ mode: 'browser', item: { kind: 'url', url: 'ftp://x/y.mp4' } })).do).toBe('checkLink');
    expect(planLadder(base({ mode: 'browser', item: { ...link, grab: true, ff: true } })).do).toBe('nextRung');
    expect(planLadder(base({ mode: 'wasm', item: link })).do).toBe('checkLink');
  });

  it('downloader items: the same mode fresh first, then the next rung, then skipping', () => {
    const g = { kind: 'url' as const, url: 'http://127.0.0.1:1/m/x', grab: true };
    expect(planLadder(base({ mode: 'remux', item: g }))).toEqual({ step: 2, do: 'grabRetry', mode: 'remux', fresh: true });
    expect(planLadder(base({ mode: 'remux', freshTried: true, item: g }))).toEqual({
      step: 2,
      do: 'grabRetry',
      mode: 'transcode',
      fresh: false,
    });
    expect(planLadder(base({ mode: 'safe', freshTried: true, item: g, canSkip: true })).do).toBe('skip');
    expect(planLadder(base({ mode: 'safe', freshTried: true, item: g })).do).toBe('checkLink');
  });

  it('phone items with a content address are tested', () => {
    expect(
      planLadder(base({ platform: 'phone', mode: 'browser', decoderTried: true, item: { kind: 'file', size: 5, uri: 'content://a' } })).do,
    ).toBe('testUri');
  });
});

describe('skipping downloader failures', () => {
  it.each([
    ['ERROR: gone', true, 0, true],
    ['not-installed', true, 0, false],
    ['install: checksum', true, 0, false],
    ['site: drm', true, 0, false],
    ['timeout', true, 0, true],
    ['timeout', true, 1, false],
    ['ERROR: gone', false, 0, false],
  ])('%s (auto %s, timeouts %i) -> %s', (err, auto, n, ok) => expect(mayskipGrab(err as string, auto as boolean, n as number)).toBe(ok));

  it('auto-play stops once the failures pass min(length - 1, 3)', () => {
    expect(skipLimitReached(3, 10)).toBe(false);
    expect(skipLimitReached(4, 10)).toBe(true);
    expect(skipLimitReached(2, 2)).toBe(true);
  });
});

describe('seeking', () => {
  it('clamps to the duration less 0.05 only when the duration is known', () => {
    expect(clampSeek(500, 100)).toBeCloseTo(99.95);
    expect(clampSeek(500, 0)).toBe(500);
    expect(clampSeek(-3, 100)).toBe(0);
    expect(clampSeek(Number.NaN, 100)).toBe(0);
  });

  it('a converted stream stays in its buffer, else asks for a new stream', () => {
    expect(planSeek(130, 'remux', true, 100, [[0, 40]])).toEqual({ how: 'buffer', time: 30 });
    expect(planSeek(150, 'remux', true, 100, [[0, 40]])).toEqual({ how: 'restream', start: 150 });
    expect(planSeek(50, 'remux', true, 100, [[0, 40]])).toEqual({ how: 'restream', start: 50 });
    expect(planSeek(30, 'direct', true, 0, [])).toEqual({ how: 'element', time: 30 });
    expect(planSeek(30, 'browser', false, 0, [])).toEqual({ how: 'element', time: 30 });
  });
});

describe('early end', () => {
  it('counts only for streaming modes more than 2 seconds before the duration', () => {
    expect(endedEarly('remux', 90, 100)).toBe(true);
    expect(endedEarly('remux', 98.5, 100)).toBe(false);
    expect(endedEarly('direct', 50, 100)).toBe(false);
    expect(endedEarly('wasm', 50, 100)).toBe(false);
    expect(endedEarly('remux', 50, 0)).toBe(false);
  });

  it('three resumes, moving transcode up from the second, then the card', () => {
    expect(earlyEndStep(1, 'transcode', false)).toEqual({ giveUp: false, mode: 'transcode', fresh: false, raised: false });
    expect(earlyEndStep(2, 'transcode', false)).toEqual({ giveUp: false, mode: 'safe', fresh: false, raised: true });
    expect(earlyEndStep(2, 'tonemap', false).mode).toBe('safehdr');
    expect(earlyEndStep(2, 'remux', true)).toEqual({ giveUp: false, mode: 'remux', fresh: true, raised: false });
    expect(earlyEndStep(4, 'remux', false).giveUp).toBe(true);
  });
});

describe('no picture', () => {
  it.each([
    [{ kind: 'file', mode: 'browser', probe: { vcodec: 'h264' } }, true],
    [{ kind: 'file', mode: 'browser', probe: { vcodec: 'h264', audio: true } }, false],
    [{ kind: 'path', mode: 'direct', probe: { vcodec: 'h264' } }, true],
    [{ kind: 'path', mode: 'remux', probe: { vcodec: 'h264' } }, false],
    [{ kind: 'url', mode: 'browser', url: 'https://x.test/a/b.MKV?x=1' }, true],
    [{ kind: 'url', mode: 'browser', url: 'https://x.test/a/b.mp3' }, false],
    [{ kind: 'url', mode: 'browser', url: 'https://x.test/a.mp4', music: true }, false],
  ])('%j -> %s', (i, want) => {
    expect(expectsPicture({ grab: false, engine: false, music: false, ...(i as object) } as Parameters<typeof expectsPicture>[0])).toBe(
      want,
    );
  });
});
