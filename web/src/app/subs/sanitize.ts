// Cue markup to safe markup: only <i>, <b>, <u> and <br> survive; every
// other character that could start markup leaves as an escaped entity.
// Every scan here is linear in the input (no backtracking patterns), since
// subtitle files come from anywhere.

const OPEN = '\u0001';
const CLOSE = '\u0002';

const NAMED: Record<string, string> = {
  amp: '&',
  lt: '<',
  gt: '>',
  quot: '"',
  apos: "'",
  nbsp: ' ',
  lrm: '\u200e',
  rlm: '\u200f',
  ndash: '–',
  mdash: '—',
  hellip: '…',
  lsquo: '‘',
  rsquo: '’',
  ldquo: '“',
  rdquo: '”',
  laquo: '«',
  raquo: '»',
  middot: '·',
  bull: '•',
  copy: '©',
  reg: '®',
  trade: '™',
  deg: '°',
  eacute: 'é',
  egrave: 'è',
  ecirc: 'ê',
  euml: 'ë',
  aacute: 'á',
  agrave: 'à',
  acirc: 'â',
  auml: 'ä',
  aring: 'å',
  atilde: 'ã',
  ccedil: 'ç',
  iacute: 'í',
  igrave: 'ì',
  icirc: 'î',
  iuml: 'ï',
  ntilde: 'ñ',
  oacute: 'ó',
  ograve: 'ò',
  ocirc: 'ô',
  ouml: 'ö',
  otilde: 'õ',
  oslash: 'ø',
  uacute: 'ú',
  ugrave: 'ù',
  ucirc: 'û',
  uuml: 'ü',
  szlig: 'ß',
  iexcl: '¡',
  iquest: '¿',
  euro: '€',
  pound: '£',
  yen: '¥',
  times: '×',
  shy: '',
};

const isLetter = (c: number): boolean => (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
const isDigit = (c: number): boolean => c >= 48 && c <= 57;
const isSpace = (c: number): boolean => c === 32 || c === 9 || c === 10 || c === 12 || c === 13;

/** The tag pass: time tags and unknown tags go, i/b/u become markers, br a line break. */
function tagPass(s: string): string {
  let out = '';
  const n = s.length;
  let nextGt = -2;
  let nextNl = -2;
  let i = 0;
  while (i < n) {
    const lt = s.indexOf('<', i);
    if (lt < 0) {
      out += s.slice(i);
      break;
    }
    out += s.slice(i, lt);
    i = lt;
    const c1 = s.charCodeAt(i + 1);
    if (isDigit(c1)) {
      let j = i + 1;
      while (j < n) {
        const c = s.charCodeAt(j);
        if (isDigit(c) || c === 58 || c === 46) j++;
        else break;
      }
      if (s.charCodeAt(j) === 62) i = j + 1;
      else {
        out += '<';
        i++;
      }
      continue;
    }
    const k = c1 === 47 ? i + 2 : i + 1;
    if (!isLetter(s.charCodeAt(k)) && c1 !== 33) {
      out += '<';
      i++;
      continue;
    }
    if (nextGt !== -1 && nextGt < i) nextGt = s.indexOf('>', i);
    if (nextGt < 0) {
      // No tag end anywhere after this: the rest is text (escaped later).
      out += s.slice(i);
      break;
    }
    if (nextNl !== -1 && nextNl < i) nextNl = s.indexOf('\n', i);
    if (nextNl >= 0 && nextNl < nextGt) {
      out += '<';
      i++;
      continue;
    }
    const body = s.slice(i + 1, nextGt);
    i = nextGt + 1;
    const closing = body.charCodeAt(0) === 47;
    const name = closing ? body.slice(1) : body;
    const lower = name.toLowerCase();
    if (!closing && lower.startsWith('br') && /^[ /]*$/.test(lower.slice(2))) {
      out += '\n';
      continue;
    }
    const l0 = lower.charCodeAt(0);
    if ((l0 === 105 || l0 === 98 || l0 === 117) && (lower.length === 1 || isSpace(lower.charCodeAt(1)))) {
      out += (closing ? CLOSE : OPEN) + lower[0];
    }
  }
  return out;
}

/** The entity pass: numeric and the named ones of the table; unknown names stay. */
function entityPass(s: string): string {
  let out = '';
  let i = 0;
  const n = s.length;
  while (i < n) {
    const amp = s.indexOf('&', i);
    if (amp < 0) {
      out += s.slice(i);
      break;
    }
    out += s.slice(i, amp);
    i = amp;
    if (s.charCodeAt(i + 1) === 35) {
      const hex = s.charCodeAt(i + 2) === 120 || s.charCodeAt(i + 2) === 88;
      let j = i + (hex ? 3 : 2);
      const start = j;
      while (j < n && j - start < 12 && (hex ? /[0-9a-fA-F]/.test(s[j]!) : isDigit(s.charCodeAt(j)))) j++;
      if (j > start && s.charCodeAt(j) === 59) {
        const v = parseInt(s.slice(start, j), hex ? 16 : 10);
        // The two marker characters never come from the text.
        if (v > 0 && v < 0x110000 && v !== 1 && v !== 2) out += String.fromCodePoint(v);
        i = j + 1;
        continue;
      }
      out += '&';
      i++;
      continue;
    }
    let j = i + 1;
    while (j < n && j - i <= 10 && (isLetter(s.charCodeAt(j)) || isDigit(s.charCodeAt(j)))) j++;
    if (j > i + 1 && s.charCodeAt(j) === 59) {
      const name = s.slice(i + 1, j);
      let v: string | undefined = Object.prototype.hasOwnProperty.call(NAMED, name) ? NAMED[name] : undefined;
      if (v === undefined) {
        const low = name.toLowerCase();
        if (Object.prototype.hasOwnProperty.call(NAMED, low)) {
          v = NAMED[low]!;
          if (name[0] !== name[0]!.toLowerCase()) v = v.toUpperCase();
        }
      }
      if (v !== undefined) {
        out += v;
        i = j + 1;
        continue;
      }
    }
    out += '&';
    i++;
  }
  return out;
}

/** Makes cue text safe for the overlay: escaped text plus only <i>, <b>, <u> and <br>. */
export function sanitizeCueHtml(text: string): string {
  let s = '';
  for (let i = 0; i < text.length; i++) {
    const c = text.charCodeAt(i);
    if (c !== 13 && c !== 1 && c !== 2) s += text[i];
  }
  s = entityPass(tagPass(s));
  s = s.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;');
  s = s.replace(/\u0001([ibu])/g, '<$1>').replace(/\u0002([ibu])/g, '</$1>');
  return s.trim().replace(/\n/g, '<br>');
}

/** Removes brace blocks: every one, or only those starting with "{\" (override tags). */
export function removeBraceBlocks(s: string, overridesOnly: boolean): string {
  let out = '';
  let i = 0;
  let nextClose = -2;
  while (i < s.length) {
    const open = s.indexOf('{', i);
    if (open < 0) {
      out += s.slice(i);
      break;
    }
    out += s.slice(i, open);
    if (overridesOnly && s[open + 1] !== '\\') {
      out += '{';
      i = open + 1;
      continue;
    }
    if (nextClose !== -1 && nextClose < open) nextClose = s.indexOf('}', open);
    if (nextClose < 0) {
      out += s.slice(open);
      break;
    }
    i = nextClose + 1;
  }
  return out;
}

/** The plain text of sanitized markup (line breaks kept). */
export function cueText(html: string): string {
  return html
    .replace(/<br>/g, '\n')
    .replace(/<\/?[ibu]>/g, '')
    .replace(/&lt;/g, '<')
    .replace(/&gt;/g, '>')
    .replace(/&amp;/g, '&');
}
