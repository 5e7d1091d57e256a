// The page side of the playback road: the player box with its one video
// element, the title line, the item state and the error card.
import { t } from '../i18n/i18n';
import type { CardContent, CardKind, Txt } from './diagnosis';
import { el } from '../ui/dom';

export type PlayState = 'empty' | 'loading' | 'ready' | 'playing' | 'error' | 'ended';

// The card sits in the middle of the stage above the control bar (which may lie
// over the picture), as tall as its content (scrolling only when the stage is
// smaller), with the page's own panel colours and buttons.
const CARD_STYLE = `#errCard{position:absolute;left:50%;top:calc((100% - var(--ctl-h,56px)) / 2);transform:translate(-50%,-50%);
width:min(34rem,calc(100% - 2rem));height:auto;max-height:calc(100% - var(--ctl-h,56px) - 1.5rem);overflow:auto;z-index:25;background:var(--panel,#151924);color:var(--fg,#e8eaf0);
border:1px solid color-mix(in srgb,var(--fg,#e8eaf0) 15%,transparent);border-radius:12px;padding:1.1rem 1.3rem;
box-shadow:0 10px 40px rgba(0,0,0,.45)}
#errCard h2{margin:0 0 .5rem;font-size:1.1rem}#errCard p{margin:.4rem 0}
#errCard .err-tip,#errCard .err-compat{color:var(--muted,#9aa0ad);font-size:.9rem}
#errCard .err-actions{display:flex;flex-wrap:wrap;gap:.5rem;margin-top:1rem}
#errCard .err-actions button{border:1px solid color-mix(in srgb,var(--fg,#e8eaf0) 25%,transparent);border-radius:8px;padding:6px 12px;
background:color-mix(in srgb,var(--fg,#e8eaf0) 6%,transparent);color:inherit}
#errCard .err-actions button.primary{background:var(--accent,#7c5cff);border-color:var(--accent,#7c5cff);color:#fff}
#errCard a{color:var(--accent,#7c5cff)}
#pbTitle{position:absolute;top:0;left:0;right:0;padding:10px 16px 24px;z-index:4;pointer-events:none;color:#fff;
background:linear-gradient(rgba(0,0,0,.55),transparent);white-space:nowrap;overflow:hidden;text-overflow:ellipsis;
font-weight:600;text-shadow:0 1px 2px rgba(0,0,0,.6)}
#pbTitle:empty{display:none}
#playHint{position:absolute;left:50%;top:50%;transform:translate(-50%,-50%);z-index:20;display:flex;flex-direction:column;
align-items:center;gap:.5rem;padding:1rem 1.4rem;border-radius:14px;border:0;background:rgba(0,0,0,.72);color:#fff;cursor:pointer;font:inherit}
#playHint .big{font-size:2.4rem;line-height:1}`;

function ensureStyle(): void {
  if (document.getElementById('pbStyle')) return;
  const st = document.createElement('style');
  st.id = 'pbStyle';
  st.textContent = CARD_STYLE;
  document.head.appendChild(st);
}

/** The player box: the stage, else a box of its own inside #app (or the body). */
export function playerRoot(): HTMLElement {
  let root = document.getElementById('player') ?? document.getElementById('stage');
  if (!root) {
    root = el('div', { id: 'player', 'data-pstate': 'empty' });
    (document.getElementById('app') ?? document.body).appendChild(root);
  }
  return root;
}

export function videoElement(): HTMLVideoElement {
  const found = document.getElementById('video');
  if (found instanceof HTMLVideoElement) return found;
  const v = el('video', { id: 'video', playsinline: '', preload: 'auto' });
  playerRoot().prepend(v);
  return v;
}

/**
 * Replaces the video element with a fresh copy (drops an attached audio
 * graph), keeping volume, mute, rates and the pitch setting.
 */
export function swapVideoElement(old: HTMLVideoElement): HTMLVideoElement {
  const fresh = old.cloneNode(false) as HTMLVideoElement;
  fresh.removeAttribute('src');
  fresh.removeAttribute('crossorigin');
  fresh.volume = old.volume;
  fresh.muted = old.muted;
  fresh.defaultPlaybackRate = old.defaultPlaybackRate;
  fresh.playbackRate = old.playbackRate;
  fresh.preservesPitch = old.preservesPitch;
  try {
    old.pause();
    old.removeAttribute('src');
    old.load();
  } catch {
    /* already gone */
  }
  old.replaceWith(fresh);
  return fresh;
}

export function setPlayState(s: PlayState): void {
  const root = playerRoot();
  root.dataset.pstate = s;
}

export function setTitleLine(name: string, extra = ''): void {
  ensureStyle();
  let line = document.getElementById('pbTitle');
  if (!line) {
    line = el('div', { id: 'pbTitle', 'aria-live': 'polite' });
    playerRoot().appendChild(line);
  }
  line.textContent = extra ? `${name} · ${extra}` : name;
}

export function clearTitleLine(): void {
  const line = document.getElementById('pbTitle');
  if (line) line.textContent = '';
}

export function setDocumentTitle(name: string): void {
  document.title = name ? `${name} — ${t('app.name')}` : t('app.title');
}

/** Playing needs a press of Play: a hint over the stage that starts it. */
export function showPlayRefused(play: () => void): void {
  ensureStyle();
  hidePlayRefused();
  const b = el('button', { type: 'button', id: 'playHint' });
  b.append(el('span', { class: 'big', 'aria-hidden': 'true' }, '▶'), el('span', {}, t('osd.playBlocked')));
  b.addEventListener('click', () => {
    hidePlayRefused();
    play();
  });
  playerRoot().appendChild(b);
  playerRoot().dataset.refused = '1';
}

export function hidePlayRefused(): void {
  document.getElementById('playHint')?.remove();
  delete playerRoot().dataset.refused;
}

function text(x: Txt): string {
  const base = x.raw !== undefined ? x.raw : t(x.key, x.vars);
  return base + (x.suffix ?? '');
}

export interface CardHandlers {
  action(): void;
  /** A caller's own action replaces the default one. */
  callerAction?: { label: string; run: () => void };
  openOther(): void;
  home(): void;
  dismiss(): void;
  report(): void;
  tryDesktopHref?: string;
}

let cardKeyHandler: ((ev: KeyboardEvent) => void) | null = null;

export function hideErrorCard(): void {
  const card = document.getElementById('errCard');
  if (card) card.remove();
  if (cardKeyHandler) {
    document.removeEventListener('keydown', cardKeyHandler, true);
    cardKeyHandler = null;
  }
}

export function errorCardShown(): boolean {
  return !!document.getElementById('errCard');
}

/** Draws the error card; answers the card element. A line for the crowd's success rate can be added later. */
export function showErrorCard(kind: CardKind, c: CardContent, h: CardHandlers): HTMLElement {
  hideErrorCard();
  ensureStyle();
  const card = el('div', { id: 'errCard', role: 'alertdialog', 'aria-modal': 'true', 'data-kind': kind });
  const title = el('h2', { id: 'errTitle' }, text(c.title));
  const msg = el('p', { id: 'errMsg' }, text(c.message));
  card.setAttribute('aria-labelledby', 'errTitle');
  card.setAttribute('aria-describedby', 'errMsg');
  card.append(title, msg);
  for (const tip of c.tips) card.appendChild(el('p', { class: 'err-tip' }, text(tip)));
  if (c.tryDesktop && h.tryDesktopHref) {
    const a = el('a', { id: 'errDesktop', href: h.tryDesktopHref, target: '_blank', rel: 'noopener' }, t('err.tryDesktop'));
    card.appendChild(a);
  }
  const row = el('div', { class: 'err-actions' });
  const act = el(
    'button',
    { type: 'button', id: 'errAction', class: 'primary' },
    h.callerAction ? h.callerAction.label : text(c.action.label),
  );
  act.addEventListener('click', () => (h.callerAction ? h.callerAction.run() : h.action()));
  const other = el('button', { type: 'button', id: 'errOpenOther' }, t('err.openOther'));
  other.addEventListener('click', () => h.openOther());
  const home = el('button', { type: 'button', id: 'errHome' }, t('h.home'));
  home.addEventListener('click', () => h.home());
  const close = el('button', { type: 'button', id: 'errDismiss' }, t('err.dismiss'));
  close.addEventListener('click', () => h.dismiss());
  const report = el('button', { type: 'button', id: 'errReport' }, t('h.report'));
  report.addEventListener('click', () => h.report());
  row.append(act, other, home, close, report);
  card.appendChild(row);
  playerRoot().appendChild(card);
  const visible = (b: HTMLElement) => b.isConnected && !b.hidden && b.offsetParent !== null;
  const first = [act, other, close].find(visible) ?? act;
  first.focus();
  cardKeyHandler = (ev: KeyboardEvent) => {
    if (ev.key !== 'Tab' || !card.isConnected) return;
    const items = [...card.querySelectorAll<HTMLElement>('button, a[href]')].filter(visible);
    if (!items.length) return;
    const i = items.indexOf(document.activeElement as HTMLElement);
    const n = ev.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : i < 0 || i === items.length - 1 ? 0 : i + 1;
    ev.preventDefault();
    items[n]!.focus();
  };
  document.addEventListener('keydown', cardKeyHandler, true);
  return card;
}

/** Adds the crowd's success-rate line to a shown card. */
export function addCardLine(card: HTMLElement, line: string): void {
  if (!card.isConnected) return;
  card.insertBefore(el('p', { class: 'err-compat' }, line), card.querySelector('.err-actions'));
}
