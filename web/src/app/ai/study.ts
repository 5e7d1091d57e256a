// Lecture summary and quiz: cutting the transcript into parts, the prompts for
// the language model, reading its answers and writing the result as Markdown.
// Pure logic: no page access.
import type { AskTask } from '../bridge/native';

export interface StudyLine {
  start: number;
  text: string;
}
export interface StudyPart {
  start: number;
  text: string;
}
export interface QuizQuestion {
  q: string;
  opts: [string, string, string, string];
  answer: number;
  t: number;
}
export interface LectureSummary {
  overview: string;
  moments: { t: number; points: string[] }[];
  quiz: QuizQuestion[];
  lang: string;
  at: number;
}

const CJK_CHAR = /[\uac00-\ud7a3\u3040-\u30ff\u4e00-\u9fff]/gu;

/** The transcript cut into parts of about a twelfth of its length (bounded). */
export function partition(lines: readonly StudyLine[]): { parts: StudyPart[]; size: number } {
  const head = lines
    .slice(0, 200)
    .map((l) => l.text)
    .join(' ');
  const cjk = (head.match(CJK_CHAR)?.length ?? 0) * 4 > head.length;
  let total = 0;
  for (const l of lines) total += l.text.length + 1;
  const size = Math.min(cjk ? 4500 : 18000, Math.max(2400, Math.ceil(total / 12)));
  const parts: StudyPart[] = [];
  let cur: StudyPart | null = null;
  for (const l of lines) {
    const text = l.text.replace(/\s+/g, ' ').trim();
    if (!text) continue;
    if (!cur || cur.text.length + 1 + text.length > size) {
      if (cur) parts.push(cur);
      cur = { start: l.start, text };
    } else cur.text += ' ' + text;
  }
  if (cur) parts.push(cur);
  const cap = Math.max(2400, size) + 200;
  for (const p of parts) p.text = p.text.slice(0, cap);
  return { parts, size };
}

/** The part indexes that get a quiz question: all up to 5, else 5 spread evenly. */
export function quizParts(count: number): number[] {
  if (count <= 5) return Array.from({ length: count }, (_, i) => i);
  return [0, 1, 2, 3, 4].map((r) => Math.round(((r + 0.5) * count) / 5 - 0.5));
}

const ENGLISH_NAMES: Record<string, string> = {
  en: 'English',
  ko: 'Korean',
  ja: 'Japanese',
  zh: 'Chinese',
  es: 'Spanish',
  pt: 'Portuguese',
  fr: 'French',
  de: 'German',
  ru: 'Russian',
  vi: 'Vietnamese',
  id: 'Indonesian',
};

/** The language phrase of the prompts. */
export function langPhrase(target?: string | null): string {
  if (!target) return 'the same language as the transcript';
  const t = target.toLowerCase();
  if (t === 'zh-tw') return 'Traditional Chinese';
  return ENGLISH_NAMES[t.split('-')[0]!] ?? 'English';
}

export function summaryTask(part: string, lang: string): AskTask {
  return [
    'You summarise parts of a video or lecture transcript. Write 2 to 4 short bullet points in ' +
      lang +
      ' with the key facts of this part. Reply only with the bullets, each line starting with "- ".',
    part + '\n\n(Write the bullet points in ' + lang + '.)',
    220,
  ];
}

export function quizTask(part: string, lang: string): AskTask {
  return [
    'You write quiz questions about a video or lecture. Write exactly one multiple-choice question in ' +
      lang +
      ' about the key fact of this part, with four different options and exactly one correct answer. Use exactly this format and nothing else:' +
      '\nQ: <question>\nA) <option>\nB) <option>\nC) <option>\nD) <option>\nANSWER: <letter>',
    part + '\n\n(Write the question and the options in ' + lang + '.)',
    260,
  ];
}

export function overviewTask(points: readonly string[], lang: string): AskTask {
  return [
    'You write the overview of a video or lecture from notes on its parts. Write 2 or 3 sentences in ' +
      lang +
      ' that say what it is about and its main points. Reply only with the overview.',
    points.join('\n').slice(0, 6000) + '\n\n(Write the overview in ' + lang + '.)',
    240,
  ];
}

const BULLET_REFUSAL =
  /^(sorry|i'?m sorry|i am sorry|i cannot|i can'?t|i'?m unable|i am unable|as an ai|here (are|is) (the )?(bullet|summary)|죄송|할 수 없|요약할 수 없|申し訳|抱歉|无法)/iu;
const OVERVIEW_REFUSAL = /^(sorry|i'?m sorry|i cannot|i can'?t|as an ai|죄송|申し訳|抱歉|对不起)/iu;

/** The bullet points of an answer: markers and refusals removed, at most 4. */
export function parseBullets(answer: string): string[] {
  const out: string[] = [];
  for (const raw of answer.split(/\r?\n/)) {
    const line = raw
      .trim()
      .replace(/^(?:[-*•·]|\d+[.)])\s*/u, '')
      .replace(/\*\*/g, '')
      .trim();
    if (line.length <= 1 || BULLET_REFUSAL.test(line)) continue;
    out.push(line);
  }
  return out.slice(0, 4);
}

/** The overview answer, or empty when it is a refusal or says nothing. */
export function acceptOverview(answer: string): string {
  const text = answer.trim();
  if (OVERVIEW_REFUSAL.test(text)) return '';
  return parseBullets(text).length > 0 || text.length > 20 ? text : '';
}

const QUESTION = /^(?:q|question|질문|問|問題|问题)\s*[:：]/iu;
const ANSWER = /^(?:ANSWER|Answer|정답|答え|答案|正解)\s*[:：]/u;
const norm = (s: string): string =>
  s
    .toLowerCase()
    .replace(/[^\p{L}\p{N}]+/gu, ' ')
    .trim();

/** One multiple-choice question from an answer, or null when a part is missing. */
export function parseQuiz(answer: string): Omit<QuizQuestion, 't'> | null {
  const lines = answer
    .split(/\r?\n/)
    .map((l) => l.trim().replace(/\*\*/g, '').trim())
    .filter((l) => l);
  const qLine = lines.find((l) => QUESTION.test(l));
  if (!qLine) return null;
  const q = qLine.slice(qLine.search(/[:：]/) + 1).trim();
  const opts: string[] = [];
  for (const letter of ['A', 'B', 'C', 'D']) {
    const re = new RegExp('^\\(?' + letter + '[).:：]');
    const l = lines.find((x) => re.test(x));
    if (!l) return null;
    opts.push(l.replace(re, '').trim());
  }
  const aLine = lines.find((l) => ANSWER.test(l));
  if (!q || !aLine || opts.some((o) => !o) || new Set(opts).size !== 4) return null;
  const rest = aLine.slice(aLine.search(/[:：]/) + 1);
  let answerIdx = -1;
  const upper = /(?<![A-Za-z])[A-D](?![A-Za-z])/.exec(rest);
  if (upper) answerIdx = upper[0].charCodeAt(0) - 65;
  else {
    const lower = /(?<![A-Za-z])\(?([a-d])(?:\)|\.)?(?![A-Za-z])/.exec(rest);
    if (lower) answerIdx = lower[1]!.charCodeAt(0) - 97;
    else {
      const hay = ' ' + norm(rest) + ' ';
      answerIdx = opts.findIndex((o) => norm(o) && hay.includes(norm(o)));
    }
  }
  if (answerIdx < 0) return null;
  return {
    q: q.slice(0, 200),
    opts: opts.map((o) => o.slice(0, 80)) as [string, string, string, string],
    answer: answerIdx,
  };
}

export interface StudyPlan {
  parts: StudyPart[];
  quiz: number[];
  tasks: AskTask[];
}

/** The batch of summary tasks (one per part) followed by the quiz tasks. */
export function planStudy(lines: readonly StudyLine[], lang: string): StudyPlan {
  const { parts } = partition(lines);
  const quiz = quizParts(parts.length);
  const tasks = [...parts.map((p) => summaryTask(p.text, lang)), ...quiz.map((i) => quizTask(parts[i]!.text, lang))];
  return { parts, quiz, tasks };
}

/** Moments and questions from the batch's answers (in the order of `planStudy`). */
export function readStudy(plan: StudyPlan, answers: readonly string[]): Pick<LectureSummary, 'moments' | 'quiz'> {
  const moments: LectureSummary['moments'] = [];
  plan.parts.forEach((p, i) => {
    const points = parseBullets(answers[i] ?? '');
    if (points.length) moments.push({ t: Math.round(p.start), points });
  });
  const quiz: QuizQuestion[] = [];
  plan.quiz.forEach((pi, k) => {
    const parsed = parseQuiz(answers[plan.parts.length + k] ?? '');
    if (parsed) quiz.push({ ...parsed, t: Math.round(plan.parts[pi]!.start) });
  });
  return { moments, quiz };
}

/** Every text of a summary in a fixed order (overview, points, questions and options). */
export function summaryTexts(s: LectureSummary): string[] {
  return [s.overview, ...s.moments.flatMap((m) => m.points), ...s.quiz.flatMap((q) => [q.q, ...q.opts])];
}

/** The summary with its texts replaced in `summaryTexts` order (empty ones keep the original). */
export function replaceTexts(s: LectureSummary, texts: readonly string[]): LectureSummary {
  let i = 0;
  const next = (orig: string): string => {
    const v = texts[i++];
    return v && v.trim() ? v : orig;
  };
  const overview = next(s.overview);
  const moments = s.moments.map((m) => ({ t: m.t, points: m.points.map(next) }));
  const quiz = s.quiz.map((q) => ({ ...q, q: next(q.q), opts: q.opts.map(next) as QuizQuestion['opts'] }));
  return { ...s, overview, moments, quiz };
}

export function clockText(sec: number): string {
  const s = Math.max(0, Math.floor(sec));
  const h = Math.floor(s / 3600);
  const m = Math.floor(s / 60) % 60;
  const ss = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

export interface MarkdownLabels {
  overview: string;
  moments: string;
  quiz: string;
  answer: string;
}

/** The summary as a Markdown document (without the byte-order mark). */
export function summaryMarkdown(name: string, s: LectureSummary, l: MarkdownLabels): string {
  const out = ['# ' + name, '', '## ' + l.overview, '', s.overview, '', '## ' + l.moments, ''];
  for (const m of s.moments) out.push('- **' + clockText(m.t) + '** ' + m.points.join(' / '));
  if (s.quiz.length) {
    out.push('', '## ' + l.quiz, '');
    s.quiz.forEach((q, i) => {
      out.push(`${i + 1}. ${q.q}`);
      q.opts.forEach((o, k) => out.push('   ' + 'ABCD'[k] + ') ' + o));
      out.push('   ' + l.answer + ': ' + 'ABCD'[q.answer], '');
    });
  }
  return out.join('\n') + '\n';
}
