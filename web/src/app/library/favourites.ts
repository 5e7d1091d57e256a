// Favourites without the DOM: the key of a source, the record normaliser,
// merging, the storage size limit, export and import.
import { hashKey } from '../play/item';

export type FavKind = 'path' | 'url' | 'grab' | 'file' | 'content';

export interface Favourite {
  id: string;
  kind: FavKind;
  title: string;
  at: number;
  tags: string[];
  path?: string;
  url?: string;
  grab?: string;
  uri?: string;
  name?: string;
  size?: number;
  handle?: boolean;
  dur?: number;
  pos?: number;
  channel?: string;
  thumb?: string;
}

export const FAV_MAX = 500;
export const FAV_STORE_LIMIT = 3_000_000;

/** A Windows-style path (drive letter or UNC) compares without case; a POSIX path is kept as it is. */
function pathKey(p: string): string {
  const slashed = p.replace(/\\/g, '/');
  return /^[a-zA-Z]:\//.test(slashed) || /^\/\/[^/]/.test(slashed) ? slashed.toLowerCase() : slashed;
}

export function favouriteKey(f: Pick<Favourite, 'kind' | 'path' | 'grab' | 'url' | 'uri' | 'name' | 'size'>): string {
  switch (f.kind) {
    case 'path':
      return 'p:' + pathKey(f.path ?? '');
    case 'grab':
      return 'g:' + (f.grab ?? '');
    case 'url':
      return 'u:' + (f.url ?? '');
    case 'content':
      return 'c:' + (f.uri ?? '');
    default:
      return 'f:' + hashKey(f.name ?? '', Math.max(0, Math.floor(f.size ?? 0)));
  }
}

const str = (v: unknown): string | undefined => (typeof v === 'string' ? v : undefined);
const cutChars = (s: string, n: number) => [...s].slice(0, n).join('');
// eslint-disable-next-line no-control-regex
const controls = (s: string) => s.replace(/[\u0000-\u001f\u007f-\u009f]/g, ' ');

function randomId(): string {
  let s = '';
  for (let i = 0; i < 8; i++) s += Math.floor(Math.random() * 36).toString(36);
  return s;
}

/** Tags from text: split at ",", "#" and line breaks; at most 8, each at most 24 characters, unique without case. */
export function parseTags(v: unknown): string[] {
  const parts = Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : typeof v === 'string' ? v.split(/[,#\r\n]+/) : [];
  const out: string[] = [];
  const seen = new Set<string>();
  for (const p of parts) {
    const t = cutChars(p.replace(/\s+/g, ' ').trim(), 24).trim();
    if (!t || seen.has(t.toLowerCase())) continue;
    seen.add(t.toLowerCase());
    out.push(t);
    if (out.length >= 8) break;
  }
  return out;
}

const httpUrl = (v: unknown): string | undefined => {
  const s = str(v);
  return s && s.length <= 4000 && /^https?:\/\/\S+$/i.test(s) ? s : undefined;
};

function lastPart(p: string): string {
  const parts = p.split(/[\\/]/).filter(Boolean);
  return parts[parts.length - 1] ?? '';
}

/** Checks every field of a stored or imported favourite; null when the record cannot be kept. */
export function normalizeFavourite(v: unknown, now = Date.now()): Favourite | null {
  if (!v || typeof v !== 'object' || Array.isArray(v)) return null;
  const o = v as Record<string, unknown>;
  const kind = o.kind;
  if (kind !== 'path' && kind !== 'url' && kind !== 'grab' && kind !== 'file' && kind !== 'content') return null;
  const idRaw = (str(o.id) ?? '').replace(/[^A-Za-z0-9_-]/g, '').slice(0, 40);
  const f: Favourite = { id: idRaw || randomId(), kind, title: '', at: 0, tags: parseTags(o.tags) };
  const at = o.at;
  f.at = typeof at === 'number' && Number.isFinite(at) && at >= 0 && at <= 8.64e15 ? at : now;
  if (kind === 'path') {
    const p = str(o.path);
    if (!p || p.length > 2000 || p.startsWith('\\\\') || p.startsWith('//')) return null;
    f.path = p;
  } else if (kind === 'url' || kind === 'grab') {
    const u = httpUrl(o[kind]);
    if (!u) return null;
    f[kind] = u;
  } else if (kind === 'content') {
    const u = str(o.uri);
    if (!u || u.length > 4000 || !/^(?:content|file):\/\//i.test(u)) return null;
    f.uri = u;
  } else {
    const name = str(o.name);
    if (!name) return null;
    f.name = cutChars(name, 400);
    const size = o.size;
    f.size = typeof size === 'number' && Number.isFinite(size) && size >= 0 && size <= 1e15 ? size : 0;
    f.handle = o.handle === true;
  }
  let title = controls(cutChars(str(o.title) ?? str(o.name) ?? '', 400)).trim();
  if (!title) title = f.name ?? (f.path ? lastPart(f.path) : '') ?? '';
  if (!title) title = f.url ?? f.grab ?? f.uri ?? '?';
  f.title = title || '?';
  const num = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) && x >= 0 && x <= 1e7 ? x : 0);
  const dur = Math.round(num(o.dur));
  const pos = Math.floor(num(o.pos));
  if (dur) f.dur = dur;
  if (pos) f.pos = pos;
  const channel = str(o.channel);
  if (channel) f.channel = cutChars(channel, 200);
  const thumb = str(o.thumb);
  if (thumb && thumb.length <= 120000) {
    if (/^data:image\/(?:jpeg|png|webp);base64,[A-Za-z0-9+/=]+$/.test(thumb)) f.thumb = thumb;
    else if (kind === 'grab' && /^https:\/\/[^\s"']+$/.test(thumb)) f.thumb = thumb;
  }
  return f;
}

/** Reads the stored list: invalid records are dropped, keys stay unique, at most 500. */
export function normaliseFavourites(v: unknown): Favourite[] {
  if (!Array.isArray(v)) return [];
  const out: Favourite[] = [];
  const seen = new Set<string>();
  for (const x of v) {
    const f = normalizeFavourite(x);
    if (!f) continue;
    const k = favouriteKey(f);
    if (seen.has(k)) continue;
    seen.add(k);
    out.push(f);
    if (out.length >= FAV_MAX) break;
  }
  return out;
}

/** Merges a favourite: an existing one with the same key takes the new defined fields but keeps id, at and tags (unless it had none). */
export function mergeFavourite(list: readonly Favourite[], f: Favourite): Favourite[] {
  const k = favouriteKey(f);
  const i = list.findIndex((x) => favouriteKey(x) === k);
  if (i < 0) return [f, ...list].slice(0, FAV_MAX);
  const old = list[i]!;
  const merged: Favourite = { ...old };
  for (const [key, val] of Object.entries(f)) {
    if (val === undefined || key === 'id' || key === 'at' || key === 'tags') continue;
    (merged as unknown as Record<string, unknown>)[key] = val;
  }
  if (!old.tags.length) merged.tags = f.tags;
  const out = list.slice();
  out[i] = merged;
  return out;
}

/** The JSON text to store: data-URL thumbnails are removed from the end of the list until it fits 3,000,000 characters. */
export function favouritesText(list: readonly Favourite[], limit = FAV_STORE_LIMIT): string {
  let text = JSON.stringify(list);
  if (text.length <= limit) return text;
  const copy = list.map((f) => ({ ...f }));
  for (let i = copy.length - 1; i >= 0 && text.length > limit; i--) {
    if (copy[i]!.thumb?.startsWith('data:')) {
      delete copy[i]!.thumb;
      text = JSON.stringify(copy);
    }
  }
  return text;
}

/** The export file's text (records without handles); null for an empty list. */
export function exportFavourites(list: readonly Favourite[]): string | null {
  if (!list.length) return null;
  const favorites = list.map(({ handle: _h, ...rest }) => rest);
  return JSON.stringify({ app: 'Orvellascope', type: 'favorites', v: 1, favorites }, null, 2);
}

/** Import: null when the text is not a favourites file; else the new list and how many were added. */
export function importFavourites(list: readonly Favourite[], text: string): { list: Favourite[]; added: number } | null {
  let data: unknown;
  try {
    data = JSON.parse(text);
  } catch {
    return null;
  }
  const arr = Array.isArray(data)
    ? data
    : data && typeof data === 'object' && Array.isArray((data as { favorites?: unknown }).favorites)
      ? (data as { favorites: unknown[] }).favorites
      : null;
  if (!arr) return null;
  const out = list.slice();
  const keys = new Set(out.map(favouriteKey));
  const ids = new Set(out.map((f) => f.id));
  let added = 0;
  for (const x of arr) {
    if (out.length >= FAV_MAX) break;
    const f = normalizeFavourite(x);
    if (!f) continue;
    const k = favouriteKey(f);
    if (keys.has(k)) continue;
    if (f.kind === 'file') f.handle = false;
    while (ids.has(f.id)) f.id = randomId();
    keys.add(k);
    ids.add(f.id);
    out.push(f);
    added++;
  }
  return { list: out, added };
}
