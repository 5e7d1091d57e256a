// The player's AI features on the page: speech to subtitles, translation of the
// subtitles through the local language model, the lecture summary and quiz,
// auto-sync of subtitle timing to the speech, and dubbing with system voices.
// Engine output is shown as text only.
import { errorText, hasDesktopBridge, native, type LlmStatus } from '../bridge/native';
import { isDesktop, isPhone } from '../core/platform';
import { store } from '../core/store';
import { currentLang, t } from '../i18n/i18n';
import { LANG_NAMES, type Lang } from '../i18n/languages';
import { plainText } from '../learn/script';
import { itemFingerprint } from '../playback/fingerprint';
import type { PlayItem } from '../play/item';
import { playback } from '../playback/index';
import { saveBlob } from '../start/save';
import { writeSrt } from '../subs/cues';
import { subtitleLanguageDiffers } from '../subs/lang';
import type { SubtitleCue } from '../subs/parse';
import { loadSubtitleBytes, onSubtitleCues, replaceSubtitles, subtitleState } from '../subs/player';
import { confirmAsk } from '../ui/dialogs';
import { osd } from '../ui/osd';
import { clearToasts, toast } from '../ui/toast';
import { duckSound } from '../fx/index';
import { DubReader, VolumeDuck, type DubVoice } from './dub';
import {
  acceptOverview,
  clockText,
  langPhrase,
  overviewTask,
  planStudy,
  readStudy,
  replaceTexts,
  summaryMarkdown,
  summaryTexts,
  type LectureSummary,
} from './study';
import { browserTranslator, translateLines, type BrowserTranslator } from './translator';
import { fitSync, levelsFromPcm, rescaleCues, shiftedDelay, signedOffset, syncVerdict } from './sync';
import { el } from '../ui/dom';

const current = (): PlayItem | null => playback()?.current ?? null;
const media = (): HTMLVideoElement | null => playback()?.element ?? (document.getElementById('video') as HTMLVideoElement | null);

/** The interface language's own name (Chinese keeps its region). */
export function uiLangName(): string {
  return LANG_NAMES[currentLang() as Lang] ?? currentLang();
}

const NOT_AVAILABLE = 'not available on this system';

// ---- language-model status ------------------------------------------------------------

let llm: LlmStatus = { available: false, engine: false, models: [] };
export async function refreshLlmStatus(): Promise<LlmStatus> {
  if (!isDesktop() || !hasDesktopBridge()) return (llm = { available: false, engine: false, models: [] });
  try {
    llm = await native.llm_status();
  } catch {
    llm = { available: false, engine: false, models: [] };
  }
  return llm;
}
export const llmStatus = (): LlmStatus => llm;
let browserTr: BrowserTranslator | null = null;
const browserTranslate = (): BrowserTranslator => (browserTr ??= browserTranslator());
/** The local language model, else the browser's own translator where it has one. */
export const translationAvailable = (): boolean => llm.available || browserTranslate().present();

// ---- the foreign-text test ------------------------------------------------------------

/** Whether lines are in another language than `lang`. */
export function isForeign(lines: readonly string[], lang = currentLang()): boolean {
  return subtitleLanguageDiffers(lines, lang);
}
const cueLines = (cues: readonly SubtitleCue[]): string[] => cues.map((c) => plainText(c.html));

function failureText(err: string, generic: string): string | null {
  if (err === 'cancelled') return null;
  if (err === 'disk full') return t('ai.diskFull');
  if (err.includes(NOT_AVAILABLE)) return t('ai.unavailable');
  return generic;
}

// ---- AI subtitles ------------------------------------------------------------------------

const ASR_LANGS = ['auto', 'ko', 'en', 'ja', 'zh', 'es', 'fr', 'de', 'pt', 'ru', 'vi', 'id'] as const;
const ASR_LANG_KEY = 'qn.ai.lang';
export function asrLang(): string {
  const v = store().getRaw(ASR_LANG_KEY) ?? 'auto';
  return (ASR_LANGS as readonly string[]).includes(v) ? v : 'auto';
}
function asrLangName(code: string): string {
  if (code === 'auto') return t('ai.auto');
  try {
    return new Intl.DisplayNames([currentLang()], { type: 'language' }).of(code) ?? code;
  } catch {
    return code;
  }
}
export function cycleAsrLang(): void {
  const i = ASR_LANGS.indexOf(asrLang() as (typeof ASR_LANGS)[number]);
  const next = ASR_LANGS[(i + 1) % ASR_LANGS.length]!;
  store().setRaw(ASR_LANG_KEY, next);
  osd(t('ai.asrLang', { lang: asrLangName(next) }));
}

let asrItem: string | null = null;
export const asrRunning = (): boolean => asrItem !== null;

const localPath = (it: PlayItem | null): string | null =>
  isDesktop() && hasDesktopBridge() && it?.kind === 'path' && it.path ? it.path : null;

function cancelAsr(): void {
  void native.asr_cancel().catch(() => {});
  toast(t('ai.stopped'));
}
export const cancelAsrFromMenu = cancelAsr;

function progressText(stage: string, pct: number, working: string): string {
  if (stage === 'engine' || stage === 'model') return t('ai.pDownload', { n: pct });
  if (stage === 'audio') return t('ai.pAudio');
  if (stage === 'load') return t('ai.pLoad');
  if (stage === 'ai') return working.replace('{n}', String(pct));
  return t('ai.pReady');
}
function readProgress(p: unknown): { stage: string; pct: number } {
  const r = (p && typeof p === 'object' ? p : {}) as { stage?: unknown; pct?: unknown };
  return { stage: typeof r.stage === 'string' ? r.stage : '', pct: typeof r.pct === 'number' ? Math.round(r.pct) : 0 };
}
let asrProgress: ((p: unknown) => void) | null = null;
let llmProgress: ((p: unknown) => void) | null = null;
export function onAsrProgress(p: unknown): void {
  asrProgress?.(p);
}
export function onLlmProgress(p: unknown): void {
  llmProgress?.(p);
}

export async function makeAiSubtitles(model: 'small' | 'base'): Promise<void> {
  const it = current();
  const path = localPath(it);
  if (!it || !path) {
    toast(t('ai.needDesktop'));
    return;
  }
  if (asrItem) {
    toast(t('ai.asrBusy'), t('ai.asrCancel'), cancelAsr);
    return;
  }
  asrItem = it.id;
  try {
    let status = { engine: false, models: [] as string[] };
    try {
      status = await native.asr_status();
    } catch {
      /* nothing installed */
    }
    // The one-time download note shows once a download of what is missing really starts
    // (a system without an engine build answers at once and gets its own text).
    let told = status.engine && status.models.includes(model);
    asrProgress = (p) => {
      if (current()?.id !== it.id) return;
      const { stage, pct } = readProgress(p);
      if (!told && (stage === 'engine' || stage === 'model')) {
        told = true;
        toast(t('ai.firstAsr'));
      }
      osd(progressText(stage, pct, t('ai.pAi')));
    };
    const text = await native.asr_run(path, model, asrLang());
    if (current()?.id !== it.id) return;
    if (!text.trim()) {
      toast(t('ai.noSpeech'));
      return;
    }
    const stem = it.name.replace(/\.[^.\\/]*$/, '');
    loadSubtitleBytes(stem + '.ai.srt', new TextEncoder().encode(text), false);
    const st = subtitleState();
    if (current()?.id === it.id && isForeign(cueLines(st.primary)) && translationAvailable()) {
      toast(t('ai.offerTr', { lang: uiLangName() }), t('ai.translateBtn'), () => void translate('best'));
    } else toast(t('ai.asrOn'));
  } catch (e) {
    const err = errorText(e);
    const text = err === 'no audio' ? t('ai.noAudio') : err === 'busy' ? t('ai.asrBusy') : failureText(err, t('ai.asrFail'));
    if (text) toast(text);
  } finally {
    asrProgress = null;
    asrItem = null;
  }
}

// ---- translation -------------------------------------------------------------------------

interface SubtitleTranslation {
  orig: SubtitleCue[];
  tr: SubtitleCue[];
}
let translation: SubtitleTranslation | null = null;
let translating: { stop: boolean; ctl: AbortController } | null = null;
export const translationRecord = (): SubtitleTranslation | null => translation;
export const translatingNow = (): boolean => translating !== null;

const escapeHtml = (s: string): string => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/\n/g, '<br>');

export function cancelTranslation(): void {
  if (!translating) return;
  translating.stop = true;
  translating.ctl.abort();
  if (hasDesktopBridge()) void native.llm_cancel().catch(() => {});
}

export async function translate(model: 'best' | 'fast', then?: () => void): Promise<void> {
  const st = subtitleState();
  const re = !!translation && st.primary === translation.tr;
  const source = re ? translation!.orig : st.primary;
  if (!source.length) {
    toast(t('ai.needSubs'));
    return;
  }
  if (translating) {
    toast(t('ai.trBusy'), t('ai.cancelTr'), cancelTranslation);
    return;
  }
  if (st.secondary.length && !re && !(await confirmAsk(t('ai.trSecondAsk')))) return;
  if (!translationAvailable()) {
    toast(t('ai.noTranslator'));
    return;
  }
  const it = current();
  const lines = cueLines(source);
  const job = { stop: false, ctl: new AbortController() };
  translating = job;
  const primaryBefore = subtitleState().primary;
  try {
    let out: string[];
    if (llm.available) {
      if (!llm.engine || !llm.models.includes(model)) toast(t('ai.firstLlm', { gb: model === 'best' ? '4.7' : '1.1' }));
      llmProgress = (p) => {
        if (current()?.id !== it?.id) return;
        const { stage, pct } = readProgress(p);
        osd(progressText(stage, pct, t('ai.pTr')));
      };
      out = await native.llm_translate(lines, 'auto', currentLang(), model);
    } else {
      const r = await translateLines(
        browserTranslate(),
        lines,
        currentLang(),
        () => (current()?.id !== it?.id || subtitleState().primary !== primaryBefore ? 'gone' : job.stop ? 'stop' : null),
        (n) => osd(t('ai.pTr', { n })),
      );
      if ('stop' in r) {
        if (r.stop === 'stop') toast(t('ai.trStopped'));
        return;
      }
      if ('fail' in r) throw 'failed';
      out = r.out;
    }
    if (current()?.id !== it?.id || subtitleState().primary !== primaryBefore || job.stop) return;
    const changed = out.some((v, i) => v.trim() && v.trim() !== lines[i]);
    if (!changed) {
      toast(t('ai.trNothing', { lang: uiLangName() }));
      return;
    }
    const tr = source.map((c, i) => {
      const v = (out[i] ?? '').trim();
      return v ? { ...c, html: escapeHtml(v) } : { ...c };
    });
    const second = source.filter((_c, i) => {
      const v = (out[i] ?? '').trim();
      return !v || v !== lines[i];
    });
    translation = { orig: source, tr };
    replaceSubtitles({ primary: tr, secondary: second, shown: true });
    translation = { orig: source, tr };
    const name = (it?.name ?? 'subtitles').replace(/\.[^.\\/]*$/, '') + '.' + currentLang() + '.srt';
    toast(t('ai.trAdded', { lang: uiLangName() }), t('ai.saveSrt'), () => {
      const body = writeSrt(tr, subtitleState().delay, false);
      void saveBlob(new Blob([body], { type: 'text/plain;charset=utf-8' }), name);
    });
    then?.();
  } catch (e) {
    const err = errorText(e);
    const text = err === 'busy' ? t('ai.trBusy') : failureText(err, t('ai.trFail'));
    if (text) toast(text);
  } finally {
    llmProgress = null;
    if (translating === job) translating = null;
    void refreshLlmStatus();
  }
}

/** One text through the language model (the script panel's translations). */
export async function translateText(text: string): Promise<string | null> {
  if (!llm.available) return browserTranslate().present() ? browserTranslate().translate(text, currentLang()) : null;
  try {
    const [v] = await native.llm_translate([text], 'auto', currentLang(), 'best');
    return v && v.trim() ? v.trim() : null;
  } catch {
    return null;
  }
}

// ---- summary and quiz -----------------------------------------------------------------

const STUDY_PREFIX = 'qn.study.';
let studyRun: { cancelled: boolean } | null = null;

function storedSummary(it: PlayItem): LectureSummary | null {
  try {
    const v = JSON.parse(store().getRaw(STUDY_PREFIX + itemFingerprint(it)) ?? 'null') as LectureSummary | null;
    return v && typeof v.overview === 'string' && Array.isArray(v.moments) && Array.isArray(v.quiz) ? v : null;
  } catch {
    return null;
  }
}

function studyDialog(): HTMLDialogElement {
  let d = document.getElementById('dlgStudy') as HTMLDialogElement | null;
  if (d) return d;
  d = el('dialog', { id: 'dlgStudy', class: 'learn-dlg study-dlg', 'aria-labelledby': 'studyTitle' });
  const again = el('button', { type: 'button', id: 'studyAgain' }, t('study.again'));
  const md = el('button', { type: 'button', id: 'studyMd' }, t('study.md'));
  const close = el('button', { type: 'button', class: 'primary', value: 'cancel' }, t('quick.close'));
  again.addEventListener('click', () => void openSummary(true));
  md.addEventListener('click', () => void saveSummaryMarkdown());
  close.addEventListener('click', () => d!.close());
  const actions = el('div', { class: 'dlg-actions' });
  actions.append(again, md, close);
  again.hidden = md.hidden = true;
  d.append(
    el('h2', { id: 'studyTitle' }, t('study.title')),
    el('p', { id: 'studyStatus', class: 'hint', role: 'status' }),
    el('div', { id: 'studyBody', class: 'study-body' }),
    el('p', { class: 'hint study-foot' }, t('study.footer')),
    actions,
  );
  d.addEventListener('close', () => {
    if (studyRun) {
      studyRun.cancelled = true;
      studyRun = null;
      if (hasDesktopBridge()) void native.llm_cancel().catch(() => {});
    }
  });
  document.body.append(d);
  return d;
}

function seekAndPlay(sec: number): void {
  const r = playback();
  if (r?.current) void r.seek(sec);
  void media()
    ?.play()
    .catch(() => {});
}

/** "Make again" and "Save as Markdown" only stand beside a summary. */
function summaryButtons(shown: boolean): void {
  for (const id of ['studyAgain', 'studyMd']) {
    const b = document.getElementById(id);
    if (b) b.hidden = !shown;
  }
}

function showSummary(s: LectureSummary): void {
  summaryButtons(true);
  const body = document.getElementById('studyBody')!;
  const out: HTMLElement[] = [el('h3', {}, t('study.overview')), el('p', { dir: 'auto' }, s.overview)];
  out.push(el('h3', {}, t('study.moments')));
  const ul = el('ul', { class: 'study-moments' });
  for (const m of s.moments) {
    const li = el('li');
    const a = el('button', { type: 'button', class: 'sc-time' }, clockText(m.t));
    a.addEventListener('click', () => seekAndPlay(m.t));
    const pts = el('ul');
    for (const p of m.points) pts.append(el('li', { dir: 'auto' }, p));
    li.append(a, pts);
    ul.append(li);
  }
  out.push(ul);
  if (s.quiz.length) {
    out.push(el('h3', {}, t('study.quiz')));
    s.quiz.forEach((q, i) => {
      const box = el('div', { class: 'study-q' });
      box.append(el('p', { dir: 'auto' }, `${i + 1}. ${q.q}`));
      const opts = el('div', { class: 'study-opts' });
      const buttons = q.opts.map((o, k) => {
        const b = el('button', { type: 'button', dir: 'auto' }, `${'ABCD'[k]}) ${o}`);
        b.addEventListener('click', () => {
          buttons[q.answer]!.classList.add('right');
          if (k !== q.answer) b.classList.add('wrong');
        });
        return b;
      });
      opts.append(...buttons);
      const at = el('button', { type: 'button', class: 'linkish' }, `▶ ${clockText(q.t)}`);
      at.addEventListener('click', () => seekAndPlay(q.t));
      box.append(opts, at);
      out.push(box);
    });
  }
  body.replaceChildren(...out);
}

function setStudyStatus(text: string): void {
  const s = document.getElementById('studyStatus');
  if (s) s.textContent = text;
}

export async function openSummary(redo = false): Promise<void> {
  const it = current();
  if (!it) {
    toast(t('study.needItem'));
    return;
  }
  const d = studyDialog();
  if (!d.open) d.showModal();
  const stored = redo ? null : storedSummary(it);
  if (stored) {
    showSummary(stored);
    setStudyStatus('');
    return;
  }
  document.getElementById('studyBody')!.replaceChildren();
  summaryButtons(false);
  setStudyStatus(t('study.intro'));
  if (studyRun) return;
  const st = subtitleState();
  const heard = translation && st.primary === translation.tr ? translation.orig : st.primary;
  const lines = heard.map((c) => ({ start: c.start, text: plainText(c.html) })).filter((l) => l.text);
  if (lines.length < 8) {
    setStudyStatus(t('study.needScript'));
    return;
  }
  if (!translationAvailable()) {
    setStudyStatus(t(isPhone() ? 'study.noAiApp' : 'study.noAi'));
    return;
  }
  const run = { cancelled: false };
  studyRun = run;
  const lang = currentLang();
  const phrase = langPhrase(lang);
  const progress = (n: number): void => {
    if (studyRun === run) setStudyStatus(t('study.running', { n: Math.round(n) }));
  };
  try {
    if (!llm.engine || !llm.models.includes('best')) toast(t('ai.firstLlm', { gb: '4.7' }));
    let base = 0;
    let span = 70;
    llmProgress = (p) => {
      const { stage, pct } = readProgress(p);
      if (stage === 'ai') progress(base + (pct * span) / 100);
      else setStudyStatus(progressText(stage, pct, ''));
    };
    progress(0);
    const plan = planStudy(lines, phrase);
    const answers = await native.llm_ask(plan.tasks, 'best');
    if (run.cancelled) throw 'cancelled';
    const { moments, quiz } = readStudy(plan, answers);
    if (!moments.length && !quiz.length) throw 'empty';
    base = 70;
    span = 10;
    progress(70);
    const [ov] = await native.llm_ask(
      [
        overviewTask(
          moments.flatMap((m) => m.points),
          phrase,
        ),
      ],
      'best',
    );
    if (run.cancelled) throw 'cancelled';
    let summary: LectureSummary = { overview: acceptOverview(ov ?? ''), moments, quiz, lang, at: Date.now() };
    const texts = summaryTexts(summary);
    if (isForeign(texts, lang)) {
      progress(85);
      const tr = await native.llm_translate(texts, 'auto', lang, 'best');
      if (run.cancelled) throw 'cancelled';
      summary = replaceTexts(summary, tr);
    }
    store().setRaw(STUDY_PREFIX + itemFingerprint(it), JSON.stringify(summary));
    if (current()?.id === it.id && d.open) showSummary(summary);
    setStudyStatus('');
  } catch (e) {
    const err = errorText(e);
    if (err === 'cancelled') setStudyStatus('');
    else setStudyStatus(err === 'busy' ? t('ai.trBusy') : (failureText(err, t('study.fail')) ?? ''));
  } finally {
    llmProgress = null;
    if (studyRun === run) studyRun = null;
    void refreshLlmStatus();
  }
}

export async function saveSummaryMarkdown(): Promise<void> {
  const it = current();
  const s = it ? storedSummary(it) : null;
  if (!it || !s) return;
  const md = summaryMarkdown(it.name, s, {
    overview: t('study.overview'),
    moments: t('study.moments'),
    quiz: t('study.quiz'),
    answer: t('study.answer'),
  });
  await saveBlob(new Blob(['\uFEFF' + md], { type: 'text/markdown;charset=utf-8' }), it.name.replace(/\.[^.\\/]*$/, '') + '.summary.md');
}

// ---- auto-sync --------------------------------------------------------------------------

let syncRun = 0;
let syncing = false;
// The browser decodes a whole file at once: beyond this the web build says it cannot analyse
// the sound rather than take gigabytes of memory (the desktop reads levels natively).
const MAX_WEB_BYTES = 256 * 1024 * 1024;

async function webLevels(file: File): Promise<Float32Array | 'no audio' | null> {
  if (file.size > MAX_WEB_BYTES) return null;
  try {
    const ctx = new OfflineAudioContext(1, 1, 8000);
    const buf = await ctx.decodeAudioData(await file.arrayBuffer());
    const ch = [buf.getChannelData(0), ...(buf.numberOfChannels > 1 ? [buf.getChannelData(1)] : [])];
    return levelsFromPcm(ch, buf.sampleRate);
  } catch {
    return /\.(mp4|m4v|webm|mov)$/i.test(file.name) ? 'no audio' : null;
  }
}

export async function autoSync(): Promise<void> {
  const st0 = subtitleState();
  if (!st0.primary.length) {
    toast(t('sync.needSubs'));
    return;
  }
  if (syncing) {
    osd(t('sync.listening'));
    return;
  }
  const it = current();
  if (!it) return;
  const run = ++syncRun;
  syncing = true;
  const cuesBefore = st0.primary;
  toast(
    t('sync.listening'),
    t('sync.stop'),
    () => {
      if (syncRun !== run) return;
      syncRun++;
      syncing = false;
      if (hasDesktopBridge()) void native.audio_levels_cancel().catch(() => {});
      toast(t('ai.stopped'));
    },
    false,
    true,
  );
  let levels: ArrayLike<number> | null = null;
  let noAudio = false;
  try {
    const path = localPath(it);
    if (path) levels = await native.audio_levels(path);
    else if (it.file) {
      const r = await webLevels(it.file);
      if (r === 'no audio') noAudio = true;
      else levels = r;
    }
  } catch (e) {
    noAudio = errorText(e) === 'no audio';
    if (errorText(e) === 'stopped') levels = null;
  }
  if (syncRun !== run || current()?.id !== it.id) return;
  syncing = false;
  clearToasts();
  if (subtitleState().primary !== cuesBefore) return;
  if (!levels || levels.length < 100) {
    toast(isDesktop() || noAudio ? t('sync.noSound') : t(isPhone() ? 'sync.appNo' : 'sync.webNo'));
    return;
  }
  const st = subtitleState();
  const fit = fitSync(levels, st.primary, st.delay);
  const verdict = syncVerdict(fit);
  if (verdict === 'no-speech') {
    toast(t('sync.noSpeech'));
    return;
  }
  if (verdict === 'in-sync') {
    toast(t('sync.inSync', { pct: Math.round(fit.before * 100) }));
    return;
  }
  const undo = { primary: st.primary, secondary: st.secondary, translation, delay: st.delay, item: it.id };
  const pct = Math.round(fit.after * 100);
  if (fit.scale === 1) {
    replaceSubtitles({ delay: shiftedDelay(st.delay, fit.offset), storeDelay: true });
  } else {
    const wasTr = translation && st.primary === translation.tr;
    const primary = rescaleCues(st.primary, st.delay, fit);
    const secondary = rescaleCues(st.secondary, st.delay, fit);
    if (translation) {
      translation = {
        orig: rescaleCues(translation.orig, st.delay, fit),
        tr: wasTr ? primary : rescaleCues(translation.tr, st.delay, fit),
      };
    }
    const keep = translation;
    replaceSubtitles({ primary, secondary, delay: 0, storeDelay: true });
    translation = keep;
  }
  const n = signedOffset(fit.offset);
  toast(
    fit.scale === 1 ? t('sync.moved', { n, pct }) : t('sync.fixed', { n, pct }),
    t('sync.undo'),
    () => {
      if (current()?.id !== undo.item) return;
      const keep = undo.translation;
      replaceSubtitles({ primary: undo.primary, secondary: undo.secondary, delay: undo.delay, storeDelay: true });
      translation = keep;
      toast(t('sync.undone'));
    },
    false,
    true,
  );
}

// ---- dubbing -------------------------------------------------------------------------------

let dub: DubReader | null = null;
let duck: VolumeDuck | null = null;
let graphDucked = false;
export const dubbingOn = (): boolean => !!dub?.on;

function speechEngine() {
  return {
    voices: (): DubVoice[] => {
      try {
        return speechSynthesis.getVoices().map((v) => ({ lang: v.lang, localService: v.localService, name: v.name }));
      } catch {
        return [];
      }
    },
    speak: (u: { text: string; lang: string; rate: number; voice: DubVoice; onEnd: () => void }) => {
      try {
        const s = new SpeechSynthesisUtterance(u.text);
        s.lang = u.lang;
        s.rate = u.rate;
        const v = speechSynthesis.getVoices().find((x) => x.name === u.voice.name);
        if (v) s.voice = v;
        s.onend = s.onerror = () => u.onEnd();
        speechSynthesis.speak(s);
      } catch {
        u.onEnd();
      }
    },
    cancel: () => {
      try {
        speechSynthesis.cancel();
      } catch {
        /* no speech */
      }
    },
  };
}

function dubReader(): DubReader {
  dub ??= new DubReader(
    {
      lines: () => {
        const st = subtitleState();
        return st.primary.map((c) => ({ start: c.start + st.delay, end: c.end + st.delay, text: plainText(c.html) }));
      },
      now: () => playback()?.currentTime() ?? 0,
      paused: () => media()?.paused ?? true,
      rate: () => media()?.playbackRate ?? 1,
      lang: () => currentLang(),
      duck: (on) => {
        // Through the sound chain when it carries the sound, else the element's volume.
        if (on && duckSound(true)) {
          graphDucked = true;
          return;
        }
        if (!on && graphDucked) {
          graphDucked = false;
          duckSound(false);
          return;
        }
        const m = media();
        if (!m) return;
        if (duck?.media !== m) duck = new VolumeDuck(m);
        duck.set(on);
      },
    },
    speechEngine(),
    { every: (ms, fn) => setInterval(fn, ms), stop: (h) => clearInterval(h as ReturnType<typeof setInterval>) },
  );
  return dub;
}

let voicesWaited = false;
async function waitVoices(): Promise<void> {
  if (voicesWaited || typeof speechSynthesis === 'undefined') return;
  voicesWaited = true;
  if (speechSynthesis.getVoices().length) return;
  await new Promise<void>((resolve) => {
    const done = (): void => {
      speechSynthesis.removeEventListener('voiceschanged', done);
      resolve();
    };
    speechSynthesis.addEventListener('voiceschanged', done);
    setTimeout(done, 1500);
  });
}

export async function toggleDubbing(): Promise<void> {
  if (dub?.on) {
    dub.stop();
    toast(t('dub.off'));
    return;
  }
  const st = subtitleState();
  if (!st.primary.length) {
    toast(t('sync.needSubs'));
    return;
  }
  if (isForeign(cueLines(st.primary))) {
    if (translationAvailable()) {
      toast(
        t('dub.offer', { lang: uiLangName() }),
        t('ai.translateBtn'),
        () => void translate('best', () => void toggleDubbing()),
        false,
        true,
      );
    } else toast(t(isPhone() ? 'dub.noTrApp' : 'dub.noTr', { lang: uiLangName() }));
    return;
  }
  await waitVoices();
  if (dubReader().start()) toast(t('dub.on'));
  else toast(t('dub.noVoice', { lang: uiLangName() }));
}

export function stopDubbing(): void {
  dub?.stop();
}

// ---- wiring ---------------------------------------------------------------------------

export function installAiState(): void {
  // A translation belongs to the lines it replaced: other subtitles drop it.
  // Dubbing follows the item: another item turns it off and remembers that item, whose
  // subtitles turn it on again; foreign subtitles turn it off and offer translation.
  let dubNext: string | null = null;
  onSubtitleCues((cues) => {
    if (translation && cues !== translation.tr) translation = null;
    const itemId = subtitleState().itemId;
    if (!cues.length) {
      if (dub?.on) {
        dub.stop();
        dubNext = itemId;
      }
      return;
    }
    if (dubNext && dubNext === itemId) {
      dubNext = null;
      void toggleDubbing();
    } else if (dub?.on && isForeign(cueLines(cues))) {
      dub.stop();
      void toggleDubbing();
    }
  });
}
