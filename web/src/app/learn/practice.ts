// The word book dialog, the word review and the listening and speaking practice
// (dictation scored against the line, shadowing recorded as PCM in memory).
import pcmTapUrl from './pcm-worklet.ts?worker&url';
import { store } from '../core/store';
import { isPhone } from '../core/platform';
import { currentLang, t } from '../i18n/i18n';
import { playback } from '../playback/index';
import { saveBlob } from '../start/save';
import { subtitleState } from '../subs/player';
import { confirmAsk } from '../ui/dialogs';
import { toast } from '../ui/toast';
import { dictationScore, dictationTokens } from './dictation';
import { practiceHooks, scriptPanel, speakWord } from './panel';
import { lineTime, plainText, type ScriptLine } from './script';
import { BOOK_KEY, dueWords, gradeWord, parseBook, wordBookCsv, type Grade, type WordEntry } from './words';
import { el } from '../ui/dom';

function button(text: string, fn: () => void, attrs: Record<string, string> = {}): HTMLButtonElement {
  const b = el('button', { type: 'button', ...attrs }, text);
  b.addEventListener('click', fn);
  return b;
}
function dialog(id: string, title: string): HTMLDialogElement {
  document.getElementById(id)?.remove();
  const d = el('dialog', { id, class: 'learn-dlg', 'aria-labelledby': id + 'T' });
  d.append(el('h2', { id: id + 'T' }, title));
  document.body.append(d);
  return d;
}

const readBook = (): WordEntry[] => parseBook(store().getRaw(BOOK_KEY));
const writeBook = (b: WordEntry[]): void => {
  store().setRaw(BOOK_KEY, JSON.stringify(b));
  scriptPanel.reloadBook();
};

// ---- word book ------------------------------------------------------------------------

export function openWordBook(): void {
  const d = dialog('dlgWords', t('sc.words'));
  d.append(el('p', { class: 'hint' }, t('sc.wordsHelp')));
  const list = el('ul', { class: 'learn-words', id: 'wordsList' });
  const paint = (): void => {
    const book = readBook();
    if (!book.length) {
      list.replaceChildren(el('li', { class: 'sc-empty' }, t('sc.wordsEmpty')));
      return;
    }
    list.replaceChildren(
      ...book.map((e) => {
        const li = el('li');
        const main = el('div', { class: 'lw-main', dir: 'auto' });
        main.append(el('strong', {}, e.w));
        if (e.tr) main.append(document.createTextNode(' — ' + e.tr));
        const small = el('div', { class: 'lw-ctx', dir: 'auto' }, `${e.ctx} · ${e.name} ${lineTime(e.t)}`);
        const acts = el('div', { class: 'lw-acts' });
        acts.append(
          button('🔊', () => speakWord(e.w), { title: t('sc.listen'), 'aria-label': t('sc.listen') }),
          button(
            '✕',
            () => {
              writeBook(readBook().filter((x) => !(x.w === e.w && x.at === e.at)));
              paint();
            },
            { title: t('sc.remove'), 'aria-label': t('sc.remove') },
          ),
        );
        li.append(main, small, acts);
        return li;
      }),
    );
  };
  paint();
  const actions = el('div', { class: 'dlg-actions' });
  actions.append(
    button(`🧠 ${t('mt.review')}`, () => {
      if (review()) d.close();
    }),
    button(
      t('sc.csv'),
      () => void saveBlob(new Blob([wordBookCsv(readBook())], { type: 'text/csv;charset=utf-8' }), 'orvellascope-words.csv'),
    ),
    button(t('sc.clear'), () => {
      if (!readBook().length) return;
      void confirmAsk(t('sc.clearAsk'), { danger: true }).then((ok) => {
        if (!ok) return;
        writeBook([]);
        paint();
      });
    }),
    button(t('quick.close'), () => d.close(), { class: 'primary' }),
  );
  d.append(list, actions);
  d.showModal();
}

// ---- review ---------------------------------------------------------------------------

/** Opens the review of due words; false when there is nothing to review. */
export function review(): boolean {
  const book = readBook();
  if (!book.length) {
    toast(t('sc.wordsEmpty'));
    return false;
  }
  const due = dueWords(book, Date.now());
  if (!due.length) {
    const next = Math.min(...book.map((e) => e.due ?? 0));
    const when = new Intl.DateTimeFormat(currentLang(), { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(next));
    toast(t('mt.reviewNone', { when }));
    return false;
  }
  const d = dialog('dlgReview', t('mt.review'));
  const body = el('div', { class: 'review-card' });
  d.append(body);
  let i = 0;
  const show = (): void => {
    const e = due[i];
    if (!e) {
      d.close();
      toast(t('mt.reviewDone', { n: due.length }));
      return;
    }
    const left = el('p', { class: 'hint' }, t('mt.reviewLeft', { n: due.length - i }));
    const word = el('p', { class: 'review-word', dir: 'auto' }, e.w);
    const answer = el('div', { class: 'review-answer', hidden: '' });
    answer.append(
      el('p', { dir: 'auto' }, e.tr ?? ''),
      el('p', { class: 'lw-ctx', dir: 'auto' }, e.ctx),
      el('p', { class: 'lw-ctx' }, e.name),
    );
    const grades = el('div', { class: 'dlg-actions', hidden: '' });
    const grade = (g: Grade): void => {
      const b = readBook();
      const k = b.findIndex((x) => x.w === e.w && x.at === e.at);
      if (k >= 0) b[k] = gradeWord(b[k]!, g, Date.now());
      writeBook(b);
      i++;
      show();
    };
    const good = button(t('mt.good'), () => grade('good'), { class: 'primary' });
    grades.append(
      button(t('mt.again'), () => grade('again')),
      good,
      button(t('mt.easy'), () => grade('easy')),
    );
    const reveal = button(t('mt.show'), () => {
      answer.hidden = false;
      grades.hidden = false;
      reveal.hidden = true;
      good.focus();
    });
    const close = el('div', { class: 'dlg-actions' });
    close.append(button(t('quick.close'), () => d.close()));
    body.replaceChildren(left, word, reveal, answer, grades, close);
    reveal.focus();
  };
  show();
  d.showModal();
  return true;
}

// ---- listening and speaking practice ------------------------------------------------------

/** Practice lines: the heard cues as plain text, with a time span and a word to type. */
export function practiceLines(cues: readonly { start: number; end: number; html: string }[]): ScriptLine[] {
  return cues
    .map((c) => ({ start: c.start, end: c.end, text: plainText(c.html) }))
    .filter((l) => l.end > l.start && dictationTokens(l.text).length > 0);
}

/** The cues heard in the sound (the original when a translation replaced the primary lines). */
export const heardCues: { get?: () => readonly { start: number; end: number; html: string }[] } = {};

class PcmRecorder {
  private ctx: AudioContext | null = null;
  private stream: MediaStream | null = null;
  private node: AudioWorkletNode | null = null;
  private chunks: Float32Array[] = [];
  private timer: ReturnType<typeof setTimeout> | null = null;
  private player: AudioBufferSourceNode | null = null;
  buffer: AudioBuffer | null = null;
  recording = false;

  async start(onStop: () => void): Promise<boolean> {
    try {
      this.stream = await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true } });
      this.ctx ??= new AudioContext();
      await this.ctx.audioWorklet.addModule(pcmTapUrl);
      const src = this.ctx.createMediaStreamSource(this.stream);
      this.node = new AudioWorkletNode(this.ctx, 'pcm-tap');
      this.chunks = [];
      this.node.port.onmessage = (ev: MessageEvent<Float32Array>) => this.chunks.push(ev.data);
      src.connect(this.node);
      this.recording = true;
      this.timer = setTimeout(() => {
        this.stop();
        onStop();
      }, 30_000);
      return true;
    } catch {
      this.stop();
      return false;
    }
  }

  stop(): void {
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    this.node?.disconnect();
    this.node = null;
    for (const tr of this.stream?.getTracks() ?? []) tr.stop();
    this.stream = null;
    if (this.recording && this.ctx && this.chunks.length) {
      const n = this.chunks.reduce((a, c) => a + c.length, 0);
      const buf = this.ctx.createBuffer(1, n, this.ctx.sampleRate);
      const ch = buf.getChannelData(0);
      let at = 0;
      for (const c of this.chunks) {
        ch.set(c, at);
        at += c.length;
      }
      this.buffer = buf;
    }
    this.chunks = [];
    this.recording = false;
  }

  play(): void {
    if (!this.ctx || !this.buffer) return;
    this.player?.stop();
    this.player = this.ctx.createBufferSource();
    this.player.buffer = this.buffer;
    this.player.connect(this.ctx.destination);
    this.player.start();
  }

  close(): void {
    this.stop();
    this.player?.stop();
    this.player = null;
    this.buffer = null;
    void this.ctx?.close().catch(() => {});
    this.ctx = null;
  }
}

export function practice(): void {
  const road = playback();
  const media = road?.element ?? (document.getElementById('video') as HTMLVideoElement | null);
  const lines = practiceLines(heardCues.get?.() ?? subtitleState().primary);
  if (!road?.current || !media || !lines.length) {
    toast(t('mt.needSubs'));
    return;
  }
  const delay = (): number => subtitleState().delay;
  const now = (): number => road.currentTime();
  const first = lines.findIndex((l) => l.end > now() - delay());
  let i = first < 0 ? 0 : first;
  let watch: ReturnType<typeof setInterval> | null = null;
  let start: ReturnType<typeof setTimeout> | null = null;
  const rec = new PcmRecorder();
  const stopWatch = (): void => {
    if (watch) clearInterval(watch);
    if (start) clearTimeout(start);
    watch = start = null;
  };
  const playLine = (then?: () => void): void => {
    stopWatch();
    const l = lines[i]!;
    void road.seek(Math.max(0, l.start + delay() - 0.15));
    void media.play().catch(() => {});
    start = setTimeout(() => {
      watch = setInterval(() => {
        if (now() - delay() >= l.end + 0.1 || media.paused) {
          stopWatch();
          media.pause();
          then?.();
        }
      }, 60);
    }, 250);
  };

  const d = dialog('dlgPractice', t('mt.practice'));
  const where = el('p', { class: 'hint', id: 'prWhere' });
  const nav = el('div', { class: 'tab-bar pr-nav' });
  const prev = button(`⏮ ${t('mt.prevLine')}`, () => move(-1));
  const replay = button(`▶ ${t('mt.replay')}`, () => playLine(), { class: 'primary' });
  const next = button(`${t('mt.nextLine')} ⏭`, () => move(1));
  nav.append(prev, replay, next);
  const typed = el('input', {
    type: 'text',
    id: 'prTyped',
    placeholder: t('mt.dictHint'),
    'aria-label': t('mt.dictHint'),
    autocomplete: 'off',
    spellcheck: 'false',
  });
  const check = button(t('mt.check'), () => doCheck(), { id: 'prCheck' });
  const result = el('div', { class: 'pr-result', id: 'prResult', role: 'status' });
  const answer = el('p', { class: 'pr-answer', id: 'prAnswer', dir: 'auto', hidden: '' });
  const toggleAnswer = button(t('mt.answer'), () => (answer.hidden = !answer.hidden), { class: 'linkish' });
  const dictRow = el('div', { class: 'tab-bar' });
  dictRow.append(typed, check);
  const recBtn = button(`🎙 ${t('mt.rec')}`, () => void toggleRec(), { id: 'prRec' });
  const compare = button(`▶ ${t('mt.compare')}`, () => playLine(() => rec.play()), { id: 'prCompare', disabled: '' });
  const shadowRow = el('div', { class: 'tab-bar' });
  shadowRow.append(recBtn, compare);
  if (isPhone()) recBtn.hidden = true;
  const actions = el('div', { class: 'dlg-actions' });
  actions.append(button(t('quick.close'), () => d.close()));
  d.append(
    where,
    nav,
    el('h3', {}, t('mt.dict')),
    dictRow,
    result,
    toggleAnswer,
    answer,
    el('h3', {}, t('mt.shadow')),
    shadowRow,
    el('p', { class: 'hint' }, t('mt.recNote')),
    actions,
  );

  const paint = (): void => {
    const l = lines[i]!;
    where.textContent = `${i + 1} / ${lines.length} · ${lineTime(l.start + delay())}`;
    prev.disabled = i === 0;
    next.disabled = i === lines.length - 1;
    answer.textContent = l.text;
  };
  function move(step: number): void {
    const j = Math.min(lines.length - 1, Math.max(0, i + step));
    if (j === i) return;
    i = j;
    typed.value = '';
    result.replaceChildren();
    answer.hidden = true;
    rec.stop();
    rec.buffer = null;
    compare.disabled = true;
    paint();
    playLine();
  }
  function doCheck(): void {
    const r = dictationScore(lines[i]!.text, typed.value);
    const words = el('p', { class: 'pr-words', dir: 'auto' });
    r.tokens.forEach((tok, k) => {
      words.append(el('span', { class: r.hits[k] ? 'hit' : 'miss' }, r.hits[k] ? tok : '▁▁'), document.createTextNode(' '));
    });
    result.replaceChildren(el('strong', {}, t('mt.score', { n: r.score })), words);
    answer.hidden = r.score === 100;
  }
  async function toggleRec(): Promise<void> {
    if (rec.recording) {
      rec.stop();
      recBtn.textContent = `🎙 ${t('mt.rec')}`;
      compare.disabled = !rec.buffer;
      return;
    }
    media!.pause();
    const ok = await rec.start(() => {
      recBtn.textContent = `🎙 ${t('mt.rec')}`;
      compare.disabled = !rec.buffer;
    });
    if (!ok) {
      toast(t('mt.micNo'));
      return;
    }
    recBtn.textContent = `■ ${t('mt.recStop')}`;
  }
  typed.addEventListener('keydown', (ev) => {
    if (ev.key === 'Enter' && !ev.isComposing) {
      ev.preventDefault();
      doCheck();
    }
  });
  d.addEventListener('close', () => {
    stopWatch();
    rec.close();
    d.remove();
  });
  paint();
  d.showModal();
  playLine();
}

export function installPractice(): void {
  practiceHooks.words = openWordBook;
  practiceHooks.review = () => void review();
  practiceHooks.practice = practice;
}
