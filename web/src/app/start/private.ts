// The private session: nothing of it is kept on the device.
import { callHook } from '../core/hooks';
import { store } from '../core/store';
import { currentItem } from '../play/playlist';
import { t } from '../i18n/i18n';
import { toast } from '../ui/toast';

function mark(on: boolean): void {
  if (on) document.documentElement.dataset.private = '1';
  else delete document.documentElement.dataset.private;
  document.getElementById('privateBtn')?.setAttribute('aria-pressed', String(on));
}

export function isPrivate(): boolean {
  return store().isPrivate;
}

export function setPrivateSession(on: boolean): void {
  if (on === store().isPrivate) return;
  if (on) {
    callHook('saveResume');
    const it = currentItem();
    if (it) it.noRecord = true;
    store().setPrivate(true);
    mark(true);
    toast(t('mt.privateOn'));
  } else {
    store().setPrivate(false);
    mark(false);
    callHook('reloadAfterPrivate');
    toast(t('mt.privateOff'));
  }
}

export function togglePrivateSession(): void {
  setPrivateSession(!store().isPrivate);
}

/** At start: a tab that was private stays private. */
export function restorePrivateSession(): void {
  if (!store().sessionSaysPrivate()) return;
  store().setPrivate(true);
  mark(true);
  setTimeout(() => toast(t('mt.privateOn')), 800);
}
