// Resume points, watch statistics and the recent list without the DOM.
import { hashKey } from '../play/item';
import { cueText } from '../subs/sanitize';

export interface KeyedItem {
  name: string;
  size: number;
  grab?: string;
  uri?: string;
  kind?: string;
}

/** The file key: "g:" and the page for online videos, "c" and the hash of a phone URI, else the hash of name and size. */
export function fileKey(it: KeyedItem): string {
  if (it.grab) return 'g:' + it.grab;
  if (it.uri && /^content:/i.test(it.uri)) return 'c' + hashKey(it.uri, 0);
  return hashKey(it.name, Math.max(0, Math.floor(it.size || 0)));
}

/** Whether a position is worth keeping: past the opening and before the closing part. */
export function inResumeWindow(position: number, duration: number): boolean {
  if (!(position >= 0)) return false;
  if (!(duration > 0)) return position >= 10;
  if (duration < 20) return false;
  return Math.min(10, 0.15 * duration) < position && position < duration - Math.min(15, 0.2 * duration);
}

/** Whether a position lies at or past the window's end (the item counts as finished). */
export function pastResumeWindow(position: number, duration: number): boolean {
  if (!(duration > 0) || duration < 20) return false;
  return position >= duration - Math.min(15, 0.2 * duration);
}

/** The step back after a break: longer breaks rewind more, never more than half the position; rounded to 0.1 s. */
export function resumeAt(position: number, elapsedMs: number): number {
  const e = Math.max(0, elapsedMs || 0) / 1000;
  const step = e < 60 ? 0 : e < 3600 ? 3 : e < 86400 ? 8 : e < 7 * 86400 ? 15 : 30;
  const back = Math.min(step, position / 2);
  return Math.round((position - back) * 10) / 10;
}

// ---- watch statistics ----------------------------------------------------

export interface WatchStats {
  days: Record<string, number>;
  files: number;
  notes: number;
  recs: number;
}

const DAY = /^\d{4}-\d{2}-\d{2}$/;
const count = (v: unknown) => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? Math.floor(v) : 0);

export function normaliseStats(v: unknown): WatchStats {
  const o = v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  const days: Record<string, number> = {};
  const d = o.days && typeof o.days === 'object' && !Array.isArray(o.days) ? (o.days as Record<string, unknown>) : {};
  for (const k of Object.keys(d)
    .filter((k) => DAY.test(k))
    .sort()
    .slice(-120)) {
    const s = d[k];
    if (typeof s === 'number' && Number.isFinite(s) && s > 0) days[k] = s;
  }
  return { days, files: count(o.files), notes: count(o.notes), recs: count(o.recs) };
}

/** The local date as YYYY-MM-DD. */
export function localDay(t: Date): string {
  const p = (n: number) => String(n).padStart(2, '0');
  return `${t.getFullYear()}-${p(t.getMonth() + 1)}-${p(t.getDate())}`;
}

/** Adds seconds to a day, keeping the newest 120 days. */
export function addWatched(s: WatchStats, day: string, seconds: number): WatchStats {
  const days = { ...s.days, [day]: (s.days[day] ?? 0) + seconds };
  const keys = Object.keys(days).sort();
  for (const k of keys.slice(0, Math.max(0, keys.length - 120))) delete days[k];
  return { ...s, days };
}

function dayBefore(t: Date, n: number): Date {
  return new Date(t.getFullYear(), t.getMonth(), t.getDate() - n, 12);
}

/** Days in a row with more than 60 s watched, counted back from today (or yesterday while today has 60 s or less). */
export function streak(s: WatchStats, today: Date): number {
  let start = 0;
  if ((s.days[localDay(today)] ?? 0) <= 60) start = 1;
  let n = 0;
  for (let i = start; ; i++) {
    if ((s.days[localDay(dayBefore(today, i))] ?? 0) > 60) n++;
    else break;
  }
  return n;
}

/** Seconds watched on each of the last 7 days, oldest first. */
export function lastWeek(s: WatchStats, today: Date): number[] {
  return Array.from({ length: 7 }, (_, i) => s.days[localDay(dayBefore(today, 6 - i))] ?? 0);
}

/** The six badges, in order: first play, 3-day streak, 7-day streak, 10 h this week, 10 notes, first studio recording. */
export function badges(s: WatchStats, today: Date): boolean[] {
  const st = streak(s, today);
  const week = lastWeek(s, today).reduce((a, b) => a + b, 0);
  return [s.files >= 1, st >= 3, st >= 7, week >= 36000, s.notes >= 10, s.recs >= 1];
}

// ---- the recent list ----------------------------------------------------------

export interface RecentEntry {
  key: string;
  name: string;
  size: number;
  at: number;
  path?: string;
  uri?: string;
  grab?: string;
  url?: string;
}

export const RECENT_MAX = 30;

export function normaliseRecent(v: unknown): RecentEntry[] {
  if (!Array.isArray(v)) return [];
  const out: RecentEntry[] = [];
  const seen = new Set<string>();
  for (const x of v) {
    if (!x || typeof x !== 'object') continue;
    const o = x as Record<string, unknown>;
    if (typeof o.key !== 'string' || !o.key || typeof o.name !== 'string' || seen.has(o.key)) continue;
    seen.add(o.key);
    const e: RecentEntry = { key: o.key, name: o.name.slice(0, 400), size: count(o.size), at: count(o.at) };
    for (const f of ['path', 'uri', 'grab', 'url'] as const) if (typeof o[f] === 'string' && o[f]) e[f] = o[f] as string;
    out.push(e);
    if (out.length >= RECENT_MAX) break;
  }
  return out;
}

/** Moves an entry to the front; answers the new list and the keys pushed out beyond 30. */
export function touchRecent(list: readonly RecentEntry[], e: RecentEntry): { list: RecentEntry[]; dropped: string[] } {
  const rest = list.filter((x) => x.key !== e.key);
  const all = [e, ...rest];
  return { list: all.slice(0, RECENT_MAX), dropped: all.slice(RECENT_MAX).map((x) => x.key) };
}

/**
 * "Previously:" after a break: the last bottom line that ends before the
 * resume point + 0.5 s (cue times shifted by the subtitle delay), as plain
 * text on one line cut to 90 characters; null when there is none.
 */
export function recapLine(
  cues: readonly { start: number; end: number; html: string; top?: boolean }[],
  delay: number,
  at: number,
): string | null {
  let best: { start: number; html: string } | null = null;
  for (const c of cues) {
    if (c.top || c.end + delay >= at + 0.5) continue;
    if (!best || c.start >= best.start) best = c;
  }
  if (!best) return null;
  const text = cueText(best.html).replace(/\s+/g, ' ').trim();
  return text ? [...text].slice(0, 90).join('') : null;
}
