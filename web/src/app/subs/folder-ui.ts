// The page side of remembered subtitle folders (web build): searching them
// when a file starts, asking for permission again, offering the folder
// picker once per session, and forgetting them.
import { isWeb } from '../core/platform';
import { store } from '../core/store';
import { currentLang, t } from '../i18n/i18n';
import type { PlayItem } from '../play/item';
import { playback } from '../playback/index';
import { osd } from '../ui/osd';
import { toast } from '../ui/toast';
import {
  folderKey,
  indexedDbHandles,
  readSubdirs,
  searchFolder,
  searchRemembered,
  SUBDIRS_KEY,
  MAX_SUBDIRS,
  type DirLike,
  type HandleStore,
} from './folders';
import { loadSubtitleBytes, subtitleState } from './player';

let handles: HandleStore | null = null;
/** The library's handle store replaces the built-in one when it has one. */
export function setHandleStore(h: HandleStore): void {
  handles = h;
}
function store_(): HandleStore {
  handles ??= indexedDbHandles();
  return handles;
}

export const ASK_DELAY_MS = 12000;
let askedThisSession = false;

export function folderAccessAvailable(): boolean {
  return isWeb() && typeof (window as unknown as { showDirectoryPicker?: unknown }).showDirectoryPicker === 'function';
}

function keys(): string[] {
  return readSubdirs(store().get<unknown>(SUBDIRS_KEY, []));
}

function saveKeys(list: string[]): void {
  if (store().isPrivate) return;
  store().set(SUBDIRS_KEY, list.slice(-MAX_SUBDIRS));
}

const stillCurrent = (item: PlayItem): boolean => playback()?.current?.id === item.id;

function loadFound(item: PlayItem, name: string, bytes: Uint8Array): boolean {
  if (!stillCurrent(item)) return false;
  if (!loadSubtitleBytes(name, bytes, true)) return false;
  osd(t('sub.loaded', { name }));
  return true;
}

/** Searches the remembered folders for a starting browser file. */
export async function searchFoldersFor(item: PlayItem): Promise<void> {
  if (!folderAccessAvailable() || !item.file) return;
  const have = keys();
  const r = await searchRemembered(have, store_(), item.file.name, item.file.size, currentLang());
  if (r.keys.length !== have.length) saveKeys(r.keys);
  if (!stillCurrent(item)) return;
  if (r.found) {
    loadFound(item, r.found.name, r.found.bytes);
    return;
  }
  const dir = r.needsPermission;
  if (dir?.requestPermission) {
    toast(t('sub.folderAgain'), t('sub.folderAllow'), () => void allowAgain(item, dir));
    return;
  }
  if (askedThisSession) return;
  askedThisSession = true;
  setTimeout(() => {
    if (!stillCurrent(item) || subtitleState().primary.length) return;
    toast(t('sub.folderAsk'), t('sub.folderPick'), () => void chooseSubtitleFolder());
  }, ASK_DELAY_MS);
}

async function allowAgain(item: PlayItem, dir: DirLike): Promise<void> {
  const perm = await dir.requestPermission!({ mode: 'read' }).catch(() => 'denied' as PermissionState);
  if (perm !== 'granted' || !item.file) return;
  const r = await searchFolder(dir, item.file.name, item.file.size, currentLang()).catch(() => null);
  if (r?.kind === 'found') loadFound(item, r.name, r.bytes);
  else toast(t('sub.folderNone'));
}

/** The folder picker ("Find subtitles in the same folder…"): remembers the folder and searches it. */
export async function chooseSubtitleFolder(): Promise<void> {
  const item = playback()?.current;
  const pick = (window as unknown as { showDirectoryPicker?: (o: unknown) => Promise<DirLike> }).showDirectoryPicker;
  if (!pick) return;
  let dir: DirLike;
  try {
    dir = await pick({ id: 'qn-subs', mode: 'read' });
  } catch {
    return; // dismissed
  }
  const hs = store_();
  const list = keys();
  if (!store().isPrivate) {
    const kept: string[] = [];
    for (const k of list) {
      const old = (await hs.get(k).catch(() => null)) as DirLike | null;
      const same = old && dir.isSameEntry ? await dir.isSameEntry(old).catch(() => false) : false;
      if (same) await hs.delete(k).catch(() => {});
      else kept.push(k);
    }
    const key = folderKey(dir.name, Date.now());
    await hs.put(key, dir).catch(() => {});
    saveKeys([...kept, key]);
  }
  if (!item?.file) return;
  const r = await searchFolder(dir, item.file.name, item.file.size, currentLang()).catch(() => null);
  if (r?.kind === 'found') loadFound(item, r.name, r.bytes);
  else toast(t(r?.kind === 'no-video' ? 'sub.folderWrong' : 'sub.folderNone'));
}

/** How many folders are remembered (the settings dialog shows it). */
export function subtitleFolderCount(): number {
  return keys().length;
}

/** Forgets every remembered folder ("Revoke" in the settings dialog). */
export async function forgetSubtitleFolders(): Promise<void> {
  const hs = store_();
  for (const k of keys()) await hs.delete(k).catch(() => {});
  store().remove(SUBDIRS_KEY);
  toast(t('sub.folderForgot'));
}
