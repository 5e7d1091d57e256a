// Media links in a text (a web page, the clipboard): the attribute values and bare
// addresses that lead to video, audio or stream files, resolved against the page's
// address. Every pattern is linear: bounded runs of one character class, no nested
// or overlapping repetition, so a hostile 4 MB page costs one pass per pattern.
import { linkVerdict, mixedContentBlocked } from '../core/links';

export type FoundKind = 'video' | 'audio' | 'stream';

export interface FoundLink {
  url: string;
  name: string;
  kind: FoundKind;
}

export const MAX_SCAN_CHARS = 4_000_000;
export const MAX_LINKS = 300;

const ATTR = /(?:data-src|src|href|content|file|url)[ \t\r\n\f]*[:=][ \t\r\n\f]*(?:"([^"'<>\s]{4,2048})"|'([^"'<>\s]{4,2048})')/gi;
const BARE = /https?:\\?\/\\?\/[^\s"'<>()]{3,2048}/gi;

const AUDIO = new Set(['mp3', 'm4a', 'aac', 'flac', 'wav', 'ogg', 'opus']);
const VIDEO = new Set(['mp4', 'm4v', 'mov', 'mkv', 'webm', 'avi', 'wmv', 'flv', 'ts', 'm2ts', 'mpg', 'mpeg', '3gp', 'ogv']);

export function kindOfPath(pathname: string): FoundKind | null {
  const seg = pathname.slice(pathname.lastIndexOf('/') + 1);
  const dot = seg.lastIndexOf('.');
  if (dot < 0) return null;
  const ext = seg.slice(dot + 1).toLowerCase();
  if (ext === 'm3u8') return 'stream';
  if (AUDIO.has(ext)) return 'audio';
  if (VIDEO.has(ext)) return 'video';
  return null;
}

function decoded(s: string): string {
  try {
    return decodeURIComponent(s);
  } catch {
    return s;
  }
}

/** The name shown for a found link: its last path segment decoded (else the host), at most 120 characters. */
export function foundName(u: URL): string {
  const seg = u.pathname.split('/').filter(Boolean).pop();
  const name = seg ? decoded(seg) : u.hostname;
  return name.length > 120 ? name.slice(0, 117) + '…' : name;
}

/** The media links of `text`, resolved against `base`, in the order found; at most 300. */
export function findLinks(text: string, base: string): FoundLink[] {
  const src = text.length > MAX_SCAN_CHARS ? text.slice(0, MAX_SCAN_CHARS) : text;
  const out: FoundLink[] = [];
  const seen = new Set<string>();
  const tried = new Set<string>();
  const take = (raw: string): boolean => {
    // A page repeats the same value many times: each is read once.
    if (tried.has(raw)) return false;
    tried.add(raw);
    const cand = raw.replace(/&amp;/gi, '&').replace(/\\\//g, '/');
    if (/^\s*(?:data|blob|javascript|vbscript):/i.test(cand)) return false;
    let u: URL;
    try {
      u = new URL(cand, base);
    } catch {
      return false;
    }
    if (u.protocol !== 'http:' && u.protocol !== 'https:') return false;
    const v = linkVerdict(u.href);
    if (v.reason === 'platform' || v.reason === 'drm') return false;
    const kind = kindOfPath(u.pathname);
    if (!kind || seen.has(u.href)) return false;
    seen.add(u.href);
    out.push({ url: u.href, name: foundName(u), kind });
    return out.length >= MAX_LINKS;
  };
  for (const m of src.matchAll(ATTR)) if (take((m[1] ?? m[2])!)) return out;
  for (const m of src.matchAll(BARE)) {
    // The address inside a blob: link is the page's own object, not a file.
    if (src.slice(Math.max(0, m.index - 5), m.index).toLowerCase() === 'blob:') continue;
    if (take(m[0])) return out;
  }
  return out;
}

/** A link typed without a scheme ("example.com/v.mp4") gets "https://" in front. */
export function withScheme(text: string): string {
  const s = text.trim();
  if (/^[a-z][a-z0-9+.-]*:/i.test(s) && !/^[^/:]+\.[^/:]+:\d+(?:\/|$)/.test(s)) return s;
  return /^[a-z0-9-]+(?:\.[a-z0-9-]+)+(?::\d{1,5})?(?:\/\S*)?$/i.test(s) ? 'https://' + s : s;
}

export interface SaveContext {
  desktop: boolean;
  web: boolean;
  phone: boolean;
  pageProtocol: string;
}

type Translate = (key: string, vars?: Record<string, string | number>) => string;

/**
 * Why an address typed into "Save a video from a link" cannot be saved, or '' when it can
 * (the desktop hands platform, signed and stream pages to the downloader instead).
 */
export function addressProblem(text: string, c: SaveContext, t: Translate): string {
  const s = text.trim();
  if (!s) return '';
  if (mixedContentBlocked(s, c.pageProtocol, c.web)) return c.phone ? t('x.mixedApp') : t('x.mixed');
  const v = linkVerdict(s);
  if (v.ok) return '';
  if (v.reason === 'drm') return t('dl.drm', { host: v.host });
  if (c.desktop && v.reason !== 'invalid') return '';
  if (v.reason === 'platform') return c.phone ? t('x.platformApp', { host: v.host }) : t('x.platformSave', { host: v.host });
  if (v.reason === 'signed') return t('dl.err.signed');
  if (v.reason === 'stream') return t('dl.err.stream');
  return t('dl.err.invalid');
}
