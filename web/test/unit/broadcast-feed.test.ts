// The live feed's queue against a sender that answers late, and the push
// destinations' list, checks and state words.
import { describe, expect, it } from 'vitest';
import { FeedQueue } from '../../src/app/broadcast/feed';
import { readDests, startFailure, targetLine, usedDests, validServer, newDestId } from '../../src/app/broadcast/dests';

/** A sender whose sends finish only when the test lets them, recording what it saw. */
function delayedSender() {
  const seen: number[] = [];
  const waiting: { resolve: () => void; reject: (e: unknown) => void }[] = [];
  let inFlight = 0;
  let maxInFlight = 0;
  const send = (b: Uint8Array) =>
    new Promise<void>((resolve, reject) => {
      seen.push(b[0]!);
      inFlight++;
      maxInFlight = Math.max(maxInFlight, inFlight);
      waiting.push({
        resolve: () => {
          inFlight--;
          resolve();
        },
        reject: (e) => {
          inFlight--;
          reject(e);
        },
      });
    });
  const tick = () => new Promise((r) => setTimeout(r, 0));
  return {
    send,
    seen,
    maxInFlight: () => maxInFlight,
    /** Finishes the oldest send and lets the queue go on. */
    async finish(err?: unknown) {
      const w = waiting.shift()!;
      if (err === undefined) w.resolve();
      else w.reject(err);
      await tick();
    },
    pending: () => waiting.length,
  };
}

const slice = (n: number) => new Uint8Array([n, 0, 0]);

describe('feed queue', () => {
  it('sends slices in order, one at a time, skipping empty ones', async () => {
    const s = delayedSender();
    const fails: string[] = [];
    const q = new FeedQueue(s.send, (e) => fails.push(e));
    for (let i = 1; i <= 5; i++) q.push(slice(i));
    q.push(new Uint8Array(0));
    expect(s.seen).toEqual([1]);
    expect(q.waiting).toBe(4);
    for (let i = 0; i < 5; i++) await s.finish();
    expect(s.seen).toEqual([1, 2, 3, 4, 5]);
    expect(s.maxInFlight()).toBe(1);
    expect(q.sent).toBe(5);
    expect(fails).toEqual([]);
    // Idle again: the next slice goes at once.
    q.push(slice(6));
    expect(s.seen).toEqual([1, 2, 3, 4, 5, 6]);
  });

  it('fails "slow" once more than 30 slices wait, and drops them', async () => {
    const s = delayedSender();
    const fails: string[] = [];
    const q = new FeedQueue(s.send, (e) => fails.push(e));
    q.push(slice(0));
    for (let i = 1; i <= 30; i++) q.push(slice(i));
    expect(q.waiting).toBe(30);
    expect(fails).toEqual([]);
    q.push(slice(31));
    expect(fails).toEqual(['slow']);
    expect(q.waiting).toBe(0);
    expect(q.stopped).toBe(true);
    q.push(slice(32));
    await s.finish();
    expect(s.seen).toEqual([0]);
    expect(fails).toEqual(['slow']);
  });

  it('fails with the sender error and sends nothing after it', async () => {
    const s = delayedSender();
    const fails: string[] = [];
    const q = new FeedQueue(s.send, (e) => fails.push(e));
    for (let i = 1; i <= 3; i++) q.push(slice(i));
    await s.finish();
    await s.finish('not-running');
    expect(fails).toEqual(['not-running']);
    expect(s.seen).toEqual([1, 2]);
    expect(s.pending()).toBe(0);
  });

  it('stop drops what waits and waits for the slice in flight', async () => {
    const s = delayedSender();
    const fails: string[] = [];
    const q = new FeedQueue(s.send, (e) => fails.push(e));
    for (let i = 1; i <= 4; i++) q.push(slice(i));
    let stopped = false;
    const p = q.stop().then(() => (stopped = true));
    await new Promise((r) => setTimeout(r, 0));
    expect(stopped).toBe(false);
    await s.finish();
    await p;
    expect(stopped).toBe(true);
    expect(s.seen).toEqual([1]);
    expect(fails).toEqual([]);
    q.push(slice(9));
    expect(s.seen).toEqual([1]);
  });
});

describe('push destinations', () => {
  it('reads the stored list entry by entry', () => {
    const raw = [
      { id: 'a1', platform: 'twitch', on: false },
      { id: 'bad id', platform: 'youtube', on: true },
      { id: 'b2', platform: 'myspace', on: true },
      { id: 'a1', platform: 'kick', on: true },
      'junk',
      { id: 'c3', platform: 'custom' },
      { id: 'd4', platform: 'youtube', on: true },
      { id: 'e5', platform: 'x', on: true },
      { id: 'f6', platform: 'soop', on: true },
    ];
    expect(readDests(raw)).toEqual([
      { id: 'a1', platform: 'twitch', on: false },
      { id: 'c3', platform: 'custom', on: true },
      { id: 'd4', platform: 'youtube', on: true },
      { id: 'e5', platform: 'x', on: true },
    ]);
  });

  it.each([[null], [[]], ['nope'], [[{ id: '', platform: 'youtube' }]]])('an empty list (%j) becomes one YouTube destination', (raw) => {
    const d = readDests(raw, () => 'dnew');
    expect(d).toEqual([{ id: 'dnew', platform: 'youtube', on: true }]);
  });

  it('makes ids of "d", the time and four characters', () => {
    expect(newDestId(36 ** 3, () => 0.5)).toBe('d1000' + 'iiii');
    expect(/^d[0-9a-z]+$/.test(newDestId())).toBe(true);
  });

  it.each([
    ['rtmp://a.rtmp.youtube.com/live2', true],
    ['RTMPS://live.twitch.tv:443/app', true],
    ['  rtmp://127.0.0.1:1935/live ', true],
    ['rtmp://', false],
    ['rtmp:///live', false],
    ['http://example.com/live', false],
    ['a.rtmp.youtube.com/live2', false],
    ['rtmpx://host/app', false],
  ])('server %j is valid: %s', (s, ok) => expect(validServer(s)).toBe(ok));

  it('uses the destinations that are on and have a server or a key', () => {
    const mk = (id: string, on: boolean, server: string, key: string) => ({
      id,
      platform: 'custom' as const,
      on,
      server,
      key,
      show: false,
    });
    const list = [mk('a', true, 'rtmp://h/a', ''), mk('b', false, 'rtmp://h/b', 'k'), mk('c', true, ' ', ' '), mk('d', true, '', 'k')];
    expect(usedDests(list).map((d) => d.id)).toEqual(['a', 'd']);
  });

  it.each([
    ['server:d1', { key: 'bs.badServer', id: 'd1' }],
    ['key:d2', { key: 'bs.badKey', id: 'd2' }],
    ['no-encoder', { key: 'bs.noEncoder' }],
    ['tls:d3', { key: 'bs.tlsFile' }],
    ['spawn failed', { key: 'bs.startFailed' }],
  ])('a start failing %j says %j', (err, want) => expect(startFailure(err)).toEqual(want));

  it.each([
    [undefined, { key: 'bs.connecting' }],
    [{ id: 'a', state: 'connecting', kbps: 0, err: '' }, { key: 'bs.connecting' }],
    [
      { id: 'a', state: 'live', kbps: 4480, err: '' },
      { key: 'bs.live', mbps: '4.5' },
    ],
    [{ id: 'a', state: 'live', kbps: 0, err: '' }, { key: 'bs.live' }],
    [
      { id: 'a', state: 'error', kbps: 0, err: 'keyproxy' },
      { key: 'bs.keyproxy', keyproxy: true },
    ],
    [
      { id: 'a', state: 'error', kbps: 0, err: 'auth' },
      { key: 'bs.cannotConnect', tip: 'auth' },
    ],
    [
      { id: 'a', state: 'retry', kbps: 0, err: 'slow' },
      { key: 'bs.tooSlow', tip: 'slow' },
    ],
    [
      { id: 'a', state: 'retry', kbps: 0, err: 'Connection refused' },
      { key: 'bs.reconnecting', tip: 'Connection refused' },
    ],
  ])('target %j reads %j', (t, want) => expect(targetLine(t)).toEqual(want));
});
