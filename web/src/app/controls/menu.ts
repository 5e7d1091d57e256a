// The one popup menu of the player: every menu (tools, speed, audio, aspect,
// sleep…) is shown in the same element. Keyboard: arrows move, Home and End
// jump, Escape and Tab close; a press outside, focus leaving or a resize
// close it too.
import { placeMenu } from './logic';

export interface MenuEntry {
  label?: string;
  emoji?: string;
  action?: () => void;
  /** A check-box entry. */
  checked?: boolean;
  /** Key hint shown at the right. */
  hint?: string;
  heading?: boolean;
  separator?: boolean;
  /** Kept open after choosing (the entry re-renders the menu itself). */
  disabled?: boolean;
}

export interface MenuOptions {
  /** Shown in sections (each starting at a heading), laid out in columns. */
  sections?: boolean;
  /** A point to open at instead of the anchor's box (the context menu). */
  at?: { x: number; y: number };
  id?: string;
}

let box: HTMLElement | null = null;
let anchorEl: HTMLElement | null = null;
let closing = false;
let openSize: [number, number] = [0, 0];

function element(): HTMLElement {
  if (box) return box;
  box = document.createElement('div');
  box.id = 'popMenu';
  box.setAttribute('role', 'menu');
  box.hidden = true;
  box.tabIndex = -1;
  document.body.appendChild(box);
  box.addEventListener('keydown', onKey);
  box.addEventListener('focusout', (ev) => {
    const to = ev.relatedTarget as Node | null;
    // The window losing the focus is not the focus leaving the menu.
    if (!to || !box!.contains(to))
      setTimeout(() => {
        if (box && !box.hidden && document.hasFocus() && !box.contains(document.activeElement)) closeMenu(false);
      }, 0);
  });
  document.addEventListener(
    'pointerdown',
    (ev) => {
      if (!box || box.hidden) return;
      const target = ev.target as Node;
      if (box.contains(target) || anchorEl?.contains(target)) return;
      closeMenu(false);
    },
    true,
  );
  // A resize event without a new size (the web view sends some) leaves the menu open.
  window.addEventListener('resize', () => {
    if (innerWidth !== openSize[0] || innerHeight !== openSize[1]) closeMenu(false);
  });
  return box;
}

function items(): HTMLElement[] {
  return box ? [...box.querySelectorAll<HTMLElement>('[role^="menuitem"]:not([aria-disabled="true"])')] : [];
}

function onKey(ev: KeyboardEvent): void {
  const list = items();
  const i = list.indexOf(document.activeElement as HTMLElement);
  let next = -1;
  switch (ev.key) {
    case 'ArrowDown':
      next = i < 0 || i === list.length - 1 ? 0 : i + 1;
      break;
    case 'ArrowUp':
      next = i <= 0 ? list.length - 1 : i - 1;
      break;
    case 'Home':
      next = 0;
      break;
    case 'End':
      next = list.length - 1;
      break;
    case 'Escape':
    case 'Tab':
      ev.preventDefault();
      ev.stopPropagation();
      closeMenu(true);
      return;
    case 'Enter':
    case ' ':
      if (i >= 0) {
        ev.preventDefault();
        ev.stopPropagation();
        list[i]!.click();
      }
      return;
    default:
      ev.stopPropagation();
      return;
  }
  ev.preventDefault();
  ev.stopPropagation();
  list[next]?.focus();
}

export function menuOpen(): boolean {
  return !!box && !box.hidden;
}

/** The id the open menu was shown with, or null. */
export function openMenuId(): string | null {
  return menuOpen() ? (box!.dataset.menu ?? null) : null;
}

export function closeMenu(refocus = true): void {
  if (!box || box.hidden || closing) return;
  closing = true;
  box.hidden = true;
  box.replaceChildren();
  const a = anchorEl;
  anchorEl = null;
  closing = false;
  if (refocus && a?.isConnected) a.focus({ preventScroll: true });
}

function entryEl(e: MenuEntry): HTMLElement {
  if (e.separator) {
    const s = document.createElement('div');
    s.className = 'menu-sep';
    s.setAttribute('role', 'separator');
    return s;
  }
  if (e.heading) {
    const h = document.createElement('div');
    h.className = 'menu-head';
    h.textContent = e.label ?? '';
    return h;
  }
  const b = document.createElement('button');
  b.type = 'button';
  b.className = 'menu-item';
  b.setAttribute('role', e.checked === undefined ? 'menuitem' : 'menuitemcheckbox');
  if (e.checked !== undefined) b.setAttribute('aria-checked', String(e.checked));
  if (e.disabled) b.setAttribute('aria-disabled', 'true');
  b.tabIndex = -1;
  const mark = document.createElement('span');
  mark.className = 'menu-mark';
  mark.textContent = e.checked ? '✓' : (e.emoji ?? '');
  const label = document.createElement('span');
  label.className = 'menu-label';
  label.textContent = e.label ?? '';
  const hint = document.createElement('kbd');
  hint.className = 'menu-hint';
  hint.textContent = e.hint ?? '';
  b.append(mark, label, hint);
  b.addEventListener('click', () => {
    if (e.disabled) return;
    closeMenu(true);
    try {
      e.action?.();
    } catch (err) {
      console.error('menu action failed', err);
    }
  });
  b.addEventListener('pointermove', () => b.focus({ preventScroll: true }));
  return b;
}

/** Opens the shared menu at `anchor` with `entries`. */
export function openMenu(anchor: HTMLElement | null, entries: MenuEntry[], o: MenuOptions = {}): void {
  const el = element();
  closeMenu(false);
  anchorEl = anchor;
  openSize = [innerWidth, innerHeight];
  el.dataset.menu = o.id ?? '';
  el.classList.toggle('sections', !!o.sections);
  el.replaceChildren();
  if (o.sections) {
    let col: HTMLElement | null = null;
    for (const e of entries) {
      if (e.heading || !col) {
        col = document.createElement('div');
        col.className = 'menu-section';
        el.appendChild(col);
      }
      col.appendChild(entryEl(e));
    }
  } else for (const e of entries) el.appendChild(entryEl(e));
  el.hidden = false;
  el.style.left = '0px';
  el.style.top = '0px';
  const w = el.offsetWidth;
  const h = el.offsetHeight;
  let rect = null;
  if (o.at) rect = { left: o.at.x, top: o.at.y, width: 0, height: 0 };
  else if (anchor?.isConnected) {
    const r = anchor.getBoundingClientRect();
    if (r.width || r.height) rect = { left: r.left, top: r.top, width: r.width, height: r.height };
  }
  const p = placeMenu(rect, w, h, window.innerWidth, window.innerHeight);
  el.style.left = `${Math.round(p.left)}px`;
  el.style.top = `${Math.round(p.top)}px`;
  const list = items();
  const first = list.find((b) => b.getAttribute('aria-checked') === 'true') ?? list[0];
  (first ?? el).focus({ preventScroll: true });
}
