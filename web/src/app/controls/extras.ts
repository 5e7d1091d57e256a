// The controls that run beside playback: the statistics overlay, the touch
// lock, the sleep timer, the break reminder, skipping silence, the media
// session of the system, the screen wake lock and the auto-pause.
import { S } from '../core/app';
import { isPhone } from '../core/platform';
import { t } from '../i18n/i18n';
import { goNext, playAt, playlist } from '../play/playlist';
import { dialogOpen } from '../ui/dialogs';
import { osd } from '../ui/osd';
import { toast } from '../ui/toast';
import { BreakCounter, SILENCE_RATE, SilenceMachine, formatTime, rms, volumePercent } from './logic';
import { owners } from './owners';
import {
  applyRate,
  duration,
  graphActive,
  itemOpen,
  media,
  now,
  pause,
  road,
  seekBy,
  seekTo,
  state,
  togglePlay,
  userSpeed,
} from './player';

function $(id: string): HTMLElement | null {
  return document.getElementById(id);
}

// ---- statistics overlay -----------------------------------------------------------

let statsTimer: ReturnType<typeof setInterval> | null = null;

function statsBox(): HTMLElement {
  let box = $('statsBox');
  if (!box) {
    box = document.createElement('div');
    box.id = 'statsBox';
    box.hidden = true;
    (road()?.root ?? $('stage') ?? document.body).appendChild(box);
  }
  return box;
}

export function statsLines(): string[] {
  const v = media();
  const r = road();
  const p = (r?.current?.probe ?? {}) as { container?: string; vcodec?: string; acodec?: string };
  const q = typeof v.getVideoPlaybackQuality === 'function' ? v.getVideoPlaybackQuality() : null;
  let ahead = 0;
  for (let i = 0; i < v.buffered.length; i++) {
    if (v.currentTime >= v.buffered.start(i) && v.currentTime <= v.buffered.end(i)) ahead = v.buffered.end(i) - v.currentTime;
  }
  const s = S();
  const line = (key: string, value: string) => `${t(key)}: ${value}`;
  return [
    line('info.resolution', v.videoWidth ? `${v.videoWidth} × ${v.videoHeight}` : '–'),
    line('info.type', [p.container, p.vcodec, p.acodec].map((x) => x || '–').join(' / ')),
    line('info.engine', r?.engineLabel() || '–'),
    line('stats.dropped', q ? `${q.droppedVideoFrames} / ${q.totalVideoFrames}` : '–'),
    line('stats.buffer', `${ahead.toFixed(1)} s`),
    `${line('ctl.speed', `${v.playbackRate}×`)} · ${line('ctl.volume', `${v.muted ? 0 : volumePercent(s.volume, s.boost, graphActive())}%`)}`,
    `${line('stats.eq', s.eqOn ? s.eqPreset : t('state.off'))} · ${line('stats.night', t(s.night ? 'state.on' : 'state.off'))} · ${line('sub.delay', `${(owners.subDelayValue?.() ?? 0).toFixed(1)} s`)}`,
  ];
}

function drawStats(): void {
  const box = statsBox();
  box.replaceChildren(
    ...statsLines().map((l) => {
      const d = document.createElement('div');
      d.textContent = l;
      return d;
    }),
  );
}

export function statsToggle(): void {
  state.stats = !state.stats;
  const box = statsBox();
  box.hidden = !state.stats;
  if (statsTimer) clearInterval(statsTimer);
  statsTimer = null;
  if (state.stats) {
    drawStats();
    statsTimer = setInterval(drawStats, 1000);
  }
}

// ---- lock ----------------------------------------------------------------------------

let lockToastAt = 0;

export function lockOn(): boolean {
  return state.locked;
}

export function setLocked(on: boolean): void {
  if (on && !itemOpen()) return;
  state.locked = on;
  if (on) document.documentElement.dataset.locked = '1';
  else delete document.documentElement.dataset.locked;
  if (on) {
    osd(t('osd.locked'));
    toast(t('more.unlock'));
    lockToastAt = performance.now();
  } else osd(t('osd.unlocked'));
}

/** A tap while locked repeats the hint at most once per 2 s. */
export function lockedTap(): void {
  const at = performance.now();
  if (at - lockToastAt < 2000) return;
  lockToastAt = at;
  toast(t('more.unlock'));
}

// ---- sleep timer -----------------------------------------------------------------------

export const sleep = { deadline: 0 };

export function sleepSet(v: number | 'end' | 'off'): void {
  if (v === 'off') {
    sleep.deadline = 0;
    osd(t('osd.sleepOff'));
  } else if (v === 'end') {
    sleep.deadline = -1;
    osd(t('osd.sleepEnd'));
  } else {
    sleep.deadline = Date.now() + v * 60000;
    osd(t('osd.sleep', { n: v }));
  }
  owners.stopAfterItem?.(sleep.deadline === -1);
  drawSleep();
}

function drawSleep(): void {
  const chip = $('sleepChip');
  $('moreBtn')?.toggleAttribute('data-marked', sleep.deadline !== 0);
  if (!chip) return;
  chip.hidden = sleep.deadline === 0;
  if (sleep.deadline === -1) chip.textContent = `😴 ${t('sleep.chipEnd')}`;
  else if (sleep.deadline > 0) chip.textContent = `😴 ${formatTime((sleep.deadline - Date.now()) / 1000)}`;
}

function sleepCheck(): void {
  if (sleep.deadline > 0 && Date.now() >= sleep.deadline) {
    sleep.deadline = 0;
    const restore = owners.fadeOut?.(4) ?? null;
    if (restore) {
      setTimeout(() => {
        pause();
        restore();
      }, 4100);
    } else pause();
    osd(t('osd.sleepOff'));
  }
  drawSleep();
}

/** "End of current item": the item ended, so playback stops here. */
function sleepAtEnd(): void {
  if (sleep.deadline !== -1) return;
  sleep.deadline = 0;
  owners.stopAfterItem?.(false);
  drawSleep();
}

// ---- break reminder and silence ------------------------------------------------------

const breaks = new BreakCounter();
const silence = new SilenceMachine();
let silenceBuf: Float32Array<ArrayBuffer> | null = null;

function silenceTick(): void {
  const s = S();
  if (!s.skipSilence) {
    const a = silence.tick({ active: false, muted: false, volume: 1, boost: 1, rms: 1 });
    if (a && state.tempRate === SILENCE_RATE) {
      state.tempRate = 0;
      applyRate(userSpeed());
    }
    return;
  }
  const v = media();
  const an = owners.analyser?.() ?? null;
  const active = !!an && itemOpen() && !v.paused && road()?.mode !== 'wasm' && !owners.roomActive?.();
  let level = 1;
  if (active && an) {
    if (!silenceBuf || silenceBuf.length !== an.fftSize) silenceBuf = new Float32Array(an.fftSize);
    an.getFloatTimeDomainData(silenceBuf);
    level = rms(silenceBuf);
  }
  const a = silence.tick({ active, muted: v.muted, volume: s.volume, boost: graphActive() ? s.boost : 1, rms: level });
  if (!a) return;
  if (a.rate === 'fast') {
    const rate = Math.max(userSpeed(), SILENCE_RATE);
    if (v.playbackRate !== rate) {
      state.tempRate = SILENCE_RATE;
      applyRate(rate);
    }
    if (a.osd) osd(t('x.silenceFast'));
  } else if (state.tempRate === SILENCE_RATE) {
    state.tempRate = 0;
    applyRate(userSpeed());
  }
}

function breakTick(): void {
  const v = media();
  if (breaks.tick(itemOpen() && !v.paused && !v.ended, S().breakRemind)) {
    toast(t('x.breakNow', { n: S().breakRemind }), t('ctl.pause'), () => pause());
  }
}

// ---- media session, wake lock, auto-pause -------------------------------------------------

let artwork: string | null = null;

export function mediaSessionUpdate(): void {
  const ms = (navigator as Navigator & { mediaSession?: MediaSession }).mediaSession;
  if (!ms || typeof MediaMetadata === 'undefined') return;
  const item = road()?.current;
  try {
    ms.metadata = item
      ? new MediaMetadata({
          title: item.label || item.name,
          artist: 'Orvellascope',
          artwork: artwork ? [{ src: artwork, sizes: '512x512', type: 'image/svg+xml' }] : [],
        })
      : null;
  } catch {
    /* a web view without metadata */
  }
}

/** Which media-session handlers ran (the end-to-end tests read it). */
export const mediaSessionLog: string[] = [];

function wireMediaSession(): void {
  const ms = (navigator as Navigator & { mediaSession?: MediaSession }).mediaSession;
  if (!ms) return;
  artwork = new URL('/icon.svg', location.href).href;
  const set = (action: MediaSessionAction, fn: (d: MediaSessionActionDetails) => void) => {
    try {
      ms.setActionHandler(action, (d) => {
        mediaSessionLog.push(action);
        fn(d);
      });
    } catch {
      /* this action is not offered here */
    }
  };
  set('play', () => {
    if (media().paused) void togglePlay();
  });
  set('pause', () => pause());
  set('previoustrack', () => goNext(-1));
  set('nexttrack', () => goNext(1));
  set('seekbackward', () => seekBy(-10));
  set('seekforward', () => seekBy(10));
  set('seekto', (d) => {
    if (typeof d.seekTime === 'number') void seekTo(d.seekTime);
  });
}

let wakeLock: { release(): Promise<void> } | null = null;

async function keepAwake(): Promise<void> {
  const v = media();
  const want = S().wake && itemOpen() && !v.paused && document.visibilityState === 'visible';
  const wl = (navigator as Navigator & { wakeLock?: { request(type: 'screen'): Promise<{ release(): Promise<void> }> } }).wakeLock;
  if (want && !wakeLock && wl) {
    try {
      wakeLock = await wl.request('screen');
    } catch {
      wakeLock = null;
    }
  } else if (!want && wakeLock) {
    const l = wakeLock;
    wakeLock = null;
    await l.release().catch(() => {});
  }
}

let autoPausedItem: string | null = null;

function onVisibility(): void {
  const v = media();
  const item = road()?.current ?? null;
  if (document.visibilityState === 'hidden') {
    if (S().autoPause && item && !v.paused && !document.pictureInPictureElement && !owners.studioRecording?.()) {
      pause();
      autoPausedItem = item.id;
      toast(t(isPhone() ? 'cast.paused' : 'tool.autoPaused'));
    }
  } else if (autoPausedItem) {
    const same = item?.id === autoPausedItem;
    autoPausedItem = null;
    if (!isPhone() && same && v.paused && !dialogOpen()) {
      void togglePlay();
      toast(t('tool.autoResumed'));
    }
  }
  void keepAwake();
}

export function wireExtras(): void {
  setInterval(sleepCheck, 1000);
  setInterval(breakTick, 15000);
  setInterval(silenceTick, 250);
  wireMediaSession();
  document.addEventListener('visibilitychange', onVisibility);
}

/** Listeners on the (current) video element. */
export function watchVideo(v: HTMLVideoElement): void {
  v.addEventListener('play', () => void keepAwake());
  v.addEventListener('pause', () => void keepAwake());
  // "End of current item": pause just before the end, so nothing moves on to the next item.
  v.addEventListener('timeupdate', () => {
    const d = duration();
    if (sleep.deadline === -1 && d > 0 && now() >= d - 0.35) {
      pause();
      sleepAtEnd();
      osd(t('osd.sleepOff'));
    }
  });
  v.addEventListener('ended', () => sleepAtEnd());
}
