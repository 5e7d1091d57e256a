// Always on top for the normal window, and the pin of the mini window (the
// same button acts as the mini bar's pin while the mini window is on).
import { native } from '../bridge/native';
import { S, setSettings } from '../core/app';
import { t } from '../i18n/i18n';
import { osd } from '../ui/osd';

/** Whether the mini window is on (set by the mini window). */
export const miniState = { on: false };

function showPin(on: boolean): void {
  const b = document.getElementById('onTopBtn');
  if (!b) return;
  b.classList.toggle('on', on);
  b.setAttribute('aria-pressed', String(on));
}

/** Puts the normal window on top or not; a failure stores false. */
export async function setWindowOnTop(on: boolean): Promise<boolean> {
  let ok = on;
  try {
    await native.win_on_top(on);
  } catch (e) {
    console.error('win_on_top', e);
    ok = false;
  }
  setSettings({ winOnTop: ok });
  showPin(ok);
  return ok;
}

/** The mini window's pin: flips `miniOnTop`. */
export function toggleMiniPin(): void {
  const on = !S().miniOnTop;
  setSettings({ miniOnTop: on });
  native.win_on_top(on).catch(() => {});
  osd(t(on ? 'mini.onTopOn' : 'mini.onTopOff'));
}

/** The pin button and the menu's "Always on top". */
export function toggleOnTop(): void {
  if (miniState.on) {
    toggleMiniPin();
    return;
  }
  void setWindowOnTop(!S().winOnTop).then((on) => osd(t(on ? 'mini.onTopOn' : 'mini.onTopOff')));
}

/** The pin button's look at start-up. */
export function showWindowPin(): void {
  showPin(S().winOnTop);
}
