// The keyboard dispatcher: one key-down listener in the capture phase, the
// Escape chain, the user's key overrides ("qn.keys") and the action handlers.
import { S, setSettings } from '../core/app';
import { openFiles } from '../start/open';
import { build } from '../core/platform';
import { togglePrivateSession } from '../start/private';
import { store } from '../core/store';
import { t } from '../i18n/i18n';
import { goNext, playAt, playlist, unload } from '../play/playlist';
import { callHook, hooks } from '../core/hooks';
import { errorCardShown } from '../playback/view';
import { dialogOpen } from '../ui/dialogs';
import { osd } from '../ui/osd';
import { pointerFocused } from './bar';
import { openHelp } from './editor';
import { lockOn, statsToggle } from './extras';
import { sanitizeKeyOverrides, type KeyOverrides } from './keymap';
import { closeMenu, menuOpen } from './menu';
import { owners } from './owners';
import {
  goToTime,
  instantReplay,
  itemOpen,
  isFull,
  notAvailable,
  road,
  seekBy,
  seekFraction,
  seekTo,
  duration,
  setFull,
  setSpeed,
  speedBy,
  stepFrame,
  toggleFull,
  toggleMute,
  togglePlay,
  viaOwner,
  volumeBy,
} from './player';
import { quickOpen, quickClose, quickToggle } from './quick';
import { routeKey, type KeyContext } from './route';
import { openTools, togglePip } from './tools';

export const KEYS_STORE = 'qn.keys';

let overrides: KeyOverrides = {};

export function loadOverrides(): KeyOverrides {
  overrides = sanitizeKeyOverrides(store().get<unknown>(KEYS_STORE, null));
  return overrides;
}

export function currentOverrides(): KeyOverrides {
  return overrides;
}

/** Stores the overrides (the entry goes when nothing differs from the defaults). */
export function saveOverrides(o: KeyOverrides): void {
  overrides = o;
  if (Object.keys(o).length) store().set(KEYS_STORE, o);
  else store().remove(KEYS_STORE);
}

export function togglePanel(): void {
  if (hooks.togglePanel) {
    callHook('togglePanel');
    return;
  }
  const p = document.getElementById('panel');
  if (p) p.hidden = !p.hidden;
}

/** Next and Previous follow the playlist's own rules (shuffle history, restart past 3 s). */
function nextItem(dir: 1 | -1): void {
  goNext(dir);
}

/** The actions this build can run; the others answer "not available". */
export const HANDLERS: Record<string, () => void> = {
  play: () => void togglePlay(),
  back5: () => seekBy(-5),
  fwd5: () => seekBy(5),
  back30: () => seekBy(-30),
  fwd30: () => seekBy(30),
  back10: () => seekBy(-10),
  fwd10: () => seekBy(10),
  start: () => void seekTo(0),
  end: () => void seekTo(Math.max(0, duration() - 1)),
  volUp: () => volumeBy(0.05),
  volDown: () => volumeBy(-0.05),
  mute: () => toggleMute(),
  full: () => toggleFull(),
  slower: () => speedBy(-0.1),
  faster: () => speedBy(0.1),
  slowerBig: () => speedBy(-0.25),
  fasterBig: () => speedBy(0.25),
  speedReset: () => setSpeed(1),
  framePrev: () => stepFrame(-1),
  frameNext: () => stepFrame(1),
  subEarlier: () => viaOwner('subDelay', -0.1),
  subLater: () => viaOwner('subDelay', 0.1),
  next: () => nextItem(1),
  prev: () => nextItem(-1),
  note: () => viaOwner('note'),
  bookmark: () => {
    if (!owners.bookmark) return notAvailable();
    owners.bookmark();
    osd(t('osd.bookmark'));
  },
  fav: () => viaOwner('favToggle'),
  ab: () => viaOwner('abStep'),
  stats: () => statsToggle(),
  eq: () => viaOwner('eqToggle'),
  shot: () => viaOwner('screenshot'),
  subs: () => viaOwner('subToggle'),
  panel: () => togglePanel(),
  studio: () => viaOwner('studio'),
  find: () => viaOwner('find'),
  grab: () => viaOwner('grab'),
  together: () => viaOwner('together'),
  pen: () => viaOwner('penToggle'),
  goto: () => void goToTime(),
  minimal: () => viaOwner('minimal'),
  skip: () => viaOwner('skipIntro'),
  tools: () => openTools(document.getElementById('moreBtn')),
  quick: () => quickToggle(),
  replay: () => instantReplay(),
  mirror: () => viaOwner('mirrorToggle'),
  help: () => openHelp(),
  pip: () => togglePip(),
  rotate: () => viaOwner('rotate'),
  repeat: () => viaOwner('cycleRepeat'),
  night: () => {
    const on = !S().night;
    setSettings({ night: on });
    owners.applyPicture?.();
    osd(t('osd.night', { v: t(on ? 'state.on' : 'state.off') }));
  },
  clip: () => viaOwner('clip'),
  gif: () => viaOwner('gif'),
  sheet: () => viaOwner('sheet'),
  autosync: () => viaOwner('autosync'),
  url: () => viaOwner('openUrl'),
  private: () => togglePrivateSession(),
  settings: () => viaOwner('settings'),
};

/** Runs an action by id (menus, the phone remote and the key list use this too). */
export function runAction(id: string): void {
  const h = HANDLERS[id];
  if (!h) return notAvailable();
  try {
    h();
  } catch (e) {
    console.error(`action ${id} failed`, e);
  }
}

// ---- Escape ------------------------------------------------------------------------

let escAt = 0;

function goHome(): void {
  if (owners.home) owners.home();
  else {
    road()?.unload();
    unload();
  }
}

function textFieldActive(): boolean {
  const a = document.activeElement as HTMLElement | null;
  return (
    !!a && (a.isContentEditable || /^(?:INPUT|TEXTAREA|SELECT)$/.test(a.tagName)) && !(a instanceof HTMLInputElement && a.type === 'range')
  );
}

/** Escape with no dialog: closes the first open thing, else goes back to the start screen (twice with an item). */
export function escapeChain(): boolean {
  if (errorCardShown()) {
    (document.getElementById('errDismiss') as HTMLButtonElement | null)?.click();
    return true;
  }
  const panel = document.getElementById('panel');
  if (panel && !panel.hidden) {
    panel.hidden = true;
    return true;
  }
  if (menuOpen()) {
    closeMenu(true);
    return true;
  }
  if (quickOpen()) {
    quickClose(true);
    return true;
  }
  if (owners.cinemaOff?.()) return true;
  if (isFull()) {
    void setFull(false);
    return true;
  }
  if (owners.minimalOn?.()) {
    owners.minimal?.();
    return true;
  }
  if (owners.penOn?.() && !owners.abRecording?.()) {
    owners.penToggle?.();
    return true;
  }
  if (
    lockOn() ||
    owners.abRecording?.() ||
    owners.studioRecording?.() ||
    owners.roomRecording?.() ||
    owners.penOn?.() ||
    textFieldActive()
  ) {
    return false;
  }
  const pstate = road()?.root.dataset.pstate ?? 'empty';
  if (itemOpen()) {
    const at = performance.now();
    if (escAt && at - escAt <= 1500) {
      escAt = 0;
      goHome();
    } else {
      escAt = at;
      osd(t('x.escAgain'));
    }
    return true;
  }
  if (pstate !== 'empty' || document.documentElement.dataset.loaded) {
    goHome();
    return true;
  }
  return false;
}

// ---- the listener ------------------------------------------------------------------

function context(ev: KeyboardEvent): KeyContext {
  const target = ev.target as HTMLElement | null;
  const active = document.activeElement as HTMLElement | null;
  const field = (el: HTMLElement | null) =>
    !!el &&
    (el.isContentEditable ||
      el.tagName === 'TEXTAREA' ||
      el.tagName === 'SELECT' ||
      (el.tagName === 'INPUT' &&
        (el as HTMLInputElement).type !== 'range' &&
        (el as HTMLInputElement).type !== 'checkbox' &&
        (el as HTMLInputElement).type !== 'button'));
  const inQuick = !!target?.closest?.('#quickPop') || !!active?.closest?.('#quickPop');
  const bar = document.getElementById('controls');
  const slider =
    !!active && bar?.contains(active) === true && (active.matches('input[type="range"]') || active.getAttribute('role') === 'slider');
  const button = !!active && bar?.contains(active) === true && active.tagName === 'BUTTON';
  return {
    dialogOpen: dialogOpen(),
    inField: field(target) || field(active) || inQuick,
    menuOpen: menuOpen(),
    locked: lockOn(),
    itemOpen: itemOpen(),
    sliderFocus: slider,
    sliderPointerFocus: slider && pointerFocused.has(active!),
    buttonPointerFocus: button && pointerFocused.has(active!),
    focusActivates:
      !!active && active !== document.body && active.matches('button, a[href], [role="tab"], [role^="menuitem"], summary, label'),
    focusInPanel: !!active?.closest?.('#panel'),
    overrides,
  };
}

function onKeyDown(ev: KeyboardEvent): void {
  if (ev.defaultPrevented) return;
  const ctx = context(ev);
  const r = routeKey(ev, ctx, build() !== 'web' || matchMedia('(display-mode: standalone)').matches);
  if ('blurSlider' in r && r.blurSlider) (document.activeElement as HTMLElement | null)?.blur();
  switch (r.do) {
    case 'none':
      return;
    case 'escape':
      if (escapeChain()) ev.preventDefault();
      return;
    case 'full':
      ev.preventDefault();
      toggleFull();
      return;
    case 'spaceToggle':
      ev.preventDefault();
      (document.activeElement as HTMLElement | null)?.blur();
      void togglePlay();
      return;
    case 'seekFraction':
      ev.preventDefault();
      seekFraction(r.f);
      return;
    case 'ctrl':
      ev.preventDefault();
      if (r.what === 'grab') viaOwner('grab');
      else if (r.what === 'cueSearch') viaOwner('cueSearch');
      else if (r.what === 'open') void openFiles();
      else if (r.what === 'openMenu') viaOwner('openMenu', document.getElementById('openBtn'));
      else viaOwner('rotate');
      return;
    case 'track':
      ev.preventDefault();
      nextItem(r.dir);
      return;
    case 'swallow':
      ev.preventDefault();
      return;
    case 'action':
      ev.preventDefault();
      runAction(r.id);
      return;
  }
}

export function wireKeys(): void {
  loadOverrides();
  document.addEventListener('keydown', onKeyDown, true);
}
