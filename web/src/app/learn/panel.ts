// The script panel (a tab of the side panel): the subtitle lines as a transcript
// that follows playback, with search, topic chapters, line repeat, slow and
// hidden-subtitle modes, translations under the lines, tappable words with the
// word popup, and the library search across videos. Every outside text goes in
// as text (textContent), never as markup.
import { hasDesktopBridge, native } from '../bridge/native';
import { S, setSettings } from '../core/app';
import { isPhone } from '../core/platform';
import { store } from '../core/store';
import { applyRate, userSpeed } from '../controls/player';
import { currentLang, t } from '../i18n/i18n';
import { excluded, keyOf } from '../library/state';
import { setScriptTab, sourceOf } from '../library/tabs';
import type { PlayItem } from '../play/item';
import { playback } from '../playback/index';
import { saveBlob } from '../start/save';
import { onSubtitleRedraw, subtitleState } from '../subs/player';
import { confirmAsk } from '../ui/dialogs';
import { osd } from '../ui/osd';
import { toast } from '../ui/toast';
import { autoChapters, type Chapter } from './chapters';
import { ScriptStore, libraryEntry, libraryQuery, searchLibrary, type ScriptEntry } from './library';
import {
  classifyLines,
  currentLineIndex,
  lineTime,
  lineWords,
  overlappingLine,
  scriptText,
  toScriptLines,
  type ScriptLine,
} from './script';
import { BOOK_KEY, addWord, hasWord, parseBook, type WordEntry } from './words';
import { el } from '../ui/dom';

/** What the panel needs of the translator (the AI features set it). */
export interface PanelTranslator {
  can(): boolean;
  translate(text: string): Promise<string | null>;
}
let translator: PanelTranslator = { can: () => false, translate: async () => null };
export function setPanelTranslator(tr: PanelTranslator): void {
  translator = tr;
}
/** Opens the word review and the practice dialog (set by the practice module). */
export const practiceHooks: { review?: () => void; practice?: () => void; words?: () => void } = {};

/** The online dictionary: a wiki dictionary in the UI language's edition. */
export const DICTIONARY_URL = 'https://{lang}.wiktionary.org/wiki/{word}';
const DICT_LANGS = ['en', 'ko', 'ja', 'zh', 'es', 'pt', 'fr', 'de', 'ru', 'vi', 'id'];
export function dictionaryUrl(word: string, uiLang: string): string {
  const base = uiLang.toLowerCase().split('-')[0]!;
  const lang = DICT_LANGS.includes(base) ? base : 'en';
  return DICTIONARY_URL.replace('{lang}', lang).replace('{word}', encodeURIComponent(word));
}

const XL_KEY = 'qn.sc.xl';
const libraryStore = new ScriptStore();

interface PanelState {
  lines: ScriptLine[];
  second: ScriptLine[];
  chapters: Chapter[];
  current: number;
  repeat: number | null;
  slow: boolean;
  hide: boolean;
  xl: boolean;
  follow: boolean;
  userScrollAt: number;
  ownScrollUntil: number;
  scope: 'here' | 'all';
  query: string;
  book: WordEntry[];
  cache: Map<string, string>;
  seq: number;
  srcPrimary: unknown;
  srcSecond: unknown;
  srcDelay: number;
}

const ps: PanelState = {
  lines: [],
  second: [],
  chapters: [],
  current: -1,
  repeat: null,
  slow: false,
  hide: false,
  xl: false,
  follow: true,
  userScrollAt: 0,
  ownScrollUntil: 0,
  scope: 'here',
  query: '',
  book: [],
  cache: new Map(),
  seq: 0,
  srcPrimary: null,
  srcSecond: null,
  srcDelay: 0,
};

/** The panel's view of the script, for the other features (chapters, tests). */
export const scriptPanel = {
  lines: (): readonly ScriptLine[] => ps.lines,
  autoChapters: (): readonly Chapter[] => ps.chapters,
  hiding: (): boolean => ps.hide,
  reloadBook,
  render,
};

const item = (): PlayItem | null => playback()?.current ?? null;
const media = (): HTMLVideoElement | null => playback()?.element ?? (document.getElementById('video') as HTMLVideoElement | null);
const now = (): number => {
  const r = playback();
  return r?.current ? r.currentTime() : (media()?.currentTime ?? 0);
};
function seek(to: number): void {
  const r = playback();
  if (r?.current) void r.seek(to);
  else {
    const v = media();
    if (v) v.currentTime = to;
  }
}
function play(): void {
  void media()
    ?.play()
    .catch(() => {});
}
const paused = (): boolean => media()?.paused ?? true;
const historyAllowed = (): boolean => {
  const it = item();
  return !!it && !excluded(it) && !store().isPrivate && S().history !== false;
};

function reloadBook(): void {
  ps.book = parseBook(store().getRaw(BOOK_KEY));
  paintWordsButton();
}
function saveBook(): void {
  store().setRaw(BOOK_KEY, JSON.stringify(ps.book));
  paintWordsButton();
}

// ---- keeping the lines -------------------------------------------------------------

let storeTimer: ReturnType<typeof setTimeout> | null = null;

function scheduleStore(): void {
  if (storeTimer) clearTimeout(storeTimer);
  storeTimer = null;
  const it = item();
  if (!it || ps.lines.length < 5 || !historyAllowed()) return;
  const lines = ps.lines;
  storeTimer = setTimeout(() => {
    storeTimer = null;
    if (item()?.id !== it.id || !historyAllowed()) return;
    void libraryStore.put(libraryEntry(keyOf(it), it.name, lines, sourceOf(it), Date.now()));
  }, 1500);
}

/** Takes a new list of lines (Algorithm: delay change, growing list, new encoding, new script). */
export function setLines(lines: ScriptLine[]): void {
  const kind = classifyLines(ps.lines, lines);
  const repeatAt = ps.repeat;
  ps.lines = lines;
  ps.chapters = autoChapters(lines);
  if (kind !== 'grown') ps.current = -1;
  if (kind === 'recoded' || kind === 'new') ps.cache.clear();
  if (kind === 'new') {
    ps.repeat = null;
    if (ps.slow) {
      ps.slow = false;
      applyRate(userSpeed());
    }
  } else ps.repeat = repeatAt !== null && repeatAt < lines.length ? repeatAt : null;
  if (kind === 'grown' || kind === 'new') scheduleStore();
  render();
}

function syncLines(): void {
  const s = subtitleState();
  if (s.primary === ps.srcPrimary && s.delay === ps.srcDelay && s.secondary === ps.srcSecond) return;
  const linesChanged = s.primary !== ps.srcPrimary || s.delay !== ps.srcDelay;
  ps.srcPrimary = s.primary;
  ps.srcSecond = s.secondary;
  ps.srcDelay = s.delay;
  ps.second = toScriptLines(s.secondary, s.delay);
  if (linesChanged) setLines(toScriptLines(s.primary, s.delay));
  else render();
}

// ---- following playback --------------------------------------------------------------

let listEl: HTMLElement | null = null;
let sectionEl: HTMLElement | null = null;
// The panel's own controls (the section is built before it joins the page).
const controls = new Map<string, HTMLElement>();
const control = (id: string): HTMLElement | null => controls.get(id) ?? document.getElementById(id);

let ownTarget: number | null = null;
let ownLeft = Infinity;
const panelVisible = (): boolean => !!sectionEl && !sectionEl.hidden && !!sectionEl.offsetParent;

/** Called after every redraw of the subtitles. */
export function tick(): void {
  syncLines();
  for (const o of document.querySelectorAll('.sub-overlay, #subs, #subsTop')) o.classList.toggle('sc-hide', ps.hide && ps.lines.length > 0);
  if (!ps.lines.length) return;
  const t0 = now();
  if (ps.repeat !== null) {
    const line = ps.lines[ps.repeat];
    if (line && !paused() && t0 >= line.end + 0.15) {
      seek(Math.max(0, line.start - 0.1));
      return;
    }
  }
  const cur = currentLineIndex(ps.lines, t0);
  if (cur === ps.current) return;
  ps.current = cur;
  listEl?.querySelector('.sc-line.now')?.classList.remove('now');
  const li = listEl?.querySelector(`.sc-line[data-i="${cur}"]`) as HTMLElement | null;
  li?.classList.add('now');
  if (!ps.follow && Date.now() - ps.userScrollAt > 6000) setFollow(true);
  scrollToCurrent(false);
}

function setFollow(on: boolean): void {
  ps.follow = on;
  const b = control('scFollow');
  if (b) b.hidden = on;
}

function scrollToCurrent(forced: boolean): void {
  if (!listEl || (!ps.follow && !forced) || !panelVisible()) return;
  const li = listEl.querySelector(`.sc-line[data-i="${ps.current}"]`) as HTMLElement | null;
  if (!li) return;
  const target = li.offsetTop - listEl.clientHeight / 3;
  const jump = forced || Math.abs(target - listEl.scrollTop) > 1.5 * listEl.clientHeight;
  ps.ownScrollUntil = Date.now() + (jump ? 200 : 900);
  const max = Math.max(0, listEl.scrollHeight - listEl.clientHeight);
  ownTarget = Math.min(max, Math.max(0, target));
  ownLeft = Math.abs(listEl.scrollTop - ownTarget);
  listEl.scrollTo({ top: ownTarget, behavior: jump ? 'auto' : 'smooth' });
}

// ---- tools ------------------------------------------------------------------------------

function pressed(id: string, on: boolean): void {
  control(id)?.setAttribute('aria-pressed', String(on));
}

function toggleRepeat(): void {
  if (ps.repeat !== null) {
    ps.repeat = null;
    osd(t('sc.repeatOff'));
  } else if (ps.lines.length) {
    ps.repeat = Math.max(0, ps.current);
    osd(t('sc.repeatOn'));
    const line = ps.lines[ps.repeat]!;
    const t0 = now();
    if (t0 < line.start || t0 >= line.end) seek(Math.max(0, line.start - 0.1));
    if (paused()) play();
  }
  pressed('scRepeat', ps.repeat !== null);
}

/** Slow mode: round(min(user speed, 1) x 0.7, 2 decimals), or back to the user speed. */
export function slowRate(user: number): number {
  return Math.round(Math.min(user, 1) * 0.7 * 100) / 100;
}

function toggleSlow(): void {
  ps.slow = !ps.slow;
  if (ps.slow) {
    const r = slowRate(userSpeed());
    applyRate(r);
    osd(t('sc.slowOn', { n: r }));
  } else {
    applyRate(userSpeed());
    osd(`${userSpeed()}×`);
  }
  pressed('scSlow', ps.slow);
}

function toggleHide(): void {
  ps.hide = !ps.hide;
  osd(t(ps.hide ? 'sc.hideOn' : 'sc.hideOff'));
  pressed('scHide', ps.hide);
  tick();
}

function togglePause(): void {
  const on = !S().subPause;
  setSettings({ subPause: on });
  osd(`${t('x.subPause')}: ${t(on ? 'state.on' : 'state.off')}`);
  pressed('scPause', on);
}

function toggleXl(): void {
  if (!ps.second.length && !translator.can()) {
    toast(t('sc.noXl'));
    return;
  }
  ps.xl = !ps.xl;
  store().setRaw(XL_KEY, ps.xl ? 'true' : 'false');
  pressed('scXl', ps.xl);
  render();
}

function paintWordsButton(): void {
  const b = control('scWords');
  if (b) b.textContent = `★ ${t('sc.words')} (${ps.book.length})`;
}

function translationOf(l: ScriptLine): string | null {
  const o = overlappingLine(l, ps.second);
  if (o) return o.text;
  return ps.cache.get(l.text) || null;
}

async function saveScript(): Promise<void> {
  if (!ps.lines.length) {
    toast(t(isPhone() ? 'sc.emptyApp' : 'sc.empty'));
    return;
  }
  const name = item()?.name ?? '';
  const stem = name.replace(/\.[^.\\/]*$/, '') || 'script';
  const text = scriptText(name || 'script', ps.lines, ps.chapters, translationOf);
  await saveBlob(new Blob(['\uFEFF' + text], { type: 'text/plain;charset=utf-8' }), stem + '.script.txt');
}

// ---- rendering -----------------------------------------------------------------------

let xlObserver: IntersectionObserver | null = null;

function lineItem(l: ScriptLine, i: number): HTMLElement {
  const li = el('li', { class: 'sc-line', 'data-i': String(i) });
  if (i === ps.current) li.classList.add('now');
  const time = el('button', { type: 'button', class: 'sc-time' }, lineTime(l.start));
  const text = el('span', { class: 'sc-text', dir: 'auto' });
  for (const part of lineWords(l.text)) {
    if (part.word) {
      const w = el('span', { class: 'sc-word', 'data-w': part.word }, part.text);
      text.append(w);
    } else text.append(document.createTextNode(part.text));
  }
  li.append(time, text);
  if (ps.xl) {
    const tr = el('div', { class: 'sc-tr', dir: 'auto' }, translationOf(l) ?? '');
    li.append(tr);
    if (!ps.second.length && translator.can() && !ps.cache.has(l.text)) xlObserver?.observe(li);
  }
  return li;
}

function chapterHead(c: Chapter): HTMLElement {
  const h = el('li', { class: 'sc-chapter' });
  h.append(el('span', { class: 'sc-time' }, lineTime(c.start)), el('span', {}, c.title));
  return h;
}

/** Redraws the chips and the list. */
export function render(): void {
  const seq = ++ps.seq;
  const chips = control('scChips');
  const status = control('scStatus');
  if (!listEl || !chips || !status) return;
  // A list that changes length moves its scroll position: that is no scroll of the user's.
  ps.ownScrollUntil = Math.max(ps.ownScrollUntil, Date.now() + 200);
  ownTarget = null;
  if (ps.scope !== 'here' || ps.query) setFollow(true);
  status.replaceChildren();
  chips.replaceChildren();
  chips.hidden = ps.scope !== 'here' || !!ps.query || !ps.chapters.length;
  if (!chips.hidden) {
    for (const c of ps.chapters) {
      const b = el('button', { type: 'button', class: 'chip' });
      b.append(el('span', { class: 'sc-time' }, lineTime(c.start)), document.createTextNode(' ' + c.title));
      b.addEventListener('click', () => {
        seek(c.start);
        play();
      });
      chips.append(b);
    }
  }
  if (ps.scope === 'all') {
    void renderLibrary(seq);
    return;
  }
  xlObserver?.disconnect();
  if (!ps.lines.length) {
    listEl.replaceChildren(el('li', { class: 'sc-empty' }, t(isPhone() ? 'sc.emptyApp' : 'sc.empty')));
    return;
  }
  const q = ps.query.toLowerCase();
  const out: HTMLElement[] = [];
  let c = 0;
  ps.lines.forEach((l, i) => {
    if (q && !l.text.toLowerCase().includes(q)) return;
    if (!q) {
      while (c < ps.chapters.length && ps.chapters[c]!.start <= l.start + 0.31) out.push(chapterHead(ps.chapters[c++]!));
    }
    out.push(lineItem(l, i));
  });
  if (q && !out.length) out.push(el('li', { class: 'sc-empty' }, t('sc.noHits')));
  listEl.replaceChildren(...out);
  scrollToCurrent(true);
}

async function renderLibrary(seq: number): Promise<void> {
  const status = control('scStatus')!;
  const entries = await libraryStore.all();
  if (seq !== ps.seq || !listEl) return;
  const q = libraryQuery(ps.query);
  if (!q) {
    status.append(
      el('span', {}, entries.length ? t('sc.libCount', { n: entries.length }) : t('sc.libEmpty')),
      document.createTextNode(' '),
    );
    const clear = el('button', { type: 'button', class: 'linkish' }, t('sc.libClear'));
    clear.addEventListener('click', () => void clearLibrary());
    if (entries.length) status.append(clear);
    listEl.replaceChildren();
    return;
  }
  const hits = searchLibrary(entries, q);
  const cur = item();
  const curKey = cur ? keyOf(cur) : '';
  listEl.replaceChildren(
    ...(hits.length
      ? hits.map((h) => {
          const li = el('li', { class: 'sc-line sc-hit' });
          const b = el('button', { type: 'button', class: 'sc-time' }, lineTime(h.start));
          li.append(b, el('span', { class: 'sc-text', dir: 'auto' }, h.text), el('div', { class: 'sc-src' }, h.name));
          li.addEventListener('click', () => {
            if (h.key === curKey) {
              seek(Math.max(0, h.start - 0.3));
              play();
            } else if (h.src) openAt(h.src, h.name, Math.max(0, h.start - 0.5));
            else toast(t('sc.reopen', { name: h.name }));
          });
          return li;
        })
      : [el('li', { class: 'sc-empty' }, t('sc.noHits'))]),
  );
}

/** Opens a stored video at a time (set by the library feature when it can). */
export const openers: { openAt?: (src: unknown, name: string, at: number) => boolean } = {};
function openAt(src: unknown, name: string, at: number): void {
  if (!openers.openAt?.(src, name, at)) toast(t('sc.reopen', { name }));
}

async function clearLibrary(): Promise<void> {
  if (!(await confirmAsk(t('sc.libClearAsk'), { danger: true }))) return;
  await libraryStore.clear();
  const it = item();
  if (it && ps.lines.length >= 5 && historyAllowed())
    await libraryStore.put(libraryEntry(keyOf(it), it.name, ps.lines, sourceOf(it), Date.now()));
  render();
}

// ---- the word popup -------------------------------------------------------------------

let popup: HTMLElement | null = null;

function closePopup(): void {
  popup?.remove();
  popup = null;
}

const latinOrCyrillic = (s: string): boolean => /[A-Za-z\u00c0-\u024f\u0400-\u04ff]/.test(s);

/** Speaks a word with a voice of its script's language. */
export function speakWord(word: string): void {
  try {
    const lang = /[\uac00-\ud7a3]/.test(word)
      ? 'ko-KR'
      : /[\u3040-\u30ff]/.test(word)
        ? 'ja-JP'
        : /[\u4e00-\u9fff]/.test(word)
          ? 'zh-CN'
          : /[\u0400-\u04ff]/.test(word)
            ? 'ru-RU'
            : 'en-US';
    speechSynthesis.cancel();
    const u = new SpeechSynthesisUtterance(word);
    u.lang = lang;
    u.rate = 0.9;
    speechSynthesis.speak(u);
  } catch {
    /* no speech here */
  }
}

export function openUrl(url: string): void {
  if (hasDesktopBridge()) void native.open_external(url).catch(() => {});
  else window.open(url, '_blank', 'noopener');
}

function openWordPopup(anchor: HTMLElement, word: string, line: ScriptLine): void {
  closePopup();
  const box = el('div', { class: 'sc-pop', role: 'dialog', 'aria-label': word, id: 'scPop' });
  const head = el('div', { class: 'sc-pop-head' });
  const close = el('button', { type: 'button', class: 'icon', 'aria-label': t('quick.close'), title: t('quick.close') }, '✕');
  close.addEventListener('click', closePopup);
  head.append(el('strong', { dir: 'auto' }, word), close);
  const tr = el('div', { class: 'sc-pop-tr', dir: 'auto' }, translator.can() ? '…' : '');
  const ctx = el('div', { class: 'sc-pop-ctx', dir: 'auto' }, line.text);
  const bar = el('div', { class: 'tab-bar' });
  let translation: string | null = null;
  const save = el('button', { type: 'button', id: 'scSave' });
  const paintSave = (): void => {
    const have = hasWord(ps.book, word);
    save.textContent = have ? `★ ${t('sc.saved')}` : `☆ ${t('sc.save')}`;
  };
  paintSave();
  save.addEventListener('click', () => {
    ps.book = addWord(ps.book, {
      w: word,
      ctx: line.text,
      ...(translation ? { tr: translation } : {}),
      name: item()?.name ?? '',
      t: Math.round(line.start),
      at: Date.now(),
    });
    saveBook();
    paintSave();
  });
  const listen = el('button', { type: 'button' }, `🔊 ${t('sc.listen')}`);
  listen.addEventListener('click', () => speakWord(word));
  const dict = el('button', { type: 'button' }, `📖 ${t('sc.dict')}`);
  dict.addEventListener('click', () => openUrl(dictionaryUrl(word, currentLang())));
  bar.append(save, listen, dict);
  box.append(head, tr, ctx, bar);
  document.body.append(box);
  popup = box;
  const r = anchor.getBoundingClientRect();
  const width = Math.min(320, window.innerWidth - 16);
  box.style.width = `${width}px`;
  box.style.left = `${Math.min(window.innerWidth - width - 8, Math.max(8, r.left + r.width / 2 - width / 2))}px`;
  const h = box.offsetHeight;
  box.style.top = `${r.bottom + 6 + h > window.innerHeight - 8 ? Math.max(8, r.top - 6 - h) : r.bottom + 6}px`;
  if (translator.can()) {
    void translator.translate(word).then((v) => {
      if (popup !== box) return;
      translation = v && v.trim() ? v.trim() : null;
      const sameScript = latinOrCyrillic(word) === latinOrCyrillic(t('sc.tab'));
      tr.textContent = translation ?? (sameScript ? '' : t('sc.noMeaning'));
    });
  }
}

// ---- building the panel --------------------------------------------------------------

function toolButton(id: string, text: string, title: string, fn: () => void, toggle = true): HTMLButtonElement {
  const b = el('button', { type: 'button', id, title, 'aria-label': title, class: 'sc-tool' }, text);
  if (toggle) b.setAttribute('aria-pressed', 'false');
  b.addEventListener('click', fn);
  controls.set(id, b);
  return b;
}

function build(sec: HTMLElement): void {
  sectionEl = sec;
  ps.xl = store().getRaw(XL_KEY) === 'true';
  reloadBook();
  const search = el('input', {
    type: 'search',
    id: 'scSearch',
    placeholder: t('sc.search'),
    'aria-label': t('sc.search'),
    autocomplete: 'off',
  });
  search.addEventListener('input', () => {
    ps.query = search.value;
    render();
  });
  const scope = el('div', { class: 'seg', role: 'group' });
  const here = el('button', { type: 'button', id: 'scHere', 'aria-pressed': 'true' }, t('sc.here'));
  const all = el('button', { type: 'button', id: 'scAll', 'aria-pressed': 'false' }, t('sc.all'));
  const setScope = (s: 'here' | 'all'): void => {
    ps.scope = s;
    here.setAttribute('aria-pressed', String(s === 'here'));
    all.setAttribute('aria-pressed', String(s === 'all'));
    render();
  };
  here.addEventListener('click', () => setScope('here'));
  all.addEventListener('click', () => setScope('all'));
  scope.append(here, all);
  const tools = el('div', { class: 'tab-bar sc-tools' });
  tools.append(
    toolButton('scRepeat', '🔁', t('sc.repeat'), toggleRepeat),
    toolButton('scSlow', '🐢', t('sc.slow'), toggleSlow),
    toolButton('scHide', '🙈', t('sc.hide'), toggleHide),
    toolButton('scPause', '⏸', t('x.subPause'), togglePause),
    toolButton('scXl', '🌐', t('sc.xl'), toggleXl),
    toolButton('scExport', '💾', t('sc.export'), () => void saveScript(), false),
  );
  const more = el('div', { class: 'tab-bar' });
  const words = el('button', { type: 'button', id: 'scWords' });
  words.addEventListener('click', () => {
    closePopup();
    practiceHooks.words?.();
  });
  const practice = el('button', { type: 'button', id: 'scPractice' }, `🎧 ${t('mt.practice')}`);
  practice.addEventListener('click', () => {
    closePopup();
    practiceHooks.practice?.();
  });
  controls.set('scWords', words);
  more.append(words, practice);
  const follow = el('button', { type: 'button', id: 'scFollow', class: 'primary sc-follow', hidden: '' }, t('sc.follow'));
  follow.addEventListener('click', () => {
    setFollow(true);
    scrollToCurrent(true);
  });
  listEl = el('ol', { id: 'scList', class: 'sc-list' });
  listEl.addEventListener('scroll', () => {
    // The panel's own scrolls: within their time, or a slow smooth scroll still closing in on
    // where it aimed.
    const left = ownTarget === null ? Infinity : Math.abs(listEl!.scrollTop - ownTarget);
    const closing = left <= 2 || left < ownLeft;
    ownLeft = left;
    if (Date.now() <= ps.ownScrollUntil || closing) {
      ps.ownScrollUntil = Math.max(ps.ownScrollUntil, Date.now() + 50);
      return;
    }
    ps.userScrollAt = Date.now();
    if (ps.follow) setFollow(false);
  });
  listEl.addEventListener('click', (ev) => {
    const target = ev.target as HTMLElement;
    const li = target.closest('.sc-line:not(.sc-hit)') as HTMLElement | null;
    if (!li) return;
    const i = Number(li.dataset.i);
    const line = ps.lines[i];
    if (!line) return;
    const w = target.closest('.sc-word') as HTMLElement | null;
    if (w?.dataset.w) {
      openWordPopup(w, w.dataset.w, line);
      return;
    }
    if (ps.repeat !== null) ps.repeat = i;
    seek(Math.max(0, line.start - 0.1));
    if (paused()) play();
  });
  if (typeof IntersectionObserver === 'function') {
    xlObserver = new IntersectionObserver(
      (entries) => {
        for (const e of entries) {
          if (!e.isIntersecting) continue;
          xlObserver?.unobserve(e.target);
          const li = e.target as HTMLElement;
          const line = ps.lines[Number(li.dataset.i)];
          if (!line || ps.cache.has(line.text)) continue;
          ps.cache.set(line.text, '');
          void translator.translate(line.text).then((v) => {
            ps.cache.set(line.text, v ?? '');
            const tr = li.querySelector('.sc-tr');
            if (tr && li.isConnected) tr.textContent = v ?? '';
          });
        }
      },
      { root: listEl, rootMargin: '200px 0px' },
    );
  }
  const status = el('div', { id: 'scStatus', class: 'sc-status', role: 'status' });
  const chips = el('div', { id: 'scChips', class: 'chips sc-chips' });
  controls.set('scStatus', status);
  controls.set('scChips', chips);
  controls.set('scFollow', follow);
  sec.append(search, scope, tools, more, status, chips, listEl, follow);
  pressed('scXl', ps.xl);
  pressed('scPause', !!S().subPause);
  paintWordsButton();
  document.addEventListener('pointerdown', (ev) => {
    const target = ev.target as HTMLElement | null;
    if (popup && target && !popup.contains(target) && !target.closest('.sc-word')) closePopup();
  });
  // Hide mode: a click on the lines shows them sharp for 3 s.
  document.addEventListener('click', (ev) => {
    const o = (ev.target as HTMLElement | null)?.closest?.('.sc-hide') as HTMLElement | null;
    if (!o) return;
    o.classList.add('sc-peek');
    setTimeout(() => o.classList.remove('sc-peek'), 3000);
  });
  render();
}

export function installScriptPanel(): void {
  setScriptTab({ build, shown: () => render() });
  // The popup belongs to the panel: another tab or a closed panel takes it away.
  document.addEventListener('click', (ev) => {
    if ((ev.target as HTMLElement | null)?.closest?.('#panelTabs, #panelBtn')) closePopup();
  });
  onSubtitleRedraw(tick);
}

/** The entries of the library as the settings' "clear history" needs them. */
export async function clearScriptLibrary(): Promise<void> {
  await libraryStore.clear();
}
export type { ScriptEntry };
