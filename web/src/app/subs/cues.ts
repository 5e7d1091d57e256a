// Cue lists: the lines active at a moment, and SubRip writing.
import type { SubtitleCue } from './parse';

const runningMax = new WeakMap<readonly SubtitleCue[], { len: number; max: Float64Array }>();

function maxEnds(cues: readonly SubtitleCue[]): Float64Array {
  const have = runningMax.get(cues);
  if (have && have.len === cues.length) return have.max;
  const max = new Float64Array(cues.length);
  let m = -Infinity;
  for (let i = 0; i < cues.length; i++) {
    m = Math.max(m, cues[i]!.end);
    max[i] = m;
  }
  runningMax.set(cues, { len: cues.length, max });
  return max;
}

/** The cues with start <= t < end, in start order (the list is sorted by start). */
export function activeCues(cues: readonly SubtitleCue[], t: number): SubtitleCue[] {
  if (!cues.length || !Number.isFinite(t)) return [];
  let lo = 0;
  let hi = cues.length;
  while (lo < hi) {
    const mid = (lo + hi) >>> 1;
    if (cues[mid]!.start <= t) lo = mid + 1;
    else hi = mid;
  }
  const max = maxEnds(cues);
  const out: SubtitleCue[] = [];
  for (let i = lo - 1; i >= 0 && max[i]! > t; i--) {
    if (cues[i]!.end > t) out.push(cues[i]!);
  }
  return out.reverse();
}

function srtTime(sec: number): string {
  const ms = Math.max(0, Math.round(sec * 1000));
  const h = Math.floor(ms / 3600000);
  const m = Math.floor(ms / 60000) % 60;
  const s = Math.floor(ms / 1000) % 60;
  const p2 = (n: number) => String(n).padStart(2, '0');
  return `${p2(h)}:${p2(m)}:${p2(s)},${String(ms % 1000).padStart(3, '0')}`;
}

/** Cue markup back to SubRip text: <br> to line breaks, the common entities decoded. */
export function htmlToSrtText(html: string): string {
  return html
    .replace(/<br\s*\/?>/gi, '\n')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&quot;/g, '"')
    .replace(/&nbsp;/g, ' ')
    .replace(/&amp;/g, '&')
    .trim();
}

/** SubRip text of the cues shifted by `delay`; for a file: CR LF line ends and a BOM. */
export function writeSrt(cues: readonly SubtitleCue[], delay = 0, forFile = false): string {
  const eol = forFile ? '\r\n' : '\n';
  const blocks: string[] = [];
  for (const c of cues) {
    if (c.end + delay <= 0) continue;
    const text = htmlToSrtText(c.html);
    if (!text) continue;
    const start = Math.max(0, c.start + delay);
    const end = Math.max(0.05, c.end + delay);
    blocks.push([String(blocks.length + 1), `${srtTime(start)} --> ${srtTime(end)}`, ...text.split('\n')].join(eol));
  }
  const body = blocks.length ? blocks.join(eol + eol) + eol : '';
  return forFile ? '\uFEFF' + body : body;
}
