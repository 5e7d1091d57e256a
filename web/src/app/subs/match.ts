// Which subtitle file belongs to which video: name parts, episode numbers,
// series stems, match scores and ranking; and the search words for the
// online subtitle search. No page access.

/** The file name without folders and extension, at most 300 characters. */
export function baseNameOf(name: string): string {
  const file = name.slice(Math.max(name.lastIndexOf('/'), name.lastIndexOf('\\')) + 1);
  const dot = file.lastIndexOf('.');
  return (dot > 0 ? file.slice(0, dot) : file).slice(0, 300);
}

export function extensionOf(name: string): string {
  const file = name.slice(Math.max(name.lastIndexOf('/'), name.lastIndexOf('\\')) + 1);
  const dot = file.lastIndexOf('.');
  return dot > 0 ? file.slice(dot + 1).toLowerCase() : '';
}

/** Lower case, brackets to spaces, runs of separators to one space. */
export function normaliseName(s: string): string {
  return s
    .toLowerCase()
    .replace(/[[\](){}【】「」『』<>]/g, ' ')
    .replace(/[._\-\s]+/g, ' ')
    .trim();
}

const LANG_TOKENS: Record<string, string> = {};
for (const [lang, words] of Object.entries({
  ko: 'ko kr kor korean 한국어 한글',
  en: 'en eng english 영어',
  ja: 'ja jp jpn japanese 日本語',
  zh: 'zh chs cht chi zho chinese zh-cn zh-tw zh-hans zh-hant chn 中文 简体 繁體',
  es: 'es spa spanish esp es-419',
  fr: 'fr fre fra french',
  de: 'de ger deu german',
  pt: 'pt por pt-br pob ptbr portuguese',
  ru: 'ru rus russian',
  vi: 'vi vie vietnamese',
  id: 'id ind indonesian',
})) {
  for (const w of words.split(' ')) LANG_TOKENS[w] = lang;
}
const FLAG_TOKENS = new Set(['forced', 'sdh', 'cc', 'hi', 'full', 'default']);
const TOKEN_SHAPE = /^(?:[A-Za-z\uAC00-\uD7A3-]{2,10}|es-419|[日本語中文简体繁體]{2,3})$/;

/** A subtitle name's base (language and flag words cut off the end) and its language tag. */
export function subtitleNameParts(name: string): { base: string; lang: string | null } {
  let rest = baseNameOf(name);
  let lang: string | null = null;
  for (let k = 0; k < 3; k++) {
    const m = /^(.*?)[._\s-]([^._\s-]+)$/.exec(rest);
    if (!m) break;
    let head = m[1]!;
    let tok = m[2]!;
    // Two-part tags such as zh-CN, pt-BR and es-419.
    const two = /^(.*)[._\s]([^._\s-]+)$/.exec(head);
    const joined = `${two?.[2] ?? ''}-${tok}`.toLowerCase();
    if (two && rest.endsWith(`-${tok}`) && LANG_TOKENS[joined]) {
      head = two[1]!;
      tok = joined;
    }
    if (!TOKEN_SHAPE.test(tok)) break;
    const low = tok.toLowerCase();
    if (LANG_TOKENS[low]) {
      lang ??= LANG_TOKENS[low]!;
    } else if (!FLAG_TOKENS.has(low)) break;
    rest = head;
  }
  return { base: normaliseName(rest), lang };
}

export interface Episode {
  s: number;
  e: number;
}

const isYear = (n: number): boolean => n >= 1900 && n <= 2099;

/** The season and episode a file name carries, if any. */
export function episodeOf(name: string): Episode | null {
  const b = baseNameOf(name).toLowerCase();
  let m = /s(\d{1,2})[ ._-]?e(\d{1,4})/.exec(b);
  if (m) return { s: +m[1]!, e: +m[2]! };
  m = /(?<![a-z\d])(?<!\d\.)(\d{1,2})x(\d{2,3})(?!\d)/.exec(b);
  if (m) return { s: +m[1]!, e: +m[2]! };
  for (const x of b.matchAll(/(?<![a-z])(episode|ep|e)[ ._-]?(\d{1,4})(?!\d)/g)) {
    if (x[1] === 'e' && isYear(+x[2]!)) continue;
    return { s: 0, e: +x[2]! };
  }
  for (const x of b.matchAll(/(\d{1,4})(?:화|회|話|集|话|回)/g)) {
    if (!isYear(+x[1]!)) return { s: 0, e: +x[1]! };
  }
  for (const x of b.replace(/_/g, ' ').matchAll(/ - (\d{1,4})(?:v\d)?(?=$|[\s[(.])/g)) {
    if (!isYear(+x[1]!)) return { s: 0, e: +x[1]! };
  }
  return null;
}

export function sameEpisode(a: Episode, b: Episode): boolean {
  return a.e === b.e && (a.s === b.s || a.s === 0 || b.s === 0);
}

const STEM_CUT =
  /(?:^| )(?:s\d{1,2} ?e\d|\d{1,2}x\d{2,3}(?= |$)|ep?\d+(?= |$)|episode(?= |$)|\d+(?:화|회)|(?:19|20)\d\d(?= |$)|\d{3,4}p(?= |$))/;

/** The series part of a name: before the first episode, year or resolution word. */
export function seriesStem(name: string): string {
  let b = baseNameOf(name).replace(/^(?:\s*(?:\[[^\]]*\]|【[^】]*】))+/, '');
  b = b.replace(/ - (\d{1,4})/, ' ep$1');
  const n = normaliseName(b);
  const m = STEM_CUT.exec(n);
  return (m ? n.slice(0, m.index) : n).trim();
}

/** 0-100: how well a subtitle name fits a video name. */
export function subtitleMatchScore(videoName: string, subName: string): number {
  const sub = subtitleNameParts(subName).base;
  if (!sub) return 0;
  const video = normaliseName(baseNameOf(videoName));
  if (sub === video) return 100;
  const ev = episodeOf(videoName);
  const es = episodeOf(subName);
  let extra: string | null = null;
  if (video.startsWith(sub + ' ')) extra = video.slice(sub.length + 1);
  else if (sub.startsWith(video + ' ')) extra = sub.slice(video.length + 1);
  if (extra !== null) {
    if (ev && es && !sameEpisode(ev, es)) return 0;
    if (/^(?:[2-9]|ii|iii|iv)(?: |$)/.test(extra)) return 0;
    return 80;
  }
  if (ev && es && sameEpisode(ev, es)) {
    const a = seriesStem(videoName);
    const b = seriesStem(subName);
    if (!a || !b) return 55;
    if (a.startsWith(b) || b.startsWith(a)) return 70;
  }
  return 0;
}

/** The candidates that fit a video, best first. */
export function rankSubtitleFiles<T>(
  videoName: string,
  candidates: readonly T[],
  nameOf: (c: T) => string,
  lang = 'ko',
  mediaCount = 1,
): T[] {
  const ui = lang.slice(0, 2).toLowerCase();
  const scored = candidates.map((c, i) => {
    const name = nameOf(c);
    let score = subtitleMatchScore(videoName, name);
    if (score === 0 && candidates.length === 1 && mediaCount === 1) score = 50;
    const tag = subtitleNameParts(name).lang;
    const ext = extensionOf(name);
    return { c, i, score, tagRank: tag === ui ? 0 : tag === null ? 1 : 2, extRank: ext === 'txt' ? 2 : ext === 'sub' ? 1 : 0 };
  });
  return scored
    .filter((x) => x.score > 0)
    .sort((a, b) => b.score - a.score || a.tagRank - b.tagRank || a.extRank - b.extRank || a.i - b.i)
    .map((x) => x.c);
}

const RELEASE_WORD = new RegExp(
  String.raw`(?<![\p{L}\p{N}])(?:s\d{1,2} ?e\d{1,4}|(?<!\d )\d{1,2}x\d{2,3}|(?:episode|ep) ?\d+|e(?!(?:19|20)\d\d(?!\d))\d{1,4}|\d{3,4}p|\d?(?:webdl|web-dl|webrip|web|bluray|bdrip|hdtv|x264|x265)|h ?26[45]|hevc|aac|dts|10bit|hdr)(?![\p{L}\p{N}])`,
  'iu',
);

export interface SearchQuery {
  query: string;
  season?: number;
  episode?: number;
}

/** The words to search subtitles for a file by, with its season and episode. */
export function subtitleSearchQuery(name: string): SearchQuery {
  const base = baseNameOf(name);
  let q = base.replace(/\[[^\]]*\]|【[^】]*】|\([^)]*\)/g, ' ').replace(/[._]+/g, ' ');
  const m = RELEASE_WORD.exec(q);
  if (m) q = q.slice(0, m.index);
  q = q.replace(/ - \d{1,4}(?:v\d)?(?=\s|$)[\s\S]*$/, '');
  q = q.replace(/\s*第?\d+\s*[화회話集话回][\s\S]*$/, '');
  q = q.replace(/\s+/g, ' ').trim().replace(/\s*-$/, '').trim();
  const year = /(?<!\d)((?:19|20)\d\d)(?!\d)/.exec(base)?.[1];
  if (year && !q.includes(year)) q = `${q} ${year}`.trim();
  const out: SearchQuery = { query: q.slice(0, 120) };
  const ep = episodeOf(name);
  if (ep) {
    if (ep.s > 0) out.season = ep.s;
    out.episode = ep.e;
  }
  return out;
}
