// The room side of watch together: one socket to the relay, the room's members, roles
// and settings, the playback clock everyone follows, chat, reactions, the board, polls
// and attendance. Calls plug in through `CallHooks`. No DOM here: the page gives the
// socket, the storage, the player and a sink for what happened.
import {
  applyPlan,
  cleanMember,
  cleanPoll,
  cleanState,
  cleanStroke,
  isEcho,
  hexColor,
  markAttendance,
  pieceDelays,
  rejoinDelay,
  splitStroke,
  roomClock,
  sameMedia,
  text,
  type ApplyPlan,
  type AttendanceRow,
  type MediaInfo,
  type Member,
  type PlayState,
  type Poll,
  type Stroke,
} from './sync';
import { isLocalNetworkLink, linkVerdict } from '../core/links';

/** The part of a WebSocket the room uses (the browser's, or `ws` in tests). */
export interface SocketLike {
  readyState: number;
  send(text: string): void;
  close(code?: number): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: { code?: number }) => void) | null;
  onerror: ((ev: unknown) => void) | null;
}

export type RoomMode = 'party' | 'host' | 'lecture' | 'board';
export const MODES: readonly RoomMode[] = ['party', 'host', 'lecture', 'board'];
export const EMOJI = ['👍', '😂', '😮', '😢', '🔥', '👏', '❤️', '🎉'] as const;

/** What the room asks of the player. */
export interface RoomPlayer {
  /** The player's state, null when nothing is loaded. */
  snapshot(): { time: number; rate: number; paused: boolean; duration: number } | null;
  /** The loaded item (name, size, duration; url for a link), null when nothing is loaded. */
  item(): (MediaInfo & { url?: string }) | null;
  apply(plan: ApplyPlan): void;
}

/** The room's media record as received. */
export interface RoomMedia {
  name: string;
  size: number | null;
  url: string;
  dur: number | null;
  by: string;
  from: string;
}

export interface ChatLine {
  from: string;
  name: string;
  color: string;
  text: string;
  at: number;
}

/** What a received media link may become on this device. */
export type MediaOffer =
  | { kind: 'drm'; host: string }
  | { kind: 'platform'; host: string; url: string; who: string }
  | { kind: 'link'; host: string; url: string; who: string }
  | { kind: 'refused'; host: string; who: string }
  | { kind: 'wait' };

/** Things the page shows; `changed` asks for a redraw of the room's panel. */
export type RoomEvent =
  | { k: 'changed' }
  | { k: 'joined'; created: boolean }
  | { k: 'chat'; line: ChatLine }
  | { k: 'sys'; what: 'join' | 'leave' | 'kicked'; name: string }
  | { k: 'slow' }
  | { k: 'react'; e: string; name: string }
  | { k: 'board' }
  | { k: 'white'; on: boolean }
  | { k: 'poll'; poll: Poll }
  | { k: 'media'; offer: MediaOffer }
  | { k: 'ended'; code: string }
  | { k: 'error'; code: string }
  | { k: 'hostkey' };

/** The call's side of the room (set by the call module). */
export interface CallHooks {
  onMembers(members: readonly Member[]): void;
  onRtc(from: string, data: unknown): void;
  onIce(msg: Record<string, unknown>): void;
  onSfu(msg: Record<string, unknown>): void;
  onSub(from: string, text: string): void;
  onLeft(): void;
}

export interface RoomDeps {
  relay: string;
  open(url: string): SocketLike;
  /** Session storage (host keys and rejoin tokens). */
  storage: { getItem(k: string): string | null; setItem(k: string, v: string): void; removeItem(k: string): void };
  player: RoomPlayer;
  emit(ev: RoomEvent): void;
  /** Whether the browser says it is online (true when unknown). */
  online?(): boolean;
  now?(): number;
}

/** The room's error: a code the page turns into text. */
export class RoomError extends Error {
  constructor(readonly code: string) {
    super(code);
  }
}

const CONNECT_MS = 8000;
const HEARTBEAT_MS = 5000;
const SILENCE_MS = 15000;
const MAX_CHAT = 300;
const MAX_STROKES = 3000;
const MAX_MEMBERS = 200;

export const keyName = (code: string): string => `qn.wt.key.${code}`;
export const rejoinName = (code: string): string => `qn.wt.rj.${code}`;

const num = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);

/** A received media record made safe. */
export function cleanMedia(raw: unknown): RoomMedia | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const name = text(r.name, 300);
  if (!name) return null;
  const size = num(r.size);
  const dur = num(r.dur);
  return {
    name,
    size: size !== null && size >= 0 ? size : null,
    url: text(r.url, 4096),
    dur: dur !== null && dur > 0 ? Math.min(dur, 1e7) : null,
    by: text(r.by, 40),
    from: text(r.from, 24),
  };
}

/** How a received media link is taken here: judged like a typed link, local-network links refused. */
export function judgeMediaLink(url: string, who: string): MediaOffer | null {
  const v = linkVerdict(url);
  if (v.reason === 'invalid') return null;
  if (v.reason === 'drm') return { kind: 'drm', host: v.host };
  if (isLocalNetworkLink(url)) return { kind: 'refused', host: v.host, who };
  if (v.reason === 'platform') return { kind: 'platform', host: v.host, url, who };
  return { kind: 'link', host: v.host, url, who };
}

export class RoomClient {
  code = '';
  you = '';
  mode: RoomMode = 'party';
  host = '';
  locked = false;
  members: Member[] = [];
  strokes: Stroke[] = [];
  media: RoomMedia | null = null;
  white = false;
  poll: Poll | null = null;
  chat: ChatLine[] = [];
  attendance = new Map<string, AttendanceRow>();
  /** The room's last playback state and when it arrived. */
  roomState: { state: PlayState; at: number } | null = null;
  down = false;
  downSince = 0;
  retry = 0;
  sfu = false;

  private sock: SocketLike | null = null;
  private hooks: CallHooks | null = null;
  private name = 'Guest';
  private closing = false;
  private applying = false;
  private lastApplied: { state: PlayState; at: number } | null = null;
  private heartbeat: ReturnType<typeof setInterval> | null = null;
  private rejoinTimer: ReturnType<typeof setTimeout> | null = null;
  private lastRecv = 0;
  private myVotes = new Map<string, number>();
  private revote = false;
  private waitingOnline = false;

  constructor(private readonly deps: RoomDeps) {}

  private now(): number {
    return this.deps.now ? this.deps.now() : Date.now();
  }

  // ---- roles ----

  get active(): boolean {
    return this.code !== '';
  }
  get isHost(): boolean {
    return this.active && this.you !== '' && this.you === this.host;
  }
  /** Play, pause, seek, rate and media: outside a room, in party and board mode, and to the host. */
  get canControl(): boolean {
    return !this.active || this.mode === 'party' || this.mode === 'board' || this.isHost;
  }
  get canDraw(): boolean {
    return this.canControl;
  }
  get linkOpen(): boolean {
    return !!this.sock && this.sock.readyState === 1;
  }

  setCallHooks(h: CallHooks | null): void {
    this.hooks = h;
    if (h && this.active) h.onMembers(this.members);
  }

  /** Sends a message on an open socket; one for a socket that is not open is dropped. */
  send(msg: Record<string, unknown>): boolean {
    if (!this.linkOpen) return false;
    this.sock!.send(JSON.stringify(msg));
    return true;
  }

  inviteLink(site: string, lang = ''): string {
    const u = new URL('/app/', site);
    u.searchParams.set('room', this.code);
    if (lang && lang !== 'en') u.searchParams.set('lang', lang);
    return u.toString();
  }

  // ---- entering and leaving ----

  create(name: string, mode: RoomMode): Promise<void> {
    this.name = name;
    return this.connect({ t: 'create', name, mode: MODES.includes(mode) ? mode : 'party' }, false).then(() =>
      this.deps.emit({ k: 'joined', created: true }),
    );
  }

  join(code: string, name: string): Promise<void> {
    this.name = name;
    return this.connect(this.joinMessage(code), false).then(() => this.deps.emit({ k: 'joined', created: false }));
  }

  private joinMessage(code: string): Record<string, unknown> {
    let key = '';
    let rejoin = '';
    try {
      key = this.deps.storage.getItem(keyName(code)) ?? '';
      rejoin = this.deps.storage.getItem(rejoinName(code)) ?? '';
    } catch {
      /* no session storage */
    }
    return { t: 'join', room: code, name: this.name, key, rejoin };
  }

  /** Opens a new socket, sends `first` and waits for `joined`. */
  private connect(first: Record<string, unknown>, rejoin: boolean): Promise<void> {
    this.dropSocket();
    return new Promise<void>((resolve, reject) => {
      let settled = false;
      let sock: SocketLike;
      const fail = (code: string): void => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        if (this.sock === sock) this.dropSocket();
        reject(new RoomError(code));
      };
      const timer = setTimeout(() => fail('offline'), CONNECT_MS);
      try {
        sock = this.deps.open(this.deps.relay);
      } catch {
        clearTimeout(timer);
        reject(new RoomError('offline'));
        return;
      }
      this.sock = sock;
      sock.onopen = () => sock.send(JSON.stringify(first));
      sock.onerror = () => {};
      sock.onmessage = (ev) => {
        let m: Record<string, unknown>;
        try {
          m = JSON.parse(String(ev.data)) as Record<string, unknown>;
        } catch {
          return;
        }
        if (!m || typeof m !== 'object') return;
        this.lastRecv = this.now();
        if (!settled) {
          if (m.t === 'error') return fail(text(m.code, 40) || 'bad');
          if (m.t !== 'joined') return;
          settled = true;
          clearTimeout(timer);
          this.onJoined(m);
          resolve();
          return;
        }
        this.receive(m);
      };
      sock.onclose = (ev) => {
        if (this.sock !== sock) return;
        const code = ev?.code ?? 0;
        this.sock = null;
        if (!settled) {
          // A close before `joined`: the room's own close path decides when already in one.
          if (rejoin && (code === 1013 || code === 1008)) {
            settled = true;
            clearTimeout(timer);
            this.end(code === 1013 ? 'full' : 'slowdown');
            reject(new RoomError(code === 1013 ? 'full' : 'slowdown'));
            return;
          }
          return fail(code === 1013 ? 'full' : code === 1008 ? 'slowdown' : 'offline');
        }
        this.onClosed(code);
      };
    });
  }

  private dropSocket(): void {
    const s = this.sock;
    this.sock = null;
    if (!s) return;
    s.onopen = s.onmessage = s.onclose = s.onerror = null;
    try {
      s.close();
    } catch {
      /* already closed */
    }
  }

  private onJoined(m: Record<string, unknown>): void {
    this.revote = true;
    this.retry = 0;
    this.down = false;
    this.downSince = 0;
    this.code = text(m.room, 6).toUpperCase();
    this.you = text(m.you, 40);
    this.mode = MODES.includes(m.mode as RoomMode) ? (m.mode as RoomMode) : 'party';
    this.locked = m.locked === true;
    this.host = text(m.host, 40);
    this.takeMembers(m.members);
    const key = text(m.hostKey, 200);
    const rj = text(m.rejoin, 200);
    try {
      if (key) this.deps.storage.setItem(keyName(this.code), key);
      if (rj) this.deps.storage.setItem(rejoinName(this.code), rj);
    } catch {
      /* no session storage */
    }
    this.strokes = Array.isArray(m.strokes)
      ? m.strokes
          .slice(-MAX_STROKES)
          .map(cleanStroke)
          .filter((s): s is Stroke => !!s)
      : [];
    this.media = cleanMedia(m.media);
    if (this.mode !== 'board') this.white = m.white === true;
    else this.white = true;
    const st = cleanState(m.state);
    this.roomState = st ? { state: st, at: this.now() } : null;
    const own = this.deps.player.item();
    const localState = this.deps.player.snapshot();
    if (st && this.playsRoomMedia(own) && !(this.isHost && localState)) this.applyRoom();
    if (this.isHost) setTimeout(() => this.pushState(true), 300);
    this.startHeartbeat();
    if (this.media) this.mediaArrived();
    this.deps.emit({ k: 'board' });
    this.deps.emit({ k: 'changed' });
  }

  private takeMembers(raw: unknown): void {
    this.members = Array.isArray(raw)
      ? raw
          .slice(0, MAX_MEMBERS)
          .map(cleanMember)
          .filter((x): x is Member => !!x)
      : [];
    markAttendance(
      this.attendance,
      this.members.map((x) => x.name),
      this.now(),
    );
    this.hooks?.onMembers(this.members);
  }

  private startHeartbeat(): void {
    if (this.heartbeat) clearInterval(this.heartbeat);
    this.heartbeat = setInterval(() => {
      if (!this.sock) return;
      if (this.now() - this.lastRecv > SILENCE_MS) {
        // A silent link counts as closed.
        const s = this.sock;
        this.dropSocket();
        void s;
        this.onClosed(0);
        return;
      }
      if (this.isHost) this.pushState(true);
      this.send({ t: 'ping' });
    }, HEARTBEAT_MS);
  }

  private stopTimers(): void {
    if (this.heartbeat) clearInterval(this.heartbeat);
    this.heartbeat = null;
    if (this.rejoinTimer) clearTimeout(this.rejoinTimer);
    this.rejoinTimer = null;
  }

  /** The socket closed while in the room. */
  private onClosed(code: number): void {
    if (!this.active || this.closing) return;
    if (code === 1013) return this.end('full');
    if (code === 1008) return this.end('slowdown');
    if (!this.down) {
      this.down = true;
      this.downSince = this.now();
      this.deps.emit({ k: 'changed' });
    }
    if (this.deps.online && !this.deps.online()) {
      this.waitingOnline = true;
      return;
    }
    this.scheduleRejoin();
  }

  private scheduleRejoin(): void {
    if (this.rejoinTimer) return;
    const delay = rejoinDelay(this.retry, this.now() - this.downSince);
    if (delay === null) return this.end('lost');
    this.retry++;
    this.rejoinTimer = setTimeout(() => {
      this.rejoinTimer = null;
      this.rejoin();
    }, delay * 1000);
  }

  /** The browser is online again: a room waiting for it rejoins 500 ms later. */
  cameOnline(): void {
    if (!this.waitingOnline || !this.active) return;
    this.waitingOnline = false;
    if (this.rejoinTimer) clearTimeout(this.rejoinTimer);
    this.rejoinTimer = setTimeout(() => {
      this.rejoinTimer = null;
      this.rejoin();
    }, 500);
  }

  private rejoin(): void {
    if (!this.active || this.closing) return;
    const code = this.code;
    this.connect(this.joinMessage(code), true).then(
      () => this.deps.emit({ k: 'changed' }),
      (e: unknown) => {
        const c = e instanceof RoomError ? e.code : 'offline';
        if (!this.active) return;
        if (c === 'notfound') return this.end('gone');
        if (c === 'roomfull' || c === 'ipfull' || c === 'kicked' || c === 'locked') return this.end(c);
        if (c === 'full' || c === 'slowdown') return;
        this.scheduleRejoin();
      },
    );
  }

  /** Ends the room here with an error code (the page says why). */
  private end(code: string): void {
    this.clearRoom();
    this.deps.emit({ k: 'ended', code });
    this.deps.emit({ k: 'changed' });
  }

  private clearRoom(): void {
    this.hooks?.onLeft();
    this.stopTimers();
    this.dropSocket();
    this.code = '';
    this.you = '';
    this.host = '';
    this.members = [];
    this.strokes = [];
    this.media = null;
    this.roomState = null;
    this.poll = null;
    this.attendance = new Map();
    this.myVotes.clear();
    this.white = false;
    this.locked = false;
    this.down = false;
    this.retry = 0;
    this.waitingOnline = false;
    this.sfu = false;
  }

  leave(): void {
    if (!this.active) return;
    this.closing = true;
    this.send({ t: 'leave' });
    this.clearRoom();
    this.chat = [];
    this.closing = false;
    this.deps.emit({ k: 'changed' });
  }

  // ---- messages ----

  private receive(m: Record<string, unknown>): void {
    switch (m.t) {
      case 'presence': {
        this.takeMembers(m.members);
        this.host = text(m.host, 40) || this.host;
        const wasBoard = this.mode === 'board';
        if (MODES.includes(m.mode as RoomMode)) this.mode = m.mode as RoomMode;
        if (this.mode === 'board' && !wasBoard) this.setWhiteLocal(true);
        else if (wasBoard && this.mode !== 'board') this.setWhiteLocal(false);
        this.locked = m.locked === true;
        // Large rooms: true, or the record {by, pub} with the live publication.
        this.sfu = m.sfu === true || (!!m.sfu && typeof m.sfu === 'object');
        this.hooks?.onSfu({ t: 'presence', sfu: m.sfu ?? null });
        this.deps.emit({ k: 'changed' });
        return;
      }
      case 'state':
        return this.onState(m);
      case 'media': {
        const md = cleanMedia(m);
        if (!md) return;
        this.media = md;
        this.roomState = null;
        this.mediaArrived();
        this.deps.emit({ k: 'changed' });
        return;
      }
      case 'chat': {
        const line: ChatLine = {
          from: text(m.from, 40),
          name: text(m.name, 24) || 'Guest',
          color: cleanMember({ id: 'x', color: m.color })!.color,
          text: text(m.text, 500),
          at: num(m.at) ?? this.now(),
        };
        if (!line.text) return;
        this.chat.push(line);
        if (this.chat.length > MAX_CHAT) this.chat.splice(0, this.chat.length - MAX_CHAT);
        this.deps.emit({ k: 'chat', line });
        return;
      }
      case 'slow':
        return this.deps.emit({ k: 'slow' });
      case 'sys': {
        const what = m.k === 'join' || m.k === 'leave' || m.k === 'kicked' ? m.k : null;
        if (what) this.deps.emit({ k: 'sys', what, name: text(m.name, 24) || 'Guest' });
        return;
      }
      case 'react': {
        const e = (EMOJI as readonly string[]).includes(m.e as string) ? (m.e as string) : null;
        if (e) this.deps.emit({ k: 'react', e, name: text(m.name, 24) });
        return;
      }
      case 'draw': {
        const s = cleanStroke(m);
        if (!s) return;
        this.strokes.push(s);
        if (this.strokes.length > MAX_STROKES) this.strokes.shift();
        this.deps.emit({ k: 'board' });
        return;
      }
      case 'undo': {
        const by = text(m.by, 40);
        for (let i = this.strokes.length - 1; i >= 0; i--) {
          if (this.strokes[i]!.by === by) {
            this.strokes.splice(i, 1);
            break;
          }
        }
        this.deps.emit({ k: 'board' });
        return;
      }
      case 'clear':
        this.strokes = [];
        this.deps.emit({ k: 'board' });
        return;
      case 'white': {
        // Taken from the host, a member who shows a video, or anyone outside host and lecture mode.
        const by = this.members.find((x) => x.id === m.by);
        if (this.mode === 'host' || this.mode === 'lecture') {
          if (!by || !(by.host || by.id === this.host || by.show)) return;
        }
        this.setWhiteLocal(m.on === true);
        return;
      }
      case 'poll': {
        const p = cleanPoll(m);
        if (!p) return;
        this.poll = p;
        if (this.revote && p.open) {
          this.revote = false;
          const mine = this.myVotes.get(p.id);
          if (mine !== undefined) this.send({ t: 'vote', id: p.id, i: mine });
        }
        this.deps.emit({ k: 'poll', poll: p });
        return;
      }
      case 'kicked':
        this.end('kicked');
        return;
      case 'hostkey': {
        const key = text(m.key, 200);
        try {
          if (key && this.code) this.deps.storage.setItem(keyName(this.code), key);
        } catch {
          /* no session storage */
        }
        this.deps.emit({ k: 'hostkey' });
        return;
      }
      case 'error':
        this.deps.emit({ k: 'error', code: text(m.code, 40) || 'bad' });
        return;
      case 'call': {
        const from = text(m.from, 40);
        const x = this.members.find((y) => y.id === from);
        if (x) {
          x.call = m.on === true;
          x.watch = x.call && m.watch === true;
          x.show = x.call && m.show === true;
          this.hooks?.onMembers(this.members);
          this.deps.emit({ k: 'changed' });
        }
        return;
      }
      case 'rtc':
        this.hooks?.onRtc(text(m.from, 40), m.data);
        return;
      case 'turn':
        this.hooks?.onIce(m);
        return;
      case 'sfuok':
      case 'sfuRes':
        this.hooks?.onSfu(m);
        return;
      case 'sub':
        this.hooks?.onSub(text(m.from, 40), text(m.text, 500));
        return;
    }
  }

  private setWhiteLocal(on: boolean): void {
    if (this.white === on) return;
    this.white = on;
    this.deps.emit({ k: 'white', on });
  }

  // ---- playback ----

  /** Whether the loaded item is the room's media (true when the room has none yet). */
  playsRoomMedia(own = this.deps.player.item()): boolean {
    if (!own) return false;
    if (!this.media) return true;
    return sameMedia(own, { name: this.media.name, size: this.media.size, duration: this.media.dur });
  }

  /** The room's time now (0 without a state). */
  clock(): number {
    if (!this.roomState) return 0;
    return roomClock(this.roomState.state, this.now() - this.roomState.at, this.media?.dur ?? 0);
  }

  /** Sends the local playback state when allowed and not only an echo of an applied one. */
  pushState(heartbeat = false): boolean {
    if (!this.active || this.applying || !this.canControl) return false;
    const snap = this.deps.player.snapshot();
    if (!snap || !this.playsRoomMedia()) return false;
    const local: PlayState = { playing: !snap.paused, time: snap.time, rate: snap.rate };
    if (isEcho(local, this.lastApplied, this.now(), snap.duration)) return false;
    if (heartbeat && this.roomState) {
      // The heartbeat repeats only what changed beyond the room's own projection.
      const s = this.roomState.state;
      if (
        s.playing === local.playing &&
        Math.abs(s.rate - local.rate) < 0.011 &&
        Math.abs(this.clock() - local.time) <= 0.6 &&
        this.now() - this.roomState.at < 20000
      )
        return false;
    }
    if (!this.send({ t: 'state', ...local })) return false;
    this.roomState = { state: { ...local, age: 0 }, at: this.now() };
    return true;
  }

  private onState(m: Record<string, unknown>): void {
    const st = cleanState(m);
    if (!st) return;
    this.roomState = { state: st, at: this.now() };
    if (this.playsRoomMedia()) this.applyRoom();
    this.deps.emit({ k: 'changed' });
  }

  /** Follows the room's state projected to now. */
  applyRoom(): void {
    const snap = this.deps.player.snapshot();
    if (!snap || !this.roomState) return;
    const s = this.roomState.state;
    const projected: PlayState = { playing: s.playing, time: this.clock(), rate: s.rate };
    const plan = applyPlan({ time: snap.time, rate: snap.rate, paused: snap.paused }, projected, snap.duration);
    this.lastApplied = { state: projected, at: this.now() };
    this.applying = true;
    try {
      this.deps.player.apply(plan);
    } finally {
      this.applying = false;
    }
  }

  /** A new local item: a matching one follows the room, else one allowed to control announces it. */
  itemLoaded(): void {
    if (!this.active) return;
    const own = this.deps.player.item();
    if (!own) return;
    if (this.media && this.playsRoomMedia(own)) {
      if (this.roomState) this.applyRoom();
      return;
    }
    if (!this.canControl) return;
    const url = own.url && !isLocalNetworkLink(own.url) && linkVerdict(own.url).reason !== 'invalid' ? own.url : '';
    const rec = { name: own.name, size: own.size ?? null, url, dur: own.duration ?? null };
    if (!this.send({ t: 'media', ...rec })) return;
    this.media = { ...rec, by: this.you, from: this.name };
    this.roomState = null;
    setTimeout(() => this.pushState(), 300);
    this.deps.emit({ k: 'changed' });
  }

  private mediaArrived(): void {
    const md = this.media;
    if (!md || md.by === this.you) return;
    const own = this.deps.player.item();
    if (own && this.playsRoomMedia(own)) return;
    if (md.url) {
      const offer = judgeMediaLink(md.url, md.from);
      if (offer) this.deps.emit({ k: 'media', offer });
      return;
    }
    const camera = this.members.some((x) => x.id !== this.you && x.call && !x.watch);
    if (!own && !camera) this.deps.emit({ k: 'media', offer: { kind: 'wait' } });
  }

  /** Room clock control (guests watching a shown video, the phone remote). */
  remoteSet(playing: boolean, time: number, rate: number): boolean {
    if (!Number.isFinite(time) || !Number.isFinite(rate)) return false;
    const dur = this.media?.dur ?? 0;
    const t = Math.max(0, dur > 0 ? Math.min(time, dur - 0.5) : time);
    const r = Math.min(4, Math.max(0.25, rate));
    if (!this.send({ t: 'state', playing, time: t, rate: r })) return false;
    this.roomState = { state: { playing, time: t, rate: r, age: 0 }, at: this.now() };
    return true;
  }

  // ---- chat, reactions, board ----

  /** Sends a chat line; false (nothing sent) when the link is not open. */
  say(line: string): boolean {
    const t = line.trim().slice(0, 500);
    if (!t) return true;
    return this.send({ t: 'chat', text: t });
  }

  react(e: string): void {
    if ((EMOJI as readonly string[]).includes(e)) this.send({ t: 'react', e });
  }

  /** Adds an own stroke to the board and sends it. */
  draw(pts: [number, number][], color: string): void {
    if (!pts.length || !this.canDraw) return;
    const s: Stroke = { pts, color, w: 0.006, by: this.you };
    this.strokes.push(s);
    if (this.active) this.send({ t: 'draw', ...s });
    this.deps.emit({ k: 'board' });
  }

  /**
   * Carries strokes drawn elsewhere (the player's pen) onto the board: each cut into pieces of
   * at most 590 points, the first 30 pieces sent at once and each further one 70 ms later.
   */
  carry(strokes: readonly { pts: readonly [number, number][]; color: string }[]): number {
    if (!this.active || !this.canDraw) return 0;
    const pieces: Stroke[] = [];
    for (const s of strokes) {
      for (const pts of splitStroke(s.pts))
        pieces.push({ pts: pts.map(([x, y]) => [x, y] as [number, number]), color: hexColor(s.color), w: 0.006, by: this.you });
    }
    const delays = pieceDelays(pieces.length);
    const code = this.code;
    pieces.forEach((p, i) => {
      const go = (): void => {
        if (this.code !== code) return;
        this.strokes.push(p);
        this.send({ t: 'draw', ...p });
        this.deps.emit({ k: 'board' });
      };
      if (delays[i]! > 0) setTimeout(go, delays[i]);
      else go();
    });
    return pieces.length;
  }

  undo(): void {
    for (let i = this.strokes.length - 1; i >= 0; i--) {
      if (this.strokes[i]!.by === this.you) {
        this.strokes.splice(i, 1);
        if (this.active) this.send({ t: 'undo' });
        break;
      }
    }
    this.deps.emit({ k: 'board' });
  }

  clearBoard(): void {
    if (!this.canDraw) return;
    this.strokes = [];
    if (this.active) this.send({ t: 'clear' });
    this.deps.emit({ k: 'board' });
  }

  setWhite(on: boolean): void {
    this.setWhiteLocal(on);
    if (this.active) this.send({ t: 'white', on });
  }

  // ---- host actions, polls ----

  setMode(mode: RoomMode): void {
    if (this.isHost && MODES.includes(mode)) this.send({ t: 'mode', mode });
  }
  makeHost(id: string): void {
    if (this.isHost) this.send({ t: 'host', id });
  }
  lock(on: boolean): void {
    if (this.isHost) this.send({ t: 'lock', on });
  }
  kick(id: string): void {
    if (this.isHost && id !== this.you) this.send({ t: 'kick', id });
  }

  askPoll(q: string, opts: string[], answer: number | null): boolean {
    const o = opts.map((x) => x.trim().slice(0, 60)).filter(Boolean);
    const qq = q.trim().slice(0, 140);
    if (!this.isHost || !qq || o.length < 2) return false;
    return this.send({ t: 'poll', q: qq, opts: o, answer: answer !== null && answer < o.length ? answer : null });
  }
  closePoll(): void {
    if (this.isHost) this.send({ t: 'poll', close: true });
  }
  vote(i: number): void {
    const p = this.poll;
    if (!p || !p.open || this.isHost || !Number.isInteger(i) || i < 0 || i >= p.opts.length) return;
    this.myVotes.set(p.id, i);
    this.send({ t: 'vote', id: p.id, i });
    this.deps.emit({ k: 'poll', poll: p });
  }
  myVote(id: string): number | undefined {
    return this.myVotes.get(id);
  }
}
