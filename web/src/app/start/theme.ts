// The page theme: data-theme on the root element and the theme-colour meta.
import { S } from '../core/app';

let watching = false;

export function applyTheme(): void {
  const pref = S().theme;
  let light = pref === 'light';
  if (pref === 'system') {
    try {
      light = matchMedia('(prefers-color-scheme: light)').matches;
    } catch {
      light = false;
    }
  }
  const theme = light ? 'light' : 'dark';
  document.documentElement.dataset.theme = theme;
  let meta = document.querySelector<HTMLMetaElement>('meta[name="theme-color"]');
  if (!meta) {
    meta = document.createElement('meta');
    meta.name = 'theme-color';
    document.head.appendChild(meta);
  }
  meta.content = light ? '#f6f7fb' : '#0b0d12';
  if (!watching) {
    watching = true;
    try {
      matchMedia('(prefers-color-scheme: light)').addEventListener('change', () => applyTheme());
    } catch {
      /* no media queries */
    }
  }
}
