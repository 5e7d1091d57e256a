// The default-player question of the desktop program: without files on the
// command line, at most once per 30 days, 2.5 s after start. Asking stores the
// time; using the button stores the time plus ten years, so it is not asked again.
import { errorText, native } from '../bridge/native';
import { K } from '../core/keys';
import { store } from '../core/store';
import { t } from '../i18n/i18n';
import { toast } from '../ui/toast';

const MONTH_MS = 30 * 86400e3;
export const SET_BONUS_MS = 315_360_000_000;

/** Whether to ask now, given the stored time (ms) and whether files came on the command line. */
export function shouldAsk(stored: number | null, now: number, hadFiles: boolean): boolean {
  if (hadFiles) return false;
  return stored === null || !Number.isFinite(stored) || now - stored >= MONTH_MS;
}

export function defaultPlayerQuestion(hadFiles: boolean): void {
  const raw = store().getRaw(K.defaultAsked);
  const stored = raw === null ? null : Number(raw);
  if (!shouldAsk(stored, Date.now(), hadFiles)) return;
  setTimeout(() => {
    store().setRaw(K.defaultAsked, String(Date.now()));
    toast(
      t('h.defaultAsk'),
      t('set.defaultApp'),
      () => {
        store().setRaw(K.defaultAsked, String(Date.now() + SET_BONUS_MS));
        native.open_default_apps().catch((e) => toast(errorText(e).slice(0, 200)));
      },
      false,
      true,
    );
  }, 2500);
}
