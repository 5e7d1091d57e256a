// Remembered subtitle folders (web build, browsers with directory handles):
// a folder the user allowed once is searched for the playing video's
// subtitles from then on. The search itself takes folder-like objects, so it
// runs without a browser too.
import { MEDIA_EXTS } from '../core/open-logic';
import { rankSubtitleFiles, extensionOf } from './match';
import { SUBTITLE_EXTENSIONS } from './parse';

export const SUBDIRS_KEY = 'qn.subdirs';
export const MAX_SUBDIRS = 12;
export const MAX_LISTED = 5000;

/** The parts of a directory handle the search uses. */
export interface DirLike {
  name: string;
  entries(): AsyncIterable<[string, { kind: string; getFile?(): Promise<{ size: number; arrayBuffer(): Promise<ArrayBuffer> }> }]>;
  queryPermission?(d: { mode: 'read' }): Promise<PermissionState>;
  requestPermission?(d: { mode: 'read' }): Promise<PermissionState>;
  isSameEntry?(other: unknown): Promise<boolean>;
}

export type FolderSearch = { kind: 'found'; name: string; bytes: Uint8Array } | { kind: 'no-video' } | { kind: 'no-subtitle' };

const SUB_SET: ReadonlySet<string> = new Set(SUBTITLE_EXTENSIONS);

/** Searches one folder for the video (by exact name, and size when known) and its best subtitle. */
export async function searchFolder(dir: DirLike, videoName: string, videoSize: number, lang: string): Promise<FolderSearch> {
  const subs: { name: string; entry: { getFile?(): Promise<{ size: number; arrayBuffer(): Promise<ArrayBuffer> }> } }[] = [];
  let media = 0;
  let video: { getFile?(): Promise<{ size: number }> } | null = null;
  let listed = 0;
  for await (const [name, entry] of dir.entries()) {
    if (++listed > MAX_LISTED) break;
    if (entry.kind !== 'file') continue;
    const ext = extensionOf(name);
    if (MEDIA_EXTS.has(ext)) media++;
    if (name === videoName) video = entry;
    else if (SUB_SET.has(ext)) subs.push({ name, entry });
  }
  if (!video) return { kind: 'no-video' };
  if (videoSize > 0 && video.getFile) {
    try {
      if ((await video.getFile()).size !== videoSize) return { kind: 'no-video' };
    } catch {
      return { kind: 'no-video' };
    }
  }
  const usable = subs.length > 1 ? subs : subs.filter((s) => extensionOf(s.name) !== 'txt');
  for (const best of rankSubtitleFiles(videoName, usable, (s) => s.name, lang, Math.max(1, media))) {
    try {
      const f = await best.entry.getFile!();
      return { kind: 'found', name: best.name, bytes: new Uint8Array(await f.arrayBuffer()) };
    } catch {
      /* gone meanwhile: the next one */
    }
  }
  return { kind: 'no-subtitle' };
}

/** Where folder handles are kept (the library's handle store when it has one). */
export interface HandleStore {
  get(key: string): Promise<unknown>;
  put(key: string, value: unknown): Promise<void>;
  delete(key: string): Promise<void>;
}

/** A small IndexedDB store of handles (one object store without key path). */
export function indexedDbHandles(dbName = 'qn-handles', storeName = 'h'): HandleStore {
  const open = (): Promise<IDBDatabase> =>
    new Promise((res, rej) => {
      const r = indexedDB.open(dbName, 1);
      r.onupgradeneeded = () => r.result.createObjectStore(storeName);
      r.onsuccess = () => res(r.result);
      r.onerror = () => rej(r.error);
    });
  const run = async <T>(mode: IDBTransactionMode, fn: (s: IDBObjectStore) => IDBRequest): Promise<T> => {
    const db = await open();
    try {
      return await new Promise<T>((res, rej) => {
        const req = fn(db.transaction(storeName, mode).objectStore(storeName));
        req.onsuccess = () => res(req.result as T);
        req.onerror = () => rej(req.error);
      });
    } finally {
      db.close();
    }
  };
  return {
    get: (k) => run('readonly', (s) => s.get(k)),
    put: async (k, v) => void (await run('readwrite', (s) => s.put(v, k))),
    delete: async (k) => void (await run('readwrite', (s) => s.delete(k))),
  };
}

/** The remembered keys from storage: a list of at most 12 strings, oldest first. */
export function readSubdirs(raw: unknown): string[] {
  return Array.isArray(raw) ? raw.filter((k): k is string => typeof k === 'string' && k.length < 600).slice(-MAX_SUBDIRS) : [];
}

export interface RememberedSearch {
  found: { name: string; bytes: Uint8Array } | null;
  /** A folder whose read permission has to be asked again. */
  needsPermission: DirLike | null;
  /** The keys whose handles still exist, oldest first. */
  keys: string[];
}

/** Tries the remembered folders newest first; drops keys whose handle is gone. */
export async function searchRemembered(
  keys: readonly string[],
  handles: HandleStore,
  videoName: string,
  videoSize: number,
  lang: string,
): Promise<RememberedSearch> {
  const out: RememberedSearch = { found: null, needsPermission: null, keys: [] };
  for (const key of [...keys].reverse()) {
    let dir: DirLike | null = null;
    try {
      dir = ((await handles.get(key)) as DirLike | undefined) ?? null;
    } catch {
      dir = null;
    }
    if (!dir || typeof dir.entries !== 'function') continue;
    out.keys.unshift(key);
    if (out.found) continue;
    const perm = dir.queryPermission ? await dir.queryPermission({ mode: 'read' }).catch(() => 'denied' as PermissionState) : 'granted';
    if (perm !== 'granted') {
      out.needsPermission ??= dir;
      continue;
    }
    try {
      const r = await searchFolder(dir, videoName, videoSize, lang);
      if (r.kind === 'found') out.found = { name: r.name, bytes: r.bytes };
    } catch {
      /* unreadable now: try the next */
    }
  }
  return out;
}

/** The key a chosen folder is stored under. */
export function folderKey(name: string, now: number): string {
  return `dir:${name}:${now.toString(36)}`;
}
