// The numbers of the player's controls: times, steps, speed, volume, frame
// duration, the silence skipper and the break reminder. No DOM here.

export const SPEED_MIN = 0.25;
export const SPEED_MAX = 4;
export const SPEEDS = [0.25, 0.5, 0.75, 1, 1.25, 1.5, 1.75, 2, 2.5, 3, 4] as const;
export const SLEEP_MINUTES = [15, 30, 45, 60, 90, 120] as const;

const finite = (n: number, d = 0): number => (Number.isFinite(n) ? n : d);

/** A speed clamped to 0.25-4 and rounded to 2 decimals. */
export function clampSpeed(v: number): number {
  const c = Math.min(SPEED_MAX, Math.max(SPEED_MIN, finite(v, 1)));
  return Math.round(c * 100) / 100;
}

export function clampVolume(v: number): number {
  return Math.min(1, Math.max(0, finite(v, 0)));
}

/** The volume in percent as shown: the boost counts while the audio graph is active. */
export function volumePercent(v: number, boost: number, graphActive: boolean): number {
  return Math.round(clampVolume(v) * 100 * (graphActive ? Math.max(1, finite(boost, 1)) : 1));
}

/** The target of a relative seek: within 0 and duration - 0.05 (the end only when the duration is known). */
export function stepTarget(now: number, d: number, duration: number): number {
  let t = finite(now) + finite(d);
  if (Number.isFinite(duration) && duration > 0) t = Math.min(t, duration - 0.05);
  return Math.max(0, t);
}

/** Time as m:ss or h:mm:ss (negative times as 0). */
export function formatTime(sec: number): string {
  const s = Math.max(0, Math.floor(finite(sec)));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = s % 60;
  const ss = String(r).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

/** The OSD text of a relative seek: "+5" / "-5" (seconds), or null when the change rounds to 0. */
export function seekChange(from: number, to: number): string | null {
  const d = Math.round(to - from);
  if (d === 0) return null;
  return d > 0 ? `+${d}` : String(d);
}

const NUM = '(\\d+(?:\\.\\d+)?|\\.\\d+)';
const HMS = new RegExp(`^(?:${NUM}\\s*(?:h|시간)\\s*)?(?:${NUM}\\s*(?:min|m|분)\\s*)?(?:${NUM}\\s*(?:sec|s|초)?)?$`);

/**
 * Reads a "go to" answer: base-60 parts with ":" (1:02:03), or hours,
 * minutes and seconds with units (1h2m3s, 1m30s, 90), "," as the decimal
 * mark. Answers seconds, or null when the text is not a time.
 */
export function parseGoTo(text: string): number | null {
  const s = String(text ?? '')
    .trim()
    .toLowerCase()
    .replace(/,/g, '.');
  if (!s) return null;
  let v: number;
  if (s.includes(':')) {
    const parts = s.split(':').map((p) => p.trim());
    if (parts.length > 3) return null;
    v = 0;
    for (const p of parts) {
      if (!/^(?:\d+(?:\.\d+)?|\.\d+)$/.test(p)) return null;
      v = v * 60 + Number(p);
    }
  } else {
    const m = HMS.exec(s.replace(/\s+/g, ' '));
    if (!m || (m[1] === undefined && m[2] === undefined && m[3] === undefined)) return null;
    v = Number(m[1] ?? 0) * 3600 + Number(m[2] ?? 0) * 60 + Number(m[3] ?? 0);
  }
  return Number.isFinite(v) && v >= 0 ? v : null;
}

/** Where "go to" lands: the value, at most half a second before the end when the duration is known. */
export function goToTarget(v: number, duration: number): number {
  if (Number.isFinite(duration) && duration > 0) return Math.max(0, Math.min(v, Math.max(0, duration - 0.5)));
  return Math.max(0, v);
}

/**
 * Intervals between presented frames, the last 40, taken while the rate is
 * near 1; the frame duration is the smallest of them.
 */
export class FrameClock {
  private intervals: number[] = [];
  private last = -1;

  /** A frame was presented at media time `t` while playing at `rate`. */
  presented(t: number, rate: number): void {
    if (!Number.isFinite(t)) return;
    if (this.last >= 0) {
      const d = t - this.last;
      if (d >= 0.004 && d <= 0.6 && Math.abs(rate - 1) <= 0.6) {
        this.intervals.push(d);
        if (this.intervals.length > 40) this.intervals.shift();
      }
    }
    this.last = t;
  }

  /** A jump (seek) breaks the chain of frames. */
  broke(): void {
    this.last = -1;
  }

  reset(): void {
    this.intervals = [];
    this.last = -1;
  }

  get count(): number {
    return this.intervals.length;
  }

  /** Seconds per frame: 1/30 until three intervals are known, never under 1/120. */
  duration(fallbackFps = 0): number {
    if (this.intervals.length < 3) return fallbackFps > 0 && fallbackFps <= 240 ? Math.max(1 / 120, 1 / fallbackFps) : 1 / 30;
    return Math.max(1 / 120, Math.min(...this.intervals));
  }
}

/** The time of the frame `d` frames from `now`, a little inside that frame. */
export function frameTarget(now: number, frame: number, d: number): number {
  const f = frame > 0 && Number.isFinite(frame) ? frame : 1 / 30;
  return Math.max(0, (Math.floor(finite(now) / f + 0.5) + d) * f + 0.02 * f);
}

// ---- skipping silence --------------------------------------------------------

export interface SilenceInput {
  /** The conditions hold: analyser, playing, no in-page engine, no room. */
  active: boolean;
  muted: boolean;
  volume: number;
  /** Boost factor while the audio chain is active, else 1. */
  boost: number;
  /** RMS of the analyser's samples. */
  rms: number;
}

export type SilenceAction = { rate: 'fast'; osd: boolean } | { rate: 'user' } | null;

export const SILENCE_TICK = 0.25;
export const SILENCE_LEVEL = 0.008;
export const SILENCE_AFTER = 0.75;
export const SILENCE_RATE = 2.5;

/** The silence skipper's state: call `tick` every 250 ms. */
export class SilenceMachine {
  silence = 0;
  raised = false;

  tick(i: SilenceInput): SilenceAction {
    if (!i.active) {
      this.silence = 0;
      return this.restore();
    }
    if (i.muted || i.volume < 0.02) {
      this.silence = 0;
      return this.restore();
    }
    const level = i.rms / Math.max(0.02, i.volume * Math.max(1, i.boost));
    if (level < SILENCE_LEVEL) {
      this.silence += SILENCE_TICK;
      if (this.silence >= SILENCE_AFTER) {
        const first = !this.raised;
        this.raised = true;
        return { rate: 'fast', osd: first };
      }
      return null;
    }
    this.silence = 0;
    return this.restore();
  }

  private restore(): SilenceAction {
    if (!this.raised) return null;
    this.raised = false;
    return { rate: 'user' };
  }
}

/** RMS of time-domain samples (floats around 0). */
export function rms(samples: ArrayLike<number>): number {
  if (!samples.length) return 0;
  let s = 0;
  for (let i = 0; i < samples.length; i++) s += samples[i]! * samples[i]!;
  return Math.sqrt(s / samples.length);
}

// ---- break reminder --------------------------------------------------------------

/** Every 15 s: grows while playing, shrinks otherwise; answers true when it is time for a break. */
export class BreakCounter {
  seconds = 0;

  tick(playing: boolean, remindMinutes: number): boolean {
    this.seconds = playing ? this.seconds + 15 : Math.max(0, this.seconds - 15);
    if (remindMinutes > 0 && this.seconds >= remindMinutes * 60) {
      this.seconds = 0;
      return true;
    }
    return false;
  }
}

// ---- menus ----------------------------------------------------------------------

export interface Rect {
  left: number;
  top: number;
  width: number;
  height: number;
}

/**
 * Where a popup of size w x h goes: centred on the anchor, above it when the
 * anchor is in the lower half of the window, else below, 8 px inside the
 * window; centred in the window without an anchor.
 */
export function placeMenu(anchor: Rect | null, w: number, h: number, winW: number, winH: number): { left: number; top: number } {
  const M = 8;
  const clampX = (x: number) => Math.max(M, Math.min(x, winW - w - M));
  const clampY = (y: number) => Math.max(M, Math.min(y, winH - h - M));
  if (!anchor) return { left: clampX((winW - w) / 2), top: clampY((winH - h) / 2) };
  const cx = anchor.left + anchor.width / 2;
  const below = anchor.top + anchor.height / 2 < winH / 2;
  const top = below ? anchor.top + anchor.height + M : anchor.top - h - M;
  return { left: clampX(cx - w / 2), top: clampY(top) };
}

/** The sleep menu's check: the remaining time is within 30 s of n minutes. */
export function sleepChecked(deadline: number, now: number, minutes: number): boolean {
  if (deadline <= 0) return false;
  return Math.abs(deadline - now - minutes * 60000) <= 30000;
}
