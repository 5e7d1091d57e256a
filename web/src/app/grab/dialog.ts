// The "Grab videos" dialog: one-site and many-source searches with generations and
// stop, filters, result rows, auto-play runs, the save queue, saved videos, saved
// searches and favourites, and the downloader's install and update.
import './grab.css';
import { native, errorText } from '../bridge/native';
import { S, setSettings } from '../core/app';
import { CONFIG } from '../config';
import { linkVerdict, safeFileName } from '../core/links';
import { isDesktop } from '../core/platform';
import { store } from '../core/store';
import { currentLang, t } from '../i18n/i18n';
import { osd } from '../ui/osd';
import { toast } from '../ui/toast';
import { tipGrab } from '../ui/tips';
import { formatTime } from '../controls/logic';
import { saveBlob } from '../start/save';
import { favouriteKey, normalizeFavourite, type Favourite } from '../library/favourites';
import { favourites, setFavourites } from '../library/state';
import { checkbox, h, labelled, select } from './dom';
import { grabErrorText, scrubDiagnostic } from './errors';
import { Engine, OLD_MS } from './engine';
import {
  checkedSearch,
  codeVariants,
  formatBytes,
  hasMore,
  isPlaylistUrl,
  isWebUrl,
  mergeRows,
  pushHistory,
  readSavedSearches,
  resultKey,
  rowsM3u,
  saveSearch,
  showRows,
  shuffled,
  titleKeywords,
  type DurClass,
  type GrabRow,
  type SavedSearch,
  type SortKey,
} from './logic';
import { SaveQueue, type QueueEntry } from './queue';
import { DURS, PLAYQ, QUALITIES, SITE_LABELS as SITES, SORTS, STOP_AFTER, readPrefs, type GrabPrefs } from './logic';
import { GK, addDownloadHistory, grabLibrary, makeGrabItem, playGrabRows, playPath, putNext, setGrabLibrary, setRunFlag } from './shared';

// ---- preferences -------------------------------------------------------------

export const prefs = (): GrabPrefs => readPrefs(store().get<unknown>(GK.prefs, null));
const siteName = (site: string): string => {
  if (site === 'list') return t('g.src.list');
  const s = SITES.find((x) => x[0] === site);
  return s ? (s[1].startsWith('g.') ? t(s[1]) : s[1]) : site;
};

// ---- engine and queue --------------------------------------------------------

let engineTextEl: HTMLElement | null = null;
export const engine = new Engine(
  { status: () => native.ytdl_status(), install: (n) => native.ytdl_install(n), needsUpdate: () => native.ytdl_needs_update() },
  {
    now: () => Date.now(),
    getAt: () => {
      const v = store().get<unknown>(GK.engineAt, null);
      return typeof v === 'number' && Number.isFinite(v) ? v : null;
    },
    setAt: (ms) => store().set(GK.engineAt, ms),
    working: () => {
      if (engineTextEl) engineTextEl.textContent = t('grab.installing');
      setStatus(t('grab.installing'));
    },
  },
);

export let lastError = '';
let lastInstallFailure = '';

export const queue = new SaveQueue(
  { start: (url, quality, opts) => native.ytdl_start(url, quality, opts), cancel: (id) => native.ytdl_cancel(id) },
  {
    changed: () => renderQueue(),
    saved: (e) => onSaved(e),
    failed: (e) => {
      lastError = e.err ?? '';
      addDownloadHistory({ name: e.hit.title, url: '', at: Date.now(), ok: false });
    },
  },
  { now: () => Date.now(), quality: () => prefs().quality, extras: () => ({ subs: prefs().saveSubs, thumb: prefs().saveThumb }) },
);

function onSaved(e: QueueEntry): void {
  if (!e.path) return;
  const name = e.path.split(/[\\/]/).pop() || e.hit.title;
  addDownloadHistory({ name, url: '', at: Date.now(), ok: true });
  setGrabLibrary([{ title: e.hit.title || name, path: e.path, url: e.hit.url, at: Date.now() }, ...grabLibrary()].slice(0, 500));
  if (document.hidden && typeof Notification !== 'undefined' && Notification.permission === 'granted') {
    try {
      new Notification('Orvellascope', { body: t('g.saved', { name }) });
    } catch {
      /* notifications are optional */
    }
  }
  const path = e.path;
  if (e.play) {
    dlg?.close();
    playPath(path, name);
  } else toast(t('g.saved', { name }), t('x.play'), () => playPath(path, name));
  renderLib();
}

// ---- search state ------------------------------------------------------------

const st = {
  query: '',
  site: 'all',
  newest: false,
  count: 20,
  page: 0,
  more: false,
  live: false,
  raw: [] as GrabRow[],
  shown: [] as GrabRow[],
  sel: -1,
  searching: false,
  gen: 0,
  began: 0,
  answered: 0,
  total: 0,
  variants: [] as string[],
  genRaised: false,
  stopped: false,
  favTab: false,
};
let ticker: ReturnType<typeof setInterval> | null = null;

// ---- the dialog --------------------------------------------------------------

let dlg: HTMLDialogElement | null = null;
const el: Record<string, HTMLElement> = {};
const $ = <T extends HTMLElement = HTMLElement>(k: string): T => el[k] as T;

function setStatus(text: string): void {
  if (el.status) el.status.textContent = text;
}

function build(): HTMLDialogElement {
  const p = prefs();
  const d = h('dialog', { id: 'dlgGrab', class: 'gx-dialog', 'aria-labelledby': 'grabTitle' });
  const close = h('button', { type: 'button', class: 'gx-close', 'aria-label': t('quick.close'), onclick: () => d.close() }, '✕');
  const head = h('header', { class: 'gx-head' }, h('h2', { id: 'grabTitle' }, '🌐 ' + t('g.title')), close);
  d.append(head);
  if (!isDesktop()) {
    d.append(
      h(
        'div',
        { class: 'gx-web' },
        h('p', {}, t('g.webOnly')),
        h('a', { href: CONFIG.siteOrigin + CONFIG.downloadAnchor, target: '_blank', rel: 'noopener' }, t('g.getApp')),
      ),
    );
    return d;
  }
  // tabs
  const tabs = h('nav', { class: 'gx-tabs', role: 'tablist' });
  const panes = h('div', { class: 'gx-panes' });
  for (const [id, key] of [
    ['search', 'g.tab.search'],
    ['queue', 'g.tab.queue'],
    ['lib', 'g.tab.lib'],
    ['subs', 'g.tab.subs'],
    ['favs', 'g.tab.favs'],
  ] as const) {
    const b = h('button', { type: 'button', role: 'tab', id: `gTab-${id}`, 'data-tab': id, onclick: () => switchTab(id) }, t(key));
    if (id === 'queue') b.append(h('span', { class: 'gx-badge', id: 'gQueueN', hidden: true }));
    tabs.append(b);
    const pane = h('section', { class: 'gx-pane', id: `gPane-${id}`, role: 'tabpanel', hidden: id !== 'search' });
    panes.append(pane);
    el[`pane-${id}`] = pane;
  }
  d.append(tabs, panes);

  // engine bar
  el.engineText = h('span', { class: 'gx-engine-text', id: 'gEngineText' });
  engineTextEl = el.engineText;
  el.engineBtn = h('button', { type: 'button', id: 'gEngineBtn', onclick: () => void installClicked() }, t('g.installBtn'));
  el.manualBtn = h(
    'button',
    { type: 'button', id: 'gManualBtn', hidden: true, onclick: () => void native.open_external(ENGINE_PAGE) },
    t('g.manual'),
  );
  const engineBar = h('div', { class: 'gx-engine' }, el.engineText, h('span', { class: 'gx-grow' }), el.manualBtn, el.engineBtn);

  // query form
  const q = h('input', {
    id: 'grabSearch',
    type: 'search',
    autocomplete: 'off',
    list: 'grabHist',
    placeholder: t('g.ph'),
    'aria-label': t('g.ph'),
  });
  el.q = q;
  el.hist = h('datalist', { id: 'grabHist' });
  el.site = select(
    'grabSite',
    SITES.map(([v, k]) => [v, k.startsWith('g.') ? t(k) : k]),
    p.site,
  );
  el.find = h('button', { type: 'submit', class: 'primary', id: 'grabFind' }, t('g.find'));
  el.bot = h('button', { type: 'button', id: 'grabBot', title: t('g.botTip'), onclick: () => void autoFind() }, '🤖 ' + t('g.bot'));
  const form = h(
    'form',
    {
      class: 'gx-form',
      onsubmit: (ev: Event) => {
        ev.preventDefault();
        if (st.searching) stopSearch();
        else void search();
      },
    },
    h('div', { class: 'gx-q' }, q, el.hist),
    labelled(t('g.site'), el.site),
    el.find,
    el.bot,
  );
  q.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && st.searching) {
      ev.preventDefault();
      ev.stopPropagation();
      stopSearch();
    }
  });

  // filters and options
  el.sort = select(
    'gSort',
    SORTS.map((s) => [s, t('g.sort.' + s)]),
    p.sort,
  );
  el.dur = select(
    'gDur',
    DURS.map((s) => [s, t('g.dur.' + s)]),
    p.dur,
  );
  const hide = checkbox('gHideSeen', t('g.hideSeen'), p.hideSeen);
  el.hideSeen = hide.box;
  const filters = h('div', { class: 'gx-filters' }, labelled(t('g.sort'), el.sort), labelled(t('g.dur'), el.dur), hide.row);
  const auto = checkbox('grabAuto', t('g.auto'), p.auto);
  const radio = checkbox('gRadio', t('g.radio'), p.radio);
  const music = checkbox('gMusic', t('g.music'), p.music);
  const subs = checkbox('gSubs', t('g.subs'), p.subs);
  const saveSubs = checkbox('gSaveSubs', t('g.saveSubs'), p.saveSubs);
  const saveThumb = checkbox('gSaveThumb', t('g.saveThumb'), p.saveThumb);
  const remember = checkbox('gRightsRemember', t('g.rightsRemember'), S().rightsRemember);
  Object.assign(el, {
    auto: auto.box,
    radio: radio.box,
    music: music.box,
    subs: subs.box,
    saveSubs: saveSubs.box,
    saveThumb: saveThumb.box,
  });
  el.stopAfter = select(
    'gStopAfter',
    STOP_AFTER.map((n) => [String(n), n === 0 ? '∞' : String(n)]),
    String(p.stopAfter),
  );
  el.playQ = select(
    'gPlayQ',
    PLAYQ.map((n) => [String(n), n === 0 ? t('g.playQ.auto') : n >= 4320 ? `${n / 1080 >= 8 ? '8K' : '4K+'} (${n}p)` : `${n}p`]),
    String(p.playQ),
  );
  el.quality = select(
    'grabQuality',
    QUALITIES.map((v) => [v, v === 'best' ? t('g.q.best') : v === 'audio' ? t('g.q.audio') : `${v}p`]),
    p.quality,
  );
  remember.box.addEventListener('change', () => {
    setSettings({ rightsRemember: remember.box.checked });
  });
  const options = h(
    'details',
    { class: 'gx-options' },
    h('summary', {}, '⚙ ' + t('g.options')),
    h(
      'div',
      { class: 'gx-opt-grid' },
      auto.row,
      labelled(t('g.stopAfter'), el.stopAfter),
      radio.row,
      music.row,
      subs.row,
      labelled(t('g.playQ'), el.playQ),
      labelled(t('g.quality'), el.quality),
      saveSubs.row,
      saveThumb.row,
      remember.row,
    ),
  );
  for (const c of [
    el.site,
    el.sort,
    el.dur,
    el.hideSeen,
    auto.box,
    radio.box,
    music.box,
    subs.box,
    saveSubs.box,
    saveThumb.box,
    el.stopAfter,
    el.playQ,
    el.quality,
  ]) {
    c.addEventListener('change', () => {
      savePrefs();
      if (c === el.sort || c === el.dur || c === el.hideSeen) redraw();
    });
  }

  // rights
  const rights = checkbox('gRights', t('g.rights'), false);
  el.rights = rights.box;
  rights.row.classList.add('gx-rights');
  rights.box.addEventListener('change', () => {
    try {
      if (rights.box.checked) sessionStorage.setItem(GK.rightsOk, '1');
      else sessionStorage.removeItem(GK.rightsOk);
    } catch {
      /* session storage unavailable */
    }
  });

  el.status = h('p', { class: 'gx-status', id: 'grabStatus', role: 'status', 'aria-live': 'polite' });
  el.sources = h('p', { class: 'gx-sources', id: 'grabSources' });
  el.tools = h(
    'div',
    { class: 'gx-tools', id: 'grabTools', hidden: true },
    h('button', { type: 'button', id: 'gPlayAll', onclick: () => playFrom(0) }, '▶ ' + t('g.playAll')),
    h('button', { type: 'button', id: 'gShuffle', onclick: () => playRows(shuffled(st.shown)) }, '🔀 ' + t('g.shuffle')),
    h('button', { type: 'button', id: 'gSaveAll', onclick: () => saveAll() }, '⬇ ' + t('g.saveAll')),
    h('button', { type: 'button', id: 'gExport', onclick: () => void exportList() }, '📄 ' + t('g.export')),
    h('button', { type: 'button', id: 'gSaveSearch', onclick: () => saveCurrentSearch() }, '🔔 ' + t('g.saveSearch')),
  );
  el.list = h('ol', { class: 'gx-list', id: 'grabList', tabindex: 0 });
  el.list.addEventListener('keydown', (ev) => listKey(ev));
  el.more = h('button', { type: 'button', id: 'grabMore', class: 'gx-more', hidden: true, onclick: () => void search(true) }, t('g.more'));
  const foot = h(
    'div',
    { class: 'gx-foot' },
    h('button', { type: 'button', class: 'gx-link', id: 'gShorts', onclick: () => void shortsMarathon() }, '⚡ ' + t('g.shorts')),
    h('span', { class: 'gx-grow' }),
    h('button', { type: 'button', class: 'gx-link', id: 'gDiag', onclick: () => void copyDiagnostics() }, t('g.diag')),
  );
  $('pane-search').append(engineBar, form, filters, options, rights.row, el.status, el.sources, el.tools, el.list, el.more, foot);

  // other tabs
  el.queueList = h('ol', { class: 'gx-list gx-queue', id: 'grabQueue' });
  $('pane-queue').append(el.queueList);
  el.libList = h('ol', { class: 'gx-list', id: 'grabLib' });
  $('pane-lib').append(
    h(
      'div',
      { class: 'gx-tools' },
      h('button', { type: 'button', onclick: () => void native.reveal('').catch(() => {}) }, '📂 ' + t('g.openDownloads')),
    ),
    el.libList,
  );
  el.subsList = h('ol', { class: 'gx-list', id: 'grabSubs' });
  el.checkBtn = h('button', { type: 'button', id: 'gCheck', onclick: () => void checkSaved() }, '🔔 ' + t('g.check'));
  $('pane-subs').append(h('div', { class: 'gx-tools' }, el.checkBtn), el.subsList);
  el.favList = h('ol', { class: 'gx-list', id: 'grabFavs' });
  $('pane-favs').append(el.favList);

  d.addEventListener('cancel', (ev) => {
    if (st.searching && d.contains(document.activeElement) && document.activeElement !== d) {
      ev.preventDefault();
      stopSearch();
    }
  });
  d.addEventListener('close', () => {
    if (ticker) clearInterval(ticker);
    ticker = null;
  });
  return d;
}

/** The downloader project's release page (for "Get the engine manually"). */
export const ENGINE_PAGE = 'https://github.com/yt-dlp/yt-dlp/releases/latest';

function savePrefs(): void {
  if (!dlg || !isDesktop()) return;
  const p: GrabPrefs = readPrefs({
    playQ: Number($<HTMLSelectElement>('playQ').value),
    site: $<HTMLSelectElement>('site').value,
    sort: $<HTMLSelectElement>('sort').value,
    dur: $<HTMLSelectElement>('dur').value,
    hideSeen: $<HTMLInputElement>('hideSeen').checked,
    auto: $<HTMLInputElement>('auto').checked,
    stopAfter: Number($<HTMLSelectElement>('stopAfter').value),
    radio: $<HTMLInputElement>('radio').checked,
    music: $<HTMLInputElement>('music').checked,
    subs: $<HTMLInputElement>('subs').checked,
    quality: $<HTMLSelectElement>('quality').value,
    saveSubs: $<HTMLInputElement>('saveSubs').checked,
    saveThumb: $<HTMLInputElement>('saveThumb').checked,
  });
  store().set(GK.prefs, p);
}

function applyPrefs(p: GrabPrefs): void {
  $<HTMLSelectElement>('playQ').value = String(p.playQ);
  $<HTMLSelectElement>('site').value = p.site;
  $<HTMLSelectElement>('sort').value = p.sort;
  $<HTMLSelectElement>('dur').value = p.dur;
  $<HTMLInputElement>('hideSeen').checked = p.hideSeen;
  $<HTMLInputElement>('auto').checked = p.auto;
  $<HTMLSelectElement>('stopAfter').value = String(p.stopAfter);
  $<HTMLInputElement>('radio').checked = p.radio;
  $<HTMLInputElement>('music').checked = p.music;
  $<HTMLInputElement>('subs').checked = p.subs;
  $<HTMLSelectElement>('quality').value = p.quality;
  $<HTMLInputElement>('saveSubs').checked = p.saveSubs;
  $<HTMLInputElement>('saveThumb').checked = p.saveThumb;
}

function rightsGiven(): boolean {
  if (S().rightsRemember) return true;
  try {
    return sessionStorage.getItem(GK.rightsOk) === '1';
  } catch {
    return false;
  }
}

function switchTab(id: string): void {
  if (!dlg) return;
  for (const b of dlg.querySelectorAll<HTMLButtonElement>('.gx-tabs button')) {
    const on = b.dataset.tab === id;
    b.classList.toggle('on', on);
    b.setAttribute('aria-selected', String(on));
  }
  for (const pane of dlg.querySelectorAll<HTMLElement>('.gx-pane')) pane.hidden = pane.id !== `gPane-${id}`;
  st.favTab = id === 'favs';
  if (id === 'queue') renderQueue();
  if (id === 'lib') renderLib();
  if (id === 'subs') renderSubs();
  if (id === 'favs') renderFavs();
}

/** Opens the dialog, optionally with a query (searched at once when the engine is there) and a tab. */
export function openGrab(query: string | null = null, tab = 'search'): void {
  if (!dlg) {
    dlg = build();
    document.body.append(dlg);
  }
  if (isDesktop()) {
    setTimeout(() => tipGrab(), 600);
    $<HTMLInputElement>('rights').checked = rightsGiven();
    applyPrefs(prefs());
    const hl = $('hist');
    hl.replaceChildren(...historyList().map((x) => h('option', { value: x })));
    if (query !== null) $<HTMLInputElement>('q').value = query;
  }
  if (!dlg.open) dlg.showModal();
  if (!isDesktop()) return;
  switchTab(tab);
  void refreshEngine().then((installed) => {
    if (installed && query) void search();
  });
  $<HTMLInputElement>('q').focus();
}

export function closeGrab(): void {
  dlg?.close();
}

export function grabOpen(): boolean {
  return !!dlg?.open;
}

function historyList(): string[] {
  const v = store().get<unknown>(GK.hist, []);
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string').slice(0, 30) : [];
}

// ---- engine status -----------------------------------------------------------

async function refreshEngine(): Promise<boolean> {
  const s = await engine.status();
  const text = $('engineText');
  const btn = $<HTMLButtonElement>('engineBtn');
  if (s.installed) {
    const at = store().get<unknown>(GK.engineAt, null);
    const old = typeof at === 'number' && Date.now() - at > OLD_MS;
    text.textContent = t('g.engineReady', { v: s.version ?? '?' }) + (old ? ' · ' + t('g.engineOld') : '');
    btn.textContent = t('g.updateBtn');
    btn.classList.toggle('primary', old);
    if (typeof at !== 'number') store().set(GK.engineAt, Date.now());
    $('manualBtn').hidden = true;
    const cur = $('status').textContent;
    if (cur === t('g.engineMissing') || (lastInstallFailure && cur === lastInstallFailure)) setStatus('');
  } else {
    text.textContent = t('g.engineMissing');
    btn.textContent = t('g.installBtn');
    btn.classList.add('primary');
  }
  return s.installed;
}

async function installClicked(): Promise<void> {
  const btn = $<HTMLButtonElement>('engineBtn');
  btn.disabled = true;
  $('engineText').textContent = t('grab.installing');
  try {
    await engine.install(false);
    await refreshEngine();
  } catch (e) {
    const msg = errorText(e);
    lastError = msg;
    const s = await engine.status();
    if (s.installed) {
      await refreshEngine();
      setStatus(t('g.keepUsing', { v: s.version ?? '?' }));
    } else {
      await refreshEngine();
      setStatus(t('g.failed', { msg }));
      $('manualBtn').hidden = false;
    }
  } finally {
    btn.disabled = false;
  }
}

// ---- searching ---------------------------------------------------------------

function markSearching(on: boolean): void {
  st.searching = on;
  const find = $<HTMLButtonElement>('find');
  find.textContent = on ? '■ ' + t('g.stop') : t('g.find');
  find.classList.toggle('danger', on);
  find.classList.toggle('primary', !on);
  $('bot').hidden = on;
  $<HTMLButtonElement>('more').disabled = on;
  if (on) {
    if (!st.raw.length) {
      $('list').replaceChildren(
        h(
          'li',
          { class: 'gx-loading' },
          h('span', { class: 'gx-spinner' }),
          h('b', {}, t('g.searching')),
          h('small', {}, t('g.searchingHint')),
        ),
      );
    }
    if (ticker) clearInterval(ticker);
    searchTick();
    ticker = setInterval(searchTick, 1000);
  } else if (ticker) {
    clearInterval(ticker);
    ticker = null;
  }
}

/** The status line while searching: what runs, the sources answered and the seconds since the start. */
function searchTick(): void {
  const parts = [st.site === 'all' ? t('g.botSearching') : t('g.searching')];
  if (st.answered > 0) parts.push(t('g.progress', { done: st.answered, total: st.total, n: st.raw.length }));
  parts.push(`${Math.floor((Date.now() - st.began) / 1000)}s`);
  setStatus(parts.join(' · '));
}

function tag(
  rows:
    | GrabRow[]
    | { url: string; title: string; channel: string | null; duration: number | null; thumbnail: string | null; views: number | null }[],
  src: string,
): GrabRow[] {
  return rows.map((r) => ({ ...r, src }));
}

/** One site: the first two forms of the query; fails only when nothing came back. */
async function sourceSearch(q: string, site: string, n: number, newest: boolean, page: number, gen: number): Promise<GrabRow[]> {
  const variants = codeVariants(q).slice(0, 2);
  const calls =
    site === 'web'
      ? variants.map((v) => native.ytdl_web_search(v, page))
      : variants.map((v) => engine.repairing(() => native.ytdl_search(v, site, gen, n, newest)));
  const answers = await Promise.allSettled(calls);
  const rows: GrabRow[] = [];
  for (const a of answers) if (a.status === 'fulfilled') rows.push(...tag(a.value, site));
  if (!rows.length) {
    const first = answers[0]!;
    const allFailed = answers.every((a) => a.status === 'rejected');
    if (site === 'web' ? allFailed : first.status === 'rejected') throw errorText((first as PromiseRejectedResult).reason);
  }
  return rows;
}

/** Seven sources at once; rows show as each answers. */
async function botSearch(q: string, page: number, newest: boolean, gen: number): Promise<void> {
  const a = page + 1;
  const plan: [string, number, boolean][] = [
    ['yt', 40 * a, newest],
    ['web', 0, false],
    ['gvideo', 30 * a, false],
    ['yvideo', 30 * a, false],
    ['bilibili', 15 * a, true],
    ['nico', 15 * a, true],
    ['soundcloud', 10 * a, true],
  ];
  st.total = plan.length;
  st.answered = 0;
  let ytFailure: string | null = null;
  await Promise.all(
    plan.map(async ([site, n, nw]) => {
      try {
        const rows = await sourceSearch(q, site, n, nw, page, gen);
        if (gen !== st.gen) return;
        st.raw = mergeRows(st.raw, rows).rows;
      } catch (e) {
        if (site === 'yt') ytFailure = errorText(e);
      }
      if (gen !== st.gen) return;
      st.answered++;
      redraw();
    }),
  );
  if (!st.raw.length && ytFailure !== null) throw ytFailure;
}

export async function search(more = false): Promise<void> {
  if (!dlg) return;
  savePrefs();
  if (more && (!st.query || !st.more || st.searching)) return;
  const q = more ? st.query : $<HTMLInputElement>('q').value.trim();
  if (!q) return;
  if (!st.genRaised) {
    st.genRaised = true;
    st.gen = Math.max(st.gen, await native.ytdl_search_gen());
  }
  const gen = ++st.gen;
  const p = prefs();
  if (!more) {
    store().set(GK.hist, pushHistory(historyList(), q));
    Object.assign(st, {
      query: q,
      site: p.site,
      newest: p.sort === 'new',
      count: 20,
      page: 0,
      more: false,
      live: false,
      raw: [],
      shown: [],
      sel: -1,
    });
    $('list').replaceChildren();
    $('tools').hidden = true;
    $('sources').textContent = '';
  } else {
    st.page++;
    st.count += 20;
  }
  const url = isWebUrl(q);
  st.variants = url ? [q] : codeVariants(q);
  st.began = Date.now();
  st.answered = 0;
  st.total = st.site === 'all' && !url ? 7 : 1;
  st.stopped = false;
  const before = st.raw.length;
  markSearching(true);
  try {
    if (url) {
      const v = linkVerdict(q);
      if (v.reason === 'drm') {
        markSearching(false);
        setStatus(t('grab.drm', { host: v.host }));
        return;
      }
      let rows: GrabRow[];
      if (isPlaylistUrl(q)) {
        rows = tag(await engine.repairing(() => native.ytdl_list(q, true)), 'list');
      } else {
        const info = await engine.repairing(() => native.ytdl_info(q, true));
        rows = [
          {
            url: q,
            title: info.title,
            channel: info.uploader,
            duration: info.duration,
            thumbnail: info.thumbnail,
            views: info.views,
            src: '',
          },
        ];
        if (gen === st.gen) st.live = info.isLive;
      }
      if (gen !== st.gen) return;
      st.raw = rows;
      st.more = false;
    } else if (st.site === 'all') {
      await botSearch(q, st.page, st.newest, gen);
      if (gen !== st.gen) return;
      st.more = hasMore('all', st.raw.length - before, st.page, st.count);
    } else {
      const rows = await sourceSearch(q, st.site, st.count, st.newest, st.page, gen);
      if (gen !== st.gen) return;
      const m = mergeRows(more ? st.raw : [], rows);
      st.raw = m.rows;
      st.more = hasMore(st.site, more ? m.added : m.rows.length, st.page, st.count);
    }
    markSearching(false);
    redraw();
    if (more && st.raw.length === before) setStatus($('status').textContent + ' · ' + t('g.noMore'));
  } catch (e) {
    if (gen !== st.gen) return;
    markSearching(false);
    const err = errorText(e);
    if (more) {
      redraw();
      return;
    }
    if (err === 'not-installed' && (engine.lastAutoInstall === null || Date.now() - engine.lastAutoInstall > 60_000)) {
      setStatus(t('grab.installing'));
      try {
        await engine.ensure(true);
        await refreshEngine();
        if (gen === st.gen) void search();
      } catch (ie) {
        const text = grabErrorText(errorText(ie), t, q);
        lastError = errorText(ie);
        lastInstallFailure = text;
        setStatus(text);
        $('manualBtn').hidden = false;
      }
      return;
    }
    lastError = err;
    redraw();
    setStatus(grabErrorText(err, t, q));
  }
}

export function stopSearch(): void {
  if (!st.searching) return;
  const gen = ++st.gen;
  void native.ytdl_search_stop(gen);
  markSearching(false);
  st.more = false;
  redraw();
  setStatus(st.raw.length ? t('g.stoppedFound', { n: st.raw.length }) : t('g.stopped'));
}

function seenSet(): Set<string> {
  const v = store().get<unknown>(GK.seen, []);
  return new Set(Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);
}

function redraw(): void {
  if (!dlg || st.favTab) return;
  const p = prefs();
  const seen = seenSet();
  st.shown = showRows(st.raw, { query: st.query, sort: p.sort, dur: p.dur, hideSeen: p.hideSeen, seen });
  const list = $('list');
  if (st.searching) searchTick();
  if (st.searching && !st.shown.length) return;
  list.replaceChildren(...st.shown.map((r, i) => resultRow(r, i, seen, false)));
  if (st.sel >= st.shown.length) st.sel = st.shown.length - 1;
  markSelection();
  if (!st.searching) {
    let s = st.shown.length ? t('grab.count', { n: st.shown.length }) : t('grab.none');
    if (st.variants.length > 1) s += ' · ' + t('g.alsoAs', { v: st.variants.join(' / ') });
    setStatus(s);
  }
  const counts = new Map<string, number>();
  for (const r of st.raw) if (r.src) counts.set(r.src, (counts.get(r.src) ?? 0) + 1);
  $('sources').textContent = [...counts].map(([src, n]) => `${siteName(src)} ${n}`).join(' · ');
  $('tools').hidden = !st.shown.length;
  $<HTMLButtonElement>('tools').querySelector<HTMLButtonElement>('#gSaveSearch')!.hidden = isWebUrl(st.query);
  $('more').hidden = !(st.shown.length && !isWebUrl(st.query) && st.more);
}

function isFav(url: string): boolean {
  const k = favouriteKey({ kind: 'grab', grab: url });
  return favourites().some((f) => favouriteKey(f) === k);
}

function resultRow(r: GrabRow, i: number, seen: Set<string>, favTab: boolean): HTMLLIElement {
  const watched = seen.has(resultKey(r.url));
  const thumb = r.thumbnail
    ? h('img', { class: 'gx-thumb', src: r.thumbnail, loading: 'lazy', referrerpolicy: 'no-referrer', alt: '' })
    : h('span', { class: 'gx-thumb gx-nothumb' }, '▶');
  const meta: string[] = [];
  if (st.live && st.shown.length === 1) meta.push(t('g.live'));
  else if (r.duration !== null) meta.push(formatTime(r.duration));
  if (r.channel) meta.push(r.channel);
  if (r.views !== null) meta.push(t('g.views', { n: new Intl.NumberFormat(currentLang()).format(r.views) }));
  const title = h('div', { class: 'gx-title', title: r.url }, r.title || r.url);
  const info = h('div', { class: 'gx-info' }, title, h('div', { class: 'gx-meta' }, meta.join(' · ')));
  if (st.site === 'all' && r.src && !isWebUrl(st.query)) {
    const badge = r.src === 'yt' ? 'YT' : r.src === 'web' ? 'WEB' : r.src.slice(0, 4).toUpperCase();
    info.querySelector('.gx-meta')!.prepend(h('span', { class: `gx-src gx-src-${r.src}` }, badge));
  }
  if (watched) info.querySelector('.gx-meta')!.append(h('span', { class: 'gx-seen' }, t('g.seen')));
  const fav = h(
    'button',
    { type: 'button', class: 'gx-icon' + (isFav(r.url) ? ' on' : ''), title: t('g.fav'), 'aria-label': t('g.fav') },
    '★',
  );
  fav.addEventListener('click', () => {
    toggleFav(r);
    fav.classList.toggle('on', isFav(r.url));
    if (favTab) renderFavs();
  });
  const menu = h('div', { class: 'gx-menu', hidden: true });
  const moreBtn = h('button', { type: 'button', class: 'gx-icon', title: t('g.moreActions'), 'aria-label': t('g.moreActions') }, '⋯');
  moreBtn.addEventListener('click', () => (menu.hidden = !menu.hidden));
  const item = (label: string, fn: () => void) =>
    h(
      'button',
      {
        type: 'button',
        onclick: () => {
          menu.hidden = true;
          fn();
        },
      },
      label,
    );
  menu.append(
    item(t('g.saveAndPlay'), () => saveRow(r, true)),
    item(t('g.addEnd'), () => addEnd(r)),
    item(t('g.copyLink'), () => {
      void navigator.clipboard?.writeText(r.url).then(
        () => osd(t('g.linkCopied')),
        () => {},
      );
    }),
  );
  if (r.channel) {
    const ch = r.channel;
    menu.append(item(t('g.channel'), () => searchFor(ch, 'yt')));
  }
  menu.append(item(t('g.similar'), () => searchFor(titleKeywords(r.title) || r.title, null)));
  if (favTab) menu.append(item(t('g.remove'), () => (toggleFav(r), renderFavs())));
  const li = h(
    'li',
    { class: 'gx-row' + (watched ? ' seen' : ''), 'data-i': i },
    thumb,
    info,
    h(
      'div',
      { class: 'gx-actions' },
      h('button', { type: 'button', class: 'primary gx-play', onclick: () => (favTab ? playRows([r]) : playFrom(i)) }, '▶ ' + t('g.play')),
      h('button', { type: 'button', title: t('g.nextTip'), onclick: () => putNext(makeGrabItem(r, prefs().music)) }, t('g.next')),
      fav,
      h('button', { type: 'button', class: 'gx-save', onclick: () => saveRow(r, false) }, '⬇ ' + t('g.save')),
      moreBtn,
      menu,
    ),
  );
  li.addEventListener('click', (ev) => {
    if ((ev.target as Element).closest('button')) return;
    st.sel = i;
    markSelection();
  });
  return li;
}

function markSelection(): void {
  const rows = $('list').querySelectorAll<HTMLElement>('.gx-row');
  rows.forEach((r, i) => r.classList.toggle('sel', i === st.sel));
  rows[st.sel]?.scrollIntoView?.({ block: 'nearest' });
}

function listKey(ev: KeyboardEvent): void {
  const target = ev.target as Element;
  if (target.closest('input, select, button, textarea')) return;
  if (!st.shown.length) return;
  const r = st.shown[st.sel];
  if (ev.key === 'ArrowDown' || ev.key === 'ArrowUp') {
    st.sel = Math.max(0, Math.min(st.shown.length - 1, st.sel + (ev.key === 'ArrowDown' ? 1 : -1)));
    markSelection();
  } else if (ev.key === 'Enter' && r) playFrom(st.sel);
  else if (ev.key === 's' && r) saveRow(r, false);
  else if (ev.key === 'f' && r) (toggleFav(r), redraw());
  else if (ev.key === 'n' && r) putNext(makeGrabItem(r, prefs().music));
  else return;
  ev.preventDefault();
  ev.stopPropagation();
}

function searchFor(q: string, site: string | null): void {
  $<HTMLInputElement>('q').value = q;
  if (site) {
    $<HTMLSelectElement>('site').value = site;
    savePrefs();
  }
  switchTab('search');
  void search();
}

// ---- playing -----------------------------------------------------------------

function playRows(rows: GrabRow[]): void {
  if (!rows.length) return;
  dlg?.close();
  setRunFlag(true);
  playGrabRows(rows, prefs().music);
}

function playFrom(i: number): void {
  const p = prefs();
  const rows = p.auto ? st.shown.slice(i, p.stopAfter > 0 ? i + p.stopAfter : undefined) : st.shown.slice(i, i + 1);
  playRows(rows);
}

function addEnd(r: GrabRow): void {
  putNext(makeGrabItem(r, prefs().music), true);
}

function toggleFav(r: GrabRow): void {
  const list = favourites();
  const k = favouriteKey({ kind: 'grab', grab: r.url });
  const i = list.findIndex((f) => favouriteKey(f) === k);
  if (i >= 0) {
    setFavourites(list.filter((_, j) => j !== i));
    osd(t('g.favRemoved'));
    return;
  }
  const f = normalizeFavourite({
    kind: 'grab',
    grab: r.url,
    title: r.title,
    channel: r.channel ?? undefined,
    dur: r.duration ?? undefined,
    thumb: r.thumbnail ?? undefined,
    at: Date.now(),
    tags: [],
  });
  if (!f) return;
  setFavourites([f, ...list]);
  osd(t('g.favAdded'));
}

async function autoFind(): Promise<void> {
  const q = $<HTMLInputElement>('q').value.trim();
  if (!q) {
    $('q').focus();
    return;
  }
  const saved = prefs();
  if (!isWebUrl(q)) $<HTMLSelectElement>('site').value = 'all';
  await search();
  if (st.shown.length) {
    $<HTMLInputElement>('auto').checked = true;
    savePrefs();
    playFrom(0);
  }
  store().set(GK.prefs, saved);
  if (dlg?.open) applyPrefs(saved);
}

async function shortsMarathon(): Promise<void> {
  const input = $<HTMLInputElement>('q');
  const q = input.value.trim();
  if (!/#shorts/i.test(q)) input.value = (q + ' #shorts').trim();
  const saved = prefs();
  $<HTMLSelectElement>('dur').value = 'short';
  $<HTMLSelectElement>('site').value = 'yt';
  $<HTMLInputElement>('auto').checked = true;
  await search();
  if (st.shown.length) playFrom(0);
  store().set(GK.prefs, saved);
  if (dlg?.open) applyPrefs(saved);
}

// ---- saving ------------------------------------------------------------------

/** Queues a result for saving (with a section in seconds from the A-B menu). */
export function saveRow(r: GrabRow, play: boolean, from: number | null = null, to: number | null = null): void {
  if (!rightsGiven() && !(dlg && $<HTMLInputElement>('rights').checked)) {
    if (!dlg?.open) openGrab(null, 'search');
    switchTab('search');
    setStatus(t('g.rightsFirst'));
    $('rights').focus();
    return;
  }
  if (queue.add(r, { play, from, to }) === 'dup') {
    osd(t('g.already'));
    return;
  }
  try {
    if (typeof Notification !== 'undefined' && Notification.permission === 'default') void Notification.requestPermission().catch(() => {});
  } catch {
    /* notifications are optional */
  }
  osd(t('g.queued', { name: r.title || r.url }));
}

function saveAll(): void {
  for (const r of st.shown.slice(0, 50)) saveRow(r, false);
  switchTab('queue');
}

async function exportList(): Promise<void> {
  const name = safeFileName(st.query, 'playlist') + '.m3u';
  await saveBlob(new Blob([rowsM3u(st.shown)], { type: 'audio/x-mpegurl' }), name);
}

function saveCurrentSearch(): void {
  if (isWebUrl(st.query) || !st.query) return;
  store().set(GK.subs, saveSearch(readSavedSearches(store().get<unknown>(GK.subs, [])), st.query, st.site, st.shown, Date.now()));
  osd(t('g.searchSaved', { q: st.query }));
}

function renderQueue(): void {
  const n = queue.active();
  const badge = el.queueN ?? document.getElementById('gQueueN');
  if (badge) {
    badge.textContent = String(n);
    badge.hidden = n === 0;
  }
  if (!dlg || !el.queueList) return;
  const open = new Set([...el.queueList.querySelectorAll<HTMLDetailsElement>('details[open]')].map((d) => d.dataset.key));
  const rows = queue.entries.slice().reverse();
  if (!rows.length) {
    el.queueList.replaceChildren(h('li', { class: 'gx-empty' }, t('g.queueEmpty')));
    return;
  }
  el.queueList.replaceChildren(...rows.map((e) => queueRow(e, open)));
}

function queueRow(e: QueueEntry, open: Set<string | undefined>): HTMLLIElement {
  let title = e.hit.title || e.hit.url;
  if (e.from !== null || e.to !== null) title += ` (${formatTime(e.from ?? 0)}–${e.to !== null ? formatTime(e.to) : ''})`;
  const meta = h('div', { class: 'gx-meta' });
  const extra: HTMLElement[] = [];
  if (e.state === 'run') {
    if (e.pp) meta.textContent = t('g.processing');
    else if (e.done === 0 && e.total === 0) meta.textContent = t('g.st.run');
    else {
      let s =
        e.total > 0 ? `${Math.floor((e.done / e.total) * 100)}% · ${formatBytes(e.done)} / ${formatBytes(e.total)}` : formatBytes(e.done);
      if (e.rate !== null && e.rate > 1024) {
        s += ` · ${formatBytes(e.rate)}/s`;
        const left = SaveQueue.remaining(e);
        if (left !== null) s += ` · ${formatTime(left)}`;
      }
      meta.textContent = s;
    }
    const bar = h('progress', { class: 'gx-bar' });
    if (!e.pp && e.total > 0) {
      bar.max = e.total;
      bar.value = e.done;
    }
    extra.push(bar);
  } else if (e.state === 'error') {
    const raw = e.err ?? '';
    const words = grabErrorText(raw, t, e.hit.url);
    meta.textContent = words;
    meta.classList.add('gx-err');
    if (raw && !words.includes(raw.replace(/^ERROR:\s*/i, '').trim())) {
      const det = h(
        'details',
        { class: 'gx-details', 'data-key': e.key },
        h('summary', {}, t('g.details')),
        h('pre', {}, raw.slice(0, 400)),
      );
      det.open = open.has(e.key);
      extra.push(det);
    }
  } else meta.textContent = t('g.st.' + e.state);
  const buttons = h('div', { class: 'gx-actions' });
  if (e.state === 'done' && e.path) {
    const path = e.path;
    buttons.append(
      h(
        'button',
        { type: 'button', class: 'primary', onclick: () => (dlg?.close(), playPath(path, path.split(/[\\/]/).pop() ?? '')) },
        '▶ ' + t('g.play'),
      ),
      h('button', { type: 'button', onclick: () => void native.reveal(path).catch(() => toast(t('g.fileGone'))) }, t('g.showFile')),
    );
  }
  if (e.state === 'wait' || e.state === 'run')
    buttons.append(h('button', { type: 'button', class: 'gx-cancel', onclick: () => queue.cancel(e) }, t('g.cancel')));
  if (e.state === 'error' || e.state === 'cancel')
    buttons.append(h('button', { type: 'button', class: 'gx-retry', onclick: () => queue.retry(e) }, '↻ ' + t('g.retry')));
  return h(
    'li',
    { class: `gx-row gx-q-${e.state}`, 'data-state': e.state },
    h('span', { class: 'gx-thumb gx-nothumb' }, e.state === 'done' ? '✓' : e.state === 'error' ? '!' : e.state === 'cancel' ? '✕' : '⬇'),
    h('div', { class: 'gx-info' }, h('div', { class: 'gx-title', title: e.hit.url }, title), meta, ...extra),
    buttons,
  );
}

function renderLib(): void {
  if (!dlg || !el.libList) return;
  const lib = grabLibrary();
  if (!lib.length) {
    el.libList.replaceChildren(h('li', { class: 'gx-empty' }, t('g.libEmpty')));
    return;
  }
  el.libList.replaceChildren(
    ...lib.map((x, i) => {
      const file = x.path.split(/[\\/]/).pop() ?? x.path;
      return h(
        'li',
        { class: 'gx-row' },
        h('span', { class: 'gx-thumb gx-nothumb' }, '🎬'),
        h(
          'div',
          { class: 'gx-info' },
          h('div', { class: 'gx-title', title: x.path }, x.title),
          h('div', { class: 'gx-meta' }, `${new Date(x.at).toLocaleString(currentLang())} · ${file}`),
        ),
        h(
          'div',
          { class: 'gx-actions' },
          h('button', { type: 'button', class: 'primary', onclick: () => (dlg?.close(), playPath(x.path, file)) }, '▶ ' + t('g.play')),
          h('button', { type: 'button', onclick: () => void native.reveal(x.path).catch(() => toast(t('g.fileGone'))) }, t('g.showFile')),
          h(
            'button',
            { type: 'button', onclick: () => (setGrabLibrary(grabLibrary().filter((_, j) => j !== i)), renderLib()) },
            t('g.remove'),
          ),
        ),
      );
    }),
  );
}

function savedSearches(): SavedSearch[] {
  return readSavedSearches(store().get<unknown>(GK.subs, []));
}

function renderSubs(): void {
  if (!dlg || !el.subsList) return;
  const list = savedSearches();
  if (!list.length) {
    el.subsList.replaceChildren(h('li', { class: 'gx-empty' }, t('g.subsEmpty')));
    return;
  }
  el.subsList.replaceChildren(
    ...list.map((s, i) =>
      h(
        'li',
        { class: 'gx-row' },
        h('span', { class: 'gx-thumb gx-nothumb' }, '🔔'),
        h(
          'div',
          { class: 'gx-info' },
          h('div', { class: 'gx-title' }, s.q, s.fresh > 0 ? h('span', { class: 'gx-new' }, t('g.newN', { n: s.fresh })) : null),
          h(
            'div',
            { class: 'gx-meta' },
            `${s.site === 'all' ? t('g.site.all') : siteName(s.site)} · ${s.at ? new Date(s.at).toLocaleString(currentLang()) : '–'}`,
          ),
        ),
        h(
          'div',
          { class: 'gx-actions' },
          h(
            'button',
            {
              type: 'button',
              class: 'primary',
              onclick: () => {
                store().set(
                  GK.subs,
                  savedSearches().map((x, j) => (j === i ? { ...x, fresh: 0 } : x)),
                );
                searchFor(s.q, s.site);
              },
            },
            t('g.open'),
          ),
          h(
            'button',
            {
              type: 'button',
              onclick: () => (
                store().set(
                  GK.subs,
                  savedSearches().filter((_, j) => j !== i),
                ),
                renderSubs()
              ),
            },
            t('g.remove'),
          ),
        ),
      ),
    ),
  );
}

let checking = false;
async function checkSaved(): Promise<void> {
  if (checking) return;
  checking = true;
  $<HTMLButtonElement>('checkBtn').disabled = true;
  try {
    for (const s of savedSearches()) {
      try {
        let rows: GrabRow[];
        if (s.site === 'all') {
          const keep = { raw: st.raw, gen: st.gen };
          st.raw = [];
          const gen = st.gen;
          await botSearch(s.q, 0, true, gen);
          rows = st.raw;
          st.raw = keep.raw;
        } else rows = await sourceSearch(s.q, s.site, 20, true, 0, st.gen);
        const now = Date.now();
        const fresh = checkedSearch(s, rows, now);
        store().set(
          GK.subs,
          savedSearches().map((x) => (x.q.toLowerCase() === s.q.toLowerCase() && x.site === s.site ? fresh : x)),
        );
        renderSubs();
      } catch {
        /* a failing search is skipped */
      }
    }
  } finally {
    checking = false;
    $<HTMLButtonElement>('checkBtn').disabled = false;
  }
}

function renderFavs(): void {
  if (!dlg || !el.favList) return;
  const favs = favourites().filter((f: Favourite) => f.kind === 'grab' && f.grab);
  if (!favs.length) {
    el.favList.replaceChildren(h('li', { class: 'gx-empty' }, t('g.favEmpty')));
    return;
  }
  const seen = seenSet();
  el.favList.replaceChildren(
    ...favs.map((f, i) =>
      resultRow(
        {
          url: f.grab!,
          title: f.title,
          channel: f.channel ?? null,
          duration: f.dur ?? null,
          thumbnail: f.thumb ?? null,
          views: null,
          src: 'fav',
        },
        i,
        seen,
        true,
      ),
    ),
  );
}

async function copyDiagnostics(): Promise<void> {
  let engineState: unknown = null;
  try {
    engineState = await native.ytdl_status();
  } catch {
    engineState = null;
  }
  const text = JSON.stringify(
    {
      app: 'Orvellascope',
      ua: navigator.userAgent,
      engine: engineState,
      lastError: scrubDiagnostic(lastError),
      lang: currentLang(),
      at: new Date().toISOString(),
    },
    null,
    1,
  );
  try {
    await navigator.clipboard.writeText(text);
    osd(t('g.diagCopied'));
  } catch {
    /* the clipboard is optional */
  }
}

/** For the end-to-end tests: the search state and the queue. */
export function grabSnapshot(): Record<string, unknown> {
  return {
    open: !!dlg?.open,
    searching: st.searching,
    gen: st.gen,
    query: st.query,
    rows: st.shown.map((r) => ({ url: r.url, title: r.title, src: r.src })),
    status: el.status?.textContent ?? '',
    queue: queue.entries.map((e) => ({ key: e.key, state: e.state, done: e.done, total: e.total, id: e.id, path: e.path, err: e.err })),
  };
}
