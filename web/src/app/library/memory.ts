// Per-file and series memory, intro and outro learning, next episodes, notes
// and A-B loops, without the DOM.
import { MEDIA_EXTS, baseName, extOf, naturalCompare } from '../core/open-logic';

// ---- per-file settings ---------------------------------------------------

export type Aspect = 'fit' | 'fill' | 'stretch' | '16x9' | '4x3' | '21x9';
const ASPECTS: readonly string[] = ['fit', 'fill', 'stretch', '16x9', '4x3', '21x9'];

export interface PerFile {
  speed?: number;
  subDelay?: number;
  audio?: number;
  aspect?: Aspect;
  zoom?: number;
  sub?: number;
}

export interface PerFileDefaults {
  speed: number;
  aspect: string;
  zoom: number;
}

const finite = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);

/** Validates a record and keeps only the fields that differ from the settings. */
export function normalisePerFile(v: unknown, d: PerFileDefaults): PerFile {
  const o = v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  const out: PerFile = {};
  if (finite(o.speed) && o.speed >= 0.25 && o.speed <= 4) {
    const s = Math.round(o.speed * 100) / 100;
    if (s !== d.speed) out.speed = s;
  }
  if (finite(o.subDelay) && o.subDelay >= -600 && o.subDelay <= 600) {
    const s = Math.round(o.subDelay * 10) / 10;
    if (s !== 0) out.subDelay = s;
  }
  if (Number.isInteger(o.audio) && (o.audio as number) > 0 && (o.audio as number) <= 64) out.audio = o.audio as number;
  if (typeof o.aspect === 'string' && ASPECTS.includes(o.aspect) && o.aspect !== d.aspect) out.aspect = o.aspect as Aspect;
  if (finite(o.zoom) && o.zoom >= 50 && o.zoom <= 300) {
    const z = Math.round(o.zoom);
    if (z !== d.zoom) out.zoom = z;
  }
  if (Number.isInteger(o.sub) && (o.sub as number) >= 0 && (o.sub as number) <= 999) out.sub = o.sub as number;
  return out;
}

/** Stored record plus a patch (undefined fields delete), reduced; null means "delete the key". */
export function patchPerFile(stored: unknown, patch: Partial<Record<keyof PerFile, unknown>>, d: PerFileDefaults): PerFile | null {
  const base = { ...normalisePerFile(stored, d) } as Record<string, unknown>;
  for (const [k, v] of Object.entries(patch)) {
    if (v === undefined || v === null) delete base[k];
    else base[k] = v;
  }
  const out = normalisePerFile(base, d);
  return Object.keys(out).length ? out : null;
}

// ---- series key and series memory -----------------------------------------

/** Season and episode found in a name (s = 0 when only an episode number is there). */
export function episodeOf(name: string): { s: number; e: number } | null {
  const n = name.replace(/\.[^.]+$/, '');
  let m = /\bs(\d{1,2})[ ._-]?e(\d{1,4})\b/i.exec(n) ?? /\b(\d{1,2})x(\d{1,3})\b/i.exec(n);
  if (m) return { s: Number(m[1]), e: Number(m[2]) };
  m = /\b(?:ep?|episode)[ ._-]?(\d{1,4})\b/i.exec(n) ?? /第\s*(\d{1,4})\s*[話话集回]/.exec(n) ?? /(\d{1,4})\s*[화회편話集]/.exec(n);
  if (m) return { s: 0, e: Number(m[1]) };
  m = /(?:^|[ ._\-[(])(\d{1,4})(?:[ ._\-\])]|$)/.exec(n);
  if (m) return { s: 0, e: Number(m[1]) };
  return null;
}

/** The series a name belongs to: the name before its episode marker, lower-cased, without years and punctuation. */
export function seriesKey(name: string): string | null {
  const ep = episodeOf(name);
  if (!ep || (ep.s === 0 && ep.e >= 1900 && ep.e <= 2099)) return null;
  let n = name.replace(/\.[^.]+$/, '');
  n = n.replace(/\[[^\]]*\]|\([^)]*\)|【[^】]*】/g, ' ');
  const cut =
    /\bs\d{1,2}[ ._-]?e\d{1,4}\b|\b\d{1,2}x\d{1,3}\b|\b(?:ep?|episode)[ ._-]?\d{1,4}\b|第\s*\d{1,4}\s*[話话集回]|\d{1,4}\s*[화회편話集]/i.exec(
      n,
    );
  if (cut) n = n.slice(0, cut.index);
  else n = n.replace(/(?:^|[ ._\-[(])\d{1,4}(?:[ ._\-\])]|$).*$/, ' ');
  const key = n
    .toLowerCase()
    .replace(/\b(?:19|20)\d{2}\b/g, ' ')
    .replace(/[^\p{L}\p{N}]+/gu, ' ')
    .trim()
    .slice(0, 80);
  return key || null;
}

export interface SeriesEntry {
  at: number;
  speed?: number;
  audio?: number;
  subs?: boolean;
}

export function normaliseSeries(v: unknown): Record<string, SeriesEntry> {
  const o = v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  const list: [string, SeriesEntry][] = [];
  for (const [k, x] of Object.entries(o)) {
    if (!x || typeof x !== 'object') continue;
    const r = x as Record<string, unknown>;
    const e: SeriesEntry = { at: finite(r.at) ? r.at : 0 };
    if (finite(r.speed) && r.speed >= 0.25 && r.speed <= 4) e.speed = Math.round(r.speed * 100) / 100;
    if (Number.isInteger(r.audio) && (r.audio as number) >= 0 && (r.audio as number) <= 15) e.audio = r.audio as number;
    if (typeof r.subs === 'boolean') e.subs = r.subs;
    if (e.speed === undefined && e.audio === undefined && e.subs === undefined) continue;
    list.push([k, e]);
  }
  list.sort((a, b) => b[1].at - a[1].at);
  return Object.fromEntries(list.slice(0, 300));
}

export function patchSeries(
  all: Record<string, SeriesEntry>,
  key: string,
  patch: Partial<Record<'speed' | 'audio' | 'subs', number | boolean | undefined>>,
  now: number,
): Record<string, SeriesEntry> {
  const e: Record<string, unknown> = { ...(all[key] ?? {}), at: now };
  for (const [k, v] of Object.entries(patch)) {
    if (v === undefined) delete e[k];
    else e[k] = v;
  }
  return normaliseSeries({ ...all, [key]: e });
}

// ---- intro and outro learning -----------------------------------------------

export interface Learned {
  n: number;
  at: number;
}
export interface IntroEntry extends Learned {
  end: number;
}
export interface OutroEntry extends Learned {
  left: number;
}

/** A new intro end: a far-off value (over 25 s away) restarts the count with weight 0.7; else a running mean over at most 5. */
export function learnIntroEnd(old: IntroEntry | null, target: number, now = 0): IntroEntry {
  const t = Math.round(target * 10) / 10;
  if (!old) return { end: t, n: 1, at: now };
  let w: number;
  let n: number;
  if (Math.abs(old.end - t) > 25) {
    w = 0.7;
    n = 1;
  } else {
    w = 1 / (Math.min(old.n, 4) + 1);
    n = old.n + 1;
  }
  return { end: Math.round((old.end * (1 - w) + t * w) * 10) / 10, n, at: now };
}

/** The time left when the user skipped the outro: a far-off value (over 40 s away) restarts; rounded to whole seconds. */
export function learnOutro(old: OutroEntry | null, left: number, now = 0): OutroEntry {
  const l = Math.round(left);
  if (!old) return { left: l, n: 1, at: now };
  let w: number;
  let n: number;
  if (Math.abs(old.left - l) > 40) {
    w = 0.7;
    n = 1;
  } else {
    w = 1 / (Math.min(old.n, 4) + 1);
    n = old.n + 1;
  }
  return { left: Math.round(old.left * (1 - w) + l * w), n, at: now };
}

/** Whether the user is leaving in the outro: a long video, past 70 %, with 8 s to 10 min left. */
export function leavingInOutro(position: number, duration: number): boolean {
  const left = duration - position;
  return duration > 300 && position > 0.7 * duration && left >= 8 && left <= 600;
}

export function inOutroZone(e: OutroEntry | null | undefined, position: number, duration: number): boolean {
  if (!e || e.n < 2 || e.left < 8 || e.left > 600 || duration <= 300) return false;
  const left = duration - position;
  return left > 13 && left <= Math.min(e.left, 0.3 * duration);
}

/** Keeps the 300 newest entries that lie in range. */
export function normaliseLearned<E extends Learned>(v: unknown, field: 'end' | 'left'): Record<string, E> {
  const o = v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
  const ok = (x: number) => (field === 'end' ? x > 0 && x <= 300 : x >= 8 && x <= 600);
  const list = Object.entries(o).filter(([, x]) => {
    const r = x as Record<string, unknown> | null;
    return !!r && finite(r[field]) && ok(r[field] as number) && finite(r.n) && finite(r.at);
  }) as [string, E][];
  list.sort((a, b) => b[1].at - a[1].at);
  return Object.fromEntries(list.slice(0, 300));
}

export interface Chapter {
  start: number;
  title: string;
}

const INTRO_TITLE = /^\s*(?:intro|opening|op(?:\s*\d+)?|인트로|오프닝|オープニング|片头|片頭)(?![a-z])/i;

/** Where the intro lies: a chapter named like one, else a learned end of 15 s or more, else the default skip. */
export function introRange(
  chapters: readonly Chapter[],
  learned: IntroEntry | null | undefined,
  skipSec: number,
  duration: number,
): { start: number; end: number; from: 'chapter' | 'learned' | 'default' } | null {
  const cs = [...chapters].sort((a, b) => a.start - b.start);
  for (let i = 0; i < cs.length && cs[i]!.start < 600; i++) {
    const c = cs[i]!;
    const next = cs[i + 1];
    if (!next || !INTRO_TITLE.test(c.title)) continue;
    const len = next.start - c.start;
    if (len >= 10 && len <= 300 && (!(duration > 0) || next.start < duration / 2))
      return { start: c.start, end: next.start, from: 'chapter' };
  }
  if (learned && learned.end >= 15) return { start: 0, end: learned.end, from: 'learned' };
  if (skipSec > 0) return { start: 0, end: skipSec, from: 'default' };
  return null;
}

/** A seek burst teaches an intro end: a correction of a recent skip, or an early jump forward. */
export function introJumpCounts(origin: number, target: number, lastSkip: { end: number; at: number } | null, now: number): boolean {
  if (target < 15 || target > 300) return false;
  if (lastSkip && now - lastSkip.at <= 25000 && Math.abs(target - lastSkip.end) <= 60) return true;
  return origin < 45 && target - origin >= 12;
}

// ---- next episodes -------------------------------------------------------------

/** The series stem of a file name: no brackets, release or episode tokens, digits or non-letters. */
export function stem(name: string): string {
  let s = baseName(name)
    .replace(/\.[^.]+$/, '')
    .toLowerCase();
  s = s.replace(/\[[^\]]*\]|\([^)]*\)|【[^】]*】/g, ' ');
  s = s.replace(/第\s*\d+\s*[話话集回]|\d+\s*[화회편話集]/g, ' ');
  s = s.replace(
    /\b(?:s\d+e\d+|s\d+|e\d+|ep\s*\d+|episode\s*\d+|part\s*\d+|\d{3,4}p|4k|8k|x264|x265|h\.?264|h\.?265|hevc|avc|aac|ac3|dts|flac|web-?dl|webrip|blu-?ray|bdrip|dvdrip|hdtv|hdr10|hdr|10bit|8bit|remux|proper|repack|final|end|fin)\b/g,
    ' ',
  );
  return s.replace(/\d+/g, '').replace(/[^\p{L}]+/gu, '');
}

/** The files after `path` in its folder's listing that belong to the same series. */
export function nextEpisodes(path: string, listing: readonly string[]): string[] {
  const st = stem(path);
  if ([...st].length < 2) return [];
  const media = [...new Set(listing.filter((p) => MEDIA_EXTS.has(extOf(p))))];
  media.sort((a, b) => naturalCompare(baseName(a).toLowerCase(), baseName(b).toLowerCase()));
  const i = media.indexOf(path);
  const name = baseName(path).toLowerCase();
  const after = i >= 0 ? media.slice(i + 1) : media.filter((p) => naturalCompare(baseName(p).toLowerCase(), name) > 0);
  return after.filter((p) => p !== path && stem(p) === st);
}

// ---- notes ------------------------------------------------------------------------

export interface Note {
  id: string;
  t: number;
  text: string;
  onVideo: boolean;
}

export function normaliseNotes(v: unknown): Note[] {
  if (!Array.isArray(v)) return [];
  const out: Note[] = [];
  for (const x of v) {
    if (!x || typeof x !== 'object') continue;
    const o = x as Record<string, unknown>;
    if (!finite(o.t) || o.t < 0 || typeof o.text !== 'string') continue;
    out.push({
      id: typeof o.id === 'string' && o.id ? o.id.slice(0, 40) : Math.random().toString(36).slice(2, 10),
      t: Math.round(o.t * 10) / 10,
      text: [...o.text.trim()].slice(0, 2000).join(''),
      onVideo: o.onVideo === true,
    });
  }
  return out.sort((a, b) => a.t - b.t).slice(0, 2000);
}

/** m:ss or h:mm:ss. */
export function clock(sec: number): string {
  const s = Math.max(0, Math.floor(sec));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${r}` : `${m}:${r}`;
}

function srtTime(sec: number): string {
  const ms = Math.max(0, Math.round(sec * 1000));
  const p = (n: number, w = 2) => String(n).padStart(w, '0');
  return `${p(Math.floor(ms / 3600000))}:${p(Math.floor((ms % 3600000) / 60000))}:${p(Math.floor((ms % 60000) / 1000))},${p(ms % 1000, 3)}`;
}

export function notesMarkdown(media: string, notes: readonly Note[]): string {
  const lines = [`# ${media}`, ''];
  for (const n of [...notes].sort((a, b) => a.t - b.t)) lines.push(`- **${clock(n.t)}** ${n.text || '★'}`);
  return lines.join('\n') + '\n';
}

export function notesSrt(notes: readonly Note[]): string {
  return [...notes]
    .sort((a, b) => a.t - b.t)
    .map((n, i) => `${i + 1}\r\n${srtTime(n.t)} --> ${srtTime(n.t + 4)}\r\n${n.text || '★'}\r\n`)
    .join('\r\n');
}

export function notesJson(media: string, notes: readonly Note[]): string {
  return JSON.stringify({ app: 'Orvellascope', media, notes: [...notes].sort((a, b) => a.t - b.t) }, null, 2);
}

/** Import of a notes file: null when it is not one; else the merged list and how many were added. */
export function importNotes(list: readonly Note[], text: string): { list: Note[]; added: number } | null {
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    return null;
  }
  const arr =
    data && typeof data === 'object' && Array.isArray((data as { notes?: unknown }).notes) ? (data as { notes: unknown[] }).notes : null;
  if (!arr) return null;
  const out = list.slice();
  const seen = new Set(out.map((n) => `${n.t}\u0000${n.text}`));
  let added = 0;
  for (const x of arr) {
    const o = x as Record<string, unknown>;
    if (!o || !finite(o.t) || typeof o.text !== 'string') continue;
    const n: Note = {
      id: Math.random().toString(36).slice(2, 10),
      t: Math.round(o.t * 10) / 10,
      text: [...o.text].slice(0, 2000).join(''),
      onVideo: o.onVideo === true,
    };
    const k = `${n.t}\u0000${n.text}`;
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(n);
    added++;
  }
  return { list: out.sort((a, b) => a.t - b.t).slice(0, 2000), added };
}

// ---- A-B loops ------------------------------------------------------------------------

export interface AB {
  a: number | null;
  b: number | null;
}

export type ABMessage = 'osd.abA' | 'osd.abB' | 'osd.abOff';

/** One press of the A-B step at `now`: set A, then B (swapped; under 0.5 s apart B is dropped), then clear. */
export function abStep(s: AB, now: number): { ab: AB; msg: ABMessage } {
  if (s.a === null) return { ab: { a: now, b: null }, msg: 'osd.abA' };
  if (s.b === null) {
    let a = s.a;
    let b = now;
    if (b <= a) [a, b] = [b, a];
    if (b - a < 0.5) return { ab: { a: s.a, b: null }, msg: 'osd.abA' };
    return { ab: { a, b }, msg: 'osd.abB' };
  }
  return { ab: { a: null, b: null }, msg: 'osd.abOff' };
}

/** Set B from the menu: A = 0 when none, same swap and 0.5 s rule. */
export function abSetB(s: AB, now: number): { ab: AB; msg: ABMessage } {
  return abStep({ a: s.a ?? 0, b: null }, now);
}

/** The seek the loop needs at `position` (A once B is reached), or null. */
export function abLoopTarget(s: AB, position: number): number | null {
  return s.a !== null && s.b !== null && position >= s.b ? s.a : null;
}

/** Whether a seek target leaves the range by more than 0.5 s (the range is then cleared). */
export function abSeekLeaves(s: AB, target: number): boolean {
  return s.a !== null && s.b !== null && (target < s.a - 0.5 || target > s.b + 0.5);
}

export interface SavedLoop {
  a: number;
  b: number;
  name: string;
}

export function normaliseLoops(v: unknown): SavedLoop[] {
  if (!Array.isArray(v)) return [];
  const out: SavedLoop[] = [];
  for (const x of v) {
    const o = x as Record<string, unknown>;
    if (!o || !finite(o.a) || !finite(o.b)) continue;
    const a = Math.round(o.a * 10) / 10;
    const b = Math.round(o.b * 10) / 10;
    if (!(a >= 0 && a < b && b <= 1e7)) continue;
    out.push({ a, b, name: typeof o.name === 'string' ? [...o.name].slice(0, 60).join('') : '' });
    if (out.length >= 20) break;
  }
  return out;
}

/** Saves a loop first in the list: loops whose ends both lie within 0.2 s of it are replaced; at most 20. */
export function saveLoop(list: readonly SavedLoop[], loop: SavedLoop): SavedLoop[] {
  const a = Math.round(loop.a * 10) / 10;
  const b = Math.round(loop.b * 10) / 10;
  const near = (x: SavedLoop) => Math.abs(x.a - a) <= 0.2 + 1e-9 && Math.abs(x.b - b) <= 0.2 + 1e-9;
  return [{ a, b, name: [...loop.name].slice(0, 60).join('') }, ...list.filter((x) => !near(x))].slice(0, 20);
}

// ---- what the memory restored ------------------------------------------------

/** What an item takes from its per-file record and its series entry when it starts. */
export interface StartMemory {
  /** The session speed to use (0 = the settings' speed). */
  speed: number;
  /** The audio track to start with (null = the file's default). */
  audio: number | null;
  /** Subtitles stay hidden (the series had them off). */
  subsOff: boolean;
  /** Parts of the "This file's settings" message. */
  fileParts: string[];
  /** Parts of the "Same as the last episode" message. */
  seriesParts: string[];
}

export interface StartMemoryInput {
  perFile: PerFile;
  series: SeriesEntry | null | undefined;
  settingsSpeed: number;
  /** In a watch-together room the room's speed wins. */
  inRoom: boolean;
  /** Audio tracks the probe found (0 when unknown or not a path item). */
  audioTracks: number;
  pathItem: boolean;
  /** Translated labels. */
  label: (key: 'sync' | 'subtitles' | 'off' | 'audio' | 'aspect', aspect?: string) => string;
  /** The settings' zoom (a per-file zoom is shown beside the aspect). */
  settingsAspect: string;
}

/** Decides what a starting item restores: per-file first, then the series for what the file has not. */
export function startMemory(i: StartMemoryInput): StartMemory {
  const pf = i.perFile;
  const out: StartMemory = { speed: 0, audio: null, subsOff: false, fileParts: [], seriesParts: [] };
  if (pf.speed !== undefined && !i.inRoom) {
    out.speed = pf.speed;
    out.fileParts.push(`${pf.speed}×`);
  }
  if (pf.subDelay !== undefined) out.fileParts.push(`${i.label('sync')} ${pf.subDelay > 0 ? '+' : ''}${pf.subDelay}s`);
  if (pf.aspect !== undefined || pf.zoom !== undefined) {
    const a = pf.aspect ?? i.settingsAspect;
    out.fileParts.push([i.label('aspect', a), pf.zoom !== undefined ? `${pf.zoom}%` : ''].filter(Boolean).join(' '));
  }
  if (pf.sub !== undefined && i.pathItem) out.fileParts.push(i.label('subtitles'));
  if (pf.audio !== undefined && i.pathItem && pf.audio < i.audioTracks) {
    out.audio = pf.audio;
    out.fileParts.push(`${i.label('audio')} #${pf.audio + 1}`);
  }
  const s = i.series;
  if (!s) return out;
  if (s.speed !== undefined && pf.speed === undefined && !i.inRoom && s.speed !== i.settingsSpeed) {
    out.speed = s.speed;
    out.seriesParts.push(`${s.speed}×`);
  }
  if (s.subs === false) {
    out.subsOff = true;
    out.seriesParts.push(`${i.label('subtitles')} ${i.label('off')}`);
  }
  if (s.audio !== undefined && s.audio > 0 && pf.audio === undefined && i.pathItem && s.audio < i.audioTracks) {
    out.audio = s.audio;
    out.seriesParts.push(`${i.label('audio')} #${s.audio + 1}`);
  }
  return out;
}
