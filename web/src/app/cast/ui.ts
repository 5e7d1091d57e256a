// Casting on the desktop: the cast dialog (discovery, the firewall note and its
// repairs, mirroring), a cancellable start, the status poll and the cast bar.
// The poll's rules live in logic.ts; this file only carries them out.
import { errorText, hasDesktopBridge, native, type CastDevice } from '../bridge/native';
import { isDesktop } from '../core/platform';
import { owners } from '../controls/owners';
import { hooks } from '../core/hooks';
import { duration, isFull, media, now, road, setFull } from '../controls/player';
import { formatTime } from '../controls/logic';
import { t } from '../i18n/i18n';
import { osd } from '../ui/osd';
import { addRoadHooks } from '../playback/install';
import { playAt, playlist } from '../play/playlist';
import { nextIndex as orderNext } from '../play/order';
import { S } from '../core/app';
import { dropToast, toast } from '../ui/toast';
import {
  type ActiveCast,
  barOffersDiagnostics,
  barOffersFirewall,
  castError,
  castSource,
  diagnosticsLine,
  firewallName,
  firewallNote,
  mediaField,
  modeKey,
  newCast,
  pollStep,
  seekTarget,
  stateWordKey,
  tvSteps,
} from './logic';
import './cast.css';
import { el } from '../ui/dom';

const $ = (id: string): HTMLElement | null => document.getElementById(id);

let devices: CastDevice[] = [];
let discovery = 0;
let active: ActiveCast | null = null;
let starting = false;
let seeking = false;
let pollTimer: ReturnType<typeof setTimeout> | null = null;

/** The text shown for a casting failure. */
export function castFailure(e: unknown): string {
  const m = castError(errorText(e));
  return t('cast.failed', { msg: 'key' in m ? t(m.key) : m.text });
}

export const casting = (): boolean => active !== null;

// ---- the dialog ----------------------------------------------------------------------

function dialog(): HTMLDialogElement {
  let d = $('dlgCast') as HTMLDialogElement | null;
  if (d) return d;
  d = el('dialog', { id: 'dlgCast', class: 'cast-dlg', 'aria-labelledby': 'castTitle' });
  const find = el('button', { type: 'button', id: 'castFind' }, t('cast.find'));
  find.addEventListener('click', () => void discover());
  const allow = el('button', { type: 'button', id: 'castFwAllow', class: 'primary' }, t('cast.allowFw'));
  allow.addEventListener('click', () => void repair('allow', allow));
  const priv = el('button', { type: 'button', id: 'castFwPrivate', class: 'primary' }, t('cast.makePrivate'));
  priv.addEventListener('click', () => void repair('private', priv));
  const note = el('div', { id: 'castFw', class: 'cast-fw', hidden: '' });
  note.append(el('strong', { id: 'castFwTitle' }), el('p', { id: 'castFwText', class: 'hint' }), allow, priv);
  const mirror = el('button', { type: 'button', id: 'castMirror' }, t('cast.mirror'));
  mirror.addEventListener('click', () => {
    d!.close();
    native.mirror_open().catch((e: unknown) => toast(errorText(e)));
  });
  const help = el('button', { type: 'button', id: 'castTvHelp' }, t('tv.help'));
  help.addEventListener('click', () => openTvHelp());
  const close = el('button', { type: 'button', class: 'primary', value: 'cancel' }, t('quick.close'));
  close.addEventListener('click', () => d!.close());
  const actions = el('div', { class: 'dlg-actions' });
  actions.append(help, mirror, close);
  const head = el('div', { class: 'cast-head' });
  head.append(el('h2', { id: 'castTitle' }, t('cast.menu')), find);
  d.append(
    head,
    el('p', { id: 'castMsg', class: 'hint', role: 'status' }),
    el('ul', { id: 'castList', class: 'cast-list' }),
    note,
    el('p', { id: 'castFwHint', class: 'hint', hidden: '' }, t('cast.fwHint')),
    actions,
  );
  document.body.append(d);
  return d;
}

function renderList(): void {
  const ul = $('castList');
  if (!ul) return;
  ul.replaceChildren();
  for (const dev of devices) {
    const li = el('li', { class: 'cast-row' });
    const send = el('button', { type: 'button', class: 'primary cast-send' }, t('cast.send'));
    send.addEventListener('click', () => {
      (dialog() as HTMLDialogElement).close();
      void startCast(dev.id, dev.name, dev.volume, now());
    });
    li.append(el('span', { class: 'cast-badge' }, t('cast.tv')), el('span', { class: 'cast-name', title: dev.ip }, dev.name), send);
    ul.append(li);
  }
}

export async function discover(): Promise<void> {
  const mine = ++discovery;
  const msg = $('castMsg');
  const btn = $('castFind') as HTMLButtonElement | null;
  if (msg) msg.textContent = t('cast.looking');
  devices = [];
  renderList();
  if (btn) btn.disabled = true;
  try {
    const found = await native.cast_discover();
    if (mine !== discovery) return;
    devices = found;
    renderList();
    if (msg) msg.textContent = found.length ? t('cast.found', { n: found.length }) : t('cast.none');
  } catch (e) {
    if (mine === discovery && msg) msg.textContent = castFailure(e);
  } finally {
    if (mine === discovery && btn) btn.disabled = false;
  }
}

async function refreshFirewall(): Promise<void> {
  const note = $('castFw');
  const hint = $('castFwHint');
  if (!note || !hint) return;
  try {
    const fw = await native.cast_firewall();
    if (!fw) throw new Error('no firewall status');
    const n = firewallNote(fw);
    const vars = { fw: firewallName(fw) };
    $('castFwTitle')!.textContent = t(n.title, vars);
    $('castFwText')!.textContent = t(n.text, vars);
    note.classList.toggle('good', n.good);
    ($('castFwAllow') as HTMLButtonElement).hidden = !n.allowButton;
    ($('castFwPrivate') as HTMLButtonElement).hidden = !n.privateButton;
    note.hidden = false;
    hint.hidden = true;
  } catch {
    note.hidden = true;
    hint.hidden = false;
  }
}

function repairFailure(e: unknown): string {
  const m = errorText(e);
  return m.includes('firewall-denied') ? t('cast.denied') : castFailure(e);
}

async function repair(what: 'allow' | 'private', btn: HTMLButtonElement): Promise<void> {
  btn.disabled = true;
  try {
    if (what === 'allow') await native.cast_firewall_allow();
    else await native.cast_network_private();
    toast(t(what === 'allow' ? 'cast.fwAdded' : 'cast.nowPrivate'));
    await refreshFirewall();
  } catch (e) {
    toast(repairFailure(e));
  } finally {
    btn.disabled = false;
  }
}

// ---- the browser's own remote playback (web build) ------------------------------------------

interface RemotePlaybackLike extends EventTarget {
  prompt(): Promise<void>;
  watchAvailability(cb: (available: boolean) => void): Promise<number>;
}
const remoteOf = (v: HTMLMediaElement): RemotePlaybackLike | null =>
  (v as HTMLMediaElement & { remote?: RemotePlaybackLike }).remote ?? null;

let remoteAvailable = false;
const watched = new WeakSet<HTMLMediaElement>();

/** Follows the browser's cast devices for this element: the button shows only while one is there. */
function watchRemote(v: HTMLMediaElement): void {
  const remote = remoteOf(v);
  if (!remote || watched.has(v)) return;
  watched.add(v);
  remote.addEventListener('connect', () => toast(t('cast.connected')));
  remote.addEventListener('disconnect', () => toast(t('cast.disconnected')));
  remote
    .watchAvailability((available) => {
      if (media() !== v) return;
      remoteAvailable = available;
      const b = $('castBtn');
      if (b) b.hidden = !available;
    })
    .catch(() => {
      // The browser cannot watch all the time: the button stays and the prompt decides.
      remoteAvailable = true;
      const b = $('castBtn');
      if (b) b.hidden = false;
    });
}

function noDevice(): void {
  toast(t('cast.noDevice'), t('tv.help'), () => openTvHelp());
}

export function openCast(): void {
  if (!isDesktop() || !hasDesktopBridge()) {
    // A browser: its own remote playback prompt, when it has a device.
    const remote = remoteOf(media());
    if (!remote || !remoteAvailable) noDevice();
    else remote.prompt().catch(() => noDevice());
    return;
  }
  const d = dialog();
  if (!d.open) d.showModal();
  void refreshFirewall();
  if (devices.length) renderList();
  else void discover();
}

// ---- start -----------------------------------------------------------------------------

let startGen = 0;

function currentSource() {
  const r = road();
  const it = r?.current ?? null;
  return castSource(it, duration(), r?.audioStream ?? null);
}

export async function startCast(id: string, name: string, volume: boolean, position: number, compat = false): Promise<void> {
  const it = road()?.current ?? null;
  if (!it) {
    toast(t('cast.openFirst'));
    return;
  }
  const src = currentSource();
  if (!src) {
    toast(t('cast.cantCast'));
    return;
  }
  const mine = ++startGen;
  let cancelled = false;
  const sending = t('cast.sending', { name });
  toast(
    sending,
    t('cast.stop'),
    () => {
      cancelled = true;
      if (active) endCast(false, t('cast.stopped'));
      else {
        void native.cast_stop().catch(() => {});
        toast(t('cast.stopped'));
      }
    },
    false,
    true,
  );
  starting = true;
  const prevAuto = active?.autoCompat ?? false;
  try {
    const ans = await native.cast_start(id, src, Math.max(0, position), compat);
    if (!cancelled) dropToast(sending);
    if (cancelled || mine !== startGen || road()?.current !== it) {
      if (!active) void native.cast_stop().catch(() => {});
      return;
    }
    media().pause();
    active = newCast({ id, name: ans.name || name, mode: ans.mode, volume, pos: position, dur: duration(), compat, autoCompat: prevAuto });
    const vol = $('castVol') as HTMLInputElement | null;
    if (vol && ans.volume !== null) vol.value = String(ans.volume);
    showBar(true);
    arm(1200);
  } catch (e) {
    const m = errorText(e);
    if (m === 'stopped' || cancelled) return;
    dropToast(sending);
    toast(castFailure(e));
    if (active && road()?.current === it) {
      endCast(false, null);
      void media()
        .play()
        .catch(() => {});
    }
  } finally {
    if (mine === startGen) starting = false;
  }
}

// ---- poll --------------------------------------------------------------------------------

function arm(ms: number): void {
  if (pollTimer) clearTimeout(pollTimer);
  pollTimer = setTimeout(() => void poll(), ms);
}

async function poll(): Promise<void> {
  pollTimer = null;
  const c = active;
  if (!c) return;
  if (starting) {
    arm(1000);
    return;
  }
  const s = await native.cast_status().catch(() => null);
  if (active !== c) return;
  const { cast, effect } = pollStep(c, s, seeking);
  active = cast;
  if (effect.kind === 'end') {
    if (effect.message === 'cast.finished' && finishedOnTv(cast)) return;
    endCast(effect.resume, t(effect.message));
    return;
  }
  if (effect.kind === 'autoCompat') {
    toast(t('cast.autoCompat'));
    arm(3000);
    void startCast(cast.id, cast.name, cast.volume, cast.pos, true);
    return;
  }
  if (effect.kind === 'firewall') {
    native
      .cast_firewall()
      .then((v) => {
        if (active && active.id === cast.id) {
          active = { ...active, fw: v };
          drawBar();
        }
      })
      .catch(() => {});
  }
  drawBar();
  arm(1000);
}

export function endCast(resume: boolean, message: string | null): void {
  const c = active;
  active = null;
  if (pollTimer) clearTimeout(pollTimer);
  pollTimer = null;
  showBar(false);
  void native.cast_stop().catch(() => {});
  if (message) toast(message);
  else osd(t('cast.stopped'));
  if (resume && c && road()?.current && c.pos > 0) {
    void road()!.seek(c.pos);
    void media()
      .play()
      .catch(() => {});
  }
}

// ---- the bar -----------------------------------------------------------------------------

function bar(): HTMLElement {
  let b = $('castBar');
  if (b) return b;
  b = el('div', { id: 'castBar', class: 'cast-bar', hidden: '' });
  const name = el('div', { id: 'castName', class: 'cast-title' });
  const state = el('div', { id: 'castState', class: 'cast-state', role: 'status' });
  const text = el('div', { class: 'cast-text' });
  text.append(name, state);
  const play = el('button', { type: 'button', id: 'castPlay', class: 'cast-play' });
  play.addEventListener('click', () => void castToggle());
  const seek = el('input', {
    type: 'range',
    id: 'castSeek',
    min: '0',
    max: '1000',
    step: '1',
    value: '0',
    'aria-label': t('cast.seekLabel'),
  });
  seek.addEventListener('input', () => {
    seeking = true;
    if (active) $('castTime')!.textContent = `${formatTime((Number(seek.value) / 1000) * active.dur)} / ${formatTime(active.dur)}`;
  });
  seek.addEventListener('change', () => void castSeek((Number(seek.value) / 1000) * (active?.dur ?? 0)));
  const time = el('span', { id: 'castTime', class: 'cast-time' });
  const vol = el('input', { type: 'range', id: 'castVol', min: '0', max: '100', step: '1', value: '20', 'aria-label': t('cast.volume') });
  vol.addEventListener('change', () => native.cast_control('volume', Number(vol.value)).catch((e: unknown) => toast(castFailure(e))));
  const compat = el('button', { type: 'button', id: 'castCompat', title: t('cast.compatTip') }, t('cast.compat'));
  compat.addEventListener('click', () => {
    if (active) void startCast(active.id, active.name, active.volume, active.pos, true);
  });
  const fw = el('button', { type: 'button', id: 'castBarFw', hidden: '' }, t('cast.allowFw'));
  fw.addEventListener('click', () => void barFirewall());
  const diag = el('button', { type: 'button', id: 'castDiag', hidden: '' }, t('cast.diag'));
  diag.addEventListener('click', () => void copyDiagnostics());
  const stop = el('button', { type: 'button', id: 'castStop', class: 'primary' }, t('cast.stopCasting'));
  stop.addEventListener('click', () => endCast(true, null));
  const row = el('div', { class: 'cast-row2' });
  row.append(play, seek, time, vol, compat, fw, diag, stop);
  b.append(text, row);
  document.body.append(b);
  return b;
}

function showBar(on: boolean): void {
  const b = bar();
  b.hidden = !on;
  const btn = $('castBtn');
  btn?.classList.toggle('on', on);
  btn?.setAttribute('aria-pressed', String(on));
  if (on) drawBar();
}

const PLAY_ICON = '▶';
const PAUSE_ICON = '❚❚';

function drawBar(): void {
  const c = active;
  if (!c) return;
  $('castName')!.textContent = t('cast.playingOn', { name: c.name });
  $('castState')!.textContent = `${t(stateWordKey(c), { fw: firewallName(c.fw) })} · ${t(modeKey(c.mode))}`;
  const play = $('castPlay')!;
  play.textContent = c.state === 'PLAYING' ? PAUSE_ICON : PLAY_ICON;
  play.setAttribute('aria-label', t(c.state === 'PLAYING' ? 'cast.pauseTv' : 'cast.playTv'));
  if (!seeking) ($('castSeek') as HTMLInputElement).value = String(c.dur > 0 ? Math.round((c.pos / c.dur) * 1000) : 0);
  if (!seeking) $('castTime')!.textContent = `${formatTime(c.pos)} / ${formatTime(c.dur)}`;
  $('castVol')!.hidden = !c.volume;
  $('castCompat')!.hidden = c.mode === 'transcode';
  $('castBarFw')!.hidden = !barOffersFirewall(c);
  $('castDiag')!.hidden = !barOffersDiagnostics(c);
}

export async function castToggle(): Promise<void> {
  const c = active;
  if (!c) return;
  const pause = c.state === 'PLAYING';
  try {
    await native.cast_control(pause ? 'pause' : 'play');
    if (active === c) {
      active = { ...c, state: pause ? 'PAUSED_PLAYBACK' : 'PLAYING' };
      drawBar();
    }
  } catch (e) {
    toast(castFailure(e));
  }
}

export async function castSeek(target: number): Promise<void> {
  const c = active;
  if (!c || starting) {
    seeking = false;
    return;
  }
  seeking = true;
  const pos = seekTarget(target, c.dur);
  active = c.mode === 'direct' ? { ...c, pos } : { ...c, pos, seenPlay: false, polls: 0 };
  try {
    await native.cast_control('seek', pos);
  } catch (e) {
    toast(castFailure(e));
  } finally {
    seeking = false;
    drawBar();
  }
}

async function barFirewall(): Promise<void> {
  const c = active;
  if (!c) return;
  try {
    await native.cast_firewall_allow();
    toast(t('cast.fwAddedAgain'));
    void startCast(c.id, c.name, c.volume, c.pos, c.compat);
  } catch (e) {
    toast(repairFailure(e));
  }
}

async function copyDiagnostics(): Promise<void> {
  const c = active;
  if (!c) return;
  const it = road()?.current ?? null;
  const line = diagnosticsLine(c, mediaField(it, it?.dprobe?.vcodec ?? '', it?.dprobe?.acodec ?? ''));
  try {
    await navigator.clipboard.writeText(line);
    toast(t('cast.diagCopied'));
  } catch {
    toast(line);
  }
}

// ---- TV help -------------------------------------------------------------------------------

/** The dialog that explains how this kind of device shows its screen on a TV (every build). */
export function openTvHelp(): void {
  let d = $('dlgTv') as HTMLDialogElement | null;
  if (!d) {
    d = el('dialog', { id: 'dlgTv', class: 'cast-dlg tv-dlg', 'aria-labelledby': 'tvTitle' });
    const steps = el('ol', { id: 'tvSteps', class: 'tv-steps' });
    const full = el('button', { type: 'button', id: 'tvFull', class: 'primary' }, t('tv.full'));
    full.addEventListener('click', () => {
      d!.close();
      if (!isFull()) void setFull(true);
    });
    const close = el('button', { type: 'button', value: 'cancel' }, t('quick.close'));
    close.addEventListener('click', () => d!.close());
    const actions = el('div', { class: 'dlg-actions' });
    actions.append(close, full);
    d.append(
      el('h2', { id: 'tvTitle' }, t('tv.title')),
      el('p', { class: 'hint' }, t('tv.lead')),
      steps,
      el('p', { class: 'hint' }, t('tv.after')),
      actions,
    );
    document.body.append(d);
  }
  const list = $('tvSteps')!;
  list.replaceChildren(...tvSteps(navigator.userAgent).map((k) => el('li', {}, t(k))));
  if (!d.open) d.showModal();
}

// ---- the next item on the same TV ------------------------------------------------------------

/** The road loaded a new item while casting: it goes to the same TV from where the road would start it. */
function castTake(item: unknown, start: number): void {
  const c = active;
  if (!c || road()?.current !== item) return;
  media().pause();
  void startCast(c.id, c.name, c.volume, Math.max(0, start), false);
}

/**
 * The TV finished the item. Where the playlist goes on by itself (repeat one,
 * auto-next, repeat all), the next item is loaded and cast to the same TV;
 * otherwise the cast ends.
 */
function finishedOnTv(c: ActiveCast): boolean {
  const s = S();
  if (s.repeat === 'one') {
    active = { ...c, seenPlay: false, idle: 0, polls: 0 };
    void startCast(c.id, c.name, c.volume, 0, c.compat);
    return true;
  }
  if (!s.autoNext && s.repeat !== 'all') return false;
  const next = orderNext(playlist, 1, { shuffle: s.shuffle, repeat: s.repeat }, Math.random, true);
  const item = playlist.items[next];
  if (next < 0 || !item) return false;
  // The TV stays ours while the next item loads: its STOPPED no longer counts.
  active = { ...c, seenPlay: false, idle: 0, polls: 0 };
  osd(t('osd.upNext', { name: item.label || item.name }));
  playAt(next);
  arm(1000);
  return true;
}

// ---- the control bar's button ------------------------------------------------------------

function castButton(): void {
  if ($('castBtn')) return;
  const full = $('fullBtn');
  const b = el('button', { type: 'button', id: 'castBtn', title: t('cast.menu'), 'aria-label': t('cast.menu'), 'aria-pressed': 'false' });
  b.innerHTML =
    '<svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true"><path fill="currentColor" d="M21 3H3a2 2 0 0 0-2 2v3h2V5h18v14h-7v2h7a2 2 0 0 0 2-2V5a2 2 0 0 0-2-2zM1 18v3h3a3 3 0 0 0-3-3zm0-4v2a5 5 0 0 1 5 5h2a7 7 0 0 0-7-7zm0-4v2a9 9 0 0 1 9 9h2A11 11 0 0 0 1 10z"/></svg>';
  b.addEventListener('click', openCast);
  if (full) full.before(b);
  else $('controls')?.append(b);
}

/** Puts casting into the page (desktop build with the native bridge). */
export function installCastUi(): void {
  owners.tvHelp = openTvHelp;
  if (!isDesktop() || !hasDesktopBridge()) {
    if ('remote' in HTMLMediaElement.prototype) {
      owners.cast = openCast;
      castButton();
      const b = $('castBtn');
      if (b) b.hidden = !remoteAvailable;
      watchRemote(media());
      const prev = hooks.wireVideo;
      hooks.wireVideo = (v: HTMLVideoElement) => {
        prev?.(v);
        watchRemote(v);
      };
    }
    return;
  }
  owners.cast = openCast;
  owners.casting = casting;
  owners.castToggle = () => void castToggle();
  owners.castSeek = (sec: number) => void castSeek(sec);
  owners.castPosition = () => active?.pos ?? 0;
  castButton();
}

/** The road hands a newly loaded item to a running cast. */
export function castRoadHooks(): void {
  addRoadHooks({ castActive: () => active !== null, castTake: (item, start) => castTake(item, start) });
}

/** For the end-to-end tests: the cast record and the poll's entry point. */
export const castInspect = {
  active: (): ActiveCast | null => active,
  pollNow: (): Promise<void> => poll(),
};
