// The close flow of the desktop window: the shell holds a close request and
// sends "close-requested"; the page acknowledges it, asks when work would be
// lost, saves the resume point and closes with win_close.
import { native } from '../bridge/native';
import { t } from '../i18n/i18n';
import { confirmAsk } from '../ui/dialogs';
import { callHook, hooks } from '../core/hooks';

let asking = false;

/** What would stop if the window closed now, as translated words. */
export async function pendingWork(): Promise<string[]> {
  const list: string[] = [];
  if (callHook('broadcasting') === true) list.push(t('close.t.broadcast'));
  if (callHook('recording') === true) list.push(t('close.t.record'));
  if (callHook('inRoom') === true) list.push(t('close.t.room'));
  if (await native.app_busy()) list.push(t('close.t.work'));
  return list;
}

/** Runs the close question; answers whether the window is being closed. */
export async function closeQuestion(): Promise<boolean> {
  if (asking) return false;
  asking = true;
  try {
    const list = await pendingWork();
    if (list.length) {
      const ok = await confirmAsk(t('close.ask', { list: list.join(', ') }), { danger: true, okLabel: t('close.yes') });
      if (!ok) return false;
    }
    if (hooks.saveResume) callHook('saveResume');
    try {
      await native.win_close();
    } catch (e) {
      console.error('win_close failed', e);
    }
    return true;
  } finally {
    asking = false;
  }
}

/** The "close-requested" event: every held request is acknowledged at once (else the shell closes the window by itself); a question already open is not asked again. */
export function onCloseRequested(): void {
  void native.win_close_ack();
  if (asking) return;
  void closeQuestion();
}

export function closeQuestionOpen(): boolean {
  return asking;
}
