// Browser decode capabilities (qn.caps), the resolution classes, and the caps
// that follow from the maximum playback resolution setting.
import type { LocalStore } from '../core/store';

export const CAPS_KEY = 'qn.caps';
export const CAPS_MAX_AGE_MS = 2_592_000_000;

export type CapCodec = 'h264' | 'hevc' | 'vp9' | 'av1';
export const CAP_CODECS: readonly CapCodec[] = ['h264', 'hevc', 'vp9', 'av1'];

/** Heights measured, with the width used for each. */
export const CAP_HEIGHTS: readonly [number, number][] = [
  [1080, 1920],
  [1440, 2560],
  [2160, 3840],
  [4320, 7680],
  [8640, 15360],
];

export interface CapsRecord {
  at: number;
  ua: string;
  max: Record<CapCodec, number>;
  best: number;
}

/** The content type probed for a codec at a height. */
export function capContentType(codec: CapCodec, height: number): string {
  switch (codec) {
    case 'h264':
      return `video/mp4; codecs="avc1.6400${height > 2160 ? '3C' : '33'}"`;
    case 'hevc':
      return `video/mp4; codecs="hvc1.1.6.L${height > 4320 ? 186 : height > 2160 ? 183 : 153}.B0"`;
    case 'vp9':
      return `video/webm; codecs="vp09.00.${height > 4320 ? 62 : height > 2160 ? 61 : 51}.08"`;
    case 'av1':
      return `video/mp4; codecs="av01.0.${height > 4320 ? 20 : height > 2160 ? 17 : 13}M.08"`;
  }
}

export interface DecodeAnswer {
  supported: boolean;
  smooth: boolean;
}

/** What the measurement asks the browser: the media-capabilities query, else the element's canPlayType. */
export interface CapsProbe {
  decodingInfo?: (cfg: {
    type: 'file';
    video: { contentType: string; width: number; height: number; bitrate: number; framerate: number };
  }) => Promise<DecodeAnswer>;
  canPlayType: (type: string) => string;
}

async function measureOne(codec: CapCodec, height: number, width: number, probe: CapsProbe): Promise<DecodeAnswer> {
  const contentType = capContentType(codec, height);
  if (probe.decodingInfo) {
    try {
      const r = await probe.decodingInfo({
        type: 'file',
        video: { contentType, width, height, bitrate: width * height * 3, framerate: 30 },
      });
      return { supported: !!r.supported, smooth: !!r.smooth };
    } catch {
      return { supported: false, smooth: false };
    }
  }
  let a = '';
  try {
    a = probe.canPlayType(contentType);
  } catch {
    a = '';
  }
  return { supported: a === 'probably', smooth: height <= 2160 };
}

/** The last height that is supported and smooth before the first that is not (0 when none). */
export async function measureCodec(codec: CapCodec, probe: CapsProbe): Promise<number> {
  let best = 0;
  for (const [h, w] of CAP_HEIGHTS) {
    const r = await measureOne(codec, h, w, probe);
    if (!r.supported || !r.smooth) break;
    best = h;
  }
  return best;
}

export async function measureCaps(probe: CapsProbe, ua: string, now: number): Promise<CapsRecord> {
  const max = { h264: 0, hevc: 0, vp9: 0, av1: 0 } as Record<CapCodec, number>;
  for (const c of CAP_CODECS) max[c] = await measureCodec(c, probe);
  return { at: now, ua, max, best: Math.max(...CAP_CODECS.map((c) => max[c])) };
}

const HEIGHTS = CAP_HEIGHTS.map(([h]) => h);
const isHeight = (v: unknown): v is number => typeof v === 'number' && (v === 0 || HEIGHTS.includes(v));

export function readCaps(s: LocalStore): CapsRecord | null {
  const raw = s.get<unknown>(CAPS_KEY, null);
  if (!raw || typeof raw !== 'object' || Array.isArray(raw)) return null;
  const r = raw as Record<string, unknown>;
  if (typeof r.at !== 'number' || !Number.isFinite(r.at) || typeof r.ua !== 'string' || r.ua.length > 1000) return null;
  const m = r.max as Record<string, unknown> | undefined;
  if (!m || typeof m !== 'object') return null;
  const max = {} as Record<CapCodec, number>;
  for (const c of CAP_CODECS) {
    if (!isHeight(m[c])) return null;
    max[c] = m[c] as number;
  }
  return { at: r.at, ua: r.ua, max, best: Math.max(...CAP_CODECS.map((c) => max[c])) };
}

export function capsNeedRefresh(rec: CapsRecord | null, ua: string, now: number, forced = false): boolean {
  return forced || !rec || rec.ua !== ua || now - rec.at > CAPS_MAX_AGE_MS || rec.at > now;
}

/** Widths of the resolution classes the maximum playback resolution can name. */
const CLASS_WIDTH: Record<number, number> = { 1080: 1920, 1440: 2560, 2160: 3840, 4320: 7680, 8640: 15360 };

/** The class the maximum playback resolution names: "auto" is the measured best, 2160 unmeasured, never below 1080. */
export function maxResClass(maxRes: string, best: number | null): number {
  if (maxRes === 'auto') return Math.max(best && best > 0 ? best : 2160, 1080);
  const n = Number(maxRes);
  return Number.isFinite(n) && n > 0 ? n : 2160;
}

export function classWidth(cls: number): number {
  return CLASS_WIDTH[cls] ?? 3840;
}

/** The conversion-limit line: "8K" when the native maximum width is at least 7680, else "4K". */
export function convLabel(maxWidth: number): string {
  return maxWidth >= 7680 ? '8K' : '4K';
}

/** The downloader's height cap: its own preference, else the setting's class, lowered to maxH when set. */
export function grabHeightCap(pref: number | null, maxRes: string, best: number | null, maxH: number | null): number {
  let h = pref && pref > 0 ? pref : maxResClass(maxRes, best);
  if (maxH && maxH > 0) h = Math.min(h, maxH);
  return h;
}

export const CLASSES = [4320, 2160, 1440, 1080] as const;

/** The resolution class of a picture: the first class (largest first) its shorter side nearly fills or its longer side nearly spans; else the shorter side. */
export function pictureClass(w: number, h: number): number {
  const short = Math.min(w, h);
  const long = Math.max(w, h);
  for (const c of CLASSES) if (short >= 0.9 * c || long >= (16 / 9) * 0.95 * c) return c;
  return short;
}

/** The hls.js level to cap at: the highest level whose class is at most the cap (-1 when none fits). */
export function hlsLevelCap(levels: readonly { width?: number; height?: number }[], cap: number): number {
  let best = -1;
  let bestClass = -1;
  levels.forEach((l, i) => {
    const c = pictureClass(l.width ?? 0, l.height ?? 0);
    if (c <= cap && c >= bestClass) {
      best = i;
      bestClass = c;
    }
  });
  return best;
}

/** The label of a height: FHD 1080, 2K 1440, 4K 2160, 8K 4320, 16K 8640, else the number and "p". */
export function heightLabel(h: number): string {
  const named: Record<number, string> = { 1080: 'FHD', 1440: '2K', 2160: '4K', 4320: '8K', 8640: '16K' };
  return named[h] ?? `${h}p`;
}

/** The settings' capability line: AV1, VP9, HEVC and H264 with their label, or "✗" when not smooth at 1080. */
export function capsLine(rec: CapsRecord | null): string {
  const order: [string, CapCodec][] = [
    ['AV1', 'av1'],
    ['VP9', 'vp9'],
    ['HEVC', 'hevc'],
    ['H264', 'h264'],
  ];
  return order.map(([name, c]) => `${name} ${rec && rec.max[c] > 0 ? heightLabel(rec.max[c]) : '✗'}`).join(' · ');
}
