// The link verdict used when the page is handed a link (its address, a paste):
// the platform lists are the shared data file that the native guard reads too.
import platforms from '../../../../data/platforms.json';

export interface Verdict {
  ok: boolean;
  reason: '' | 'invalid' | 'drm' | 'platform';
  host: string;
}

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
  const drm = matchList(host, PROTECTED);
  if (drm) return { ok: false, reason: 'drm', host: drm };
  const plat = matchList(host, PLATFORMS);
  if (plat) return { ok: false, reason: 'platform', host: plat };
  return { ok: true, reason: '', host };
}

export const platformCounts = { platforms: PLATFORMS.length, protected: PROTECTED.length };
