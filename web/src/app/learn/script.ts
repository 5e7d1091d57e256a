// Script lines: the subtitle cues as plain text lines, how a new list relates
// to the one shown, the line at a moment and the words of a line. No page access.

export interface ScriptLine {
  start: number;
  end: number;
  text: string;
}

/** Cue markup as plain text: tags removed, common entities decoded, white space collapsed. */
export function plainText(html: string): string {
  return html
    .replace(/<br\s*\/?>/gi, ' ')
    .replace(/<[^>]*>/g, '')
    .replace(/&nbsp;/g, ' ')
    .replace(/&quot;/g, '"')
    .replace(/&#39;/g, "'")
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&amp;/g, '&')
    .replace(/\s+/g, ' ')
    .trim();
}

/** Text folded for comparing: accents removed, lower case. */
export function foldText(s: string): string {
  // Plain ASCII has nothing to decompose.
  if (/^[\x00-\x7f]*$/.test(s)) return s.toLowerCase();
  return s
    .normalize('NFKD')
    .replace(/[\u0300-\u036f]/g, '')
    .normalize('NFC')
    .toLowerCase();
}

/** Cues as script lines: the delay added, empty lines dropped, sorted by start. */
export function toScriptLines(cues: readonly { start: number; end: number; html: string }[], delay: number): ScriptLine[] {
  return cues
    .map((c) => ({ start: c.start + delay, end: c.end + delay, text: plainText(c.html) }))
    .filter((l) => l.text)
    .sort((a, b) => a.start - b.start);
}

/** How new lines relate to the shown ones. */
export type LinesChange = 'delay' | 'grown' | 'recoded' | 'new';

const near = (a: number, b: number): boolean => Math.abs(a - b) <= 0.01;

export function classifyLines(old: readonly ScriptLine[], next: readonly ScriptLine[]): LinesChange {
  if (old.length > 0 && old.length === next.length && old.every((l, i) => l.text === next[i]!.text)) return 'delay';
  if (next.length > old.length && old.length > 0 && old.every((l, i) => near(l.start, next[i]!.start) && l.text === next[i]!.text))
    return 'grown';
  if (old.length > 0 && old.length === next.length && old.every((l, i) => near(l.start, next[i]!.start) && near(l.end, next[i]!.end)))
    return 'recoded';
  return 'new';
}

/** The last line starting at or before now + 0.05 s, or -1. */
export function currentLineIndex(lines: readonly ScriptLine[], now: number): number {
  let lo = 0;
  let hi = lines.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (lines[mid]!.start <= now + 0.05) lo = mid + 1;
    else hi = mid;
  }
  return lo - 1;
}

/** The secondary line that overlaps `line` the most, when the overlap is large enough. */
export function overlappingLine(line: ScriptLine, second: readonly ScriptLine[]): ScriptLine | null {
  let best: ScriptLine | null = null;
  let most = -Infinity;
  for (const s of second) {
    if (s.start > line.end) break;
    const overlap = Math.min(s.end, line.end) - Math.max(s.start, line.start);
    if (overlap > most) {
      most = overlap;
      best = s;
    }
  }
  return best && most > Math.min(0.3, (line.end - line.start) / 3) ? best : null;
}

/** A line split into words (runs of letters, digits, apostrophes and hyphens with a letter) and the text between. */
export function lineWords(text: string): { text: string; word: string | null }[] {
  const out: { text: string; word: string | null }[] = [];
  const re = /[\p{L}\p{N}\p{M}'’-]+/gu;
  let at = 0;
  for (const m of text.matchAll(re)) {
    if (!/\p{L}/u.test(m[0])) continue;
    if (m.index! > at) out.push({ text: text.slice(at, m.index), word: null });
    out.push({ text: m[0], word: trimWord(m[0]) });
    at = m.index! + m[0].length;
  }
  if (at < text.length) out.push({ text: text.slice(at), word: null });
  return out;
}

/** A tapped word without quotes, apostrophes and hyphens at its ends. */
export function trimWord(w: string): string {
  return w.replace(/^['’"“”-]+|['’"“”-]+$/g, '');
}

/** m:ss or h:mm:ss. */
export function lineTime(sec: number): string {
  const s = Math.max(0, Math.floor(sec));
  const h = Math.floor(s / 3600);
  const m = Math.floor(s / 60) % 60;
  const ss = String(s % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${ss}` : `${m}:${ss}`;
}

/** The script as a text file (without the byte-order mark). */
export function scriptText(
  name: string,
  lines: readonly ScriptLine[],
  chapters: readonly { start: number; title: string }[],
  translation: (l: ScriptLine) => string | null,
): string {
  const out = ['# ' + name];
  let c = 0;
  for (const l of lines) {
    while (c < chapters.length && chapters[c]!.start <= l.start + 0.31) {
      out.push('', '## ' + lineTime(chapters[c]!.start) + ' ' + chapters[c]!.title, '');
      c++;
    }
    out.push('[' + lineTime(l.start) + '] ' + l.text);
    const tr = translation(l);
    if (tr) out.push(' '.repeat(10) + tr);
  }
  return out.join('\n') + '\n';
}
