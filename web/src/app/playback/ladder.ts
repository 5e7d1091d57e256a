// The error ladder as a plan: given what is known about the failing item, the
// step to take next. The player runs the step and, when it fails, asks again
// from the step after it. Also the pure rules around it: where a seek lands,
// when a stream ended early, when a missing picture counts as a failure.
import { isStreaming, nextRung, nextRungFor, type StreamMode } from './modes';
import type { Platform } from './diagnosis';
import type { ProbeSummary } from './mime';

export interface LadderItem {
  kind: 'file' | 'path' | 'url';
  size: number;
  /** The item came from the downloader (it has a page link). */
  grab: boolean;
  /** Played from a page-scan result, or a link forced through the native conversion. */
  ff: boolean;
  url?: string;
  /** The phone shell's content address. */
  uri?: string;
}

export interface LadderState {
  platform: Platform;
  item: LadderItem;
  mode: StreamMode;
  /** The native probe's needs of a path item. */
  needs?: string;
  /** The current downloader mode was already asked fresh. */
  freshTried: boolean;
  engineRunning: boolean;
  /** The in-page decoder was already tried for this item. */
  decoderTried: boolean;
  /** Skipping a failed downloader result is allowed now. */
  canSkip: boolean;
}

export type LadderStep =
  | { step: 1; do: 'emptyFile' }
  | { step: 2; do: 'grabRetry'; mode: StreamMode; fresh: boolean }
  | { step: 3; do: 'nextRung'; mode: StreamMode }
  | { step: 4; do: 'skip' }
  | { step: 5; do: 'decoder' }
  | { step: 6; do: 'testUri' }
  | { step: 7; do: 'checkLink' }
  | { step: 8; do: 'diagnose' };

function isHttpUrl(u: string | undefined): boolean {
  if (!u) return false;
  try {
    const p = new URL(u).protocol;
    return p === 'http:' || p === 'https:';
  } catch {
    return false;
  }
}

/** The first step at or after `from` that applies. Step 8 always applies. */
export function planLadder(s: LadderState, from = 1): LadderStep {
  const it = s.item;
  const desktop = s.platform === 'desktop';
  const grabItem = it.grab && !it.ff;
  if (from <= 1 && it.kind === 'file' && it.size === 0) return { step: 1, do: 'emptyFile' };
  if (from <= 2 && desktop && grabItem && (s.mode === 'remux' || s.mode === 'transcode' || s.mode === 'safe')) {
    if (!s.freshTried) return { step: 2, do: 'grabRetry', mode: s.mode, fresh: true };
    const n = nextRung(s.mode);
    if (n) return { step: 2, do: 'grabRetry', mode: n, fresh: false };
  }
  if (from <= 3 && s.mode !== 'wasm') {
    const pathItem = it.kind === 'path';
    const linkItem = desktop && it.kind === 'url' && isHttpUrl(it.url) && (!it.grab || it.ff);
    if (pathItem || linkItem) {
      const n = nextRungFor(s.mode, pathItem ? s.needs : undefined);
      if (n) return { step: 3, do: 'nextRung', mode: n };
    }
  }
  if (from <= 4 && it.grab && s.canSkip) return { step: 4, do: 'skip' };
  if (from <= 5 && it.kind === 'file' && !s.engineRunning && !s.decoderTried) return { step: 5, do: 'decoder' };
  if (from <= 6 && s.platform === 'phone' && it.uri) return { step: 6, do: 'testUri' };
  if (from <= 7 && it.kind === 'url') return { step: 7, do: 'checkLink' };
  return { step: 8, do: 'diagnose' };
}

/** Whether a failed downloader result may be skipped: auto-play on and not an install, DRM or second time-out failure. */
export function mayskipGrab(err: string, autoOn: boolean, timeoutsBefore: number): boolean {
  if (!autoOn) return false;
  if (err === 'not-installed' || err.startsWith('install:') || /(?:^|[\s:])drm$/i.test(err)) return false;
  if (err === 'timeout' && timeoutsBefore >= 1) return false;
  return true;
}

/** Skipping: answers whether auto-play must stop (the counter passed min(length - 1, 3)). */
export function skipLimitReached(failures: number, playlistLength: number): boolean {
  return failures > Math.min(playlistLength - 1, 3);
}

// ---- seeking ---------------------------------------------------------------

/**
 * The target of a seek. Clamped to the duration less 0.05 seconds only when the
 * duration is known (live streams and unknown durations keep the target).
 */
export function clampSeek(target: number, duration: number): number {
  let t = Number.isFinite(target) ? target : 0;
  if (Number.isFinite(duration) && duration > 0) t = Math.min(t, duration - 0.05);
  return Math.max(0, t);
}

export type SeekPlan = { how: 'element'; time: number } | { how: 'buffer'; time: number } | { how: 'restream'; start: number };

/**
 * How to reach `target`: a streaming mode of a native stream stays in its
 * stream when the target lies inside the buffered range, else asks for a new
 * stream from the target; otherwise the element seeks itself.
 */
export function planSeek(
  target: number,
  mode: StreamMode,
  nativeStream: boolean,
  offset: number,
  buffered: readonly [number, number][],
): SeekPlan {
  if (mode !== 'wasm' && isStreaming(mode) && nativeStream) {
    const local = target - offset;
    for (const [a, b] of buffered) if (local >= a && local <= b) return { how: 'buffer', time: local };
    return { how: 'restream', start: target };
  }
  return { how: 'element', time: Math.max(0, target - offset) };
}

// ---- early end ---------------------------------------------------------------

export const EARLY_END_MARGIN = 2;
export const EARLY_END_MAX = 3;

/** The stream ended more than 2 seconds before the known duration (streaming modes other than the in-page decoder). */
export function endedEarly(mode: StreamMode, current: number, duration: number): boolean {
  return mode !== 'wasm' && isStreaming(mode) && duration > 0 && current < duration - EARLY_END_MARGIN;
}

export interface EarlyEndStep {
  /** Give up with the network card. */
  giveUp: boolean;
  mode: StreamMode;
  fresh: boolean;
  /** The mode moved up: say so. */
  raised: boolean;
}

/** The n-th (1-based) early end of an item: the stream asked again from the current time. */
export function earlyEndStep(n: number, mode: StreamMode, grab: boolean): EarlyEndStep {
  if (n > EARLY_END_MAX) return { giveUp: true, mode, fresh: false, raised: false };
  let m = mode;
  let raised = false;
  if (n >= 2 && (mode === 'transcode' || mode === 'tonemap')) {
    const up = nextRung(mode);
    if (up) {
      m = up;
      raised = true;
    }
  }
  return { giveUp: false, mode: m, fresh: n >= 2 && grab, raised };
}

// ---- no picture ----------------------------------------------------------------

const PICTURE_LINK_EXT = /\.(mp4|m4v|mkv|mov|webm|avi|ts|m2ts|wmv|flv|mpg|mpeg)$/i;

export interface PictureInput {
  kind: 'file' | 'path' | 'url';
  mode: StreamMode;
  probe?: ProbeSummary;
  url?: string;
  grab: boolean;
  engine: boolean;
  music: boolean;
}

/** Whether the item should show a picture (metadata with width 0 then counts as a failure). */
export function expectsPicture(i: PictureInput): boolean {
  const hasVideo = !!i.probe?.vcodec && i.probe.vcodec !== '';
  if (i.kind === 'file') return hasVideo && !i.probe?.audio;
  if (i.kind === 'path') return i.mode === 'direct' && hasVideo;
  if (i.grab || i.engine || i.music || !i.url) return false;
  let path = i.url;
  try {
    path = new URL(i.url).pathname;
  } catch {
    /* keep the text */
  }
  return PICTURE_LINK_EXT.test(path);
}
