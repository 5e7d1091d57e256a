// The playlist and the item now playing: the one position of the page. The
// playback road, the buttons and the panel all read and move this one
// state; until the playback road takes over (hooks.play), an item is handed
// to the video element directly.
import { S, video } from '../core/app';
import { callHook, hooks } from '../core/hooks';
import { mergeItems } from '../core/open-logic';
import { native, errorText } from '../bridge/native';
import { t } from '../i18n/i18n';
import { osd } from '../ui/osd';
import { toast } from '../ui/toast';
import type { PlayItem } from './item';
import { pushHistory, stepFor, type PlaylistState } from './order';

export const playlist: PlaylistState<PlayItem> & {
  /** Whether the current item was started at a position another feature asked for (resume then stays out). */
  startRequested: boolean;
} = {
  items: [],
  index: -1,
  history: [],
  startRequested: false,
};

let objectUrl: string | null = null;
let loadSeq = 0;

export function currentItem(): PlayItem | null {
  return playlist.items[playlist.index] ?? null;
}

export function setTitleFor(item: PlayItem | null): void {
  document.title = item ? `${item.label || item.name} — ${t('app.name')}` : t('app.title');
}

export interface PlayOptions {
  /** A step back under shuffle: the item left is not pushed onto the history. */
  back?: boolean;
}

/**
 * Starts the item at `index`. `start` is a position another feature asked
 * for (a negative one means "from 0"); undefined lets the resume point decide.
 */
export function playAt(index: number, start?: number, o: PlayOptions = {}): void {
  const item = playlist.items[index];
  if (!item) return;
  const prev = currentItem();
  if (prev && prev !== item && !o.back) pushHistory(playlist, prev.id);
  playlist.index = index;
  playlist.startRequested = start !== undefined;
  const at = start !== undefined && start > 0 ? start : 0;
  setTitleFor(item);
  document.documentElement.dataset.loaded = '1';
  renderList();
  if (hooks.play) {
    callHook('play', item, index, at);
    return;
  }
  void basicPlay(item, at);
}

/** The current position in seconds (the playback road knows the stream's offset). */
export function currentTime(): number {
  const r = callHook('currentTime');
  if (typeof r === 'number') return r;
  const v = video();
  return v && Number.isFinite(v.currentTime) ? v.currentTime : 0;
}

function restartCurrent(): void {
  if (hooks.seekTo) callHook('seekTo', 0);
  else {
    const v = video();
    if (v) v.currentTime = 0;
  }
  void video()
    ?.play()
    .catch(() => {});
}

/**
 * Next (+1) or Previous (-1): in a room only for those who may control;
 * Previous past 3 s restarts; under shuffle a step back walks the history.
 */
export function goNext(d: 1 | -1, fromPill = false): void {
  if (hooks.mayControl && callHook('mayControl') === false) {
    osd(t('wt.hostOnly'));
    return;
  }
  const s = S();
  const pos = currentTime();
  const step = stepFor(playlist, d, pos, { shuffle: s.shuffle, repeat: s.repeat });
  if (step.act === 'none') return;
  if (step.act === 'restart') {
    restartCurrent();
    return;
  }
  if (d > 0) callHook('beforeNext', fromPill);
  playAt(step.index, undefined, { back: step.back });
}

async function basicPlay(item: PlayItem, start: number): Promise<void> {
  const v = video();
  if (!v) return;
  const seq = ++loadSeq;
  if (objectUrl) {
    URL.revokeObjectURL(objectUrl);
    objectUrl = null;
  }
  let src: string | null = null;
  try {
    if (item.kind === 'file' && item.file) src = objectUrl = URL.createObjectURL(item.file);
    else if (item.kind === 'url' && item.url) src = item.url;
    else if (item.kind === 'path' && item.path) src = await native.media_url(item.path, 'direct', start, null);
  } catch (e) {
    if (seq === loadSeq) toast(errorText(e).slice(0, 200));
    return;
  }
  if (!src || seq !== loadSeq) return;
  v.src = src;
  if (start > 0 && item.kind !== 'path') v.currentTime = start;
  v.play().catch(() => {});
}

/** Closes playback: nothing is loaded any more, the title is the app's, the start screen shows. */
export function unload(): void {
  playlist.index = -1;
  playlist.startRequested = false;
  if (hooks.unload) callHook('unload');
  else {
    const v = video();
    if (v) {
      v.removeAttribute('src');
      v.load();
    }
  }
  if (objectUrl) {
    URL.revokeObjectURL(objectUrl);
    objectUrl = null;
  }
  delete document.documentElement.dataset.loaded;
  setTitleFor(null);
  renderList();
  callHook('closed');
}

/** Adds items: already listed ones are not added again; the first new (or first listed) item plays when asked. */
export function addItems(items: PlayItem[], play = true): void {
  if (!items.length) return;
  const { fresh, listed } = mergeItems(playlist.items, items);
  if (!fresh.length) {
    for (const l of listed) {
      const have = playlist.items[l.index]!;
      if (l.item.subPaths?.length) have.subPaths = l.item.subPaths;
      if (l.item.subFiles?.length) have.subFiles = l.item.subFiles;
    }
    const first = listed[0]!;
    const firstSubs = first.item.subPaths?.length || first.item.subFiles?.length;
    if (first.index === playlist.index && firstSubs) {
      const subs: { paths?: string[]; files?: File[] } = {};
      if (first.item.subPaths?.length) subs.paths = first.item.subPaths.slice(0, 1);
      if (first.item.subFiles?.length) subs.files = first.item.subFiles.slice(0, 1);
      callHook('loadSubtitles', playlist.items[first.index]!, subs);
    } else if (play) playAt(first.index);
    else osd(t('panel.already'));
    return;
  }
  const at = playlist.items.length;
  playlist.items.push(...fresh);
  renderList();
  if (play) playAt(at);
  else osd(t('panel.added', { n: fresh.length }));
}

/** Redraws the playlist (the library's panel when installed). */
export function renderList(): void {
  if (hooks.renderPlaylist) {
    callHook('renderPlaylist');
    return;
  }
  const ul = document.getElementById('plList');
  if (!ul) return;
  ul.replaceChildren(
    ...playlist.items.map((it, i) => {
      const li = document.createElement('li');
      li.textContent = it.label || it.name;
      if (i === playlist.index) li.setAttribute('aria-current', 'true');
      li.addEventListener('dblclick', () => playAt(i));
      return li;
    }),
  );
}

export function autoNextAllowed(): boolean {
  return S().autoNext;
}
