// The control bar: progress bar (hover time, buffered range, chapter marks),
// time display, volume, speed, sleep chip and full screen; it hides while
// playing when the pointer and keys rest.
import { S, setSettings } from '../core/app';
import { t } from '../i18n/i18n';
import { translatePage } from '../i18n/page';
import { formatTime } from './logic';
import { menuOpen } from './menu';
import {
  duration,
  itemOpen,
  media,
  position,
  road,
  seekBy,
  seekTo,
  setVolume,
  speedShown,
  toggleFull,
  toggleMute,
  togglePlay,
  volumeShown,
} from './player';

const SVG = (d: string): string =>
  `<svg viewBox="0 0 24 24" width="20" height="20" aria-hidden="true"><path fill="currentColor" d="${d}"/></svg>`;
export const ICONS = {
  play: 'M8 5v14l11-7z',
  pause: 'M6 5h4v14H6zm8 0h4v14h-4z',
  volHigh: 'M4 9v6h4l5 5V4L8 9zm12.5 3A4.5 4.5 0 0 0 14 8v8a4.5 4.5 0 0 0 2.5-4zM14 3.2v2.1a7 7 0 0 1 0 13.4v2.1a9 9 0 0 0 0-17.6z',
  volLow: 'M4 9v6h4l5 5V4L8 9zm12.5 3A4.5 4.5 0 0 0 14 8v8a4.5 4.5 0 0 0 2.5-4z',
  volOff: 'M4 9v6h4l5 5V4L8 9zm12.6 3 2.7-2.7-1.4-1.4-2.7 2.7-2.7-2.7-1.4 1.4 2.7 2.7-2.7 2.7 1.4 1.4 2.7-2.7 2.7 2.7 1.4-1.4z',
  full: 'M5 5h5v2H7v3H5zm9 0h5v5h-2V7h-3zM5 14h2v3h3v2H5zm12 0h2v5h-5v-2h3z',
  unfull: 'M8 5h2v5H5V8h3zm6 0h2v3h3v2h-5zM5 14h5v5H8v-3H5zm9 0h5v2h-3v3h-2z',
};

function $(id: string): HTMLElement | null {
  return document.getElementById(id);
}

function mk<K extends keyof HTMLElementTagNameMap>(tag: K, attrs: Record<string, string> = {}, html = ''): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (html) e.innerHTML = html;
  return e;
}

/** Elements focused by a pointer press (the dispatcher treats them apart). */
export const pointerFocused = new WeakSet<Element>();

/** Adds the bar's own elements around the core's buttons. */
export function buildBar(): void {
  const bar = $('controls');
  if (!bar || $('seekBar')) return;
  const row = mk('div', { id: 'seekRow' });
  const seek = mk('div', {
    id: 'seekBar',
    role: 'slider',
    tabindex: '0',
    'aria-valuemin': '0',
    'aria-valuemax': '0',
    'aria-valuenow': '0',
    'data-i18n-aria': 'ctl.seek',
  });
  seek.append(
    mk('div', { id: 'seekTrack' }),
    mk('div', { id: 'seekBuf' }),
    mk('div', { id: 'seekPlayed' }),
    mk('div', { id: 'seekMarks' }),
    mk('div', { id: 'seekThumb' }),
    mk('div', { id: 'seekHover', hidden: '' }),
  );
  row.appendChild(seek);
  bar.prepend(row);

  const play = $('playBtn');
  if (play) play.innerHTML = SVG(ICONS.play);
  const next = $('nextBtn');
  const mute = mk('button', { type: 'button', id: 'muteBtn', 'data-i18n-title': 'ctl.mute', 'data-level': 'high' }, SVG(ICONS.volHigh));
  const vol = mk('input', { type: 'range', id: 'volSlider', min: '0', max: '1', step: '0.01', 'data-i18n-aria': 'ctl.volume' });
  const time = mk('button', { type: 'button', id: 'timeBtn', 'data-i18n-title': 'ctl.timeToggle' });
  time.textContent = '0:00 / 0:00';
  const group = mk('span', { id: 'volGroup' });
  group.append(mute, vol);
  next?.after(group, time);

  const speed = mk('button', { type: 'button', id: 'speedBtn', 'data-i18n-title': 'ctl.speed' });
  speed.textContent = '1×';
  const sleep = mk('button', { type: 'button', id: 'sleepChip', hidden: '', 'data-i18n-title': 'sleep.title' });
  const full = mk(
    'button',
    { type: 'button', id: 'fullBtn', 'data-i18n-title': 'help.fullscreen', 'aria-pressed': 'false' },
    SVG(ICONS.full),
  );
  const quick = $('quickBtn');
  if (quick) quick.before(sleep, speed);
  else bar.append(sleep, speed);
  ($('moreBtn') ?? bar.lastElementChild)?.after(full);
  translatePage(bar);

  wireSeekBar(seek);
  mute.addEventListener('click', () => toggleMute());
  vol.addEventListener('input', () => setVolume(Number(vol.value)));
  time.addEventListener('click', () => {
    setSettings({ remaining: !S().remaining });
    refresh();
  });
  full.addEventListener('click', () => toggleFull());
  for (const el of [bar]) {
    el.addEventListener('pointerdown', (ev) => {
      const target = (ev.target as Element).closest('button, input[type="range"], [role="slider"]');
      if (target) {
        pointerFocused.add(target);
        target.setAttribute('data-pf', '');
        target.addEventListener(
          'blur',
          () => {
            pointerFocused.delete(target);
            target.removeAttribute('data-pf');
          },
          { once: true },
        );
      }
    });
  }
  // The core's play button: the controls own the toggle (no file: the picker; a
  // refused start reopens the item). Its own listener is kept from running.
  document.addEventListener(
    'click',
    (ev) => {
      const b = (ev.target as Element | null)?.closest?.('#playBtn');
      if (!b) return;
      ev.stopPropagation();
      void togglePlay();
    },
    true,
  );
  volumeShown();
  speedShown();
}

// ---- the progress bar ---------------------------------------------------------

function fractionAt(seek: HTMLElement, x: number): number {
  const r = seek.getBoundingClientRect();
  return r.width > 0 ? Math.min(1, Math.max(0, (x - r.left) / r.width)) : 0;
}

let dragging = false;
let dragFraction = 0;

function wireSeekBar(seek: HTMLElement): void {
  const hover = $('seekHover')!;
  let lastSeek = 0;
  const seekAt = (f: number, final: boolean) => {
    const d = duration();
    if (!(d > 0)) return;
    dragFraction = f;
    drawPosition(f * d, d);
    // While dragging, converted streams seek only at the release (each seek may start a new conversion).
    const cheap = !road()?.streaming();
    const at = performance.now();
    if (final || (cheap && at - lastSeek > 120)) {
      lastSeek = at;
      void seekTo(Math.min(f * d, d - 0.05), final);
    }
  };
  seek.addEventListener('pointerdown', (ev) => {
    if (ev.button !== 0 || !itemOpen()) return;
    dragging = true;
    seek.setPointerCapture(ev.pointerId);
    seekAt(fractionAt(seek, ev.clientX), false);
    ev.preventDefault();
    seek.focus({ preventScroll: true });
  });
  seek.addEventListener('pointermove', (ev) => {
    const d = duration();
    const f = fractionAt(seek, ev.clientX);
    if (d > 0) {
      hover.hidden = false;
      hover.textContent = formatTime(f * d);
      hover.style.left = `${f * 100}%`;
    }
    if (dragging) seekAt(f, false);
  });
  seek.addEventListener('pointerleave', () => {
    hover.hidden = true;
  });
  const end = (ev: PointerEvent) => {
    if (!dragging) return;
    dragging = false;
    try {
      seek.releasePointerCapture(ev.pointerId);
    } catch {
      /* already released */
    }
    seekAt(fractionAt(seek, ev.clientX), true);
  };
  seek.addEventListener('pointerup', end);
  seek.addEventListener('pointercancel', () => {
    dragging = false;
  });
  seek.addEventListener('keydown', (ev) => {
    if (ev.defaultPrevented || !itemOpen() || ev.altKey || ev.ctrlKey || ev.metaKey) return;
    let handled = true;
    if (ev.key === 'ArrowLeft') seekBy(ev.shiftKey ? -30 : -5);
    else if (ev.key === 'ArrowRight') seekBy(ev.shiftKey ? 30 : 5);
    else if (ev.key === 'Home') void seekTo(0);
    else if (ev.key === 'End') void seekTo(Math.max(0, duration() - 1));
    else handled = false;
    if (handled) {
      ev.preventDefault();
      ev.stopPropagation();
    }
  });
}

function drawPosition(pos: number, d: number): void {
  const f = d > 0 ? Math.min(1, Math.max(0, pos / d)) : 0;
  const seek = $('seekBar');
  if (!seek) return;
  seek.style.setProperty('--played', `${f * 100}%`);
  seek.setAttribute('aria-valuemax', String(Math.round(d)));
  seek.setAttribute('aria-valuenow', String(Math.round(pos)));
  seek.setAttribute('aria-valuetext', `${formatTime(pos)} / ${formatTime(d)}`);
  const time = $('timeBtn');
  if (time)
    time.textContent = S().remaining && d > 0 ? `−${formatTime(d - pos)} / ${formatTime(d)}` : `${formatTime(pos)} / ${formatTime(d)}`;
}

/** The buffered range around the playhead, in the item's time (the stream's start offset added). */
function bufferedAround(): [number, number] | null {
  const r = road();
  const v = media();
  const offset = Number(r?.snapshot().offset ?? 0) || 0;
  const local = v.currentTime;
  for (let i = 0; i < v.buffered.length; i++) {
    const a = v.buffered.start(i);
    const b = v.buffered.end(i);
    if (local >= a - 0.5 && local <= b + 0.5) return [a + offset, b + offset];
  }
  return null;
}

let marksFor: unknown = null;

function drawMarks(d: number): void {
  const item = road()?.current ?? null;
  const key = item ? `${item.id}|${Math.round(d)}` : null;
  if (key === marksFor) return;
  marksFor = key;
  const box = $('seekMarks');
  if (!box) return;
  box.replaceChildren();
  if (!item || !(d > 0)) return;
  const lists = [
    (item.dprobe as { chapters?: unknown } | undefined)?.chapters,
    (item.ginfo as { chapters?: unknown } | undefined)?.chapters,
  ];
  const chapters = (lists.find((l) => Array.isArray(l) && l.length) ?? []) as { start?: unknown; title?: unknown }[];
  for (const c of chapters) {
    const s = Number(c?.start);
    if (!Number.isFinite(s) || s <= 0 || s >= d) continue;
    const m = mk('div', { class: 'seek-mark' });
    m.style.left = `${(s / d) * 100}%`;
    m.title = `${formatTime(s)}${typeof c.title === 'string' && c.title ? ' · ' + c.title : ''}`;
    box.appendChild(m);
  }
}

/** Redraws the position, buffered range, marks and the play button. */
export function refresh(): void {
  const d = duration();
  const pos = dragging ? dragFraction * d : position();
  drawPosition(pos, d);
  drawMarks(d);
  const seek = $('seekBar');
  const buf = bufferedAround();
  if (seek) {
    seek.style.setProperty('--buf-a', buf && d > 0 ? `${Math.min(100, (buf[0] / d) * 100)}%` : '0%');
    seek.style.setProperty('--buf-b', buf && d > 0 ? `${Math.min(100, (buf[1] / d) * 100)}%` : '0%');
  }
  const v = media();
  const playing = !v.paused && !v.ended;
  const play = $('playBtn');
  if (play && play.dataset.playing !== String(playing)) {
    play.dataset.playing = String(playing);
    play.innerHTML = SVG(playing ? ICONS.pause : ICONS.play);
    const label = t(playing ? 'ctl.pause' : 'ctl.play');
    play.title = label;
    play.setAttribute('aria-label', label);
  }
  const mute = $('muteBtn');
  if (mute) {
    const lvl = mute.dataset.level ?? 'high';
    if (mute.dataset.drawn !== lvl) {
      mute.dataset.drawn = lvl;
      mute.innerHTML = SVG(lvl === 'off' ? ICONS.volOff : lvl === 'low' ? ICONS.volLow : ICONS.volHigh);
    }
  }
  const full = $('fullBtn');
  if (full) {
    const on = full.getAttribute('aria-pressed') === 'true';
    if (full.dataset.drawn !== String(on)) {
      full.dataset.drawn = String(on);
      full.innerHTML = SVG(on ? ICONS.unfull : ICONS.full);
    }
  }
}

// ---- hiding the controls ------------------------------------------------------

let idleTimer: ReturnType<typeof setTimeout> | null = null;

function mayHide(): boolean {
  const v = media();
  if (v.paused || v.ended || !itemOpen()) return false;
  const panel = $('panel');
  if (panel && !panel.hidden) return false;
  if (menuOpen() || document.querySelector('#quickPop:not([hidden])') || document.querySelector('#tip:not([hidden])')) return false;
  if ($('controls')?.matches(':hover')) return false;
  return true;
}

/** Shows the controls and hides them again 2.6 s later while playing. */
export function wake(): void {
  const root = document.documentElement;
  if (root.dataset.idle) delete root.dataset.idle;
  if (idleTimer) clearTimeout(idleTimer);
  idleTimer = setTimeout(() => {
    idleTimer = null;
    if (mayHide()) root.dataset.idle = '1';
    else wake();
  }, 2600);
}

export function hideControlsNow(): void {
  if (mayHide()) document.documentElement.dataset.idle = '1';
}

export function controlsShownFor(): number {
  return document.documentElement.dataset.idle ? 0 : performance.now() - shownAt;
}
let shownAt = performance.now();

export function wireIdle(): void {
  for (const ev of ['pointermove', 'pointerdown', 'keydown', 'touchstart']) {
    document.addEventListener(
      ev,
      () => {
        if (document.documentElement.dataset.idle) shownAt = performance.now();
        wake();
      },
      { capture: true, passive: true },
    );
  }
  wake();
}
