// The phone remote: the state record, command checking, the pairing link and its QR
// code (decoded back), and the player's host against the cloud stand-in's relay.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import jsQR from 'jsqr';
import WebSocket from 'ws';
import {
  clock,
  nextRate,
  pairingLink,
  qrSvg,
  readPairing,
  remoteAction,
  remoteState,
  remoteStateText,
  type CommandContext,
} from '../../src/app/remote/logic';
import { PAIR_KEY, RemoteHost, type HostDeps, type HostView, type SocketLike } from '../../src/app/remote/host';
// @ts-expect-error the stand-in is plain JavaScript
import { startCloudStandin } from '../../../tests/standins/cloud/standin.mjs';

/** Renders the SVG's cells (one "M x,y" square per dark cell) to pixels and reads the QR back. */
function decodeSvg(svg: string): { text: string; size: number } | null {
  const size = Number(/width="(\d+)px"/.exec(svg)?.[1] ?? /width="(\d+)"/.exec(svg)?.[1]);
  const px = new Uint8ClampedArray(size * size * 4).fill(255);
  for (const m of svg.matchAll(/M(\d+),(\d+)l6,0 0,6 -6,0 0,-6z/g)) {
    const x0 = Number(m[1]);
    const y0 = Number(m[2]);
    for (let y = y0; y < y0 + 6; y++) for (let x = x0; x < x0 + 6; x++) px.fill(0, (y * size + x) * 4, (y * size + x) * 4 + 3);
  }
  const r = jsQR(px, size, size);
  return r ? { text: r.data, size } : null;
}

describe('state record', () => {
  it.each([
    [
      'rounds times down and volume to two decimals',
      { name: 'a.mkv', t: 61.9, d: 3599.99, vol: 0.456, paused: false },
      { t: 61, d: 3599, vol: 0.46, paused: false },
    ],
    ['odd numbers become safe values', { t: NaN, d: -5, vol: Infinity, rate: NaN }, { t: 0, d: 0, vol: 1, rate: 1, paused: true }],
    ['volume is held to 0..1', { vol: 7 }, { vol: 1 }],
    [
      'texts are cut by characters, not code units',
      { name: '😀'.repeat(130), line: 'x'.repeat(400), note: 'n'.repeat(250) },
      { name: '😀'.repeat(120), line: 'x'.repeat(300), note: 'n'.repeat(200) },
    ],
  ])('%s', (_n, input, want) => {
    expect(remoteState(input)).toMatchObject(want);
  });
  it('the pushed text is the same for the same state and differs when it changes', () => {
    expect(remoteStateText({ t: 10.2 })).toBe(remoteStateText({ t: 10.9 }));
    expect(remoteStateText({ t: 10 })).not.toBe(remoteStateText({ t: 11 }));
    expect(JSON.parse(remoteStateText({ name: 'x' }))).toMatchObject({ t: 'rmstate', s: { name: 'x' } });
  });
});

describe('commands', () => {
  const local: CommandContext = { hasItem: true, duration: 300, watching: false, control: false };
  const empty: CommandContext = { hasItem: false, duration: 0, watching: false, control: false };
  const guest: CommandContext = { hasItem: false, duration: 0, watching: true, control: false };
  const guestCtl: CommandContext = { ...guest, control: true };
  it.each([
    ['skip 900 moves by 600', 'skip', 900, local, { kind: 'seekBy', by: 600, target: 'local' }],
    ['skip -900 moves by -600', 'skip', -900, local, { kind: 'seekBy', by: -600 }],
    ['seek past the end stops at the end', 'seek', 1e9, local, { kind: 'seekTo', t: 300 }],
    ['goto before the start goes to 0', 'goto', -3, local, { kind: 'seekTo', t: 0 }],
    ['volume above 1 is 1', 'vol', 1.5, local, { kind: 'vol', v: 1 }],
    ['volume below 0 is 0', 'vol', -1, local, { kind: 'vol', v: 0 }],
    ['rate is held to 0.25..4', 'rate', 100, local, { kind: 'rate', v: 4 }],
    ['skip without a number is ignored', 'skip', '10', local, null],
    ['NaN is ignored', 'seek', NaN, local, null],
    ['Infinity is ignored', 'vol', Infinity, local, null],
    ['unknown commands are ignored', 'eval', 1, local, null],
    ['a non-text command is ignored', 5, 1, local, null],
    ['toggle without an item says nothing plays', 'toggle', undefined, empty, { kind: 'note', key: 'rm.nothing' }],
    ['volume without an item still acts', 'vol', 0.5, empty, { kind: 'vol', v: 0.5, target: 'local' }],
    ['a guest watching: volume acts on the big tile', 'vol', 0.3, guest, { kind: 'vol', v: 0.3, target: 'tile' }],
    ['a guest watching: mute acts on the big tile', 'mute', undefined, guest, { kind: 'mute', target: 'tile' }],
    ['a guest without control may not pause the room', 'toggle', undefined, guest, { kind: 'note', key: 'rm.hostOnly' }],
    ['a guest with control plays the room', 'toggle', undefined, guestCtl, { kind: 'toggle', target: 'room' }],
    ['a guest with control seeks the room', 'skip', 30, guestCtl, { kind: 'seekBy', by: 30, target: 'room' }],
    ['next stays the host’s even with control', 'next', undefined, guestCtl, { kind: 'note', key: 'rm.hostOnly' }],
    ['search needs two characters', 'search', 'a', local, null],
    ['search text is trimmed', 'search', '  hello ', local, { kind: 'search', q: 'hello' }],
  ])('%s', (_n, c, v, ctx, want) => {
    const got = remoteAction(c, v, ctx);
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject(want);
  });
});

describe('pairing link and QR', () => {
  it.each([
    ['123456', 'a1b2c3', 'en'],
    ['000042', 'k&=#/ü', 'zh-TW'],
  ])('the QR of code %s reads back as the link, and the link back as the pairing', (code, secret, lang) => {
    const link = pairingLink('https://orvellascope.app/', code, secret, lang);
    expect(link.startsWith('https://orvellascope.app/remote/#c=')).toBe(true);
    const svg = qrSvg(link);
    const got = decodeSvg(svg);
    expect(got?.text).toBe(link);
    // 6-pixel cells and a 2-cell margin on each side.
    expect((got!.size / 6 - 4 - 17) % 4).toBe(0);
    expect(readPairing(new URL(link).hash)).toEqual({ code, secret, lang });
  });
  it.each(['#c=1&l=en', '#k=2', '', '#c=&k=x'])('a link without code or secret (%s) is refused', (h) => {
    expect(readPairing(h)).toBeNull();
  });
  it('rate steps and clock texts', () => {
    expect([0.5, 0.75, 1, 1.24, 1.5, 2, 3].map(nextRate)).toEqual([0.75, 1, 1.25, 1.5, 2, 0.75, 0.75]);
    expect([0, 65, 3599, 3600, 36061].map(clock)).toEqual(['0:00', '1:05', '59:59', '1:00:00', '10:01:01']);
  });
});

describe('the player host on the relay', () => {
  // eslint-disable-next-line @typescript-eslint/no-explicit-any
  let cloud: any;
  beforeAll(async () => {
    cloud = await startCloudStandin();
  });
  afterAll(async () => {
    await cloud?.close();
  });

  function makeHost(storage = new Map<string, string>()) {
    const acts: unknown[] = [];
    const toasts: string[] = [];
    const views: HostView[] = [];
    let snap = { name: 'clip.webm', t: 1, d: 100, paused: true, vol: 1 };
    const deps: HostDeps = {
      relay: cloud.wsUrl,
      site: 'https://orvellascope.app',
      open: (url) => new WebSocket(url, { ca: cloud.certs.ca }) as unknown as SocketLike,
      lang: () => 'de',
      storage: {
        getItem: (k) => storage.get(k) ?? null,
        setItem: (k, v) => void storage.set(k, v),
        removeItem: (k) => void storage.delete(k),
      },
      snapshot: () => snap,
      context: () => ({ hasItem: true, duration: 100, watching: false, control: false }),
      act: (a) => {
        acts.push(a);
        if (a.kind === 'seekTo') snap = { ...snap, t: a.t };
      },
      search: (q) => [{ t: 12.345, x: `line with ${q} ` + 'y'.repeat(200) }],
      toast: (k) => void toasts.push(k),
      changed: (v) => void views.push(v),
    };
    return { host: new RemoteHost(deps), acts, toasts, views, storage };
  }

  function phone(): Promise<{ ws: WebSocket; got: Record<string, unknown>[]; next: (t: string) => Promise<Record<string, unknown>> }> {
    const ws = new WebSocket(cloud.wsUrl, { ca: cloud.certs.ca });
    const got: Record<string, unknown>[] = [];
    const waiting: [string, (m: Record<string, unknown>) => void][] = [];
    ws.on('message', (d) => {
      const m = JSON.parse(String(d)) as Record<string, unknown>;
      const i = waiting.findIndex(([t]) => t === m.t);
      if (i >= 0) waiting.splice(i, 1)[0]![1](m);
      else got.push(m);
    });
    const next = (t: string) =>
      new Promise<Record<string, unknown>>((resolve) => {
        const i = got.findIndex((m) => m.t === t);
        if (i >= 0) resolve(got.splice(i, 1)[0]!);
        else waiting.push([t, resolve]);
      });
    return new Promise((resolve) => ws.on('open', () => resolve({ ws, got, next })));
  }

  const until = async (f: () => boolean) => {
    while (!f()) await new Promise((r) => setTimeout(r, 20));
  };

  it('pairs, pushes state, carries out checked commands, answers searches, and refuses a fifth phone', async () => {
    const { host, acts, toasts, storage } = makeHost();
    host.start();
    await until(() => host.status === 'paired');
    expect(host.link).toMatch(/^https:\/\/orvellascope\.app\/remote\/#c=\d{6}&k=[0-9a-f]+&l=de$/);
    expect(decodeSvg(host.svg)?.text).toBe(host.link);
    const pair = readPairing(new URL(host.link).hash)!;
    expect(JSON.parse(storage.get(PAIR_KEY)!)).toEqual({ code: pair.code, secret: pair.secret });

    const p = await phone();
    p.ws.send(JSON.stringify({ t: 'rmjoin', code: pair.code, secret: pair.secret }));
    const joined = await p.next('rmjoined');
    expect(joined.state).toMatchObject({ name: 'clip.webm', t: 1, d: 100 });
    await until(() => host.phones === 1);
    expect(toasts).toContain('rm.phoneJoined');

    p.ws.send(JSON.stringify({ t: 'rmcmd', c: 'skip', v: 900 }));
    p.ws.send(JSON.stringify({ t: 'rmcmd', c: 'vol', v: 'loud' }));
    p.ws.send(JSON.stringify({ t: 'rmcmd', c: 'seek', v: 42 }));
    const st = await p.next('rmstate');
    expect(st.s).toMatchObject({ t: 42 });
    expect(acts).toEqual([
      { kind: 'seekBy', by: 600, target: 'local' },
      { kind: 'seekTo', t: 42, target: 'local' },
    ]);

    p.ws.send(JSON.stringify({ t: 'rmcmd', c: 'search', v: 'hello' }));
    const res = await p.next('rmres');
    expect(res.hits).toEqual([{ t: 12.3, x: ('line with hello ' + 'y'.repeat(200)).slice(0, 160) }]);

    const more = await Promise.all([phone(), phone(), phone(), phone()]);
    for (const m of more) m.ws.send(JSON.stringify({ t: 'rmjoin', code: pair.code, secret: pair.secret }));
    const answers = await Promise.all(more.map((m) => Promise.race([m.next('rmjoined'), m.next('error')])));
    expect(answers.filter((a) => a.t === 'error').map((a) => a.code)).toEqual(['rmfull']);

    host.disconnect();
    expect((await p.next('rmgone')).t).toBe('rmgone');
    expect(storage.has(PAIR_KEY)).toBe(false);
    expect(toasts).toContain('rm.disconnected');
    for (const m of [p, ...more]) m.ws.close();
  });

  it('a reloaded player resumes its stored pairing with the same code and secret', async () => {
    const first = makeHost();
    first.host.start();
    await until(() => first.host.status === 'paired');
    const pair = readPairing(new URL(first.host.link).hash)!;
    // The page goes away without a goodbye; the session storage stays.
    (first.host as unknown as { stopSocket(): void }).stopSocket();
    const again = makeHost(first.storage);
    cloud.relayMessages.length = 0;
    expect(again.host.resume()).toBe(true);
    await until(() => again.host.status === 'paired');
    const sent = cloud.relayMessages.find((r: { m: { t: string } }) => r.m.t === 'rmhost');
    expect(sent.m).toEqual({ t: 'rmhost', code: pair.code, secret: pair.secret });
    expect(again.host.link).toBe(first.host.link);
    again.host.disconnect();
  });

  it('a state is pushed only when it changed', async () => {
    const { host } = makeHost();
    const count = () => cloud.relayMessages.filter((r: { m: { t: string } }) => r.m.t === 'rmstate').length;
    const start = count();
    host.start();
    await until(() => host.status === 'paired');
    // Pairing sends the first state at once; it may reach the relay after we are told we paired.
    await until(() => count() >= start + 1);
    const before = count();
    host.pushState();
    host.pushState();
    await new Promise((r) => setTimeout(r, 100));
    expect(count()).toBe(before);
    host.pushState(true);
    await until(() => count() >= before + 1);
    expect(count()).toBe(before + 1);
    host.disconnect();
  });
});
