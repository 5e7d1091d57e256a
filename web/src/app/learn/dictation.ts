// Dictation: the words of a line and how much of it was typed right (longest
// common subsequence). No page access.

const CJK = /[\u3040-\u30ff\u3400-\u9fff\uf900-\ufaff]/;
const HANGUL = /[\uac00-\ud7a3]/;

export function dictationTokens(text: string): string[] {
  const words = text
    .normalize('NFKC')
    .toLowerCase()
    .replace(/['’]/g, '')
    .replace(/[^\p{L}\p{N}\p{M}\s]/gu, ' ')
    .split(/\s+/)
    .filter((w) => w);
  return words.flatMap((w) => (CJK.test(w) && !HANGUL.test(w) ? [...w] : [w]));
}

export interface DictationResult {
  score: number;
  /** Per reference token: heard right or not. */
  hits: boolean[];
  tokens: string[];
}

export function dictationScore(reference: string, typed: string): DictationResult {
  const r = dictationTokens(reference);
  const y = dictationTokens(typed);
  if (!r.length) return { score: y.length ? 0 : 100, hits: [], tokens: r };
  const w = y.length + 1;
  const lcs = new Uint32Array((r.length + 1) * w);
  for (let i = r.length - 1; i >= 0; i--) {
    for (let j = y.length - 1; j >= 0; j--) {
      lcs[i * w + j] = r[i] === y[j] ? lcs[(i + 1) * w + j + 1]! + 1 : Math.max(lcs[(i + 1) * w + j]!, lcs[i * w + j + 1]!);
    }
  }
  const hits = r.map(() => false);
  let i = 0;
  let j = 0;
  while (i < r.length && j < y.length) {
    if (r[i] === y[j]) {
      hits[i] = true;
      i++;
      j++;
    } else if (lcs[(i + 1) * w + j]! >= lcs[i * w + j + 1]!) i++;
    else j++;
  }
  const n = hits.filter((h) => h).length;
  const d = y.length > r.length ? (r.length + y.length) / 2 : r.length;
  return { score: Math.round((n / d) * 100), hits, tokens: r };
}
