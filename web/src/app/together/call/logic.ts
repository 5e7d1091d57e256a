// The call's pure rules: the opus line of a description, which ICE servers are kept and
// when they are asked for again, queued candidates, who makes the offer, how senders are
// tuned, the grid's shape and zoom, in-order signalling per member, when a picture counts
// as black, where a presenter's subtitle line goes, and the pace of the SFU's requests.

/** The parameters every opus/48000 payload gets in its fmtp line. */
export const OPUS_PARAMS: ReadonlyArray<[string, string]> = [
  ['stereo', '1'],
  ['sprop-stereo', '1'],
  ['maxaveragebitrate', '510000'],
  ['usedtx', '0'],
];

/**
 * Gives every opus/48000 payload of a session description stereo, a high average bit rate
 * and no discontinuous transmission: the keys are added to its fmtp line (replacing values
 * already there), or a new fmtp line follows the rtpmap line. Other lines stay as they are.
 */
export function tuneOpus(sdp: string): string {
  const eol = sdp.includes('\r\n') ? '\r\n' : '\n';
  const lines = sdp.split(/\r?\n/);
  const opus = new Set<string>();
  for (const l of lines) {
    const m = /^a=rtpmap:(\d+) opus\/48000(?:\/\d+)?$/i.exec(l.trim());
    if (m?.[1]) opus.add(m[1]);
  }
  if (!opus.size) return sdp;
  const withFmtp = new Set<string>();
  const out: string[] = [];
  for (const l of lines) {
    const f = /^a=fmtp:(\d+) ?(.*)$/.exec(l);
    if (f?.[1] && opus.has(f[1])) {
      withFmtp.add(f[1]);
      out.push(`a=fmtp:${f[1]} ${mergeParams(f[2] ?? '')}`);
      continue;
    }
    out.push(l);
  }
  const done: string[] = [];
  for (const l of out) {
    done.push(l);
    const m = /^a=rtpmap:(\d+) opus\/48000/i.exec(l);
    if (m?.[1] && !withFmtp.has(m[1])) {
      withFmtp.add(m[1]);
      done.push(`a=fmtp:${m[1]} ${mergeParams('')}`);
    }
  }
  return done.join(eol);
}

function mergeParams(params: string): string {
  const kept = params
    .split(';')
    .map((p) => p.trim())
    .filter((p) => p && !OPUS_PARAMS.some(([k]) => p.toLowerCase().startsWith(k + '=')));
  return [...kept, ...OPUS_PARAMS.map(([k, v]) => `${k}=${v}`)].join(';');
}

export interface IceServer {
  urls: string[];
  username?: string;
  credential?: string;
}

/** The default STUN server (its address is a setting). */
export const DEFAULT_STUN = 'stun:stun.cloudflare.com:3478';

export const defaultIce = (stun = DEFAULT_STUN): IceServer[] => [{ urls: [stun] }];

/** The port an ICE URL names: after the host, before any query; the scheme's default otherwise. */
function icePort(url: string): number {
  const scheme = url.slice(0, url.indexOf(':')).toLowerCase();
  let rest = url.slice(scheme.length + 1).split('?')[0] ?? '';
  if (rest.startsWith('//')) rest = rest.slice(2);
  const v6 = rest.startsWith('[') ? rest.indexOf(']') : -1;
  const afterHost = v6 >= 0 ? rest.slice(v6 + 1) : rest;
  const colon = afterHost.lastIndexOf(':');
  if (colon >= 0) {
    const p = afterHost.slice(colon + 1);
    return /^\d{1,5}$/.test(p) ? Number(p) : -1;
  }
  return scheme === 'turns' ? 5349 : 3478;
}

/** Whether an ICE URL is kept: stun:, turn: or turns:, and not on port 53. */
export function iceUrlKept(url: unknown): url is string {
  if (typeof url !== 'string' || url.length > 512) return false;
  if (!/^(?:stun|turns?):/i.test(url)) return false;
  const port = icePort(url);
  return port > 0 && port !== 53 && port < 65536;
}

/**
 * The ICE servers of a `turn` answer (one entry or a list): only the URLs `iceUrlKept`
 * allows, entries left without any dropped; the default STUN server when none remain.
 */
export function filterIceServers(raw: unknown, stun = DEFAULT_STUN): IceServer[] {
  const list = Array.isArray(raw) ? raw : raw && typeof raw === 'object' ? [raw] : [];
  const out: IceServer[] = [];
  for (const e of list.slice(0, 16)) {
    if (!e || typeof e !== 'object') continue;
    const r = e as Record<string, unknown>;
    const urls = (Array.isArray(r.urls) ? r.urls : [r.urls]).filter(iceUrlKept);
    if (!urls.length) continue;
    const s: IceServer = { urls };
    if (typeof r.username === 'string') s.username = r.username;
    if (typeof r.credential === 'string') s.credential = r.credential;
    out.push(s);
  }
  return out.length ? out : defaultIce(stun);
}

const MINUTE = 60_000;

/**
 * When the servers must be asked for again: with relay servers, one minute before the
 * earlier of their expiry and ten minutes from now; without, never. `expiresAt` is taken as
 * seconds when it is too small to be milliseconds.
 */
export function iceDeadline(relay: boolean, expiresAt: unknown, now: number): number {
  if (!relay) return Infinity;
  let exp = typeof expiresAt === 'number' && Number.isFinite(expiresAt) && expiresAt > 0 ? expiresAt : Infinity;
  if (exp < 1e11) exp *= 1000;
  return Math.min(exp, now + 10 * MINUTE) - MINUTE;
}

/** Candidates that came before the remote description, at most `max` per peer. */
export class CandidateQueue<C> {
  private readonly items: C[] = [];
  constructor(private readonly max = 200) {}
  push(c: C): boolean {
    if (this.items.length >= this.max) return false;
    this.items.push(c);
    return true;
  }
  drain(): C[] {
    return this.items.splice(0);
  }
  get size(): number {
    return this.items.length;
  }
}

/**
 * Whether member id `a` sorts before `b`: as numbers after their first character when both
 * are numbers there and differ, else as texts.
 */
export function idBefore(a: string, b: string): boolean {
  const na = a.length > 1 && /^\d+$/.test(a.slice(1)) ? Number(a.slice(1)) : NaN;
  const nb = b.length > 1 && /^\d+$/.test(b.slice(1)) ? Number(b.slice(1)) : NaN;
  if (Number.isFinite(na) && Number.isFinite(nb) && na !== nb) return na < nb;
  return a < b;
}

export interface OfferSide {
  me: string;
  peer: string;
  /** The member only watches. */
  peerWatch: boolean;
  /** I only watch and share nothing. */
  iWatch: boolean;
  /** An SFU publication of mine is live. */
  publishing: boolean;
  /** The member has a direct copy beside the publication. */
  peerDirect: boolean;
  /** The member publishes through the SFU and my view of it has not failed. */
  viewingPeer: boolean;
}

/** Whether I make the offer to a member in the call that has no peer connection yet. */
export function shouldOffer(s: OfferSide): boolean {
  if (s.peerWatch && s.iWatch) return false;
  if (s.publishing && s.peerWatch && !s.peerDirect) return false;
  if (s.viewingPeer && s.iWatch) return false;
  return idBefore(s.me, s.peer);
}

export interface SenderPlan {
  video: { maxBitrate?: number; scaleResolutionDownBy?: number; maxFramerate?: number };
  videoDegradation?: RTCDegradationPreference;
  audio: { maxBitrate?: number };
}

/**
 * Sender settings: showing a video or sharing the screen gets min(8 Mbit/s, 30 Mbit/s shared
 * by the peers) without down-scaling; a presenter adds 30 frames per second with balanced
 * degradation and 256 kbit/s for the sound. Plain camera calls keep the browser's choice.
 */
export function senderPlan(o: { presenting: boolean; sharing: boolean; peers: number }): SenderPlan {
  const plan: SenderPlan = { video: {}, audio: {} };
  if (o.presenting || o.sharing) {
    plan.video.maxBitrate = Math.floor(Math.min(8_000_000, 30_000_000 / Math.max(1, o.peers)));
    plan.video.scaleResolutionDownBy = 1;
  }
  if (o.presenting) {
    plan.video.maxFramerate = 30;
    plan.videoDegradation = 'balanced';
    plan.audio.maxBitrate = 256_000;
  }
  return plan;
}

/** Link state of a member: a failure less than 2 minutes ago wins over a live peer. */
export function linkState(o: {
  connected: boolean;
  failedAt: number | undefined;
  hasPeer: boolean;
  now: number;
}): 'connected' | 'failed' | 'connecting' | 'none' {
  if (o.connected) return 'connected';
  if (o.failedAt !== undefined && o.now - o.failedAt < 2 * MINUTE) return 'failed';
  return o.hasPeer ? 'connecting' : 'none';
}

/** Tile zoom: 0.4 to 3, default 1. */
export const ZOOM_MIN = 0.4;
export const ZOOM_MAX = 3;

/** A stored zoom made safe. */
export function cleanZoom(v: unknown): number {
  return typeof v === 'number' && Number.isFinite(v) ? Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, v)) : 1;
}

/** "Smaller" (−1) or "Bigger" (+1): ×0.8 or ×1.25 within 0.4..3, snapping to 1 within 0.05. */
export function zoomStep(z: number, dir: -1 | 1): number {
  let n = cleanZoom(z) * (dir > 0 ? 1.25 : 0.8);
  n = Math.min(ZOOM_MAX, Math.max(ZOOM_MIN, n));
  if (Math.abs(n - 1) < 0.05) n = 1;
  return Math.round(n * 1000) / 1000;
}

/**
 * The grid's columns and rows for `n` tiles of aspect 16:9 in a `w` × `h` area: the shape
 * whose tiles come out largest (on a tie, the wider grid in a wide area).
 */
export function gridShape(n: number, w: number, h: number): { cols: number; rows: number; tileW: number } {
  if (n <= 0 || !(w > 0) || !(h > 0)) return { cols: 1, rows: 1, tileW: 0 };
  let best = { cols: 1, rows: n, tileW: 0 };
  for (let cols = 1; cols <= n; cols++) {
    const rows = Math.ceil(n / cols);
    const tileW = Math.min(w / cols, ((h / rows) * 16) / 9);
    const tie = Math.abs(tileW - best.tileW) <= 1e-9;
    if (tileW > best.tileW + 1e-9 || (tie && w >= h)) best = { cols, rows, tileW };
  }
  return best;
}

/**
 * Per-member chains that run signalling tasks strictly one after another, in the order
 * they came; a failing task is reported and the chain goes on.
 */
export class SignalChains {
  private readonly tails = new Map<string, Promise<void>>();
  constructor(private readonly onError: (from: string, e: unknown) => void = () => {}) {}
  run(from: string, task: () => Promise<void> | void): Promise<void> {
    const prev = this.tails.get(from) ?? Promise.resolve();
    const next = prev.then(task).catch((e) => this.onError(from, e));
    this.tails.set(from, next);
    void next.then(() => {
      if (this.tails.get(from) === next) this.tails.delete(from);
    });
    return next;
  }
  drop(from: string): void {
    this.tails.delete(from);
  }
}

/** The brightest colour channel of RGBA pixels (alpha ignored). */
export function brightest(px: ArrayLike<number>): number {
  let m = 0;
  for (let i = 0; i + 2 < px.length; i += 4) m = Math.max(m, px[i]!, px[i + 1]!, px[i + 2]!);
  return m;
}

/** A sample of one remote tile: its picture size and (when it has one) its brightest channel. */
export interface TileSample {
  hasSize: boolean;
  brightest: number;
  roomPaused: boolean;
}

/**
 * A viewer's watch over one remote tile, sampled every 2 seconds: 4 checks in a row without
 * a picture size (the room not paused) or 3 in a row darker than 12 ask the sender to send
 * its picture another way, at most every 20 seconds.
 */
export class BlackWatch {
  private noSize = 0;
  private dark = 0;
  private lastAsk = -Infinity;
  check(s: TileSample, now: number): boolean {
    if (!s.hasSize) {
      this.dark = 0;
      this.noSize = s.roomPaused ? 0 : this.noSize + 1;
    } else {
      this.noSize = 0;
      this.dark = s.brightest < 12 ? this.dark + 1 : 0;
    }
    if ((this.noSize >= 4 || this.dark >= 3) && now - this.lastAsk >= 20_000) {
      this.lastAsk = now;
      this.noSize = 0;
      this.dark = 0;
      return true;
    }
    return false;
  }
}

/**
 * What a presenter does when told its picture arrives black: nothing while the studio is
 * live, within 8 seconds of the last repair, or when its own picture is dark itself (below
 * 24); a canvas copy when none is shown; when one has been shown for more than 10 seconds
 * (or none can be made), the player's stream is switched to transcoding, once per item.
 */
export function blackRepair(o: {
  now: number;
  lastRepair: number;
  studioLive: boolean;
  ownBrightest: number;
  copySince: number | null;
  canCopy: boolean;
  transcodedThisItem: boolean;
  desktopLocal: boolean;
}): 'ignore' | 'copy' | 'transcode' {
  if (o.studioLive || o.now - o.lastRepair < 8000 || o.ownBrightest < 24) return 'ignore';
  if (o.copySince === null && o.canCopy) return 'copy';
  if (o.copySince !== null && o.now - o.copySince <= 10_000) return 'ignore';
  return o.desktopLocal && !o.transcodedThisItem ? 'transcode' : 'ignore';
}

/** A canvas copy's size: the picture within 1280 × 720, even sides. */
export function copySize(w: number, h: number): { w: number; h: number } | null {
  if (!(w > 0) || !(h > 0)) return null;
  const k = Math.min(1, 1280 / w, 720 / h);
  const even = (x: number) => Math.max(2, Math.floor((x * k) / 2) * 2);
  return { w: even(w), h: even(h) };
}

/** More than this many call peers and a presenter's subtitle line goes once through the relay. */
export const SUB_RELAY_PEERS = 20;

/**
 * A presenter's subtitle line: sent when it changed or, unchanged, once 4 seconds passed;
 * cut to 500 characters; to each peer, or once through the relay above 20 peers.
 */
export class SubPacer {
  private last: string | null = null;
  private at = -Infinity;
  next(text: string, now: number, peers: number): { text: string; via: 'peers' | 'relay' } | null {
    const t = text.slice(0, 500);
    if (t === this.last && now - this.at < 4000) return null;
    this.last = t;
    this.at = now;
    return { text: t, via: peers > SUB_RELAY_PEERS ? 'relay' : 'peers' };
  }
  get current(): string {
    return this.last ?? '';
  }
  reset(): void {
    this.last = null;
    this.at = -Infinity;
  }
}

/**
 * Direct copies next to an SFU publication: at most 8 members, at most one new one per
 * second; the others wait their turn.
 */
export class DirectCopies {
  readonly members = new Set<string>();
  private readonly waiting: string[] = [];
  private lastAt = -Infinity;
  ask(id: string): void {
    if (!this.members.has(id) && !this.waiting.includes(id)) this.waiting.push(id);
  }
  /** The member to connect now, if any; `null` when the limit or the pace holds it back. */
  take(now: number): string | null {
    if (!this.waiting.length || this.members.size >= 8 || now - this.lastAt < 1000) return null;
    const id = this.waiting.shift()!;
    this.members.add(id);
    this.lastAt = now;
    return id;
  }
  get pending(): number {
    return this.waiting.length;
  }
  forget(id: string): void {
    this.members.delete(id);
    const i = this.waiting.indexOf(id);
    if (i >= 0) this.waiting.splice(i, 1);
  }
  clear(): void {
    this.members.clear();
    this.waiting.length = 0;
  }
}

/** An SFU key as the host types it: App ID of 32 hex digits, App Secret of 20–256 safe characters. */
export function validSfuKey(appId: string, secret: string): boolean {
  return /^[0-9a-fA-F]{32}$/.test(appId.trim()) && /^[A-Za-z0-9_.-]{20,256}$/.test(secret.trim());
}

export interface SfuAnswer {
  ok: boolean;
  error?: string;
  sessionId?: string;
  sessionDescription?: { type: RTCSdpType; sdp: string };
  tracks?: unknown[];
  [k: string]: unknown;
}

/**
 * The SFU's requests through the relay: each gets the next id; the `sfuRes` with that id
 * answers it, and after 15 seconds it answers itself {ok: false, error: "timeout"}.
 */
export class SfuRequests {
  private n = 0;
  private readonly pending = new Map<number, { done: (a: SfuAnswer) => void; timer: ReturnType<typeof setTimeout> }>();
  constructor(
    private readonly send: (msg: Record<string, unknown>) => void,
    private readonly timeoutMs = 15_000,
  ) {}
  request(op: 'new' | 'push' | 'pull' | 'answer', body: Record<string, unknown> = {}): Promise<SfuAnswer> {
    const id = ++this.n;
    return new Promise((done) => {
      const timer = setTimeout(() => {
        this.pending.delete(id);
        done({ ok: false, error: 'timeout' });
      }, this.timeoutMs);
      this.pending.set(id, { done, timer });
      this.send({ t: 'sfuReq', id, op, ...body });
    });
  }
  /** Takes an `sfuRes`; false when it answers no pending request. */
  answer(msg: Record<string, unknown>): boolean {
    const id = typeof msg.id === 'number' ? msg.id : Number(msg.id);
    const p = this.pending.get(id);
    if (!p) return false;
    clearTimeout(p.timer);
    this.pending.delete(id);
    p.done({ ...msg, ok: msg.ok === true, error: typeof msg.error === 'string' ? msg.error : undefined } as SfuAnswer);
    return true;
  }
  /** Every pending request answers {ok: false, error} (leaving the room). */
  failAll(error = 'closed'): void {
    for (const [, p] of this.pending) {
      clearTimeout(p.timer);
      p.done({ ok: false, error });
    }
    this.pending.clear();
  }
}
