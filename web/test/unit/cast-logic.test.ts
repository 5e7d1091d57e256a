import { describe, expect, it } from 'vitest';
import type { CastStatus } from '../../src/app/bridge/native';
import {
  type ActiveCast,
  type PollEffect,
  barOffersDiagnostics,
  barOffersFirewall,
  castError,
  castSource,
  decodeFirewall,
  diagnosticsLine,
  firewallName,
  firewallNote,
  mediaField,
  newCast,
  pollStep,
  seekTarget,
  stateWordKey,
  tvSteps,
} from '../../src/app/cast/logic';
import type { PlayItem } from '../../src/app/play/item';

const start = (o: Partial<Parameters<typeof newCast>[0]> = {}): ActiveCast =>
  newCast({ id: 'tv1', name: 'Living room', mode: 'remux', volume: true, pos: 10, dur: 120, compat: false, autoCompat: false, ...o });

// One scripted poll: a state (null: the call failed), the TV's requests and position.
type Row = [state: string | null, requests?: number, position?: number, active?: boolean];
const status = ([state, requests = 1, position = 0, active = true]: Row): CastStatus | null =>
  state === null
    ? null
    : { active, name: 'Living room', state, position, duration: 0, mode: 'remux', requests, endpoint: '', model: '', encoder: '' };

/** Runs the table; answers the cast after it and every effect that was not a plain "next". */
function run(c: ActiveCast, rows: Row[]): { cast: ActiveCast; effects: [number, PollEffect][] } {
  const effects: [number, PollEffect][] = [];
  rows.forEach((r, i) => {
    const out = pollStep(c, status(r), false);
    c = out.cast;
    if (out.effect.kind !== 'next') effects.push([i + 1, out.effect]);
  });
  return { cast: c, effects };
}
const times = (n: number, r: Row): Row[] => Array.from({ length: n }, () => r);

describe('cast status poll', () => {
  it('asks for the firewall once when the TV never requests the media, and says so from the 6th poll', () => {
    const { cast, effects } = run(start(), times(14, ['TRANSITIONING', 0]));
    expect(effects).toEqual([[6, { kind: 'firewall' }]]);
    expect(stateWordKey(cast)).toBe('cast.fwMaybe');
    expect(barOffersDiagnostics(cast)).toBe(true);
    expect(stateWordKey({ ...cast, fw: decodeFirewall({ rule: 'block' }) })).toBe('cast.fwBlock');
    expect(stateWordKey({ ...cast, fw: decodeFirewall({ rule: 'allow', public: true }) })).toBe('cast.fwPublic');
    expect(barOffersFirewall({ ...cast, fw: decodeFirewall({ rule: 'none' }) })).toBe(true);
    expect(barOffersFirewall({ ...cast, fw: decodeFirewall({ rule: 'allow' }) })).toBe(false);
  });

  it('switches itself to compatible mode on the 10th poll when the TV fetches but never plays', () => {
    const { cast, effects } = run(start(), times(10, ['TRANSITIONING', 3]));
    expect(effects).toEqual([[10, { kind: 'autoCompat' }]]);
    expect(cast.autoCompat).toBe(true);
    expect(stateWordKey(run(start(), times(9, ['TRANSITIONING', 3])).cast)).toBe('cast.loading');
  });

  it.each([
    ['already compatible', { compat: true }, 'cast.noStart'],
    ['transcoding', { mode: 'transcode' as const }, 'cast.noStartTranscode'],
  ])('does not retry compatible mode when %s and says the TV did not start from the 12th poll', (_n, o, word) => {
    const c = run(start(o), times(11, ['TRANSITIONING', 2]));
    expect(c.effects).toEqual([]);
    expect(stateWordKey(c.cast)).toBe('cast.loading');
    expect(stateWordKey(pollStep(c.cast, status(['TRANSITIONING', 2]), false).cast)).toBe(word);
  });

  it('ends with "finished" after 3 stops within 15 s of the end and keeps the local player paused', () => {
    const { effects } = run(start({ dur: 100 }), [['PLAYING', 1, 50], ['PLAYING', 1, 90], ['STOPPED'], ['NO_MEDIA_PRESENT'], ['STOPPED']]);
    expect(effects).toEqual([[5, { kind: 'end', message: 'cast.finished', resume: false }]]);
  });

  it('ends with "stopped on the TV" and resumes locally when stopped early; a play in between resets the count', () => {
    const early = run(start({ dur: 100 }), [
      ['PLAYING', 1, 30],
      ['STOPPED'],
      ['STOPPED'],
      ['PLAYING', 1, 31],
      ['STOPPED'],
      ['STOPPED'],
      ['STOPPED'],
    ]);
    expect(early.effects).toEqual([[7, { kind: 'end', message: 'cast.stoppedTv', resume: true }]]);
    expect(early.cast.pos).toBe(31);
  });

  it('ignores STOPPED before the TV was seen playing', () => {
    expect(run(start(), times(5, ['STOPPED', 1])).effects).toEqual([]);
  });

  it('ends as lost after 8 UNREACHABLE polls, resuming locally', () => {
    const r = run(start(), [['PLAYING', 1, 5], ...times(8, ['UNREACHABLE'] as Row)]);
    expect(r.effects).toEqual([[9, { kind: 'end', message: 'cast.lost', resume: true }]]);
  });

  it('counts a failed status call as one missed poll, not the end; 8 in a row end it', () => {
    const some = run(start(), [['PLAYING', 1, 5], [null], [null], ['PLAYING', 1, 8]]);
    expect(some.effects).toEqual([]);
    expect(some.cast.missed).toBe(0);
    expect(some.cast.polls).toBe(2);
    const lost = run(start(), [['PLAYING', 1, 5], ...times(8, [null] as Row)]);
    expect(lost.effects).toEqual([[9, { kind: 'end', message: 'cast.lost', resume: false }]]);
  });

  it('ends at once when the service says no cast is active', () => {
    expect(run(start(), [['PLAYING', 1, 5, false]]).effects).toEqual([[1, { kind: 'end', message: 'cast.lost', resume: false }]]);
  });

  it('keeps the local position while a seek is in progress and earlier texts when new ones are empty', () => {
    let c = start();
    c = pollStep(c, { ...status(['PLAYING', 1, 40])!, endpoint: '192.168.1.5', model: 'TV-9', duration: 300 }, false).cast;
    c = pollStep(c, status(['PLAYING', 1, 70]), true).cast;
    expect([c.pos, c.dur, c.endpoint, c.model]).toEqual([40, 300, '192.168.1.5', 'TV-9']);
  });
});

describe('cast texts', () => {
  it.each([
    [{ rule: 'allow' }, 'cast.fwGood', 'cast.fwGoodText', false, false, true],
    [{ rule: 'allow', public: true }, 'cast.fwPublic', 'cast.fwPublicText', false, true, false],
    [{ rule: 'allow', public: true, allow_public: true }, 'cast.fwGood', 'cast.fwGoodText', false, false, true],
    [{ rule: 'block' }, 'cast.fwBlock', 'cast.fwNoneText', true, false, false],
    [{ rule: 'none', public: true }, 'cast.fwNone', 'cast.fwNoneText', true, false, false],
    [{ rule: 'odd' }, 'cast.fwNone', 'cast.fwNoneText', true, false, false],
    [{ rule: 'allow', allow_public: true, off: true, public: true }, 'cast.fwOff', 'cast.fwGoodText', false, false, true],
  ])('firewall note for %j', (fw, title, text, allow, priv, good) => {
    expect(firewallNote(decodeFirewall(fw)!)).toEqual({ title, text, allowButton: allow, privateButton: priv, good });
  });

  it.each([
    ['drm: protected', { key: 'cast.cantCast' }],
    ['Platform video', { key: 'cast.cantCast' }],
    ['too many redirects', { key: 'cast.cantCast' }],
    ['bad redirect to x', { key: 'cast.cantCast' }],
    ['host is not-lan', { key: 'cast.notLan' }],
    ['10.0.0.1 is not a LAN address', { key: 'cast.notLan' }],
    ['renderer said no', { text: 'renderer said no' }],
    ['x'.repeat(300), { text: 'x'.repeat(160) }],
  ])('error %s', (msg, want) => expect(castError(msg)).toEqual(want));

  const item = (o: Partial<PlayItem>): PlayItem => ({ id: '1', kind: 'path', name: 'Film.MKV', size: 1, ...o });
  it.each([
    ['a local file', item({ path: '/v/Film.MKV' }), { path: '/v/Film.MKV', title: 'Film.MKV', duration: 60, audio: 1 }],
    [
      'a web link',
      item({ kind: 'url', url: 'https://cdn.example/a.mp4' }),
      { url: 'https://cdn.example/a.mp4', title: 'Film.MKV', duration: 60 },
    ],
    ['a grab page', item({ kind: 'url', url: 'https://site.example/p', grab: 'https://site.example/p' }), null],
    ['a protected service', item({ kind: 'url', url: 'https://www.netflix.com/watch/1' }), null],
    ['a browser file', item({ kind: 'file' }), null],
    ['a non-http link', item({ kind: 'url', url: 'rtmp://x/y' }), null],
  ])('cast source of %s', (_n, it_, want) => expect(castSource(it_, 60, 1)).toEqual(want));

  it('writes the diagnostics line in its field order', () => {
    const c = { ...start({ compat: true }), model: 'Box "2"', polls: 7, requests: 0, fw: decodeFirewall({ rule: 'none', public: true }) };
    expect(diagnosticsLine(c, mediaField(item({}), 'h264', 'aac'))).toBe(
      'Orvellascope cast · tv="Living room" model="Box \'2\'" mode=remux compat=true state=TRANSITIONING polls=7 requests=0 endpoint=? firewall=none/public encoder=? media=mkv h264/aac',
    );
    expect(mediaField(null, '', '')).toBe('-');
    expect(mediaField(item({ name: 'noext' }), '', '')).toBe('?');
  });

  it.each([
    [50, 100, 50],
    [150, 100, 99],
    [-3, 100, 0],
    [500, 0, 500],
  ])('seek %d of %d goes to %d', (t, d, want) => expect(seekTarget(t, d)).toBe(want));

  it('reads a firewall answer only when there is one, and names the firewall', () => {
    expect(decodeFirewall(null)).toBeNull();
    expect(decodeFirewall('allow')).toBeNull();
    expect(decodeFirewall({ rule: 'allow', name: 'firewalld' })).toEqual({
      rule: 'allow',
      public: false,
      allow_public: false,
      off: false,
      name: 'firewalld',
    });
    expect(firewallName(decodeFirewall({ rule: 'none', name: 'ufw' }))).toBe('ufw');
    expect(firewallName(null)).toBe('firewall');
  });

  it.each([
    ['Mozilla/5.0 (iPhone; CPU iPhone OS 17_0 like Mac OS X) AppleWebKit/605.1.15 Mobile/15E148', ['tv.apple']],
    ['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/605.1.15 Version/17.0 Safari/605.1.15', ['tv.apple']],
    ['Mozilla/5.0 (Linux; Android 14; SM-S918B) AppleWebKit/537.36 Chrome/120 Mobile', ['tv.galaxy', 'tv.android']],
    ['Mozilla/5.0 (Linux; Android 14; Pixel 8) AppleWebKit/537.36 Chrome/120 Mobile', ['tv.android']],
    ['Mozilla/5.0 (Windows NT 10.0; Win64; x64) AppleWebKit/537.36 Chrome/120 Safari/537.36', ['tv.win1', 'tv.win2', 'tv.chrome']],
    ['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15 (KHTML, like Gecko) Version/17.0 Safari/605.1.15', ['tv.linux', 'tv.chrome']],
    ['Mozilla/5.0 (X11; CrOS x86_64 14541.0.0) AppleWebKit/537.36 Chrome/120', ['tv.chrome']],
    ['', ['tv.chrome']],
  ])('TV help steps for %s', (ua, want) => expect(tvSteps(ua)).toEqual(want));
});
