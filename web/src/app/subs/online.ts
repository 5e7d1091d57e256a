// The cloud service's subtitle search and download. Its answers are outside
// input: every field is checked before use and a download's data is capped.
// No page access beyond fetch.

export interface SubSearchResult {
  id: string;
  name: string;
  release: string;
  lang: string;
  title: string;
  year: number | null;
  season: number | null;
  episode: number | null;
  hi: boolean;
  downloads: number;
}

export type SubsOutcome<T> = { ok: true; value: T } | { ok: false; code: string };

/** The languages the search offers: code and own name. */
export const SUBTITLE_SEARCH_LANGS: readonly (readonly [string, string])[] = [
  ['ko', '한국어'],
  ['en', 'English'],
  ['ja', '日本語'],
  ['zh-cn', '简体中文'],
  ['zh-tw', '繁體中文'],
  ['es', 'Español'],
  ['fr', 'Français'],
  ['de', 'Deutsch'],
  ['pt-br', 'Português'],
  ['ru', 'Русский'],
  ['vi', 'Tiếng Việt'],
  ['id', 'Bahasa Indonesia'],
];

/** The language preselected in the search: the stored one, else the UI's (pt -> pt-br), else English. */
export function searchLangDefault(stored: string | null, ui: string): string {
  const codes = SUBTITLE_SEARCH_LANGS.map(([c]) => c);
  if (stored && codes.includes(stored)) return stored;
  const l = ui.toLowerCase();
  const mapped = l === 'pt' || l.startsWith('pt-') ? 'pt-br' : l;
  return codes.includes(mapped) ? mapped : 'en';
}

/** A subtitle file is small: larger downloads are refused. */
export const MAX_SUBTITLE_BYTES = 8 * 1024 * 1024;
export const MAX_RESULTS = 100;
export const SEARCH_TIMEOUT_MS = 20000;

export interface SubsClientOptions {
  base: string;
  fetch?: typeof fetch;
  timeoutMs?: number;
  online?: () => boolean;
}

const text = (v: unknown, max: number): string => (typeof v === 'string' ? v.slice(0, max) : '');
const count = (v: unknown): number | null => (typeof v === 'number' && Number.isInteger(v) && v >= 0 && v < 1e6 ? v : null);

/** One checked result row, or null when it is unusable. */
export function checkResult(v: unknown): SubSearchResult | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const r = v as Record<string, unknown>;
  const id = typeof r.id === 'number' && Number.isFinite(r.id) ? String(r.id) : text(r.id, 200);
  if (!id || (typeof r.id === 'string' && r.id.length > 200)) return null;
  const name = text(r.name, 300);
  const release = text(r.release, 300);
  if (!name && !release) return null;
  const year = count(r.year);
  return {
    id,
    name,
    release,
    lang: text(r.lang, 20),
    title: text(r.title, 300),
    year: year !== null && year >= 1800 && year <= 2200 ? year : null,
    season: count(r.season),
    episode: count(r.episode),
    hi: r.hi === true,
    downloads: typeof r.downloads === 'number' && Number.isFinite(r.downloads) && r.downloads >= 0 ? Math.floor(r.downloads) : 0,
  };
}

/** Results in the chosen language first, then by downloads. */
export function orderResults(results: SubSearchResult[], lang: string): SubSearchResult[] {
  const want = lang.slice(0, 2).toLowerCase();
  return results
    .map((r, i) => ({ r, i, mine: r.lang.toLowerCase().startsWith(want) ? 0 : 1 }))
    .sort((a, b) => a.mine - b.mine || b.r.downloads - a.r.downloads || a.i - b.i)
    .map((x) => x.r);
}

/** The `lang` query value: the chosen language, then English unless it is English. */
export function searchLangs(lang: string): string {
  return lang === 'en' ? 'en' : `${lang},en`;
}

async function call(o: SubsClientOptions, path: string, init: RequestInit): Promise<SubsOutcome<Record<string, unknown>>> {
  if (o.online && !o.online()) return { ok: false, code: 'offline' };
  const f = o.fetch ?? globalThis.fetch.bind(globalThis);
  let res: Response;
  try {
    res = await f(o.base.replace(/\/+$/, '') + path, {
      ...init,
      credentials: 'omit',
      signal: AbortSignal.timeout(o.timeoutMs ?? SEARCH_TIMEOUT_MS),
    });
  } catch {
    return { ok: false, code: o.online && !o.online() ? 'offline' : 'failed' };
  }
  let body: unknown;
  try {
    const raw = await res.text();
    if (raw.length > Math.ceil(MAX_SUBTITLE_BYTES / 3) * 4 + 4096) return { ok: false, code: 'failed' };
    body = JSON.parse(raw);
  } catch {
    return { ok: false, code: 'failed' };
  }
  const obj = body && typeof body === 'object' && !Array.isArray(body) ? (body as Record<string, unknown>) : null;
  if (!res.ok || !obj || typeof obj.error === 'string') {
    const code = obj && typeof obj.error === 'string' && /^[a-z-]{1,40}$/.test(obj.error) ? obj.error : 'failed';
    return { ok: false, code };
  }
  return { ok: true, value: obj };
}

export async function searchSubtitles(
  o: SubsClientOptions,
  q: { query: string; lang: string; season?: number; episode?: number },
): Promise<SubsOutcome<SubSearchResult[]>> {
  const p = new URLSearchParams({ query: q.query, lang: searchLangs(q.lang) });
  if (q.season) p.set('season', String(q.season));
  if (q.episode) p.set('episode', String(q.episode));
  const r = await call(o, `/api/subs/search?${p}`, { method: 'GET' });
  if (!r.ok) return r;
  if (!Array.isArray(r.value.results)) return { ok: false, code: 'failed' };
  const rows = r.value.results
    .slice(0, MAX_RESULTS)
    .map(checkResult)
    .filter((x): x is SubSearchResult => x !== null);
  return { ok: true, value: orderResults(rows, q.lang) };
}

/** Base64 to bytes; null when malformed or beyond the cap. */
export function decodeBase64Capped(data: string, maxBytes = MAX_SUBTITLE_BYTES): Uint8Array | null {
  const clean = data.replace(/\s+/g, '');
  if (clean.length > Math.ceil(maxBytes / 3) * 4 || !/^[A-Za-z0-9+/]*={0,2}$/.test(clean) || clean.length % 4 === 1) return null;
  try {
    const bin = atob(clean);
    const out = new Uint8Array(bin.length);
    for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out.length <= maxBytes ? out : null;
  } catch {
    return null;
  }
}

export async function downloadSubtitle(o: SubsClientOptions, id: string): Promise<SubsOutcome<{ name: string; bytes: Uint8Array }>> {
  const r = await call(o, '/api/subs/download', {
    method: 'POST',
    headers: { 'content-type': 'application/json' },
    body: JSON.stringify({ id }),
  });
  if (!r.ok) return r;
  if (typeof r.value.data !== 'string') return { ok: false, code: 'failed' };
  const bytes = decodeBase64Capped(r.value.data);
  if (!bytes || !bytes.length) return { ok: false, code: 'failed' };
  // Only the last part of the name is used, and never as a path.
  const name = text(r.value.name, 200).replace(/^.*[\\/]/, '');
  return { ok: true, value: { name, bytes } };
}

/** The message key for a failure code. */
export function subsErrorKey(code: string): string {
  switch (code) {
    case 'not-configured':
      return 'ss.off';
    case 'quota':
      return 'ss.quota';
    case 'rate':
    case 'busy':
      return 'ss.busy';
    case 'offline':
      return 'net.offline';
    default:
      return 'ss.failed';
  }
}
