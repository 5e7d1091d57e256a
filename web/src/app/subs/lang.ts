// Subtitle languages: whether lines are in another language than the UI,
// and labels for embedded tracks. No page access.

type Script = 'hangul' | 'kana' | 'cjk' | 'cyrillic' | 'latin' | 'other';

const WORDS: Record<string, string> = {
  en: 'the and you that is it to of what this in my me for not have be your we are was with just do no can on he all so know but they here right',
  es: 'que de no la el es y en lo un por qué me una te los se con para mi está si pero las bien eso yo del al como más esto',
  fr: 'de je est pas le vous la tu que et les un il à ne en ce une qui me mais pour on des sur au avec moi elle bien oui',
  de: 'ich die und du der nicht ist das zu sie es wir in ein mit was mir den auf ja sich mich hier dich dass so aber eine noch',
  pt: 'que não de o a é e um você eu para se do uma com me isso da em está os por mas no na meu ele bem sim',
  vi: 'không tôi là anh có của em và một cô này được những người cái đi gì đó chúng ta với thì làm như cho đã rồi biết',
  id: 'yang aku tidak kau ini itu dan di apa saya kita ada ke kamu untuk dia akan dengan bisa mereka sudah tahu kami baik ya juga',
};

const stripAccents = (s: string): string =>
  s
    .normalize('NFD')
    .replace(/[\u0300-\u036f]/g, '')
    .normalize('NFC');

let wordSets: [string, Set<string>][] | null = null;
function lists(): [string, Set<string>][] {
  wordSets ??= Object.entries(WORDS).map(([k, v]) => [k, new Set(v.split(' ').map(stripAccents))]);
  return wordSets;
}

function scriptOf(text: string): Script {
  const n = { hangul: 0, kana: 0, cjk: 0, cyrillic: 0, latin: 0 };
  for (const ch of text) {
    const c = ch.codePointAt(0)!;
    if (c >= 0xac00 && c <= 0xd7a3) n.hangul++;
    else if (c >= 0x3040 && c <= 0x30ff) n.kana++;
    else if (c >= 0x4e00 && c <= 0x9fff) n.cjk++;
    else if (c >= 0x400 && c <= 0x4ff) n.cyrillic++;
    else if ((c >= 65 && c <= 90) || (c >= 97 && c <= 122) || (c >= 0xc0 && c <= 0x24f)) n.latin++;
  }
  if (n.kana > 0 && n.kana + n.cjk >= Math.max(n.hangul, n.latin, n.cyrillic)) return 'kana';
  let best: Script = 'other';
  let most = 0;
  for (const k of ['hangul', 'kana', 'cjk', 'cyrillic', 'latin'] as const) {
    if (n[k] > most) {
      most = n[k];
      best = k;
    }
  }
  return best;
}

/** Whether subtitle lines are in another language than the UI's. */
export function subtitleLanguageDiffers(lines: readonly string[], lang: string): boolean {
  const text = lines.slice(0, 200).join('\n');
  const script = scriptOf(text);
  if (script === 'other') return false;
  const ui = lang.toLowerCase().slice(0, 2);
  const expected: Script = ui === 'ko' ? 'hangul' : ui === 'ja' ? 'kana' : ui === 'zh' ? 'cjk' : ui === 'ru' ? 'cyrillic' : 'latin';
  if (script !== expected) return true;
  if (script !== 'latin' || !(ui in WORDS)) return false;
  const words = (stripAccents(text.toLowerCase()).match(/\p{L}+/gu) ?? []).slice(0, 3000);
  if (words.length < 12) return false;
  const hits = lists()
    .map(([k, set]) => [k, words.filter((w) => set.has(w)).length] as const)
    .sort((a, b) => b[1] - a[1]);
  const [win, second] = hits;
  if (!win || win[1] < 4) return false;
  if (second && second[1] > 0 && win[1] < 1.4 * second[1]) return false;
  return win[0] !== ui;
}

const ISO639_2: Record<string, string> = {
  kor: 'ko',
  eng: 'en',
  jpn: 'ja',
  chi: 'zh',
  zho: 'zh',
  cmn: 'zh',
  yue: 'yue',
  spa: 'es',
  fre: 'fr',
  fra: 'fr',
  ger: 'de',
  deu: 'de',
  rus: 'ru',
  vie: 'vi',
  ind: 'id',
  por: 'pt',
  ita: 'it',
  tha: 'th',
  ara: 'ar',
  hin: 'hi',
  tur: 'tr',
  pol: 'pl',
  dut: 'nl',
  nld: 'nl',
  swe: 'sv',
  nor: 'no',
  nob: 'nb',
  dan: 'da',
  fin: 'fi',
  gre: 'el',
  ell: 'el',
  heb: 'he',
  hun: 'hu',
  cze: 'cs',
  ces: 'cs',
  ukr: 'uk',
  rum: 'ro',
  ron: 'ro',
  may: 'ms',
  msa: 'ms',
  fil: 'fil',
  tgl: 'tl',
  per: 'fa',
  fas: 'fa',
  bul: 'bg',
  hrv: 'hr',
  srp: 'sr',
  slo: 'sk',
  slk: 'sk',
  cat: 'ca',
  ben: 'bn',
  tam: 'ta',
  tel: 'te',
};
const NO_LANGUAGE = new Set(['und', 'mul', 'zxx', 'mis', 'qaa']);

function displayName(code: string, locale: string): string | null {
  try {
    const d = new Intl.DisplayNames([locale, 'en'], { type: 'language', fallback: 'none' });
    return d.of(code) ?? null;
  } catch {
    return null;
  }
}

/** A language code's name in the UI language; empty for no language. */
export function languageDisplayName(code: string, uiLang: string): string {
  const raw = (code || '').trim();
  if (!raw || NO_LANGUAGE.has(raw.toLowerCase())) return '';
  const c = ISO639_2[raw.toLowerCase()] ?? raw.replace(/_/g, '-');
  const name = displayName(c, uiLang);
  if (name && name.toLowerCase() !== c.toLowerCase()) return name;
  return /^[A-Za-z]{2,3}$/.test(c) ? c : '';
}

export interface TrackLike {
  lang?: string | null;
  name?: string | null;
  title?: string | null;
}

/** "Base · language · title" for an embedded track. */
export function trackLabel(base: string, track: TrackLike, uiLang: string): string {
  const parts = [base];
  const lang = languageDisplayName(track.lang ?? '', uiLang);
  if (lang) parts.push(lang);
  const title = (track.name || track.title || '').slice(0, 40);
  if (title && title !== lang) parts.push(title);
  return parts.join(' · ');
}
