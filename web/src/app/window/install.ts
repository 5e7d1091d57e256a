// Puts the window modes into the page: Minimal mode and the mini window,
// always on top, and the cinema screen.
import { S } from '../core/app';
import { hooks } from '../core/hooks';
import { isDesktop } from '../core/platform';
import { owners } from '../controls/owners';
import { translatePage } from '../i18n/page';
import { cinemaMenu, cinemaOff, setWallMode, wall, wallMode, wireCinema } from './cinema';
import { applyLayout, miniOn, onMiniEdge, refreshBar, setMini, toggleMinimal, wireMini } from './mini';
import { showWindowPin, toggleOnTop } from './ontop';
import './window.css';

function addMinimalButton(): void {
  if (!isDesktop() || document.getElementById('miniBtn')) return;
  const full = document.getElementById('fullBtn');
  if (!full) return;
  const b = document.createElement('button');
  b.type = 'button';
  b.id = 'miniBtn';
  b.setAttribute('data-i18n-title', 'mode.minimal');
  b.innerHTML =
    '<svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true"><path fill="currentColor" d="M3 5h18v14H3zm2 2v10h14V7zm2 6h6v2H7z"/></svg>';
  b.addEventListener('click', () => toggleMinimal());
  full.before(b);
  translatePage(b.parentElement ?? document.body);
}

export function installWindow(): void {
  owners.minimal = () => toggleMinimal();
  owners.minimalOn = () => miniOn() || S().minimal;
  owners.cinemaMenu = (anchor) => cinemaMenu(anchor);
  owners.cinemaOff = () => cinemaOff();
  hooks.enterMini = () => void setMini(true);
  hooks.onMiniEdge = (p) => onMiniEdge(p);
  const prevButtons = hooks.wireButtons;
  hooks.wireButtons = () => {
    prevButtons?.();
    wireMini();
    wireCinema();
    addMinimalButton();
    showWindowPin();
    applyLayout();
  };
  const prevClosed = hooks.closed;
  hooks.closed = () => {
    prevClosed?.();
    cinemaOff();
  };
  const qn = globalThis as unknown as { __win?: unknown };
  qn.__win = { setMini, toggleMinimal, miniOn, refreshBar, setWallMode, wallMode, wall, toggleOnTop };
}
