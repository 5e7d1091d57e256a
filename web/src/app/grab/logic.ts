// The online-video dialog's rules, free of the page: result keys, product codes,
// filtering and the relevance order, title keywords, paging and the stored lists.

/** One result row: a search answer's row and the source that found it. */
export interface GrabRow {
  url: string;
  title: string;
  channel: string | null;
  duration: number | null;
  thumbnail: string | null;
  views: number | null;
  /** A site value ("yt", "web", …) or "list" for playlist entries. */
  src: string;
}

export const SITES = ['all', 'yt', 'web', 'gvideo', 'yvideo', 'bilibili', 'nico', 'soundcloud'] as const;
export type Site = (typeof SITES)[number];
export type SortKey = 'rel' | 'new' | 'views' | 'short' | 'long';
export type DurClass = 'any' | 'short' | 'mid' | 'long';

const YT_MAIN = new Set(['youtube.com', 'youtube-nocookie.com']);

/** The key that de-duplicates results, marks seen ones and compares saved searches. */
export function resultKey(text: string): string {
  let u: URL;
  try {
    u = new URL(text);
  } catch {
    return text;
  }
  const host = u.hostname.replace(/^(?:www|m|music)\./, '');
  if (host === 'youtu.be') return 'yt:' + u.pathname.replace(/^\//, '');
  if (YT_MAIN.has(host)) {
    const v = u.searchParams.get('v');
    if (v) return 'yt:' + v;
    const m = /^\/(?:shorts|embed|live)\/([^/]+)/.exec(u.pathname);
    if (m) return 'yt:' + m[1];
  }
  return host + u.pathname.replace(/\/$/, '');
}

// ---- product codes ------------------------------------------------------------

const SPACED_CODE = /^[A-Za-z]{2,5} [0-9]{3,6}[A-Za-z]?$/;
const PLAIN_CODE = /^[A-Za-z0-9][A-Za-z0-9_.-]*$/;
const SPLIT_CODE = /^([A-Za-z]+)[ _.-]*([0-9]+)([A-Za-z]*)$/;

export function isProductCode(query: string): boolean {
  const q = query.trim();
  if (q.length < 4 || q.length > 24) return false;
  if (/\s/.test(q)) return SPACED_CODE.test(q);
  return /[A-Za-z]/.test(q) && /[0-9]{2}/.test(q) && PLAIN_CODE.test(q);
}

/** The query's forms to search (at most 4; searches use the first two). */
export function codeVariants(query: string): string[] {
  const q = query.trim();
  if (!isProductCode(q)) return [query];
  const out: string[] = [q];
  const m = SPLIT_CODE.exec(q);
  if (m) {
    const head = m[1]!.toUpperCase();
    const tail = m[2]! + m[3]!.toUpperCase();
    out.push(`${head}-${tail}`, `${head}${tail}`, `${head} ${tail}`);
  } else {
    out.push(q.toUpperCase(), q.replace(/[ _.-]/g, ''), q.replace(/[ _.]/g, '-'));
  }
  return [...new Set(out)].slice(0, 4);
}

/** A query that lists a playlist or channel rather than one video. */
export function isPlaylistUrl(url: string): boolean {
  return /[?&]list=/i.test(url) || /\/playlist|\/@|\/channel\/|\/c\/|\/user\/|\/sets\//i.test(url) || /\/videos\/?$/i.test(url);
}

export function isWebUrl(text: string): boolean {
  try {
    const u = new URL(text.trim());
    return u.protocol === 'http:' || u.protocol === 'https:';
  } catch {
    return false;
  }
}

// ---- filtering and order ----------------------------------------------------------

export function fitsLength(duration: number | null, cls: DurClass): boolean {
  if (cls === 'any') return true;
  if (duration === null) return false;
  if (cls === 'short') return duration < 240;
  if (cls === 'mid') return duration >= 240 && duration <= 1200;
  return duration > 1200;
}

const squash = (s: string): string => s.toLowerCase().replace(/[ _.-]/g, '');

/** The relevance score of the row at `position` of the received list. */
export function relevance(row: GrabRow, query: string, position: number): number {
  const title = row.title.toLowerCase();
  const words = query
    .toLowerCase()
    .split(/\s+/)
    .filter((w) => w.length > 1);
  let share = words.length ? words.filter((w) => title.includes(w)).length / words.length : 0;
  if (isProductCode(query) && squash(row.title).includes(squash(query.trim()))) share += 1;
  const views = row.views ?? 0;
  return 10 * share + 0.6 * Math.log10(Math.max(0, views) + 1) + (row.duration !== null ? 0.5 : 0) - 0.01 * position;
}

export interface ShowOptions {
  query: string;
  sort: SortKey;
  dur: DurClass;
  hideSeen: boolean;
  seen: ReadonlySet<string>;
}

/** The rows to show: unique keys, the length class, unwatched when asked, in the chosen order. */
export function showRows(raw: readonly GrabRow[], o: ShowOptions): GrabRow[] {
  const keys = new Set<string>();
  const kept: { row: GrabRow; pos: number }[] = [];
  raw.forEach((row, pos) => {
    const k = resultKey(row.url);
    if (keys.has(k)) return;
    keys.add(k);
    if (!fitsLength(row.duration, o.dur)) return;
    if (o.hideSeen && o.seen.has(k)) return;
    kept.push({ row, pos });
  });
  const by = (f: (x: { row: GrabRow; pos: number }) => number) => kept.sort((a, b) => f(b) - f(a) || a.pos - b.pos);
  switch (o.sort) {
    case 'views':
      by((x) => x.row.views ?? 0);
      break;
    case 'short':
      kept.sort((a, b) => (a.row.duration ?? Infinity) - (b.row.duration ?? Infinity) || a.pos - b.pos);
      break;
    case 'long':
      by((x) => x.row.duration ?? 0);
      break;
    case 'rel': {
      const score = new Map(kept.map((x) => [x, relevance(x.row, o.query, x.pos)]));
      by((x) => score.get(x)!);
      break;
    }
    case 'new':
      break;
  }
  return kept.map((x) => x.row);
}

/** `old` followed by the rows of `add` whose keys it lacks; also how many were added. */
export function mergeRows(old: readonly GrabRow[], add: readonly GrabRow[]): { rows: GrabRow[]; added: number } {
  const keys = new Set(old.map((r) => resultKey(r.url)));
  const rows = old.slice();
  for (const r of add) {
    const k = resultKey(r.url);
    if (keys.has(k)) continue;
    keys.add(k);
    rows.push(r);
  }
  return { rows, added: rows.length - old.length };
}

/** Whether "More results" is offered after a search that added `added` rows. */
export function hasMore(site: string, added: number, page: number, count: number): boolean {
  if (added === 0) return false;
  return site === 'web' || site === 'all' ? page < 9 : count < 100;
}

const DROP_WORDS = new Set([
  'official',
  'video',
  'mv',
  'm/v',
  'hd',
  '4k',
  'lyrics',
  'full',
  'ver',
  'version',
  'live',
  'the',
  'a',
  'and',
  'of',
]);

/** Up to five words that describe a title (for "Similar videos" and radio mode). */
export function titleKeywords(title: string): string {
  const s = title
    .slice(0, 300)
    .replace(/\[[^\]]*\]|\([^)]*\)|【[^】]*】|「[^」]*」|『[^』]*』/g, ' ')
    .replace(/#\S*/g, ' ');
  // "m/v" is one word before the split at "/".
  const words = s
    .replace(/\bm\/v\b/gi, ' ')
    .split(/[\s|·\-–—:/,]+/)
    .filter((w) => [...w].length > 1 && !DROP_WORDS.has(w.toLowerCase()));
  return words.slice(0, 5).join(' ');
}

/** The m3u text of the rows. */
export function rowsM3u(rows: readonly GrabRow[]): string {
  const lines = rows.map(
    (r) =>
      `#EXTINF:${r.duration !== null ? Math.round(r.duration) : -1},${r.title.replace(/[\r\n]+/g, ' ')}\n${r.url.replace(/[\r\n]/g, '')}`,
  );
  return '#EXTM3U\n' + lines.join('\n') + '\n';
}

/** A random order (Fisher–Yates) with the given random source. */
export function shuffled<T>(list: readonly T[], random: () => number = Math.random): T[] {
  const a = list.slice();
  for (let i = a.length - 1; i > 0; i--) {
    const j = Math.floor(random() * (i + 1));
    [a[i], a[j]] = [a[j]!, a[i]!];
  }
  return a;
}

// ---- stored lists --------------------------------------------------------------

/** The search history with `q` first (no case-blind duplicates), at most 30. */
export function pushHistory(hist: readonly string[], q: string): string[] {
  const low = q.toLowerCase();
  return [q, ...hist.filter((h) => h.toLowerCase() !== low)].slice(0, 30);
}

/** Seen keys with `key` first, at most 3,000. */
export function pushSeen(seen: readonly string[], key: string): string[] {
  return [key, ...seen.filter((k) => k !== key)].slice(0, 3000);
}

export interface SavedSearch {
  q: string;
  site: string;
  seen: string[];
  at: number;
  fresh: number;
}

/** Saves a search first, replacing one with the same query (any case); at most 50. */
export function saveSearch(list: readonly SavedSearch[], q: string, site: string, rows: readonly GrabRow[], now: number): SavedSearch[] {
  const entry: SavedSearch = { q, site, seen: [...new Set(rows.map((r) => resultKey(r.url)))].slice(0, 300), at: now, fresh: 0 };
  const low = q.toLowerCase();
  return [entry, ...list.filter((s) => s.q.toLowerCase() !== low)].slice(0, 50);
}

/** A saved search after a check that found `rows`. */
export function checkedSearch(s: SavedSearch, rows: readonly GrabRow[], now: number): SavedSearch {
  const old = new Set(s.seen);
  const keys = [...new Set(rows.map((r) => resultKey(r.url)))];
  const fresh = keys.filter((k) => !old.has(k));
  return { ...s, fresh: fresh.length, seen: [...new Set([...fresh, ...s.seen])].slice(0, 300), at: now };
}

/** Reads a stored value as a list of saved searches (bad entries dropped). */
export function readSavedSearches(v: unknown): SavedSearch[] {
  if (!Array.isArray(v)) return [];
  return v.flatMap((x) => {
    if (!x || typeof x !== 'object') return [];
    const o = x as Record<string, unknown>;
    if (typeof o.q !== 'string' || !o.q) return [];
    return [
      {
        q: o.q,
        site: typeof o.site === 'string' ? o.site : 'all',
        seen: Array.isArray(o.seen) ? o.seen.filter((k): k is string => typeof k === 'string').slice(0, 300) : [],
        at: typeof o.at === 'number' && Number.isFinite(o.at) ? o.at : 0,
        fresh: typeof o.fresh === 'number' && Number.isFinite(o.fresh) ? Math.max(0, Math.floor(o.fresh)) : 0,
      },
    ];
  });
}

/** Sizes in B, KB, MB, GB or TB. */
export function formatBytes(n: number): string {
  const units = ['B', 'KB', 'MB', 'GB', 'TB'];
  let v = Math.max(0, n);
  let i = 0;
  while (v >= 1024 && i < units.length - 1) {
    v /= 1024;
    i++;
  }
  return i === 0 ? `${Math.round(v)} B` : `${v < 10 ? v.toFixed(1) : Math.round(v)} ${units[i]}`;
}

/** The subtitle language to fetch from the listed keys for the interface language. */
export function pickSubtitleLang(listed: readonly string[], ui: string): string | null {
  const lang = ui.toLowerCase();
  for (const c of [lang, 'auto:' + lang, 'en', 'auto:en']) if (listed.includes(c)) return c;
  return listed.find((k) => k.toLowerCase().startsWith(lang)) ?? null;
}

// ---- preferences ---------------------------------------------------------------

export interface GrabPrefs {
  playQ: number;
  site: string;
  sort: SortKey;
  dur: DurClass;
  hideSeen: boolean;
  auto: boolean;
  stopAfter: number;
  radio: boolean;
  music: boolean;
  subs: boolean;
  quality: string;
  saveSubs: boolean;
  saveThumb: boolean;
}

export const PREF_DEFAULTS: GrabPrefs = {
  playQ: 0,
  site: 'all',
  sort: 'rel',
  dur: 'any',
  hideSeen: false,
  auto: true,
  stopAfter: 0,
  radio: false,
  music: false,
  subs: true,
  quality: 'best',
  saveSubs: false,
  saveThumb: false,
};

export const PLAYQ = [0, 8640, 4320, 2160, 1440, 1080, 720, 480];
export const SITE_LABELS: [string, string][] = [
  ['all', 'g.site.all'],
  ['yt', 'YouTube'],
  ['web', 'g.site.web'],
  ['gvideo', 'g.site.gvideo'],
  ['yvideo', 'g.site.yvideo'],
  ['bilibili', 'Bilibili'],
  ['nico', 'niconico'],
  ['soundcloud', 'SoundCloud'],
];
export const SORTS: SortKey[] = ['rel', 'new', 'views', 'short', 'long'];
export const DURS: DurClass[] = ['any', 'short', 'mid', 'long'];
export const STOP_AFTER = [0, 3, 5, 10, 20];
export const QUALITIES = ['best', '4320', '2160', '1440', '1080', '720', '480', 'audio'];

export function readPrefs(v: unknown): GrabPrefs {
  const src = v && typeof v === 'object' ? (v as Record<string, unknown>) : {};
  // Only the record's own fields count (nothing inherited).
  const o: Record<string, unknown> = Object.fromEntries(Object.entries(src));
  const p = { ...PREF_DEFAULTS };
  const pick = <T>(x: unknown, allowed: readonly T[], d: T): T => (allowed.includes(x as T) ? (x as T) : d);
  p.playQ = pick(o.playQ, PLAYQ, 0);
  p.site = pick(
    o.site,
    SITE_LABELS.map((s) => s[0]),
    'all',
  );
  p.sort = pick(o.sort, SORTS, 'rel');
  p.dur = pick(o.dur, DURS, 'any');
  p.stopAfter = pick(o.stopAfter, STOP_AFTER, 0);
  p.quality = pick(o.quality, QUALITIES, 'best');
  for (const k of ['hideSeen', 'auto', 'radio', 'music', 'subs', 'saveSubs', 'saveThumb'] as const)
    if (typeof o[k] === 'boolean') p[k] = o[k];
  return p;
}
