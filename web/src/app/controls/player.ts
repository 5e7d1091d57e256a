// The transport of the player: play, seek, speed, volume, frame steps, full
// screen, go to time and instant replay. Everything goes through the
// playback road (which restarts converted streams when a seek needs it).
import { S, setSettings } from '../core/app';
import { openFiles } from '../start/open';
import { isDesktop } from '../core/platform';
import { native, errorText } from '../bridge/native';
import { t } from '../i18n/i18n';
import { playback } from '../playback/index';
import { videoElement } from '../playback/view';
import { prompt } from '../ui/dialogs';
import { osd } from '../ui/osd';
import { toast } from '../ui/toast';
import {
  FrameClock,
  clampSpeed,
  clampVolume,
  formatTime,
  frameTarget,
  goToTarget,
  parseGoTo,
  seekChange,
  stepTarget,
  volumePercent,
} from './logic';
import { owners } from './owners';

/** Session state of the controls. */
export const state = {
  /** The per-file or series speed of this item when it differs from the settings' speed (0 = none). */
  speedOverride: 0,
  locked: false,
  stats: false,
  full: false,
  /** The rate a feature set for a while (hold, replay, silence); 0 = the user speed. */
  tempRate: 0,
};

export const frames = new FrameClock();

export function road() {
  return playback();
}

export function media(): HTMLVideoElement {
  return road()?.element ?? videoElement();
}

export function itemOpen(): boolean {
  return !!road()?.current;
}

export function now(): number {
  const r = road();
  return r ? r.currentTime() : media().currentTime || 0;
}

export function duration(): number {
  const r = road();
  if (r) return r.duration();
  const d = media().duration;
  return Number.isFinite(d) ? d : 0;
}

/** The toast of an action whose feature is not in this build yet. */
export function notAvailable(): void {
  toast(t('ctl.notAvailable'));
}

/** Runs an owner's function, or says it is not available. */
export function viaOwner<K extends keyof typeof owners>(name: K, ...args: unknown[]): void {
  const f = owners[name] as ((...a: unknown[]) => unknown) | undefined;
  if (typeof f !== 'function') {
    notAvailable();
    return;
  }
  try {
    f(...args);
  } catch (e) {
    console.error(`${String(name)} failed`, e);
  }
}

function hostOnly(): boolean {
  if (owners.roomActive?.() && owners.roomMayControl && !owners.roomMayControl()) {
    osd(t('wt.hostOnly'));
    return true;
  }
  return false;
}

// ---- play and seek ---------------------------------------------------------

export async function togglePlay(): Promise<void> {
  if (owners.casting?.()) {
    viaOwner('castToggle');
    return;
  }
  const r = road();
  if (!r?.current) {
    void openFiles();
    return;
  }
  if (hostOnly()) return;
  const v = media();
  if (r.engineEnded()) {
    await r.seek(0);
    void v.play().catch(() => {});
    return;
  }
  if (v.paused || v.ended) {
    try {
      await v.play();
    } catch (e) {
      if ((e as { name?: string })?.name === 'NotSupportedError' && r.current) void r.play(r.index, now());
    }
  } else v.pause();
}

export function play(): void {
  if (media().paused) void togglePlay();
}

export function pause(): void {
  media().pause();
}

/** The target of a seek still on its way (a converted stream restarting), else null. */
let pendingTarget: number | null = null;
let seekGen = 0;

/** Where playback is or is about to be: relative steps build on a seek still under way. */
export function position(): number {
  if (owners.casting?.() && owners.castPosition) return owners.castPosition();
  return pendingTarget ?? now();
}

/** Seeks to a time; `learn` feeds the intro learner with the jump. */
export async function seekTo(target: number, learn = true): Promise<void> {
  const r = road();
  if (!r?.current) return;
  if (owners.casting?.() && owners.castSeek) {
    owners.castSeek(target);
    return;
  }
  const from = position();
  frames.broke();
  if (learn) owners.introJump?.(from, target);
  const gen = ++seekGen;
  pendingTarget = stepTarget(target, 0, duration());
  try {
    await r.seek(target);
  } finally {
    if (gen === seekGen) pendingTarget = null;
  }
}

/** The relative seek of `d` seconds with its OSD. */
export function seekBy(d: number): void {
  if (!itemOpen() || hostOnly()) return;
  const from = position();
  const to = stepTarget(from, d, duration());
  void seekTo(to);
  const change = seekChange(from, to);
  osd(change !== null ? t('osd.seek', { s: change }) : formatTime(to));
}

export function seekFraction(f: number): void {
  const d = duration();
  if (!itemOpen() || !(d > 0) || hostOnly()) return;
  void seekTo(stepTarget(0, d * f, d));
  osd(formatTime(d * f));
}

// ---- speed -----------------------------------------------------------------

/** The user's speed: this item's override, else the settings' speed. */
export function userSpeed(): number {
  return state.speedOverride || S().speed;
}

let engineSpeedTold = false;

/** Plays at `rate` now (the user speed is unchanged). */
export function applyRate(rate: number): void {
  const r = road();
  if (r) r.setRate(rate, S().pitch);
  else {
    const v = media();
    v.defaultPlaybackRate = rate;
    v.playbackRate = rate;
    v.preservesPitch = S().pitch;
  }
  if (rate !== 1 && r?.mode === 'wasm' && !engineSpeedTold) {
    engineSpeedTold = true;
    toast(t('engine.noSpeed'));
  }
  speedShown();
}

export function speedShown(): void {
  const b = document.getElementById('speedBtn');
  if (b) b.textContent = `${userSpeed()}×`;
}

export function setSpeed(v: number): void {
  if (hostOnly()) return;
  const n = clampSpeed(v);
  const r = road();
  const item = r?.current ?? null;
  if (owners.roomActive?.()) {
    state.speedOverride = n === S().speed ? 0 : n;
  } else if (item && S().perFile) {
    const same = n === S().speed;
    state.speedOverride = same ? 0 : n;
    owners.perFileSet?.(item, { speed: n });
    owners.seriesSet?.(item, { speed: same ? null : n });
  } else {
    setSettings({ speed: n });
    state.speedOverride = 0;
  }
  state.tempRate = 0;
  applyRate(n);
  osd(t('osd.speed', { n }));
}

export function speedBy(d: number): void {
  setSpeed(Math.round((userSpeed() + d) * 100) / 100);
}

/** A new item: no override but the item's own speed (per-file memory), frames measured afresh. */
export function itemStarted(): void {
  state.speedOverride = 0;
  state.tempRate = 0;
  frames.reset();
  const item = road()?.current;
  if (item && S().perFile) {
    let sp = 0;
    if (owners.itemSpeed) sp = owners.itemSpeed(item);
    else {
      const rec = owners.perFileGet?.(item);
      sp = rec && typeof rec.speed === 'number' ? rec.speed : 0;
    }
    sp = sp ? clampSpeed(sp) : 0;
    if (sp && sp !== S().speed) state.speedOverride = sp;
  }
  applyRate(userSpeed());
}

// ---- volume ----------------------------------------------------------------

export function graphActive(): boolean {
  return !!owners.graphActive?.();
}

export function setVolume(v: number, showOsd = true): void {
  const n = clampVolume(v);
  const el = media();
  const ducked = !!owners.dubbingDucked?.();
  setSettings({ volume: n, muted: n === 0 });
  el.muted = n === 0;
  el.volume = ducked ? Math.round(n * 0.22 * 1000) / 1000 : n;
  if (showOsd) osd(t('osd.volume', { n: volumePercent(n, S().boost, graphActive()) }));
  volumeShown();
}

export function volumeBy(d: number): void {
  setVolume(Math.round((S().volume + d) * 100) / 100);
}

export function toggleMute(): void {
  const el = media();
  if (el.muted || S().muted) {
    const v = S().volume > 0 ? S().volume : 0.5;
    el.muted = false;
    setSettings({ muted: false, volume: v });
    el.volume = owners.dubbingDucked?.() ? Math.round(v * 0.22 * 1000) / 1000 : v;
    osd(t('osd.volume', { n: volumePercent(v, S().boost, graphActive()) }));
  } else {
    el.muted = true;
    setSettings({ muted: true });
    osd(t('ctl.mute'));
  }
  volumeShown();
}

export function volumeShown(): void {
  const s = S();
  const slider = document.getElementById('volSlider') as HTMLInputElement | null;
  const shown = s.muted ? 0 : s.volume;
  if (slider && document.activeElement !== slider) slider.value = String(shown);
  slider?.style.setProperty('--fill', `${shown * 100}%`);
  const b = document.getElementById('muteBtn');
  if (b) {
    b.dataset.level = s.muted || s.volume === 0 ? 'off' : s.volume < 0.5 ? 'low' : 'high';
    b.setAttribute('aria-pressed', String(s.muted));
  }
}

// ---- frames ----------------------------------------------------------------

/** The frame rate the native probe read from the file (0 when unknown or not a local path). */
function probeFps(): number {
  const d = road()?.current?.dprobe as { fps?: unknown } | undefined;
  const fps = typeof d?.fps === 'number' ? d.fps : 0;
  return Number.isFinite(fps) && fps > 0 && fps <= 240 ? fps : 0;
}

/** One frame (or `d` frames) back or forward, paused. */
export function stepFrame(d: number): void {
  if (!itemOpen()) return;
  const v = media();
  v.pause();
  const target = frameTarget(position(), frames.duration(probeFps()), d);
  void road()?.seek(target);
}

/** Feeds the frame clock from the element's per-frame callback where the web view has it. */
export function watchFrames(v: HTMLVideoElement): void {
  type Rvfc = (cb: (now: number, meta: { mediaTime: number }) => void) => number;
  const rvfc = (v as unknown as { requestVideoFrameCallback?: Rvfc }).requestVideoFrameCallback;
  if (typeof rvfc !== 'function') return;
  const onFrame = (_n: number, meta: { mediaTime: number }): void => {
    if (!v.paused && !v.seeking) frames.presented(meta.mediaTime, v.playbackRate);
    if (v.isConnected) rvfc.call(v, onFrame);
  };
  rvfc.call(v, onFrame);
  v.addEventListener('seeking', () => frames.broke());
  v.addEventListener('pause', () => frames.broke());
}

// ---- full screen -----------------------------------------------------------

function markFull(on: boolean): void {
  state.full = on;
  if (on) document.documentElement.dataset.full = '1';
  else delete document.documentElement.dataset.full;
  document.getElementById('fullBtn')?.setAttribute('aria-pressed', String(on));
}

export function isFull(): boolean {
  return isDesktop() ? state.full : !!document.fullscreenElement;
}

/** Full screen of the whole player: the window on the desktop, the document in a browser. */
export async function setFull(on: boolean): Promise<void> {
  if (isDesktop()) {
    try {
      const r = await native.win_fullscreen(on);
      markFull(typeof r === 'boolean' ? r : on);
    } catch (e) {
      toast(errorText(e).slice(0, 200));
    }
    return;
  }
  try {
    if (on && !document.fullscreenElement) {
      await document.documentElement.requestFullscreen({ navigationUI: 'hide' });
      const v = media();
      const orientation = screen.orientation as ScreenOrientation & { lock?: (o: string) => Promise<void> };
      if (matchMedia('(pointer: coarse)').matches && v.videoWidth > v.videoHeight) await orientation.lock?.('landscape').catch(() => {});
    } else if (!on && document.fullscreenElement) await document.exitFullscreen();
  } catch {
    if (on) toast(t('x.fullClick'), t('help.fullscreen'), () => void setFull(true));
  }
}

export function toggleFull(): void {
  void setFull(!isFull());
}

export function wireFullState(): void {
  document.addEventListener('fullscreenchange', () => {
    if (!isDesktop()) markFull(!!document.fullscreenElement);
  });
}

// ---- go to time, replay ----------------------------------------------------

export async function goToTime(): Promise<void> {
  if (!itemOpen()) return;
  const answer = await prompt(t('tool.gotoPrompt'), { value: formatTime(now()) });
  if (answer === null) return;
  const v = parseGoTo(answer);
  if (v === null) {
    toast(t('tool.gotoBad'));
    return;
  }
  await seekTo(goToTarget(v, duration()));
}

let replayTimer: ReturnType<typeof setTimeout> | null = null;

export function instantReplay(): void {
  const r = road();
  if (!r?.current) return;
  if (r.mode === 'wasm') {
    seekBy(-5);
    return;
  }
  void seekTo(Math.max(0, position() - 5));
  state.tempRate = 0.5;
  applyRate(0.5);
  void media()
    .play()
    .catch(() => {});
  osd(t('tool.replay'));
  if (replayTimer) clearTimeout(replayTimer);
  replayTimer = setTimeout(() => {
    replayTimer = null;
    if (state.tempRate === 0.5) {
      state.tempRate = 0;
      applyRate(userSpeed());
    }
  }, 10000);
}

export function copyTime(): void {
  const text = formatTime(now());
  navigator.clipboard?.writeText(text).then(
    () => osd(t('osd.copied')),
    () => {},
  );
}
