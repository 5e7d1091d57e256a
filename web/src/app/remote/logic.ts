// The phone remote's pure parts: the state record the player pushes, the checked
// commands a phone may send, the pairing link and its QR code, and the retry delays.
import qrcode from 'qrcode-generator';

/** What the player shows a paired phone. */
export interface RemoteState {
  name: string;
  t: number;
  d: number;
  paused: boolean;
  vol: number;
  muted: boolean;
  rate: number;
  subs: boolean;
  hasSubs: boolean;
  dub: boolean;
  line: string;
  note: string;
}

/** What the page knows of its playback at one moment (any field may be odd; the record is cleaned). */
export interface PlayerSnapshot {
  name?: string;
  t?: number;
  d?: number;
  paused?: boolean;
  vol?: number;
  muted?: boolean;
  rate?: number;
  subs?: boolean;
  hasSubs?: boolean;
  dub?: boolean;
  line?: string;
  note?: string;
}

const fin = (x: unknown, dflt = 0): number => (typeof x === 'number' && Number.isFinite(x) ? x : dflt);
const clip = (s: unknown, max: number): string => {
  const a = Array.from(typeof s === 'string' ? s : '');
  return a.length > max ? a.slice(0, max).join('') : a.join('');
};

/** The cleaned state record: whole seconds, two-decimal volume, texts cut to their limits. */
export function remoteState(s: PlayerSnapshot): RemoteState {
  return {
    name: clip(s.name, 120),
    t: Math.max(0, Math.floor(fin(s.t))),
    d: Math.max(0, Math.floor(fin(s.d))),
    paused: s.paused !== false,
    vol: Math.round(Math.min(1, Math.max(0, fin(s.vol, 1))) * 100) / 100,
    muted: !!s.muted,
    rate: Math.round(Math.min(16, Math.max(0.0625, fin(s.rate, 1))) * 100) / 100,
    subs: !!s.subs,
    hasSubs: !!s.hasSubs,
    dub: !!s.dub,
    line: clip(s.line, 300),
    note: clip(s.note, 200),
  };
}

/** The text pushed to the relay; the player pushes only when it differs from the last one. */
export function remoteStateText(s: PlayerSnapshot): string {
  return JSON.stringify({ t: 'rmstate', s: remoteState(s) });
}

/** Where a command acts: the local item, the watched room media's tile, or the room's shared clock. */
export type Target = 'local' | 'tile' | 'room';

export type RemoteAction =
  | { kind: 'toggle' | 'play' | 'pause' | 'mute' | 'next' | 'prev' | 'subs' | 'dub' | 'full'; target: Target }
  | { kind: 'seekBy'; by: number; target: Target }
  | { kind: 'seekTo'; t: number; target: Target }
  | { kind: 'vol'; v: number; target: Target }
  | { kind: 'rate'; v: number; target: Target }
  | { kind: 'search'; q: string }
  /** A command that cannot act now: the page shows this text key. */
  | { kind: 'note'; key: 'rm.nothing' | 'rm.hostOnly' };

export interface CommandContext {
  /** A local item is loaded. */
  hasItem: boolean;
  /** Its duration (seconds; 0 or odd when unknown). */
  duration: number;
  /** Watching a room's media without a local item. */
  watching: boolean;
  /** In watching mode: this member may control the room's playback. */
  control: boolean;
}

const SIMPLE = new Set(['toggle', 'play', 'pause', 'mute', 'next', 'prev', 'subs', 'dub', 'full']);
const ROOM_CONTROL = new Set(['toggle', 'play', 'pause', 'skip', 'seek', 'goto', 'rate']);

/**
 * Turns a phone's {c, v} into what the player does, or null for a command it ignores
 * (unknown name, missing or non-finite number). Skips are cut to ±600 s, seeks to the
 * duration, the volume to 0..1 and the rate to 0.25..4.
 */
export function remoteAction(c: unknown, v: unknown, ctx: CommandContext): RemoteAction | null {
  if (typeof c !== 'string') return null;
  if (c === 'search') {
    const q = typeof v === 'string' ? v.trim().slice(0, 200) : '';
    return q.length >= 2 ? { kind: 'search', q } : null;
  }
  const needsNumber = c === 'skip' || c === 'seek' || c === 'goto' || c === 'vol' || c === 'rate';
  if (!SIMPLE.has(c) && !needsNumber) return null;
  if (needsNumber && (typeof v !== 'number' || !Number.isFinite(v))) return null;
  const n = v as number;
  let target: Target = 'local';
  if (ctx.watching && !ctx.hasItem) {
    if (c === 'vol' || c === 'mute') target = 'tile';
    else if (!ctx.control || !ROOM_CONTROL.has(c)) return { kind: 'note', key: 'rm.hostOnly' };
    else target = 'room';
  } else if (!ctx.hasItem && c !== 'vol' && c !== 'mute' && c !== 'full') {
    return { kind: 'note', key: 'rm.nothing' };
  }
  switch (c) {
    case 'skip':
      return { kind: 'seekBy', by: Math.min(600, Math.max(-600, n)), target };
    case 'seek':
    case 'goto': {
      const d = fin(ctx.duration);
      const t = Math.max(0, d > 0 ? Math.min(d, n) : n);
      return { kind: 'seekTo', t, target };
    }
    case 'vol':
      return { kind: 'vol', v: Math.min(1, Math.max(0, n)), target };
    case 'rate':
      return { kind: 'rate', v: Math.min(4, Math.max(0.25, n)), target };
    default:
      return { kind: c as 'toggle', target };
  }
}

/** The phone page's address for a pairing. */
export function pairingLink(site: string, code: string, secret: string, lang: string): string {
  const e = encodeURIComponent;
  return `${site.replace(/\/+$/, '')}/remote/#c=${e(code)}&k=${e(secret)}&l=${e(lang)}`;
}

/** The pairing read back from the phone page's fragment, or null when a part is missing. */
export function readPairing(hash: string): { code: string; secret: string; lang: string } | null {
  const p = new URLSearchParams(hash.replace(/^#/, ''));
  const code = p.get('c') ?? '';
  const secret = p.get('k') ?? '';
  if (!code || !secret) return null;
  return { code, secret, lang: p.get('l') ?? '' };
}

/** The link as a QR code: error correction M, 6-pixel cells, a 2-cell margin, as SVG. */
export function qrSvg(text: string): string {
  const qr = qrcode(0, 'M');
  // The link is percent-encoded, so plain bytes carry it.
  qr.addData(text, 'Byte');
  qr.make();
  // The library takes the margin in pixels: two cells of six.
  return qr.createSvgTag(6, 12);
}

/** Seconds before the player's next attempt to resume a pairing (retry = attempts made so far). */
export const hostRetryDelay = (retry: number): number => Math.min(20, 2 ** retry);
export const HOST_RETRIES = 8;

/** Seconds before the phone page reopens a closed socket. */
export const phoneReconnectDelay = (n: number): number => Math.min(8, 0.8 * 2 ** n);
export const PHONE_RECONNECTS = 6;

const RATES = [0.75, 1, 1.25, 1.5, 2];
/** The rate the phone's rate button asks for next. */
export function nextRate(current: number): number {
  const r = fin(current, 1);
  return RATES.find((x) => x > r + 0.01) ?? 0.75;
}

/** M:SS or H:MM:SS. */
export function clock(sec: number): string {
  const s = Math.max(0, Math.floor(fin(sec)));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const ss = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}
