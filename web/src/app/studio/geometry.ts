// The studio recorder's rules without the DOM: its options, the canvas size,
// where everything goes on the picture, the microphone level and the
// character's motion, the recording's type, bit rates and file name.

export type Corner = 'br' | 'bl' | 'tr' | 'tl';

export interface StudioOptions {
  source: 'player' | 'screen';
  cam: boolean;
  avatar: 'cam' | 'char' | 'both';
  mic: boolean;
  videoAudio: boolean;
  burnSubs: boolean;
  filters: boolean;
  corner: Corner;
  camSize: 16 | 24 | 32 | 42;
  camShape: 'circle' | 'rounded';
  height: 1080 | 720 | 480 | 360;
  range: 'here' | 'all' | 'ab';
  fps: number;
  layout: 'overlay' | 'side';
  greenScreen: boolean;
  countdown: boolean;
  format: 'webm' | 'mp4';
  caption: string;
  watermark: boolean;
}

export const STUDIO_KEY = 'qn.studio';
export const CHARS_KEY = 'qn.chars';
export const LOGO_KEY = 'qn.logo';
export const CAPTION_MAX = 80;

export const STUDIO_DEFAULTS: StudioOptions = {
  source: 'player',
  cam: true,
  avatar: 'cam',
  mic: true,
  videoAudio: true,
  burnSubs: true,
  filters: true,
  corner: 'br',
  camSize: 24,
  camShape: 'circle',
  height: 1080,
  range: 'here',
  fps: 30,
  layout: 'overlay',
  greenScreen: false,
  countdown: true,
  format: 'webm',
  caption: '',
  watermark: false,
};

const CHOICES: { [K in keyof StudioOptions]?: readonly unknown[] } = {
  source: ['player', 'screen'],
  avatar: ['cam', 'char', 'both'],
  corner: ['br', 'bl', 'tr', 'tl'],
  camSize: [16, 24, 32, 42],
  camShape: ['circle', 'rounded'],
  height: [1080, 720, 480, 360],
  range: ['here', 'all', 'ab'],
  layout: ['overlay', 'side'],
  format: ['webm', 'mp4'],
};

/** Stored options merged over the defaults; a field of the wrong kind keeps its default. */
export function mergeOptions(stored: unknown): StudioOptions {
  const out: StudioOptions = { ...STUDIO_DEFAULTS };
  if (!stored || typeof stored !== 'object') return out;
  const s = stored as Record<string, unknown>;
  for (const k of Object.keys(STUDIO_DEFAULTS) as (keyof StudioOptions)[]) {
    const v = s[k];
    const def = STUDIO_DEFAULTS[k];
    const list = CHOICES[k];
    if (list ? list.includes(v) : typeof v === typeof def) (out as unknown as Record<string, unknown>)[k] = v;
  }
  if (!(out.fps > 0 && out.fps <= 60)) out.fps = STUDIO_DEFAULTS.fps;
  out.caption = out.caption.slice(0, CAPTION_MAX);
  return out;
}

export interface Size {
  width: number;
  height: number;
}

/** The recording's size: the source's height at most the chosen height (720 for sources under 360), even width. */
export function canvasSize(source: Size | null, chosen: number, side: boolean): Size {
  const src = source && source.width > 0 && source.height > 0 ? source : { width: 1280, height: 720 };
  const frameW = side ? Math.round((src.height * 16) / 9) : src.width;
  const c = Math.min(chosen, src.height >= 360 ? src.height : 720);
  return { width: Math.round((c * frameW) / src.height / 2) * 2, height: c };
}

export interface Box {
  x: number;
  y: number;
  w: number;
  h: number;
}

/** The main picture's box: the left 70 % in side layout (with a source and the user shown), else all. */
export function mainBox(W: number, H: number, side: boolean): Box {
  return side ? { x: 0.02 * W, y: 0.04 * H, w: 0.7 * W, h: 0.92 * H } : { x: 0, y: 0, w: W, h: H };
}

/** A picture of iw x ih fitted inside a box, centred. */
export function fit(box: Box, iw: number, ih: number): Box {
  const k = Math.min(box.w / iw, box.h / ih);
  const w = iw * k;
  const h = ih * k;
  return { x: box.x + (box.w - w) / 2, y: box.y + (box.h - h) / 2, w, h };
}

/** The side column's rows (camera, character) right of the main box. */
export function sideRows(W: number, H: number, main: Box, rows: number): Box[] {
  const x = main.x + main.w + 0.02 * W;
  const w = W - 0.02 * W - x;
  const h = (0.92 * H - (rows - 1) * 0.03 * H) / rows;
  return Array.from({ length: rows }, (_, i) => ({ x, y: 0.04 * H + i * (h + 0.03 * H), w, h }));
}

const right = (c: Corner): boolean => c[1] === 'r';
const bottom = (c: Corner): boolean => c[0] === 'b';

/** The overlay's margin. */
export const margin = (H: number): number => Math.round(0.035 * H);

export interface Bubble extends Box {
  radius: number;
  border: number;
  margin: number;
}

/** The camera bubble: a circle, or a 16:9 rounded rectangle, in the corner. */
export function bubble(W: number, H: number, camSize: number, shape: 'circle' | 'rounded', corner: Corner): Bubble {
  const m = margin(H);
  const s = Math.round(((Math.min(W, H) * camSize) / 100) * 1.35);
  const w = shape === 'circle' ? s : Math.round((s * 16) / 9);
  const h = s;
  return {
    x: right(corner) ? W - m - w : m,
    y: bottom(corner) ? H - m - h : m,
    w,
    h,
    radius: shape === 'circle' ? s / 2 : 0.12 * h,
    border: Math.max(2, 0.004 * H),
    margin: m,
  };
}

/** The character's corner: the chosen one, or with both avatars its vertical side and the other horizontal side. */
export function characterCorner(corner: Corner, both: boolean): Corner {
  if (!both) return corner;
  return `${corner[0]}${right(corner) ? 'l' : 'r'}` as Corner;
}

export interface Placed {
  cx: number;
  cy: number;
  size: number;
}

/** The character over a source picture. */
export function characterOverlay(W: number, H: number, camSize: number, corner: Corner, both: boolean): Placed {
  const m = margin(H);
  const size = Math.round(((Math.min(W, H) * camSize) / 100) * 1.6);
  const c = characterCorner(corner, both);
  return {
    cx: right(c) ? W - m - size / 2 : m + size / 2,
    cy: bottom(c) ? H - m - size / 2 : m + size / 2,
    size,
  };
}

/** The character without a source: in the middle alone, or in the chosen bottom corner beside the camera. */
export function characterAlone(W: number, H: number, corner: Corner, withCamera: boolean): Placed {
  if (!withCamera) return { cx: W / 2, cy: 0.55 * H, size: 0.8 * H };
  const m = Math.round(0.03 * H);
  const size = Math.round(0.42 * H);
  return { cx: right(corner) ? W - m - size / 2 : m + size / 2, cy: H - m - size / 2, size };
}

export interface CaptionLayout {
  size: number;
  x: number;
  midY: number;
  box: Box;
  radius: number;
  textX: number;
}

/** The caption: near the bottom when the user sits in a top corner, else near the top, from the left. */
export function captionLayout(W: number, H: number, corner: Corner, textWidth: number): CaptionLayout {
  const size = Math.round(0.036 * H);
  const x = Math.round(0.04 * W);
  const midY = corner[0] === 't' ? Math.round(H * 0.86) : Math.round(H * 0.08);
  const h = 1.7 * size;
  return {
    size,
    x,
    midY,
    box: { x, y: midY - h / 2, w: textWidth + 1.6 * size, h },
    radius: 0.4 * size,
    textX: x + 0.8 * size,
  };
}

/** The caption's text: trimmed, at most 80 characters. */
export const captionText = (s: string): string => s.trim().slice(0, CAPTION_MAX);

/** The logo: 8 % of the height, in the corner across from the user. */
export function watermarkBox(W: number, H: number, corner: Corner, aspect: number): Box {
  const h = 0.08 * H;
  const w = h * (aspect > 0 && Number.isFinite(aspect) ? aspect : 1);
  const m = 0.03 * H;
  return {
    x: right(corner) ? m : W - m - w,
    y: bottom(corner) ? m : H - m - h,
    w,
    h,
  };
}

export interface SubLine {
  text: string;
  /** The line's centre x and baseline. */
  cx: number;
  baseline: number;
  box: Box;
}

/** Subtitle lines drawn from the bottom up, centred in the main box; `widths` are the measured text widths. */
export function subtitleLayout(main: Box, H: number, lines: string[], widths: number[]): { size: number; lines: SubLine[] } {
  const size = Math.round(0.048 * H);
  const last = main.y + 0.93 * main.h;
  const cx = main.x + main.w / 2;
  const out: SubLine[] = [];
  for (let i = lines.length - 1, k = 0; i >= 0; i--, k++) {
    const baseline = last - k * 1.4 * size;
    const w = (widths[i] ?? 0) + 0.6 * size;
    out.unshift({ text: lines[i]!, cx, baseline, box: { x: cx - w / 2, y: baseline - 1.2 * size, w, h: 1.3 * size } });
  }
  return { size, lines: out };
}

/** The smoothed microphone level from the analyser's time-domain bytes. */
export function nextLevel(prev: number, bytes: ArrayLike<number>): number {
  let s = 0;
  for (let i = 0; i < bytes.length; i++) {
    const v = (bytes[i]! - 128) / 128;
    s += v * v;
  }
  const rms = bytes.length ? Math.sqrt(s / bytes.length) : 0;
  return 0.7 * prev + 0.3 * Math.min(1, 6 * rms);
}

export const TALK_LEVEL = 0.12;

export interface CharacterPose {
  /** Which image: 1 (mouth open) only with two images while talking. */
  image: 0 | 1;
  dy: number;
  sx: number;
  sy: number;
  tilt: number;
  shadowBlur: number;
  shadowY: number;
}

/** The character's motion at t seconds with the microphone level. */
export function characterPose(size: number, t: number, level: number, images: number): CharacterPose {
  const talking = level > TALK_LEVEL;
  const bob = Math.sin(2.2 * t) * size * 0.012;
  const rise = talking ? level * size * 0.06 : 0;
  const stretch = talking ? 1 + 0.06 * level : 1;
  return {
    image: images >= 2 && talking ? 1 : 0,
    dy: bob - rise,
    sx: 1 / stretch,
    sy: stretch,
    tilt: Math.sin(1.3 * t) * 0.02,
    shadowBlur: 0.05 * size,
    shadowY: 0.02 * size,
  };
}

/** Whether a camera pixel is green-screen background. */
export const keyedOut = (r: number, g: number, b: number): boolean => g > 90 && g > 1.35 * r && g > 1.35 * b;

/** Makes green-screen pixels transparent (RGBA in place). */
export function keyGreen(px: Uint8ClampedArray): void {
  for (let i = 0; i < px.length; i += 4) if (keyedOut(px[i]!, px[i + 1]!, px[i + 2]!)) px[i + 3] = 0;
}

export const WEBM_TYPES = ['video/webm;codecs=vp9,opus', 'video/webm;codecs=vp8,opus', 'video/webm'];
export const MP4_TYPES = ['video/mp4;codecs=avc1.640028,mp4a.40.2', 'video/mp4;codecs=avc1,mp4a', 'video/mp4'];

/** The recorder types to try, best first, and whether MP4 was asked for but cannot be had. */
export function recordingTypes(format: 'webm' | 'mp4', supported: (t: string) => boolean): { types: string[]; mp4Fallback: boolean } {
  const types = format === 'mp4' ? [...MP4_TYPES, ...WEBM_TYPES] : [...WEBM_TYPES, ...MP4_TYPES];
  const mp4Fallback = format === 'mp4' && !MP4_TYPES.some(supported);
  return { types, mp4Fallback };
}

/** The video bit rate for a height. */
export const videoBitrate = (height: number): number => (height >= 1080 ? 8_000_000 : height >= 720 ? 5_000_000 : 2_500_000);
export const AUDIO_BITRATE = 160_000;

/** The file name: base, "_studio_", the date-time to the second with ":" and "T" as "-". */
export function studioFileName(base: string, at: Date, ext: string): string {
  const stamp = at.toISOString().slice(0, 19).replace(/[:T]/g, '-');
  return `${base}_studio_${stamp}.${ext}`;
}

/** Where a recording with the player as source begins and ends. */
export function studioRange(
  range: 'here' | 'all' | 'ab',
  ab: { a: number; b: number } | null,
  now: number,
  duration: number,
): { start: number | null; end: number } {
  const end = Number.isFinite(duration) && duration > 0 ? duration : Infinity;
  if (range === 'ab' && ab && ab.b > ab.a) return { start: ab.a, end: ab.b };
  if (range === 'all') return { start: 0, end };
  return { start: null, end };
}

/** The elapsed recording time in seconds, pauses left out. */
export function elapsedSeconds(now: number, start: number, pausedAt: number | null, pausedTotal: number): number {
  return Math.max(0, ((pausedAt ?? now) - start - pausedTotal) / 1000);
}

/** The stroke points of the pen as fractions of a box. */
export interface Stroke {
  pts: [number, number][];
  color: string;
  w: number;
}

export const PEN_WIDTH = 0.006;
export const PEN_COLOR = '#ff3b6b';

/** A point in a box as fractions of it (clamped to the box). */
export function toFraction(box: Box, x: number, y: number): [number, number] {
  const fx = box.w > 0 ? (x - box.x) / box.w : 0;
  const fy = box.h > 0 ? (y - box.y) / box.h : 0;
  return [Math.min(1, Math.max(0, fx)), Math.min(1, Math.max(0, fy))];
}
