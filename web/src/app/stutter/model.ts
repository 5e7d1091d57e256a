// Stutter detection and the choice of remedies: the sample window and its
// verdict, the resolution classes, the delivery paths and which remedies
// each allows, and the stored choice. No DOM and no clock of its own.
import type { LocalStore } from '../core/store';
import { heightLabel } from '../playback/caps';

export const WINDOW_SIZE = 24;
export const STALL_SPAN_MS = 8000;
export const DROP_SPAN_MS = 6000;
export const DROP_MIN_FRAMES = 90;
export const DROP_RATIO = 0.12;

export interface StutterSample {
  at: number;
  /** Frame counters of the item (cumulative). */
  total: number;
  dropped: number;
  /** Waits counted so far for the item (cumulative). */
  stalls: number;
  starved: number;
  ok: boolean;
}

export type Verdict = 'drops' | 'stalls' | null;

export class StutterWindow {
  samples: StutterSample[] = [];

  /** Adds a sample; a falling frame total (a new stream) clears the window first. */
  push(s: StutterSample): void {
    const last = this.samples[this.samples.length - 1];
    if (last && s.total < last.total) this.samples = [];
    this.samples.push(s);
    if (this.samples.length > WINDOW_SIZE) this.samples.splice(0, this.samples.length - WINDOW_SIZE);
  }

  clear(): void {
    this.samples = [];
  }

  /** The verdict over the trailing run of ok samples; starved waits count as stalls when asked. */
  verdict(countStarved = false): Verdict {
    const run: StutterSample[] = [];
    for (let i = this.samples.length - 1; i >= 0 && this.samples[i]!.ok; i--) run.unshift(this.samples[i]!);
    if (run.length < 2) return null;
    const newest = run[run.length - 1]!;
    let oldest8: StutterSample | null = null;
    let older6: StutterSample | null = null;
    for (const s of run) {
      const age = newest.at - s.at;
      if (age <= STALL_SPAN_MS && !oldest8) oldest8 = s;
      if (age >= DROP_SPAN_MS) older6 = s;
    }
    if (older6) {
      const frames = newest.total - older6.total;
      if (frames >= DROP_MIN_FRAMES && (newest.dropped - older6.dropped) / frames >= DROP_RATIO) return 'drops';
    }
    const base = oldest8 ?? newest;
    let stalls = newest.stalls - base.stalls;
    if (countStarved) stalls += newest.starved - base.starved;
    return stalls >= 2 ? 'stalls' : null;
  }
}

/** The next lower class below `cls`: the first of 2160, 1440, 1080 under it. */
export function lowerClass(cls: number): number | null {
  for (const c of [2160, 1440, 1080]) if (c < cls) return c;
  return null;
}

/** Every class from below `cls` down to 1080. */
export function lowerClasses(cls: number): number[] {
  return [2160, 1440, 1080].filter((c) => c < cls);
}

export const classLabel = (h: number): string => heightLabel(h);

export type PlayPath = 'web-engine' | 'desktop-file' | 'desktop-grab' | 'desktop-url' | 'hls' | 'hls-native' | 'web-native';

export interface PathFacts {
  engine: boolean;
  desktop: boolean;
  kind: string;
  /** A downloader stream that did not come from a page scan. */
  grab: boolean;
  url?: string;
  hls: boolean;
  m3u8: boolean;
}

export function playPath(f: PathFacts): PlayPath {
  if (f.engine) return 'web-engine';
  if (f.desktop && f.kind === 'path') return 'desktop-file';
  if (f.desktop && f.grab) return 'desktop-grab';
  if (f.desktop && f.kind === 'url' && /^https?:\/\//i.test(f.url ?? '') && !f.hls && !f.m3u8) return 'desktop-url';
  if (f.hls) return 'hls';
  if (f.m3u8) return 'hls-native';
  return 'web-native';
}

export const DESKTOP_PATHS: readonly PlayPath[] = ['desktop-file', 'desktop-grab', 'desktop-url'];

/** Hardware H.264 encoders that make conversion cheap; on Linux the VA-API encoder is one. */
export const HW_H264 = ['h264_nvenc', 'h264_qsv', 'h264_amf', 'h264_mf', 'h264_vaapi'];

/** Whether the conversion limit answered by the native side names a hardware H.264 encoder or any AV1 encoder. */
export function hardwareConversion(limit: { h264: string | null; av1: string | null } | null): boolean {
  if (!limit) return false;
  return (!!limit.h264 && HW_H264.includes(limit.h264)) || !!limit.av1;
}

/** Modes that convert the picture. */
export function isConverting(mode: string): boolean {
  return mode === 'transcode' || mode === 'tonemap' || mode === 'safe' || mode === 'safehdr';
}

export type Measure = 'boost' | 'fullres' | 'fps30';

/** The smoothness measures a path allows, in the order they are tried. */
export function measuresFor(path: PlayPath, converting: boolean, hw: boolean): Measure[] {
  const out: Measure[] = ['boost'];
  if (path === 'desktop-file' && !converting && hw) out.push('fullres');
  if (DESKTOP_PATHS.includes(path) && hw) out.push('fps30');
  return out;
}

export function nextMeasure(path: PlayPath, converting: boolean, hw: boolean, applied: readonly string[]): Measure | null {
  return measuresFor(path, converting, hw).find((m) => !applied.includes(m)) ?? null;
}

/** Whether a lower class is offered on this path. */
export function lowerOffered(path: PlayPath, hlsHasLower: boolean): boolean {
  return DESKTOP_PATHS.includes(path) || path === 'web-engine' || (path === 'hls' && hlsHasLower);
}

/** Whether starved waits count as stalls on this path. */
export function starvedCounts(path: PlayPath, converting: boolean): boolean {
  return path === 'desktop-grab' || ((path === 'desktop-file' || path === 'desktop-url') && converting);
}

export const PREF_KEY = 'qn.stutter.pref';

export interface StutterPref {
  choice: 'lower' | 'keep';
  ua: string;
  at: number;
  prevMaxRes?: string;
}

/** The stored choice, only when this user agent stored it. */
export function readPref(s: LocalStore, ua: string): StutterPref | null {
  const p = s.get<unknown>(PREF_KEY, null) as Partial<StutterPref> | null;
  if (!p || typeof p !== 'object' || p.ua !== ua) return null;
  if (p.choice !== 'lower' && p.choice !== 'keep') return null;
  return {
    choice: p.choice,
    ua: p.ua,
    at: typeof p.at === 'number' ? p.at : 0,
    ...(typeof p.prevMaxRes === 'string' ? { prevMaxRes: p.prevMaxRes } : {}),
  };
}

/** The decision after a stutter verdict. */
export type Reaction =
  | { do: 'lower'; cls: number }
  | { do: 'keep'; measure: Measure }
  | { do: 'ask'; lower: number | null; measure: Measure | null; applied: boolean };

export function react(o: {
  pref: StutterPref | null;
  playingClass: number;
  path: PlayPath;
  converting: boolean;
  hw: boolean;
  hlsHasLower: boolean;
  applied: readonly string[];
}): Reaction {
  const lower = lowerOffered(o.path, o.hlsHasLower) ? lowerClass(o.playingClass) : null;
  const measure = nextMeasure(o.path, o.converting, o.hw, o.applied);
  if (o.pref?.choice === 'lower' && lower) return { do: 'lower', cls: lower };
  if (o.pref?.choice === 'keep' && measure) return { do: 'keep', measure };
  return { do: 'ask', lower, measure, applied: o.applied.length > 0 };
}
