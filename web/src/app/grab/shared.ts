// What the online-video dialog and the link dialogs share: the stored lists, grab
// items and how they reach the playlist, and the auto-play run flag.
import { S } from '../core/app';
import { store } from '../core/store';
import { nameFromUrl } from '../core/links';
import { t } from '../i18n/i18n';
import { osd } from '../ui/osd';
import { newItemId, type PlayItem } from '../play/item';
import { addItems, currentItem, playlist, renderList } from '../play/playlist';
import type { GrabRow } from './logic';

export const GK = {
  prefs: 'qn.grab.prefs',
  hist: 'qn.grab.hist',
  seen: 'qn.grab.seen',
  engineAt: 'qn.grab.engineAt',
  run: 'qn.grab.run',
  lib: 'qn.grab.lib',
  subs: 'qn.grab.subs',
  dlhist: 'qn.dlhist',
  rightsOk: 'qn.grab.rightsOk',
} as const;

export interface HistoryEntry {
  name: string;
  url: string;
  at: number;
  ok: boolean;
}

export function downloadHistory(): HistoryEntry[] {
  const v = store().get<unknown>(GK.dlhist, []);
  if (!Array.isArray(v)) return [];
  return v.flatMap((x) => {
    const o = x && typeof x === 'object' ? (x as Record<string, unknown>) : null;
    if (!o || typeof o.name !== 'string') return [];
    return [{ name: o.name, url: typeof o.url === 'string' ? o.url : '', at: typeof o.at === 'number' ? o.at : 0, ok: o.ok === true }];
  });
}

/** Adds a download to the history (only while the history setting is on); newest first, at most 50. */
export function addDownloadHistory(e: HistoryEntry): void {
  if (!S().history) return;
  store().set(GK.dlhist, [e, ...downloadHistory()].slice(0, 50));
}

export interface SavedVideo {
  title: string;
  path: string;
  url: string;
  at: number;
}

export function grabLibrary(): SavedVideo[] {
  const v = store().get<unknown>(GK.lib, []);
  if (!Array.isArray(v)) return [];
  return v.flatMap((x) => {
    const o = x && typeof x === 'object' ? (x as Record<string, unknown>) : null;
    if (!o || typeof o.path !== 'string' || !o.path) return [];
    return [
      {
        title: typeof o.title === 'string' ? o.title : '',
        path: o.path,
        url: typeof o.url === 'string' ? o.url : '',
        at: typeof o.at === 'number' ? o.at : 0,
      },
    ];
  });
}

export function setGrabLibrary(list: SavedVideo[]): void {
  store().set(GK.lib, list.slice(0, 500));
}

/** A playlist entry for a result. */
export function makeGrabItem(r: Pick<GrabRow, 'url' | 'title' | 'src'>, music: boolean): PlayItem {
  return { id: newItemId(), kind: 'url', name: r.title || nameFromUrl(r.url), size: 0, grab: r.url, music, gweb: r.src === 'web' };
}

let runFlag = false;
export const runActive = (): boolean => runFlag;
export function setRunFlag(on: boolean): void {
  runFlag = on;
}

/** Plays results as grab items through the playlist. */
export function playGrabRows(rows: readonly Pick<GrabRow, 'url' | 'title' | 'src'>[], music: boolean): void {
  addItems(
    rows.map((r) => makeGrabItem(r, music)),
    true,
  );
}

/** Plays a saved file. */
export function playPath(path: string, name: string): void {
  addItems([{ id: newItemId(), kind: 'path', name: name || path, size: 0, path }], true);
}

/** Puts an item after the current one ("Play next") or at the end; without a current item it plays. */
export function putNext(item: PlayItem, atEnd = false): void {
  if (!currentItem()) {
    addItems([item], true);
    return;
  }
  if (atEnd) {
    playlist.items.push(item);
    osd(t('g.addedN', { n: 1 }));
  } else {
    playlist.items.splice(playlist.index + 1, 0, item);
    osd(t('g.playingNext', { name: item.name }));
  }
  renderList();
}
