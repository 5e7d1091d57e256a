// The start-up flows on the page: the maker's notice, the message after an update, the
// automatic update of the desktop program and the opt-in diagnostics (the default-player
// question is the library's). Every network failure is silent.
import { native } from '../bridge/native';
import { CONFIG } from '../config';
import { S, setSettings } from '../core/app';
import { hooks } from '../core/hooks';
import { K, VERSION } from '../core/keys';
import { build, platformWord } from '../core/platform';
import { readTime, store } from '../core/store';
import { t } from '../i18n/i18n';
import { dialogOpen, inform } from '../ui/dialogs';
import { toast } from '../ui/toast';
import { addRoadHooks } from '../playback/install';
import { desktopInstallerUrl, setDesktopLink } from '../core/desktop-link';
import {
  ErrorGate,
  EventQueue,
  browserWord,
  cleanEvent,
  compatShare,
  errorKind,
  errorLocation,
  ignoredError,
  privacySignal,
  readNotice,
  updateDue,
} from './logic';

const openUrl = (url: string): void => {
  if (build() === 'desktop') void native.open_external(url).catch(() => undefined);
  else window.open(url, '_blank', 'noopener');
};

async function startupNotice(): Promise<void> {
  try {
    const r = await fetch(`${CONFIG.apiBase}/api/public/notice?lang=${encodeURIComponent(store().getRaw(K.lang) ?? 'en')}`, {
      credentials: 'omit',
    });
    if (!r.ok) return;
    const n = readNotice(await r.json());
    if (!n || store().getRaw(K.noticeSeenKey) === n.key) return;
    store().setRaw(K.noticeSeenKey, n.key);
    // server text: shown as text only
    if (n.url) toast(n.body, t('url.open'), () => openUrl(n.url!), false, true);
    else toast(n.body, undefined, undefined, false, true);
  } catch {
    /* silent */
  }
}

function versionMessage(): void {
  const last = store().getRaw(K.lastVer);
  store().setRaw(K.lastVer, VERSION);
  if (last !== null && last !== VERSION) {
    toast(t('u.updated', { v: VERSION }), t('u.whatsNew'), () => void inform(`Orvellascope ${VERSION}\n\n${t('u.notes')}`));
  }
}

function idle(): boolean {
  const v = document.getElementById('video') as HTMLVideoElement | null;
  const loaded = !!v && !!v.currentSrc;
  const playingOrLoading = loaded && (!v!.paused || v!.readyState < 2 || v!.seeking);
  return !playingOrLoading && !dialogOpen();
}

async function installNow(): Promise<void> {
  hooks.saveResume?.();
  await native.update_install(true).catch((e: unknown) => toast(String(e)));
}

async function autoUpdateCheck(): Promise<void> {
  const now = Date.now();
  if (!updateDue(now, readTime(store(), K.updAt))) return;
  store().set(K.updAt, now);
  let info;
  try {
    info = await native.check_update();
  } catch {
    return;
  }
  if (!info.newer) return;
  if (!S().autoUpdate || !info.sha256) {
    toast(t('x.updateReady', { v: info.latest, cur: info.current }), t('x.updateGet'), () => openUrl(info.url), false, true);
    return;
  }
  try {
    await native.update_download(info.url, info.sha256, info.latest);
  } catch {
    store().set(K.updAt, 0);
    return;
  }
  const onClose = (): void => toast(t('u.onClose', { v: info.latest }), t('u.now'), () => void installNow(), false, true);
  const busy = await native.app_busy();
  if (!idle() || busy) return onClose();
  toast(t('u.installing', { v: info.latest }));
  setTimeout(() => {
    void native.app_busy().then((b) => (idle() && !b ? installNow() : onClose()));
  }, 2500);
}

// ---- the web build's links to the desktop program ----

async function desktopLinks(): Promise<void> {
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), 5000);
  try {
    const r = await fetch(`${CONFIG.downloadHost}/latest.json`, { cache: 'no-store', credentials: 'omit', signal: ctl.signal });
    if (!r.ok) return;
    const url = desktopInstallerUrl(await r.json());
    if (url) setDesktopLink(url);
  } catch {
    /* silent */
  } finally {
    clearTimeout(timer);
  }
}

// ---- diagnostics ----

const blocked = (): boolean => privacySignal(navigator as Navigator & { globalPrivacyControl?: boolean });
const allowed = (): boolean => !!CONFIG.apiBase && S().diag && !store().isPrivate;

function post(path: string, body: string): void {
  const url = `${CONFIG.apiBase}${path}`;
  let sent = false;
  try {
    sent = navigator.sendBeacon?.(url, new Blob([body], { type: 'text/plain' })) ?? false;
  } catch {
    sent = false;
  }
  if (!sent)
    void fetch(url, {
      method: 'POST',
      body,
      keepalive: true,
      mode: 'cors',
      credentials: 'omit',
      headers: { 'content-type': 'text/plain' },
    }).catch(() => undefined);
}

const queue = new EventQueue((msg) => post('/api/collect', JSON.stringify(msg)), {
  setTimeout: (fn, ms) => setTimeout(fn, ms),
  clearTimeout: (h) => clearTimeout(h as ReturnType<typeof setTimeout>),
});
const errors = new ErrorGate();
let started = false;
let pingTimer: ReturnType<typeof setInterval> | null = null;

/** Records a play or error event (the caller passes the diag setting as its permission). */
export function sendEvent(ev: Record<string, unknown>, permitted = S().diag): void {
  if (!permitted || !CONFIG.apiBase || store().isPrivate) return;
  const full: Record<string, unknown> = { ...ev, p: platformWord(), b: browserWord(navigator.userAgent) };
  if (ev.e === 'play' || ev.e === 'err') full.av = VERSION;
  queue.push(cleanEvent(full));
}

function ping(): void {
  if (document.visibilityState === 'visible' && allowed() && !blocked()) post('/api/ping', '1');
}

function startDiagnostics(): void {
  if (started || !allowed()) return;
  started = true;
  if (!blocked()) {
    let ref = '';
    try {
      ref = document.referrer ? new URL(document.referrer).hostname : '';
      if (ref === location.hostname) ref = '';
    } catch {
      ref = '';
    }
    const d = matchMedia('(pointer: coarse)').matches ? 'mobile' : 'desktop';
    post('/api/collect', JSON.stringify({ t: 'pv', path: '/app/', l: store().getRaw(K.lang) ?? 'en', r: ref, d }));
  }
  ping();
  pingTimer = setInterval(ping, 60_000);
  document.addEventListener('visibilitychange', () => {
    ping();
    if (document.visibilityState === 'hidden') queue.flush();
  });
}

function askOnce(after: number, event: Record<string, unknown>): void {
  if (S().diag || store().isPrivate || blocked() || store().getRaw(K.diagAsked) !== null) return;
  store().set(K.diagAsked, Date.now());
  setTimeout(() => {
    toast(
      t('diag.ask'),
      t('diag.on'),
      () => {
        setSettings({ diag: true });
        startDiagnostics();
        sendEvent(event, true);
        toast(t('diag.thanks'));
      },
      false,
      true,
    );
  }, after);
}

/** A play or playback-error report: sent when diagnostics are on, else the one question. */
export function reportPlayback(ev: Record<string, unknown>): void {
  if (S().diag) sendEvent(ev);
  else askOnce(ev.e === 'err' ? 1500 : 8000, ev);
}

/** The share of successful plays of a format among other players (percent), when enough are known. */
async function compatQuery(key: string): Promise<number | null> {
  if (!allowed() || blocked()) return null;
  const ctl = new AbortController();
  const timer = setTimeout(() => ctl.abort(), 3000);
  try {
    const r = await fetch(`${CONFIG.apiBase}/api/compat?k=${encodeURIComponent(key)}`, { credentials: 'omit', signal: ctl.signal });
    return r.ok ? compatShare(await r.json()) : null;
  } catch {
    return null;
  } finally {
    clearTimeout(timer);
  }
}

function onScriptError(name: unknown, message: string, file?: string, line?: number, col?: number, stack?: string): void {
  if (ignoredError(message, typeof name === 'string' ? name : undefined)) return;
  const k = errorKind(name);
  const at = errorLocation(`${location.protocol}//${location.host}`, file, line, col, stack);
  if (!errors.pass(k, at)) return;
  sendEvent({ e: 'err', k, at });
}

export function installNotices(): void {
  hooks.startupNotice = () => void startupNotice();
  hooks.versionMessage = versionMessage;
  hooks.autoUpdateCheck = () => void autoUpdateCheck();
  hooks.startDiagnostics = startDiagnostics;
  hooks.desktopLinks = () => void desktopLinks();
  addRoadHooks({ diag: (ev) => reportPlayback(ev), compat: compatQuery });
  window.addEventListener('error', (e) =>
    onScriptError(
      (e.error as Error | undefined)?.name,
      e.message ?? '',
      e.filename,
      e.lineno,
      e.colno,
      (e.error as Error | undefined)?.stack,
    ),
  );
  window.addEventListener('unhandledrejection', (e) => {
    const r = e.reason as Error | undefined;
    onScriptError(r?.name, String(r?.message ?? r ?? ''), undefined, undefined, undefined, r?.stack);
  });
  void pingTimer;
}
