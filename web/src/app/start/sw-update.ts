// The web build's service-worker updates: a new worker that waits is offered with
// "A new version is ready." and "Reload"; the registration looks for updates at
// most once an hour while the page is visible and online.
import { t } from '../i18n/i18n';
import { toast, toastShowing } from '../ui/toast';

export const CHECK_EVERY_MS = 3_600_000;
export const OFFER_EVERY_MS = 1_200_000;
export const RELOAD_FALLBACK_MS = 3000;

/** Whether the registration may look for an update now. */
export function updateCheckDue(now: number, last: number, visible: boolean, online: boolean): boolean {
  return visible && online && now - last >= CHECK_EVERY_MS;
}

interface WorkerLike {
  state: string;
  postMessage(m: unknown): void;
  addEventListener(ev: 'statechange', fn: () => void): void;
}
interface RegistrationLike {
  waiting: WorkerLike | null;
  installing: WorkerLike | null;
  update(): Promise<unknown>;
  addEventListener(ev: 'updatefound', fn: () => void): void;
}

const offered = new WeakSet<object>();

/** Offers a waiting worker once: "Reload" tells it to take over and reloads when it has (or after 3 s). */
function offer(w: WorkerLike | null): void {
  if (!w || offered.has(w)) return;
  offered.add(w);
  toast(
    t('pwa.updated'),
    t('pwa.reload'),
    () => {
      let done = false;
      const reload = () => {
        if (done) return;
        done = true;
        location.reload();
      };
      navigator.serviceWorker.addEventListener('controllerchange', reload);
      setTimeout(reload, RELOAD_FALLBACK_MS);
      w.postMessage('skipWaiting');
    },
    false,
    true,
  );
}

/** Follows a registration: offers waiting workers and looks for updates on its schedule. */
export function watchUpdates(reg: RegistrationLike, playing: () => boolean): void {
  // The first worker of a page has nothing to replace.
  if (reg.waiting && navigator.serviceWorker.controller) offer(reg.waiting);
  reg.addEventListener('updatefound', () => {
    const w = reg.installing;
    w?.addEventListener('statechange', () => {
      if (w.state === 'installed' && navigator.serviceWorker.controller) offer(w);
    });
  });
  let lastCheck = Date.now();
  const check = () => {
    const now = Date.now();
    if (!updateCheckDue(now, lastCheck, document.visibilityState === 'visible', navigator.onLine)) return;
    lastCheck = now;
    void reg.update().catch(() => undefined);
  };
  document.addEventListener('visibilitychange', check);
  window.addEventListener('online', check);
  setInterval(check, 60_000);
  setInterval(() => {
    if (!playing() && !toastShowing() && reg.waiting && navigator.serviceWorker.controller) offer(reg.waiting);
  }, OFFER_EVERY_MS);
}
