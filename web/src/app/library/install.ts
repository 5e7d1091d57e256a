// Puts the library into the page: playlist files, the panel, resume points,
// the recent list and watch statistics, the start screen, per-file speed,
// series and outro memory, the next-episode queue and the A-B loop.
import { errorText, native, openFilesDialog } from '../bridge/native';
import { S, video } from '../core/app';
import { callHook, hooks, inspect } from '../core/hooks';
import { linkVerdict, playableLink } from '../core/links';
import { openFiles, openFolder, openFolderPath, openLink, openPaths } from '../start/open';
import { dirName, pathItems, sortPaths } from '../core/open-logic';
import { isDesktop } from '../core/platform';
import { saveBlob } from '../start/save';
import { store } from '../core/store';
import { t } from '../i18n/i18n';
import { newItemId, type PlayItem } from '../play/item';
import { addItems, currentItem, playlist, unload } from '../play/playlist';
import { playback } from '../playback/index';
import { addRoadHooks } from '../playback/install';
import { confirmAsk, prompt } from '../ui/dialogs';
import { osd } from '../ui/osd';
import { dropToast, toast } from '../ui/toast';
import { defaultPlayerQuestion } from './default-player';
import { renderHome, type TileAction } from './home';
import { showOpenMenu } from './open-menu';
import { SeekPreview } from './preview';
import { handleStore } from './handles';
import { onDesktopLink } from '../core/desktop-link';
import { setHandleStore } from '../subs/folder-ui';
import {
  abLoopTarget,
  abSeekLeaves,
  abStep,
  saveLoop,
  learnOutro,
  leavingInOutro,
  nextEpisodes,
  normalisePerFile,
  seriesKey,
  startMemory,
  type AB,
  type StartMemory,
} from './memory';
import { buildPanel, cycleRepeat, pickFilesToast, renderPanel, togglePanel } from './panel';
import { checkPills, onUserSeek, ownSeek, resetPills, skipIntroKey } from './pills';
import { fillOwners, subsMemory } from './owners';
import { owners, type Owners } from '../controls/owners';
import { viaOwner } from '../controls/player';
import { setSubsMemory, subtitleState } from '../subs/player';
import {
  addNote,
  adoptHandle,
  buildTabs,
  favouriteMeta,
  onItemChanged,
  openFavourite,
  paintFavButton,
  selectTab,
  toggleFavourite,
} from './tabs';
import { exportM3u, importPlaylist as readImport, orderByNames } from './playlist-file';
import { addWatched, inResumeWindow, localDay, pastResumeWindow, recapLine, resumeAt, touchRecent, type RecentEntry } from './resume';
import {
  LK,
  excluded,
  favourites,
  keyOf,
  loopsOf,
  outroMemory,
  readRecord,
  recentList,
  seriesMemory,
  storedDuration,
  storedResume,
  watchStats,
} from './state';

const SAVE_EVERY_MS = 4000;
const DAY_MS = 86_400_000;
const RECAP_DELAY_MS = 2200;

const preview = new SeekPreview({
  item: () => currentItem(),
  browserPlays: () => playback()?.mode === 'browser',
  duration: () => dur(),
  video: () => video(),
});

function wirePreview(): void {
  const bar = document.getElementById('seekBar');
  if (!bar || bar.contains(preview.canvas)) return;
  bar.appendChild(preview.canvas);
  bar.addEventListener('pointermove', (ev) => {
    const r = bar.getBoundingClientRect();
    if (r.width > 0) preview.hover(Math.min(1, Math.max(0, (ev.clientX - r.left) / r.width)));
  });
  bar.addEventListener('pointerleave', () => preview.hide());
  bar.addEventListener('pointerdown', () => preview.hide());
}

let lastSave = 0;
let restoredFor: string | null = null;
/** What the last resume check saw (tests and diagnostics). */
let restoreSeen: Record<string, unknown> | null = null;
/** Items the user left with Next while in their outro: finished, no resume point. */
const finished = new Set<string>();
let ab: AB = { a: null, b: null };
let watchedPending = 0;
let lastTick: number | null = null;

const pos = (): number => playback()?.currentTime() ?? video()?.currentTime ?? 0;
const dur = (): number => playback()?.duration() ?? 0;

// ---- playlist files ----------------------------------------------------------

function importItems(text: string, base: string): PlayItem[] {
  const r = readImport(text, base, isDesktop());
  const items: PlayItem[] = [];
  for (const l of r.links) {
    // Links from a playlist pass the same verdict as a link the user types.
    if (!playableLink(linkVerdict(l.url))) continue;
    items.push({ id: newItemId(), kind: 'url', name: l.name, size: 0, url: l.url });
  }
  for (const p of r.paths)
    items.push({ id: newItemId(), kind: 'path', name: p.name, size: 0, path: p.path, ...(p.title ? { label: p.title } : {}) });
  if (r.names.length) {
    // Files picked with the playlist, or the next ones picked, take its order; until then a toast asks for them.
    const names = r.names;
    pendingNames = names;
    setTimeout(
      () => {
        if (pendingNames === names) pickFilesToast(names.length, () => void openFiles());
      },
      r.links.length ? 1500 : 0,
    );
  } else if (!items.length) toast(t('pl.emptyImport'));
  return items;
}

let pendingNames: { name: string; title?: string }[] | null = null;

function orderFiles(files: PlayItem[]): PlayItem[] {
  if (!pendingNames) return files;
  const ordered = orderByNames(files, pendingNames);
  if (!ordered) return files;
  pendingNames = null;
  return ordered;
}

async function exportList(): Promise<void> {
  const text = exportM3u(playlist.items);
  if (text === null) {
    toast(t('pl.exportEmpty'));
    return;
  }
  await saveBlob(new Blob([text], { type: 'audio/x-mpegurl' }), 'quintora-playlist.m3u');
}

function importList(): void {
  if (isDesktop()) {
    void openFilesDialog(t('pl.import'))
      .then((paths) =>
        openPaths(
          paths.filter((p) => /\.(?:m3u8?|pls)$/i.test(p)),
          true,
        ),
      )
      .catch((e) => toast(errorText(e).slice(0, 200)));
    return;
  }
  const input = document.getElementById('fileInput') as HTMLInputElement | null;
  if (!input) return;
  input.accept = '.m3u,.m3u8,.pls,audio/x-mpegurl';
  input.click();
}

// ---- resume points -----------------------------------------------------------

/** Saves the current item's resume point (at most every 4 s unless `now`). */
export function saveResume(now: boolean): void {
  const it = currentItem();
  if (!it || excluded(it) || !S().resume) return;
  const t0 = Date.now();
  if (!now && t0 - lastSave < SAVE_EVERY_MS) return;
  lastSave = t0;
  saveResumeOf(it, pos(), dur());
}

function saveResumeOf(it: PlayItem, p: number, d: number): void {
  if (excluded(it) || !S().resume) return;
  const key = keyOf(it);
  const s = store();
  if (finished.has(it.id) || pastResumeWindow(p, d)) {
    s.remove(LK.resume + key);
    s.remove(LK.resumeAt + key);
  } else if (inResumeWindow(p, d)) {
    s.setRaw(LK.resume + key, String(Math.floor(p)));
    s.setRaw(LK.resumeAt + key, String(Date.now()));
  }
}

function thumbnail(it: PlayItem): void {
  if (excluded(it) || !S().history) return;
  const v = video();
  if (!v || !v.videoWidth || !v.videoHeight) return;
  try {
    const c = document.createElement('canvas');
    c.width = 192;
    c.height = Math.max(1, Math.round((192 * v.videoHeight) / v.videoWidth));
    c.getContext('2d')?.drawImage(v, 0, 0, c.width, c.height);
    const url = c.toDataURL('image/jpeg', 0.62);
    if (url.length < 60000 && url.startsWith('data:image/jpeg')) store().setRaw(LK.thumb + keyOf(it), url);
  } catch {
    /* a picture from another origin cannot be read */
  }
}

function restoreResume(): void {
  const it = currentItem();
  if (!it || restoredFor === it.id) return;
  restoredFor = it.id;
  const key = keyOf(it);
  // A converted stream may not know its length yet: the probe's, else the one stored last time.
  const d = dur() || (it.dprobe?.duration ?? 0) || storedDuration(key);
  if (d > 0 && !excluded(it)) store().setRaw(LK.dur + key, String(Math.round(d)));
  const r = storedResume(key);
  restoreSeen = { key, duration: d, position: pos(), startRequested: !!playlist.startRequested, stored: r };
  if (!S().resume || playlist.startRequested || pos() >= 2) return;
  if (!r || !inResumeWindow(r.pos, d)) return;
  const elapsed = r.at ? Date.now() - r.at : 0;
  const target = resumeAt(r.pos, elapsed);
  ownSeek();
  callHook('seekTo', target);
  const startOver = () => {
    store().remove(LK.resume + key);
    store().remove(LK.resumeAt + key);
    if (currentItem() === it) callHook('seekTo', 0);
  };
  const resumed = t('osd.resumed', { t: formatTime(target) });
  toast(resumed, t('cv.startOver'), startOver);
  // After a day or more away, the line heard last reminds where the story was.
  if (elapsed < DAY_MS) return;
  setTimeout(() => {
    if (currentItem() !== it) return;
    const subs = subtitleState();
    const line = recapLine(subs.primary, subs.delay, target);
    if (!line) return;
    dropToast(resumed);
    toast(t('mt.recap', { line }), t('cv.startOver'), startOver);
  }, RECAP_DELAY_MS);
}

function formatTime(sec: number): string {
  const s = Math.floor(sec);
  const h = Math.floor(s / 3600);
  const m = Math.floor((s % 3600) / 60);
  const r = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${r}` : `${m}:${r}`;
}

// ---- recent list, statistics -----------------------------------------------------

function recordRecent(it: PlayItem): void {
  if (excluded(it) || !S().history) return;
  const e: RecentEntry = { key: keyOf(it), name: it.label || it.name, size: it.size, at: Date.now() };
  if (it.path) e.path = it.path;
  if (it.uri) e.uri = it.uri;
  if (it.grab) e.grab = it.grab;
  else if (it.url && !it.local) e.url = it.url;
  const r = touchRecent(recentList(), e);
  store().set(LK.recent, r.list);
  for (const k of r.dropped) store().remove(LK.thumb + k);
}

function countFile(it: PlayItem): void {
  if (excluded(it) || !S().history) return;
  const s = watchStats();
  store().set(LK.watch, { ...s, files: s.files + 1 });
}

function flushWatched(force: boolean): void {
  if (watchedPending < (force ? 1 : 15)) return;
  const it = currentItem();
  const secs = Math.round(watchedPending);
  watchedPending = 0;
  if (excluded(it) || !S().history) return;
  store().set(LK.watch, addWatched(watchStats(), localDay(new Date()), secs));
}

function onTimeUpdate(v: HTMLVideoElement): void {
  const now = performance.now();
  const playing = !v.paused && !v.ended;
  if (playing && lastTick !== null) {
    const gap = (now - lastTick) / 1000;
    if (gap > 0 && gap < 2) watchedPending += gap;
  }
  lastTick = playing ? now : null;
  flushWatched(false);
  if (playing) saveResume(false);
  // A clip or sound capture of the range plays it through once: no jump back meanwhile.
  const back = owners.abRecording?.() ? null : abLoopTarget(ab, pos());
  if (back !== null) {
    ownSeek();
    callHook('seekTo', back);
  }
  if (playing) checkPills(pos(), dur());
}

// ---- item start and end ------------------------------------------------------------

function onStarted(it: PlayItem): void {
  restoredFor = null;
  preview.clear();
  adoptHandle(it);
  resetPills(it);
  ab = { a: null, b: null };
  countFile(it);
  renderPanel();
  onItemChanged();
  renderLoops();
  announceMemory(it);
  void queueNextEpisodes(it);
}

/** What the item takes from its per-file record and its series (speed, audio track, hidden subtitles, messages). */
function memoryOf(it: PlayItem): StartMemory | null {
  if (!S().perFile || excluded(it)) return null;
  const pf = normalisePerFile(
    readRecord(LK.perFile + keyOf(it), (x) => x ?? {}),
    { speed: S().speed, aspect: S().aspect, zoom: S().zoom },
  );
  const series = seriesKey(it.name);
  const d = (it.dprobe ?? {}) as { audio?: unknown };
  return startMemory({
    perFile: pf,
    series: series ? seriesMemory()[series] : null,
    settingsSpeed: S().speed,
    inRoom: !!owners.roomActive?.(),
    audioTracks: Array.isArray(d.audio) ? d.audio.length : 0,
    pathItem: it.kind === 'path',
    settingsAspect: S().aspect,
    label: (k, aspect) =>
      k === 'sync'
        ? t('sub.delay')
        : k === 'subtitles'
          ? t('ctl.subtitles')
          : k === 'off'
            ? t('state.off')
            : k === 'audio'
              ? t('ctl.audio')
              : t(`aspect.${aspect ?? 'fit'}`),
  });
}

/** Announces what the per-file record and the series memory restored for the item that started. */
function announceMemory(it: PlayItem): void {
  const m = memoryOf(it);
  if (!m) return;
  const still = () => currentItem() === it;
  if (m.fileParts.length) setTimeout(() => still() && osd(t('pf.restored', { v: m.fileParts.join(' · ') })), 600);
  if (m.seriesParts.length) setTimeout(() => still() && osd(t('mt.series', { v: m.seriesParts.join(' · ') })), 900);
}

async function queueNextEpisodes(it: PlayItem): Promise<void> {
  if (!isDesktop() || it.kind !== 'path' || !it.path || playlist.items.length !== 1 || !S().autoNext) return;
  let listing: string[];
  try {
    listing = await native.list_media(dirName(it.path));
  } catch {
    return;
  }
  if (playlist.items.length !== 1 || playlist.items[0] !== it) return;
  const next = nextEpisodes(it.path, listing).slice(0, 100);
  if (!next.length) return;
  addItems(pathItems({ playlists: [], media: next, subs: [] }), false);
  osd(t('ep.queued', { n: next.length }));
}

function beforeNext(fromPill: boolean): void {
  const it = currentItem();
  const v = video();
  if (!it || fromPill || S().shuffle || !v || !v.videoWidth) return;
  const p = pos();
  const d = dur();
  if (!leavingInOutro(p, d)) return;
  finished.add(it.id);
  const series = seriesKey(it.name);
  if (!series || excluded(it)) return;
  const all = outroMemory();
  all[series] = learnOutro(all[series] ?? null, d - p, Date.now());
  store().set(LK.outro, all);
}

// ---- saved loops ------------------------------------------------------------------

function loopName(a: number, b: number): string {
  return `${formatTime(a)}–${formatTime(b)}`;
}

function renderLoops(): void {
  const box = document.getElementById('loopList');
  if (!box) return;
  const it = currentItem();
  const save = document.getElementById('loopSave') as HTMLButtonElement | null;
  if (save) save.disabled = !it || ab.a === null || ab.b === null;
  const loops = it ? loopsOf(keyOf(it)) : [];
  box.replaceChildren(
    ...loops.map((l) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'chip';
      b.textContent = `🔁 ${l.name || loopName(l.a, l.b)}`;
      b.setAttribute('aria-pressed', String(ab.a === l.a && ab.b === l.b));
      b.addEventListener('click', () => {
        ab = { a: l.a, b: l.b };
        ownSeek();
        callHook('seekTo', l.a);
        osd(`${t('osd.abB')} ${loopName(l.a, l.b)}`);
        renderLoops();
      });
      return b;
    }),
  );
}

async function saveCurrentLoop(): Promise<void> {
  const it = currentItem();
  if (!it || ab.a === null || ab.b === null || excluded(it)) return;
  const { a, b } = ab;
  const name = await prompt(t('loop.name'), { value: loopName(a, b) });
  if (name === null) return;
  store().set(LK.loops + keyOf(it), saveLoop(loopsOf(keyOf(it)), { a, b, name }));
  osd(`✓ ${t('loop.saved')}`);
  renderLoops();
}

async function clearLoops(): Promise<void> {
  const it = currentItem();
  if (!it || !(await confirmAsk(`${t('loop.clear')}?`, { danger: true }))) return;
  store().remove(LK.loops + keyOf(it));
  renderLoops();
}

function buildLoops(): void {
  const sec = document.getElementById('sec-notes');
  if (!sec || document.getElementById('loopBox')) return;
  const box = document.createElement('div');
  box.id = 'loopBox';
  const h = document.createElement('h3');
  h.textContent = t('loop.title');
  const bar = document.createElement('div');
  bar.className = 'tab-bar';
  const mk = (id: string, text: string, fn: () => void) => {
    const b = document.createElement('button');
    b.type = 'button';
    b.id = id;
    b.textContent = text;
    b.addEventListener('click', fn);
    bar.appendChild(b);
  };
  mk('loopSave', `💾 ${t('loop.save')}`, () => void saveCurrentLoop());
  mk('loopClear', `🗑 ${t('loop.clear')}`, () => void clearLoops());
  const list = document.createElement('div');
  list.id = 'loopList';
  list.className = 'chips';
  box.append(h, bar, list);
  sec.appendChild(box);
}

// ---- start screen --------------------------------------------------------------------

function openEntry(e: RecentEntry): void {
  if (e.path) void openPaths([e.path]);
  else if (e.url || e.grab) openLink(e.grab ?? e.url!);
  else void openFiles();
}

function folderAgain(dir: string): void {
  void openFolderPath(dir).then((n) => {
    if (n === 0) toast(t('fav.missing'));
  });
}

function openMenu(): void {
  const anchor = document.getElementById('openBtn');
  if (!anchor) return;
  showOpenMenu(anchor, { openFiles: () => void openFiles(), openFolder: () => void openFolder(), folderAgain, openEntry, openFavourite });
}

const TILE_OWNERS: Partial<Record<TileAction, keyof Owners>> = {
  url: 'openUrl',
  studio: 'studio',
  broadcast: 'broadcast',
  together: 'together',
  grab: 'grab',
  find: 'find',
  screen: 'screenRecording',
  download: 'download',
};

function openTile(a: TileAction): void {
  if (a === 'files') void openFiles();
  else if (a === 'folder') void openFolder();
  else viaOwner(TILE_OWNERS[a]!);
}

/** A plain "Open URL" until the online-video feature brings its own dialog. */
async function askUrl(): Promise<void> {
  const v = await prompt(t('top.openUrl'), { placeholder: 'https://' });
  if (v && v.trim()) openLink(v.trim());
}

function renderHomeNow(): void {
  renderHome({
    favourites: favourites().map((f) => ({ title: f.title, meta: favouriteMeta(f), open: () => openFavourite(f) })),
    showAllFavourites: () => {
      togglePanel(true);
      selectTab('favs');
    },
    openEntry,
    forget: (e) => {
      store().set(
        LK.recent,
        recentList().filter((x) => x.key !== e.key),
      );
      store().remove(LK.thumb + e.key);
      renderHomeNow();
    },
    folderAgain,
    tile: openTile,
  });
}

// ---- wiring ----------------------------------------------------------------------------

export function installLibrary(): void {
  setSubsMemory(subsMemory);
  onDesktopLink(() => renderHomeNow());
  const handles = handleStore();
  if (handles) setHandleStore(handles);
  hooks.importPlaylist = importItems;
  hooks.orderFiles = orderFiles;
  hooks.renderPlaylist = renderPanel;
  hooks.saveResume = () => {
    const it = currentItem();
    saveResume(true);
    flushWatched(true);
    if (it) thumbnail(it);
  };
  const prevClosed = hooks.closed;
  hooks.closed = () => {
    prevClosed?.();
    ab = { a: null, b: null };
    resetPills(null);
    preview.clear();
    renderHomeNow();
    onItemChanged();
  };
  const prevRefresh = hooks.refreshViews;
  hooks.refreshViews = () => {
    prevRefresh?.();
    renderHomeNow();
  };
  hooks.beforeNext = beforeNext;
  hooks.defaultPlayerQuestion = (hadFiles: boolean) => {
    if (isDesktop()) defaultPlayerQuestion(hadFiles);
  };
  hooks.toggleFavourite = () => toggleFavourite();
  hooks.togglePanel = () => togglePanel();
  fillOwners({
    openMenu,
    home: () => {
      callHook('saveResume');
      unload();
    },
    exportM3u: () => void exportList(),
    importM3u: importList,
    favourites: () => {
      togglePanel(true);
      selectTab('favs');
    },
    cycleRepeat,
    note: () => {
      togglePanel(true);
      selectTab('notes');
      document.getElementById('noteText')?.focus();
    },
    bookmark: () => addNote('', false),
    favToggle: () => toggleFavourite(),
    isFav: () => document.getElementById('favBtn')?.getAttribute('aria-pressed') === 'true',
    abStep: () => callHook('abStep'),
    skipIntro: () => skipIntroKey(pos(), dur()),
    introJump: (from: number, to: number) => onUserSeek(to, from),
  });
  hooks.openMenu = openMenu;
  hooks.bookmark = () => addNote('', false);
  hooks.abRange = () => (currentItem() && ab.a !== null && ab.b !== null && ab.b > ab.a ? { a: ab.a, b: ab.b } : null);
  hooks.abStep = () => {
    if (!currentItem()) return;
    const r = abStep(ab, pos());
    ab = r.ab;
    osd(t(r.msg));
    renderLoops();
  };
  addRoadHooks({
    leaving: (prev: PlayItem | null) => {
      if (!prev) return;
      saveResumeOf(prev, pos(), dur());
      flushWatched(true);
      thumbnail(prev);
    },
    started: onStarted,
    recordRecent,
    audioTrack: (it: PlayItem) => memoryOf(it)?.audio ?? null,
    resumePoint: (it: PlayItem) => storedResume(keyOf(it))?.pos ?? 0,
  });
  const prevButtons = hooks.wireButtons;
  hooks.wireButtons = () => {
    prevButtons?.();
    buildPanel(() => void exportList(), importList);
    buildTabs();
    buildLoops();
    wirePreview();
    owners.openUrl ??= () => void askUrl();
    document.getElementById('panelBtn')?.addEventListener('click', () => togglePanel());
    document.getElementById('favBtn')?.addEventListener('click', () => toggleFavourite());
    document.getElementById('openBtn')?.addEventListener('contextmenu', (ev) => {
      ev.preventDefault();
      openMenu();
    });
    paintFavButton();
    renderPanel();
  };
  // Media events do not bubble: they are caught on the way down, so a replaced element is followed too.
  const mine = (e: Event): HTMLVideoElement | null => (e.target instanceof HTMLVideoElement && e.target.id === 'video' ? e.target : null);
  document.addEventListener(
    'timeupdate',
    (e) => {
      const v = mine(e);
      if (v) onTimeUpdate(v);
    },
    true,
  );
  document.addEventListener(
    'pause',
    (e) => {
      if (!mine(e)) return;
      lastTick = null;
      saveResume(true);
      flushWatched(true);
    },
    true,
  );
  document.addEventListener(
    'loadedmetadata',
    (e) => {
      if (mine(e)) restoreResume();
    },
    true,
  );
  document.addEventListener(
    'seeking',
    (e) => {
      if (!mine(e)) return;
      const at = pos();
      // A seek more than 0.5 s outside the A-B range ends the loop.
      if (abSeekLeaves(ab, at)) {
        ab = { a: null, b: null };
        osd(t('osd.abOff'));
        renderLoops();
      }
    },
    true,
  );
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'hidden') hooks.saveResume?.();
  });
  window.addEventListener('pagehide', () => hooks.saveResume?.());
  inspect.library = {
    openFolder: (dir: string, play = true) => openFolderPath(dir, play),
    playlist: () => ({ index: playlist.index, names: playlist.items.map((x) => x.label || x.name) }),
    resume: (it?: PlayItem) => {
      const x = it ?? currentItem();
      return x ? storedResume(keyOf(x)) : null;
    },
    recent: () => recentList(),
    keyOf: (it?: PlayItem) => {
      const x = it ?? currentItem();
      return x ? keyOf(x) : null;
    },
    stats: () => watchStats(),
    preview: () => ({ shown: !preview.canvas.hidden, at: preview.drawnAt }),
    restoreSeen: () => restoreSeen,
    ab: () => ({ ...ab }),
    abStep: () => callHook('abStep'),
    openMenu,
    favourites: () => readRecord(LK.favs, (v) => v),
    toggleFavourite: () => toggleFavourite(),
    addNote: (text: string, onVideo = false) => addNote(text, onVideo),
    notes: () => {
      const it = currentItem();
      return it ? readRecord(LK.notes + keyOf(it), (v) => v ?? []) : [];
    },
    sortPaths,
  };
}
