// Subtitle text to timed lines: format sniffing and the eight parsers.
// Every parser answers cues with sanitized markup, valid times, non-empty
// text, sorted by start (stable).
import { removeBraceBlocks, sanitizeCueHtml } from './sanitize';

export interface SubtitleCue {
  start: number;
  end: number;
  html: string;
  top?: boolean;
}

export const SUBTITLE_EXTENSIONS = ['srt', 'vtt', 'ass', 'ssa', 'smi', 'sami', 'sub', 'txt', 'sbv', 'lrc', 'ttml', 'dfxp'] as const;

/** 100 hours: no cue starts later. */
export const MAX_CUE_TIME = 360000;

export type SubtitleFormat = 'srt' | 'ass' | 'sami' | 'microdvd' | 'ttml' | 'sbv' | 'lrc' | 'tmplayer';

/** A clock value; the fraction digits d mean d / 10^len. */
export function clock(h: string | undefined, m: string, s: string, frac?: string): number {
  return (h ? parseInt(h, 10) : 0) * 3600 + parseInt(m, 10) * 60 + parseInt(s, 10) + fraction(frac);
}

function fraction(frac: string | undefined): number {
  return frac ? parseInt(frac, 10) / 10 ** frac.length : 0;
}

/** Checks a cue's times: null when unusable; an end beyond 100 h becomes start + 5. */
export function validateCueTimes(start: number, end: number): { start: number; end: number } | null {
  if (!Number.isFinite(start) || start < 0 || start > MAX_CUE_TIME) return null;
  if (Number.isNaN(end) || !(end > start)) return null;
  if (end > MAX_CUE_TIME) end = start + 5;
  return { start, end };
}

function normalise(text: string): string {
  let s = text.replace(/\r\n?/g, '\n');
  if (s.charCodeAt(0) === 0xfeff) s = s.slice(1);
  return s;
}

function sortCues(cues: SubtitleCue[]): SubtitleCue[] {
  // Array.prototype.sort is stable.
  return cues.sort((a, b) => a.start - b.start);
}

function push(out: SubtitleCue[], start: number, end: number, html: string, top?: boolean): SubtitleCue | null {
  const t = validateCueTimes(start, end);
  if (!t || !html) return null;
  const cue: SubtitleCue = { start: t.start, end: t.end, html };
  if (top) cue.top = true;
  out.push(cue);
  return cue;
}

// ---- format sniffing ------------------------------------------------------

function head(text: string, n: number): string {
  let i = 0;
  while (i < text.length && (text.charCodeAt(i) === 0xfeff || /\s/.test(text[i]!))) i++;
  return text.slice(i, i + n);
}

const SBV_TIME = String.raw`\d{1,2}:\d{1,2}:\d{1,2}[.:,]\d{1,3}`;
const SBV_LINE = new RegExp(`^[ \\t]*(${SBV_TIME}),(${SBV_TIME})[ \\t]*$`);
const SBV_LINE_M = new RegExp(SBV_LINE.source, 'm');
const LRC_TAG_M = /^\[\s*\d{1,3}\s*:\s*\d{1,2}(?:\s*[.:]\s*\d{1,3})?\s*\]/m;
const TMP_LINE = /^(\d{1,2}):(\d{2}):(\d{2})[:=](.*)$/;
const TMP_LINE_M = /^\d{1,2}:\d{2}:\d{2}[:=]\S/m;

/** Which parser reads a text, by extension and content. */
export function detectFormat(text: string, name: string): SubtitleFormat {
  const dot = name.lastIndexOf('.');
  const ext = dot >= 0 ? name.slice(dot + 1).toLowerCase() : '';
  const h = head(text, 400);
  if (ext === 'ass' || ext === 'ssa') return 'ass';
  if (ext === 'smi' || ext === 'sami') return 'sami';
  if (/^\[script info\]/i.test(h)) return 'ass';
  if (/^<sami[\s>]/i.test(h)) return 'sami';
  if (/^\s*\{\d+\}\{\d*\}/.test(text.slice(0, 4000))) return 'microdvd';
  if (ext === 'ttml' || ext === 'dfxp' || /^(?:<\?xml[^>]*\?>\s*)?<tt[\s>:]/.test(h)) return 'ttml';
  if (!text.includes('-->')) {
    const h4 = text.slice(0, 4000).replace(/\r\n?/g, '\n');
    if (ext === 'sbv' || SBV_LINE_M.test(h4)) return 'sbv';
    if (ext === 'lrc' || LRC_TAG_M.test(h4)) return 'lrc';
    if (TMP_LINE_M.test(h4)) return 'tmplayer';
  }
  return 'srt';
}

/** Detects the format and parses; `lang` is the UI language (it picks the SAMI class). */
export function parseSubtitles(text: string, name: string, lang = 'ko'): SubtitleCue[] {
  switch (detectFormat(text, name)) {
    case 'ass':
      return parseAss(text);
    case 'sami':
      return parseSami(text, lang);
    case 'microdvd':
      return parseMicroDvd(text);
    case 'ttml':
      return parseTtml(text);
    case 'sbv':
      return parseSbv(text);
    case 'lrc':
      return parseLrc(text);
    case 'tmplayer':
      return parseTmPlayer(text);
    default:
      return parseSrtVtt(text);
  }
}

// ---- SubRip and WebVTT ----------------------------------------------------

const SRT_TIME = String.raw`(-?)(?:(\d{1,3}):)?(\d{1,2}):(\d{1,2})(?:[.,](\d{1,6}))?`;
const SRT_TIMING = new RegExp(`^[ \\t]*${SRT_TIME}[ \\t]*-->[ \\t]*${SRT_TIME}`);

function isCueSettings(rest: string): boolean {
  const t = rest.trim();
  if (!t) return true;
  if (!/^\s/.test(rest)) return false;
  return t.split(/\s+/).every((w) => /^[^:\s]+:\S*$/.test(w));
}

const isNumberLine = (l: string): boolean => /^\s*\d+\s*$/.test(l);

export function parseSrtVtt(text: string): SubtitleCue[] {
  const lines = normalise(text)
    .split('\n')
    .map((l) => (/^[ \t]*$/.test(l) ? '' : l));
  const blocks: string[][] = [];
  let cur: string[] = [];
  for (const l of lines) {
    if (l === '') {
      if (cur.length) blocks.push(cur);
      cur = [];
    } else cur.push(l);
  }
  if (cur.length) blocks.push(cur);

  const out: SubtitleCue[] = [];
  let prev: SubtitleCue | null = null;
  for (const block of blocks) {
    const timings: { at: number; m: RegExpExecArray }[] = [];
    block.forEach((l, at) => {
      const m = SRT_TIMING.exec(l);
      if (m && (at < 2 || isCueSettings(l.slice(m[0].length)))) timings.push({ at, m });
    });
    if (!timings.length) {
      const first = block[0]!.trimStart();
      if (prev && !(block.length === 1 && isNumberLine(block[0]!)) && !/^(NOTE|STYLE|REGION)/.test(first)) {
        const more = sanitizeCueHtml(removeBraceBlocks(block.join('\n'), true));
        if (more) prev.html += '<br>' + more;
      }
      continue;
    }
    const numbered = timings[0]!.at > 0 && isNumberLine(block[timings[0]!.at - 1]!);
    for (let k = 0; k < timings.length; k++) {
      const { at, m } = timings[k]!;
      let stop = k + 1 < timings.length ? timings[k + 1]!.at : block.length;
      if (numbered && k + 1 < timings.length && stop - 1 > at && isNumberLine(block[stop - 1]!)) stop--;
      const start = m[1] ? 0 : clock(m[2], m[3]!, m[4]!, m[5]);
      const end = m[6] ? 0 : clock(m[7], m[8]!, m[9]!, m[10]);
      const html = sanitizeCueHtml(removeBraceBlocks(block.slice(at + 1, stop).join('\n'), true));
      prev = push(out, start, end, html);
    }
  }
  return sortCues(out);
}

// ---- ASS and SSA ----------------------------------------------------------

const DEFAULT_EVENT_COLUMNS = ['layer', 'start', 'end', 'style', 'name', 'marginl', 'marginr', 'marginv', 'effect', 'text'];
const ASS_TIME = /^\s*(\d+):(\d{1,2}):(\d{1,2})(?:\.(\d{1,3}))?\s*$/;

interface AssStyle {
  top: boolean;
  italic: boolean;
}

const escapeText = (s: string): string => s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');

/** Splits a line at the first `count` commas; the rest is the last field. */
function splitFields(s: string, count: number): string[] {
  const out: string[] = [];
  let i = 0;
  for (let k = 0; k < count; k++) {
    const c = s.indexOf(',', i);
    if (c < 0) break;
    out.push(s.slice(i, c));
    i = c + 1;
  }
  out.push(s.slice(i));
  return out;
}

function assPlacementTop(blocks: string[], playResY: number): boolean | null {
  for (const b of blocks) {
    const m = /\\pos\s*\(\s*(-?[\d.]+)\s*,\s*(-?[\d.]+)\s*\)/.exec(b);
    if (m) return parseFloat(m[2]!) < playResY / 3;
  }
  for (const b of blocks) {
    const m = /\\an(\d)/.exec(b);
    if (m) return parseInt(m[1]!, 10) >= 7;
  }
  for (const b of blocks) {
    const m = /\\a(\d{1,2})(?![\d.A-Za-z])/.exec(b);
    if (m) {
      const v = parseInt(m[1]!, 10);
      return v >= 5 && v <= 7;
    }
  }
  return null;
}

function assText(raw: string, italic0: boolean): string {
  let html = '';
  let italic = italic0;
  let bold = false;
  let drawing = false;
  let i = 0;
  if (italic) html += '<i>';
  const text = (seg: string) => {
    if (drawing || !seg) return;
    html += escapeText(seg.replace(/\\[Nn]/g, '\n').replace(/\\h/g, ' '));
  };
  while (i < raw.length) {
    const open = raw.indexOf('{', i);
    if (open < 0) {
      text(raw.slice(i));
      break;
    }
    const close = raw.indexOf('}', open);
    if (close < 0) {
      text(raw.slice(i));
      break;
    }
    text(raw.slice(i, open));
    const block = raw.slice(open + 1, close);
    const re = /\\(i|b|p)(\d+)/g;
    let m: RegExpExecArray | null;
    while ((m = re.exec(block))) {
      const v = parseInt(m[2]!, 10);
      if (m[1] === 'i') {
        const on = v !== 0;
        if (on !== italic) html += on ? '<i>' : '</i>';
        italic = on;
      } else if (m[1] === 'b') {
        const on = v === 1 || v >= 600;
        if (on !== bold) html += on ? '<b>' : '</b>';
        bold = on;
      } else drawing = v > 0;
    }
    i = close + 1;
  }
  if (bold) html += '</b>';
  if (italic) html += '</i>';
  for (let k = 0; k < 3; k++) html = html.replace(/<i><\/i>|<b><\/b>/g, '');
  return html;
}

export function parseAss(text: string): SubtitleCue[] {
  const lines = normalise(text).split('\n');
  let playResY = 288;
  for (const l of lines) {
    const m = /^\s*PlayResY\s*:\s*(\d+(?:\.\d+)?)/i.exec(l);
    if (m && parseFloat(m[1]!) > 0) playResY = parseFloat(m[1]!);
  }
  const styles = new Map<string, AssStyle>();
  let section: 'events' | 'styles' | null = null;
  let v4 = false;
  let styleCols: string[] = [];
  let eventCols = DEFAULT_EVENT_COLUMNS;
  const out: SubtitleCue[] = [];
  for (const raw of lines) {
    const l = raw.trim();
    if (l.startsWith('[')) {
      const low = l.toLowerCase();
      if (low === '[events]') section = 'events';
      else if (low === '[v4+ styles]' || low === '[v4 styles]') {
        section = 'styles';
        v4 = low === '[v4 styles]';
      } else section = null;
      continue;
    }
    const colon = l.indexOf(':');
    if (colon < 0) continue;
    const key = l.slice(0, colon).trim().toLowerCase();
    const rest = l.slice(colon + 1);
    if (section === 'styles') {
      if (key === 'format') styleCols = rest.split(',').map((c) => c.trim().toLowerCase());
      else if (key === 'style') {
        const vals = rest.split(',').map((v) => v.trim());
        const col = (n: string) => {
          const k = styleCols.indexOf(n);
          return k >= 0 ? vals[k] : undefined;
        };
        let align = parseInt(col('alignment') ?? '', 10);
        if (!Number.isFinite(align)) align = 2;
        const it = col('italic');
        styles.set(col('name') ?? vals[0] ?? '', {
          top: v4 ? align >= 5 && align <= 7 : align >= 7 && align <= 9,
          italic: it !== undefined && it !== '' && parseFloat(it) !== 0,
        });
      }
    } else if (section === 'events') {
      if (key === 'format') eventCols = rest.split(',').map((c) => c.trim().toLowerCase());
      else if (key === 'dialogue') {
        const ti = eventCols.indexOf('text');
        if (ti < 0) continue;
        const f = splitFields(rest.replace(/^ /, ''), ti);
        if (f.length <= ti) continue;
        const col = (n: string) => {
          const k = eventCols.indexOf(n);
          return k >= 0 && k < ti ? f[k] : undefined;
        };
        const ms = ASS_TIME.exec(col('start') ?? '');
        const me = ASS_TIME.exec(col('end') ?? '');
        if (!ms || !me) continue;
        const body = f[ti]!;
        const blocks: string[] = [];
        for (let at = body.indexOf('{'); at >= 0; at = body.indexOf('{', at + 1)) {
          const close = body.indexOf('}', at);
          if (close < 0) break;
          blocks.push(body.slice(at + 1, close));
          at = close;
        }
        const style = styles.get((col('style') ?? '').trim().replace(/^\*/, ''));
        const top = assPlacementTop(blocks, playResY) ?? style?.top ?? false;
        const html = sanitizeCueHtml(assText(body, style?.italic ?? false));
        push(out, clock(ms[1], ms[2]!, ms[3]!, ms[4]), clock(me[1], me[2]!, me[3]!, me[4]), html, top);
      }
    }
  }
  return sortCues(out);
}

// ---- SAMI -----------------------------------------------------------------

interface SamiTag {
  name: string;
  pos: number;
  end: number;
  attrs: Map<string, string>;
}

/** Reads the attributes of a tag body (linear). */
function tagAttrs(body: string): Map<string, string> {
  const attrs = new Map<string, string>();
  let i = 0;
  const n = body.length;
  while (i < n) {
    while (i < n && /[\s/]/.test(body[i]!)) i++;
    const ks = i;
    while (i < n && !/[\s=/>]/.test(body[i]!)) i++;
    const key = body.slice(ks, i).toLowerCase();
    if (!key) {
      i++;
      continue;
    }
    while (i < n && /\s/.test(body[i]!)) i++;
    let value = '';
    if (body[i] === '=') {
      i++;
      while (i < n && /\s/.test(body[i]!)) i++;
      const q = body[i];
      if (q === '"' || q === "'") {
        const e = body.indexOf(q, i + 1);
        const stop = e < 0 ? n : e;
        value = body.slice(i + 1, stop);
        i = stop + 1;
      } else {
        const vs = i;
        while (i < n && !/\s/.test(body[i]!)) i++;
        value = body.slice(vs, i);
      }
    }
    if (!attrs.has(key)) attrs.set(key, value);
  }
  return attrs;
}

/** Finds the tags named in `names` (lower case) from `from` on, in one pass. */
function scanTags(s: string, from: number, names: ReadonlySet<string>): SamiTag[] {
  const out: SamiTag[] = [];
  let i = from;
  let nextGt = -2;
  while (true) {
    const lt = s.indexOf('<', i);
    if (lt < 0) break;
    let j = lt + 1;
    if (s[j] === '/') j++;
    const ns = j;
    while (j < s.length && /[A-Za-z0-9]/.test(s[j]!)) j++;
    const name = (s[lt + 1] === '/' ? '/' : '') + s.slice(ns, j).toLowerCase();
    if (!names.has(name)) {
      i = lt + 1;
      continue;
    }
    if (nextGt !== -1 && nextGt < j) nextGt = s.indexOf('>', j);
    if (nextGt < 0) break;
    out.push({ name, pos: lt, end: nextGt + 1, attrs: tagAttrs(s.slice(j, nextGt)) });
    i = nextGt + 1;
  }
  return out;
}

const SAMI_PREFIXES: Record<string, string[]> = {
  ko: ['ko', 'kr'],
  en: ['en', 'eg', 'us'],
  ja: ['ja', 'jp'],
  zh: ['zh', 'cn', 'ch', 'tw'],
};

/** The SAMI class shown for a UI language, from the classes in file order. */
export function chooseSamiClass(classes: readonly string[], lang: string): string {
  const l = (lang || '').toLowerCase().slice(0, 2);
  const own = SAMI_PREFIXES[l] ?? [l];
  const starts = (prefixes: string[]) => classes.find((c) => prefixes.some((p) => p && c.toLowerCase().startsWith(p)));
  return starts(own) ?? starts(SAMI_PREFIXES.en!) ?? classes.find((c) => c.toLowerCase().includes('kr')) ?? classes[0] ?? '';
}

function joinSourceLines(s: string): string {
  const lines = s.split('\n');
  if (lines.length === 1) return s;
  const parts = [lines[0]!.trimEnd()];
  for (let k = 1; k < lines.length - 1; k++) {
    const m = lines[k]!.trim();
    if (m) parts.push(m);
  }
  parts.push(lines[lines.length - 1]!.trimStart());
  return parts.join(' ');
}

export function parseSami(text: string, lang = 'ko'): SubtitleCue[] {
  const s = normalise(text);
  const bodyTag = scanTags(s, 0, new Set(['body']))[0];
  const from = bodyTag ? bodyTag.end : 0;
  const tags = scanTags(s, from, new Set(['sync', 'p', '/body']));
  const bodyEnd = tags.find((t) => t.name === '/body')?.pos ?? s.length;
  interface Para {
    time: number;
    cls: string;
    html: string;
  }
  const paras: Para[] = [];
  const classes: string[] = [];
  const syncs = tags.filter((t) => t.name === 'sync' && t.pos < bodyEnd);
  const allPs = tags.filter((t) => t.name === 'p');
  let pAt = 0;
  for (let k = 0; k < syncs.length; k++) {
    const sync = syncs[k]!;
    const m = /^["']?(\d+)/.exec(sync.attrs.get('start') ?? '');
    const time = m ? parseInt(m[1]!, 10) / 1000 : NaN;
    const stop = k + 1 < syncs.length ? syncs[k + 1]!.pos : bodyEnd;
    // Tags come in file order: one moving index finds each block's paragraphs.
    while (pAt < allPs.length && allPs[pAt]!.pos < sync.end) pAt++;
    const ps: SamiTag[] = [];
    while (pAt < allPs.length && allPs[pAt]!.pos < stop) ps.push(allPs[pAt++]!);
    if (!Number.isFinite(time) || time > MAX_CUE_TIME) continue;
    const classed = ps.some((p) => p.attrs.has('class'));
    if (!classed) {
      let content = '';
      let at = sync.end;
      for (const p of ps) {
        content += s.slice(at, p.pos);
        at = p.end;
      }
      content += s.slice(at, stop);
      paras.push({ time, cls: '', html: sanitizeCueHtml(joinSourceLines(content)) });
      continue;
    }
    for (let q = 0; q < ps.length; q++) {
      const p = ps[q]!;
      if (!p.attrs.has('class')) continue;
      const cls = p.attrs.get('class')!;
      if (cls && !classes.includes(cls)) classes.push(cls);
      const pEnd = q + 1 < ps.length ? ps[q + 1]!.pos : stop;
      paras.push({ time, cls, html: sanitizeCueHtml(joinSourceLines(s.slice(p.end, pEnd))) });
    }
  }
  const chosen = chooseSamiClass(classes, lang).toLowerCase();
  const mine = paras.filter((p) => p.cls === '' || p.cls.toLowerCase() === chosen);
  mine.sort((a, b) => a.time - b.time);
  const out: SubtitleCue[] = [];
  for (let k = 0; k < mine.length; k++) {
    const p = mine[k]!;
    const end = k + 1 < mine.length ? mine[k + 1]!.time : p.time + 5;
    if (p.time <= MAX_CUE_TIME) push(out, p.time, end, p.html);
  }
  return sortCues(out);
}

// ---- MicroDVD ---------------------------------------------------------------

export function parseMicroDvd(text: string, fps0 = 23.976): SubtitleCue[] {
  let fps = fps0;
  const out: SubtitleCue[] = [];
  for (const line of normalise(text).split('\n')) {
    const m = /^\s*\{(\d+)\}\{(\d*)\}(.*)$/.exec(line);
    if (!m) continue;
    const start = parseInt(m[1]!, 10);
    const endF = m[2] === '' ? null : parseInt(m[2]!, 10);
    const body = m[3]!;
    if (start <= 1 && endF !== null && endF <= 1 && /^\d+(?:[.,]\d+)?$/.test(body.trim())) {
      const v = parseFloat(body.trim().replace(',', '.'));
      if (v > 5 && v < 121) fps = v;
      continue;
    }
    const end = endF ?? start + Math.round(fps * 3);
    const html = sanitizeCueHtml(removeBraceBlocks(body, false).replace(/\|/g, '\n'));
    push(out, start / fps, end / fps, html);
  }
  return sortCues(out);
}

// ---- TTML -------------------------------------------------------------------

export function ttmlTime(expr: string | undefined, frameRate: number, tickRate: number): number {
  if (expr === undefined) return NaN;
  const e = expr.trim();
  let m = /^(\d+):(\d{2}):(\d{2})(?:\.(\d+))?$/.exec(e);
  if (m) return clock(m[1], m[2]!, m[3]!, m[4]);
  m = /^(\d+):(\d{2}):(\d{2}):(\d+(?:\.\d+)?)$/.exec(e);
  if (m) return clock(m[1], m[2]!, m[3]!) + parseFloat(m[4]!) / frameRate;
  m = /^(\d+(?:\.\d+)?)(h|ms|m|s|f|t)$/.exec(e);
  if (m) {
    const v = parseFloat(m[1]!);
    switch (m[2]) {
      case 'h':
        return v * 3600;
      case 'm':
        return v * 60;
      case 's':
        return v;
      case 'ms':
        return v / 1000;
      case 'f':
        return v / frameRate;
      default:
        return v / tickRate;
    }
  }
  return NaN;
}

/** Line breaks with their white space become one space; br elements become line breaks. */
function ttmlBreaks(s: string): string {
  const out: string[] = [];
  // White space waiting to be written: a br element drops the spaces and tabs before it.
  let pending = '';
  let i = 0;
  const n = s.length;
  while (i < n) {
    const c = s[i]!;
    if (/\s/.test(c)) {
      let j = i;
      let nl = false;
      while (j < n && /\s/.test(s[j]!)) {
        if (s[j] === '\n') nl = true;
        j++;
      }
      pending = nl ? ' ' : s.slice(i, j);
      i = j;
      continue;
    }
    if (c === '<') {
      const m = /^<(?:[\w.-]+:)?br\b[^<>]*>/i.exec(s.slice(i, i + 64));
      if (m) {
        if (/[^ \t]/.test(pending)) out.push(pending.replace(/[ \t]+$/, ''));
        pending = '';
        out.push('\n');
        i += m[0].length;
        while (i < n && (s[i] === ' ' || s[i] === '\t')) i++;
        continue;
      }
    }
    if (pending) out.push(pending);
    pending = '';
    out.push(c);
    i++;
  }
  out.push(pending);
  return out.join('');
}

export function parseTtml(text: string): SubtitleCue[] {
  const s = normalise(text);
  let frameRate = 30;
  let tickRate = 10000000;
  const tt = /<(?:[\w.-]+:)?tt[\s>]([^>]*)/.exec(s.slice(0, 4000));
  if (tt) {
    const attrs = tagAttrs(tt[1] ?? '');
    for (const [k, v] of attrs) {
      const local = k.slice(k.indexOf(':') + 1);
      const num = parseFloat(v);
      if (local === 'framerate' && num > 0) frameRate = num;
      if (local === 'tickrate' && num > 0) tickRate = num;
    }
  }
  const out: SubtitleCue[] = [];
  let i = 0;
  let nextGt = -2;
  const n = s.length;
  while (i < n) {
    const lt = s.indexOf('<', i);
    if (lt < 0) break;
    let j = lt + 1;
    while (j < n && j - lt < 40 && /[\w.-]/.test(s[j]!)) j++;
    let name = s.slice(lt + 1, j);
    if (s[j] === ':') {
      const k0 = j + 1;
      j = k0;
      while (j < n && j - k0 < 40 && /[\w.-]/.test(s[j]!)) j++;
      name = s.slice(k0, j);
    }
    if (name !== 'p' || !/[\s>/]/.test(s[j] ?? '')) {
      i = lt + 1;
      continue;
    }
    if (nextGt !== -1 && nextGt < j) nextGt = s.indexOf('>', j);
    if (nextGt < 0) break;
    const tagBody = s.slice(j, nextGt);
    const selfClosing = tagBody.endsWith('/');
    const attrs = new Map<string, string>();
    for (const [k, v] of tagAttrs(selfClosing ? tagBody.slice(0, -1) : tagBody)) {
      const local = k.slice(k.indexOf(':') + 1);
      if (!attrs.has(local)) attrs.set(local, v);
    }
    let inner = '';
    i = nextGt + 1;
    if (!selfClosing) {
      // The closing tag of the paragraph (any prefix); without one the rest is dropped.
      let close = -1;
      let from = i;
      while (true) {
        const at = s.indexOf('</', from);
        if (at < 0) break;
        const m = /^<\/(?:[\w.-]+:)?p\s*>/.exec(s.slice(at, at + 48));
        if (m) {
          close = at;
          inner = s.slice(i, at);
          i = at + m[0].length;
          break;
        }
        from = at + 2;
      }
      if (close < 0) break;
    }
    const begin = ttmlTime(attrs.get('begin'), frameRate, tickRate);
    const end = attrs.has('end')
      ? ttmlTime(attrs.get('end'), frameRate, tickRate)
      : begin + ttmlTime(attrs.get('dur'), frameRate, tickRate);
    push(out, begin, end, sanitizeCueHtml(ttmlBreaks(inner)));
  }
  return sortCues(out);
}

// ---- SBV ------------------------------------------------------------------

function sbvTime(t: string): number {
  const m = /^(\d{1,2}):(\d{1,2}):(\d{1,2})[.:,](\d{1,3})$/.exec(t)!;
  return clock(m[1], m[2]!, m[3]!, m[4]);
}

export function parseSbv(text: string): SubtitleCue[] {
  const lines = normalise(text).split('\n');
  const out: SubtitleCue[] = [];
  for (let k = 0; k < lines.length; k++) {
    const m = SBV_LINE.exec(lines[k]!);
    if (!m) continue;
    const body: string[] = [];
    let j = k + 1;
    while (j < lines.length && lines[j]!.trim() !== '' && !SBV_LINE.test(lines[j]!)) body.push(lines[j++]!);
    k = j - 1;
    const html = sanitizeCueHtml(removeBraceBlocks(body.join('\n'), true).replace(/\[br\]/gi, '\n'));
    push(out, sbvTime(m[1]!), sbvTime(m[2]!), html);
  }
  return sortCues(out);
}

// ---- LRC and TMPlayer ---------------------------------------------------

export interface TimePoint {
  time: number;
  html: string;
}

/** Timed points to cues: each ends at the next later point, at most `maxLen` seconds on. */
export function pointsToCues(points: TimePoint[], maxLen: number): SubtitleCue[] {
  const sorted = points.slice().sort((a, b) => a.time - b.time);
  const out: SubtitleCue[] = [];
  let next = 0;
  for (let k = 0; k < sorted.length; k++) {
    const p = sorted[k]!;
    if (next <= k) next = k + 1;
    while (next < sorted.length && !(sorted[next]!.time > p.time)) next++;
    const limit = p.time + maxLen;
    const end = next < sorted.length ? Math.min(sorted[next]!.time, limit) : limit;
    push(out, p.time, end, p.html);
  }
  return sortCues(out);
}

const LRC_TAG = /^\[\s*(\d{1,3})\s*:\s*(\d{1,2})(?:\s*[.:]\s*(\d{1,3}))?\s*\]\s*/;

export function parseLrc(text: string): SubtitleCue[] {
  let offset = 0;
  const points: TimePoint[] = [];
  for (const line of normalise(text).split('\n')) {
    const off = /^\s*\[\s*offset\s*:\s*([+-]?\d+)\s*\]/i.exec(line);
    if (off) {
      offset = parseInt(off[1]!, 10) / 1000;
      continue;
    }
    let rest = line.trimStart();
    const times: number[] = [];
    let m: RegExpExecArray | null;
    while ((m = LRC_TAG.exec(rest))) {
      times.push(Math.max(0, clock(undefined, m[1]!, m[2]!, m[3]) - offset));
      rest = rest.slice(m[0].length);
    }
    if (!times.length || !rest.trim()) continue;
    const html = sanitizeCueHtml(rest);
    for (const time of times) points.push({ time, html });
  }
  return pointsToCues(points, 10);
}

export function parseTmPlayer(text: string): SubtitleCue[] {
  const points: TimePoint[] = [];
  for (const line of normalise(text).split('\n')) {
    const m = TMP_LINE.exec(line);
    if (!m || !m[4]!.trim()) continue;
    points.push({ time: clock(m[1], m[2]!, m[3]!), html: sanitizeCueHtml(m[4]!.replace(/\|/g, '\n')) });
  }
  return pointsToCues(points, 5);
}
