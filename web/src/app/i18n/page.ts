// Translating the page through its attributes, and choosing the language.
import { K } from '../core/keys';
import { store } from '../core/store';
import { clearToasts } from '../ui/toast';
import { callHook } from '../core/hooks';
import { currentLang, loadLang, t } from './i18n';
import { chooseLang, mapLang, type Lang } from './languages';

/** data-i18n (text), data-i18n-title (title and accessible name), data-i18n-tip (title), data-i18n-aria (accessible name), data-i18n-ph (placeholder). */
export function translatePage(root: ParentNode = document): void {
  for (const el of root.querySelectorAll<HTMLElement>('[data-i18n]')) el.textContent = t(el.dataset.i18n!);
  for (const el of root.querySelectorAll<HTMLElement>('[data-i18n-title]')) {
    const s = t(el.dataset.i18nTitle!);
    el.title = s;
    el.setAttribute('aria-label', s);
  }
  for (const el of root.querySelectorAll<HTMLElement>('[data-i18n-tip]')) el.title = t(el.dataset.i18nTip!);
  for (const el of root.querySelectorAll<HTMLElement>('[data-i18n-aria]')) el.setAttribute('aria-label', t(el.dataset.i18nAria!));
  for (const el of root.querySelectorAll<HTMLInputElement | HTMLTextAreaElement>('[data-i18n-ph]')) el.placeholder = t(el.dataset.i18nPh!);
}

/** The language of this start: the "lang" parameter, qn.lang, the browser's languages, else English. */
export function startLang(): Lang {
  let param: string | null = null;
  try {
    param = new URLSearchParams(location.search).get('lang');
  } catch {
    /* no address */
  }
  const nav = typeof navigator !== 'undefined' ? [...(navigator.languages ?? []), navigator.language] : [];
  return chooseLang([param, store().getRaw(K.lang), ...nav]);
}

function applyLangAttr(lang: Lang): void {
  document.documentElement.lang = lang;
}

/** Loads the start language and translates the page. */
export async function initLang(): Promise<Lang> {
  const lang = startLang();
  await loadLang(lang);
  applyLangAttr(currentLang());
  translatePage();
  return currentLang();
}

/** A language chosen in the settings: stored, the address's "lang" rewritten, toasts dropped, the page translated again. */
export async function setLanguage(code: string): Promise<void> {
  const lang = mapLang(code) ?? 'en';
  store().setRaw(K.lang, lang);
  await loadLang(lang);
  applyLangAttr(currentLang());
  try {
    const u = new URL(location.href);
    if (u.searchParams.has('lang')) {
      u.searchParams.set('lang', lang);
      history.replaceState(history.state, '', u.toString());
    }
  } catch {
    /* no address */
  }
  clearToasts();
  translatePage();
  callHook('rerender');
}
