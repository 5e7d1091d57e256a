// Opening files without the DOM: sorting paths and browser files into
// playlists, media and subtitles, natural order, de-duplication against the
// playlist, and the names of shared phone files.
import { newItemId, type PlayItem } from '../play/item';

export const MEDIA_EXTS: ReadonlySet<string> = new Set(
  (
    'mp4 m4v mov qt mkv mk3d webm avi divx xvid wmv asf flv f4v ts m2ts mts m2t tp trp mpg mpeg mpe m1v m2v vob mod tod ' +
    '3gp 3g2 ogv ogm rm rmvb dv mxf hevc h265 h264 265 264 y4m mp3 m4a m4b aac flac wav ogg oga opus wma alac aiff aif ' +
    'ape wv mka ac3 eac3 dts amr caf mpc tta'
  ).split(' '),
);
export const PLAYLIST_EXTS: ReadonlySet<string> = new Set(['m3u', 'm3u8', 'pls']);
export const SUB_EXTS: ReadonlySet<string> = new Set([
  'srt',
  'vtt',
  'ass',
  'ssa',
  'smi',
  'sami',
  'sub',
  'txt',
  'sbv',
  'lrc',
  'ttml',
  'dfxp',
]);

/** The last component of a path (either separator). */
export function baseName(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return i >= 0 ? path.slice(i + 1) : path;
}

/** The folder part of a path, without the trailing separator ("" when none). */
export function dirName(path: string): string {
  const i = Math.max(path.lastIndexOf('/'), path.lastIndexOf('\\'));
  return i > 0 ? path.slice(0, i) : i === 0 ? path.slice(0, 1) : '';
}

/** Lower-cased extension after the last dot of the name; "" when the name has none (or only a leading dot). */
export function extOf(name: string): string {
  const b = baseName(name);
  const i = b.lastIndexOf('.');
  return i > 0 ? b.slice(i + 1).toLowerCase() : '';
}

export function stemOf(name: string): string {
  const b = baseName(name);
  const i = b.lastIndexOf('.');
  return i > 0 ? b.slice(0, i) : b;
}

/** Natural order: runs of digits compare as numbers, the rest case-insensitively. */
export function naturalCompare(a: string, b: string): number {
  return compareRuns(a.match(/\d+|\D+/g) ?? [], b.match(/\d+|\D+/g) ?? [], a, b);
}

function compareRuns(ra: string[], rb: string[], a: string, b: string): number {
  const n = Math.min(ra.length, rb.length);
  for (let i = 0; i < n; i++) {
    const x = ra[i]!;
    const y = rb[i]!;
    const dx = /^\d/.test(x);
    const dy = /^\d/.test(y);
    if (dx && dy) {
      const xs = x.replace(/^0+(?=\d)/, '');
      const ys = y.replace(/^0+(?=\d)/, '');
      if (xs.length !== ys.length) return xs.length - ys.length;
      if (xs !== ys) return xs < ys ? -1 : 1;
      if (x.length !== y.length) return x.length - y.length;
    } else {
      const c = x.toLowerCase().localeCompare(y.toLowerCase());
      if (c !== 0) return c;
    }
  }
  if (ra.length !== rb.length) return ra.length - rb.length;
  return a < b ? -1 : a > b ? 1 : 0;
}

export interface SortedPaths {
  playlists: string[];
  media: string[];
  subs: string[];
}

/** Sorts desktop paths by extension; media in natural order of their names. */
export function sortPaths(paths: readonly unknown[]): SortedPaths {
  const out: SortedPaths = { playlists: [], media: [], subs: [] };
  const seen = new Set<string>();
  for (const p of paths) {
    if (typeof p !== 'string' || !p || seen.has(p)) continue;
    seen.add(p);
    const e = extOf(p);
    if (PLAYLIST_EXTS.has(e)) out.playlists.push(p);
    else if (MEDIA_EXTS.has(e)) out.media.push(p);
    else if (SUB_EXTS.has(e)) out.subs.push(p);
  }
  sortNatural(out.media, baseName);
  return out;
}

/** Sorts by natural order of a name, splitting each name into runs once (large folders). */
export function sortNatural<T>(list: T[], nameOf: (x: T) => string): void {
  const runs = new Map<T, string[]>();
  for (const x of list) runs.set(x, nameOf(x).match(/\d+|\D+/g) ?? []);
  const names = new Map<T, string>();
  for (const x of list) names.set(x, nameOf(x));
  list.sort((a, b) => compareRuns(runs.get(a)!, runs.get(b)!, names.get(a)!, names.get(b)!));
}

export interface FileLike {
  name: string;
  size: number;
  type: string;
  lastModified: number;
}

export interface SortedFiles<F> {
  playlists: F[];
  media: F[];
  subs: F[];
}

/** Sorts browser files: media = a media extension or a video/ or audio/ type; subtitles = a subtitle extension and not media. */
export function sortFiles<F extends FileLike>(files: readonly F[]): SortedFiles<F> {
  const out: SortedFiles<F> = { playlists: [], media: [], subs: [] };
  for (const f of files) {
    const e = extOf(f.name);
    const type = (f.type || '').toLowerCase();
    if (PLAYLIST_EXTS.has(e)) out.playlists.push(f);
    else if (MEDIA_EXTS.has(e) || type.startsWith('video/') || type.startsWith('audio/')) out.media.push(f);
    else if (SUB_EXTS.has(e)) out.subs.push(f);
  }
  out.media.sort((a, b) => naturalCompare(a.name, b.name));
  return out;
}

/** Subtitles that belong to a media file: the same name stem (any suffix after it); every subtitle when it is the only media file. */
export function matchSubNames<S>(mediaName: string, subs: readonly S[], nameOf: (s: S) => string, mediaCount: number): S[] {
  if (mediaCount === 1) return [...subs];
  const stem = stemOf(mediaName).toLowerCase();
  return subs.filter((s) => {
    const st = stemOf(nameOf(s)).toLowerCase();
    return st === stem || st.startsWith(stem + '.') || st.startsWith(stem + '_') || st.startsWith(stem + '-') || st.startsWith(stem + ' ');
  });
}

/**
 * The same matching as `matchSubNames` for many media files at once: each
 * subtitle is filed once under every prefix of its stem that ends before a
 * separator, so a folder of thousands of files is matched in one pass.
 */
export function subMatcher<S>(subs: readonly S[], nameOf: (s: S) => string, mediaCount: number): (mediaName: string) => S[] {
  if (mediaCount === 1) return () => [...subs];
  const byStem = new Map<string, S[]>();
  const file = (k: string, x: S) => {
    const l = byStem.get(k);
    if (l) l.push(x);
    else byStem.set(k, [x]);
  };
  for (const x of subs) {
    const st = stemOf(nameOf(x)).toLowerCase();
    file(st, x);
    for (let i = 1; i < st.length; i++) if ('._- '.includes(st[i]!)) file(st.slice(0, i), x);
  }
  return (mediaName) => {
    const hit = byStem.get(stemOf(mediaName).toLowerCase());
    // A subtitle filed twice under one prefix ("a.b.c" under "a" via both dots) is listed once.
    return hit ? [...new Set(hit)] : [];
  };
}

export function pathItems(sorted: SortedPaths): PlayItem[] {
  const subsOf = subMatcher(sorted.subs, (s) => s, sorted.media.length);
  return sorted.media.map((p) => ({
    id: newItemId(),
    kind: 'path' as const,
    name: baseName(p),
    size: 0,
    path: p,
    subPaths: subsOf(p),
  }));
}

export function fileItems(sorted: SortedFiles<File>): PlayItem[] {
  const subsOf = subMatcher(sorted.subs, (s) => s.name, sorted.media.length);
  return sorted.media.map((f) => ({
    id: newItemId(),
    kind: 'file' as const,
    name: f.name,
    size: f.size,
    file: f,
    subFiles: subsOf(f.name),
  }));
}

/** Two items are the same: equal browser files (name, size, modification time), path, link or downloader page. */
export function sameItem(a: PlayItem, b: PlayItem): boolean {
  if (a.file && b.file) {
    return a.file.name === b.file.name && a.file.size === b.file.size && a.file.lastModified === b.file.lastModified;
  }
  if (a.path && b.path) return a.path === b.path;
  if (a.grab && b.grab) return a.grab === b.grab;
  if (a.url && b.url && !a.grab && !b.grab) return a.url === b.url;
  return false;
}

export interface Merge {
  /** Items not yet listed, in their order. */
  fresh: PlayItem[];
  /** For each incoming item already listed: the listed item's index. */
  listed: { item: PlayItem; index: number }[];
}

/** Splits incoming items into new ones and those already in the list (also de-duplicating the incoming list itself). */
export function mergeItems(list: readonly PlayItem[], incoming: readonly PlayItem[]): Merge {
  const fresh: PlayItem[] = [];
  const listed: Merge['listed'] = [];
  // Maps make large folders cheap: one lookup per rule.
  const byPath = new Map<string, number>();
  const byUrl = new Map<string, number>();
  const byGrab = new Map<string, number>();
  const byFile = new Map<string, number>();
  const fileKey = (f: File): string => `${f.name}\u0000${f.size}\u0000${f.lastModified}`;
  list.forEach((it, i) => {
    if (it.file) byFile.set(fileKey(it.file), i);
    else if (it.path) byPath.set(it.path, i);
    else if (it.grab) byGrab.set(it.grab, i);
    else if (it.url) byUrl.set(it.url, i);
  });
  const seenNew = new Set<string>();
  for (const it of incoming) {
    let idx: number | undefined;
    let k: string;
    if (it.file) {
      k = 'f' + fileKey(it.file);
      idx = byFile.get(fileKey(it.file));
    } else if (it.path) {
      k = 'p' + it.path;
      idx = byPath.get(it.path);
    } else if (it.grab) {
      k = 'g' + it.grab;
      idx = byGrab.get(it.grab);
    } else {
      k = 'u' + (it.url ?? it.id);
      idx = it.url ? byUrl.get(it.url) : undefined;
    }
    if (idx !== undefined) listed.push({ item: it, index: idx });
    else if (!seenNew.has(k)) {
      seenNew.add(k);
      fresh.push(it);
    }
  }
  return { fresh, listed };
}

/** The name of a shared or opened phone address: its last segment, URI-decoded, with the provider's numeric ids replaced. */
export function phoneLinkName(address: string, sharedVideo: string): string {
  let seg = address.replace(/[?#].*$/, '').replace(/\/+$/, '');
  seg = seg.slice(seg.lastIndexOf('/') + 1);
  try {
    seg = decodeURIComponent(seg);
  } catch {
    /* keep it encoded */
  }
  seg = seg.slice(seg.lastIndexOf('/') + 1);
  if (!seg || /^\d+$/.test(seg) || /^(?:video|audio|document|msf|primary):\d+$/i.test(seg)) return sharedVideo;
  return cutName(seg, 120);
}

/** Cuts a name longer than `max` characters to max-3 and "…". */
export function cutName(s: string, max: number): string {
  const chars = [...s];
  return chars.length > max ? chars.slice(0, max - 3).join('') + '…' : s;
}

export function cut(s: string, max: number): string {
  const chars = [...s];
  return chars.length > max ? chars.slice(0, max).join('') : s;
}

/** The first http(s) link of pasted text, or the whole text as https:// when it is a bare host and path; else null. */
export function linkFromText(text: string): string | null {
  const m = /https?:\/\/[^\s<>"'`]+/i.exec(text);
  if (m) return m[0];
  const s = text.trim();
  if (/^(?:[a-z0-9](?:[a-z0-9-]{0,61}[a-z0-9])?\.)+[a-z]{2,63}(?::\d{1,5})?(?:\/\S*)?$/i.test(s)) return 'https://' + s;
  return null;
}

/** The "room" URL parameter: letters and digits only, upper-cased, at most 6. */
export function roomCode(v: string | null): string {
  return (v ?? '')
    .replace(/[^a-z0-9]/gi, '')
    .toUpperCase()
    .slice(0, 6);
}
