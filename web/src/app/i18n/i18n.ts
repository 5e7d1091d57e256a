// Translation tables: English built in, the other languages loaded on demand
// (one chunk each) and laid over English.
import { en } from './en';
import { LANGS, type Lang } from './languages';

export type Table = Record<string, string>;

const loaders: Record<Exclude<Lang, 'en'>, () => Promise<{ default: Table }>> = {
  ko: () => import('./lang/ko'),
  ja: () => import('./lang/ja'),
  'zh-CN': () => import('./lang/zh-CN'),
  'zh-TW': () => import('./lang/zh-TW'),
  es: () => import('./lang/es'),
  pt: () => import('./lang/pt'),
  fr: () => import('./lang/fr'),
  de: () => import('./lang/de'),
  ru: () => import('./lang/ru'),
  vi: () => import('./lang/vi'),
  id: () => import('./lang/id'),
};

let current: Lang = 'en';
let table: Table = {};

export function currentLang(): Lang {
  return current;
}

/** The text for `key` in the current language, else English, else the key; {name} placeholders filled. */
export function translate(key: string, vars?: Record<string, string | number>): string {
  let s = Object.prototype.hasOwnProperty.call(table, key) ? table[key]! : Object.prototype.hasOwnProperty.call(en, key) ? en[key]! : key;
  if (vars) {
    s = s.replace(/\{(\w+)\}/g, (m, name: string) => (Object.prototype.hasOwnProperty.call(vars, name) ? String(vars[name]) : m));
  }
  return s;
}

export const t = translate;

/** Only string values of a loaded table are used. */
function clean(t: unknown): Table {
  const out: Table = {};
  if (!t || typeof t !== 'object') return out;
  for (const [k, v] of Object.entries(t as Record<string, unknown>)) if (typeof v === 'string') out[k] = v;
  return out;
}

/** Loads a language's table (English needs none). A failed load keeps English and answers false. */
export async function loadLang(lang: Lang): Promise<boolean> {
  if (!LANGS.includes(lang)) lang = 'en';
  if (lang === 'en') {
    current = 'en';
    table = {};
    return true;
  }
  try {
    const mod = await loaders[lang]();
    current = lang;
    table = clean(mod.default);
    return true;
  } catch (e) {
    console.error(`language ${lang} failed to load`, e);
    current = 'en';
    table = {};
    return false;
  }
}

/** Tests: set a table directly. */
export function setTableForTests(lang: Lang, t: Table): void {
  current = lang;
  table = t;
}
