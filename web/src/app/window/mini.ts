// Minimal mode and, on the desktop, the mini window: a 980 × 88 strip with its
// own control bar, opacity, pin, hide-at-the-edge and dragging.
import { errorText, native } from '../bridge/native';
import { S, onSettings, setSettings } from '../core/app';
import { isDesktop } from '../core/platform';
import { HANDLERS } from '../controls/keys';
import { formatTime } from '../controls/logic';
import { duration, isFull, media, now, road, setFull, setVolume, togglePlay } from '../controls/player';
import { t } from '../i18n/i18n';
import { closeQuestion } from '../start/close-flow';
import { osd } from '../ui/osd';
import { toast } from '../ui/toast';
import { MINI_HEIGHT, MINI_TICK_MS, MINI_WIDTH, PEEK_DELAY_MS, edgeFromPayload, miniBarView } from './logic';
import { miniState, setWindowOnTop, toggleMiniPin } from './ontop';

const root = (): HTMLElement => document.documentElement;
const $ = (id: string): HTMLElement | null => document.getElementById(id);

let tick: ReturnType<typeof setInterval> | null = null;
let peekTimer: ReturnType<typeof setTimeout> | null = null;
/** Mode changes run one after the other (a dialog may leave while entering is still under way). */
let queue: Promise<void> = Promise.resolve();
/** What the last change asked for, so a repeated ask is dropped at once. */
let wanted = false;

export const miniOn = (): boolean => miniState.on;

// ---- the bar ------------------------------------------------------------------------

const SVG = (d: string): string =>
  `<svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true"><path fill="currentColor" d="${d}"/></svg>`;
const ICON = {
  prev: 'M6 5h2v14H6zM20 5v14L9 12z',
  next: 'M16 5h2v14h-2zM4 5l11 7-11 7z',
  play: 'M8 5v14l11-7z',
  pause: 'M7 5h4v14H7zm6 0h4v14h-4z',
  back: 'M12 5V1L7 6l5 5V7a6 6 0 1 1-6 6H4a8 8 0 1 0 8-8z',
  fwd: 'M12 5V1l5 5-5 5V7a6 6 0 1 0 6 6h2a8 8 0 1 1-8-8z',
  vol: 'M4 9v6h4l5 5V4L8 9zm12.5 3A4.5 4.5 0 0 0 14 8v8a4.5 4.5 0 0 0 2.5-4z',
  opacity: 'M12 3a9 9 0 1 0 0 18zm0 2v14a7 7 0 0 1 0-14z',
  pin: 'M14 3l7 7-2 1-3-1-4 4 1 4-2 2-4-4-4 4H2v0l4-4-4-4 2-2 4 1 4-4-1-3z',
  hide: 'M3 4h2v16H3zm4 7h10l-4-4 1.4-1.4L21 12l-6.6 6.4L13 17l4-4H7z',
  full: 'M4 4h6v2H6v4H4zm10 0h6v6h-2V6h-4zM4 14h2v4h4v2H4zm14 4v-4h2v6h-6v-2z',
  min: 'M5 17h14v2H5z',
  close: 'M6.4 5 12 10.6 17.6 5 19 6.4 13.4 12 19 17.6 17.6 19 12 13.4 6.4 19 5 17.6 10.6 12 5 6.4z',
};

function button(id: string, icon: string, titleKey: string, act: () => void): HTMLButtonElement {
  const b = document.createElement('button');
  b.type = 'button';
  b.id = id;
  b.className = 'mini-btn';
  b.innerHTML = SVG(icon);
  b.setAttribute('data-i18n-title', titleKey);
  b.title = t(titleKey);
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    act();
  });
  return b;
}

function slider(id: string, min: number, max: number, step: number, labelKey: string, input: (v: number) => void): HTMLInputElement {
  const s = document.createElement('input');
  s.type = 'range';
  s.id = id;
  s.min = String(min);
  s.max = String(max);
  s.step = String(step);
  s.setAttribute('data-i18n-aria', labelKey);
  s.setAttribute('aria-label', t(labelKey));
  s.addEventListener('input', () => {
    fill(s);
    input(Number(s.value));
  });
  return s;
}

/** The slider's filled share, for its track. */
function fill(s: HTMLInputElement): void {
  const min = Number(s.min);
  const span = Number(s.max) - min;
  s.style.setProperty('--fill', `${span > 0 ? ((Number(s.value) - min) / span) * 100 : 0}%`);
}

function miniBar(): HTMLElement {
  let bar = $('miniBar');
  if (bar) return bar;
  bar = document.createElement('div');
  bar.id = 'miniBar';
  bar.hidden = true;
  const title = document.createElement('span');
  title.id = 'miniTitle';
  const time = document.createElement('span');
  time.id = 'miniTime';
  const info = document.createElement('div');
  info.className = 'mini-info';
  info.append(title, time);
  const prog = document.createElement('div');
  prog.id = 'miniProgress';
  prog.append(document.createElement('span'));
  const volIcon = document.createElement('span');
  volIcon.className = 'mini-icon';
  volIcon.innerHTML = SVG(ICON.vol);
  const opIcon = document.createElement('span');
  opIcon.className = 'mini-icon';
  opIcon.innerHTML = SVG(ICON.opacity);
  opIcon.setAttribute('data-i18n-title', 'mini.opacity');
  opIcon.title = t('mini.opacity');
  const row = document.createElement('div');
  row.className = 'mini-row';
  row.append(
    button('miniPrev', ICON.prev, 'ctl.prev', () => HANDLERS.prev?.()),
    button('miniBack', ICON.back, 'rm.back10', () => HANDLERS.back10?.()),
    button('miniPlay', ICON.play, 'ctl.play', () => void togglePlay()),
    button('miniFwd', ICON.fwd, 'rm.fwd10', () => HANDLERS.fwd10?.()),
    button('miniNext', ICON.next, 'ctl.next', () => HANDLERS.next?.()),
    volIcon,
    slider('miniVol', 0, 1, 0.05, 'ctl.volume', (v) => setVolume(v, false)),
    opIcon,
    slider('miniOpacity', 0.2, 1, 0.05, 'mini.opacity', (v) => {
      setSettings({ miniOpacity: v });
      native.win_opacity(v).catch(() => {});
    }),
    button('miniPin', ICON.pin, 'mini.onTop', () => {
      toggleMiniPin();
      refreshBar();
    }),
    button('miniHide', ICON.hide, 'mini.hide', () => {
      const on = !S().miniAutoHide;
      setSettings({ miniAutoHide: on });
      native.win_auto_hide(on).catch(() => {});
      osd(t(on ? 'mini.hideOn' : 'mini.hideOff'));
      refreshBar();
    }),
    button('miniFull', ICON.full, 'mini.full', () => toggleMinimal(false)),
    button('miniMin', ICON.min, 'mini.minimize', () => native.win_minimize().catch(() => {})),
    button('miniClose', ICON.close, 'mini.close', () => void closeQuestion()),
  );
  const main = document.createElement('div');
  main.className = 'mini-main';
  main.append(info, prog, row);
  bar.append(main);
  document.getElementById('app')?.append(bar);
  return bar;
}

/** Draws the bar from the player's state and the settings. */
export function refreshBar(): void {
  const bar = $('miniBar');
  if (!bar || !miniState.on) return;
  const v = media();
  const s = S();
  const view = miniBarView(
    {
      name: road()?.current?.name ?? null,
      now: now(),
      duration: duration(),
      paused: v.paused,
      muted: v.muted,
      volume: v.volume,
      miniOpacity: s.miniOpacity,
      miniOnTop: s.miniOnTop,
      miniAutoHide: s.miniAutoHide,
    },
    t('app.name'),
    formatTime,
  );
  const title = $('miniTitle')!;
  if (title.textContent !== view.title) {
    title.textContent = view.title;
    title.title = view.title;
  }
  $('miniTime')!.textContent = view.time;
  ($('miniProgress')!.firstElementChild as HTMLElement).style.width = `${(view.progress * 100).toFixed(2)}%`;
  const play = $('miniPlay')!;
  const state = view.playing ? 'pause' : 'play';
  if (play.dataset.state !== state) {
    play.dataset.state = state;
    play.innerHTML = SVG(view.playing ? ICON.pause : ICON.play);
    play.setAttribute('data-i18n-title', view.playing ? 'ctl.pause' : 'ctl.play');
    play.title = t(view.playing ? 'ctl.pause' : 'ctl.play');
  }
  const vol = $('miniVol') as HTMLInputElement;
  if (document.activeElement !== vol) vol.value = String(view.volume);
  const op = $('miniOpacity') as HTMLInputElement;
  if (document.activeElement !== op) op.value = String(view.opacity);
  fill(vol);
  fill(op);
  for (const [id, on] of [
    ['miniPin', view.pin],
    ['miniHide', view.hide],
  ] as const) {
    const b = $(id)!;
    b.classList.toggle('on', on);
    b.setAttribute('aria-pressed', String(on));
  }
}

// ---- entering and leaving -----------------------------------------------------------

/** Enters or leaves the mini window (desktop). */
export function setMini(on: boolean): Promise<void> {
  if (!isDesktop()) return Promise.resolve();
  if (on === wanted) return queue;
  wanted = on;
  queue = queue.then(() => change(on));
  return queue;
}

async function change(on: boolean): Promise<void> {
  if (on === miniState.on) return;
  if (on && isFull()) await setFull(false);
  try {
    await native.win_mini(on, MINI_WIDTH, MINI_HEIGHT);
  } catch (e) {
    toast(errorText(e).slice(0, 200));
    wanted = miniState.on;
    return;
  }
  miniState.on = on;
  root().classList.toggle('mini', on);
  miniBar().hidden = !on;
  if (on) {
    root().dataset.edge = 'none';
    refreshBar();
    if (!tick) tick = setInterval(refreshBar, MINI_TICK_MS);
    const s = S();
    await native.win_opacity(s.miniOpacity).catch(() => {});
    await native.win_on_top(s.miniOnTop).catch(() => {});
    await native.win_auto_hide(s.miniAutoHide).catch(() => {});
    return;
  }
  if (tick) clearInterval(tick);
  tick = null;
  cancelPeek();
  delete root().dataset.edge;
  if (S().minimal) {
    setSettings({ minimal: false });
    applyLayout();
  }
  await setWindowOnTop(S().winOnTop);
}

// ---- Minimal mode ---------------------------------------------------------------------

/** The minimal layout: only play, time, volume and full screen stay in the control bar. */
export function applyLayout(): void {
  root().classList.toggle('minimal-ui', S().minimal);
}

/** The menu entry, the button, the mini bar's "Full window" and Escape. */
export function toggleMinimal(on = !(S().minimal || miniState.on)): void {
  setSettings({ minimal: on });
  applyLayout();
  if (isDesktop()) void setMini(on);
  osd(t(on ? 'mini.on' : 'mini.off'));
}

// ---- dragging, peeking, the edge ------------------------------------------------------

function onPress(e: PointerEvent): void {
  if (!miniState.on || e.button !== 0) return;
  const target = e.target as Element | null;
  if (!target?.closest('#miniBar, #stage')) return;
  if (target.closest('button, input, label, select, textarea, a')) return;
  e.preventDefault();
  native.win_drag().catch(() => {});
}

function cancelPeek(): void {
  if (peekTimer) clearTimeout(peekTimer);
  peekTimer = null;
}

export function onMiniEdge(payload: unknown): void {
  if (miniState.on) root().dataset.edge = edgeFromPayload(payload);
}

/** A modal dialog that opens while the mini window is on brings the full window back. */
function watchDialogs(): void {
  new MutationObserver((records) => {
    if (!miniState.on) return;
    for (const r of records) {
      const d = r.target;
      if (!(d instanceof HTMLDialogElement) || !d.open) continue;
      let modal = true;
      try {
        modal = d.matches(':modal');
      } catch {
        // an engine without :modal: every open dialog counts
      }
      if (modal) {
        void setMini(false);
        return;
      }
    }
  }).observe(document.body, { subtree: true, attributes: true, attributeFilter: ['open'] });
}

export function wireMini(): void {
  miniBar();
  applyLayout();
  // The settings dialog's switch changes the layout at once; the strip follows at the next start.
  onSettings((s) => {
    if (root().classList.contains('minimal-ui') !== s.minimal) applyLayout();
  });
  document.addEventListener('pointerdown', onPress, true);
  const doc = document.documentElement;
  doc.addEventListener('mouseleave', () => {
    if (!miniState.on || !S().miniAutoHide) return;
    cancelPeek();
    peekTimer = setTimeout(() => {
      peekTimer = null;
      if (miniState.on) native.win_peek(true).catch(() => {});
    }, PEEK_DELAY_MS);
  });
  doc.addEventListener('mouseenter', () => {
    cancelPeek();
    if (miniState.on) native.win_peek(false).catch(() => {});
  });
  watchDialogs();
}
