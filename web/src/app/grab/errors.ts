// Failure texts of the downloader, the online-video commands and the download
// commands turned into words; the list that tells a broken downloader (worth a
// nightly install) from a failure a new downloader cannot mend. The downloader
// runs on Linux here, so its operating-system errors come as "[Errno N]" and
// "Name or service not known" besides the "[WinError N]" forms of other systems.

export type ErrorClass =
  'lan' | 'ffmpeg' | 'disk' | 'locked' | 'geo' | 'busy' | 'login' | 'forbidden' | 'gone' | 'net' | 'timeout' | 'unsupported';

type Rule = [ErrorClass, RegExp];

// Checked in this order; every pattern is case-blind and matched on at most 6,000 characters.
const RULES: Rule[] = [
  ['lan', /^lan$/i],
  [
    'ffmpeg',
    /ffmpeg (?:not found|is not installed|could not be found)|ffprobe not found|postprocessing: [^]*?ffmpeg|requires ffmpeg|needs ffmpeg/i,
  ],
  ['disk', /no space left|not enough space|disk full|enospc|\[errno 28\]|there is not enough space|disk quota exceeded|\[errno 122\]/i],
  [
    'locked',
    /permission denied|\[errno 13\]|\[winerror 5\]|access is denied|being used by another process|\[winerror 32\]|read-only file system|\[errno 30\]|operation not permitted|\[errno 1\]|text file busy/i,
  ],
  [
    'geo',
    /not available in your country|geo[- ]?(?:restricted|blocked|locked)|blocked it in your country|not made this video available in your country/i,
  ],
  ['busy', /http error 429|too many requests|confirm you.re not a bot|rate[- ]?limit/i],
  [
    'login',
    /sign in to confirm your age|age[- ]restricted|age verification|sign in|log ?in|members[- ]only|membership|private video|this video is private|requires authentication|premium/i,
  ],
  ['forbidden', /http error 403|forbidden/i],
  ['gone', /http error 404|video unavailable|has been removed|no longer available|does not exist|this video is not available|not found/i],
  [
    'net',
    /unable to download webpage|unable to download json|urlopen error|connection reset|connection refused|temporary failure in name resolution|getaddrinfo failed|network is unreachable|remote end closed|incompleteread|eof occurred|ssl|certificate verify|errno 11001|winerror 10054|winerror 10060|winerror 10061|transporterror|name or service not known|no route to host|\[errno (?:101|104|110|111|113|-2|-3|-5)\]/i,
  ],
  ['timeout', /^timeout$|timed out|read timed out/i],
  [
    'unsupported',
    /unsupported url|no playable stream|requested format is not available|no video formats found|unable to extract|is not a valid url|no media found/i,
  ],
];

/** The part of a failure text that is matched: a leading "ERROR:" removed, head and tail 3,000 characters of a long one. */
export function matchedPart(text: string): string {
  let s = text.trim().replace(/^ERROR:\s*/i, '');
  if (s.length > 6000) s = s.slice(0, 3000) + '\n' + s.slice(-3000);
  return s;
}

/** The class of a failure text, or null (a text beginning with the word "drm" is never classed). */
export function classifyError(text: string): ErrorClass | null {
  const s = matchedPart(text);
  if (/^drm\b/i.test(s)) return null;
  for (const [cls, re] of RULES) if (re.test(s)) return cls;
  return null;
}

const BREAKAGE =
  /unsupported url|unable to extract|unable to download (?:webpage|json|api)|please report this issue|no video formats found|requested format is not available|nsig|signature extraction|http error 40[034]/i;
const EXCLUDED =
  /not-installed|sign in|log ?in|members|private video|not available in your country|geo|confirm you.re not a bot|429|no space left|errno 28|permission denied|winerror 5|winerror 32|ffmpeg (?:not found|is not installed)|urlopen error|getaddrinfo|timed out|winerror 100\d\d|errno 1100\d|connection reset|connection refused|connection aborted|network is unreachable|temporary failure in name resolution|remote end closed|incompleteread|ssl|certificate|http error 5\d\d|transporterror|errno 13\]|errno 30\]|name or service not known|no route to host|\[errno (?:101|104|110|111|113|-2|-3|-5)\]/i;

/** Whether a failure looks like a downloader that no longer reads the site (a nightly may mend it). */
export function isBreakage(text: string): boolean {
  const s = matchedPart(text);
  if (/^drm/i.test(s) || EXCLUDED.test(s)) return false;
  return BREAKAGE.test(s);
}

export type Translate = (key: string, vars?: Record<string, string | number>) => string;

const cut = (s: string, n: number): string => (s.length > n ? s.slice(0, n) : s);

function hostOf(text: string | undefined): string {
  if (!text) return '';
  try {
    return new URL(text.trim()).hostname;
  } catch {
    return '';
  }
}

/** The words for a failure of the online-video commands (`query`: the search text or link, for a DRM host). */
export function grabErrorText(err: string, t: Translate, query?: string): string {
  const e = err.trim();
  if (e === 'not-installed') return t('g.engineMissing');
  if (e.startsWith('install:')) return t('g.installFailed', { msg: cut(e.slice(8).trim(), 160) });
  if (e === 'superseded') return t('g.stopped');
  if (e === 'web search unavailable') return t('g.err.net');
  if (/^drm/i.test(e)) {
    const colon = e.indexOf(':');
    const host = (colon >= 0 ? e.slice(colon + 1).trim() : '') || hostOf(query) || t('g.thisSite');
    return t('grab.drm', { host });
  }
  const cls = classifyError(e);
  if (cls) return t('g.err.' + cls);
  return t('g.failed', { msg: cut(e.replace(/^ERROR:\s*/i, '').trim(), 200) });
}

/** The words for a failure of a plain download. */
export function downloadErrorText(err: string, t: Translate): string {
  const e = err.trim();
  if (e === 'not-media') return t('dl.err.notMedia');
  if (e === 'signed') return t('dl.err.signed');
  if (e === 'stream') return t('dl.err.stream');
  if (e.startsWith('platform:')) return t('dl.err.platform', { host: e.slice(9).trim() });
  if (e === 'invalid url' || e === 'blocked url' || e === 'bad redirect' || e === 'too many redirects') return t('dl.err.invalid');
  const cls = classifyError(e);
  if (cls) return t('g.err.' + cls);
  return t('dl.err.failed', { msg: cut(e, 200) });
}

/**
 * A failure text with what could name the user's searches or files taken out:
 * links, search keywords handed to the downloader, quoted texts and file paths.
 */
export function scrubDiagnostic(text: string): string {
  return text
    .replace(/\b[a-z][a-z0-9+.-]*:\/\/[^\s"'<>]*/gi, '<link>')
    .replace(/\bwww\.[^\s"'<>]+/gi, '<link>')
    .replace(/\b[a-z]*search\d*:[^\n"']*/gi, '<query>')
    .replace(/"[^"\n]*"|'[^'\n]*'|“[^”\n]*”/g, '"…"')
    .replace(/(?:[A-Za-z]:)?(?:[\\/][^\\/\s:"'<>]+){2,}[\\/]?/g, '<path>');
}
