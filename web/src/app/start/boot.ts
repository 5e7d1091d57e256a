// The start of the player page, in order. Every step is guarded: a step that
// fails is reported on the console and the page goes on starting.
import { errorText, listen, native } from '../bridge/native';
import { appPlugin } from '../bridge/phone';
import { currentLang, t } from '../i18n/i18n';
import { LANG_NAMES, LANGS } from '../i18n/languages';
import { initLang, setLanguage, translatePage } from '../i18n/page';
import { newItemId } from '../play/item';
import { addItems, currentItem, goNext, playAt, playlist } from '../play/playlist';
import { wireCancelButtons } from '../ui/dialogs';
import { tipOpen, tipsOnTimeUpdate, wireTips } from '../ui/tips';
import { toast } from '../ui/toast';
import { watchUpdates } from './sw-update';
import { S, onSettings, setSettings, video } from '../core/app';
import { onCloseRequested } from './close-flow';
import { callHook, hooks, inspect } from '../core/hooks';
import { K, VERSION } from '../core/keys';
import { linkVerdict } from '../core/links';
import { openFiles, openFolder, openLink, openPaths, pickUpShared, wireInputs, wireLaunchQueue, wireNativeDrop, wireWebDrop } from './open';
import { phoneLinkName, roomCode } from '../core/open-logic';
import { wirePhonePlay } from './phone-play';
import { build, isDesktop, isPhone, isWeb } from '../core/platform';
import { restorePrivateSession, togglePrivateSession } from './private';
import { store } from '../core/store';
import { applyTheme } from './theme';
import { toggleOnTop } from '../window/ontop';
import { lazy } from '../core/lazy';
import { CONFIG } from '../config';

/** The steps already run, for inspection. */
export const bootLog: string[] = [];

async function step(name: string, fn: () => unknown): Promise<void> {
  try {
    await fn();
  } catch (e) {
    console.error(`start-up step "${name}" failed:`, errorText(e));
  }
  bootLog.push(name);
}

const later = (ms: number, fn: () => void): void => {
  setTimeout(() => {
    try {
      fn();
    } catch (e) {
      console.error(e);
    }
  }, ms);
};

function $(id: string): HTMLElement | null {
  return document.getElementById(id);
}

function on(id: string, ev: string, fn: (e: Event) => void): void {
  $(id)?.addEventListener(ev, fn);
}

function isLoopbackHost(h: string): boolean {
  return h === 'localhost' || h === '[::1]' || /^127(?:\.\d{1,3}){3}$/.test(h);
}

function registerServiceWorker(): void {
  if (!isWeb() || !('serviceWorker' in navigator)) return;
  // https, or a loopback address (a secure context too, used to try the web build locally).
  if (location.protocol !== 'https:' && !(location.protocol === 'http:' && isLoopbackHost(location.hostname))) return;
  navigator.serviceWorker
    .register('/sw.js', { scope: '/' })
    .then((reg) =>
      watchUpdates(reg, () => {
        const v = document.getElementById('video') as HTMLVideoElement | null;
        return !!v && !v.paused;
      }),
    )
    .catch((e) => console.error('service worker', e));
}

function wireInstallPrompt(): void {
  if (!isWeb()) return;
  let deferred: (Event & { prompt?: () => Promise<void> }) | null = null;
  const btn = $('installBtn');
  window.addEventListener('beforeinstallprompt', (ev) => {
    ev.preventDefault();
    deferred = ev;
    if (btn) btn.hidden = false;
  });
  btn?.addEventListener('click', () => {
    void deferred?.prompt?.();
    deferred = null;
    if (btn) btn.hidden = true;
  });
}

function trackControlHeight(): void {
  const bar = $('controls');
  if (!bar || typeof ResizeObserver === 'undefined') return;
  new ResizeObserver(() => {
    const h = bar.getBoundingClientRect().height;
    if (h > 40) document.documentElement.style.setProperty('--ctl-h', `${Math.round(h)}px`);
  }).observe(bar);
}

function migrateFavourites(): void {
  if (hooks.migrateFavourites) {
    callHook('migrateFavourites');
    return;
  }
  if (store().getRaw(K.grabFav) === null) return;
  const old = store().get<unknown>(K.grabFav, null);
  if (Array.isArray(old)) {
    const favs = store().get<unknown>(K.favs, []);
    const list = Array.isArray(favs) ? favs : [];
    const seen = new Set(list.map((x) => JSON.stringify(x)));
    for (const f of old) if (f && typeof f === 'object' && !seen.has(JSON.stringify(f))) list.push(f);
    store().set(K.favs, list.slice(-500));
  }
  store().remove(K.grabFav);
}

function wireVideoBasics(v: HTMLVideoElement): void {
  v.addEventListener('timeupdate', () => {
    tipsOnTimeUpdate({
      playing: !v.paused && !v.ended,
      items: playlist.items.length,
      subsLoaded: !!document.querySelector('#subs[data-loaded]'),
      hasPicture: v.videoWidth > 0,
    });
  });
  v.addEventListener('volumechange', () => {
    if (Math.abs(S().volume - v.volume) > 1e-6 || S().muted !== v.muted) setSettings({ volume: v.volume, muted: v.muted });
  });
  if (!hooks.wireVideo) {
    v.addEventListener('ended', () => {
      const s = S();
      if (s.repeat === 'one') {
        v.currentTime = 0;
        void v.play().catch(() => {});
      } else if ((s.autoNext || s.repeat === 'all') && playlist.items.length > 1) {
        const n = playlist.index + 1;
        if (n < playlist.items.length) playAt(n);
        else if (s.repeat === 'all') playAt(0);
      }
    });
  }
}

function wireButtons(): void {
  on('openBtn', 'click', () => void openFiles());
  on('homeOpenBtn', 'click', () => void openFiles());
  on('openFolderBtn', 'click', () => void openFolder());
  on('privateBtn', 'click', () => togglePrivateSession());
  on('playBtn', 'click', () => {
    const v = video();
    if (!v) return;
    if (v.paused) void v.play().catch(() => {});
    else v.pause();
  });
  on('nextBtn', 'click', () => goNext(1));
  on('prevBtn', 'click', () => goNext(-1));
  on('onTopBtn', 'click', () => toggleOnTop());
  const sel = $('langSel') as HTMLSelectElement | null;
  if (sel) {
    sel.replaceChildren(
      ...LANGS.map((l) => {
        const o = document.createElement('option');
        o.value = l;
        o.textContent = LANG_NAMES[l];
        return o;
      }),
    );
    sel.value = currentLang();
    sel.addEventListener('change', () => void setLanguage(sel.value));
  }
  callHook('wireButtons');
  if (isPhone()) for (const el of document.querySelectorAll<HTMLElement>('[data-no-phone]')) el.hidden = true;
}

function openPhoneAddress(url: string): void {
  if (!url) return;
  if (/^(?:content|file):\/\//i.test(url)) {
    const fallback = phoneLinkName(url, t('x.sharedVideo'));
    const plugin = (
      window as unknown as {
        Capacitor?: { Plugins?: { BackgroundPlay?: { fileInfo?: (o: { uri: string }) => Promise<{ name?: string } | undefined> } } };
      }
    ).Capacitor?.Plugins?.BackgroundPlay;
    const info = plugin?.fileInfo ? plugin.fileInfo({ uri: url }).catch(() => undefined) : Promise.resolve(undefined);
    const timeout = new Promise<undefined>((res) => setTimeout(() => res(undefined), 1500));
    void Promise.race([info, timeout]).then((r) => {
      let name = typeof r?.name === 'string' && r.name ? r.name : fallback;
      if ([...name].length > 120) name = [...name].slice(0, 117).join('') + '…';
      addItems([{ id: newItemId(), kind: 'url', name, size: 0, url, uri: url, local: true }]);
    });
    return;
  }
  if (/^https?:\/\//i.test(url)) openLink(url);
}

function wirePhoneShell(): void {
  const app = appPlugin();
  if (!app) return;
  try {
    void app.addListener('backButton', () => {
      const d = [...document.querySelectorAll<HTMLDialogElement>('dialog[open]')].pop();
      if (d) d.close('cancel');
      else if (currentItem()) video()?.pause();
    });
    void app.addListener('appUrlOpen', (ev) => openPhoneAddress(ev?.url ?? ''));
    void app
      .getLaunchUrl()
      .then((r) => openPhoneAddress(r?.url ?? ''))
      .catch(() => {});
  } catch (e) {
    console.error('phone shell', e);
  }
}

function keepWindowTitle(): void {
  let last: string | null = null;
  const send = (): void => {
    const title = document.title;
    if (title === last) return;
    last = title;
    void native.win_title(title);
  };
  const head = document.querySelector('title') ?? document.head;
  new MutationObserver(send).observe(head, { childList: true, characterData: true, subtree: true });
  send();
}

function externalLinks(): void {
  document.addEventListener('click', (ev) => {
    const a = (ev.target as Element | null)?.closest?.('a[target="_blank"]') as HTMLAnchorElement | null;
    if (!a || !/^https:\/\//i.test(a.href)) return;
    ev.preventDefault();
    native.open_external(a.href).catch((e) => toast(errorText(e).slice(0, 200)));
  });
}

function urlParameters(): void {
  const q = new URLSearchParams(location.search);
  const room = roomCode(q.get('room'));
  if (q.has('room') && room) {
    const joined = room.length === 6 && (sessionStorageHas(`qn.wt.key.${room}`) || sessionStorageHas(`qn.wt.rj.${room}`));
    callHook('openWatchTogether', room, joined);
  } else if (q.get('broadcast') === '1') callHook('openBroadcast');
  else if (q.get('together') === '1') callHook('openWatchTogether', null, false);
  const u = q.get('u');
  if (u) {
    const v = linkVerdict(u);
    const start = Math.max(0, Number(q.get('t')) || 0);
    if (v.reason === 'invalid') return;
    openLink(u, start, v.reason !== 'platform' && v.reason !== 'drm');
  }
}

function sessionStorageHas(key: string): boolean {
  try {
    return sessionStorage.getItem(key) !== null;
  } catch {
    return false;
  }
}

export async function boot(): Promise<void> {
  const b = build();
  document.documentElement.dataset.build = b;
  (globalThis as unknown as { __qn: unknown }).__qn = {
    get sniffBytes() {
      return inspect.sniffBytes;
    },
    get mimeFor() {
      return inspect.mimeFor;
    },
    get pb() {
      return inspect.playback;
    },
    get lib() {
      return inspect.library;
    },
    get grab() {
      return inspect.grab;
    },
    version: VERSION,
  };
  hooks.lazy = lazy;
  const site = $('siteLink') as HTMLAnchorElement | null;
  if (site) site.href = CONFIG.siteOrigin + '/';
  const v = video();

  await step('language', async () => {
    await initLang();
    applyTheme();
    let theme = S().theme;
    onSettings((s) => {
      if (s.theme !== theme) {
        theme = s.theme;
        applyTheme();
      }
    });
    if (v) {
      v.volume = S().volume;
      v.muted = S().muted;
    }
  });
  await step('wire', () => {
    wireCancelButtons();
    wireTips();
    if (v) {
      wireVideoBasics(v);
      callHook('wireVideo', v);
      if (isPhone()) wirePhonePlay(v);
    }
    callHook('wireControls');
    wireWebDrop();
    wireInputs();
    wireInstallPrompt();
    registerServiceWorker();
    if (isWeb()) wireLaunchQueue();
    callHook('wireWatchTogether');
    callHook('wireFrameSampler');
    trackControlHeight();
  });
  await step('storage', () => {
    migrateFavourites();
    restorePrivateSession();
    callHook('refreshViews');
    if (!S().history || !store().list('qn.recent').length) tipOpen();
  });
  await step('buttons', wireButtons);
  await step('phone', () => {
    if (isPhone()) wirePhoneShell();
  });
  await step('notice', () => later(3000, () => callHook('startupNotice')));
  await step('version', () => {
    if (!isWeb()) later(1500, () => callHook('versionMessage'));
  });
  await step('caps', () => callHook('measureCaps'));
  await step('update', () => {
    if (isDesktop()) later(4000, () => callHook('autoUpdateCheck'));
  });
  await step('window', () => {
    if (!isDesktop()) return;
    const s = S();
    if (s.minimal) later(300, () => callHook('enterMini'));
    const onTop = $('onTopBtn');
    if (onTop) {
      onTop.hidden = false;
      onTop.setAttribute('aria-pressed', String(s.winOnTop));
    }
    if (s.winOnTop && !s.minimal) native.win_on_top(true).catch((e) => console.error('win_on_top', e));
    listen('close-requested', () => onCloseRequested());
    keepWindowTitle();
  });
  await step('desktop-extras', () => {
    if (!isDesktop()) return;
    callHook('offerDownloaderRun');
    externalLinks();
    window.addEventListener('focus', () => callHook('clipboardCheck'));
  });
  await step('desktop-links', () => {
    if (isWeb()) callHook('desktopLinks');
  });
  await step('online', () => {
    window.addEventListener('offline', () => toast(t('net.offline')));
    window.addEventListener('online', () => toast(t('net.online')));
  });
  await step('native-files', () => {
    if (isWeb()) {
      void pickUpShared();
      return;
    }
    if (!isDesktop()) return;
    wireNativeDrop();
    listen('open-files', (p) => void openPaths(Array.isArray(p) ? p : []));
    listen('download-progress', (p) => callHook('onDownloadProgress', p));
    listen('mini-edge', (p) => callHook('onMiniEdge', p));
    listen('asr-progress', (p) => callHook('onAsrProgress', p));
    listen('llm-progress', (p) => callHook('onLlmProgress', p));
    // Not awaited: a command that never answers must not hold the start.
    void native.launch_files().then(async (paths) => {
      if (paths.length) await openPaths(paths);
      callHook('defaultPlayerQuestion', paths.length > 0);
    });
    later(5000, () => callHook('ensureDownloader'));
  });
  await step('diagnostics', () => {
    if (S().diag) callHook('startDiagnostics');
  });
  await step('parameters', urlParameters);
  await step('remote', () => callHook('resumeRemote'));
  translatePage();
  document.documentElement.dataset.boot = 'done';
  // The first frame painted after start-up: the player's own first paint, which the
  // start-up benchmark reads from the console.
  requestAnimationFrame(() =>
    requestAnimationFrame(() => {
      performance.mark('ovs-first-paint');
      console.info('ovs-first-paint');
    }),
  );
}
