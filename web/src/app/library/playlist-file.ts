// Playlist files without the DOM: M3U and PLS reading (entries with their
// titles), path resolution for playlists written on Windows or on this
// system, and M3U writing.
import { MEDIA_EXTS, baseName, extOf } from '../core/open-logic';

export interface PlaylistEntry {
  /** The entry as written (after file URLs were turned into paths). */
  text: string;
  title?: string;
}

/** Entries of an M3U or PLS text, each with the title its #EXTINF (or TitleN) line gave. */
export function readPlaylist(raw: string): PlaylistEntry[] {
  const text = raw.replace(/^\uFEFF/, '');
  let lines = text.split(/\r\n|\r|\n/);
  if (/^\s*\[playlist\]/i.test(text)) {
    const files = new Map<number, string>();
    const titles = new Map<number, string>();
    for (const l of lines) {
      const m = /^\s*(File|Title)(\d+)\s*=(.*)$/i.exec(l);
      if (!m) continue;
      const n = Number(m[2]);
      (m[1]!.toLowerCase() === 'file' ? files : titles).set(n, m[3]!.trim());
    }
    lines = [];
    for (const n of [...files.keys()].sort((a, b) => a - b)) {
      if (titles.has(n)) lines.push(`#EXTINF:-1,${titles.get(n)}`);
      lines.push(files.get(n)!);
    }
  }
  const out: PlaylistEntry[] = [];
  let title: string | undefined;
  for (const raw of lines) {
    const line = raw.trim();
    if (!line) continue;
    if (/^#EXTINF/i.test(line)) {
      const c = line.indexOf(',');
      const t = c >= 0 ? line.slice(c + 1).trim() : '';
      title = t ? [...t].slice(0, 200).join('') : undefined;
      continue;
    }
    if (line.startsWith('#')) continue;
    const entry = fileUrlToPath(line);
    if (entry === null) {
      title = undefined;
      continue;
    }
    out.push(title !== undefined ? { text: entry, title } : { text: entry });
    title = undefined;
  }
  return out;
}

/** file URLs become paths (Windows drive and UNC forms included); other text stays; an undecodable URL gives null. */
export function fileUrlToPath(line: string): string | null {
  if (!/^file:/i.test(line)) return line;
  const dec = (s: string): string | null => {
    try {
      return decodeURIComponent(s);
    } catch {
      return null;
    }
  };
  let m = /^file:\/\/\/([a-zA-Z]):(.*)$/i.exec(line);
  if (m) {
    const rest = dec(m[2]!);
    return rest === null ? null : `${m[1]}:${rest.replace(/\//g, '\\')}`;
  }
  m = /^file:\/\/\/(.*)$/i.exec(line);
  if (m) {
    const p = dec(m[1]!);
    return p === null ? null : '/' + p;
  }
  m = /^file:\/\/([^/]+)(\/.*)?$/i.exec(line);
  if (m) {
    const host = m[1]!.toLowerCase() === 'localhost' ? '' : m[1]!;
    const p = dec(m[2] ?? '/');
    if (p === null) return null;
    return host ? `\\\\${host}${p.replace(/\//g, '\\')}` : p;
  }
  return null;
}

const isDrive = (p: string) => /^[a-zA-Z]:[\\/]/.test(p);
const isExtended = (p: string) => /^\\\\\?\\[a-zA-Z]:[\\/]/.test(p);

/** A path that reaches another machine: UNC (not the extended drive form), "\??\", or POSIX "//host". */
export function isNetworkPath(p: string): boolean {
  if (isExtended(p)) return false;
  return /^[\\/]{2}/.test(p) || p.startsWith('\\??\\');
}

/** Drops "." segments and lets ".." remove the previous one (kept at the front of a relative path). */
function normalise(parts: string[], relative: boolean): string[] {
  const out: string[] = [];
  for (const s of parts) {
    if (s === '' || s === '.') continue;
    if (s === '..') {
      if (out.length && out[out.length - 1] !== '..') out.pop();
      else if (relative) out.push('..');
      continue;
    }
    out.push(s);
  }
  return out;
}

/**
 * Resolves a playlist entry against the playlist's folder. Windows forms
 * (drive paths, extended-length paths, "\" separators) resolve on the base's
 * drive; POSIX entries are absolute from "/" or relative to the folder ("~" is
 * not expanded). Network paths and drive-relative entries ("C:x") give null.
 */
export function resolveEntry(entry: string, base: string): string | null {
  if (isNetworkPath(entry)) return null;
  if (/^[a-zA-Z]:(?![\\/])/.test(entry)) return null;
  const winBase = isDrive(base) || isExtended(base) || (base.includes('\\') && !base.startsWith('/'));
  let result: string;
  if (isDrive(entry) || isExtended(entry)) {
    const prefix = isExtended(entry) ? entry.slice(0, 7) : entry.slice(0, 3);
    const rest = entry.slice(prefix.length);
    result = prefix.replace(/\//g, '\\') + normalise(rest.split(/[\\/]/), false).join('\\');
  } else if (winBase) {
    const drive = /^(\\\\\?\\)?[a-zA-Z]:/.exec(base)?.[0] ?? '';
    if (entry.startsWith('\\') || entry.startsWith('/')) {
      result = `${drive}\\` + normalise(entry.split(/[\\/]/), false).join('\\');
    } else {
      const head = base.slice(drive.length);
      const parts = normalise([...head.split(/[\\/]/), ...entry.split(/[\\/]/)], false);
      result = `${drive}\\` + parts.join('\\');
    }
  } else if (entry.startsWith('/')) {
    result = '/' + normalise(entry.split('/'), false).join('/');
  } else {
    // On this system "\" is an ordinary file-name character, but playlists from
    // Windows use it as a separator: a relative entry is split at both.
    const parts = normalise([...base.split('/'), ...entry.split(/[\\/]/)], !base.startsWith('/'));
    result = (base.startsWith('/') ? '/' : '') + parts.join('/');
  }
  return isNetworkPath(result) ? null : result;
}

export interface ImportedPlaylist {
  links: { url: string; name: string }[];
  paths: { path: string; name: string; title?: string }[];
  /** Plain file names (web build): lower-cased base names and titles in playlist order. */
  names: { name: string; title?: string }[];
}

/** A safe file name from a link: its last path part (decoded, without unsafe characters), else its host. */
export function linkName(url: string): string {
  try {
    const u = new URL(url);
    let last = u.pathname.split('/').filter(Boolean).pop() ?? '';
    try {
      last = decodeURIComponent(last);
    } catch {
      /* keep it encoded */
    }
    // eslint-disable-next-line no-control-regex
    last = last.replace(/[\u0000-\u001f\u007f<>:"/\\|?*]+/g, '_').trim();
    return last || u.hostname;
  } catch {
    return url;
  }
}

/** Sorts a playlist's entries into links, resolved media paths (desktop) and plain names (web). */
export function importPlaylist(text: string, base: string, desktop: boolean): ImportedPlaylist {
  const out: ImportedPlaylist = { links: [], paths: [], names: [] };
  for (const e of readPlaylist(text)) {
    if (/^https?:\/\//i.test(e.text)) {
      out.links.push({ url: e.text, name: e.title ?? linkName(e.text) });
      continue;
    }
    if (/^[a-z][a-z0-9+.-]*:\/\//i.test(e.text)) continue;
    if (!MEDIA_EXTS.has(extOf(e.text))) continue;
    if (desktop) {
      const p = resolveEntry(e.text, base);
      if (p) out.paths.push({ path: p, name: e.title ?? baseName(p), ...(e.title !== undefined ? { title: e.title } : {}) });
    } else {
      out.names.push({ name: baseName(e.text).toLowerCase(), ...(e.title !== undefined ? { title: e.title } : {}) });
    }
  }
  return out;
}

/** Control characters (line breaks included) would start new entries: they become spaces. */
function clean(s: string): string {
  // eslint-disable-next-line no-control-regex
  return s.replace(/[\u0000-\u001f\u007f\u0085\u2028\u2029]+/g, ' ').trim();
}

export interface ExportItem {
  name: string;
  label?: string;
  grab?: string;
  path?: string;
  uri?: string;
  url?: string;
}

/** The M3U text of a playlist (CR LF line ends); null for an empty one. */
export function exportM3u(items: readonly ExportItem[]): string | null {
  if (!items.length) return null;
  const lines = ['#EXTM3U'];
  for (const it of items) {
    lines.push(`#EXTINF:-1,${clean(it.label || it.name)}`);
    lines.push(clean(it.grab || it.path || it.uri || it.url || it.name));
  }
  return lines.join('\r\n') + '\r\n';
}

/**
 * Puts picked browser files into the order of a playlist that held only file
 * names, labelling them with its titles; files it does not name follow in
 * their own order. Answers null when the playlist names none of them.
 */
export function orderByNames<T extends { name: string; label?: string }>(
  files: readonly T[],
  names: readonly { name: string; title?: string }[],
): T[] | null {
  const pos = new Map<string, number>();
  names.forEach((n, i) => {
    if (!pos.has(n.name)) pos.set(n.name, i);
  });
  const hit = files.filter((f) => pos.has(f.name.toLowerCase()));
  if (!hit.length) return null;
  hit.sort((a, b) => pos.get(a.name.toLowerCase())! - pos.get(b.name.toLowerCase())!);
  for (const f of hit) {
    const title = names[pos.get(f.name.toLowerCase())!]!.title;
    if (title) f.label = title;
  }
  return [...hit, ...files.filter((f) => !pos.has(f.name.toLowerCase()))];
}
