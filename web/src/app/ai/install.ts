// Puts the AI features and the language-learning tools into the page: the
// subtitle menu's entries, the script tab, the native progress events and the
// keyboard's auto-sync.
import { hasDesktopBridge } from '../bridge/native';
import { hooks } from '../core/hooks';
import { isDesktop } from '../core/platform';
import { owners } from '../controls/owners';
import { t } from '../i18n/i18n';
import { openFavourite } from '../library/tabs';
import type { Favourite } from '../library/favourites';
import { clearScriptLibrary, installScriptPanel, openers, setPanelTranslator } from '../learn/panel';
import { heardCues, installPractice } from '../learn/practice';
import { playback } from '../playback/index';
import { subtitleState } from '../subs/player';
import { addSubtitleMenuEntries, type MenuEntry } from '../subs/ui';
import {
  asrLang,
  asrRunning,
  autoSync,
  cancelAsrFromMenu,
  cancelTranslation,
  cycleAsrLang,
  dubbingOn,
  installAiState,
  llmStatus,
  makeAiSubtitles,
  onAsrProgress,
  onLlmProgress,
  openSummary,
  refreshLlmStatus,
  stopDubbing,
  toggleDubbing,
  translate,
  translateText,
  translationAvailable,
  translatingNow,
  translationRecord,
  uiLangName,
} from './features';
import './ai.css';

function asrLangLabel(): string {
  const code = asrLang();
  if (code === 'auto') return t('ai.auto');
  try {
    return new Intl.DisplayNames([document.documentElement.lang || 'en'], { type: 'language' }).of(code) ?? code;
  } catch {
    return code;
  }
}

/** The AI entries of the subtitle menu, in order, each under its condition. */
export function aiMenuEntries(): MenuEntry[] {
  const st = subtitleState();
  const cues = st.primary.length > 0;
  const lang = uiLangName();
  const out: MenuEntry[] = [];
  if (cues) out.push({ label: `🎯 ${t('as.menu')}`, run: () => void autoSync() });
  if (cues || dubbingOn()) out.push({ label: `🗣 ${t('ai.dub', { lang })}`, checked: dubbingOn(), run: () => void toggleDubbing() });
  if (cues && translationAvailable()) out.push({ label: `🌐 ${t('ai.translate', { lang })}`, run: () => void translate('best') });
  if (cues && llmStatus().available) out.push({ label: `⚡ ${t('ai.translateFast', { lang })}`, run: () => void translate('fast') });
  if (translatingNow()) out.push({ label: t('ai.cancelTr'), run: cancelTranslation });
  const it = playback()?.current;
  if (isDesktop() && hasDesktopBridge() && it?.kind === 'path' && it.path) {
    out.push({ label: `✨ ${t('ai.asrSmall')}`, run: () => void makeAiSubtitles('small') });
    out.push({ label: `⚡ ${t('ai.asrBase')}`, run: () => void makeAiSubtitles('base') });
    out.push({ label: `🌐 ${t('ai.asrLang', { lang: asrLangLabel() })}`, run: cycleAsrLang });
  }
  if (asrRunning()) out.push({ label: t('ai.asrCancel'), run: cancelAsrFromMenu });
  if (cues) out.push({ label: `📝 ${t('study.menu')}`, run: () => void openSummary() });
  return out;
}

export function installAi(): void {
  installAiState();
  installScriptPanel();
  installPractice();
  addSubtitleMenuEntries(aiMenuEntries);
  setPanelTranslator({ can: translationAvailable, translate: translateText });
  heardCues.get = () => {
    const tr = translationRecord();
    const st = subtitleState();
    return tr && st.primary === tr.tr ? tr.orig : st.primary;
  };
  openers.openAt = (src, name, at) => {
    if (!src || typeof src !== 'object') return false;
    openFavourite({ id: '', title: name, at: 0, tags: [], ...(src as Partial<Favourite>) } as Favourite);
    // Once that video plays, go to the moment.
    const until = Date.now() + 20000;
    const wait = setInterval(() => {
      const r = playback();
      if (Date.now() > until) clearInterval(wait);
      else if (r?.current?.name === name && (r.element?.readyState ?? 0) >= 1) {
        clearInterval(wait);
        void r.seek(at);
      }
    }, 250);
    return true;
  };
  Object.assign(owners, { autosync: () => void autoSync() });
  const prevAsr = hooks.onAsrProgress;
  hooks.onAsrProgress = (p) => {
    prevAsr?.(p);
    onAsrProgress(p);
  };
  const prevLlm = hooks.onLlmProgress;
  hooks.onLlmProgress = (p) => {
    prevLlm?.(p);
    onLlmProgress(p);
  };
  const prevWire = hooks.wireButtons;
  hooks.wireButtons = () => {
    prevWire?.();
    void refreshLlmStatus();
  };
  const prevCleared = hooks.clearedHistory;
  hooks.clearedHistory = () => {
    prevCleared?.();
    void clearScriptLibrary();
  };
  addEventListener('pagehide', stopDubbing);
}
