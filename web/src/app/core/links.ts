// The link verdict used when the page is handed a link (its address, a paste):
// the platform lists are the shared data file that the native guard reads too.
import platforms from '../../../../data/platforms.json';

export interface Verdict {
  ok: boolean;
  reason: '' | 'invalid' | 'signed' | 'drm' | 'platform' | 'stream';
  host: string;
}

// Query keys that make a link signed or time-limited (whole key, any case).
const SIGNED_KEYS = new Set([
  'token',
  'sig',
  'signature',
  'x-amz-signature',
  'x-amz-credential',
  'x-goog-signature',
  'x-goog-credential',
  'expires',
  'policy',
  'key-pair-id',
  'hdnts',
  'hdnea',
  'hmac',
  'auth',
  'auth_key',
  'jwt',
  'access_token',
  'validfrom',
  'validto',
  'wmsauthsign',
]);

const PROTECTED: readonly string[] = (platforms as { protected: string[] }).protected.map((d) => d.toLowerCase());
const PLATFORMS: readonly string[] = (platforms as { platforms: string[] }).platforms.map((d) => d.toLowerCase());

function matchList(host: string, list: readonly string[]): string | null {
  for (const d of list) if (host === d || host.endsWith('.' + d)) return d;
  return null;
}

export function linkVerdict(text: string): Verdict {
  let u: URL;
  try {
    u = new URL(text.trim());
  } catch {
    return { ok: false, reason: 'invalid', host: '' };
  }
  if ((u.protocol !== 'http:' && u.protocol !== 'https:') || !u.hostname) return { ok: false, reason: 'invalid', host: '' };
  const host = u.hostname.toLowerCase().replace(/\.+$/, '');
  if (u.username || u.password) return { ok: false, reason: 'signed', host };
  const drm = matchList(host, PROTECTED);
  if (drm) return { ok: false, reason: 'drm', host: drm };
  const plat = matchList(host, PLATFORMS);
  if (plat) return { ok: false, reason: 'platform', host: plat };
  if (/\.(?:m3u8|mpd|ism|f4m)(?:\/|$)|manifest|playlist\.m3u/i.test(u.pathname)) return { ok: false, reason: 'stream', host };
  for (const k of u.searchParams.keys()) if (SIGNED_KEYS.has(k.toLowerCase())) return { ok: false, reason: 'signed', host };
  return { ok: true, reason: '', host };
}

/** A link the player may open as media: refused only when it is no link, DRM-protected or a platform page. */
export function playableLink(v: Verdict): boolean {
  return v.reason !== 'invalid' && v.reason !== 'drm' && v.reason !== 'platform';
}

/** An http or https URL. */
export function isLink(text: string): boolean {
  try {
    const u = new URL(text.trim());
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

/** An http(s) link whose host is not a DRM-protected service. */
export function grabAllowed(text: string): boolean {
  if (!isLink(text)) return false;
  const host = new URL(text.trim()).hostname.toLowerCase().replace(/\.+$/, '');
  return matchList(host, PROTECTED) === null;
}

/** An http:// link that a page served over https cannot load (the web build only). */
export function mixedContentBlocked(text: string, pageProtocol: string, web: boolean): boolean {
  if (!web || pageProtocol !== 'https:') return false;
  const s = text.trim();
  if (!/^http:\/\//i.test(s)) return false;
  return !/^http:\/\/(?:localhost|127\.0\.0\.1)[:/]/i.test(s);
}

/** A link to this computer or the home network (also a text that is no URL). */
export function isLocalNetworkLink(text: string): boolean {
  let host: string;
  try {
    host = new URL(text.trim()).hostname.toLowerCase().replace(/^\[|\]$/g, '');
  } catch {
    return true;
  }
  if (host === 'localhost' || host === '::1' || host.endsWith('.local')) return true;
  if (/^(?:127\.|10\.|192\.168\.|169\.254\.|0\.)/.test(host)) return true;
  const m = /^172\.(\d+)\./.exec(host);
  return !!m && Number(m[1]) >= 16 && Number(m[1]) <= 31;
}

// ---- file names ----------------------------------------------------------------

const RESERVED = /^(?:con|prn|aux|nul|conin\$|conout\$|com[1-9¹²³]|lpt[1-9¹²³])$/i;

/** A name that is safe as a file name on every system (`fallback` when nothing usable is left). */
export function safeFileName(text: string, fallback = 'download'): string {
  let s = Array.from(text).slice(0, 1000).join('');
  s = s.replace(/\p{Cf}/gu, '').replace(/[\\/:*?"<>|\u0000-\u001f]/g, '_');
  s = s
    .trim()
    .replace(/^[. ]+/, '')
    .replace(/[. ]+$/, '');
  const m = /\.([A-Za-z0-9]{1,8})$/.exec(s);
  let ext = m ? '.' + m[1] : '';
  let base = (m ? s.slice(0, m.index) : s).replace(/[. ]+$/, '');
  const stem = base.split('.')[0]!.trim();
  if (!base || RESERVED.test(stem)) base = fallback;
  if (base.length + ext.length > 180) {
    base = base.slice(0, Math.max(0, 180 - ext.length));
    const last = base.charCodeAt(base.length - 1);
    if (last >= 0xd800 && last <= 0xdbff) base = base.slice(0, -1);
  }
  base = base.replace(/[. ]+$/, '') || fallback;
  return base + ext;
}

/** The file name a link suggests: its last path segment, else its host, else "download". */
export function nameFromUrl(url: string): string {
  let u: URL;
  try {
    u = new URL(url.trim());
  } catch {
    return 'download';
  }
  const seg = u.pathname.split('/').filter(Boolean).pop();
  if (!seg) return safeFileName(u.hostname);
  let name = seg;
  try {
    name = decodeURIComponent(seg);
  } catch {
    /* a broken escape stays as it is */
  }
  return safeFileName(name);
}

export const platformCounts = { platforms: PLATFORMS.length, protected: PROTECTED.length };
