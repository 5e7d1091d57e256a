// The web build's handle store: file handles of favourites under the
// favourite's id and the subtitle search's folder handles under "dir:" keys,
// in one IndexedDB database, so a favourite file opens again without a picker.
import { indexedDbHandles, type HandleStore } from '../subs/folders';

export const HANDLE_DB = 'qn-favs';
export const HANDLE_STORE = 'handles';

let store: HandleStore | null | undefined;

/** The store, or null where the browser has no IndexedDB or no file-system handles. */
export function handleStore(): HandleStore | null {
  if (store !== undefined) return store;
  const w = globalThis as unknown as { indexedDB?: unknown; FileSystemHandle?: unknown; showOpenFilePicker?: unknown };
  store = w.indexedDB && (w.FileSystemHandle || w.showOpenFilePicker) ? indexedDbHandles(HANDLE_DB, HANDLE_STORE) : null;
  return store;
}

/** What a stored file handle offers (the File System Access API). */
export interface FileHandleLike {
  getFile(): Promise<File>;
  queryPermission?(o: { mode: 'read' }): Promise<PermissionState>;
  requestPermission?(o: { mode: 'read' }): Promise<PermissionState>;
}

export function isFileHandle(h: unknown): h is FileHandleLike {
  return !!h && typeof (h as FileHandleLike).getFile === 'function';
}

/**
 * The file behind a stored handle: read permission asked first (a refusal
 * answers "denied"); a file that is gone answers "missing".
 */
export async function fileFromHandle(h: FileHandleLike): Promise<File | 'denied' | 'missing'> {
  let perm: PermissionState = 'granted';
  try {
    if (h.queryPermission) perm = await h.queryPermission({ mode: 'read' });
    if (perm !== 'granted' && h.requestPermission) perm = await h.requestPermission({ mode: 'read' });
  } catch {
    perm = 'denied';
  }
  if (perm !== 'granted') return 'denied';
  try {
    return await h.getFile();
  } catch {
    return 'missing';
  }
}
