// Pointer, touch and wheel gestures on the picture.
import { S, setSettings } from '../core/app';
import { t } from '../i18n/i18n';
import { osd } from '../ui/osd';
import { controlsShownFor, hideControlsNow, wake } from './bar';
import { lockOn, lockedTap, setLocked } from './extras';
import { formatTime } from './logic';
import {
  applyRate,
  duration,
  itemOpen,
  media,
  now,
  seekBy,
  seekTo,
  setVolume,
  state,
  toggleFull,
  togglePlay,
  userSpeed,
  volumeBy,
} from './player';
import { applyPictureNow, openTools, zoomBy } from './tools';

const HOLD_MS = 550;
const UNLOCK_MS = 900;
const MOVE_PX = 18;

/** Where a gesture may start: the picture, not a button, the error card or the start screen. */
function onPicture(target: EventTarget | null): boolean {
  const el = target as Element | null;
  if (!el?.closest) return false;
  if (el.closest('button, a, input, select, textarea, #errCard, #home, #panel, #controls, #quickPop, #popMenu, dialog')) return false;
  return !!el.closest('#stage');
}

let suppressClick = false;

function flash(side: 'left' | 'right'): void {
  const stage = document.getElementById('stage');
  if (!stage) return;
  const f = document.createElement('div');
  f.className = `tap-flash ${side}`;
  f.textContent = side === 'left' ? '⏪ 10' : '10 ⏩';
  stage.appendChild(f);
  setTimeout(() => f.remove(), 500);
}

export function wireGestures(): void {
  const stage = document.getElementById('stage');
  if (!stage) return;
  let holdTimer: ReturnType<typeof setTimeout> | null = null;
  let holding = false;
  let heldRate = 0;
  let unlockTimer: ReturnType<typeof setTimeout> | null = null;
  // touch state
  let touch: {
    x: number;
    y: number;
    pos: number;
    vol: number;
    bright: number;
    kind: '' | 'seek' | 'vol' | 'bright';
    target: number;
  } | null = null;
  let lastTap = 0;
  let lastTapX = 0;
  let tapTimer: ReturnType<typeof setTimeout> | null = null;

  const stopHold = () => {
    if (holdTimer) clearTimeout(holdTimer);
    holdTimer = null;
  };

  stage.addEventListener('pointerdown', (ev) => {
    if (lockOn()) {
      if (unlockTimer) clearTimeout(unlockTimer);
      unlockTimer = setTimeout(() => {
        unlockTimer = null;
        // The press that unlocks is no click on the picture.
        suppressClick = true;
        setLocked(false);
      }, UNLOCK_MS);
      return;
    }
    if (!onPicture(ev.target) || !itemOpen()) return;
    if (ev.pointerType === 'touch') {
      touch = { x: ev.clientX, y: ev.clientY, pos: now(), vol: S().volume, bright: S().brightness, kind: '', target: now() };
    }
    if (ev.button === 0 && S().holdSpeed) {
      stopHold();
      holdTimer = setTimeout(() => {
        holdTimer = null;
        holding = true;
        heldRate = media().playbackRate;
        state.tempRate = 2;
        applyRate(2);
        osd(t('osd.speedHold'));
      }, HOLD_MS);
    }
  });

  stage.addEventListener('pointermove', (ev) => {
    if (!touch || ev.pointerType !== 'touch') return;
    const dx = ev.clientX - touch.x;
    const dy = ev.clientY - touch.y;
    if (!touch.kind) {
      if (Math.hypot(dx, dy) < MOVE_PX) return;
      stopHold();
      const r = stage.getBoundingClientRect();
      touch.kind = Math.abs(dx) > Math.abs(dy) ? 'seek' : ev.clientX - r.left > r.width / 2 ? 'vol' : 'bright';
    }
    if (touch.kind === 'seek') {
      const d = duration();
      let target = touch.pos + dx / 4;
      if (d > 2) target = Math.min(d - 1, target);
      target = Math.max(0, target);
      touch.target = target;
      osd(formatTime(target));
    } else if (touch.kind === 'vol') setVolume(touch.vol - dy / 250);
    else {
      const b = Math.round(Math.min(200, Math.max(30, touch.bright - dy / 3)));
      setSettings({ brightness: b });
      applyPictureNow();
      osd(`${t('set.brightness')} ${b}%`);
    }
  });

  const release = (ev: PointerEvent) => {
    if (unlockTimer) {
      clearTimeout(unlockTimer);
      unlockTimer = null;
      if (lockOn()) lockedTap();
    }
    stopHold();
    if (holding) {
      holding = false;
      state.tempRate = 0;
      applyRate(heldRate > 0 && heldRate !== 2 ? heldRate : userSpeed());
      suppressClick = true;
    }
    const tc = touch;
    touch = null;
    if (!tc || ev.pointerType !== 'touch') return;
    if (tc.kind === 'seek') {
      void seekTo(tc.target);
      suppressClick = true;
      return;
    }
    if (tc.kind === 'bright' || tc.kind === 'vol') {
      suppressClick = true;
      return;
    }
    // A tap: two within 300 ms seek 10 s on that side; one alone shows or hides the controls.
    const at = performance.now();
    const r = stage.getBoundingClientRect();
    if (at - lastTap <= 300 && Math.abs(ev.clientX - lastTapX) < 80) {
      lastTap = 0;
      if (tapTimer) clearTimeout(tapTimer);
      tapTimer = null;
      const left = ev.clientX - r.left < r.width / 2;
      seekBy(left ? -10 : 10);
      flash(left ? 'left' : 'right');
      return;
    }
    lastTap = at;
    lastTapX = ev.clientX;
    if (tapTimer) clearTimeout(tapTimer);
    const shownFor = controlsShownFor();
    tapTimer = setTimeout(() => {
      tapTimer = null;
      if (shownFor > 900) hideControlsNow();
      else wake();
    }, 310);
  };
  document.addEventListener('pointerup', release, true);
  document.addEventListener('pointercancel', release, true);

  stage.addEventListener('click', (ev) => {
    if (suppressClick) {
      suppressClick = false;
      return;
    }
    if (lockOn() || !onPicture(ev.target) || !itemOpen()) return;
    if ((ev as PointerEvent).pointerType === 'touch') return;
    void togglePlay();
  });
  stage.addEventListener('dblclick', (ev) => {
    if (lockOn() || !onPicture(ev.target) || !itemOpen()) return;
    // The two clicks toggled play twice: the state is back where it was.
    toggleFull();
  });
  stage.addEventListener('contextmenu', (ev) => {
    if (lockOn() || ev.shiftKey || (ev as PointerEvent).pointerType === 'touch' || !onPicture(ev.target)) return;
    ev.preventDefault();
    openTools(null, { x: ev.clientX, y: ev.clientY });
  });
  stage.addEventListener(
    'wheel',
    (ev) => {
      if (!S().wheel || !itemOpen() || !onPicture(ev.target) || lockOn()) return;
      ev.preventDefault();
      const up = ev.deltaY < 0;
      if (ev.ctrlKey) zoomBy(up ? 10 : -10);
      else volumeBy(up ? 0.05 : -0.05);
    },
    { passive: false },
  );
}
