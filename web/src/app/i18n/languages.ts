// The 12 player languages, their names and the mapping of any language tag
// onto one of them. Pure logic: no DOM.
export const LANGS = ['en', 'ko', 'ja', 'zh-CN', 'zh-TW', 'es', 'pt', 'fr', 'de', 'ru', 'vi', 'id'] as const;
export type Lang = (typeof LANGS)[number];

export const LANG_NAMES: Record<Lang, string> = {
  en: 'English',
  ko: '한국어',
  ja: '日本語',
  'zh-CN': '简体中文',
  'zh-TW': '繁體中文',
  es: 'Español',
  pt: 'Português',
  fr: 'Français',
  de: 'Deutsch',
  ru: 'Русский',
  vi: 'Tiếng Việt',
  id: 'Bahasa Indonesia',
};

/** Maps a language tag onto a player language, or null. */
export function mapLang(tag: unknown): Lang | null {
  if (typeof tag !== 'string') return null;
  const t = tag.trim().toLowerCase().replace(/_/g, '-');
  if (!t || t.length > 64) return null;
  if (t.startsWith('zh')) return /tw|hk|mo|hant/.test(t) ? 'zh-TW' : 'zh-CN';
  for (const l of LANGS) {
    const ll = l.toLowerCase();
    if (t === ll || t.startsWith(ll + '-')) return l;
  }
  return null;
}

/** The first candidate that maps to a player language, else English. */
export function chooseLang(candidates: readonly unknown[]): Lang {
  for (const c of candidates) {
    const m = mapLang(c);
    if (m) return m;
  }
  return 'en';
}
