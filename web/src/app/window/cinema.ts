// The cinema screen: the video wall over all monitors (through the native
// wall), or, with one monitor, inside full screen. Every change passes through
// "off"; a request that is no longer the newest stops at its next await.
import { errorText, native } from '../bridge/native';
import { isDesktop } from '../core/platform';
import { closeMenu, openMenu, type MenuEntry } from '../controls/menu';
import { owners } from '../controls/owners';
import { isFull, media, setFull } from '../controls/player';
import { t } from '../i18n/i18n';
import { osd } from '../ui/osd';
import { toast } from '../ui/toast';
import { RequestCounter, WALL_MODES, WALL_SETTLE_MS, type WallMode, cssMonitors, mainMonitor, wallLabelKey } from './logic';
import { CinemaWall } from './wall';

const requests = new RequestCounter();
let mode: WallMode = 'off';
let nativeWall = false;
let single = false;
/** The stage size the one-monitor wall was laid out for. */
let singleSize = '';
let singleWatch: ReturnType<typeof setInterval> | null = null;
export const wall = new CinemaWall(() => media());

export const wallMode = (): WallMode => mode;
export const wallOn = (): boolean => mode !== 'off';

const app = (): HTMLElement | null => document.getElementById('app');
const stage = (): HTMLElement | null => document.getElementById('stage');
const sleep = (ms: number): Promise<void> => new Promise((r) => setTimeout(r, ms));

async function monitors(): Promise<number> {
  if (!isDesktop()) return 1;
  try {
    return await native.win_monitors();
  } catch {
    return 1;
  }
}

function clearLayout(): void {
  wall.stop();
  if (singleWatch) clearInterval(singleWatch);
  singleWatch = null;
  const b = document.body;
  b.classList.remove('walling', 'wall-single', `wall-${mode}`);
  for (const v of ['--wx', '--wy', '--ww', '--wh']) b.style.removeProperty(v);
  const a = app();
  if (a) for (const p of ['left', 'top', 'width', 'height'] as const) a.style[p] = '';
}

function label(m: WallMode, n: number): string {
  const line = `${t('cin.menu')}: ${t(wallLabelKey(m))}`;
  return n >= 2 && m !== 'off' ? `${line} · ${t('cin.monitors', { n })}` : line;
}

/** Changes the cinema-screen mode. */
export async function setWallMode(want: WallMode): Promise<void> {
  if (want === 'mirror' && (await monitors()) < 2) {
    osd(t('cin.needTwo'));
    return;
  }
  const mine = requests.take();
  if (mode !== 'off') {
    clearLayout();
    mode = 'off';
    single = false;
    owners.applyPicture?.();
    if (nativeWall) {
      nativeWall = false;
      await native.win_wall(false).catch(() => {});
    } else if (isFull()) await setFull(false);
  }
  if (want === 'off') {
    osd(label('off', 0));
    return;
  }
  if (!requests.newest(mine)) return;
  let n = await monitors();
  if (!requests.newest(mine)) return;
  if (want === 'mirror' && n < 2) {
    osd(t('cin.needTwo'));
    return;
  }
  if (n >= 2) {
    closeMenu(false);
    if (isFull()) await setFull(false);
    let list: Awaited<ReturnType<typeof native.win_wall>> = [];
    try {
      list = await native.win_wall(true);
    } catch (e) {
      toast(errorText(e).slice(0, 200));
      list = [];
    }
    if (!list.length) return;
    mode = want;
    nativeWall = true;
    await sleep(WALL_SETTLE_MS);
    if (!requests.newest(mine)) return;
    const rects = cssMonitors(list, window.devicePixelRatio || 1);
    const main = mainMonitor(rects)!;
    const a = app();
    if (a) {
      a.style.left = `${main.x}px`;
      a.style.top = `${main.y}px`;
      a.style.width = `${main.w}px`;
      a.style.height = `${main.h}px`;
    }
    const b = document.body;
    b.style.setProperty('--wx', `${main.x}px`);
    b.style.setProperty('--wy', `${main.y}px`);
    b.style.setProperty('--ww', `${main.w}px`);
    b.style.setProperty('--wh', `${main.h}px`);
    b.classList.add('walling', `wall-${want}`);
    owners.applyPicture?.();
    wall.start(want, rects);
    n = list.length;
  } else {
    if (!isFull()) await setFull(true);
    if (!requests.newest(mine)) return;
    mode = want;
    single = true;
    document.body.classList.add('walling', 'wall-single', `wall-${want}`);
    owners.applyPicture?.();
    startSingle();
  }
  osd(label(want, n));
}

const sizeKey = (r: DOMRect): string => `${Math.round(r.width)}x${Math.round(r.height)}`;

function startSingle(): void {
  const st = stage();
  if (!st) return;
  const r = st.getBoundingClientRect();
  singleSize = sizeKey(r);
  wall.start(mode, [{ x: 0, y: 0, w: r.width, h: r.height, main: true }], st);
  // Full screen arrives from the window manager a little later; the observer below may see the
  // stage settle before this layout, so the size is checked again while the wall is on.
  if (!singleWatch) singleWatch = setInterval(resized, 500);
}

function resized(): void {
  const st = stage();
  if (st && single && mode !== 'off' && sizeKey(st.getBoundingClientRect()) !== singleSize) startSingle();
}

/** Escape, closing the item: ends the wall; answers whether one was on. */
export function cinemaOff(): boolean {
  if (mode === 'off') return false;
  void setWallMode('off');
  return true;
}

/** The "Cinema screen" menu. */
export function cinemaMenu(anchor: HTMLElement | null): void {
  const entries: MenuEntry[] = [{ heading: true, label: t('cin.menu') }];
  for (const m of WALL_MODES) entries.push({ label: t(wallLabelKey(m)), checked: mode === m, action: () => void setWallMode(m) });
  openMenu(anchor, entries, { id: 'cinema' });
}

export function wireCinema(): void {
  const st = stage();
  if (st && typeof ResizeObserver !== 'undefined') {
    new ResizeObserver(resized).observe(st);
  }
  // Leaving full screen ends a single-screen wall.
  new MutationObserver(() => {
    if (single && mode !== 'off' && !isFull()) void setWallMode('off');
  }).observe(document.documentElement, { attributes: true, attributeFilter: ['data-full'] });
}
