// Online video as the rest of the page meets it: the "Grab videos" action, the
// playback road's hooks for grab items (seen list, prefetch of the next item, info
// and automatic subtitles, auto-play runs and radio mode), the downloader's start-up
// check, progress events and the clipboard offer.
import { native, errorText } from '../bridge/native';
import { S } from '../core/app';
import { callHook, hooks, inspect } from '../core/hooks';
import { grabAllowed, isLink, linkVerdict } from '../core/links';
import { isDesktop } from '../core/platform';
import { store } from '../core/store';
import { loadSettings } from '../core/settings';
import { grabHeightCap, readCaps } from '../playback/caps';
import { owners } from '../controls/owners';
import { currentLang, t } from '../i18n/i18n';
import { toast } from '../ui/toast';
import { addRoadHooks } from '../playback/install';
import { setDocumentTitle, setTitleLine } from '../playback/view';
import { currentItem, playAt, playlist, setTitleFor } from '../play/playlist';
import type { PlayItem } from '../play/item';
import { openFind, openLinkDialog, openSaveFromLink, linkProgress, linkSnapshot } from '../find/dialogs';
import { grabErrorText } from './errors';
import { pasteText } from './dom';
import { engine, grabOpen, grabSnapshot, openGrab, prefs, queue, saveRow, search, stopSearch } from './dialog';
import { fitsLength, pickSubtitleLang, pushSeen, resultKey, showRows, titleKeywords, type GrabRow } from './logic';
import { GK, makeGrabItem, playGrabRows, runActive, setRunFlag } from './shared';

function seenList(): string[] {
  const v = store().get<unknown>(GK.seen, []);
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : [];
}

function storedRun(): { url: string; title: string }[] {
  const v = store().get<unknown>(GK.run, []);
  if (!Array.isArray(v)) return [];
  return v.flatMap((x) => {
    const o = x && typeof x === 'object' ? (x as Record<string, unknown>) : null;
    return o && typeof o.url === 'string' && isLink(o.url) ? [{ url: o.url, title: typeof o.title === 'string' ? o.title : '' }] : [];
  });
}

/** A grab item began playing. */
async function grabStarted(item: PlayItem): Promise<void> {
  if (!item.grab) return;
  store().set(GK.seen, pushSeen(seenList(), resultKey(item.grab)));
  const after = playlist.items.slice(playlist.index + 1).filter((x) => x.grab);
  store().set(
    GK.run,
    after.slice(0, 200).map((x) => ({ url: x.grab!, title: x.name })),
  );
  const next = playlist.items[playlist.index + 1];
  const p = prefs();
  if (next?.grab && !next.gweb)
    void native.ytdl_stream(next.grab, !!next.music, 'remux', 0, { fresh: false, height: p.playQ }).catch(() => {});
  try {
    const info = await engine.repairing(() => native.ytdl_info(item.grab!));
    if (currentItem() !== item) return;
    item.ginfo = info;
    if (info.title && info.title !== item.name) {
      item.name = info.title;
      setTitleFor(item);
      setTitleLine(info.title);
      setDocumentTitle(info.title);
      callHook('renderPlaylist');
    }
    if (p.subs && !owners.subsLoaded?.() && info.subtitles.length) {
      const lang = pickSubtitleLang(info.subtitles, currentLang().split('-')[0]!);
      if (!lang) return;
      const vtt = await native.ytdl_subs(item.grab, lang);
      if (currentItem() !== item || owners.subsLoaded?.() || !vtt) return;
      const file = new File([vtt], `${t('g.subs')} · ${lang.replace(/^auto:/, '')}.vtt`, { type: 'text/vtt' });
      callHook('loadSubtitles', item, { files: [file] });
    }
  } catch {
    /* info and subtitles are optional */
  }
}

/** The playlist ran out on a grab item: the run ends, or radio mode finds more like it. */
async function runEnded(): Promise<void> {
  store().set(GK.run, []);
  const cur = currentItem();
  const p = prefs();
  if (!isDesktop() || !p.radio || !cur?.grab || p.stopAfter !== 0) {
    setRunFlag(false);
    return;
  }
  const q = titleKeywords(cur.name) || cur.name;
  try {
    const rows: GrabRow[] = (await engine.repairing(() => native.ytdl_search(q, 'yt', 0, 15, false))).map((r) => ({ ...r, src: 'yt' }));
    const seen = new Set(seenList());
    const curKey = resultKey(cur.grab);
    const pick = showRows(rows, { query: q, sort: 'rel', dur: p.dur, hideSeen: false, seen })
      .filter((r) => fitsLength(r.duration, p.dur) && !seen.has(resultKey(r.url)) && resultKey(r.url) !== curKey)
      .slice(0, 5);
    if (!pick.length) {
      setRunFlag(false);
      return;
    }
    toast(t('g.radioOn', { q }));
    setRunFlag(true);
    playGrabRows(pick, p.music);
  } catch {
    setRunFlag(false);
  }
}

// ---- the clipboard offer ----------------------------------------------------------

let lastClip = '';
async function clipboardCheck(): Promise<void> {
  if (!isDesktop() || !S().clipWatch) return;
  if (document.querySelector('dialog[open]')) return;
  const text = (pasteText() ?? '').trim();
  if (!text || text === lastClip || text.length > 2048 || !isLink(text)) return;
  const v = linkVerdict(text);
  if (v.ok || !grabAllowed(text)) return;
  lastClip = text;
  const host = new URL(text).hostname.replace(/^www\./, '');
  toast(t('g.clipOffer', { host }), t('g.title'), () => openGrab(text));
}

export function installGrab(): void {
  // The rights box ticked in an earlier session counts no more.
  try {
    sessionStorage.removeItem(GK.rightsOk);
  } catch {
    /* session storage unavailable */
  }
  owners.grab = () => openGrab();
  owners.find = () => openFind();
  owners.openUrl = () => openLinkDialog();
  owners.download = () => openSaveFromLink();
  hooks.playGrab = (url: string, start: number) => {
    const item = makeGrabItem({ url, title: '', src: 'link' }, prefs().music);
    const i = playlist.items.findIndex((x) => x.grab === url);
    if (i >= 0) {
      playAt(i, start);
      return;
    }
    playlist.items.push(item);
    playAt(playlist.items.length - 1, start);
  };
  hooks.ensureDownloader = () => void engine.ensure(true).catch(() => {});
  hooks.offerDownloaderRun = () => {
    const run = storedRun();
    if (!run.length) return;
    toast(t('g.resumeRun', { n: run.length }), t('x.play'), () => {
      store().set(GK.run, []);
      setRunFlag(true);
      playGrabRows(
        run.map((r) => ({ ...r, src: 'yt' })),
        prefs().music,
      );
    });
  };
  hooks.onDownloadProgress = (payload: unknown) => {
    const o = payload && typeof payload === 'object' ? (payload as Record<string, unknown>) : null;
    if (!o || typeof o.id !== 'string') return;
    const p = {
      id: o.id,
      done: typeof o.done === 'number' ? o.done : 0,
      total: typeof o.total === 'number' ? o.total : 0,
      state: typeof o.state === 'string' ? o.state : 'error',
      error: typeof o.error === 'string' ? o.error : null,
      path: typeof o.path === 'string' ? o.path : null,
    };
    if (linkProgress(p)) return;
    queue.progress(p);
  };
  // Only a return to the window after it lost the focus looks at the clipboard (the user may
  // have copied a link elsewhere), a moment later and only when no menu or dialog is open: the
  // paste must not meet a click that is opening something.
  let away = false;
  window.addEventListener('blur', () => (away = true));
  hooks.clipboardCheck = () => {
    if (!away) return;
    away = false;
    setTimeout(() => {
      if (document.hasFocus() && !document.querySelector('[role=menu], dialog[open]')) void clipboardCheck();
    }, 400);
  };
  // Closing the player ends an auto-play run (the library's own closing work stays first).
  const prevClosed = hooks.closed;
  hooks.closed = () => {
    prevClosed?.();
    setRunFlag(false);
  };
  addRoadHooks({
    started: (item: PlayItem) => {
      if (item.grab) void grabStarted(item);
    },
    ended: () => {
      if (currentItem()?.grab) void runEnded();
    },
    autoPlayRun: () => runActive(),
    grabMessage: (err: string) => grabErrorText(err, t),
    installGrab: async () => {
      await engine.install(false);
    },
    grabHeightPref: () => prefs().playQ || null,
    grabRepair: <T>(call: () => Promise<T>) => engine.repairing(call),
  });
  inspect.grab = {
    open: (q?: string, tab?: string) => openGrab(q ?? null, tab ?? 'search'),
    isOpen: () => grabOpen(),
    search: () => search(),
    stop: () => stopSearch(),
    snap: () => ({ ...grabSnapshot(), link: linkSnapshot() }),
    save: (url: string, title: string, from?: number, to?: number) =>
      saveRow({ url, title, channel: null, duration: null, thumbnail: null, views: null, src: 'yt' }, false, from ?? null, to ?? null),
    cancel: (i: number) => {
      const e = queue.entries[i];
      if (e) queue.cancel(e);
    },
    openFind: () => openFind(),
    openLink: () => openLinkDialog(),
    openSave: (url?: string) => openSaveFromLink(url ?? null),
    clipboardCheck: () => clipboardCheck(),
    progress: (p: unknown) => hooks.onDownloadProgress?.(p),
    error: (e: unknown) => errorText(e),
  };
}
