// Subtitles in the player: the state of the current item, loading from
// bytes, files, paths, embedded tracks and the online search, drawing the
// overlays, the delay, and the actions the menus and keys call.
import { errorText, hasDesktopBridge, native } from '../bridge/native';
import { S, onSettings, setSettings } from '../core/app';
import { saveBlob } from '../start/save';
import { CONFIG } from '../config';
import { currentLang, t } from '../i18n/i18n';
import type { PlayItem } from '../play/item';
import { playback } from '../playback/index';
import { osd } from '../ui/osd';
import { toast } from '../ui/toast';
import { writeSrt } from './cues';
import { decodeSubtitleBytes } from './decode';
import { subtitleLanguageDiffers, trackLabel } from './lang';
import { baseNameOf, extensionOf, rankSubtitleFiles } from './match';
import { applySubtitleStyle, drawOverlays, resetOverlays, topOverlay } from './overlay';
import { parseSubtitles, type SubtitleCue } from './parse';
import { cueText } from './sanitize';
import {
  clockText,
  freshState,
  isBitmapCodec,
  reportStep,
  nextDelay,
  nextSize,
  overlayMarkup,
  pauseAtLineEnd,
  syncSrtName,
  type EmbeddedTrack,
  type SubsState,
} from './state';

/** What the per-file and series memory of the library keeps for subtitles (set by that feature). */
export interface SubsMemory {
  /** The series memory switched subtitles off for this item. */
  seriesOff?(item: PlayItem): boolean;
  /** false = off for the series; null = forget. */
  setSeriesSubs?(item: PlayItem, on: false | null): void;
  fileSub?(item: PlayItem): number | null;
  setFileSub?(item: PlayItem, index: number | null): void;
  fileDelay?(item: PlayItem): number;
  setFileDelay?(item: PlayItem, delay: number): void;
}

let memory: SubsMemory = {};
export function setSubsMemory(m: SubsMemory): void {
  memory = m;
}

let st: SubsState = freshState();
const cueListeners = new Set<(primary: readonly SubtitleCue[]) => void>();
let textSink: ((text: string) => void) | null = null;
let lastPlain = '';

/** Listens to every new primary list (dubbing, script panel, translation offer). */
export function onSubtitleCues(fn: (primary: readonly SubtitleCue[]) => void): () => void {
  cueListeners.add(fn);
  return () => cueListeners.delete(fn);
}

const redrawListeners = new Set<() => void>();

/** Called after every redraw of the lines (the script panel follows playback with it). */
export function onSubtitleRedraw(fn: () => void): () => void {
  redrawListeners.add(fn);
  return () => redrawListeners.delete(fn);
}

/** A room that presents gets the plain text of the drawn lines. */
export function setSubtitleTextSink(fn: ((text: string) => void) | null): void {
  textSink = fn;
}

/** A read-only view of the subtitle state. */
export function subtitleState(): Readonly<SubsState> {
  return st;
}

function current(): PlayItem | null {
  return playback()?.current ?? null;
}

function position(): number {
  const r = playback();
  if (r?.current) return r.currentTime();
  const v = document.getElementById('video') as HTMLVideoElement | null;
  return v && Number.isFinite(v.currentTime) ? v.currentTime : 0;
}

function element(): HTMLVideoElement | null {
  return playback()?.element ?? (document.getElementById('video') as HTMLVideoElement | null);
}

// ---- drawing -------------------------------------------------------------

export function renderSubtitles(): void {
  const m = overlayMarkup(st, position());
  drawOverlays(m.bottom, m.top);
  const v = element();
  if (S().subPause && v && !v.paused && st.shown) {
    if (pauseAtLineEnd(st, position() - st.delay, m.active)) {
      v.pause();
      osd(t('x.subPaused'));
    }
  }
  if (textSink && m.plain !== lastPlain) {
    lastPlain = m.plain;
    try {
      textSink(m.plain);
    } catch {
      /* the room went away */
    }
  }
  for (const fn of redrawListeners) fn();
}

let wired: HTMLVideoElement | null = null;
let frame = 0;
const onTime = (): void => {
  renderSubtitles();
  // Time updates come only every quarter second or so: while playing, lines also
  // follow the displayed frames.
  if (!frame && wired && !wired.paused && typeof requestAnimationFrame === 'function') frame = requestAnimationFrame(onFrame);
};
function onFrame(): void {
  frame = 0;
  if (!wired || wired.paused || wired.ended || (!st.primary.length && !st.secondary.length)) return;
  renderSubtitles();
  frame = requestAnimationFrame(onFrame);
}

/** Draws on the element's time updates (called again when the element is replaced). */
export function attachElement(v: HTMLVideoElement | null): void {
  if (wired === v) return;
  for (const ev of ['timeupdate', 'progress', 'seeked', 'seeking', 'play']) {
    wired?.removeEventListener(ev, onTime);
    v?.addEventListener(ev, onTime);
  }
  wired = v;
}

// ---- loading ---------------------------------------------------------------

/** Clears everything for the next item. */
export function resetSubtitles(item: PlayItem | null): void {
  st = freshState(item?.id ?? null);
  engineTexts.clear();
  if (item) {
    const d = memory.fileDelay?.(item);
    if (typeof d === 'number' && Number.isFinite(d)) st.delay = d;
  }
  resetOverlays();
  drawOverlays('', '');
  document.documentElement.removeAttribute('data-subs');
  bottomLoadedMark();
  for (const fn of cueListeners) fn(st.primary);
}

/** Installs a parsed list into the slot the load target names. */
export function applyCues(cues: SubtitleCue[], name: string, auto: boolean): boolean {
  if (!cues.length) {
    st.target = 1;
    if (!auto) toast(t('x.subEmpty', { name }));
    return false;
  }
  if (st.target === 2) {
    st.secondary = cues;
    st.target = 1;
    if (!auto) osd(`${t('sub.second')}: ${name}`);
  } else {
    st.primary = cues;
    st.primaryName = name;
    const item = current();
    if (!(auto && item && memory.seriesOff?.(item))) st.shown = true;
    else st.shown = false;
    if (!auto && item) memory.setSeriesSubs?.(item, null);
    if (!auto) osd(t('sub.loaded', { name }));
    for (const fn of cueListeners) fn(cues);
  }
  document.documentElement.toggleAttribute('data-subs', st.primary.length > 0);
  bottomLoadedMark();
  renderSubtitles();
  return true;
}

function bottomLoadedMark(): void {
  const b = document.getElementById('subs');
  if (b) b.toggleAttribute('data-loaded', st.primary.length > 0);
}

/** Decodes, parses and installs subtitle bytes; answers whether cues were found. */
export function loadSubtitleBytes(name: string, bytes: Uint8Array, auto = false, encoding = 'auto'): boolean {
  if (encoding === 'auto' && S().subEncoding !== 'auto') {
    ignoreEncodingChange = true;
    setSettings({ subEncoding: 'auto' });
    ignoreEncodingChange = false;
  }
  const target = st.target;
  const { text } = decodeSubtitleBytes(bytes, encoding, currentLang());
  const cues = parseSubtitles(text, name, currentLang());
  const ok = applyCues(cues, name, auto);
  const item = current();
  if (ok && target === 1 && item) {
    st.source = { name, bytes, itemId: item.id };
    st.embeddedChoice = null;
  }
  return ok;
}

let ignoreEncodingChange = false;

function onEncodingChange(enc: string): void {
  const src = st.source;
  const item = current();
  if (ignoreEncodingChange || !src || !item || src.itemId !== item.id) return;
  const delay = st.delay;
  st.target = 1;
  loadSubtitleBytes(src.name, src.bytes, true, enc);
  st.delay = delay;
  osd(`${t('sub.encoding')}: ${enc === 'auto' ? t('sub.auto') : enc.toUpperCase()}`);
}

function readPath(path: string): Promise<Uint8Array> {
  return native.read_small_file(path);
}

const fileName = (p: string): string => p.slice(Math.max(p.lastIndexOf('/'), p.lastIndexOf('\\')) + 1);

/** Loads subtitle files or paths onto an item: the first that gives cues wins. */
export async function loadSubtitleSources(item: PlayItem, subs: { paths?: string[]; files?: File[] }, auto: boolean): Promise<boolean> {
  for (const f of subs.files ?? []) {
    const bytes = new Uint8Array(await f.arrayBuffer());
    if (current()?.id !== item.id) return false;
    if (loadSubtitleBytes(f.name, bytes, auto)) return true;
  }
  for (const p of subs.paths ?? []) {
    let bytes: Uint8Array;
    try {
      bytes = await readPath(p);
    } catch (e) {
      if (!auto) toast(t('x.subEmpty', { name: fileName(p) }) + ` (${errorText(e).slice(0, 80)})`);
      continue;
    }
    if (current()?.id !== item.id) return false;
    if (loadSubtitleBytes(fileName(p), bytes, auto)) return true;
  }
  return false;
}

/** The subtitles an item brings or finds beside it, tried when it starts. */
export async function autoLoad(item: PlayItem): Promise<void> {
  if (st.itemId !== item.id) resetSubtitles(item);
  attachElement(element());
  const lang = currentLang();
  const probe = (item.probe ?? {}) as { subs?: unknown; audio?: unknown; vcodec?: unknown };
  const dprobe = (item.dprobe ?? {}) as { subs?: unknown; vcodec?: unknown };
  st.embedded = embeddedTracks(Array.isArray(dprobe.subs) ? dprobe.subs : Array.isArray(probe.subs) ? probe.subs : []);
  if (item.subPaths?.length || item.subFiles?.length) {
    const paths = rankSubtitleFiles(item.name, item.subPaths ?? [], fileName, lang, 1);
    const files = rankSubtitleFiles(item.name, item.subFiles ?? [], (f) => f.name, lang, 1);
    const ok = await loadSubtitleSources(
      item,
      { paths: paths.length ? paths : item.subPaths, files: files.length ? files : item.subFiles },
      true,
    );
    if (ok) return;
  } else if (item.kind === 'path' && item.path && hasDesktopBridge() && !isAudioOnly(item)) {
    try {
      const r = await native.sibling_subs(item.path);
      if (current()?.id !== item.id) return;
      let subs = r.subs;
      if (subs.length <= 1) subs = subs.filter((p) => extensionOf(p) !== 'txt');
      const videos = r.videos;
      const best = rankSubtitleFiles(item.name, subs, fileName, lang, Math.max(1, videos));
      if (best.length) {
        item.subPaths = best.slice(0, 1);
        if (await loadSubtitleSources(item, { paths: best.slice(0, 1) }, true)) return;
      }
    } catch {
      /* automatic: silent */
    }
  }
  if (item.kind === 'file' && !st.primary.length && !isAudioOnly(item)) {
    void folderSearch?.(item);
    startEmbeddedReading(item);
  }
  const stored = memory.fileSub?.(item);
  if (typeof stored === 'number' && st.embedded.some((x) => x.index === stored) && !st.primary.length) void chooseEmbedded(stored, true);
}

function isAudioOnly(item: PlayItem): boolean {
  if (item.music) return true;
  const d = item.dprobe as { vcodec?: unknown } | undefined;
  return !!d && typeof d === 'object' && 'vcodec' in d && !d.vcodec;
}

function embeddedTracks(list: unknown[]): EmbeddedTrack[] {
  const out: EmbeddedTrack[] = [];
  for (const x of list) {
    if (!x || typeof x !== 'object') continue;
    const r = x as Record<string, unknown>;
    if (typeof r.index !== 'number' || !Number.isInteger(r.index) || r.index < 0) continue;
    out.push({
      index: r.index,
      codec: typeof r.codec === 'string' ? r.codec : '',
      lang: typeof r.lang === 'string' ? r.lang : '',
      title: typeof r.title === 'string' ? r.title.slice(0, 200) : '',
    });
  }
  return out;
}

export function embeddedLabel(tr: EmbeddedTrack): string {
  return trackLabel(t('sub.embedded', { n: tr.index }), { lang: tr.lang, title: tr.title }, currentLang());
}

/** Text tracks of the file that the menu offers. */
export function textTracks(): EmbeddedTrack[] {
  return st.embedded.filter((x) => !isBitmapCodec(x.codec));
}

/** Shows an embedded track (desktop: extracted by the native side). */
export async function chooseEmbedded(index: number, auto = false): Promise<boolean> {
  const item = current();
  const tr = st.embedded.find((x) => x.index === index);
  if (!item || !tr) return false;
  if (!auto) memory.setFileSub?.(item, index);
  const label = embeddedLabel(tr);
  if (item.kind !== 'path' || !item.path || !hasDesktopBridge()) {
    // Browser files: the text the in-page engine has read so far.
    const tr = engineTexts.get(index);
    const cues = tr ? parseSubtitles(tr.text, tr.ass ? 'x.ass' : 'x.srt', currentLang()) : [];
    if (!cues.length) {
      if (!auto) toast(t('x.subEmpty', { name: label }));
      return false;
    }
    st.target = 1;
    applyCues(cues, label, auto);
    st.embeddedChoice = { index, auto };
    st.source = null;
    return true;
  }
  let srt: string;
  try {
    srt = await native.extract_subtitle(item.path, index);
  } catch (e) {
    const err = errorText(e);
    if (current()?.id !== item.id || err.includes('superseded')) return false;
    if (!auto) toast(t('x.subEmpty', { name: label }));
    return false;
  }
  if (current()?.id !== item.id) return false;
  const cues = typeof srt === 'string' ? parseSubtitles(srt, 'x.srt', currentLang()) : [];
  st.target = 1;
  if (!applyCues(cues, label, auto)) return false;
  st.embeddedChoice = { index, auto };
  st.source = null;
  return true;
}

// ---- embedded tracks read in the page (web build) --------------------------

/** One text track the in-page engine has read so far (index from 1). */
export interface EngineTextTrack {
  index: number;
  codec: string;
  text: string;
  ass: boolean;
  stream: number;
}

/**
 * The in-page engine's reading of a file's text tracks: `report` is called at
 * most every 1.5 s with the tracks read so far, and once more with `done` at the end.
 */
export type EmbeddedReader = (file: File, report: (tracks: EngineTextTrack[], done: boolean) => void, stillCurrent: () => boolean) => void;

let reader: EmbeddedReader | null = null;
let folderSearch: ((item: PlayItem) => Promise<void>) | null = null;
let reportHold: (() => boolean) | null = null;
const engineTexts = new Map<number, EngineTextTrack>();

/** Set by the in-page engine when it is available. */
export function setEmbeddedReader(r: EmbeddedReader | null): void {
  reader = r;
}

/** While this answers true (a translation or auto-sync job runs), reports wait 1.5 s. */
export function setEmbeddedReportHold(fn: (() => boolean) | null): void {
  reportHold = fn;
}

/** The remembered-folder search of browser files (web build). */
export function setFolderSearch(fn: ((item: PlayItem) => Promise<void>) | null): void {
  folderSearch = fn;
}

const READ_DELAY_MS = 900;
const MAX_READ_BYTES = 6_000_000_000;
const HOLD_MS = 1500;
const READING_TICK_MS = 2000;
const READING_NOTE_GAP_MS = 15000;

function startEmbeddedReading(item: PlayItem): void {
  const r = reader;
  const probe = (item.probe ?? {}) as { subs?: unknown };
  const subs = Array.isArray(probe.subs) ? (probe.subs as Record<string, unknown>[]) : [];
  const readable = subs.some(
    (x) => x && typeof x === 'object' && /^(srt|subrip|ass|ssa|mov_text|vtt|webvtt)$/i.test(String(x.codec ?? '')),
  );
  if (!r || !item.file || item.file.size > MAX_READ_BYTES || !readable) return;
  setTimeout(() => {
    if (current()?.id !== item.id) return;
    let done = false;
    let noted = -Infinity;
    // While the shown track is still being read and playback nears its last line, say so.
    const tick = setInterval(() => {
      const v = element();
      if (done || current()?.id !== item.id) {
        clearInterval(tick);
        return;
      }
      const last = st.primary.at(-1)?.start ?? 0;
      if (!st.embeddedChoice || !v || v.paused || position() < last + 20 || Date.now() - noted < READING_NOTE_GAP_MS) return;
      noted = Date.now();
      osd(t('sub.embReading', { t: clockText(last) }));
    }, READING_TICK_MS);
    const apply = (tracks: EngineTextTrack[], fin: boolean): void => {
      if (fin) done = true;
      if (reportHold?.()) {
        setTimeout(() => apply(tracks, fin), HOLD_MS);
        return;
      }
      embeddedReport(item.id, tracks, subs);
    };
    r(item.file!, apply, () => current()?.id === item.id);
  }, READ_DELAY_MS);
}

/** Applies a report of the in-page engine for an item. */
export function embeddedReport(itemId: string, tracks: EngineTextTrack[], probeTracks: readonly Record<string, unknown>[] = []): void {
  if (current()?.id !== itemId || st.itemId !== itemId) return;
  engineTexts.clear();
  for (const tr of tracks) engineTexts.set(tr.index, tr);
  st.embedded = tracks.map((tr) => {
    const p = probeTracks.find((x) => x && (x.stream === tr.stream || x.index === tr.stream)) ?? {};
    return {
      index: tr.index,
      codec: tr.codec,
      lang: typeof p.lang === 'string' ? p.lang : '',
      title: typeof p.title === 'string' ? p.title : '',
    };
  });
  const parsed = new Map<number, SubtitleCue[]>();
  const linesOf = (index: number): SubtitleCue[] => {
    if (!parsed.has(index)) {
      const tr = engineTexts.get(index);
      parsed.set(index, tr ? parseSubtitles(tr.text, tr.ass ? 'x.ass' : 'x.srt', currentLang()) : []);
    }
    return parsed.get(index)!;
  };
  const step = reportStep(st, tracks, (i) => linesOf(i).length);
  if (step.kind === 'choose') void chooseEmbedded(step.index, true);
  else if (step.kind === 'replace') {
    st.primary = linesOf(step.index);
    for (const fn of cueListeners) fn(st.primary);
    renderSubtitles();
  }
}

// ---- actions (menus and keys) ----------------------------------------------

/** The C key: subtitles on or off. */
export function toggleSubtitles(): void {
  const item = current();
  st.shown = !st.shown;
  if (item) {
    if (!st.shown && st.primary.length) memory.setSeriesSubs?.(item, false);
    else if (st.shown) memory.setSeriesSubs?.(item, null);
  }
  renderSubtitles();
  osd(`${t('ctl.subtitles')}: ${st.shown ? t('state.on') : t('state.off')}`);
}

/** "Subtitles off" of the menu. */
export function hideSubtitles(): void {
  const item = current();
  st.shown = false;
  if (item) {
    memory.setFileSub?.(item, null);
    memory.setSeriesSubs?.(item, false);
  }
  renderSubtitles();
}

export function showSubtitles(): void {
  const item = current();
  st.shown = true;
  if (item) memory.setSeriesSubs?.(item, null);
  renderSubtitles();
}

/** Moves subtitles by `d` seconds (positive = later). */
export function shiftSubtitleDelay(d: number): number {
  st.delay = nextDelay(st.delay, d);
  const item = current();
  if (item) memory.setFileDelay?.(item, st.delay);
  osd(t('osd.subDelay', { n: st.delay > 0 ? `+${st.delay}` : String(st.delay) }));
  renderSubtitles();
  return st.delay;
}

export function resetSubtitleDelay(): void {
  shiftSubtitleDelay(-st.delay);
}

export function subtitleDelay(): number {
  return st.delay;
}

/** Larger (+10) or smaller (-10) subtitles. */
export function changeSubtitleSize(step: number): void {
  const n = nextSize(S().subSize, step);
  setSettings({ subSize: n });
  osd(t('osd.subSize', { n }));
}

export function clearSecondary(): void {
  st.secondary = [];
  renderSubtitles();
}

/**
 * Next subtitle choice: the loaded file, then each embedded text track, then
 * off, and round again. Answers the label shown.
 */
export async function cycleSubtitleTrack(): Promise<string> {
  const tracks = textTracks();
  const choices: ({ kind: 'file' } | { kind: 'track'; index: number } | { kind: 'off' })[] = [];
  if (st.source) choices.push({ kind: 'file' });
  for (const tr of tracks) choices.push({ kind: 'track', index: tr.index });
  choices.push({ kind: 'off' });
  let at = 0;
  if (!st.shown || !st.primary.length) at = choices.length - 1;
  else if (st.embeddedChoice) at = choices.findIndex((c) => c.kind === 'track' && c.index === st.embeddedChoice!.index);
  else at = choices.findIndex((c) => c.kind === 'file');
  const next = choices[(at + 1) % choices.length]!;
  if (next.kind === 'off') {
    hideSubtitles();
    osd(t('sub.off'));
    return t('sub.off');
  }
  if (next.kind === 'file' && st.source) {
    st.target = 1;
    loadSubtitleBytes(st.source.name, st.source.bytes, false);
    return st.primaryName;
  }
  if (next.kind === 'track') {
    await chooseEmbedded(next.index);
    return st.primaryName;
  }
  return '';
}

/** Writes the primary lines with the current sync as SubRip through the save path. */
export async function saveSubtitlesSrt(): Promise<void> {
  if (!st.primary.length) {
    toast(t('mt.needSubs'));
    return;
  }
  const text = writeSrt(st.primary, st.delay, true);
  await saveBlob(new Blob([text], { type: 'application/x-subrip' }), syncSrtName(current()?.name ?? ''));
}

/**
 * Replaces the lines or the delay in place (translation, auto-sync and its undo).
 * A new primary list reaches the cue listeners; a stored delay becomes the file's.
 */
export function replaceSubtitles(p: {
  primary?: SubtitleCue[];
  secondary?: SubtitleCue[];
  delay?: number;
  storeDelay?: boolean;
  shown?: boolean;
}): void {
  if (p.secondary) st.secondary = p.secondary;
  if (p.delay !== undefined) {
    st.delay = p.delay;
    const item = current();
    if (p.storeDelay && item) memory.setFileDelay?.(item, st.delay);
  }
  if (p.shown !== undefined) st.shown = p.shown;
  if (p.primary) {
    st.primary = p.primary;
    for (const fn of cueListeners) fn(st.primary);
  }
  document.documentElement.toggleAttribute('data-subs', st.primary.length > 0);
  bottomLoadedMark();
  renderSubtitles();
}

/** Seeks to a line's start (with the delay) and plays. */
export function seekToCue(start: number): void {
  const to = Math.max(0, start + st.delay - 0.2);
  const r = playback();
  if (r?.current) void r.seek(to);
  else {
    const v = element();
    if (v) v.currentTime = to;
  }
  void element()
    ?.play()
    .catch(() => {});
}

/** Picks subtitle files with the page's picker; target 2 makes the next one secondary. */
export function openSubtitleFile(target: 1 | 2 = 1): void {
  const item = current();
  if (!item) {
    toast(t('tool.sheetNeedsVideo'));
    return;
  }
  st.target = target;
  let input = document.getElementById('subInput') as HTMLInputElement | null;
  if (!input) {
    input = document.createElement('input');
    input.type = 'file';
    input.id = 'subInput';
    input.hidden = true;
    input.accept = ['srt', 'vtt', 'ass', 'ssa', 'smi', 'sami', 'sub', 'txt', 'sbv', 'lrc', 'ttml', 'dfxp'].map((e) => '.' + e).join(',');
    document.body.appendChild(input);
    input.addEventListener('change', () => {
      const f = input!.files?.[0];
      input!.value = '';
      const it = current();
      if (!f || !it) {
        st.target = 1;
        return;
      }
      void loadSubtitleSources(it, { files: [f] }, false).finally(() => (st.target = 1));
    });
    input.addEventListener('cancel', () => (st.target = 1));
  }
  input.click();
}

/** Whether the primary lines are in another language than the UI (translation offer, dubbing). */
export function primaryLanguageDiffers(): boolean {
  return subtitleLanguageDiffers(
    st.primary.slice(0, 200).map((c) => cueText(c.html)),
    currentLang(),
  );
}

// ---- start -------------------------------------------------------------------

let started = false;

/** Wires the overlays to the settings and the element; safe to call more than once. */
export function startSubtitles(): void {
  attachElement(element());
  applySubtitleStyle(S());
  topOverlay(false);
  if (started) return;
  started = true;
  // The lines keep clear of the control bar: its height is followed as it changes.
  const bar = document.getElementById('controls');
  if (bar && typeof ResizeObserver === 'function') {
    new ResizeObserver(() => document.documentElement.style.setProperty('--sub-ctl-h', `${bar.offsetHeight}px`)).observe(bar);
  }
  let enc = S().subEncoding;
  onSettings((s) => {
    applySubtitleStyle(s);
    if (s.subEncoding !== enc) {
      enc = s.subEncoding;
      onEncodingChange(enc);
    }
    renderSubtitles();
  });
}

/** The cloud service's base address for the subtitle search. */
export function subsApiBase(): string {
  return CONFIG.apiBase;
}

/** The base name used for labels and save names. */
export function itemStem(item: PlayItem | null): string {
  return item ? baseNameOf(item.name) : '';
}
