// The word book: saved words with spaced-repetition review and a CSV export
// for flashcard programs. No page access.
import { foldText } from './script';

export interface WordEntry {
  w: string;
  ctx: string;
  tr?: string;
  name: string;
  t: number;
  at: number;
  due?: number;
  iv?: number;
  ease?: number;
  reps?: number;
}
export type Grade = 'again' | 'good' | 'easy';

export const BOOK_KEY = 'qn.words';
export const BOOK_MAX = 3000;
const DAY = 86_400_000;

/** The book with `entry` first; an earlier entry of the same word gives its review state. */
export function addWord(book: readonly WordEntry[], entry: WordEntry): WordEntry[] {
  const key = foldText(entry.w);
  const old = book.find((e) => foldText(e.w) === key);
  const next: WordEntry = { ...entry };
  if (old) {
    for (const k of ['due', 'iv', 'ease', 'reps'] as const) if (old[k] !== undefined) next[k] = old[k];
  }
  return [next, ...book.filter((e) => foldText(e.w) !== key)].slice(0, BOOK_MAX);
}

export function hasWord(book: readonly WordEntry[], w: string): boolean {
  const key = foldText(w);
  return book.some((e) => foldText(e.w) === key);
}

/** The entry after a review grade. */
export function gradeWord(e: WordEntry, grade: Grade, now: number): WordEntry {
  let ease = Math.min(3, Math.max(1.3, e.ease ?? 2.3));
  const reps = e.reps ?? 0;
  const iv = e.iv ?? 0;
  if (grade === 'again') return { ...e, due: now + 600_000, iv: 0, ease: Math.max(1.3, ease - 0.2), reps: 0 };
  const easy = grade === 'easy';
  if (easy) ease = Math.min(3, ease + 0.15);
  let days = reps === 0 ? (easy ? 3 : 1) : reps === 1 ? (easy ? 7 : 3) : Math.max(iv + 1, Math.round(iv * ease * (easy ? 1.3 : 1)));
  days = Math.min(365, days);
  return { ...e, due: now + days * DAY, iv: days, ease, reps: reps + 1 };
}

/** Entries due now, earliest first, at most 30. */
export function dueWords(book: readonly WordEntry[], now: number): WordEntry[] {
  return book
    .filter((e) => (e.due ?? 0) <= now)
    .sort((a, b) => (a.due ?? 0) - (b.due ?? 0))
    .slice(0, 30);
}

const csvField = (v: string): string => {
  let s = v.replace(/\r\n|\r|\n/g, ' ');
  if (/^[=+\-@\t]/.test(s)) s = "'" + s;
  return '"' + s.replace(/"/g, '""') + '"';
};

/** The book as CSV (with a byte-order mark and CR LF line ends). */
export function wordBookCsv(book: readonly WordEntry[]): string {
  const rows = ['Front,Back,Context,Source', ...book.map((e) => [e.w, e.tr ?? '', e.ctx, e.name].map(csvField).join(','))];
  return '\uFEFF' + rows.map((r) => r + '\r\n').join('');
}

/** The book read back from storage text; anything unreadable gives an empty book. */
export function parseBook(raw: string | null): WordEntry[] {
  try {
    const v: unknown = JSON.parse(raw ?? '[]');
    if (!Array.isArray(v)) return [];
    return v
      .filter((e): e is WordEntry => !!e && typeof e === 'object' && typeof e.w === 'string' && typeof e.ctx === 'string')
      .slice(0, BOOK_MAX);
  } catch {
    return [];
  }
}
