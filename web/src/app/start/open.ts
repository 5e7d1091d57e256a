// Opening files, folders and links from every source: native dialogs,
// "open-files", native drops, the command line, file inputs, the file
// picker, web drops, the share target, the launch queue and pasted text.
import { errorText, native, onDragDrop, openFilesDialog, openFolderDialog } from '../bridge/native';
import { t } from '../i18n/i18n';
import { newItemId, type PlayItem } from '../play/item';
import { addItems, currentItem, playAt, playlist } from '../play/playlist';
import { dialogOpen } from '../ui/dialogs';
import { toast } from '../ui/toast';
import { S } from '../core/app';
import { callHook, hooks } from '../core/hooks';
import { K } from '../core/keys';
import { linkVerdict } from '../core/links';
import {
  MEDIA_EXTS,
  PLAYLIST_EXTS,
  SUB_EXTS,
  baseName,
  cut,
  dirName,
  fileItems,
  linkFromText,
  pathItems,
  sortFiles,
  sortPaths,
} from '../core/open-logic';
import { isDesktop, isPhone, isWeb } from '../core/platform';
import { store } from '../core/store';

function decode(bytes: Uint8Array): string {
  if (hooks.decodeText) {
    const s = callHook('decodeText', bytes);
    if (typeof s === 'string') return s;
  }
  return new TextDecoder('utf-8').decode(bytes);
}

/** A small playlist reader (M3U, M3U8, PLS); the library feature may bring a fuller one. */
export function importPlaylistText(text: string, base: string): PlayItem[] {
  if (hooks.importPlaylist) return callHook('importPlaylist', text, base) ?? [];
  const lines = text.replace(/^\uFEFF/, '').split(/\r?\n/);
  const entries: string[] = [];
  const isPls = /^\s*\[playlist\]/i.test(lines[0] ?? '');
  for (const raw of lines) {
    const line = raw.trim();
    if (!line) continue;
    if (isPls) {
      const m = /^File\d+\s*=\s*(.+)$/i.exec(line);
      if (m) entries.push(m[1]!.trim());
    } else if (!line.startsWith('#')) entries.push(line);
  }
  const sep = base.includes('\\') || !base.includes('/') ? '\\' : '/';
  const items: PlayItem[] = [];
  for (const e of entries) {
    if (/^https?:\/\//i.test(e)) {
      items.push({ id: newItemId(), kind: 'url', name: baseName(e.replace(/[?#].*$/, '')) || e, size: 0, url: e });
    } else if (isDesktop() && MEDIA_EXTS.has(e.slice(e.lastIndexOf('.') + 1).toLowerCase())) {
      const abs = /^(?:[a-zA-Z]:[\\/]|\/|\\\\\?\\)/.test(e) ? e : base ? `${base}${sep}${e}` : e;
      if (/^(?:\\\\(?!\?\\)|\/\/)/.test(abs)) continue; // network locations are never opened
      items.push({ id: newItemId(), kind: 'path', name: baseName(abs), size: 0, path: abs });
    }
  }
  return items;
}

async function readPathText(path: string): Promise<string> {
  return decode(await native.read_small_file(path));
}

/** Desktop paths from any source. */
export async function openPaths(paths: readonly unknown[], play = true): Promise<void> {
  const sorted = sortPaths(paths);
  const items: PlayItem[] = [];
  for (const pl of sorted.playlists) {
    try {
      items.push(...importPlaylistText(await readPathText(pl), dirName(pl)));
    } catch {
      toast(t('pl.badList'));
    }
  }
  const media = pathItems(sorted);
  items.push(...media);
  if (!items.length) {
    if (sorted.subs.length) {
      const cur = currentItem();
      if (cur) callHook('loadSubtitles', cur, { paths: sorted.subs });
      else toast(t('tool.sheetNeedsVideo'));
    }
    return;
  }
  addItems(items, play);
}

/** Browser files from any source. */
export async function openBrowserFiles(files: readonly File[], play = true): Promise<void> {
  if (!files.length) return;
  const sorted = sortFiles(files);
  const items: PlayItem[] = [];
  for (const pl of sorted.playlists) {
    try {
      items.push(...importPlaylistText(await pl.text(), ''));
    } catch {
      toast(t('pl.badList'));
    }
  }
  const picked = fileItems(sorted);
  for (const it of picked) {
    const h = it.file ? pickerHandles.get(it.file) : undefined;
    if (h) it.handle = h;
  }
  items.push(...((hooks.orderFiles ? callHook('orderFiles', picked) : undefined) ?? picked));
  if (!items.length) {
    if (sorted.subs.length) {
      const cur = currentItem();
      if (cur) callHook('loadSubtitles', cur, { files: sorted.subs });
      else toast(t('tool.sheetNeedsVideo'));
    } else if (!sorted.playlists.length) {
      toast(t('err.unsupportedFile', { name: cut(files[0]!.name, 60) }));
    }
    return;
  }
  addItems(items, play);
}

/** A link handed to the page (paste, address, drop). */
export function openLink(url: string, start = 0, askFirst = false): void {
  const v = linkVerdict(url);
  if (v.reason === 'invalid') return;
  if (v.reason === 'platform' && isDesktop()) {
    if (hooks.playGrab) callHook('playGrab', url, start);
    else toast(t('x.platformDesktop', { host: v.host }));
    return;
  }
  if (v.reason === 'drm') {
    toast(t('x.drm', { host: v.host }));
    return;
  }
  if (v.reason === 'platform') {
    toast(isPhone() ? t('x.platformApp', { host: v.host }) : t('x.platformWeb', { host: v.host }));
    return;
  }
  const item: PlayItem = { id: newItemId(), kind: 'url', name: baseName(new URL(url).pathname) || v.host, size: 0, url };
  const go = (): void => {
    let i = playlist.items.findIndex((x) => x.url === url && !x.grab);
    if (i < 0) {
      playlist.items.push(item);
      i = playlist.items.length - 1;
    }
    playAt(i, Math.max(0, start));
  };
  if (askFirst) toast(t('x.openLinkAsk', { host: v.host }), t('x.play'), go);
  else go();
}

// ---- buttons ----------------------------------------------------------------

const ACCEPT = ['video/*', 'audio/*', ...[...MEDIA_EXTS, ...SUB_EXTS, ...PLAYLIST_EXTS].map((e) => '.' + e)].join(',');

interface PickerWindow {
  showOpenFilePicker?: (o: { multiple: boolean; id: string }) => Promise<{ getFile(): Promise<File> }[]>;
}

/** The picker's handle of each file it gave (favourites keep them to reopen the file later). */
const pickerHandles = new WeakMap<File, unknown>();

/** Remembers where a file came from (a picker handle), so its item carries the handle. */
export function rememberHandle(file: File, handle: unknown): void {
  pickerHandles.set(file, handle);
}

export async function openFiles(): Promise<void> {
  if (isDesktop()) {
    try {
      await openPaths(await openFilesDialog(t('dlg.openFiles')));
    } catch (e) {
      toast(cut(errorText(e), 200));
    }
    return;
  }
  const w = window as unknown as PickerWindow;
  if (isWeb() && typeof w.showOpenFilePicker === 'function') {
    try {
      const handles = await w.showOpenFilePicker({ multiple: true, id: 'quintora-media' });
      const files = await Promise.all(
        handles.map(async (h) => {
          const f = await h.getFile();
          pickerHandles.set(f, h);
          return f;
        }),
      );
      await openBrowserFiles(files);
      return;
    } catch (e) {
      if ((e as { name?: string })?.name === 'AbortError') return;
    }
  }
  const input = document.getElementById('fileInput') as HTMLInputElement | null;
  if (input) {
    input.accept = ACCEPT;
    input.click();
  }
}

export async function openFolder(): Promise<void> {
  if (isDesktop()) {
    let dir: string | null;
    try {
      dir = await openFolderDialog(t('dlg.openFolder'));
    } catch (e) {
      toast(cut(errorText(e), 200));
      return;
    }
    if (!dir) return;
    await openFolderPath(dir);
    return;
  }
  (document.getElementById('folderInput') as HTMLInputElement | null)?.click();
}

/** Desktop: a folder's media in natural order (remembered as the last folder); answers how many media files it had. */
export async function openFolderPath(dir: string, play = true): Promise<number> {
  if (S().history) store().setRaw(K.lastFolder, dir);
  try {
    const paths = await native.list_media(dir);
    await openPaths(paths, play);
    return sortPaths(paths).media.length;
  } catch (e) {
    toast(cut(errorText(e), 200));
    return -1;
  }
}

// ---- drops, inputs, paste --------------------------------------------------

function showDropZone(on: boolean): void {
  const z = document.getElementById('dropZone');
  if (z) z.hidden = !on;
}

async function walkEntry(entry: FileSystemEntry, out: File[]): Promise<void> {
  if (entry.isFile) {
    const f = await new Promise<File | null>((res) => (entry as FileSystemFileEntry).file(res, () => res(null)));
    if (f) out.push(f);
  } else if (entry.isDirectory) {
    const reader = (entry as FileSystemDirectoryEntry).createReader();
    for (;;) {
      const batch = await new Promise<FileSystemEntry[]>((res) => reader.readEntries(res, () => res([])));
      if (!batch.length) break;
      for (const e of batch) await walkEntry(e, out);
      if (out.length > 5000) break;
    }
  }
}

function inTextField(el: EventTarget | null): boolean {
  const e = el as HTMLElement | null;
  return !!e && (e.tagName === 'INPUT' || e.tagName === 'TEXTAREA' || e.isContentEditable);
}

export function wireWebDrop(): void {
  let dragFromPage = false;
  document.addEventListener('dragstart', () => (dragFromPage = true));
  document.addEventListener('dragend', () => (dragFromPage = false));
  document.addEventListener('dragover', (ev) => {
    if (isDesktop() || !ev.dataTransfer) return;
    ev.preventDefault();
    showDropZone(true);
  });
  document.addEventListener('dragleave', (ev) => {
    if (!ev.relatedTarget) showDropZone(false);
  });
  document.addEventListener('drop', (ev) => {
    showDropZone(false);
    if (isDesktop()) {
      ev.preventDefault();
      return;
    }
    const dt = ev.dataTransfer;
    if (!dt) return;
    ev.preventDefault();
    if (dialogOpen()) {
      toast(t('drop.closeFirst'));
      return;
    }
    const entries = [...dt.items].map((i) => (i.kind === 'file' ? i.webkitGetAsEntry?.() : null)).filter((e): e is FileSystemEntry => !!e);
    if (entries.length) {
      void (async () => {
        const files: File[] = [];
        for (const e of entries) await walkEntry(e, files);
        await openBrowserFiles(files);
      })();
      return;
    }
    if (dt.files.length) {
      void openBrowserFiles([...dt.files]);
      return;
    }
    if (!dragFromPage && !inTextField(ev.target)) {
      const text = dt.getData('text/uri-list') || dt.getData('text/plain');
      const link = text ? linkFromText(text) : null;
      if (link) openLink(link);
    }
  });
}

export function wireInputs(): void {
  for (const id of ['fileInput', 'folderInput']) {
    const input = document.getElementById(id) as HTMLInputElement | null;
    input?.addEventListener('change', () => {
      const files = [...(input.files ?? [])];
      input.value = '';
      void openBrowserFiles(files);
    });
  }
  document.addEventListener('paste', (ev) => {
    if (inTextField(ev.target) || dialogOpen()) return;
    const text = ev.clipboardData?.getData('text') ?? '';
    const link = linkFromText(text);
    if (link) {
      ev.preventDefault();
      openLink(link);
    }
  });
}

/** Desktop: the shell's drag-and-drop stream. */
export function wireNativeDrop(): void {
  onDragDrop((ev) => {
    if (ev.type === 'enter' || ev.type === 'over') {
      showDropZone(true);
      return;
    }
    showDropZone(false);
    if (ev.type !== 'drop') return;
    if (dialogOpen()) {
      toast(t('drop.closeFirst'));
      return;
    }
    void openPaths(ev.paths);
  });
}

// ---- web only: share target and launch queue ------------------------------

export async function pickUpShared(): Promise<void> {
  let shared: string | null;
  try {
    shared = new URLSearchParams(location.search).get('shared');
  } catch {
    return;
  }
  if (shared === null) return;
  try {
    if (shared === '0') {
      toast(t('pwa.shareTooBig'));
      return;
    }
    const cache = await caches.open('qn-share');
    const files: File[] = [];
    for (const req of await cache.keys()) {
      const res = await cache.match(req);
      await cache.delete(req);
      if (!res) continue;
      let name = 'shared';
      try {
        name = decodeURIComponent(res.headers.get('x-name') ?? '') || name;
      } catch {
        /* keep the plain name */
      }
      const blob = await res.blob();
      files.push(new File([blob], name, { type: res.headers.get('content-type') ?? '' }));
    }
    if (files.length) await openBrowserFiles(files);
    else toast(t('pwa.shareFail'));
  } catch {
    toast(t('pwa.shareFail'));
  } finally {
    try {
      const u = new URL(location.href);
      u.searchParams.delete('shared');
      history.replaceState(history.state, '', u.toString());
    } catch {
      /* no address */
    }
  }
}

interface LaunchParams {
  files?: { getFile(): Promise<File> }[];
}
interface LaunchQueue {
  setConsumer(cb: (p: LaunchParams) => void): void;
}

export function wireLaunchQueue(): void {
  const q = (window as unknown as { launchQueue?: LaunchQueue }).launchQueue;
  q?.setConsumer((p) => {
    if (!p.files?.length) return;
    void Promise.all(p.files.map((h) => h.getFile())).then((files) => openBrowserFiles(files));
  });
}
