// The ask dialog and its forms: confirm, inform and prompt. One dialog at a
// time; later questions wait for the earlier ones.
import { t } from '../i18n/i18n';

export interface AskOptions {
  okLabel?: string;
  danger?: boolean;
  /** Text field: "text" for one line, "multiline" for a four-row area. */
  input?: 'text' | 'multiline';
  value?: string;
  placeholder?: string;
  /** Only a Close button. */
  inform?: boolean;
}

let chain: Promise<unknown> = Promise.resolve();

function $(id: string): HTMLElement | null {
  return document.getElementById(id);
}

/** Any dialog button of type button with value "cancel" closes its dialog with "cancel". */
export function wireCancelButtons(root: Document = document): void {
  root.addEventListener('click', (ev) => {
    const b = (ev.target as Element | null)?.closest?.('button[type="button"][value="cancel"]');
    const d = b?.closest('dialog');
    if (b && d instanceof HTMLDialogElement && d.open) d.close('cancel');
  });
}

function runAsk(message: string, o: AskOptions): Promise<string | null> {
  const dlg = $('askDlg') as HTMLDialogElement | null;
  const msg = $('askMsg');
  const input = $('askInput') as HTMLInputElement | null;
  const area = $('askArea') as HTMLTextAreaElement | null;
  const ok = $('askOk') as HTMLButtonElement | null;
  const cancel = $('askCancel') as HTMLButtonElement | null;
  if (!dlg || !msg || !input || !area || !ok || !cancel) return Promise.resolve(null);
  const back = document.activeElement as HTMLElement | null;
  msg.textContent = message;
  const field = o.input === 'multiline' ? area : o.input === 'text' ? input : null;
  input.hidden = field !== input;
  area.hidden = field !== area;
  if (field) {
    field.value = o.value ?? '';
    field.placeholder = o.placeholder ?? '';
  }
  ok.textContent = o.inform ? t('quick.close') : (o.okLabel ?? t('ask.ok'));
  ok.classList.toggle('danger', !!o.danger && !o.inform);
  cancel.textContent = t('dl.cancel');
  cancel.hidden = !!o.inform;

  return new Promise((resolve) => {
    let answer: string | null = null;
    const submit = (): void => {
      answer = field ? field.value : 'ok';
      dlg.close('ok');
    };
    const onOk = (): void => submit();
    const onCancel = (): void => {
      answer = null;
      dlg.close('cancel');
    };
    const onKey = (ev: KeyboardEvent): void => {
      ev.stopPropagation();
      if (ev.key === 'Enter' && ev.target === input && field === input && !ev.isComposing && ev.keyCode !== 229) {
        ev.preventDefault();
        submit();
      }
    };
    const onClose = (): void => {
      ok.removeEventListener('click', onOk);
      cancel.removeEventListener('click', onCancel);
      dlg.removeEventListener('keydown', onKey);
      dlg.removeEventListener('keyup', stop);
      dlg.removeEventListener('close', onClose);
      if (o.inform) answer = null;
      try {
        back?.focus?.();
      } catch {
        /* gone */
      }
      resolve(answer);
    };
    const stop = (ev: Event): void => ev.stopPropagation();
    ok.addEventListener('click', onOk);
    cancel.addEventListener('click', onCancel);
    dlg.addEventListener('keydown', onKey);
    dlg.addEventListener('keyup', stop);
    dlg.addEventListener('close', onClose);
    try {
      dlg.showModal();
    } catch {
      dlg.setAttribute('open', '');
    }
    if (field) {
      field.focus();
      field.select();
    } else if (o.danger && !o.inform) cancel.focus();
    else ok.focus();
  });
}

/** Asks a question; the answer is the field's text, "ok" without a field, or null when dismissed. */
export function ask(message: string, o: AskOptions = {}): Promise<string | null> {
  const p = chain.then(() => runAsk(message, o));
  chain = p.catch(() => undefined);
  return p;
}

export async function confirmAsk(message: string, o: Omit<AskOptions, 'input' | 'inform'> = {}): Promise<boolean> {
  return (await ask(message, o)) !== null;
}

export async function inform(message: string): Promise<void> {
  await ask(message, { inform: true });
}

export function prompt(
  message: string,
  o: { value?: string; multiline?: boolean; okLabel?: string; placeholder?: string } = {},
): Promise<string | null> {
  const opts: AskOptions = { input: o.multiline ? 'multiline' : 'text' };
  if (o.value !== undefined) opts.value = o.value;
  if (o.okLabel !== undefined) opts.okLabel = o.okLabel;
  if (o.placeholder !== undefined) opts.placeholder = o.placeholder;
  return ask(message, opts);
}

/** Whether any modal dialog is open. */
export function dialogOpen(): boolean {
  return document.querySelector('dialog[open]') !== null;
}
