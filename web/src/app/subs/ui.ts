// The subtitle menu, the online subtitle search dialog and the search in the
// loaded lines. Texts from outside reach the page only as text.
import { S } from '../core/app';
import { store } from '../core/store';
import { currentLang, t } from '../i18n/i18n';
import { playback } from '../playback/index';
import { osd } from '../ui/osd';
import { toast } from '../ui/toast';
import { subtitleSearchQuery } from './match';
import { downloadSubtitle, searchLangDefault, searchSubtitles, subsErrorKey, SUBTITLE_SEARCH_LANGS, type SubSearchResult } from './online';
import {
  changeSubtitleSize,
  chooseEmbedded,
  clearSecondary,
  embeddedLabel,
  hideSubtitles,
  loadSubtitleBytes,
  openSubtitleFile,
  resetSubtitleDelay,
  saveSubtitlesSrt,
  seekToCue,
  shiftSubtitleDelay,
  showSubtitles,
  subsApiBase,
  subtitleState,
  textTracks,
} from './player';
import { clockText, searchCues } from './state';
import { chooseSubtitleFolder, folderAccessAvailable } from './folder-ui';
import { el } from '../ui/dom';

// ---- the subtitle menu ------------------------------------------------------

export interface MenuEntry {
  label: string;
  checked?: boolean;
  separator?: boolean;
  run?: () => void;
}

const menuExtras: (() => MenuEntry[])[] = [];

/** Adds entries (the AI features) after the loading entries of the subtitle menu. */
export function addSubtitleMenuEntries(fn: () => MenuEntry[]): void {
  menuExtras.push(fn);
}

/** The subtitle menu's entries, in order. */
export function subtitleMenuEntries(): MenuEntry[] {
  const s = subtitleState();
  const out: MenuEntry[] = [];
  const hidden = !s.shown || !s.primary.length;
  out.push({ label: t('sub.off'), checked: hidden, run: hideSubtitles });
  if (s.primary.length && !s.embeddedChoice) out.push({ label: t('ctl.subtitles'), checked: !hidden, run: showSubtitles });
  for (const tr of textTracks()) {
    out.push({
      label: embeddedLabel(tr),
      checked: !hidden && s.embeddedChoice?.index === tr.index,
      run: () => void chooseEmbedded(tr.index),
    });
  }
  out.push({ label: t('sub.loadFile'), run: () => openSubtitleFile(1) });
  out.push({ label: t('sub.loadSecond'), run: () => openSubtitleFile(2) });
  out.push({ label: `🔎 ${t('ss.menu')}`, run: openSubtitleSearch });
  if (s.primary.length) out.push({ label: `💾 ${t('mt.saveSubs')}`, run: () => void saveSubtitlesSrt() });
  out.push({ label: `🔎 ${t('x.cueSearch')}`, run: openCueSearch });
  if (folderAccessAvailable()) out.push({ label: `📁 ${t('sub.folderMenu')}`, run: () => void chooseSubtitleFolder() });
  if (s.secondary.length) out.push({ label: t('sub.secondOff'), run: clearSecondary });
  for (const fn of menuExtras) {
    const extra = fn();
    if (extra.length) out.push({ label: '', separator: true }, ...extra);
  }
  out.push({ label: '', separator: true });
  out.push({ label: t('sub.bigger'), run: () => changeSubtitleSize(10) });
  out.push({ label: t('sub.smaller'), run: () => changeSubtitleSize(-10) });
  out.push({ label: t('sub.earlier'), run: () => shiftSubtitleDelay(-0.5) });
  out.push({ label: t('sub.later'), run: () => shiftSubtitleDelay(0.5) });
  if (s.delay !== 0) out.push({ label: t('sub.resetSync'), run: resetSubtitleDelay });
  return out;
}

let menuEl: HTMLElement | null = null;

function closeMenu(): void {
  if (menuEl) menuEl.hidden = true;
  document.getElementById('subBtn')?.setAttribute('aria-expanded', 'false');
}

/** Opens (or closes) the subtitle menu above its button (or above `anchor`). */
export function toggleSubtitleMenu(anchor: HTMLElement | null = null): void {
  if (menuEl && !menuEl.hidden) {
    closeMenu();
    return;
  }
  const btn = anchor ?? document.getElementById('subBtn');
  if (!menuEl) {
    menuEl = el('div', { id: 'subMenu', class: 'pop-menu', role: 'menu' });
    menuEl.hidden = true;
    document.body.appendChild(menuEl);
    document.addEventListener('pointerdown', (ev) => {
      const target = ev.target as Node | null;
      if (menuEl && !menuEl.hidden && target && !menuEl.contains(target) && !btn?.contains(target)) closeMenu();
    });
    document.addEventListener('keydown', (ev) => {
      if (ev.key === 'Escape' && menuEl && !menuEl.hidden) closeMenu();
    });
  }
  menuEl.replaceChildren(
    ...subtitleMenuEntries().map((e) => {
      if (e.separator) return el('hr', { role: 'separator' });
      const b = el('button', { type: 'button', role: e.checked === undefined ? 'menuitem' : 'menuitemradio' }, e.label);
      if (e.checked !== undefined) b.setAttribute('aria-checked', String(e.checked));
      b.addEventListener('click', () => {
        closeMenu();
        e.run?.();
      });
      return b;
    }),
  );
  menuEl.hidden = false;
  btn?.setAttribute('aria-expanded', 'true');
  const r = btn?.getBoundingClientRect();
  if (r) {
    menuEl.style.right = `${Math.max(8, window.innerWidth - r.right)}px`;
    menuEl.style.bottom = `${Math.max(8, window.innerHeight - r.top + 6)}px`;
  }
  (menuEl.querySelector('button') as HTMLButtonElement | null)?.focus();
}

// ---- online search -------------------------------------------------------------

let searchSeq = 0;
let dialogGen = 0;

function subsDialog(): HTMLDialogElement {
  let d = document.getElementById('dlgSubs') as HTMLDialogElement | null;
  if (d) return d;
  d = el('dialog', { id: 'dlgSubs', class: 'subs-dlg', 'aria-labelledby': 'ssTitle' });
  const form = el('form', { id: 'ssForm' });
  const row = el('div', { class: 'ss-row' });
  const q = el('input', { id: 'ssQuery', type: 'search', autocomplete: 'off' });
  const lang = el('select', { id: 'ssLang' });
  for (const [code, name] of SUBTITLE_SEARCH_LANGS) lang.appendChild(el('option', { value: code }, name));
  const go = el('button', { id: 'ssGo', type: 'submit', class: 'primary', 'data-i18n': 'ss.search' }, t('ss.search'));
  row.append(q, lang, go);
  form.append(row);
  d.append(
    el('h2', { id: 'ssTitle', 'data-i18n': 'ss.title' }, t('ss.title')),
    form,
    el('p', { id: 'ssStatus', role: 'status' }),
    el('ol', { id: 'ssList', class: 'ss-list' }),
    el('p', { class: 'ss-privacy', 'data-i18n': 'ss.privacy' }, t('ss.privacy')),
  );
  const actions = el('div', { class: 'dlg-actions' });
  actions.append(el('button', { type: 'button', value: 'cancel', 'data-i18n': 'quick.close' }, t('quick.close')));
  d.append(actions);
  document.body.appendChild(d);
  lang.addEventListener('change', () => void store().setRaw('qn.ss.lang', lang.value));
  form.addEventListener('submit', (ev) => {
    ev.preventDefault();
    void runSearch();
  });
  return d;
}

function storedSearchLang(): string | null {
  return store().getRaw('qn.ss.lang');
}

export function openSubtitleSearch(): void {
  const item = playback()?.current;
  if (!item) {
    toast(t('tool.sheetNeedsVideo'));
    return;
  }
  const d = subsDialog();
  dialogGen++;
  const q = subtitleSearchQuery(item.name);
  const input = d.querySelector('#ssQuery') as HTMLInputElement;
  input.value = q.query;
  d.dataset.season = q.season ? String(q.season) : '';
  d.dataset.episode = q.episode ? String(q.episode) : '';
  (d.querySelector('#ssLang') as HTMLSelectElement).value = searchLangDefault(storedSearchLang(), currentLang());
  (d.querySelector('#ssStatus') as HTMLElement).textContent = t('ss.ready');
  (d.querySelector('#ssList') as HTMLElement).replaceChildren();
  (d.querySelector('#ssGo') as HTMLButtonElement).disabled = false;
  if (!d.open) d.showModal();
  input.focus();
  input.select();
}

function resultRow(r: SubSearchResult, gen: number): HTMLElement {
  const li = el('li');
  const b = el('button', { type: 'button', class: 'ss-pick' });
  b.append(el('strong', {}, r.release || r.name));
  const bits: string[] = [];
  if (r.lang) bits.push(r.lang.toUpperCase());
  if (r.title) bits.push(r.year ? `${r.title} (${r.year})` : r.title);
  if (r.season !== null && r.episode !== null) bits.push(`S${String(r.season).padStart(2, '0')}E${String(r.episode).padStart(2, '0')}`);
  if (r.hi) bits.push(t('ss.hi'));
  bits.push(t('ss.downloads', { n: r.downloads.toLocaleString(currentLang()) }));
  b.append(el('span', { class: 'ss-meta' }, bits.join(' · ')));
  b.addEventListener('click', () => void pick(r, b, gen));
  li.append(b);
  return li;
}

async function runSearch(): Promise<void> {
  const d = subsDialog();
  const input = d.querySelector('#ssQuery') as HTMLInputElement;
  const status = d.querySelector('#ssStatus') as HTMLElement;
  const list = d.querySelector('#ssList') as HTMLElement;
  const go = d.querySelector('#ssGo') as HTMLButtonElement;
  const query = input.value.trim();
  if (query.length < 2) {
    input.focus();
    return;
  }
  const seq = ++searchSeq;
  const gen = dialogGen;
  const lang = (d.querySelector('#ssLang') as HTMLSelectElement).value;
  status.textContent = t('ss.searching');
  go.disabled = true;
  const season = Number(d.dataset.season) || undefined;
  const episode = Number(d.dataset.episode) || undefined;
  const r = await searchSubtitles({ base: subsApiBase(), online: () => navigator.onLine !== false }, { query, lang, season, episode });
  if (seq !== searchSeq || gen !== dialogGen) return;
  go.disabled = false;
  if (!r.ok) {
    status.textContent = t(subsErrorKey(r.code));
    return;
  }
  list.replaceChildren(...r.value.map((x) => resultRow(x, gen)));
  status.textContent = r.value.length ? t('ss.found', { n: r.value.length }) : t('ss.none');
}

async function pick(r: SubSearchResult, b: HTMLButtonElement, gen: number): Promise<void> {
  const d = subsDialog();
  const status = d.querySelector('#ssStatus') as HTMLElement;
  const item = playback()?.current;
  b.disabled = true;
  status.textContent = t('ss.loading');
  const got = await downloadSubtitle({ base: subsApiBase(), online: () => navigator.onLine !== false }, r.id);
  if (gen !== dialogGen || playback()?.current !== item) return;
  if (!got.ok) {
    b.disabled = false;
    status.textContent = t(subsErrorKey(got.code));
    return;
  }
  loadSubtitleBytes(got.value.name || r.name || 'subtitle.srt', got.value.bytes, false);
  d.close();
}

// ---- search in the loaded lines ------------------------------------------------

function cueDialog(): HTMLDialogElement {
  let d = document.getElementById('dlgCue') as HTMLDialogElement | null;
  if (d) return d;
  d = el('dialog', { id: 'dlgCue', class: 'subs-dlg', 'aria-labelledby': 'cueTitle' });
  const q = el('input', { id: 'cueQuery', type: 'search', autocomplete: 'off' });
  d.append(
    el('h2', { id: 'cueTitle', 'data-i18n': 'x.cueSearch' }, t('x.cueSearch')),
    q,
    el('p', { id: 'cueStatus', role: 'status' }),
    el('ol', { id: 'cueList', class: 'ss-list' }),
  );
  const actions = el('div', { class: 'dlg-actions' });
  actions.append(el('button', { type: 'button', value: 'cancel', 'data-i18n': 'quick.close' }, t('quick.close')));
  d.append(actions);
  document.body.appendChild(d);
  q.addEventListener('input', () => fillCueHits());
  q.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter') {
      ev.preventDefault();
      (d!.querySelector('#cueList button') as HTMLButtonElement | null)?.click();
    }
  });
  return d;
}

function fillCueHits(): void {
  const d = cueDialog();
  const s = subtitleState();
  const status = d.querySelector('#cueStatus') as HTMLElement;
  const list = d.querySelector('#cueList') as HTMLElement;
  const query = (d.querySelector('#cueQuery') as HTMLInputElement).value;
  if (!s.primary.length && !s.secondary.length) {
    status.textContent = t('x.cueNoSubs');
    list.replaceChildren();
    return;
  }
  const hits = searchCues(s.primary, s.secondary, query);
  status.textContent = query.trim() ? t('grab.count', { n: hits.length }) : '';
  list.replaceChildren(
    ...hits.map((h) => {
      const b = el('button', { type: 'button', class: 'ss-pick' });
      b.append(el('span', { class: 'cue-time' }, clockText(h.start + s.delay)), el('span', {}, h.text));
      b.addEventListener('click', () => {
        d.close();
        seekToCue(h.start);
      });
      const li = el('li');
      li.append(b);
      return li;
    }),
  );
}

/** The search in the loaded subtitle lines (Ctrl+F). */
export function openCueSearch(): void {
  const d = cueDialog();
  fillCueHits();
  if (!d.open) d.showModal();
  const q = d.querySelector('#cueQuery') as HTMLInputElement;
  q.focus();
  q.select();
}

/** Announces the subtitle size (used after a settings change from elsewhere). */
export function announceSize(): void {
  osd(t('osd.subSize', { n: S().subSize }));
}
