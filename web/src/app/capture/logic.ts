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

/** The contact sheet's width, its frames and their width. */
export const SHEET_WIDTH = 1960;
export const SHEET_FRAMES = 16;
export const SHEET_TILE = 480;

export interface SheetLayout {
  width: number;
  height: number;
  /** The height of every tile. */
  tile: number;
  /** Where each of the 16 frames goes (top left corners). */
  at: { x: number; y: number }[];
}

/** The contact sheet's canvas and tiles for a picture of vw x vh. */
export function sheetLayout(vw: number, vh: number): SheetLayout {
  const a = Math.round((SHEET_TILE * vh) / vw);
  const at: { x: number; y: number }[] = [];
  for (let i = 0; i < SHEET_FRAMES; i++) at.push({ x: 8 + (i % 4) * 488, y: 78 + Math.floor(i / 4) * (a + 8) });
  return { width: SHEET_WIDTH, height: 70 + 4 * a + 40, tile: a, at };
}

/** The times of the 16 frames: the middles of 16 equal parts. */
export function sheetTimes(duration: number): number[] {
  return Array.from({ length: SHEET_FRAMES }, (_, i) => (duration * (i + 0.5)) / SHEET_FRAMES);
}

/** A size in bytes as people read it (KB, MB, GB with one decimal from MB on). */
export function sizeText(bytes: number): string {
  if (!(bytes > 0)) return '';
  if (bytes < 1024 * 1024) return `${Math.max(1, Math.round(bytes / 1024))} KB`;
  if (bytes < 1024 ** 3) return `${(bytes / 1024 ** 2).toFixed(1)} MB`;
  return `${(bytes / 1024 ** 3).toFixed(2)} GB`;
}

/** The sheet's info line: duration, size of the picture, the file's size when known, the player. */
export function sheetInfo(duration: number, vw: number, vh: number, bytes: number): string {
  const parts = [clock(duration), `${vw}×${vh}`];
  const size = sizeText(bytes);
  if (size) parts.push(size);
  parts.push('Orvellascope');
  return parts.join(' · ');
}

/** The name on the sheet: at most 90 characters. */
export const sheetTitle = (name: string): string => (name.length > 90 ? name.slice(0, 90) : name);

export type SheetSource = { url: string; revoke: boolean; cors: boolean } | { refuse: string };

/**
 * Where the sheet's hidden element reads the item: a browser file's object URL, a link's URL,
 * a desktop file only while it plays directly (its address on the media server).
 */
export function sheetSource(
  o: {
    kind: string;
    hasFile: boolean;
    url?: string;
    music?: boolean;
    mode: string;
    currentSrc: string;
    duration: number;
    picture: boolean;
  },
  objectUrl: () => string,
): SheetSource {
  if (o.mode === 'wasm') return { refuse: 'tool.engineNA' };
  if (o.music || !o.picture || !(o.duration > 0) || !Number.isFinite(o.duration)) return { refuse: 'tool.sheetNeedsVideo' };
  if (o.kind === 'file' && o.hasFile) return { url: objectUrl(), revoke: true, cors: false };
  if (o.kind === 'url' && o.url) return { url: o.url, revoke: false, cors: true };
  if (o.kind === 'path') {
    if (o.mode !== 'direct' || !o.currentSrc) return { refuse: 'tool.engineNA' };
    return { url: o.currentSrc, revoke: false, cors: true };
  }
  return { refuse: 'tool.sheetNeedsVideo' };
}

/** Whether a URL points at this machine or at the page itself (never put into a shared link). */
export function localUrl(url: string, pageOrigin: string): boolean {
  let u: URL;
  try {
    u = new URL(url);
  } catch {
    return true;
  }
  if (u.protocol !== 'http:' && u.protocol !== 'https:') return true;
  const h = u.hostname.toLowerCase();
  return h === 'localhost' || h === '[::1]' || h === '::1' || /^127\./.test(h) || u.origin === pageOrigin;
}

export interface ShareItem {
  kind: string;
  url?: string;
  /** The online video's page. */
  grab?: string;
}

/** A link to what plays: an online video's page, else the web app carrying the item's URL, the time and the language. */
export function shareLink(o: { item: ShareItem | null; site: string; pageOrigin: string; lang: string; at?: number }): string {
  if (o.item?.grab) return o.item.grab;
  const u = new URL(`${o.site.replace(/\/+$/, '')}/app/`);
  const url = o.item?.kind === 'url' && o.item.url && !localUrl(o.item.url, o.pageOrigin) ? o.item.url : '';
  if (url) {
    u.searchParams.set('u', url);
    if (o.at !== undefined) u.searchParams.set('t', String(Math.max(0, Math.floor(o.at))));
  }
  if (o.lang && o.lang !== 'en') u.searchParams.set('lang', o.lang);
  return u.toString();
}

export type ShareEntry = 'linkAt' | 'link' | 'frame' | 'file' | 'sep' | 'app';

/** The share menu's entries in order. */
export function shareEntries(o: { web: boolean; picture: boolean; shareableFile: boolean }): ShareEntry[] {
  const out: ShareEntry[] = [];
  if (o.web) out.push('linkAt', 'link');
  if (o.picture) out.push('frame');
  if (o.shareableFile) out.push('file');
  if (out.length) out.push('sep');
  out.push('app');
  return out;
}
