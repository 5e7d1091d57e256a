// Tips: short hints next to a control, each shown once.
import { K } from '../core/keys';
import { readList, store } from '../core/store';
import { t } from '../i18n/i18n';

interface Tip {
  id: string;
  anchor: () => HTMLElement | null;
  title: string;
  body: string;
  tries: number;
}

const MAX_QUEUED = 4;
const queue: Tip[] = [];
let showing: Tip | null = null;
let startTimer: ReturnType<typeof setTimeout> | null = null;
let watchTimer: ReturnType<typeof setInterval> | null = null;
let closeTimer: ReturnType<typeof setTimeout> | null = null;

const isString = (v: unknown): v is string => typeof v === 'string' && v.length <= 40;

export function tipsOff(): boolean {
  return store().getRaw(K.tipsOff) === '1';
}

function seen(): string[] {
  return readList(store(), K.tipsSeen, isString, 100);
}

function markSeen(id: string): void {
  const list = seen().filter((x) => x !== id);
  list.push(id);
  store().set(K.tipsSeen, list.slice(-100));
}

function visible(el: HTMLElement | null): el is HTMLElement {
  if (!el || !el.isConnected || el.hidden) return false;
  const r = el.getBoundingClientRect();
  return r.width > 0 && r.height > 0 && getComputedStyle(el).visibility !== 'hidden';
}

function blocked(anchor: HTMLElement): boolean {
  for (const d of document.querySelectorAll<HTMLElement>('dialog[open], .menu.open, [role="menu"]:not([hidden])')) {
    if (!d.contains(anchor)) return true;
  }
  return false;
}

/** Queues a tip unless tips are off, it was shown before, it is showing or queued, or four wait. */
export function queueTip(id: string, anchor: () => HTMLElement | null, title: string, body: string): void {
  if (tipsOff() || seen().includes(id) || showing?.id === id || queue.some((q) => q.id === id) || queue.length >= MAX_QUEUED) return;
  queue.push({ id, anchor, title, body, tries: 0 });
  schedule(400);
}

function schedule(ms: number): void {
  if (showing || startTimer) return;
  startTimer = setTimeout(() => {
    startTimer = null;
    tryShow();
  }, ms);
}

function tryShow(): void {
  const tip = queue[0];
  if (!tip || showing) return;
  const a = tip.anchor();
  if (!visible(a) || blocked(a)) {
    tip.tries += 1;
    if (tip.tries >= 6) queue.shift();
    schedule(1500);
    return;
  }
  queue.shift();
  show(tip, a);
}

function show(tip: Tip, anchor: HTMLElement): void {
  const box = document.getElementById('tip');
  if (!box) return;
  showing = tip;
  markSeen(tip.id);
  box.replaceChildren();
  const h = document.createElement('strong');
  h.textContent = tip.title;
  const p = document.createElement('p');
  p.textContent = tip.body;
  const off = document.createElement('button');
  off.type = 'button';
  off.textContent = t('tips.off');
  off.addEventListener('click', () => {
    store().setRaw(K.tipsOff, '1');
    queue.length = 0;
    hide();
  });
  const ok = document.createElement('button');
  ok.type = 'button';
  ok.className = 'primary';
  ok.textContent = t('tips.ok');
  ok.addEventListener('click', () => hide());
  const row = document.createElement('div');
  row.className = 'tip-actions';
  row.append(off, ok);
  box.append(h, p, row);
  box.dataset.tip = tip.id;
  box.hidden = false;
  const r = anchor.getBoundingClientRect();
  const top = Math.max(8, r.top - box.offsetHeight - 10);
  const left = Math.min(Math.max(8, r.left + r.width / 2 - box.offsetWidth / 2), window.innerWidth - box.offsetWidth - 8);
  box.style.top = `${top}px`;
  box.style.left = `${left}px`;
  closeTimer = setTimeout(hide, 15000);
  watchTimer = setInterval(() => {
    if (!visible(anchor)) hide();
  }, 700);
}

export function hideTip(): boolean {
  if (!showing) return false;
  hide();
  return true;
}

function hide(): void {
  const box = document.getElementById('tip');
  if (box) {
    box.hidden = true;
    box.replaceChildren();
  }
  showing = null;
  if (closeTimer) clearTimeout(closeTimer);
  if (watchTimer) clearInterval(watchTimer);
  closeTimer = watchTimer = null;
  if (queue.length) schedule(700);
}

export function wireTips(): void {
  document.addEventListener('keydown', (ev) => {
    if (ev.key === 'Escape' && showing) hideTip();
  });
}

// ---- the built-in tips and the playing-time counter ------------------------

const touch = (): boolean => {
  try {
    return matchMedia('(pointer: coarse)').matches;
  } catch {
    return false;
  }
};

const byId = (id: string) => () => document.getElementById(id);

export function tipOpen(): void {
  queueTip('open', byId('homeOpenBtn'), t('tip.open.t'), t(touch() ? 'tip.open.touch' : 'tip.open.b'));
}

export function tipGrab(): void {
  queueTip('grab', byId('grabSearch'), t('tip.grab.t'), t('tip.grab.b'));
}

export interface TipContext {
  playing: boolean;
  items: number;
  subsLoaded: boolean;
  hasPicture: boolean;
}

let counter = 0;
let lastTick = 0;

/** Called on every time update of the video. */
export function tipsOnTimeUpdate(ctx: TipContext, now = performance.now()): void {
  if (!ctx.playing) {
    lastTick = 0;
    return;
  }
  if (lastTick && now - lastTick < 1000) return;
  if (lastTick) counter += Math.min(2, (now - lastTick) / 1000);
  lastTick = now;
  queueTip('play', byId('playBtn'), t('tip.play.t'), t(touch() ? 'tip.play.touch' : 'tip.play.b'));
  if (counter > 8 && ctx.items > 1) queueTip('list', byId('nextBtn'), t('tip.list.t'), t('tip.list.b'));
  if (counter > 8 && ctx.subsLoaded) queueTip('subs', byId('subBtn'), t('tip.subs.t'), t('tip.subs.b'));
  if (counter > 25 && ctx.hasPicture) {
    queueTip('quick', () => document.getElementById('quickBtn') ?? document.getElementById('moreBtn'), t('tip.quick.t'), t('tip.quick.b'));
  }
  if (counter > 90) queueTip('more', byId('moreBtn'), t('tip.more.t'), t('tip.more.b'));
}
