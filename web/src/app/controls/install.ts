// Puts the player's controls into the page's start: the control bar, the
// keyboard, gestures, menus and the timers that run beside playback.
import './controls.css';
import { hooks } from '../core/hooks';
import { addRoadHooks } from '../playback/install';
import { S } from '../core/app';
import { buildBar, refresh, wireIdle } from './bar';
import { mediaSessionUpdate, watchVideo, wireExtras, statsLines, mediaSessionLog } from './extras';
import { wireGestures } from './gestures';
import { currentOverrides, runAction, wireKeys } from './keys';
import { openMenuId } from './menu';
import { owners } from './owners';
import {
  applyRate,
  itemStarted,
  media,
  road,
  speedShown,
  state,
  userSpeed,
  volumeShown,
  watchFrames,
  wireFullState,
  frames,
} from './player';
import { openHelp } from './editor';
import { quickOpen, quickRefresh } from './quick';
import { applyPictureNow, openTools, speedMenu, sleepMenu } from './tools';

let bound: HTMLVideoElement | null = null;
let lastItem: string | null = null;

function bind(v: HTMLVideoElement): void {
  if (bound === v) return;
  bound = v;
  for (const ev of ['timeupdate', 'progress', 'durationchange', 'play', 'pause', 'ended', 'seeked', 'emptied', 'loadedmetadata']) {
    v.addEventListener(ev, () => refresh());
  }
  v.addEventListener('loadedmetadata', () => quickRefresh());
  v.addEventListener('volumechange', () => volumeShown());
  // A replaced element starts at its own default rate, and a new source may drop the rate: the item's speed carries over.
  if (road()?.current) applyRate(state.tempRate || userSpeed());
  v.addEventListener('loadedmetadata', () => {
    const want = state.tempRate || userSpeed();
    if (road()?.current && road()?.mode !== 'wasm' && v.playbackRate !== want) applyRate(want);
  });
  watchVideo(v);
  watchFrames(v);
  v.volume = S().muted ? v.volume : S().volume;
}

/** Every 250 ms: the element may have been swapped, a new item may have started. */
function tick(): void {
  const v = media();
  if (v !== bound) bind(v);
  const item = road()?.current ?? null;
  const id = item ? item.id + ':' + (road()?.index ?? -1) : null;
  if (id !== lastItem) {
    lastItem = id;
    if (item) itemStarted();
    applyPictureNow();
    mediaSessionUpdate();
  }
  refresh();
}

function wireButtons(): void {
  const on = (id: string, fn: (el: HTMLElement) => void) => {
    const el = document.getElementById(id);
    el?.addEventListener('click', () => fn(el));
  };
  on('moreBtn', (el) => (openMenuId() === 'tools' ? undefined : openTools(el)));
  on('speedBtn', (el) => speedMenu(el));
  on('sleepChip', (el) => sleepMenu(el));
  on('quickBtn', () => runAction('quick'));
}

export function installControls(): void {
  // The item's own speed is known once the road has set it up (a path's key needs its size): decide again then.
  addRoadHooks({ started: () => itemStarted() });
  const prev = hooks.wireControls;
  hooks.wireControls = () => {
    prev?.();
    buildBar();
    wireKeys();
    wireGestures();
    wireExtras();
    wireFullState();
    wireIdle();
    bind(media());
    setInterval(tick, 250);
    tick();
  };
  // A language change: the texts the controls set themselves are drawn again.
  const prevRerender = hooks.rerender;
  hooks.rerender = () => {
    prevRerender?.();
    const play = document.getElementById('playBtn');
    if (play) delete play.dataset.playing;
    refresh();
    speedShown();
    quickRefresh();
    if (document.getElementById('dlgHelp')?.hasAttribute('open')) openHelp();
  };
  const prevButtons = hooks.wireButtons;
  hooks.wireButtons = () => {
    prevButtons?.();
    wireButtons();
  };
  // Inspection for tests and diagnostics.
  (globalThis as unknown as { __ctl: unknown }).__ctl = {
    state,
    frames,
    owners,
    overrides: currentOverrides,
    userSpeed,
    statsLines,
    quickOpen,
    openMenuId,
    mediaSessionLog,
    runAction,
  };
}
