// Subtitle bytes to text: byte-order marks, UTF-16 told by its zero bytes,
// UTF-8 (strict, then lenient), else the legacy code page whose decoding
// scores best, with the UI language as a tie-breaking hint.
import { SUB_ENCODINGS } from '../core/settings';

/** The text encodings a user may force (WHATWG labels); "auto" detects. */
export const TEXT_ENCODINGS = SUB_ENCODINGS;
export type TextEncodingName = (typeof TEXT_ENCODINGS)[number];

/** Legacy candidates in the order ties are decided. */
export const LEGACY_CANDIDATES = [
  'euc-kr',
  'shift_jis',
  'euc-jp',
  'gb18030',
  'big5',
  'windows-1251',
  'koi8-r',
  'windows-1252',
  'windows-1254',
  'windows-1250',
] as const;

export interface DecodedText {
  text: string;
  encoding: string;
}

const COMMON_HANGUL_TEXT =
  '이다는가에의을를고하지그한서도로기있리사어자수나아니내요해게거시대우일정보만라주말들것면안사람까네데되요야여오와원위음인장전제좀중진했할함합니까습니다세요어요아요죠군요구나네요잖아뭐왜어디누구언제어떻게그래저우리너희당신여기거기저기지금오늘내일어제정말진짜그냥이제다시모두같이많이너무아주조금빨리천천히좋아싫어괜찮아미안고마워감사사랑엄마아빠형누나오빠언니동생친구선생님학교회사집밥물돈차길문방손눈발머리마음생각시간사이처음마지막또한번두세네다섯여섯일곱여덟아홉열백천만원년월일시분초반점앞뒤위아래옆안밖속겉왼오른쪽남북동서알모르보듣먹마시자가오나들살죽울웃싸놀배타찾잡놓두받주쓰읽걷뛰앉서일어나잠깨입벗씻열닫켜끄돌아와가서보고싶은데던던지면서려고도록게요며야겠네걸건줄테냐니까봐서라도든지만큼처럼보다부터까지에게한테께서마다조차밖에뿐요은는이가을를과와랑의로으로에서';

/** The frequent Hangul syllables that score higher under euc-kr. */
export const COMMON_HANGUL: ReadonlySet<number> = new Set([...COMMON_HANGUL_TEXT].map((c) => c.codePointAt(0)!));

function decoder(label: string, fatal = false): TextDecoder | null {
  try {
    return new TextDecoder(label, { fatal });
  } catch {
    return null;
  }
}

/** Decodes two-byte sequences of the given ranges and keeps the single characters they give. */
function charSet(
  label: string,
  leads: [number, number],
  trails: [number, number][],
  skip?: (lead: number, trail: number) => boolean,
): Set<number> {
  const out = new Set<number>();
  const d = decoder(label);
  if (!d) return out;
  const buf = new Uint8Array(2);
  for (let lead = leads[0]; lead <= leads[1]; lead++) {
    for (const [a, b] of trails) {
      for (let trail = a; trail <= b; trail++) {
        if (skip?.(lead, trail)) continue;
        buf[0] = lead;
        buf[1] = trail;
        const s = d.decode(buf);
        if (s.length === 1 && s !== '\uFFFD') out.add(s.charCodeAt(0));
      }
    }
  }
  return out;
}

interface RefSets {
  ksHangul: Set<number>;
  gb: Set<number>;
  big5: Set<number>;
  jis: Set<number>;
}
let refs: RefSets | null = null;

/** The reference character sets, built on first use from the platform's decoders. */
export function referenceSets(): RefSets {
  if (refs) return refs;
  refs = {
    ksHangul: charSet('euc-kr', [0xb0, 0xc8], [[0xa1, 0xfe]]),
    gb: charSet('gb18030', [0xb0, 0xf7], [[0xa1, 0xfe]]),
    big5: charSet(
      'big5',
      [0xa4, 0xc6],
      [
        [0x40, 0x7e],
        [0xa1, 0xfe],
      ],
    ),
    jis: charSet(
      'shift_jis',
      [0x88, 0x98],
      [[0x40, 0xfc]],
      (lead, trail) => trail === 0x7f || (lead === 0x88 && trail < 0x9f) || (lead === 0x98 && trail > 0x72),
    ),
  };
  return refs;
}

const isAsciiLetter = (c: number): boolean => (c >= 65 && c <= 90) || (c >= 97 && c <= 122);
const isAsciiUpper = (c: number): boolean => c >= 65 && c <= 90;
const isLatinLetter = (c: number): boolean => c >= 0xc0 && c <= 0x17f && c !== 0xd7 && c !== 0xf7;
const isCyrillic = (c: number): boolean =>
  (c >= 0x410 && c <= 0x44f) ||
  c === 0x401 ||
  c === 0x451 ||
  (c >= 0x404 && c <= 0x407) ||
  (c >= 0x454 && c <= 0x457) ||
  c === 0x490 ||
  c === 0x491;

const cp = (s: string): Set<number> => new Set([...s].map((c) => c.codePointAt(0)!));
const CYR_GOOD = cp('оеаинтсрвлОЕАИНТСРВЛ');
const CYR_BAD = cp('юфъщэцЮФЪЩЭЦ');
const THORN_ETH = cp('þðÞÐ');
const ODD_SIGNS = cp('³¹¿£¥¾¼ºª');
const ODD_SIGNS_ALONE = cp('³¹¿');

/** Scores a text decoded with `enc`: higher means more plausible. */
export function scoreDecoding(text: string, enc: string): number {
  const r = referenceSets();
  const a = enc === 'windows-1252' || enc === 'windows-1254';
  const w = a || enc === 'windows-1250';
  const cyrEnc = enc === 'windows-1251' || enc === 'koi8-r';
  const common = enc === 'gb18030' ? r.gb : enc === 'big5' ? r.big5 : enc === 'shift_jis' || enc === 'euc-jp' ? r.jis : null;
  let score = 0;
  const n = text.length;
  for (let i = 0; i < n; i++) {
    const c = text.charCodeAt(i);
    if (c < 0x80) {
      if ((c < 0x20 || c === 0x7f) && c !== 9 && c !== 10 && c !== 13) score -= 10;
      continue;
    }
    const p = i > 0 ? text.charCodeAt(i - 1) : -1;
    const nx = i + 1 < n ? text.charCodeAt(i + 1) : -1;
    if (c === 0xfffd) score -= 20;
    else if (c <= 0x9f) score -= 5;
    else if (c >= 0xe000 && c <= 0xf8ff) score -= 8;
    else if (c >= 0xac00 && c <= 0xd7a3) {
      if (enc === 'euc-kr' && r.ksHangul.has(c)) score += COMMON_HANGUL.has(c) ? 4 : 2;
      else score -= 2;
    } else if (c >= 0x3040 && c <= 0x30ff) {
      if (enc === 'shift_jis' || enc === 'euc-jp') score += 4;
    } else if (c === 0x3002 || c === 0xff0c) {
      if (enc === 'euc-kr') score -= 2;
      else if (enc === 'gb18030' || enc === 'big5') score += 1;
    } else if (c >= 0x4e00 && c <= 0x9fff) {
      if (enc === 'euc-kr') score -= 1;
      else if (common?.has(c)) score += 3;
      else if (enc === 'gb18030') score -= 2;
    } else if (isCyrillic(c)) {
      if (cyrEnc && !isAsciiLetter(p) && !isAsciiLetter(nx)) score += CYR_GOOD.has(c) ? 1 : CYR_BAD.has(c) ? -1 : 0.25;
      else score -= 1;
    } else if (isLatinLetter(c) && w) {
      if (a && THORN_ETH.has(c)) score -= 2;
      else if (a && (c === 0xec || c === 0xf9) && isAsciiLetter(nx)) score -= 3;
      else if (a && (c === 0xf5 || c === 0xd5) && nx !== 0x65 && nx !== 0x45) score -= 2;
      else if (enc === 'windows-1250' && c >= 0x100 && isAsciiUpper(nx) && !isAsciiUpper(p)) score -= 1;
      else if (enc === 'windows-1250' && (c === 0x111 || c === 0x110)) score += 0;
      else if (isAsciiLetter(p) || isAsciiLetter(nx)) score += 1;
      else if (isLatinLetter(p) && isLatinLetter(nx)) score -= 1;
    } else if (
      a &&
      ODD_SIGNS.has(c) &&
      (isAsciiLetter(p) || isLatinLetter(p)) &&
      (isAsciiLetter(nx) || isLatinLetter(nx) || ODD_SIGNS_ALONE.has(c))
    ) {
      score -= 4;
    } else if (a && (c === 0xbf || c === 0xa1) && isAsciiLetter(nx) && !isAsciiLetter(p)) {
      score += 1;
    } else if (enc === 'windows-1252' && c === 0x178 && p >= 97 && p <= 122) {
      score -= 4;
    } else if (c >= 0xff61 && c <= 0xff9f) {
      score -= 2;
    }
  }
  return score;
}

const HINTS: Record<string, string> = {
  ko: 'euc-kr',
  ja: 'shift_jis',
  'zh-cn': 'gb18030',
  zh: 'gb18030',
  'zh-tw': 'big5',
  ru: 'windows-1251',
  en: 'windows-1252',
  es: 'windows-1252',
  fr: 'windows-1252',
  de: 'windows-1252',
  pt: 'windows-1252',
  id: 'windows-1252',
};

/** The legacy encoding a UI language prefers, if any. */
export function hintedEncoding(lang: string): string | null {
  const l = (lang || '').toLowerCase();
  return HINTS[l] ?? HINTS[l.split('-')[0]!] ?? null;
}

function hasBom(b: Uint8Array): boolean {
  return (
    (b.length >= 3 && b[0] === 0xef && b[1] === 0xbb && b[2] === 0xbf) ||
    (b.length >= 2 && ((b[0] === 0xff && b[1] === 0xfe) || (b[0] === 0xfe && b[1] === 0xff)))
  );
}

function strictUtf8(b: Uint8Array): string | null {
  try {
    return decoder('utf-8', true)!.decode(b);
  } catch {
    return null;
  }
}

function hasHighByte(b: Uint8Array): boolean {
  for (let i = 0; i < b.length; i++) if (b[i]! >= 0x80) return true;
  return false;
}

/** UTF-16 without a byte-order mark, told by the share of zero bytes at even and odd offsets. */
export function sniffUtf16(b: Uint8Array): 'utf-16le' | 'utf-16be' | null {
  const n = Math.min(b.length - (b.length % 2), 4000);
  if (n < 8) return null;
  let even = 0;
  let odd = 0;
  for (let i = 0; i < n; i++) {
    if (b[i] === 0) {
      if (i % 2) odd++;
      else even++;
    }
  }
  if (odd > n * 0.15 && even < n * 0.02) return 'utf-16le';
  if (even > n * 0.15 && odd < n * 0.02) return 'utf-16be';
  return null;
}

function hasC1OrReplacement(s: string): boolean {
  for (let i = 0; i < s.length; i++) {
    const c = s.charCodeAt(i);
    if (c === 0xfffd || (c >= 0x80 && c <= 0x9f)) return true;
  }
  return false;
}

/** Decodes subtitle bytes; never fails (windows-1252 at worst). */
export function decodeSubtitleBytes(bytes: Uint8Array, encoding: string = 'auto', lang = 'ko'): DecodedText {
  const enc = (encoding || 'auto').toLowerCase();
  if (enc !== 'auto' && !hasBom(bytes) && !(hasHighByte(bytes) && strictUtf8(bytes) !== null)) {
    const d = decoder(enc);
    if (d) return { text: d.decode(bytes), encoding: enc };
  }
  if (bytes.length >= 3 && bytes[0] === 0xef && bytes[1] === 0xbb && bytes[2] === 0xbf) {
    return { text: decoder('utf-8')!.decode(bytes.subarray(3)), encoding: 'utf-8' };
  }
  if (bytes.length >= 2 && bytes[0] === 0xff && bytes[1] === 0xfe)
    return { text: decoder('utf-16le')!.decode(bytes.subarray(2)), encoding: 'utf-16le' };
  if (bytes.length >= 2 && bytes[0] === 0xfe && bytes[1] === 0xff)
    return { text: decoder('utf-16be')!.decode(bytes.subarray(2)), encoding: 'utf-16be' };
  const u16 = sniffUtf16(bytes);
  if (u16) return { text: decoder(u16)!.decode(bytes), encoding: u16 };
  const strict = strictUtf8(bytes);
  if (strict !== null) return { text: strict, encoding: 'utf-8' };
  const lenient = decoder('utf-8')!.decode(bytes);
  let good = 0;
  let bad = 0;
  for (let i = 0; i < lenient.length; i++) {
    const c = lenient.charCodeAt(i);
    if (c === 0xfffd) bad++;
    else if (c >= 0x80) good++;
  }
  if (good >= 3 && good >= 10 * bad) return { text: lenient, encoding: 'utf-8' };

  const tried: { enc: string; text: string; score: number }[] = [];
  for (const cand of LEGACY_CANDIDATES) {
    const d = decoder(cand);
    if (!d) continue;
    const text = d.decode(bytes);
    tried.push({ enc: cand, text, score: scoreDecoding(text, cand) });
  }
  if (!tried.length) return { text: '', encoding: 'windows-1252' };
  let best = tried[0]!;
  for (const t of tried) if (t.score > best.score) best = t;
  const pref = hintedEncoding(lang);
  const hinted = pref ? tried.find((t) => t.enc === pref) : undefined;
  if (hinted && hinted !== best && hinted.score > 0 && hinted.score >= 0.9 * best.score && !hasC1OrReplacement(hinted.text)) best = hinted;
  return { text: best.text, encoding: best.enc };
}
