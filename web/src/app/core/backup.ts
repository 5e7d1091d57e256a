// Backup and restore of everything the page keeps in storage, and the settings import.
// DOM-free: the dialog hands in the store, the file text and the settings normaliser.
import type { LocalStore } from './store';
import { VERSION } from './keys';

export const BACKUP_KIND = 'orvellascope-backup';
export const BACKUP_MAX_BYTES = 20_971_520;
export const BACKUP_MAX_ENTRIES = 50_000;

export interface BackupFile {
  kind: typeof BACKUP_KIND;
  v: 1;
  at: number;
  app: string;
  data: Record<string, unknown>;
}

/** Keys of other services, pairing and sign-in data, and this device's own bookkeeping. */
const EXCLUDED =
  /^qn\.(?:sfu|admin|rm\.|wt\.key|wt\.rejoin|host\.|grab\.engineAt|updAt|noticeSeenKey|defaultAsked|caps|subdirs|lastVer|float|private|push\.)/;

/** Whether a storage key travels in a backup. */
export function isEligibleKey(key: string): boolean {
  return key.startsWith('qn.') && key.length <= 200 && !EXCLUDED.test(key);
}

const STRING_KEYS = new Set(['qn.lang', 'qn.ss.lang']);
const BAD_NAMES = new Set(['toString', 'valueOf', '__proto__', 'constructor']);

/** At most 10 levels, 300,000 values, data only, no key that could shadow a prototype member. */
export function safeValue(v: unknown): boolean {
  let visited = 0;
  const walk = (x: unknown, depth: number): boolean => {
    if (++visited > 300_000 || depth > 10) return false;
    if (x === null) return true;
    const t = typeof x;
    if (t === 'string' || t === 'boolean') return true;
    if (t === 'number') return true;
    if (t !== 'object') return false;
    if (Array.isArray(x)) return x.every((y) => walk(y, depth + 1));
    const proto = Object.getPrototypeOf(x);
    if (proto !== Object.prototype && proto !== null) return false;
    for (const k of Object.keys(x as object)) {
      if (BAD_NAMES.has(k)) return false;
      if (!walk((x as Record<string, unknown>)[k], depth + 1)) return false;
    }
    return true;
  };
  return walk(v, 0);
}

type Check = (v: unknown) => boolean;
const isObj = (v: unknown): v is Record<string, unknown> => v !== null && typeof v === 'object' && !Array.isArray(v);
const fin = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const str =
  (max = 4000) =>
  (v: unknown): v is string =>
    typeof v === 'string' && v.length <= max;
const flat: Check = (v) =>
  isObj(v) && Object.values(v).every((x) => x === null || str(20_000)(x) || typeof x === 'number' || typeof x === 'boolean');
const list =
  (max: number, item: Check): Check =>
  (v) =>
    Array.isArray(v) && v.length <= max && v.every(item);
const values =
  (item: Check): Check =>
  (v) =>
    isObj(v) && Object.values(v).every(item);
const opt = (v: unknown, c: Check): boolean => v === undefined || c(v);
const scalar = (x: unknown): boolean => x === null || ['string', 'number', 'boolean'].includes(typeof x);

const EXACT: Record<string, Check> = {
  'qn.settings': isObj,
  'qn.studio': isObj,
  'qn.series': values(flat),
  'qn.intro': values(flat),
  'qn.outro': values(flat),
  'qn.keys': values((x) => str(24)(x) || list(8, str(24))(x)),
  'qn.rung': values(str(40)),
  'qn.paths': (v) => isObj(v) && opt(v.at, fin) && opt(v.m, values(values(fin))),
  'qn.watch': (v) => isObj(v) && opt(v.days, values(fin)) && opt(v.files, fin) && opt(v.notes, fin) && opt(v.recs, fin),
  'qn.stutter.pref': flat,
  'qn.grab.prefs': flat,
  'qn.recent': list(1000, (x) => flat(x) && str()((x as Record<string, unknown>).key) && str()((x as Record<string, unknown>).name)),
  'qn.words': list(5000, (x) => flat(x) && str()((x as Record<string, unknown>).w)),
  'qn.favs': list(5000, isObj),
  'qn.dlhist': list(500, (x) => flat(x) && str()((x as Record<string, unknown>).name)),
  'qn.grab.hist': list(5000, str(4000)),
  'qn.grab.seen': list(5000, str(4000)),
  'qn.tips.seen': list(1000, str(100)),
  'qn.chars': list(24, str(4_000_000)),
  'qn.grab.subs': list(1000, (x) => {
    if (!isObj(x) || !str()(x.q) || !str()(x.site)) return false;
    return Object.entries(x).every(([k, y]) =>
      k === 'seen' ? list(5000, str())(y) : scalar(y) && (typeof y !== 'string' || y.length <= 4000),
    );
  }),
  'qn.grab.lib': list(2000, (x) => flat(x) && ['title', 'path', 'url'].every((k) => str()((x as Record<string, unknown>)[k]))),
  'qn.grab.run': list(2000, (x) => flat(x) && str()((x as Record<string, unknown>).url)),
  'qn.grab.fav': list(2000, (x) => flat(x) && str()((x as Record<string, unknown>).url)),
  'qn.wt.zoom': fin,
  'qn.logo': str(4_000_000),
  'qn.ai.lang': str(1000),
  'qn.engine': str(1000),
  'qn.nick': str(1000),
  'qn.lastFolder': str(1000),
  'qn.fav.noteSeen': (v) => typeof v === 'boolean',
  'qn.sc.xl': (v) => typeof v === 'boolean',
  'qn.wt.xl': (v) => typeof v === 'boolean',
};

const study: Check = (v) =>
  isObj(v) &&
  str(20_000)(v.overview) &&
  list(200, (m) => isObj(m) && fin(m.t) && list(20, str())(m.points))(v.moments) &&
  list(100, (q) => isObj(q) && str()(q.q) && fin(q.answer) && fin(q.t) && list(8, str())(q.opts))(v.quiz) &&
  opt(v.lang, str(20)) &&
  opt(v.at, fin);

const PREFIXED: [string, Check][] = [
  ['qn.pf.', flat],
  ['qn.study.', study],
  ['qn.notes.', list(5000, (x) => flat(x) && str()((x as Record<string, unknown>).text) && fin((x as Record<string, unknown>).t))],
  ['qn.loops.', list(200, flat)],
  ['qn.resume.', fin],
  ['qn.rs.', fin],
  ['qn.dur.', fin],
  ['qn.thumb.', str(4_000_000)],
];

const other: Check = (v) => str(20_000)(v) || fin(v) || typeof v === 'boolean';

/** Whether `value` (parsed JSON, or the raw text of qn.lang / qn.ss.lang) may be stored under `key`. */
export function validValue(key: string, value: unknown): boolean {
  try {
    if (STRING_KEYS.has(key)) return typeof value === 'string' && value.length <= 20;
    if (!safeValue(value)) return false;
    const exact = EXACT[key];
    if (exact) return exact(value);
    for (const [prefix, check] of PREFIXED) if (key.startsWith(prefix)) return check(value);
    return other(value);
  } catch {
    return false; // a validator that throws rejects the value
  }
}

/** The backup of every eligible key whose stored value passes its validator. */
export function buildBackup(s: LocalStore, now: number): BackupFile {
  const data: Record<string, unknown> = {};
  for (const key of s.list('qn.').sort()) {
    if (!isEligibleKey(key)) continue;
    const raw = s.getRaw(key);
    if (raw === null) continue;
    let value: unknown = raw;
    if (!STRING_KEYS.has(key)) {
      try {
        value = JSON.parse(raw);
      } catch {
        continue;
      }
    }
    if (validValue(key, value)) data[key] = value;
  }
  return { kind: BACKUP_KIND, v: 1, at: now, app: VERSION, data };
}

export function backupFileName(now: Date): string {
  const p = (n: number): string => String(n).padStart(2, '0');
  return `orvellascope-backup-${now.getFullYear()}-${p(now.getMonth() + 1)}-${p(now.getDate())}.json`;
}

/** The acceptable entries of a backup file in file order (at most 50,000), or null when it is not one. */
export function readBackup(text: string, byteSize: number): [string, unknown][] | null {
  if (byteSize > BACKUP_MAX_BYTES) return null;
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    return null;
  }
  if (!isObj(doc) || doc.kind !== BACKUP_KIND || !isObj(doc.data)) return null;
  const out: [string, unknown][] = [];
  for (const [key, value] of Object.entries(doc.data)) {
    if (out.length >= BACKUP_MAX_ENTRIES) break;
    if (isEligibleKey(key) && validValue(key, value)) out.push([key, value]);
  }
  return out.length > 0 ? out : null;
}

/** This device's window settings that a restore keeps. */
const DEVICE_FIELDS = ['winOnTop', 'minimal', 'miniOnTop', 'miniOpacity', 'miniAutoHide'] as const;

export interface RestoreResult {
  ok: boolean;
  written: number;
}

/**
 * Replaces every eligible key with the backup's entries. Every write is read back; when one
 * fails (storage full) everything is put back as it was and nothing is lost.
 */
export function restoreBackup(s: LocalStore, entries: [string, unknown][]): RestoreResult {
  const snapshot = new Map<string, string>();
  for (const key of s.list('qn.')) {
    if (!isEligibleKey(key)) continue;
    const raw = s.getRaw(key);
    if (raw !== null) snapshot.set(key, raw);
  }
  let device: Record<string, unknown> = {};
  try {
    const cur = JSON.parse(snapshot.get('qn.settings') ?? '{}') as unknown;
    if (isObj(cur)) device = cur;
  } catch {
    /* no settings on this device */
  }
  const rollback = (): void => {
    for (const key of s.list('qn.')) if (isEligibleKey(key)) s.remove(key);
    for (const [key, raw] of snapshot) s.setRaw(key, raw);
  };
  for (const key of snapshot.keys()) s.remove(key);
  let written = 0;
  for (const [key, value] of entries) {
    let v = value;
    if (key === 'qn.settings' && isObj(value)) {
      const merged: Record<string, unknown> = { ...value };
      for (const f of DEVICE_FIELDS) {
        if (f in device) merged[f] = device[f];
        else delete merged[f];
      }
      v = merged;
    }
    const raw = STRING_KEYS.has(key) ? String(v) : JSON.stringify(v);
    if (!s.setRaw(key, raw)) {
      rollback();
      return { ok: false, written: 0 };
    }
    written++;
  }
  return { ok: true, written };
}

export interface ImportResult<R> {
  record: R;
  accepted: number;
  skipped: number;
}

/**
 * The settings import: null when the file holds no field of the record; otherwise the
 * normalised merge and how many of the file's fields were kept or skipped.
 */
export function importSettings<R extends object>(current: R, file: unknown, normalize: (v: unknown) => R): ImportResult<R> | null {
  if (!isObj(file)) return null;
  const fields = Object.keys(file).filter((k) => Object.prototype.hasOwnProperty.call(current, k));
  if (fields.length === 0) return null;
  const record = normalize({ ...current, ...file });
  let skipped = 0;
  for (const k of fields) if (JSON.stringify((record as Record<string, unknown>)[k]) !== JSON.stringify(file[k])) skipped++;
  return { record, accepted: fields.length - skipped, skipped };
}
