// Auto-sync: fitting subtitle timing to the speech found in the sound's levels
// (ten per second). Scores come from prefix sums over the speech mask, so each
// candidate costs one subtraction per cue. Pure logic: no page access.

export interface TimedCue {
  start: number;
  end: number;
}
export interface SyncFit {
  /** Seconds, rounded to 0.1. */
  offset: number;
  scale: number;
  /** Share of subtitle time over speech before and after the fit. */
  before: number;
  after: number;
}

/** Scales tried, in order: 1, then the common frame-rate mismatches. */
export const SYNC_SCALES = [1, 25 / 23.976, 0.95904, 24 / 23.976, 0.999, 25 / 24, 0.96] as const;
export const MAX_SHIFT = 1200;
const FILL_GAP = 3;

/** Levels (ten per second) from decoded sound: first two channels averaged, RMS per block. */
export function levelsFromPcm(channels: readonly Float32Array[], rate: number): Float32Array {
  const a = channels[0];
  if (!a || !a.length) return new Float32Array(0);
  const b = channels[1];
  const block = Math.max(1, Math.round(rate / 10));
  const n = Math.ceil(a.length / block);
  const out = new Float32Array(n);
  for (let k = 0; k < n; k++) {
    const from = k * block;
    const to = Math.min(a.length, from + block);
    let sum = 0;
    for (let i = from; i < to; i++) {
      const v = b ? (a[i]! + (b[i] ?? 0)) / 2 : a[i]!;
      sum += v * v;
    }
    out[k] = Math.sqrt(sum / (to - from));
  }
  return out;
}

/** 1 where the level is speech, with gaps of at most 0.3 s between speech filled. */
export function speechMask(levels: ArrayLike<number>): Uint8Array {
  const n = levels.length;
  const mask = new Uint8Array(n);
  if (!n) return mask;
  const sorted = Float64Array.from(levels as ArrayLike<number>).sort();
  const p15 = sorted[Math.floor(n * 0.15)]!;
  const p90 = sorted[Math.floor(n * 0.9)]!;
  const threshold = Math.max(2.5 * p15, p15 + 0.18 * (p90 - p15), 0.004);
  let last = -1;
  for (let i = 0; i < n; i++) {
    if (levels[i]! > threshold) {
      if (last >= 0 && i - last > 1 && i - last <= FILL_GAP) mask.fill(1, last + 1, i);
      mask[i] = 1;
      last = i;
    }
  }
  return mask;
}

/** The cues that count for the fit (with the delay added; 0 < length < 30 s; at most 1,000). */
export function fitCues(cues: readonly TimedCue[], delay: number): TimedCue[] {
  const all = cues.map((c) => ({ start: c.start + delay, end: c.end + delay })).filter((c) => c.end - c.start > 0 && c.end - c.start < 30);
  if (all.length <= 1000) return all;
  return Array.from({ length: 1000 }, (_, i) => all[Math.floor((i * all.length) / 1000)]!);
}

/** Best (scale, shift) for the cues over the levels. */
export function fitSync(levels: ArrayLike<number>, cues: readonly TimedCue[], delay: number): SyncFit {
  const mask = speechMask(levels);
  const n = mask.length;
  const used = fitCues(cues, delay);
  let total = 0;
  let first = 0;
  let last = 0;
  for (const c of used) {
    total += Math.max(1, Math.round((c.end - c.start) * 10));
    first = Math.min(first, Math.round(c.start * 1.1 * 10));
    last = Math.max(last, Math.round(c.end * 1.1 * 10) + 1);
  }
  // The prefix sums laid out with room on both sides for every window at every shift, so a
  // window's count is one subtraction without clamping.
  const base = MAX_SHIFT - first + 1;
  const size = base + Math.max(n, last) + MAX_SHIFT + 2;
  const prefix = new Int32Array(size + 1);
  for (let k = 1; k <= size; k++) {
    const i = k - 1 - base;
    prefix[k] = prefix[k - 1]! + (i >= 0 && i < n ? mask[i]! : 0);
  }
  const from = new Int32Array(used.length);
  const to = new Int32Array(used.length);
  const score = (shift: number): number => {
    let s = 0;
    for (let i = 0; i < from.length; i++) s += prefix[to[i]! + shift]! - prefix[from[i]! + shift]!;
    return s;
  };
  const windows = (scale: number): void => {
    used.forEach((c, i) => {
      from[i] = Math.round(c.start * scale * 10) + base;
      to[i] = from[i]! + Math.max(1, Math.round((c.end - c.start) * scale * 10));
    });
  };
  windows(1);
  const before = score(0);
  let best = -1;
  let bestScale = 1;
  let bestShift = 0;
  for (const scale of SYNC_SCALES) {
    windows(scale);
    for (let shift = -MAX_SHIFT; shift <= MAX_SHIFT; shift++) {
      const s = score(shift);
      if (s > best || (s === best && scale === 1 && bestScale === 1 && Math.abs(shift) < Math.abs(bestShift))) {
        best = s;
        bestScale = scale;
        bestShift = shift;
      }
    }
  }
  const share = (v: number): number => (total ? v / total : 0);
  return { offset: Math.round(bestShift) / 10, scale: bestScale, before: share(before), after: share(Math.max(best, 0)) };
}

export type SyncVerdict = 'no-speech' | 'in-sync' | 'apply';

/** What a fit means: no speech, already in sync, or a move to apply. */
export function syncVerdict(fit: SyncFit): SyncVerdict {
  if (fit.after < 0.05) return 'no-speech';
  if (fit.after >= 0.45 && fit.after - fit.before >= 0.08 && (Math.abs(fit.offset) >= 0.3 || fit.scale !== 1)) return 'apply';
  return 'in-sync';
}

/** The delay after a scale-1 fit. */
export function shiftedDelay(delay: number, offset: number): number {
  return Math.round((delay + offset) * 10) / 10;
}

/** Cue times rewritten for a scaled fit (the old delay folded in; the new delay is 0). */
export function rescaleCues<C extends TimedCue>(cues: readonly C[], delay: number, fit: SyncFit): C[] {
  const f = (t: number): number => Math.max(0, (t + delay) * fit.scale + fit.offset);
  return cues.map((c) => ({ ...c, start: f(c.start), end: f(c.end) }));
}

/** The offset as shown: "+" for positive values. */
export function signedOffset(offset: number): string {
  return (offset > 0 ? '+' : '') + String(offset);
}

/** The naive fit: every candidate walks every sample of every cue (the benchmark's peer). */
export function fitSyncNaive(levels: ArrayLike<number>, cues: readonly TimedCue[], delay: number): SyncFit {
  const mask = speechMask(levels);
  const n = mask.length;
  const used = fitCues(cues, delay);
  let total = 0;
  for (const c of used) total += Math.max(1, Math.round((c.end - c.start) * 10));
  const score = (scale: number, shift: number): number => {
    let s = 0;
    for (const c of used) {
      const lo = Math.round(c.start * scale * 10) + shift;
      const hi = lo + Math.max(1, Math.round((c.end - c.start) * scale * 10));
      for (let i = Math.max(0, lo); i < Math.min(n, hi); i++) s += mask[i]!;
    }
    return s;
  };
  const before = score(1, 0);
  let best = -1;
  let bestScale = 1;
  let bestShift = 0;
  for (const scale of SYNC_SCALES) {
    for (let shift = -MAX_SHIFT; shift <= MAX_SHIFT; shift++) {
      const s = score(scale, shift);
      if (s > best || (s === best && scale === 1 && bestScale === 1 && Math.abs(shift) < Math.abs(bestShift))) {
        best = s;
        bestScale = scale;
        bestShift = shift;
      }
    }
  }
  const share = (v: number): number => (total ? v / total : 0);
  return { offset: Math.round(bestShift) / 10, scale: bestScale, before: share(before), after: share(Math.max(best, 0)) };
}
