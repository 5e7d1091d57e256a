// The room client against the cloud stand-in's relay over real WebSocket links: entering
// and rejoining, roles, the playback clock with echo suppression, media offers judged on
// arrival, chat, board and polls, and the ways a room ends.
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import WebSocket from 'ws';
import { RoomClient, RoomError, judgeMediaLink, type CallHooks, type RoomEvent, type SocketLike } from '../../src/app/together/room';
import type { ApplyPlan } from '../../src/app/together/sync';
// @ts-expect-error the stand-in is plain JavaScript
import { startCloudStandin } from '../../../tests/standins/cloud/standin.mjs';

// eslint-disable-next-line @typescript-eslint/no-explicit-any
let cloud: any;

beforeAll(async () => {
  cloud = await startCloudStandin();
});
afterAll(async () => {
  await cloud.close();
});

/** A player that keeps its state in memory and moves its clock by the wall clock. */
class ModelPlayer {
  item: { name: string; size?: number; duration?: number; url?: string } | null = null;
  time = 0;
  rate = 1;
  paused = true;
  at = Date.now();
  plans: ApplyPlan[] = [];
  now(): number {
    return this.paused ? this.time : this.time + ((Date.now() - this.at) / 1000) * this.rate;
  }
  set(p: { time?: number; paused?: boolean; rate?: number }): void {
    this.time = p.time ?? this.now();
    this.at = Date.now();
    if (p.paused !== undefined) this.paused = p.paused;
    if (p.rate !== undefined) this.rate = p.rate;
  }
}

interface Peer {
  room: RoomClient;
  player: ModelPlayer;
  events: RoomEvent[];
  storage: Map<string, string>;
  /** Sockets the client has opened: a rejoin opens another. */
  opens: number;
}

const peers: Peer[] = [];

function peer(storage = new Map<string, string>()): Peer {
  const player = new ModelPlayer();
  const events: RoomEvent[] = [];
  let self: Peer;
  const room = new RoomClient({
    relay: cloud.wsUrl,
    open: (url) => {
      self.opens += 1;
      return new WebSocket(url, { ca: cloud.certs.ca }) as unknown as SocketLike;
    },
    storage: {
      getItem: (k) => storage.get(k) ?? null,
      setItem: (k, v) => void storage.set(k, v),
      removeItem: (k) => void storage.delete(k),
    },
    player: {
      snapshot: () =>
        player.item ? { time: player.now(), rate: player.rate, paused: player.paused, duration: player.item.duration ?? 0 } : null,
      item: () => player.item,
      apply: (plan) => {
        player.plans.push(plan);
        player.set({ time: plan.seek, rate: plan.rate, paused: plan.play ? false : plan.pause ? true : undefined });
        // The player's own events come back later, as a real element's do.
        setTimeout(() => self.room.pushState(), 50);
      },
    },
    emit: (ev) => events.push(ev),
  });
  self = { room, player, events, storage, opens: 0 };
  peers.push(self);
  return self;
}

afterEach(() => {
  for (const p of peers.splice(0)) p.room.leave();
  cloud.relayFaults({ latencyMs: 0, noPong: false });
});

async function until(f: () => unknown, ms = 8000): Promise<void> {
  const end = Date.now() + ms;
  while (!f()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${f.toString()}`);
    await new Promise((r) => setTimeout(r, 20));
  }
}

async function pair(mode: 'party' | 'host' = 'party'): Promise<[Peer, Peer]> {
  const a = peer();
  const b = peer();
  await a.room.create('Ann', mode);
  await b.room.join(a.room.code, 'Bob');
  await until(() => a.room.members.length === 2);
  return [a, b];
}

const states = (code: string): unknown[] =>
  cloud.relayMessages.filter((r: { m: { t: string }; room: string }) => r.m.t === 'state' && r.room === code);

describe('entering a room', () => {
  it('creator is host with a key; a guest joins; both see each other; keys live in session storage', async () => {
    const [a, b] = await pair();
    expect(a.room.code).toMatch(/^[A-Z0-9]{6}$/);
    expect(a.room.isHost).toBe(true);
    expect(b.room.isHost).toBe(false);
    expect(b.room.members.map((m) => m.name)).toEqual(['Ann', 'Bob']);
    expect(a.storage.get(`qn.wt.key.${a.room.code}`)).toMatch(/^[0-9a-f]{24}$/);
    expect(b.storage.has(`qn.wt.key.${a.room.code}`)).toBe(false);
    expect(b.storage.get(`qn.wt.rj.${a.room.code}`)).toMatch(/^[0-9a-f]{24}$/);
    expect(a.events.some((e) => e.k === 'joined' && e.created)).toBe(true);
    expect(a.room.inviteLink('https://orvellascope.app')).toBe(`https://orvellascope.app/app/?room=${a.room.code}`);
  });

  it.each([['an unknown code', (c: string) => c.replace(/./, (x) => (x === 'Z' ? 'Y' : 'Z')), 'notfound']])(
    '%s fails with its code',
    async (_n, change, code) => {
      const a = peer();
      await a.room.create('Ann', 'party');
      const b = peer();
      await expect(b.room.join(change(a.room.code), 'Bob')).rejects.toEqual(new RoomError(code));
      expect(b.room.active).toBe(false);
    },
  );

  it('a locked room turns newcomers away; a kicked member cannot come back', async () => {
    const [a, b] = await pair();
    a.room.lock(true);
    await until(() => b.room.locked);
    await expect(peer().room.join(a.room.code, 'Cy')).rejects.toEqual(new RoomError('locked'));
    a.room.lock(false);
    await until(() => !b.room.locked);
    a.room.kick(b.room.you);
    await until(() => b.events.some((e) => e.k === 'ended' && e.code === 'kicked'));
    expect(b.room.active).toBe(false);
    const code = a.room.code;
    await expect(b.room.join(code, 'Bob')).rejects.toEqual(new RoomError('kicked'));
  });

  it('too many rooms closes with 1013 ("full"); too many attempts with 1008 ("slowdown")', async () => {
    cloud.relayFaults({ limits: { rooms: 0 } });
    try {
      await expect(peer().room.create('Ann', 'party')).rejects.toEqual(new RoomError('full'));
    } finally {
      cloud.relayFaults({ limits: { rooms: 500 } });
    }
    cloud.relayFaults({ limits: { attempts: 0 } });
    try {
      await expect(peer().room.create('Ann', 'party')).rejects.toEqual(new RoomError('slowdown'));
    } finally {
      cloud.relayFaults({ limits: { attempts: 40 } });
    }
  });
});

describe('roles', () => {
  it('in host mode only the host controls; hand-over moves control and the key', async () => {
    const [a, b] = await pair('host');
    b.player.item = { name: 'x.mkv', duration: 100 };
    expect(b.room.canControl).toBe(false);
    expect(b.room.pushState()).toBe(false);
    a.room.makeHost(b.room.you);
    await until(() => b.room.isHost && !a.room.isHost);
    expect(b.room.canControl).toBe(true);
    expect(a.room.canControl).toBe(false);
    await until(() => b.storage.has(`qn.wt.key.${a.room.code}`));
  });

  it('the relay refuses control messages from a guest in host mode', async () => {
    const [a, b] = await pair('host');
    b.room.send({ t: 'state', playing: true, time: 5, rate: 1 });
    await until(() => b.events.some((e) => e.k === 'error' && e.code === 'bad'));
    expect(a.room.roomState).toBeNull();
  });
});

describe('playback', () => {
  it('play, seek and pause reach the guest with one state message each and no echo', async () => {
    cloud.relayFaults({ latencyMs: 200 });
    const [a, b] = await pair();
    a.player.item = { name: 'Film.mkv', size: 1000, duration: 600 };
    b.player.item = { name: 'film.MKV', size: 1000, duration: 600 };
    const code = a.room.code;
    const steps: [string, () => void][] = [
      ['play', () => a.player.set({ paused: false, time: 0 })],
      ['seek', () => a.player.set({ time: 300 })],
      ['pause', () => a.player.set({ paused: true })],
    ];
    for (const [, act] of steps) {
      const before = states(code).length;
      act();
      expect(a.room.pushState()).toBe(true);
      await until(() => Math.abs(b.player.now() - a.player.now()) < 0.8 && b.player.paused === a.player.paused);
      // The guest's own events after applying do not go back out.
      await new Promise((r) => setTimeout(r, 600));
      expect(states(code).length - before).toBeLessThanOrEqual(2);
      expect(Math.abs(b.player.now() - a.player.now())).toBeLessThan(0.8);
    }
    expect(b.player.plans.some((p) => p.seek !== undefined && Math.abs(p.seek - 300) < 1)).toBe(true);
  });

  it('a guest with another file does not follow, and one who joins late starts where the room is', async () => {
    const [a, b] = await pair();
    a.player.item = { name: 'Show.S01E02.1080p.WEB.mkv', size: 10, duration: 1400 };
    b.player.item = { name: 'other.mp4', size: 20, duration: 50 };
    a.room.itemLoaded();
    await until(() => b.room.media?.name === 'Show.S01E02.1080p.WEB.mkv');
    a.player.set({ paused: false, time: 100 });
    a.room.pushState();
    await until(() => b.room.roomState?.state.playing === true);
    expect(b.player.plans).toEqual([]);
    // Same episode with other release tags: follows the room when it loads.
    b.player.item = { name: 'show s01e02 720p.mp4', size: 99, duration: 1401 };
    b.room.itemLoaded();
    expect(b.player.plans.at(-1)).toMatchObject({ play: true });
    expect(Math.abs(b.player.now() - a.player.now())).toBeLessThan(0.8);
  });

  it('a room state with a bad rate or time is held to safe values', async () => {
    const [a, b] = await pair();
    b.player.item = { name: 'x.mkv', duration: 100 };
    a.room.send({ t: 'state', playing: true, time: 5, rate: 1000 });
    await until(() => b.room.roomState !== null);
    expect(b.room.roomState!.state.rate).toBe(4);
  });
});

describe('media links', () => {
  it.each([
    ['https://example.com/v.mp4', { kind: 'link', host: 'example.com' }],
    ['http://192.168.1.20/v.mp4', { kind: 'refused', host: '192.168.1.20' }],
    ['http://127.0.0.1:9/v.mp4', { kind: 'refused' }],
    ['https://www.netflix.com/watch/1', { kind: 'drm', host: 'netflix.com' }],
    ['https://www.youtube.com/watch?v=x', { kind: 'platform', host: 'youtube.com' }],
    ['javascript:alert(1)', null],
  ])('%s is judged %j', (url, want) => {
    const got = judgeMediaLink(url, 'Ann');
    if (want === null) expect(got).toBeNull();
    else expect(got).toMatchObject(want);
  });

  it('a link sent by a member is judged on arrival; a local-network link is refused', async () => {
    const [a, b] = await pair();
    a.room.send({ t: 'media', name: 'v.mp4', size: null, url: 'http://10.0.0.5/v.mp4', dur: 10 });
    await until(() => b.events.some((e) => e.k === 'media'));
    expect(b.events.find((e) => e.k === 'media')).toMatchObject({ offer: { kind: 'refused', who: 'Ann' } });
  });
});

describe('chat, board and polls', () => {
  it('chat lines and reactions arrive as sent; a fast sender is told to slow down', async () => {
    const [a, b] = await pair();
    expect(a.room.say('  <b>hi</b>  ')).toBe(true);
    await until(() => b.room.chat.length === 1);
    expect(b.room.chat[0]).toMatchObject({ name: 'Ann', text: '<b>hi</b>', color: a.room.members[0]!.color });
    a.room.react('🎉');
    a.room.react('💣');
    await until(() => b.events.some((e) => e.k === 'react'));
    for (let i = 0; i < 6; i++) a.room.say(`line ${i}`);
    await until(() => a.events.some((e) => e.k === 'slow'));
  });

  it('strokes, undo and clear reach the others; a late joiner gets the board', async () => {
    const [a, b] = await pair();
    a.room.draw(
      [
        [0.1, 0.1],
        [0.2, 0.2],
      ],
      '#3b82f6',
    );
    a.room.draw([[0.3, 0.3]], '#3b82f6');
    await until(() => b.room.strokes.length === 2);
    expect(b.room.strokes[0]).toMatchObject({ by: a.room.you, color: '#3b82f6', w: 0.006 });
    a.room.undo();
    await until(() => b.room.strokes.length === 1);
    const c = peer();
    await c.room.join(a.room.code, 'Cy');
    expect(c.room.strokes).toHaveLength(1);
    b.room.clearBoard();
    await until(() => a.room.strokes.length === 0 && c.room.strokes.length === 0);
  });

  it('a poll is asked, voted and closed; after a rejoin the own vote is sent again', async () => {
    const [a, b] = await pair();
    expect(a.room.askPoll('Which?', ['One', 'Two', '', ''], 1)).toBe(true);
    await until(() => b.room.poll?.open === true);
    expect(b.room.poll).toMatchObject({ q: 'Which?', opts: ['One', 'Two'], hidden: true, answer: null });
    b.room.vote(1);
    await until(() => a.room.poll?.counts[1] === 1);
    cloud.dropRelayLinks();
    await until(() => b.room.down);
    await until(() => !b.room.down && b.room.linkOpen, 15000);
    await until(() => cloud.relayMessages.filter((r: { m: { t: string } }) => r.m.t === 'vote').length === 2);
    a.room.closePoll();
    await until(() => b.room.poll?.open === false);
    expect(b.room.poll).toMatchObject({ answer: 1, counts: [0, 1] });
  }, 20000);
});

describe('links that break', () => {
  it('a broken link rejoins as the same member; the call hooks hear members and signalling', async () => {
    const [a, b] = await pair();
    const seen: string[] = [];
    const hooks: CallHooks = {
      onMembers: (m) => seen.push(`members ${m.length}`),
      onRtc: (from, data) => seen.push(`rtc ${from} ${JSON.stringify(data)}`),
      onIce: (m) => seen.push(`ice ${JSON.stringify(m.iceServers)}`),
      onSfu: (m) => seen.push(`sfu ${String(m.t)}`),
      onSub: (from, t) => seen.push(`sub ${from} ${t}`),
      onLeft: () => seen.push('left'),
    };
    b.room.setCallHooks(hooks);
    const you = b.room.you;
    cloud.dropRelayLinks();
    await until(() => b.room.down);
    await until(() => !b.room.down, 15000);
    expect(b.room.you).toBe(you);
    await until(() => a.room.linkOpen);
    a.room.send({ t: 'rtc', to: you, data: { video: true } });
    b.room.send({ t: 'turn' });
    a.room.send({ t: 'sub', text: 'hello' });
    await until(
      () => seen.some((s) => s.startsWith('ice')) && seen.some((s) => s.startsWith('rtc')) && seen.some((s) => s.startsWith('sub')),
    );
    expect(seen).toContain(`rtc ${a.room.you} {"video":true}`);
    expect(seen).toContain(`sub ${a.room.you} hello`);
    b.room.leave();
    expect(seen.at(-1)).toBe('left');
  }, 20000);

  it('a link that stays silent (no pongs) counts as broken and is rejoined', async () => {
    const [a, b] = await pair();
    const opened = a.opens + b.opens;
    cloud.relayFaults({ noPong: true });
    // Whichever member hears nothing for long enough first rejoins (the other then hears
    // its presence); the broken spell can be short, as the first rejoin comes after 0.8 s,
    // so watch for the new socket rather than for the moment the link is down.
    await until(() => a.opens + b.opens > opened, 45000);
    cloud.relayFaults({ noPong: false });
    await until(() => !a.room.down && a.room.linkOpen && !b.room.down && b.room.linkOpen, 15000);
    expect(a.room.isHost).toBe(true);
  }, 70000);

  it('a relay restart ends the room with "gone"', async () => {
    const [a, b] = await pair();
    cloud.restartRelay();
    await until(() => b.events.some((e) => e.k === 'ended' && e.code === 'gone'), 15000);
    await until(() => a.events.some((e) => e.k === 'ended' && e.code === 'gone'), 15000);
    expect(b.room.active).toBe(false);
  }, 20000);
});

describe('carried strokes', () => {
  it('a long pen stroke arrives in pieces of at most 590 points that join end to start', async () => {
    const [a, b] = await pair();
    const long: [number, number][] = Array.from({ length: 590 * 35 }, (_, i) => [(i % 1000) / 1000, Math.floor(i / 1000) / 25]);
    const n = a.room.carry([{ pts: long, color: 'not-a-colour' }]);
    expect(n).toBe(36);
    // The first 30 go at once, the rest one by one.
    expect(a.room.strokes).toHaveLength(30);
    await until(() => b.room.strokes.length === 36, 15000);
    const got = b.room.strokes;
    expect(got.every((s) => s.pts.length <= 590 && s.color === '#ff3b6b')).toBe(true);
    for (let i = 1; i < got.length; i++) expect(got[i]!.pts[0]).toEqual(got[i - 1]!.pts.at(-1));
    expect(got.reduce((k, s) => k + s.pts.length, 0) - (got.length - 1)).toBe(long.length);
  }, 20000);
});
