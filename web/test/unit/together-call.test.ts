// The call's pure rules: the opus fmtp rewrite, ICE servers and their refresh, queued
// candidates, who offers, sender tuning, grid and zoom, in-order signalling, black pictures,
// subtitle routing, direct copies and the SFU's request pace.
import { afterEach, describe, expect, it, vi } from 'vitest';
import {
  BlackWatch,
  CandidateQueue,
  DEFAULT_STUN,
  DirectCopies,
  SfuRequests,
  SignalChains,
  SubPacer,
  blackRepair,
  brightest,
  cleanZoom,
  copySize,
  filterIceServers,
  gridShape,
  iceDeadline,
  idBefore,
  linkState,
  senderPlan,
  shouldOffer,
  tuneOpus,
  validSfuKey,
  zoomStep,
} from '../../src/app/together/call/logic';

const NOW = 1_800_000_000_000;
const TUNED = 'stereo=1;sprop-stereo=1;maxaveragebitrate=510000;usedtx=0';

describe('opus fmtp rewrite', () => {
  it.each([
    [
      'keeps other keys and replaces ours',
      'm=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1;stereo=0;usedtx=1\r\na=rtpmap:0 PCMU/8000\r\n',
      'm=audio 9 UDP/TLS/RTP/SAVPF 111 0\r\na=rtpmap:111 opus/48000/2\r\na=fmtp:111 minptime=10;useinbandfec=1;' +
        TUNED +
        '\r\na=rtpmap:0 PCMU/8000\r\n',
    ],
    [
      'adds a line after the rtpmap when there is none',
      'a=rtpmap:109 OPUS/48000/2\na=rtpmap:9 G722/8000\n',
      `a=rtpmap:109 OPUS/48000/2\na=fmtp:109 ${TUNED}\na=rtpmap:9 G722/8000\n`,
    ],
    [
      'every opus payload, not the others',
      'a=rtpmap:111 opus/48000/2\r\na=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\na=rtpmap:112 opus/48000/2\r\na=fmtp:112 x=1',
      `a=rtpmap:111 opus/48000/2\r\na=fmtp:111 ${TUNED}\r\na=rtpmap:63 red/48000/2\r\na=fmtp:63 111/111\r\na=rtpmap:112 opus/48000/2\r\na=fmtp:112 x=1;${TUNED}`,
    ],
    ['no opus: unchanged', 'a=rtpmap:0 PCMU/8000\r\na=fmtp:0 x=1\r\n', 'a=rtpmap:0 PCMU/8000\r\na=fmtp:0 x=1\r\n'],
    ['opus at another clock: unchanged', 'a=rtpmap:96 opus/16000\r\n', 'a=rtpmap:96 opus/16000\r\n'],
  ])('%s', (_n, sdp, want) => {
    expect(tuneOpus(sdp)).toBe(want);
    expect(tuneOpus(tuneOpus(sdp))).toBe(want);
  });
});

describe('ICE servers', () => {
  it.each([
    [
      'one entry',
      { urls: 'turn:127.0.0.1:3478?transport=udp', username: 'u', credential: 'c' },
      [{ urls: ['turn:127.0.0.1:3478?transport=udp'], username: 'u', credential: 'c' }],
    ],
    [
      'port 53 and other schemes dropped',
      [{ urls: ['stun:a.example:53', 'turns:b.example:443?transport=tcp', 'http://x', 'turn:c.example:53?transport=tcp'] }],
      [{ urls: ['turns:b.example:443?transport=tcp'] }],
    ],
    ['default ports count', [{ urls: ['stun:a.example', 'turns:[::1]'] }], [{ urls: ['stun:a.example', 'turns:[::1]'] }]],
    ['nothing left: the default', [{ urls: ['stun:x:53'] }, 7, null], [{ urls: [DEFAULT_STUN] }]],
    ['not a list or entry', 'turn:x', [{ urls: [DEFAULT_STUN] }]],
  ])('%s', (_n, raw, want) => {
    expect(filterIceServers(raw)).toEqual(want);
  });

  it.each([
    ['no relay: never', false, 2_000_000_000, 0, Infinity],
    ['soon expiry wins', true, NOW + 5 * 60_000, NOW, NOW + 4 * 60_000],
    ['ten minutes at most', true, NOW + 3_600_000, NOW, NOW + 9 * 60_000],
    ['seconds are read as seconds', true, 2_000_000_000, 1_999_999_000_000, 1_999_999_000_000 + 9 * 60_000],
    ['no expiry: ten minutes', true, undefined, 0, 9 * 60_000],
  ])('refresh deadline: %s', (_n, relay, exp, now, want) => {
    expect(iceDeadline(relay, exp, now)).toBe(want);
  });

  it('queues at most 200 candidates per peer and hands them over once', () => {
    const q = new CandidateQueue<number>();
    for (let i = 0; i < 250; i++) q.push(i);
    expect(q.size).toBe(200);
    const got = q.drain();
    expect(got[0]).toBe(0);
    expect(got[199]).toBe(199);
    expect(q.drain()).toEqual([]);
  });
});

describe('who offers', () => {
  it.each([
    ['numbers after the first character', 'm9', 'm10', true],
    ['the same number: as texts', 'a5', 'b5', true],
    ['not numbers: as texts', 'mb', 'ma', false],
    ['one not a number: as texts', 'm10', 'mx', true],
  ])('id order: %s', (_n, a, b, want) => {
    expect(idBefore(a, b)).toBe(want);
    if (a !== b) expect(idBefore(b, a)).toBe(!want);
  });

  const base = { me: 'm1', peer: 'm2', peerWatch: false, iWatch: false, publishing: false, peerDirect: false, viewingPeer: false };
  it.each([
    ['the lower id offers', {}, true],
    ['the higher id waits', { me: 'm3' }, false],
    ['two watchers never connect', { peerWatch: true, iWatch: true }, false],
    ['a watcher served by my publication', { publishing: true, peerWatch: true }, false],
    ['unless it has a direct copy', { publishing: true, peerWatch: true, peerDirect: true }, true],
    ['the publisher I view through the SFU', { viewingPeer: true, iWatch: true }, false],
  ])('%s', (_n, over, want) => {
    expect(shouldOffer({ ...base, ...over })).toBe(want);
  });
});

describe('sender tuning and link state', () => {
  it.each([
    ['a camera call keeps the defaults', { presenting: false, sharing: false, peers: 3 }, { video: {}, audio: {} }],
    [
      'sharing to 2 peers',
      { presenting: false, sharing: true, peers: 2 },
      { video: { maxBitrate: 8_000_000, scaleResolutionDownBy: 1 }, audio: {} },
    ],
    [
      'presenting to 6 peers',
      { presenting: true, sharing: false, peers: 6 },
      {
        video: { maxBitrate: 5_000_000, scaleResolutionDownBy: 1, maxFramerate: 30 },
        videoDegradation: 'balanced',
        audio: { maxBitrate: 256_000 },
      },
    ],
    [
      'no peers counts as one',
      { presenting: false, sharing: true, peers: 0 },
      { video: { maxBitrate: 8_000_000, scaleResolutionDownBy: 1 }, audio: {} },
    ],
  ])('%s', (_n, o, want) => {
    expect(senderPlan(o)).toEqual(want);
  });

  it.each([
    [{ connected: true, failedAt: 0, hasPeer: true, now: 1000 }, 'connected'],
    [{ connected: false, failedAt: 0, hasPeer: true, now: 119_000 }, 'failed'],
    [{ connected: false, failedAt: 0, hasPeer: true, now: 120_000 }, 'connecting'],
    [{ connected: false, failedAt: undefined, hasPeer: false, now: 5 }, 'none'],
  ])('link %o → %s', (o, want) => {
    expect(linkState(o)).toBe(want);
  });
});

describe('grid and zoom', () => {
  it.each([
    [1, 1600, 900, 1, 1],
    [2, 1600, 900, 2, 1],
    [2, 400, 900, 1, 2],
    [4, 1600, 900, 2, 2],
    [5, 1600, 900, 3, 2],
    [9, 1600, 900, 3, 3],
  ])('%i tiles in %ix%i: %i columns, %i rows', (n, w, h, cols, rows) => {
    expect(gridShape(n, w, h)).toMatchObject({ cols, rows });
  });

  it.each([
    [1, 1, 1.25],
    [1, -1, 0.8],
    [0.8, 1, 1],
    [1.25, -1, 1],
    [2.9, 1, 3],
    [0.45, -1, 0.4],
    [0.96, 1, 1.2],
    [NaN, 1, 1.25],
  ])('zoom %f step %i → %f', (z, d, want) => {
    expect(zoomStep(z, d as -1 | 1)).toBeCloseTo(want, 3);
  });

  it.each([
    [undefined, 1],
    ['2', 1],
    [9, 3],
    [0.1, 0.4],
    [1.5, 1.5],
  ])('stored zoom %o reads as %f', (v, want) => {
    expect(cleanZoom(v)).toBe(want);
  });
});

describe('signalling in order', () => {
  it('runs one member’s tasks in arrival order even when an earlier one is slower, and survives a failure', async () => {
    const errors: unknown[] = [];
    const chains = new SignalChains((_f, e) => errors.push(e));
    const log: string[] = [];
    const wait = (ms: number) => new Promise((r) => setTimeout(r, ms));
    const a1 = chains.run('a', async () => {
      await wait(30);
      log.push('a:offer');
    });
    chains.run('a', () => {
      throw new Error('bad candidate');
    });
    chains.run('b', () => {
      log.push('b:offer');
    });
    const a3 = chains.run('a', () => {
      log.push('a:ice');
    });
    await Promise.all([a1, a3]);
    expect(log).toEqual(['b:offer', 'a:offer', 'a:ice']);
    expect(errors).toHaveLength(1);
  });
});

describe('black pictures', () => {
  const pic = (b: number) => ({ hasSize: true, brightest: b, roomPaused: false });
  const none = (paused = false) => ({ hasSize: false, brightest: 0, roomPaused: paused });

  it.each([
    ['3 dark checks', [pic(5), pic(5), pic(11)], [false, false, true]],
    ['a bright one resets', [pic(5), pic(5), pic(40), pic(5), pic(5)], [false, false, false, false, false]],
    ['4 checks without a size', [none(), none(), none(), none()], [false, false, false, true]],
    ['not while the room is paused', [none(), none(true), none(), none(), none()], [false, false, false, false, false]],
  ])('%s', (_n, samples, want) => {
    const w = new BlackWatch();
    expect(samples.map((s, i) => w.check(s, i * 2000))).toEqual(want);
  });

  it('asks at most every 20 seconds', () => {
    const w = new BlackWatch();
    const asks: number[] = [];
    for (let t = 0; t <= 40_000; t += 2000) if (w.check(pic(0), t)) asks.push(t);
    expect(asks).toEqual([4000, 24_000]);
  });

  it('reads the brightest colour channel, not alpha', () => {
    expect(brightest(new Uint8ClampedArray([1, 2, 3, 255, 9, 30, 4, 255]))).toBe(30);
  });

  const ask = {
    now: 100_000,
    lastRepair: 0,
    studioLive: false,
    ownBrightest: 200,
    copySince: null,
    canCopy: true,
    transcodedThisItem: false,
    desktopLocal: true,
  };
  it.each([
    ['first: a canvas copy', {}, 'copy'],
    ['the studio is live', { studioLive: true }, 'ignore'],
    ['a repair 5 s ago', { lastRepair: 95_000 }, 'ignore'],
    ['own picture dark', { ownBrightest: 20 }, 'ignore'],
    ['copy shown for 5 s', { copySince: 95_000 }, 'ignore'],
    ['copy shown for 11 s: transcode', { copySince: 89_000 }, 'transcode'],
    ['no copy possible: transcode', { canCopy: false }, 'transcode'],
    ['already transcoded', { canCopy: false, transcodedThisItem: true }, 'ignore'],
    ['not a desktop file', { canCopy: false, desktopLocal: false }, 'ignore'],
  ])('repair: %s', (_n, over, want) => {
    expect(blackRepair({ ...ask, ...over })).toBe(want);
  });

  it.each([
    [1920, 1080, 1280, 720],
    [641, 361, 640, 360],
    [720, 1280, 404, 720],
    [0, 10, null, null],
  ])('copy of %ix%i is %ox%o', (w, h, cw, ch) => {
    expect(copySize(w, h)).toEqual(cw === null ? null : { w: cw, h: ch });
  });
});

describe('presenter subtitles', () => {
  it('sends a change at once, a repeat after 4 s, and goes through the relay above 20 peers', () => {
    const p = new SubPacer();
    expect(p.next('Hello', 0, 3)).toEqual({ text: 'Hello', via: 'peers' });
    expect(p.next('Hello', 3999, 3)).toBeNull();
    expect(p.next('Hello', 4000, 21)).toEqual({ text: 'Hello', via: 'relay' });
    expect(p.next('World', 4100, 20)).toEqual({ text: 'World', via: 'peers' });
    expect(p.next('x'.repeat(600), 4200, 2)?.text).toHaveLength(500);
  });
});

describe('large rooms', () => {
  it('direct copies: at most 8 members, one new each second, later ones wait', () => {
    const d = new DirectCopies();
    for (let i = 0; i < 10; i++) d.ask('m' + i);
    d.ask('m0');
    const got: (string | null)[] = [];
    for (let t = 0; t < 12_000; t += 500) got.push(d.take(t));
    const taken = got.filter(Boolean);
    expect(taken).toEqual(['m0', 'm1', 'm2', 'm3', 'm4', 'm5', 'm6', 'm7']);
    expect(got[1]).toBeNull();
    expect(d.pending).toBe(2);
    d.forget('m3');
    expect(d.take(20_000)).toBe('m8');
  });

  it.each([
    ['0123456789abcdef0123456789ABCDEF', 'a'.repeat(20), true],
    ['0123456789abcdef0123456789abcde', 'a'.repeat(20), false],
    ['0123456789abcdef0123456789abcdeg', 'a'.repeat(20), false],
    ['0123456789abcdef0123456789abcdef', 'a'.repeat(19), false],
    ['0123456789abcdef0123456789abcdef', 'a_b-c.d'.repeat(3), true],
    ['0123456789abcdef0123456789abcdef', 'a b'.repeat(10), false],
    ['0123456789abcdef0123456789abcdef', 'a'.repeat(257), false],
  ])('key %s / %s: %s', (id, secret, ok) => {
    expect(validSfuKey(id, secret)).toBe(ok);
  });

  describe('requests', () => {
    afterEach(() => vi.useRealTimers());
    it('numbers requests, matches answers by id and times out after 15 s', async () => {
      vi.useFakeTimers();
      const sent: Record<string, unknown>[] = [];
      const r = new SfuRequests((m) => sent.push(m));
      const a = r.request('new');
      const b = r.request('push', { sessionId: 's1', tracks: [] });
      expect(sent).toEqual([
        { t: 'sfuReq', id: 1, op: 'new' },
        { t: 'sfuReq', id: 2, op: 'push', sessionId: 's1', tracks: [] },
      ]);
      expect(r.answer({ t: 'sfuRes', id: 1, ok: true, sessionId: 's1' })).toBe(true);
      expect(r.answer({ t: 'sfuRes', id: 1, ok: true })).toBe(false);
      await expect(a).resolves.toMatchObject({ ok: true, sessionId: 's1' });
      vi.advanceTimersByTime(15_000);
      await expect(b).resolves.toEqual({ ok: false, error: 'timeout' });
      expect(r.answer({ t: 'sfuRes', id: 2, ok: true })).toBe(false);
    });
  });
});
