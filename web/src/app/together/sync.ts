// Watch together's pure rules: the room clock, when a local change is sent (and when it
// is only the echo of a state just applied), how a received state is applied, whether
// two members play the same media, how strokes are cut for sending, and the rejoin pace.
import { episodeOf } from '../subs/match';

/** A room's playback state; `age` = milliseconds it had already aged when it arrived. */
export interface PlayState {
  playing: boolean;
  time: number;
  rate: number;
  age?: number;
}

/** Rates are compared to a hundredth; the small slack absorbs binary fractions (1.01 − 1). */
const RATE_STEP = 0.01 + 1e-9;

const fin = (x: unknown, d = 0): number => (typeof x === 'number' && Number.isFinite(x) ? x : d);

/** A received state made safe: finite, time ≥ 0, rate within 0.25..4, age within 0..1 minute. */
export function cleanState(raw: unknown): PlayState | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.playing !== 'boolean' || typeof r.time !== 'number' || !Number.isFinite(r.time)) return null;
  return {
    playing: r.playing,
    time: Math.max(0, Math.min(r.time, 1e7)),
    rate: Math.min(4, Math.max(0.25, fin(r.rate, 1))),
    age: Math.min(60000, Math.max(0, fin(r.age))),
  };
}

/** The room's time `elapsedMs` after the state arrived, cut to the duration when known. */
export function roomClock(s: PlayState, elapsedMs: number, duration = 0): number {
  const t = s.time + (s.playing ? ((Math.max(0, elapsedMs) + (s.age ?? 0)) / 1000) * s.rate : 0);
  return duration > 0 ? Math.min(duration, t) : t;
}

/**
 * Whether a local change is sent: not when it only repeats a remote state applied less than
 * 1.5 s ago (same playing flag, rate within 0.01, time within 0.6 s of that state's projection).
 */
export function isEcho(local: PlayState, applied: { state: PlayState; at: number } | null, now: number, duration = 0): boolean {
  if (!applied) return false;
  const since = now - applied.at;
  if (since < 0 || since >= 1500) return false;
  const s = applied.state;
  return (
    s.playing === local.playing && Math.abs(s.rate - local.rate) <= RATE_STEP && Math.abs(roomClock(s, since, duration) - local.time) <= 0.6
  );
}

export interface ApplyPlan {
  seek?: number;
  rate?: number;
  play?: boolean;
  pause?: boolean;
}

/** What the player does to follow a room state projected to now (`roomTime`). */
export function applyPlan(
  local: { time: number; rate: number; paused: boolean },
  room: { playing: boolean; time: number; rate: number },
  duration = 0,
): ApplyPlan {
  const plan: ApplyPlan = {};
  if (Math.abs(local.time - room.time) > 0.8) plan.seek = room.time;
  if (Math.abs(local.rate - room.rate) > RATE_STEP) plan.rate = room.rate;
  if (room.playing && local.paused) plan.play = true;
  const nearEnd = duration > 0 && duration - room.time <= 1.2;
  if (!room.playing && !local.paused && !nearEnd) plan.pause = true;
  return plan;
}

const TAGS = new Set(
  '2160p 1080p 720p 480p 4k uhd hdr web webrip webdl bluray bdrip brrip hdtv x264 x265 h264 h265 hevc avc aac ac3 dts 10bit proper repack nf amzn dsnp'.split(
    ' ',
  ),
);

/** A media name without extension, brackets, separators and release tags, in lower case. */
export function cleanMediaName(name: string): string {
  let s = name.toLowerCase().replace(/\.[a-z0-9]{2,4}$/, '');
  s = s.replace(/\[[^\]]*\]|\([^)]*\)|\{[^}]*\}/g, ' ').replace(/[()[\]{}]/g, ' ');
  s = s.replace(/[._-]/g, ' ');
  const words = s.split(/\s+/).filter(Boolean);
  const out: string[] = [];
  for (let i = 0; i < words.length; i++) {
    if (words[i] === 'web' && words[i + 1] === 'dl') {
      i++;
      continue;
    }
    if (!TAGS.has(words[i]!)) out.push(words[i]!);
  }
  return out.join(' ');
}

export interface MediaInfo {
  name: string;
  size?: number | null;
  duration?: number | null;
}

const known = (x: number | null | undefined): x is number => typeof x === 'number' && Number.isFinite(x) && x > 0;

/** Whether the own item is the room's media. */
export function sameMedia(own: MediaInfo, room: MediaInfo): boolean {
  const close = known(own.duration) && known(room.duration) && Math.abs(own.duration - room.duration) <= 2;
  if (own.name && own.name.toLowerCase() === room.name.toLowerCase()) {
    if (!known(own.size) || !known(room.size) || own.size === room.size || close) return true;
  }
  if (!close) return false;
  const ea = episodeOf(own.name);
  const eb = episodeOf(room.name);
  const ca = cleanMediaName(own.name);
  const cb = cleanMediaName(room.name);
  if (ea || eb) return !!ea && !!eb && ea.s === eb.s && ea.e === eb.e && ca.slice(0, 4) === cb.slice(0, 4);
  return ca !== '' && ca === cb;
}

/** A live stroke is sent and continued from its last point when it reaches this many points. */
export const LIVE_STROKE_POINTS = 591;
/** Pieces of a carried stroke hold at most this many points. */
export const PIECE_POINTS = 590;

/** Cuts a stroke into pieces of at most 590 points, each starting at the previous one's last point. */
export function splitStroke<P>(pts: readonly P[], max = PIECE_POINTS): P[][] {
  if (pts.length <= max) return pts.length ? [pts.slice()] : [];
  const out: P[][] = [];
  let i = 0;
  while (i < pts.length - 1) {
    const piece = pts.slice(i, i + max);
    out.push(piece);
    i += max - 1;
  }
  return out;
}

/** When each piece goes out (ms after the first): the first 30 at once, then one every 70 ms. */
export function pieceDelays(count: number): number[] {
  return Array.from({ length: count }, (_, i) => (i < 30 ? 0 : (i - 29) * 70));
}

/** A point as a fraction of the picture, clamped to −0.1..1.1; null when not finite. */
export function clampPoint(p: unknown): [number, number] | null {
  if (!Array.isArray(p) || p.length < 2) return null;
  const [x, y] = p as unknown[];
  if (typeof x !== 'number' || typeof y !== 'number' || !Number.isFinite(x) || !Number.isFinite(y)) return null;
  const c = (v: number): number => Math.min(1.1, Math.max(-0.1, v));
  return [c(x), c(y)];
}

/**
 * Seconds before the next rejoin, or null when the room is lost: min(8, 0.8 × 2^retry) for
 * the first 7 tries, then every 20 s while the link has been down for less than 10 minutes.
 */
export function rejoinDelay(retry: number, downMs: number): number | null {
  if (retry <= 6) return Math.min(8, 0.8 * 2 ** retry);
  return downMs < 600000 ? 20 : null;
}

// ---- what comes in from the relay, made safe ------------------------------------------

/** A colour from outside: a hex colour ("#abc", "#aabbcc"), else the fallback. */
export function hexColor(v: unknown, fallback = '#ff3b6b'): string {
  return typeof v === 'string' && /^#(?:[0-9a-f]{3}|[0-9a-f]{6})$/i.test(v) ? v : fallback;
}

/** A text from outside cut to `max` characters ('' when not a text). */
export function text(v: unknown, max: number): string {
  return typeof v === 'string' ? v.slice(0, max) : '';
}

export interface Member {
  id: string;
  name: string;
  color: string;
  host: boolean;
  call: boolean;
  watch: boolean;
  show: boolean;
}

/** A member record from the relay, or null when it has no id. */
export function cleanMember(raw: unknown): Member | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const id = text(r.id, 40);
  if (!id) return null;
  return {
    id,
    name: text(r.name, 24).trim() || 'Guest',
    color: hexColor(r.color),
    host: r.host === true,
    call: r.call === true,
    watch: r.watch === true,
    show: r.show === true,
  };
}

export interface Stroke {
  pts: [number, number][];
  color: string;
  w: number;
  by: string;
}

/** Points in one received stroke; longer ones are cut. */
export const MAX_STROKE_POINTS = 2000;

/** A received stroke: points clamped (bad ones left out, at most 2,000), colour hex, width bounded. */
export function cleanStroke(raw: unknown): Stroke | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  if (!Array.isArray(r.pts)) return null;
  const pts: [number, number][] = [];
  for (const p of r.pts.slice(0, MAX_STROKE_POINTS)) {
    const c = clampPoint(p);
    if (c) pts.push(c);
  }
  if (!pts.length) return null;
  return { pts, color: hexColor(r.color), w: Math.min(0.05, Math.max(0.001, fin(r.w, 0.006))), by: text(r.by, 40) };
}

export interface Poll {
  id: string;
  q: string;
  opts: string[];
  counts: number[];
  open: boolean;
  answer: number | null;
  hidden: boolean;
}

/** A received poll: question 140 characters, 2 to 4 choices of 60, counts whole and ≥ 0. */
export function cleanPoll(raw: unknown): Poll | null {
  if (!raw || typeof raw !== 'object') return null;
  const r = raw as Record<string, unknown>;
  const id = text(r.id, 40);
  const opts = Array.isArray(r.opts) ? r.opts.slice(0, 4).map((o) => text(o, 60)) : [];
  if (!id || opts.length < 2) return null;
  const counts = opts.map((_, i) => {
    const c = Array.isArray(r.counts) ? r.counts[i] : 0;
    return typeof c === 'number' && Number.isFinite(c) ? Math.max(0, Math.min(1e6, Math.round(c))) : 0;
  });
  const a = r.answer;
  return {
    id,
    q: text(r.q, 140),
    opts,
    counts,
    open: r.open === true,
    answer: typeof a === 'number' && Number.isInteger(a) && a >= 0 && a < opts.length ? a : null,
    hidden: r.hidden === true,
  };
}

// ---- attendance ------------------------------------------------------------------------

export interface AttendanceRow {
  first: number;
  last: number;
  /** Milliseconds present before the current stay. */
  ms: number;
  /** When the current stay began (here now), else null. */
  since: number | null;
}

/** Updates the attendance table with the names present at `now`. */
export function markAttendance(rows: Map<string, AttendanceRow>, names: readonly string[], now: number): void {
  const here = new Set(names);
  for (const n of here) {
    const r = rows.get(n);
    if (!r) rows.set(n, { first: now, last: now, ms: 0, since: now });
    else {
      r.last = now;
      if (r.since === null) r.since = now;
    }
  }
  for (const [n, r] of rows) {
    if (here.has(n) || r.since === null) continue;
    r.ms += Math.max(0, now - r.since);
    r.last = now;
    r.since = null;
  }
}

/** One CSV cell: a formula-looking start gets a leading "'", quotes, commas and line breaks are quoted. */
export function csvCell(v: string): string {
  let s = /^[=+\-@\t\r]/.test(v) ? `'${v}` : v;
  if (/[",\r\n]/.test(s)) s = `"${s.replace(/"/g, '""')}"`;
  return s;
}

/** The attendance CSV (byte-order mark, CRLF lines); `when` writes a local date-time. */
export function attendanceCsv(rows: Map<string, AttendanceRow>, now: number, when: (ms: number) => string): string {
  const lines = [['Name', 'First joined', 'Last seen', 'Minutes', 'Here now']];
  for (const [name, r] of rows) {
    const ms = r.ms + (r.since !== null ? Math.max(0, now - r.since) : 0);
    lines.push([name, when(r.first), when(r.since !== null ? now : r.last), String(Math.round(ms / 60000)), r.since !== null ? 'O' : '']);
  }
  return '\ufeff' + lines.map((l) => l.map(csvCell).join(',')).join('\r\n') + '\r\n';
}

/** "attendance_ROOM_2026-01-02-10-30.csv" from the ISO time. */
export function attendanceFileName(room: string, iso: string): string {
  return `attendance_${room}_${iso.slice(0, 16).replace(/[:T]/g, '-')}.csv`;
}

/** "lecture_ROOM_2026-01-02-10-30-05.webm" from the ISO time. */
export function lectureFileName(room: string, iso: string, ext: string): string {
  return `lecture_${room}_${iso.slice(0, 19).replace(/[:T]/g, '-')}.${ext}`;
}

/** Member ids in offer order: numbers after the first character when both are numbers and differ, else texts. */
export function idBefore(a: string, b: string): boolean {
  const na = Number(a.slice(1));
  const nb = Number(b.slice(1));
  if (a.length > 1 && b.length > 1 && Number.isFinite(na) && Number.isFinite(nb) && na !== nb) return na < nb;
  return a < b;
}
