// The broadcast studio's layout rules: rectangles as fractions of the canvas,
// default places of new layers, hit tests and handles, dragging with snapping
// and aspect lock, text fitting with CJK-aware wrapping, ids and the sound
// rules. No DOM here: the mixer and the dialog call these.

export const MAX_SCENES = 8;
export const MAX_LAYERS = 12;
export const SCENE_NAME_MAX = 30;
export const MIN_SIDE = 0.06;
export const SNAP = 0.012;
export const HANDLE_PX = 14;

export type LayerKind = 'screen' | 'camera' | 'video' | 'image' | 'text';
export type SourceKind = LayerKind | 'music' | 'mic';
export type Fit = 'cover' | 'contain';
export type Handle = 'nw' | 'ne' | 'sw' | 'se' | 'move';

export interface Rect {
  x: number;
  y: number;
  w: number;
  h: number;
}

export interface LayerBox extends Rect {
  id: string;
  visible: boolean;
}

const clamp = (v: number, lo: number, hi: number): number => Math.min(hi, Math.max(lo, v));
const num = (v: unknown, d: number): number => (typeof v === 'number' && Number.isFinite(v) ? v : d);

/** A rectangle made whole and kept on the canvas. */
export function normRect(r: Partial<Rect>): Rect {
  const w = clamp(num(r.w, 0.5), MIN_SIDE, 1);
  const h = clamp(num(r.h, 0.5), MIN_SIDE, 1);
  return { x: clamp(num(r.x, 0), 0, 1 - w), y: clamp(num(r.y, 0), 0, 1 - h), w, h };
}

/**
 * Where a new layer goes: `index` is how many layers of that kind the scene holds already.
 * An image is sized to its picture (`picAspect` = width / height) when known.
 */
export function defaultRect(kind: LayerKind, index: number, canvasAspect = 16 / 9, picAspect?: number): Rect {
  const n = (index % 4) * 0.03;
  switch (kind) {
    case 'camera':
      return normRect({ x: 0.72 - n, y: 0.68 - n, w: 0.26, h: 0.3 });
    case 'image': {
      if (picAspect && picAspect > 0 && Number.isFinite(picAspect)) {
        const r = picAspect / canvasAspect;
        const h = Math.min(0.6, 0.45 / r);
        const w = h * r;
        return normRect({ x: (1 - w) / 2, y: (1 - h) / 2, w, h });
      }
      return normRect({ x: 0.3 + n, y: 0.25 + n, w: 0.4, h: 0.5 });
    }
    case 'text':
      return normRect({ x: 0.05, y: 0.8 - 3 * n, w: 0.9, h: 0.14 });
    default:
      return index === 0 ? { x: 0, y: 0, w: 1, h: 1 } : normRect({ x: 0.1 + n, y: 0.1 + n, w: 0.6, h: 0.6 });
  }
}

/** The frontmost visible layer holding the point (fractions), or null. */
export function hitTest<L extends LayerBox>(layers: readonly L[], px: number, py: number): L | null {
  for (let i = layers.length - 1; i >= 0; i--) {
    const l = layers[i]!;
    if (l.visible && px >= l.x && px <= l.x + l.w && py >= l.y && py <= l.y + l.h) return l;
  }
  return null;
}

/** The handle of the selected rectangle under the point; `tolX`/`tolY` are the tolerance as fractions. */
export function handleAt(r: Rect, px: number, py: number, tolX: number, tolY: number): Handle | null {
  const near = (a: number, b: number, tol: number): boolean => Math.abs(a - b) <= tol;
  const left = near(px, r.x, tolX);
  const right = near(px, r.x + r.w, tolX);
  const top = near(py, r.y, tolY);
  const bottom = near(py, r.y + r.h, tolY);
  if (top && left) return 'nw';
  if (top && right) return 'ne';
  if (bottom && left) return 'sw';
  if (bottom && right) return 'se';
  if (px >= r.x && px <= r.x + r.w && py >= r.y && py <= r.y + r.h) return 'move';
  return null;
}

function snapPos(v: number, size: number): number {
  for (const t of [0, 1 - size, (1 - size) / 2]) if (Math.abs(v - t) < SNAP) return t;
  return v;
}

/** Moving: the travel added, each side snapped to the edges or the centre. */
export function dragMove(start: Rect, dx: number, dy: number): Rect {
  return normRect({ ...start, x: snapPos(start.x + dx, start.w), y: snapPos(start.y + dy, start.h) });
}

function snapEdge(v: number): number {
  if (Math.abs(v) < SNAP) return 0;
  if (Math.abs(v - 1) < SNAP) return 1;
  return clamp(v, 0, 1);
}

/**
 * Resizing by a corner: the opposite corner stays; the moving edge snaps to the canvas edges.
 * With `keepAspect` the starting shape is kept (the side that is too long is shortened, the
 * smallest size is kept in ratio, and the result scaled down to fit from the fixed corner).
 */
export function dragResize(start: Rect, handle: Exclude<Handle, 'move'>, dx: number, dy: number, keepAspect: boolean): Rect {
  const east = handle === 'ne' || handle === 'se';
  const south = handle === 'sw' || handle === 'se';
  const fx = east ? start.x : start.x + start.w;
  const fy = south ? start.y : start.y + start.h;
  const mx = snapEdge((east ? start.x + start.w : start.x) + dx);
  const my = snapEdge((south ? start.y + start.h : start.y) + dy);
  let w = Math.max(MIN_SIDE, east ? mx - fx : fx - mx);
  let h = Math.max(MIN_SIDE, south ? my - fy : fy - my);
  const roomW = east ? 1 - fx : fx;
  const roomH = south ? 1 - fy : fy;
  if (keepAspect && start.w > 0 && start.h > 0) {
    const ratio = start.w / start.h;
    if (w / h > ratio) w = h * ratio;
    else h = w / ratio;
    const up = Math.max(1, MIN_SIDE / w, MIN_SIDE / h);
    w *= up;
    h *= up;
    const down = Math.min(1, roomW / w, roomH / h);
    w *= down;
    h *= down;
  } else {
    w = Math.min(w, roomW);
    h = Math.min(h, roomH);
  }
  return normRect({ x: east ? fx : fx - w, y: south ? fy : fy - h, w, h });
}

// ---- text ----------------------------------------------------------------------------------------

const CJK = '\u3000-\u9fff\uac00-\ud7af\uff00-\uffef';
const TOKENS = new RegExp(`\\n|[^\\s${CJK}]+[^\\S\\n]*|[${CJK}]|[^\\S\\n]+`, 'g');

/** Text measure: the width of `text` at the current font. */
export type Measure = (text: string) => number;

export interface Wrapped {
  lines: string[];
  /** Some text did not fit into the lines allowed. */
  cut: boolean;
}

/** Breaks a piece that is too long for a line between characters. */
function breakChars(piece: string, width: number, measure: Measure): string[] {
  const out: string[] = [];
  let cur = '';
  for (const ch of piece) {
    if (cur && measure(cur + ch) > width) {
      out.push(cur);
      cur = ch;
    } else cur += ch;
  }
  if (cur) out.push(cur);
  return out;
}

/**
 * Wraps text into at most `maxLines` lines of `width`: breaks fall between runs of non-CJK
 * characters (with their trailing blanks), single CJK and full-width characters, and blank runs;
 * a piece longer than a line is broken between characters; text left over shortens the last
 * line until it fits with "…".
 */
export function wrapText(text: string, width: number, measure: Measure, maxLines = 8): Wrapped {
  const lines: string[] = [];
  let cur = '';
  let cut = false;
  const push = (): boolean => {
    lines.push(cur.trimEnd());
    cur = '';
    return lines.length < maxLines;
  };
  const tokens = text.match(TOKENS) ?? [];
  outer: for (let i = 0; i < tokens.length; i++) {
    const tok = tokens[i]!;
    if (tok === '\n') {
      if (!push()) {
        cut = i < tokens.length - 1;
        break;
      }
      continue;
    }
    if (!cur && !tok.trim()) continue;
    if (measure((cur + tok).trimEnd()) <= width) {
      cur += tok;
      continue;
    }
    if (cur && !push()) {
      cut = true;
      break;
    }
    if (!tok.trim()) continue;
    if (measure(tok.trimEnd()) <= width) {
      cur = tok;
      continue;
    }
    const parts = breakChars(tok.trimEnd(), width, measure);
    for (let k = 0; k < parts.length; k++) {
      cur = parts[k]!;
      if (k < parts.length - 1 && !push()) {
        cut = true;
        break outer;
      }
    }
    if (tok !== tok.trimEnd()) cur += ' ';
  }
  if (!cut && cur.trim()) {
    if (lines.length < maxLines) lines.push(cur.trimEnd());
    else cut = true;
  }
  if (cut && lines.length) {
    let last = lines[lines.length - 1]!;
    while (last && measure(last + '…') > width) last = [...last].slice(0, -1).join('');
    lines[lines.length - 1] = last.trimEnd() + '…';
  }
  return { lines, cut };
}

export interface FittedText {
  size: number;
  lines: string[];
  pad: number;
}

/**
 * Fits text into a box of `w` × `h` pixels: padding min(w, h) × 0.08; the size starts at
 * (h − 2p) / 1.25 (not below 10) and shrinks by 0.85 (not below 10), up to 12 times, until
 * the wrapped lines fit. `measure(text, size)` measures at a font size.
 */
export function fitText(text: string, w: number, h: number, measure: (text: string, size: number) => number): FittedText {
  const pad = Math.min(w, h) * 0.08;
  let size = Math.max(10, (h - 2 * pad) / 1.25);
  let lines: string[] = [];
  for (let i = 0; i < 12; i++) {
    const s = size;
    lines = wrapText(text, w - 2 * pad, (t) => measure(t, s)).lines;
    if (lines.length * size * 1.25 <= h - 2 * pad + 1 || size <= 10) break;
    size = Math.max(10, size * 0.85);
  }
  return { size, lines, pad };
}

// ---- ids, names, sound ------------------------------------------------------------------------

let counter = 0;
/** An id: the prefix ("s" scene, "l" layer, "m" source), the time and a counter in base 36. */
export function makeId(prefix: 's' | 'l' | 'm', now = Date.now()): string {
  counter = (counter + 1) % 1_679_616;
  return prefix + now.toString(36) + counter.toString(36);
}

/** A source's gain: 0 when muted or not in the active scene, else its volume (0 to 1.5). */
export function gainOf(kind: SourceKind, vol: number, muted: boolean, inActiveScene: boolean): number {
  if (muted) return 0;
  if (!inActiveScene && kind !== 'music' && kind !== 'mic') return 0;
  return clamp(num(vol, 1), 0, 1.5);
}

/** The meter: the largest deviation of the analyser's time-domain bytes from 128, over 100 (at most 1). */
export function meterLevel(bytes: ArrayLike<number>): number {
  let peak = 0;
  for (let i = 0; i < bytes.length; i++) peak = Math.max(peak, Math.abs(bytes[i]! - 128));
  return Math.min(1, peak / 100);
}

/** Minutes and seconds, two digits each; the hours in front from one hour on. */
export function clock(seconds: number): string {
  const s = Math.max(0, Math.floor(num(seconds, 0)));
  const two = (n: number): string => String(n).padStart(2, '0');
  const hh = Math.floor(s / 3600);
  const mm = Math.floor((s % 3600) / 60);
  return (hh ? `${hh}:` : '') + `${two(mm)}:${two(s % 60)}`;
}

/** "broadcast-YYYYMMDD-HHMM" in local time. */
export function recordingName(d: Date): string {
  const two = (n: number): string => String(n).padStart(2, '0');
  return `broadcast-${d.getFullYear()}${two(d.getMonth() + 1)}${two(d.getDate())}-${two(d.getHours())}${two(d.getMinutes())}`;
}
