// The rules of the capture tools: names, sizes, refusals and the GIF's
// capture times. No DOM.

/** m:ss or h:mm:ss. */
export function clock(t: number): string {
  const s = Math.max(0, Math.floor(Number.isFinite(t) ? t : 0));
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const sec = String(s % 60).padStart(2, '0');
  return h > 0 ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`;
}

/** A time for a file name: ":" becomes "-". */
export const nameTime = (t: number): string => clock(t).replace(/:/g, '-');

/**
 * The item's name without its last extension, made safe for a file name:
 * path separators and control characters become "_" (the native side refuses them).
 */
export function captureBase(name: string): string {
  const last = name.split(/[\\/]/).pop() ?? name;
  const dot = last.lastIndexOf('.');
  const stem = dot > 0 ? last.slice(0, dot) : last;
  // eslint-disable-next-line no-control-regex
  const clean = stem.replace(/[\u0000-\u001f\u007f/\\:]/g, '_').trim();
  return clean || 'capture';
}

/** The GIF's size: at most 480 wide, both even, at least 2 high. */
export function gifSize(vw: number, vh: number): { width: number; height: number } {
  const width = Math.floor(Math.min(480, vw) / 2) * 2;
  const height = Math.floor(Math.max(2, Math.round((width * vh) / vw)) / 2) * 2;
  return { width, height };
}

export const GIF_MAX_SECONDS = 15.05;
export const GIF_MAX_FRAMES = 151;
export const GIF_STEP = 0.1;
export const GIF_DELAY = 10;

export interface GifAsk {
  item: boolean;
  busy: boolean;
  picture: boolean;
  range: { a: number; b: number } | null;
}

/** The first reason to refuse a GIF, as a message key, or null. */
export function gifRefusal(o: GifAsk): string | null {
  if (!o.item) return 'tool.sheetNeedsVideo';
  if (o.busy) return 'tool.busy';
  if (!o.picture) return 'tool.sheetNeedsVideo';
  if (!o.range || !(o.range.b > o.range.a)) return 'ab.needRange';
  if (o.range.b - o.range.a > GIF_MAX_SECONDS) return 'gif.tooLong';
  return null;
}

/** The next capture time after a frame taken at position p (never behind p). */
export function nextCapture(next: number, p: number): number {
  const n = next + GIF_STEP;
  return n < p ? p : n;
}

/** Whether the GIF is finished (and saved) at position p. */
export function gifDone(p: number, b: number, ended: boolean, frames: number): boolean {
  return p >= b || ended || frames >= GIF_MAX_FRAMES;
}
