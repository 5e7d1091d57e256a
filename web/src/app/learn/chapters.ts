// Topic chapters from the script: a chapter starts at a long pause after at
// least 150 s, or is forced at the best pause before 480 s; titles from the
// chapter's most telling words. No page access.
import { foldText, type ScriptLine } from './script';

export interface Chapter {
  start: number;
  title: string;
}

const MIN_LEN = 150;
const MAX_LEN = 480;
const PAUSE = 2;
const CAP = 40;

const STOP_WORDS = new Set(
  (
    'the a an and or but if then so to of in on at by for with from as is are was were be been being it its this that these those i you he she we they me him her us them my your his our their not no do does did have has had will would can could should just like oh yeah okay ok um uh well what which who when where why how all any some there here up out about into over than too very really get got go going know think say said one two each every other also some such only then them more most many much make made way thing things lot right now let us yes no ' +
    '그리고 그런데 그래서 하지만 그러나 그냥 이제 진짜 정말 너무 아주 좀 그 이 저 것 거 수 때 더 또 안 못 네 예 아 어 음 뭐 왜 이거 그거 저거 우리 저희 나 너 제가 내가 있다 없다 있어 없어 있는 없는 하는 했다 해요 합니다 입니다 그럼 근데 요 거야 거죠 같아 같은'
  ).split(' '),
);
const PARTICLES = [
  '에서',
  '으로',
  '에게',
  '한테',
  '께서',
  '까지',
  '부터',
  '처럼',
  '보다',
  '이랑',
  '하고',
  '은',
  '는',
  '이',
  '가',
  '을',
  '를',
  '에',
  '의',
  '도',
  '로',
  '와',
  '과',
  '만',
  '요',
];

/** The words of a text that can name a topic. */
export function keywordTokens(text: string): string[] {
  const out: string[] = [];
  for (const m of foldText(text).matchAll(/[\p{L}\p{N}]+/gu)) {
    let w = m[0];
    if (/^[\uac00-\ud7a3]{3,}$/.test(w)) {
      const p = PARTICLES.find((x) => w.endsWith(x));
      if (p) w = w.slice(0, -p.length);
    }
    if (w.length < 2 || /^\p{N}+$/u.test(w) || STOP_WORDS.has(w)) continue;
    if (/[\u3040-\u30ff\u3400-\u9fff\uf900-\ufaff]/.test(w) && w.length > 6) continue;
    out.push(w);
  }
  return out;
}

/** The best 3 words of a chapter against all chapters. */
export function chapterKeywords(words: readonly string[], all: readonly (readonly string[])[]): string[] {
  const df = new Map<string, number>();
  for (const ch of all) for (const w of new Set(ch)) df.set(w, (df.get(w) ?? 0) + 1);
  const count = new Map<string, number>();
  for (const w of words) count.set(w, (count.get(w) ?? 0) + 1);
  const scored: [string, number][] = [];
  for (const [w, c] of count) {
    if (c < 2 && words.length >= 40) continue;
    scored.push([w, c * Math.log(1 + all.length / (df.get(w) ?? 1)) * Math.min(1, w.length / 4)]);
  }
  scored.sort((a, b) => b[1] - a[1] || (a[0] < b[0] ? -1 : a[0] > b[0] ? 1 : 0));
  return scored.slice(0, 3).map((s) => s[0]);
}

/** Chapter boundaries: the indexes of each chapter's first line. */
export function chapterStarts(lines: readonly ScriptLine[]): number[] {
  const starts = [0];
  let f = 0;
  let boundary = 0;
  for (let i = 1; i < lines.length; i++) {
    const line = lines[i]!;
    const pause = line.start - lines[i - 1]!.end;
    if (line.start - lines[f]!.start >= MIN_LEN && pause >= PAUSE) {
      starts.push(i);
      f = boundary = i;
      continue;
    }
    if (line.start - lines[f]!.start >= MAX_LEN) {
      let pick = -1;
      let most = -Infinity;
      for (let j = boundary + 1; j <= i; j++) {
        if (lines[j]!.start - lines[f]!.start < MIN_LEN) continue;
        const p = lines[j]!.start - lines[j - 1]!.end;
        if (p > most) {
          most = p;
          pick = j;
        }
      }
      if (pick < 0) pick = i;
      starts.push(pick);
      f = boundary = pick;
      i = pick;
    }
    if (starts.length >= CAP) break;
  }
  return starts;
}

/** Topic chapters of a script; none for short or sparse ones. */
export function autoChapters(input: readonly ScriptLine[]): Chapter[] {
  const lines = input.filter((l) => l.text && l.end > l.start).sort((a, b) => a.start - b.start);
  if (lines.length < 12 || lines[lines.length - 1]!.end - lines[0]!.start < 300) return [];
  const starts = chapterStarts(lines);
  const groups = starts.map((s, k) => lines.slice(s, starts[k + 1] ?? lines.length));
  const words = groups.map((g) => g.flatMap((l) => keywordTokens(l.text)));
  return groups.map((g, k) => {
    const kw = chapterKeywords(words[k]!, words);
    let title: string;
    if (kw.length >= 2) title = kw.join(' · ');
    else {
      title = g[0]!.text.replace(/\s+/g, ' ').trim();
      if (title.length > 42) title = title.slice(0, 40).trimEnd() + '…';
    }
    return { start: k === 0 ? 0 : Math.max(0, g[0]!.start - 0.3), title };
  });
}
