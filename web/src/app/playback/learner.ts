// What worked before: the learned start rung per kind of file (qn.rung) and
// the crowd's success counts per video codec (qn.paths).
import type { LocalStore } from '../core/store';
import { LADDER, isRung, rungIndex, type Rung, type StreamMode } from './modes';
import type { ProbeSummary } from './mime';

export const RUNG_KEY = 'qn.rung';
export const PATHS_KEY = 'qn.paths';
export const RUNG_CAP = 200;
export const CROWD_MAX_AGE_MS = 86_400_000;
export const CROWD_MIN_SUCCESSES = 20;
export const CROWD_CODECS = 'hevc,h264,av1,vp9,vp8,mpeg2video,mpeg4,vc1,wmv3,msmpeg4v3,prores,dnxhd,theora,mjpeg';

const part = (s: string | undefined): string => {
  const v = typeof s === 'string' ? s.toLowerCase().slice(0, 16) : '';
  return v === '' ? '?' : v;
};

/** "container/vcodec/acodec", each lower-cased and cut to 16 characters, "?" when missing. */
export function kindKey(p: ProbeSummary | undefined): string {
  return `${part(p?.container)}/${part(p?.vcodec)}/${part(p?.acodec)}`;
}

const KIND_KEY_RE = /^[^/]{1,16}\/[^/]{1,16}\/[^/]{1,16}$/;

/** The learned rungs as stored, every entry checked, at most the newest 200, oldest first. */
export function readRungs(s: LocalStore): [string, Rung][] {
  const raw = s.get<unknown>(RUNG_KEY, null);
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return [];
  const out: [string, Rung][] = [];
  for (const [k, v] of Object.entries(raw as Record<string, unknown>)) {
    if (KIND_KEY_RE.test(k) && isRung(v)) out.push([k, v]);
  }
  return out.length > RUNG_CAP ? out.slice(out.length - RUNG_CAP) : out;
}

export function learnedRung(s: LocalStore, key: string): Rung | null {
  for (const [k, v] of readRungs(s)) if (k === key) return v;
  return null;
}

/** Remembers the mode that played for a kind; modes off the ladder are not kept. */
export function recordRung(s: LocalStore, key: string, mode: StreamMode): void {
  if (!isRung(mode) || !KIND_KEY_RE.test(key)) return;
  const list = readRungs(s).filter(([k]) => k !== key);
  list.push([key, mode]);
  const kept = list.length > RUNG_CAP ? list.slice(list.length - RUNG_CAP) : list;
  const obj: Record<string, Rung> = {};
  for (const [k, v] of kept) obj[k] = v;
  s.set(RUNG_KEY, obj);
}

export type CrowdCounts = Record<Rung, number>;
export interface CrowdRecord {
  at: number;
  m: Record<string, CrowdCounts>;
}

const CODEC_RE = /^[a-z0-9][a-z0-9_]{0,31}$/;
const MAX_CODECS = 64;

function count(v: unknown): number | null {
  if (v === undefined || v === null) return 0;
  if (typeof v !== 'number' || !Number.isFinite(v) || v < 0) return null;
  return Math.min(Math.floor(v), 1e12);
}

/**
 * The crowd's answer reduced to what the player uses: codec names of the
 * expected form mapping to objects of non-negative counts. Anything else is
 * dropped; an answer that is not an object gives null.
 */
export function validateCrowd(answer: unknown): Record<string, CrowdCounts> | null {
  if (!answer || typeof answer !== 'object' || Array.isArray(answer)) return null;
  const out: Record<string, CrowdCounts> = Object.create(null) as Record<string, CrowdCounts>;
  let n = 0;
  for (const [codec, v] of Object.entries(answer as Record<string, unknown>)) {
    if (n >= MAX_CODECS) break;
    if (!CODEC_RE.test(codec) || !v || typeof v !== 'object' || Array.isArray(v)) continue;
    const o = v as Record<string, unknown>;
    const c = {} as CrowdCounts;
    let ok = true;
    for (const r of LADDER) {
      const x = count(o[r]);
      if (x === null) {
        ok = false;
        break;
      }
      c[r] = x;
    }
    if (!ok) continue;
    out[codec] = c;
    n++;
  }
  return out;
}

export function readCrowd(s: LocalStore): CrowdRecord | null {
  const raw = s.get<unknown>(PATHS_KEY, null);
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const at = (raw as { at?: unknown }).at;
  if (typeof at !== 'number' || !Number.isFinite(at) || at < 0) return null;
  const m = validateCrowd((raw as { m?: unknown }).m);
  return m ? { at, m } : null;
}

export function crowdIsStale(rec: CrowdRecord | null, now: number): boolean {
  return !rec || now - rec.at > CROWD_MAX_AGE_MS || rec.at > now;
}

/** Stores a fetched answer after checking its shape; answers whether it was good. */
export function storeCrowd(s: LocalStore, answer: unknown, now: number): boolean {
  const m = validateCrowd(answer);
  if (!m) return false;
  s.set(PATHS_KEY, { at: now, m });
  return true;
}

/** The crowd's median rung: where the running total first reaches half of all successes. */
export function crowdMedian(c: CrowdCounts | undefined): Rung | null {
  if (!c) return null;
  const total = LADDER.reduce((a, r) => a + c[r], 0);
  if (total < CROWD_MIN_SUCCESSES) return null;
  let run = 0;
  for (const r of LADDER) {
    run += c[r];
    if (run * 2 >= total) return r;
  }
  return null;
}

/** The mode a local file starts in, from the probe's mode, the learned rung and the crowd counts. */
export function startRung(start: StreamMode, learned: Rung | null, crowd: CrowdCounts | undefined): StreamMode {
  const si = rungIndex(start);
  if (si < 0) return start;
  if (learned) return rungIndex(learned) > si ? learned : start;
  const med = crowdMedian(crowd);
  if (med && rungIndex(med) > si) return med;
  return start;
}
