// The side panel's other tabs: favourites, notes and the item's information,
// and the tab strip that switches between them and the playlist.
import { errorText } from '../bridge/native';
import { video } from '../core/app';
import { callHook } from '../core/hooks';
import { playback } from '../playback/index';
import { openBrowserFiles, openFiles, openLink, openPaths, rememberHandle } from '../start/open';
import { isDesktop, isPhone, isWeb } from '../core/platform';
import { saveBlob } from '../start/save';
import { store } from '../core/store';
import { currentLang, t } from '../i18n/i18n';
import type { PlayItem } from '../play/item';
import { currentItem, currentTime, playlist } from '../play/playlist';
import { fileFromHandle, handleStore, isFileHandle } from './handles';
import { prompt } from '../ui/dialogs';
import { osd } from '../ui/osd';
import { toast } from '../ui/toast';
import {
  exportFavourites,
  favouriteKey,
  importFavourites,
  mergeFavourite,
  normalizeFavourite,
  parseTags,
  type Favourite,
} from './favourites';
import { clock, importNotes, notesJson, notesMarkdown, notesSrt, type Note } from './memory';
import { LK, excluded, favourites, keyOf, notesOf, setFavourites, storedDuration, storedResume, watchStats } from './state';
import { el } from '../ui/dom';

function button(text: string, title: string, fn: () => void, cls = ''): HTMLButtonElement {
  const b = el('button', { type: 'button', title, 'aria-label': title, ...(cls ? { class: cls } : {}) }, text);
  b.addEventListener('click', fn);
  return b;
}

// ---- favourites -----------------------------------------------------------------

/** What a favourite of this item points to; null when it cannot be one (a link local to this device). */
export function sourceOf(it: PlayItem): Partial<Favourite> | null {
  if (it.grab) return { kind: 'grab', grab: it.grab };
  if (it.path) return { kind: 'path', path: it.path };
  if (it.uri && /^content:/i.test(it.uri)) return { kind: 'content', uri: it.uri };
  if (it.file) return { kind: 'file', name: it.file.name, size: it.file.size };
  if (it.url && !it.local) return { kind: 'url', url: it.url };
  return null;
}

function favouriteOf(it: PlayItem): Favourite | undefined {
  const src = sourceOf(it);
  if (!src) return undefined;
  const k = favouriteKey(src as Favourite);
  return favourites().find((f) => favouriteKey(f) === k);
}

export function paintFavButton(): void {
  const b = document.getElementById('favBtn');
  if (!b) return;
  const it = currentItem();
  const on = !!it && !!favouriteOf(it);
  b.textContent = on ? '★' : '☆';
  b.setAttribute('aria-pressed', String(on));
  const label = `${t(on ? 'fav.remove' : 'fav.add')} (Shift+B)`;
  b.title = label;
  b.setAttribute('aria-label', label);
}

/** Adds the item to the favourites, or removes it (with Undo). */
export function toggleFavourite(it: PlayItem | null = currentItem()): void {
  if (!it) return;
  const src = sourceOf(it);
  if (!src) {
    toast(t('fav.cant'));
    return;
  }
  const have = favouriteOf(it);
  if (have) {
    const before = favourites();
    setFavourites(before.filter((f) => f !== have));
    const handles = have.handle ? handleStore() : null;
    const kept = handles ? handles.get(have.id).catch(() => undefined) : Promise.resolve(undefined);
    if (handles) void kept.then(() => handles.delete(have.id)).catch(() => undefined);
    toast(t('fav.removed', { name: [...have.title].slice(0, 60).join('') }), t('fav.undo'), () => {
      setFavourites(mergeFavourite(favourites(), have));
      // The handle goes back with it.
      if (handles) void kept.then((h) => (h ? handles.put(have.id, h) : undefined)).catch(() => undefined);
      paintFavButton();
      renderFavourites();
      callHook('refreshViews');
    });
  } else {
    const key = keyOf(it);
    const cur = it === currentItem();
    const dur = cur ? video()?.duration : storedDuration(key);
    const pos = cur ? currentTime() : storedResume(key)?.pos;
    const thumb = store().getRaw(LK.thumb + key) ?? undefined;
    const handles = src.kind === 'file' && isFileHandle(it.handle) && !excluded(it) ? handleStore() : null;
    const f = normalizeFavourite({ ...src, title: it.label || it.name, at: Date.now(), tags: [], dur, pos, thumb, handle: !!handles });
    if (!f) return;
    setFavourites(mergeFavourite(favourites(), f));
    if (handles) void keepHandle(f.id, it.handle);
    osd(`★ ${t('fav.added')}`);
    if (src.kind === 'file' && !handles && isWeb() && !store().get<boolean>(NOTE_SEEN, false)) {
      store().set(NOTE_SEEN, true);
      toast(t('fav.fileNote'));
    }
  }
  paintFavButton();
  renderFavourites();
  callHook('refreshViews');
}

const NOTE_SEEN = 'qn.fav.noteSeen';

/** Stores a favourite's file handle; a failed write leaves the favourite without one. */
async function keepHandle(id: string, h: unknown): Promise<void> {
  const handles = handleStore();
  if (!handles) return;
  try {
    await handles.put(id, h);
  } catch {
    setFavourites(favourites().map((x) => (x.id === id ? { ...x, handle: false } : x)));
  }
}

/** A browser file that came with a picker handle started: its favourite keeps the handle from now on. */
export function adoptHandle(it: PlayItem): void {
  if (!it.file || !isFileHandle(it.handle) || excluded(it) || !handleStore()) return;
  const f = favouriteOf(it);
  if (!f || f.handle) return;
  setFavourites(favourites().map((x) => (x.id === f.id ? { ...x, handle: true } : x)));
  void keepHandle(f.id, it.handle);
}

/** A favourite file: an item already listed plays; else the stored handle opens it; else the user picks it again. */
async function openFileFavourite(f: Favourite): Promise<void> {
  const i = playlist.items.findIndex((x) => x.file && x.file.name === f.name && x.file.size === f.size);
  if (i >= 0) {
    void playback()?.play(i);
    return;
  }
  const handles = f.handle ? handleStore() : null;
  let h: unknown;
  try {
    h = handles ? await handles.get(f.id) : undefined;
  } catch {
    h = undefined;
  }
  if (isFileHandle(h)) {
    const file = await fileFromHandle(h);
    if (file === 'missing') {
      toast(t('fav.missing'));
      return;
    }
    if (file !== 'denied') {
      rememberHandle(file, h);
      await openBrowserFiles([file]);
      return;
    }
  }
  toast(t('fav.pickAgain', { name: [...(f.name ?? f.title)].slice(0, 80).join('') }), t('fav.pick'), () => void openFiles());
  void openFiles();
}

export function openFavourite(f: Favourite): void {
  if (f.kind === 'path') {
    if (!isDesktop()) toast(t('fav.otherDevice'));
    else void openPaths([f.path!]);
  } else if (f.kind === 'content') {
    if (!isPhone()) toast(t('fav.otherDevice'));
    else openLink(f.uri!);
  } else if (f.kind === 'url' || f.kind === 'grab') openLink((f.url ?? f.grab)!);
  else void openFileFavourite(f);
}

let favQuery = '';
let favTag = '';

const sourceLabel = (f: Favourite): string => {
  if (f.kind === 'grab') {
    try {
      return new URL(f.grab!).hostname.replace(/^(?:www|m)\./, '');
    } catch {
      return t('fav.src.grab');
    }
  }
  return t(`fav.src.${f.kind === 'path' ? 'path' : f.kind === 'url' ? 'url' : f.kind === 'content' ? 'content' : 'file'}`);
};

export function favouriteMeta(f: Favourite): string {
  return [
    sourceLabel(f),
    f.pos && f.dur ? `${clock(f.pos)} / ${clock(f.dur)}` : f.dur ? clock(f.dur) : '',
    ...f.tags.slice(0, 3).map((x) => `#${x}`),
  ]
    .filter(Boolean)
    .join(' · ');
}

export function renderFavourites(): void {
  const box = document.getElementById('favList');
  if (!box) return;
  const all = favourites();
  const tags = [...new Map(all.flatMap((f) => f.tags).map((x) => [x.toLowerCase(), x])).values()].sort((a, b) => a.localeCompare(b));
  const chips = document.getElementById('favTags');
  if (chips) {
    chips.replaceChildren(
      ...['', ...tags].map((tag) => {
        const c = button(
          tag ? `#${tag}` : t('fav.all'),
          tag || t('fav.all'),
          () => {
            favTag = tag;
            renderFavourites();
          },
          'chip',
        );
        c.setAttribute('aria-pressed', String(favTag.toLowerCase() === tag.toLowerCase()));
        return c;
      }),
    );
  }
  const q = favQuery.trim().toLowerCase();
  const shown = all.filter(
    (f) =>
      (!favTag || f.tags.some((x) => x.toLowerCase() === favTag.toLowerCase())) &&
      (!q || f.title.toLowerCase().includes(q) || f.tags.some((x) => x.toLowerCase().includes(q))),
  );
  if (!shown.length) {
    box.replaceChildren(el('p', { class: 'empty' }, all.length ? t('grab.none') : t('fav.empty')));
    return;
  }
  box.replaceChildren(
    ...shown.map((f) => {
      const li = el('div', { class: 'fav-row', 'data-id': f.id });
      const open = el('button', { type: 'button', class: 'fav-open' });
      const meta = favouriteMeta(f);
      open.append(el('span', { class: 'fav-title' }, f.title), el('span', { class: 'fav-meta' }, meta));
      open.addEventListener('click', () => openFavourite(f));
      const move = (d: number) => {
        const list = favourites().slice();
        const i = list.findIndex((x) => x.id === f.id);
        const j = i + d;
        if (i < 0 || j < 0 || j >= list.length) return;
        [list[i], list[j]] = [list[j]!, list[i]!];
        setFavourites(list);
        renderFavourites();
      };
      const rename = async () => {
        const v = await prompt(t('fav.rename'), { value: f.title });
        if (v === null) return;
        const g = normalizeFavourite({ ...f, title: v.slice(0, 400) });
        if (g) setFavourites(favourites().map((x) => (x.id === f.id ? g : x)));
        renderFavourites();
      };
      const retag = async () => {
        const v = await prompt(t('fav.tagsPrompt'), { value: f.tags.join(', ') });
        if (v === null) return;
        setFavourites(favourites().map((x) => (x.id === f.id ? { ...x, tags: parseTags(v) } : x)));
        renderFavourites();
      };
      const remove = () => {
        setFavourites(favourites().filter((x) => x.id !== f.id));
        if (f.handle)
          void handleStore()
            ?.delete(f.id)
            .catch(() => undefined);
        paintFavButton();
        renderFavourites();
      };
      li.append(
        open,
        button('↑', t('panel.up'), () => move(-1), 'pl-btn'),
        button('↓', t('panel.down'), () => move(1), 'pl-btn'),
        button('✏️', t('fav.rename'), () => void rename(), 'pl-btn'),
        button('🏷️', t('fav.tags'), () => void retag(), 'pl-btn'),
        button('🗑', t('fav.remove'), remove, 'pl-btn'),
      );
      return li;
    }),
  );
}

async function exportFavs(): Promise<void> {
  const text = exportFavourites(favourites());
  if (text === null) {
    toast(t('fav.empty'));
    return;
  }
  await saveBlob(new Blob([text], { type: 'application/json' }), 'orvellascope-favorites.json');
}

function pickText(accept: string, then: (text: string) => void): void {
  const input = el('input', { type: 'file', accept }) as HTMLInputElement;
  input.addEventListener('change', () => {
    const f = input.files?.[0];
    if (f) void f.text().then(then, (e) => toast(errorText(e).slice(0, 200)));
  });
  input.click();
}

function importFavs(): void {
  pickText('.json,application/json', (text) => {
    const r = importFavourites(favourites(), text);
    if (!r) {
      toast(t('fav.notFavs'));
      return;
    }
    setFavourites(r.list);
    toast(r.added ? t('fav.imported', { n: r.added }) : t('fav.importedNone'));
    renderFavourites();
  });
}

// ---- notes ------------------------------------------------------------------------

function notesKey(): string | null {
  const it = currentItem();
  return it ? LK.notes + keyOf(it) : null;
}

function saveNotes(list: Note[]): void {
  const k = notesKey();
  if (!k || excluded(currentItem())) return;
  if (list.length) store().set(k, list);
  else store().remove(k);
}

export function addNote(text: string, onVideo: boolean, at = currentTime()): void {
  const it = currentItem();
  if (!it) return;
  const list = notesOf(keyOf(it));
  list.push({
    id: Math.random().toString(36).slice(2, 10),
    t: Math.round(at * 10) / 10,
    text: [...text.trim()].slice(0, 2000).join(''),
    onVideo,
  });
  list.sort((a, b) => a.t - b.t);
  saveNotes(list);
  if (!excluded(it)) {
    const s = watchStats();
    if (text.trim()) store().set(LK.watch, { ...s, notes: s.notes + 1 });
  }
  if (!text.trim()) osd(t('notes.bookmarked'));
  renderNotes();
}

export function renderNotes(): void {
  const box = document.getElementById('noteList');
  if (!box) return;
  const it = currentItem();
  const field = document.getElementById('noteText') as HTMLTextAreaElement | null;
  if (field) field.placeholder = t('notes.placeholder', { t: clock(currentTime()) });
  if (!it) {
    box.replaceChildren(el('p', { class: 'empty' }, t('tool.sheetNeedsVideo')));
    return;
  }
  const list = notesOf(keyOf(it));
  if (!list.length) {
    box.replaceChildren(el('p', { class: 'empty' }, t('notes.empty')));
    return;
  }
  box.replaceChildren(
    ...list.map((n) => {
      const row = el('div', { class: 'note-row' });
      const chip = button(clock(n.t), t('notes.jump', { t: clock(n.t) }), () => callHook('seekTo', n.t), 'chip');
      const text = el('span', { class: 'note-text' }, n.text || '★');
      const onv = el('input', {
        type: 'checkbox',
        title: t('notes.showOnVideo'),
        'aria-label': t('notes.showOnVideo'),
      }) as HTMLInputElement;
      onv.checked = n.onVideo;
      onv.addEventListener('change', () => saveNotes(notesOf(keyOf(it)).map((x) => (x.id === n.id ? { ...x, onVideo: onv.checked } : x))));
      const edit = button(
        '✏️',
        t('notes.edit'),
        () => {
          void prompt(t('notes.edit'), { value: n.text, multiline: true }).then((v) => {
            if (v === null) return;
            saveNotes(notesOf(keyOf(it)).map((x) => (x.id === n.id ? { ...x, text: [...v.trim()].slice(0, 2000).join('') } : x)));
            renderNotes();
          });
        },
        'pl-btn',
      );
      const del = button(
        '🗑',
        t('notes.delete'),
        () => {
          saveNotes(notesOf(keyOf(it)).filter((x) => x.id !== n.id));
          renderNotes();
        },
        'pl-btn',
      );
      row.append(chip, text, onv, edit, del);
      return row;
    }),
  );
}

async function exportNotes(kind: 'md' | 'srt' | 'json'): Promise<void> {
  const it = currentItem();
  if (!it) return;
  const list = notesOf(keyOf(it));
  if (!list.length) {
    toast(t('notes.empty'));
    return;
  }
  const base = (it.label || it.name).replace(/\.[^.]+$/, '');
  const [text, type] =
    kind === 'md'
      ? [notesMarkdown(it.name, list), 'text/markdown']
      : kind === 'srt'
        ? [notesSrt(list), 'application/x-subrip']
        : [notesJson(it.name, list), 'application/json'];
  await saveBlob(new Blob([text], { type }), `${base}.notes.${kind}`);
}

function importNotesFile(): void {
  const it = currentItem();
  if (!it) {
    toast(t('tool.sheetNeedsVideo'));
    return;
  }
  pickText('.json,application/json', (text) => {
    const r = importNotes(notesOf(keyOf(it)), text);
    if (!r) {
      toast(t('x.badFile'));
      return;
    }
    saveNotes(r.list);
    osd(`+${r.added}`);
    renderNotes();
  });
}

// ---- info ---------------------------------------------------------------------------

export function renderInfo(): void {
  const box = document.getElementById('infoList');
  if (!box) return;
  const it = currentItem();
  if (!it) {
    box.replaceChildren(el('p', { class: 'empty' }, t('tool.sheetNeedsVideo')));
    return;
  }
  const v = video();
  const p = (it.probe ?? {}) as Record<string, unknown>;
  const d = (it.dprobe ?? {}) as Record<string, unknown>;
  const str = (x: unknown) => (typeof x === 'string' && x ? x : '');
  const w = v?.videoWidth || Number(d.width) || 0;
  const h = v?.videoHeight || Number(d.height) || 0;
  const dur = v && Number.isFinite(v.duration) && v.duration > 0 ? v.duration : Number(d.duration) || 0;
  const road = playback()?.engineLabel();
  const rows: [string, string][] = [
    ['info.name', it.label || it.name],
    ['info.size', it.size > 0 ? `${(it.size / 1048576).toFixed(1)} MB` : ''],
    ['info.type', str(p.container) || str(d.container)],
    ['info.duration', dur ? clock(dur) : ''],
    ['info.resolution', w && h ? `${w} × ${h}` : ''],
    ['info.vcodec', str(p.vcodec) || str(d.vcodec)],
    ['info.acodec', str(p.acodec) || str(d.acodec)],
    ['info.engine', typeof road === 'string' ? road : ''],
  ];
  const g = onlineInfo(it);
  if (g) rows.push(['info.channel', g.channel], ['info.views', g.views], ['info.source', g.source]);
  if (d.hdr === true) rows.push(['info.hdr', t('x.hdrTonemap')]);
  const dl = el('dl', { class: 'info' });
  for (const [k, val] of rows) if (val) dl.append(el('dt', {}, t(k)), el('dd', {}, val));
  const chapters = g?.chapters.length ? g.chapters : probeChapters(d.chapters);
  if (chapters.length) {
    const list = el('ol', { class: 'info-chapters' });
    for (const c of chapters) {
      const li = el('li');
      const b = button(
        `${clock(c.start)}  ${c.title || '—'}`,
        t('notes.jump', { t: clock(c.start) }),
        () => callHook('seekTo', c.start),
        'chapter-link',
      );
      li.appendChild(b);
      list.appendChild(li);
    }
    const dd = el('dd');
    dd.appendChild(list);
    dl.append(el('dt', {}, t('g.chapters')), dd);
  }
  if (g?.host) dl.append(el('dt', {}, t('g.page')), el('dd', {}, g.host));
  if (it.path) dl.append(el('dt', {}, t('info.path')), el('dd', {}, it.path));
  box.replaceChildren(dl);
}

interface ChapterRow {
  start: number;
  title: string;
}

/** Chapters as the probe or the online information give them ({start | start_time, title}), sorted, at most 500. */
export function probeChapters(v: unknown): ChapterRow[] {
  if (!Array.isArray(v)) return [];
  const out: ChapterRow[] = [];
  for (const x of v.slice(0, 500)) {
    if (!x || typeof x !== 'object') continue;
    const r = x as Record<string, unknown>;
    const start = typeof r.start === 'number' ? r.start : typeof r.start_time === 'number' ? r.start_time : NaN;
    if (!Number.isFinite(start) || start < 0) continue;
    out.push({ start, title: typeof r.title === 'string' ? r.title.slice(0, 200) : '' });
  }
  return out.sort((a, b) => a.start - b.start);
}

/** What the online information of an item says about its channel, views, source and chapters. */
function onlineInfo(it: PlayItem): { channel: string; views: string; source: string; host: string; chapters: ChapterRow[] } | null {
  if (!it.grab) return null;
  const o = it.ginfo && typeof it.ginfo === 'object' ? (it.ginfo as Record<string, unknown>) : {};
  const str = (x: unknown) => (typeof x === 'string' ? x.slice(0, 200) : '');
  const n = typeof o.view_count === 'number' ? o.view_count : typeof o.views === 'number' ? o.views : NaN;
  let host = '';
  try {
    host = new URL(it.grab).hostname.replace(/^(?:www|m)\./, '');
  } catch {
    host = '';
  }
  return {
    channel: str(o.channel) || str(o.uploader),
    views: Number.isFinite(n) ? new Intl.NumberFormat(currentLang()).format(n) : '',
    source: str(o.extractor_key) || str(o.extractor) || host,
    host,
    chapters: probeChapters(o.chapters),
  };
}

// ---- the tab strip ----------------------------------------------------------------------

const TABS = [
  ['playlist', 'panel.playlist'],
  ['favs', 'fav.title'],
  ['notes', 'panel.notes'],
  ['info', 'panel.info'],
  ['script', 'sc.tab'],
] as const;
type Tab = (typeof TABS)[number][0];

/** A tab whose section another feature fills (the script panel). */
export interface TabContent {
  build(section: HTMLElement): void;
  shown(): void;
}
let scriptTab: TabContent | null = null;
export function setScriptTab(c: TabContent): void {
  scriptTab = c;
}

export function selectTab(tab: Tab, focus = false): void {
  for (const [id] of TABS) {
    const b = document.getElementById(`tab-${id}`);
    const sec = document.getElementById(`sec-${id}`);
    const on = id === tab;
    b?.setAttribute('aria-selected', String(on));
    b?.setAttribute('tabindex', on ? '0' : '-1');
    if (sec) sec.hidden = !on;
    if (on && focus) b?.focus();
  }
  // The panel's heading names the tab; the item count belongs to the playlist.
  const h = document.querySelector('#plHead h2');
  const key = TABS.find(([id]) => id === tab)?.[1];
  if (h && key) h.textContent = t(key);
  const count = document.getElementById('plCount');
  if (count) count.style.visibility = tab === 'playlist' ? '' : 'hidden';
  if (tab === 'favs') renderFavourites();
  else if (tab === 'notes') renderNotes();
  else if (tab === 'info') renderInfo();
  else if (tab === 'script') scriptTab?.shown();
}

/** Builds the tab strip and the sections of the other tabs; the playlist's parts move into their section. */
export function buildTabs(): void {
  const panel = document.getElementById('panel');
  if (!panel || document.getElementById('panelTabs')) return;
  const strip = el('div', { id: 'panelTabs', role: 'tablist' });
  for (const [id, key] of TABS) {
    const b = el('button', { type: 'button', role: 'tab', id: `tab-${id}`, 'aria-controls': `sec-${id}` }, t(key));
    b.addEventListener('click', () => selectTab(id));
    strip.appendChild(b);
  }
  strip.addEventListener('keydown', (ev) => {
    const i = TABS.findIndex(([id]) => document.getElementById(`tab-${id}`)?.getAttribute('aria-selected') === 'true');
    let j = -1;
    if (ev.key === 'ArrowRight') j = (i + 1) % TABS.length;
    else if (ev.key === 'ArrowLeft') j = (i - 1 + TABS.length) % TABS.length;
    else if (ev.key === 'Home') j = 0;
    else if (ev.key === 'End') j = TABS.length - 1;
    if (j < 0) return;
    ev.preventDefault();
    selectTab(TABS[j]![0], true);
  });
  strip.addEventListener(
    'wheel',
    (ev) => {
      if (strip.scrollWidth <= strip.clientWidth || Math.abs(ev.deltaY) <= Math.abs(ev.deltaX)) return;
      strip.scrollLeft += ev.deltaY;
      ev.preventDefault();
    },
    { passive: false },
  );
  const head = document.getElementById('plHead');
  const secPl = el('section', { id: 'sec-playlist', role: 'tabpanel', 'aria-labelledby': 'tab-playlist' });
  for (const id of ['plSearch', 'plBar', 'plList']) {
    const x = document.getElementById(id);
    if (x) secPl.appendChild(x);
  }
  const secFav = el('section', { id: 'sec-favs', role: 'tabpanel', 'aria-labelledby': 'tab-favs', hidden: '' });
  const favSearch = el('input', { type: 'search', id: 'favSearch', placeholder: t('fav.search'), autocomplete: 'off' }) as HTMLInputElement;
  favSearch.addEventListener('input', () => {
    favQuery = favSearch.value;
    renderFavourites();
  });
  const favBar = el('div', { class: 'tab-bar' });
  favBar.append(
    button(`⤒ ${t('fav.export')}`, t('fav.export'), () => void exportFavs()),
    button(`⤓ ${t('fav.import')}`, t('fav.import'), importFavs),
  );
  secFav.append(favSearch, el('div', { id: 'favTags', class: 'chips' }), favBar, el('div', { id: 'favList' }));
  const secNotes = el('section', { id: 'sec-notes', role: 'tabpanel', 'aria-labelledby': 'tab-notes', hidden: '' });
  const area = el('textarea', { id: 'noteText', rows: '2' }) as HTMLTextAreaElement;
  let fixedAt: number | null = null;
  area.addEventListener('focus', () => (fixedAt = currentTime()));
  const onVideo = el('input', { type: 'checkbox', id: 'noteOnVideo' }) as HTMLInputElement;
  const label = el('label', { class: 'check' });
  label.append(onVideo, el('span', {}, t('notes.showOnVideo')));
  const submit = () => {
    if (!area.value.trim()) return;
    addNote(area.value, onVideo.checked, fixedAt ?? currentTime());
    area.value = '';
    fixedAt = null;
  };
  area.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.shiftKey && !ev.isComposing) {
      ev.preventDefault();
      submit();
    }
  });
  const noteBar = el('div', { class: 'tab-bar' });
  noteBar.append(
    button(t('notes.add'), t('notes.add'), submit, 'primary'),
    button('🔖', t('notes.bookmark'), () => addNote('', false)),
    button('MD', t('notes.exportMd'), () => void exportNotes('md')),
    button('SRT', t('notes.exportSrt'), () => void exportNotes('srt')),
    button('JSON', t('notes.exportJson'), () => void exportNotes('json')),
    button('⤓', t('notes.import'), importNotesFile),
  );
  secNotes.append(area, label, noteBar, el('div', { id: 'noteList' }));
  const secInfo = el('section', { id: 'sec-info', role: 'tabpanel', 'aria-labelledby': 'tab-info', hidden: '' });
  secInfo.appendChild(el('div', { id: 'infoList' }));
  const secScript = el('section', { id: 'sec-script', role: 'tabpanel', 'aria-labelledby': 'tab-script', hidden: '' });
  scriptTab?.build(secScript);
  (head ?? panel.firstChild)?.after(strip, secPl, secFav, secNotes, secInfo, secScript);
  selectTab('playlist');
}

/** Clears notes and favourites views that belong to the item left. */
export function onItemChanged(): void {
  paintFavButton();
  for (const [id] of TABS) {
    if (document.getElementById(`tab-${id}`)?.getAttribute('aria-selected') === 'true') selectTab(id);
  }
}
