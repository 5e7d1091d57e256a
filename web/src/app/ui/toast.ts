// Toasts on the page: one line with an optional action, drawn from the queue.
import { t } from '../i18n/i18n';
import { ToastQueue, type ShownToast, type ToastSpec } from './toast-queue';

let queue: ToastQueue | null = null;
let el: HTMLElement | null = null;
let hovered = false;

/** A recent phone remote gets plain and urgent toasts (set by the remote feature). */
let remoteSink: ((text: string) => void) | null = null;
export function setRemoteSink(fn: ((text: string) => void) | null): void {
  remoteSink = fn;
}

function topModal(): HTMLElement | null {
  const open = [...document.querySelectorAll<HTMLDialogElement>('dialog[open]')].filter((d) => {
    try {
      return d.matches(':modal');
    } catch {
      return false;
    }
  });
  return open[open.length - 1] ?? null;
}

function element(): HTMLElement {
  if (el) return el;
  el = document.getElementById('toast') ?? document.createElement('div');
  el.id = 'toast';
  el.setAttribute('role', 'status');
  el.setAttribute('aria-live', 'polite');
  el.hidden = true;
  el.addEventListener('pointerenter', () => (hovered = true));
  el.addEventListener('pointerleave', () => (hovered = false));
  if (!el.isConnected) document.body.appendChild(el);
  // A modal that opens or closes while a toast shows takes the toast along.
  new MutationObserver(() => rehome()).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['open'] });
  return el;
}

function rehome(): void {
  if (!el || el.hidden) return;
  const host = topModal() ?? document.body;
  if (el.parentElement !== host) host.appendChild(el);
}

function view(): ToastQueue {
  if (queue) return queue;
  queue = new ToastQueue({
    show(s: ShownToast) {
      const box = element();
      const host = topModal() ?? document.body;
      if (box.parentElement !== host) host.appendChild(box);
      box.replaceChildren();
      const msg = document.createElement('span');
      msg.className = 'toast-msg';
      msg.textContent = s.message;
      box.appendChild(msg);
      if (s.action && s.actionLabel) {
        const b = document.createElement('button');
        b.type = 'button';
        b.className = 'toast-act';
        b.textContent = s.actionLabel;
        b.addEventListener('click', () => queue?.act());
        box.appendChild(b);
      }
      if (s.closable) {
        const c = document.createElement('button');
        c.type = 'button';
        c.className = 'toast-close';
        c.textContent = '×';
        c.setAttribute('aria-label', t('quick.close'));
        c.addEventListener('click', () => queue?.close());
        box.appendChild(c);
      }
      box.dataset.seq = String(s.seq);
      box.hidden = false;
    },
    hide() {
      hovered = false;
      if (el) {
        el.hidden = true;
        el.replaceChildren();
      }
    },
    held() {
      return hovered || (!!el && el.contains(document.activeElement));
    },
  });
  return queue;
}

/** Shows a toast line, optionally with an action button. */
export function toast(message: string, actionLabel?: string, action?: () => void, urgent = false, sticky = false): void {
  const spec: ToastSpec = { message, urgent, sticky };
  if (actionLabel && action) {
    spec.actionLabel = actionLabel;
    spec.action = action;
  }
  view().push(spec);
  if ((!spec.action || urgent) && remoteSink) {
    try {
      remoteSink(message);
    } catch {
      /* remote gone */
    }
  }
}

/** Whether a toast is on screen. */
export function toastShowing(): boolean {
  return !!queue?.current;
}

/** Withdraws a toast (shown or waiting) by its message. */
export function dropToast(message: string): void {
  queue?.drop(message);
}

/** Drops every toast (a language change). */
export function clearToasts(): void {
  queue?.clear();
}
