// The start screen: the greeting, the week's statistics with the streak and
// badges, the recently played list and "Play folder again".
import { S } from '../core/app';
import { baseName, extOf } from '../core/open-logic';
import { isDesktop, isPhone, isWeb } from '../core/platform';
import { desktopLink } from '../core/desktop-link';
import { store } from '../core/store';
import { currentLang, t } from '../i18n/i18n';
import { LK, recentList, storedDuration, storedResume, watchStats } from './state';
import { badges, inResumeWindow, lastWeek, streak, type RecentEntry } from './resume';
import { clock } from './memory';
import { el } from '../ui/dom';

export function greetingKey(hour: number, firstTime: boolean): string {
  if (firstTime) return 'greet.first';
  if (hour < 5) return 'greet.night';
  if (hour < 11) return 'greet.morning';
  if (hour < 17) return 'greet.day';
  if (hour < 22) return 'greet.evening';
  return 'greet.night';
}

function duration(sec: number): string {
  const lang = currentLang();
  try {
    if (sec >= 3600)
      return new Intl.NumberFormat(lang, { style: 'unit', unit: 'hour', unitDisplay: 'narrow', maximumFractionDigits: 1 }).format(
        Math.round(sec / 360) / 10,
      );
    return new Intl.NumberFormat(lang, { style: 'unit', unit: 'minute', unitDisplay: 'narrow' }).format(Math.floor(sec / 60));
  } catch {
    return sec >= 3600 ? `${(sec / 3600).toFixed(1)} h` : `${Math.floor(sec / 60)} min`;
  }
}

function ago(at: number, now: number): string {
  const s = (now - at) / 1000;
  if (s < 60) return t('time.justNow');
  try {
    const rtf = new Intl.RelativeTimeFormat(currentLang(), { numeric: 'auto' });
    if (s < 3600) return rtf.format(-Math.floor(s / 60), 'minute');
    if (s < 86400) return rtf.format(-Math.floor(s / 3600), 'hour');
  } catch {
    /* fall through to the date */
  }
  return new Date(at).toLocaleDateString(currentLang());
}

/** What a start-screen tile opens. */
export type TileAction = 'files' | 'folder' | 'url' | 'studio' | 'broadcast' | 'together' | 'grab' | 'find' | 'screen' | 'download';

interface Tile {
  icon: string;
  title: string;
  sub: string;
  action: TileAction;
}

/** The ways in: what to open or start, each with its sub-line (the phone app has no studio, folders, screen or downloads). */
export function quickTiles(desktop: boolean, phone: boolean): Tile[] {
  const all: (Tile & { desktopOnly?: boolean; notPhone?: boolean })[] = [
    { icon: '📂', title: 'home.qFile', sub: 'home.qFile.d', action: 'files' },
    { icon: '🗂️', title: 'home.qFolder', sub: 'home.qFolder.d', action: 'folder', notPhone: true },
    { icon: '🔗', title: 'home.qNet', sub: 'home.qNet.d', action: 'url' },
    { icon: '🎙️', title: 'home.qStudio', sub: 'home.qStudio.d', action: 'studio', notPhone: true },
    { icon: '📡', title: 'bs.title', sub: 'home.qBroadcast.d', action: 'broadcast', notPhone: true },
    { icon: '👥', title: 'home.qTogether', sub: 'home.qTogether.d', action: 'together' },
    { icon: '⬇️', title: 'grab.title', sub: 'home.qGrab.d', action: 'grab', desktopOnly: true },
    { icon: '🔎', title: 'find.title', sub: 'home.qFind.d', action: 'find' },
    { icon: '🖥️', title: 'fx.screenRec', sub: 'home.qScreen.d', action: 'screen', notPhone: true },
    { icon: '💾', title: 'home.qDl', sub: 'home.qDl.d', action: 'download', notPhone: true },
  ];
  return all.filter((x) => (!x.desktopOnly || desktop) && (!x.notPhone || !phone));
}

/** The sixteen built-in tools: each opens the studio, a link, the file picker, a room or the link saver. */
export function toolTiles(phone: boolean): { n: number; icon: string; action: TileAction }[] {
  const icons = ['🎥', '🎙️', '🧑‍🏫', '🔗', '💬', '🔁', '🎞️', '📸', '🎚️', '⏩', '📝', '💾', '🖊️', '📊', '👥', '🏫'];
  const out: { n: number; icon: string; action: TileAction }[] = [];
  for (let n = 1; n <= 16; n++) {
    const action: TileAction =
      n === 4 ? 'url' : n === 12 ? 'download' : n === 15 || n === 16 ? 'together' : [1, 2, 3, 13, 14].includes(n) ? 'studio' : 'files';
    if (phone && (action === 'studio' || action === 'download')) continue;
    out.push({ n, icon: icons[n - 1]!, action });
  }
  return out;
}

function tileButton(cls: string, icon: string, title: string, sub: string, run: () => void): HTMLButtonElement {
  const b = el('button', { type: 'button', class: cls });
  b.append(
    el('span', { class: 'tile-icon', 'aria-hidden': 'true' }, icon),
    el('span', { class: 'tile-t' }, title),
    el('span', { class: 'tile-d' }, sub),
  );
  b.addEventListener('click', run);
  return b;
}

export interface HomeActions {
  /** The favourites to show as cards (the first 24), with what opening one does. */
  favourites?: { title: string; meta: string; open(): void }[];
  showAllFavourites?(): void;
  openEntry(e: RecentEntry): void;
  forget(e: RecentEntry): void;
  folderAgain(dir: string): void;
  /** A tile was chosen. */
  tile?(action: TileAction): void;
}

/** Draws the start screen's library parts (below the title and the open buttons). */
export function renderHome(a: HomeActions, now = Date.now()): void {
  const home = document.getElementById('home');
  if (!home) return;
  let box = document.getElementById('homeLib');
  if (!box) {
    box = el('div', { id: 'homeLib' });
    home.appendChild(box);
  }
  const history = S().history;
  const stats = watchStats();
  const recent = history ? recentList() : [];
  const first = !history || (!recent.length && stats.files === 0);
  const today = new Date(now);
  const parts: HTMLElement[] = [];
  parts.push(el('p', { id: 'homeGreet' }, t(greetingKey(today.getHours(), first))));
  const week = lastWeek(stats, today);
  const total = week.reduce((x, y) => x + y, 0);
  if (history && (stats.files > 0 || total > 0)) {
    const st = streak(stats, today);
    const row = el('div', { class: 'home-stats' });
    const wk = el('div', { class: 'stat' });
    const max = Math.max(60, ...week);
    const spark = el('div', { class: 'spark', 'aria-hidden': 'true' });
    for (const s of week) spark.appendChild(el('i', { style: `height:${Math.max(6, (s / max) * 100)}%` }));
    wk.append(el('span', { class: 'stat-t' }, t('stats.week')), el('b', {}, duration(total)), spark);
    const sk = el('div', { class: 'stat' });
    sk.append(
      el('span', { class: 'stat-t' }, t('stats.streak')),
      el('b', {}, `${st} 🔥`),
      el('span', { class: 'stat-s' }, t(st > 0 ? 'stats.streakKeep' : 'stats.streakStart')),
    );
    const bd = el('div', { class: 'stat' });
    const icons = el('div', { class: 'badges' });
    const names = ['first', 'streak3', 'streak7', 'marathon', 'scholar', 'creator'];
    badges(stats, today).forEach((lit, i) => {
      const b = el(
        'span',
        { class: lit ? 'badge lit' : 'badge', title: t(`badge.${names[i]}`), 'aria-label': t(`badge.${names[i]}`) },
        t(`badge.${names[i]}.i`),
      );
      icons.appendChild(b);
    });
    bd.append(el('span', { class: 'stat-t' }, t('stats.badges')), icons);
    row.append(wk, sk, bd);
    parts.push(row);
  }
  const folder = history && isDesktop() ? store().getRaw(LK.lastFolder) : null;
  if (folder) {
    const chip = el(
      'button',
      { type: 'button', id: 'folderAgain', class: 'chip' },
      `📁 ${t('cv.folderAgain', { name: baseName(folder) || folder })}`,
    );
    chip.addEventListener('click', () => a.folderAgain(folder));
    parts.push(chip);
  }
  if (recent.length) {
    parts.push(el('h2', { class: 'home-h' }, t('home.continue')));
    const ul = el('ul', { id: 'recentList' });
    for (const e of recent.slice(0, 8)) {
      const li = el('li', { class: 'recent' });
      const open = el('button', { type: 'button', class: 'recent-open' });
      const thumb = store().getRaw(LK.thumb + e.key);
      const tile = el('span', { class: 'recent-tile' });
      if (thumb && /^data:image\/jpeg;base64,/.test(thumb)) {
        const img = el('img', { alt: '', loading: 'lazy', referrerpolicy: 'no-referrer' });
        img.src = thumb;
        tile.appendChild(img);
      } else tile.textContent = e.url ? 'URL' : (extOf(e.name) || '▶').slice(0, 4).toUpperCase();
      const r = storedResume(e.key);
      const dur = storedDuration(e.key);
      const meta =
        r && inResumeWindow(r.pos, dur)
          ? `${clock(r.pos)} / ${dur ? clock(dur) : '?'}`
          : e.size
            ? `${Math.round(e.size / 1048576)} MB`
            : '';
      const text = el('span', { class: 'recent-text' });
      text.append(
        el('span', { class: 'recent-name' }, e.name),
        el('span', { class: 'recent-meta' }, [meta, ago(e.at, now)].filter(Boolean).join(' · ')),
      );
      open.append(tile, text);
      if (r && dur > 0) {
        const bar = el('span', { class: 'recent-bar' });
        bar.appendChild(el('i', { style: `width:${Math.min(100, (r.pos / dur) * 100)}%` }));
        open.appendChild(bar);
      }
      open.addEventListener('click', () => a.openEntry(e));
      const forget = el('button', { type: 'button', class: 'recent-forget', title: t('cv.forget'), 'aria-label': t('cv.forget') }, '✕');
      forget.addEventListener('click', () => a.forget(e));
      li.append(open, forget);
      ul.appendChild(li);
    }
    parts.push(ul);
  }
  const favs = a.favourites ?? [];
  if (favs.length) {
    parts.push(el('h2', { class: 'home-h' }, t('fav.title')));
    const ul = el('ul', { id: 'homeFavs' });
    for (const f of favs.slice(0, 24)) {
      const li = el('li', { class: 'recent' });
      const open = el('button', { type: 'button', class: 'recent-open' });
      const text = el('span', { class: 'recent-text' });
      text.append(el('span', { class: 'recent-name' }, f.title), el('span', { class: 'recent-meta' }, f.meta));
      open.append(el('span', { class: 'recent-tile' }, '★'), text);
      open.addEventListener('click', () => f.open());
      li.appendChild(open);
      ul.appendChild(li);
    }
    parts.push(ul);
    if (favs.length > 24 && a.showAllFavourites) {
      const more = el('button', { type: 'button', class: 'chip' }, t('fav.showAll'));
      more.addEventListener('click', () => a.showAllFavourites!());
      parts.push(more);
    }
  }
  const dl = isWeb() ? desktopLink() : null;
  if (dl) {
    const link = el('a', { id: 'homeDesktop', class: 'home-desktop', href: dl, target: '_blank', rel: 'noopener noreferrer' });
    link.append(el('span', { 'aria-hidden': 'true' }, '🖥️'), el('span', {}, t('home.getDesktop')));
    parts.push(link);
  }
  if (a.tile) {
    const run = a.tile;
    const grid = el('div', { id: 'homeTiles', class: 'home-tiles' });
    for (const x of quickTiles(isDesktop(), isPhone()))
      grid.appendChild(tileButton('home-tile', x.icon, t(x.title), t(x.sub), () => run(x.action)));
    parts.push(grid);
    parts.push(el('h2', { class: 'home-h' }, t('home.tools')));
    const tools = el('div', { id: 'homeTools', class: 'home-tools' });
    for (const x of toolTiles(isPhone()))
      tools.appendChild(tileButton('tool-tile', x.icon, t(`tool.${x.n}.t`), t(`tool.${x.n}.d`), () => run(x.action)));
    parts.push(tools);
  }
  box.replaceChildren(...parts);
}
