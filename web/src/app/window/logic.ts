// The window modes' rules without the page: the mini window's edge and bar,
// the cinema screen's request counter, monitor rectangles and the panes of the
// wall renderer with the picture geometry each pane draws.

/** The mini window's size in logical pixels. */
export const MINI_WIDTH = 980;
export const MINI_HEIGHT = 88;
/** How long the pointer stays out before the mini window slides behind its edge. */
export const PEEK_DELAY_MS = 700;
/** The mini bar's refresh period. */
export const MINI_TICK_MS = 500;
/** The wait after the native wall spans the monitors, before the page lays itself out. */
export const WALL_SETTLE_MS = 350;

export type Edge = 'left' | 'right' | 'top' | 'none';

/** The "mini-edge" payload ("None", "Some(Left)", …) as the root's `edge` attribute. */
export function edgeFromPayload(payload: unknown): Edge {
  if (typeof payload !== 'string') return 'none';
  let s = payload;
  if (s.startsWith('Some(')) s = s.slice(5);
  if (s.endsWith(')')) s = s.slice(0, -1);
  const e = s.toLowerCase();
  return e === 'left' || e === 'right' || e === 'top' ? e : 'none';
}

/** What the mini bar shows. */
export interface MiniBarView {
  title: string;
  time: string;
  /** 0 to 1. */
  progress: number;
  playing: boolean;
  volume: number;
  opacity: number;
  pin: boolean;
  hide: boolean;
}

export interface MiniBarInput {
  name: string | null;
  now: number;
  duration: number;
  paused: boolean;
  muted: boolean;
  volume: number;
  miniOpacity: number;
  miniOnTop: boolean;
  miniAutoHide: boolean;
}

export function miniBarView(i: MiniBarInput, fallbackTitle: string, fmt: (s: number) => string): MiniBarView {
  const dur = Number.isFinite(i.duration) && i.duration > 0 ? i.duration : 0;
  const now = Number.isFinite(i.now) && i.now > 0 ? i.now : 0;
  return {
    title: i.name || fallbackTitle,
    time: `${fmt(now)} / ${fmt(dur)}`,
    progress: dur > 0 ? Math.min(1, now / dur) : 0,
    playing: !i.paused,
    volume: i.muted ? 0 : i.volume,
    opacity: i.miniOpacity,
    pin: i.miniOnTop,
    hide: i.miniAutoHide,
  };
}

/**
 * Numbers overlapping requests: each takes the next number, and one that is
 * no longer the newest stops at its next await.
 */
export class RequestCounter {
  private n = 0;
  take(): number {
    return ++this.n;
  }
  newest(k: number): boolean {
    return k === this.n;
  }
}

// ---- the cinema screen --------------------------------------------------------------

export type WallMode = 'off' | 'imax' | 'screenx' | 'mirror';
export const WALL_MODES: readonly WallMode[] = ['off', 'imax', 'screenx', 'mirror'];

/** The translation key of a mode's label. */
export const wallLabelKey = (m: WallMode): string => `cin.${m}`;

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}
export interface Monitor extends Rect {
  main: boolean;
}

/** Monitor rectangles in physical pixels → CSS pixels (the ratio taken as 1 when unknown). */
export function cssMonitors(list: readonly (Rect & { main: boolean })[], dpr: number): Monitor[] {
  const r = Number.isFinite(dpr) && dpr > 0 ? dpr : 1;
  return list.map((m) => ({ x: m.x / r, y: m.y / r, w: m.w / r, h: m.h / r, main: m.main }));
}

/** The monitor marked main, else the first. */
export function mainMonitor<T extends { main: boolean }>(list: readonly T[]): T | undefined {
  return list.find((m) => m.main) ?? list[0];
}

export type PaneKind = 'slice' | 'full' | 'glow' | 'edge';
export type Side = 'left' | 'right' | 'top' | 'bottom';

export interface PanePlan {
  kind: PaneKind;
  side?: Side;
  /** Where the pane sits, in CSS pixels. */
  rect: Rect;
  /** The canvas bitmap's size. */
  bw: number;
  bh: number;
}

/** Where a monitor lies relative to the main one, from their centres. */
export function sideOf(m: Rect, main: Rect): Side {
  const dx = m.x + m.w / 2 - (main.x + main.w / 2);
  const dy = m.y + m.h / 2 - (main.y + main.h / 2);
  if (Math.abs(dx) >= Math.abs(dy)) return dx < 0 ? 'left' : 'right';
  return dy < 0 ? 'top' : 'bottom';
}

export function bitmapSize(size: number, dpr: number, scale: number): number {
  const r = Number.isFinite(dpr) && dpr > 0 ? dpr : 1;
  return Math.max(2, Math.round(size * Math.min(2, r) * scale));
}

/** The panes of a mode over the monitors (CSS pixels). */
export function planPanes(mode: WallMode, monitors: readonly Monitor[], dpr: number): PanePlan[] {
  if (mode === 'off' || !monitors.length) return [];
  const pane = (kind: PaneKind, rect: Rect, scale: number, side?: Side): PanePlan => ({
    kind,
    ...(side ? { side } : {}),
    rect: { x: rect.x, y: rect.y, w: rect.w, h: rect.h },
    bw: bitmapSize(rect.w, dpr, scale),
    bh: bitmapSize(rect.h, dpr, scale),
  });
  const main = mainMonitor(monitors)!;
  if (monitors.length === 1) return mode === 'screenx' ? [pane('glow', main, 0.2)] : [];
  if (mode === 'imax') return monitors.map((m) => pane('slice', m, 1));
  const out: PanePlan[] = [];
  for (const m of monitors) {
    if (m === main) continue;
    out.push(mode === 'screenx' ? pane('edge', m, 0.25, sideOf(m, main)) : pane('full', m, 1));
  }
  return out;
}

/** The bounding rectangle of the panes. */
export function unionRect(rects: readonly Rect[]): Rect {
  if (!rects.length) return { x: 0, y: 0, w: 0, h: 0 };
  const x = Math.min(...rects.map((r) => r.x));
  const y = Math.min(...rects.map((r) => r.y));
  const right = Math.max(...rects.map((r) => r.x + r.w));
  const bottom = Math.max(...rects.map((r) => r.y + r.h));
  return { x, y, w: right - x, h: bottom - y };
}

/** A picture of vw × vh fitted to cover (or be contained in) a box, centred: where it lands. */
export function fit(vw: number, vh: number, box: Rect, how: 'cover' | 'contain'): Rect {
  const s = how === 'cover' ? Math.max(box.w / vw, box.h / vh) : Math.min(box.w / vw, box.h / vh);
  const w = vw * s;
  const h = vh * s;
  return { x: box.x + (box.w - w) / 2, y: box.y + (box.h - h) / 2, w, h };
}

/** The part of the video (in video pixels) that falls on `pane` when the video covers `union`. */
export function sliceSource(vw: number, vh: number, union: Rect, pane: Rect): Rect {
  const p = fit(vw, vh, union, 'cover');
  const s = p.w / vw;
  return { x: (pane.x - p.x) / s, y: (pane.y - p.y) / s, w: pane.w / s, h: pane.h / s };
}

/** The edge strip of a side pane: 14 % of the video on the side facing that monitor, and its mirroring. */
export function edgeSource(vw: number, vh: number, side: Side): { src: Rect; flipX: boolean; flipY: boolean } {
  const sw = vw * 0.14;
  const sh = vh * 0.14;
  switch (side) {
    case 'left':
      return { src: { x: 0, y: 0, w: sw, h: vh }, flipX: true, flipY: false };
    case 'right':
      return { src: { x: vw - sw, y: 0, w: sw, h: vh }, flipX: true, flipY: false };
    case 'top':
      return { src: { x: 0, y: 0, w: vw, h: sh }, flipX: false, flipY: true };
    case 'bottom':
      return { src: { x: 0, y: vh - sh, w: vw, h: sh }, flipX: false, flipY: true };
  }
}

/** The edge pane's shading: from transparent at the edge next to the main monitor to dark at the far edge (bitmap coordinates). */
export function edgeGradient(side: Side, w: number, h: number): [x0: number, y0: number, x1: number, y1: number] {
  switch (side) {
    case 'left':
      return [w, 0, 0, 0];
    case 'right':
      return [0, 0, w, 0];
    case 'top':
      return [0, h, 0, 0];
    case 'bottom':
      return [0, 0, 0, h];
  }
}

export const GLOW_FILTER = 'blur(18px) brightness(0.6) saturate(1.3)';
export const EDGE_FILTER = 'blur(14px) brightness(0.72) saturate(1.25)';
export const EDGE_SHADE = 'rgba(0,0,0,0.75)';

/** Whether a frame is drawn now. */
export function drawDue(a: {
  videoWidth: number;
  videoHeight: number;
  readyState: number;
  paused: boolean;
  /** All panes are "edge" or "glow" (the soft ones). */
  softOnly: boolean;
  sinceLastMs: number;
}): boolean {
  if (!a.videoWidth || !a.videoHeight || a.readyState < 2) return false;
  if (a.softOnly && a.sinceLastMs < 40) return false;
  if (a.paused && a.sinceLastMs < 250) return false;
  return true;
}
