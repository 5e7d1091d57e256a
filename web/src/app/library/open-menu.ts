// The open menu (right click on the open button, or Ctrl+Shift+O through the
// keys hook): open files or a folder, play the last folder again, continue a
// recent entry or open a favourite.
import { S } from '../core/app';
import { baseName } from '../core/open-logic';
import { isDesktop, isPhone } from '../core/platform';
import { store } from '../core/store';
import { t } from '../i18n/i18n';
import type { RecentEntry } from './resume';
import { LK, favourites, recentList } from './state';
import type { Favourite } from './favourites';

export interface OpenMenuActions {
  openFiles(): void;
  openFolder(): void;
  folderAgain(dir: string): void;
  openEntry(e: RecentEntry): void;
  openFavourite(f: Favourite): void;
}

/** A recent entry's line: the name cut to 46 characters and "…" past 48, then the source mark. */
export function recentLabel(e: RecentEntry): string {
  const chars = [...e.name];
  const name = chars.length > 48 ? chars.slice(0, 46).join('') + '…' : e.name;
  let mark = '📄';
  if (e.url || e.grab) {
    try {
      mark = `🔗 ${new URL((e.grab ?? e.url)!).hostname.replace(/^www\./, '')}`;
    } catch {
      mark = '🔗';
    }
  } else if (e.path || e.uri) mark = '📁';
  return `▶ ${name} · ${mark}`;
}

export function closeOpenMenu(): void {
  document.getElementById('openMenu')?.remove();
}

export function showOpenMenu(anchor: HTMLElement, a: OpenMenuActions): void {
  closeOpenMenu();
  const menu = document.createElement('div');
  menu.id = 'openMenu';
  menu.setAttribute('role', 'menu');
  const add = (text: string, run: () => void, cls = '') => {
    const b = document.createElement('button');
    b.type = 'button';
    b.setAttribute('role', 'menuitem');
    if (cls) b.className = cls;
    b.textContent = text;
    b.addEventListener('click', () => {
      closeOpenMenu();
      run();
    });
    menu.appendChild(b);
  };
  const head = (text: string) => {
    const h = document.createElement('div');
    h.className = 'menu-h';
    h.textContent = text;
    menu.appendChild(h);
  };
  head(t('cv.openMenu'));
  add(`📂 ${t('home.open')}… (Ctrl+O)`, a.openFiles);
  if (!isPhone()) add(`🗂️ ${t('home.openFolder')}…`, a.openFolder);
  const folder = S().history && isDesktop() ? store().getRaw(LK.lastFolder) : null;
  if (folder) add(`📁 ${t('cv.folderAgain', { name: baseName(folder) || folder })}`, () => a.folderAgain(folder));
  const recent = S().history ? recentList().slice(0, 6) : [];
  if (recent.length) {
    head(t('home.continue'));
    for (const e of recent) add(recentLabel(e), () => a.openEntry(e));
  }
  const favs = favourites().slice(0, 6);
  if (favs.length) {
    head(t('fav.title'));
    for (const f of favs) add(`★ ${f.title}`, () => a.openFavourite(f));
  }
  document.body.appendChild(menu);
  const r = anchor.getBoundingClientRect();
  menu.style.left = `${Math.max(4, Math.min(r.left, innerWidth - menu.offsetWidth - 4))}px`;
  menu.style.bottom = `${Math.max(4, innerHeight - r.top + 6)}px`;
  (menu.querySelector('button') as HTMLButtonElement | null)?.focus();
  const away = (ev: Event) => {
    if (!menu.contains(ev.target as Node)) {
      closeOpenMenu();
      document.removeEventListener('pointerdown', away, true);
    }
  };
  document.addEventListener('pointerdown', away, true);
  menu.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape') closeOpenMenu();
  });
}
