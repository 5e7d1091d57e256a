// The side panel's playlist tab: count, search, rows that move, drag and
// remove, Clear, the sort menu, shuffle and repeat, and playlist export.
import { S, setSettings } from '../core/app';
import { naturalCompare } from '../core/open-logic';
import { t } from '../i18n/i18n';
import type { PlayItem } from '../play/item';
import { playAt, playlist, unload } from '../play/playlist';
import { confirmAsk } from '../ui/dialogs';
import { osd } from '../ui/osd';
import { toast } from '../ui/toast';
import { el } from '../ui/dom';

let query = '';
const DRAG_TYPE = 'text/x-qn-idx';

function sizeText(n: number): string {
  if (!(n > 0)) return '';
  const u = ['B', 'KB', 'MB', 'GB', 'TB'];
  let i = 0;
  let v = n;
  while (v >= 1024 && i < u.length - 1) {
    v /= 1024;
    i++;
  }
  return `${v >= 10 || i === 0 ? Math.round(v) : v.toFixed(1)} ${u[i]}`;
}

/** Moves the entry at `from` to `to`, keeping the current item current. */
export function moveItem(from: number, to: number): void {
  const items = playlist.items;
  if (from === to || from < 0 || to < 0 || from >= items.length || to >= items.length) return;
  const cur = items[playlist.index];
  const [it] = items.splice(from, 1);
  items.splice(to, 0, it!);
  playlist.index = cur ? items.indexOf(cur) : -1;
  renderPanel();
}

/** Removes an entry; removing the current one starts the item now at its place (or the last), or closes playback. */
export function removeItem(i: number): void {
  const items = playlist.items;
  if (i < 0 || i >= items.length) return;
  const wasCurrent = i === playlist.index;
  const cur = items[playlist.index];
  items.splice(i, 1);
  if (!wasCurrent) {
    playlist.index = cur ? items.indexOf(cur) : -1;
    renderPanel();
    return;
  }
  playlist.index = -1;
  if (!items.length) {
    unload();
    return;
  }
  playAt(Math.min(i, items.length - 1));
}

export async function clearList(): Promise<void> {
  const n = playlist.items.length;
  if (!n) return;
  if (!(await confirmAsk(t('panel.clearAsk', { n }), { danger: true, okLabel: t('panel.clear') }))) return;
  playlist.items.length = 0;
  playlist.history.length = 0;
  unload();
}

export function sortList(how: 'name' | 'size' | 'reverse' | 'random'): void {
  const items = playlist.items;
  const cur = items[playlist.index];
  if (how === 'name') items.sort((a, b) => naturalCompare(a.label || a.name, b.label || b.name));
  else if (how === 'size') items.sort((a, b) => b.size - a.size);
  else if (how === 'reverse') items.reverse();
  else {
    for (let i = items.length - 1; i > 0; i--) {
      const j = Math.floor(Math.random() * (i + 1));
      [items[i], items[j]] = [items[j]!, items[i]!];
    }
  }
  playlist.index = cur ? items.indexOf(cur) : -1;
  renderPanel();
}

export function toggleShuffle(): void {
  const on = !S().shuffle;
  setSettings({ shuffle: on });
  playlist.history.length = 0;
  osd(`${t('ctl.shuffle')}: ${t(on ? 'x.on' : 'x.off')}`);
  renderPanel();
}

export function cycleRepeat(): void {
  const next = S().repeat === 'off' ? 'all' : S().repeat === 'all' ? 'one' : 'off';
  setSettings({ repeat: next });
  osd(t(`ctl.repeat.${next}`));
  renderPanel();
}

function row(it: PlayItem, i: number): HTMLElement {
  const li = el('li', { class: 'pl-row', draggable: 'true', 'data-i': String(i) });
  if (i === playlist.index) li.setAttribute('aria-current', 'true');
  const pos = el('span', { class: 'pl-pos' }, String(i + 1));
  const name = el('button', { type: 'button', class: 'pl-name', title: it.label || it.name }, it.label || it.name);
  name.addEventListener('click', () => playAt(i));
  const size = el('span', { class: 'pl-size' }, sizeText(it.size));
  const up = el('button', { type: 'button', class: 'pl-btn', title: t('panel.up'), 'aria-label': t('panel.up') }, '↑');
  up.toggleAttribute('disabled', i === 0);
  up.addEventListener('click', () => moveItem(i, i - 1));
  const down = el('button', { type: 'button', class: 'pl-btn', title: t('panel.down'), 'aria-label': t('panel.down') }, '↓');
  down.toggleAttribute('disabled', i === playlist.items.length - 1);
  down.addEventListener('click', () => moveItem(i, i + 1));
  const rm = el('button', { type: 'button', class: 'pl-btn pl-rm', title: t('panel.remove'), 'aria-label': t('panel.remove') }, '✕');
  rm.addEventListener('click', () => removeItem(i));
  li.append(pos, name, size, up, down, rm);
  li.addEventListener('dragstart', (ev) => ev.dataTransfer?.setData(DRAG_TYPE, String(i)));
  li.addEventListener('dragover', (ev) => {
    if (ev.dataTransfer?.types.includes(DRAG_TYPE)) ev.preventDefault();
  });
  li.addEventListener('drop', (ev) => {
    const from = Number(ev.dataTransfer?.getData(DRAG_TYPE));
    if (!Number.isInteger(from)) return;
    ev.preventDefault();
    ev.stopPropagation();
    moveItem(from, i);
  });
  return li;
}

/** Draws the playlist tab (kept in #plList so other parts of the page find the rows). */
export function renderPanel(): void {
  const list = document.getElementById('plList');
  if (!list) return;
  // A closed panel with a long list is drawn when it opens (a large folder costs nothing meanwhile).
  if (document.getElementById('panel')?.hidden && playlist.items.length > 300) {
    list.dataset.stale = '1';
    return;
  }
  delete list.dataset.stale;
  const n = playlist.items.length;
  const count = document.getElementById('plCount');
  if (count) count.textContent = n === 1 ? t('panel.countOne') : t('panel.count', { n });
  const q = query.trim().toLowerCase();
  const rows = playlist.items
    .map((it, i) => [it, i] as const)
    .filter(([it]) => !q || it.name.toLowerCase().includes(q) || (it.label ?? '').toLowerCase().includes(q));
  if (q && !rows.length) list.replaceChildren(el('li', { class: 'pl-none' }, `“${query}” — 0`));
  else list.replaceChildren(...rows.map(([it, i]) => row(it, i)));
  const sh = document.getElementById('plShuffle');
  if (sh) sh.setAttribute('aria-pressed', String(S().shuffle));
  const rp = document.getElementById('plRepeat');
  if (rp) {
    const r = S().repeat;
    rp.setAttribute('aria-pressed', String(r !== 'off'));
    rp.title = t(`ctl.repeat.${r}`);
    rp.dataset.badge = r === 'one' ? '1' : '';
  }
}

/** Builds the panel's fixed parts once: header, search, actions. */
export function buildPanel(exportList: () => void, importList: () => void): void {
  const panel = document.getElementById('panel');
  const list = document.getElementById('plList');
  if (!panel || !list || document.getElementById('plHead')) return;
  const head = el('div', { id: 'plHead' });
  const title = panel.querySelector('h2') ?? el('h2', {}, t('panel.playlist'));
  const count = el('span', { id: 'plCount' });
  const close = el('button', { type: 'button', id: 'plClose', title: t('quick.close'), 'aria-label': t('quick.close') }, '✕');
  close.addEventListener('click', () => togglePanel(false));
  head.append(title, count, close);
  const search = el('input', { id: 'plSearch', type: 'search', autocomplete: 'off', placeholder: t('panel.search') }) as HTMLInputElement;
  search.addEventListener('input', () => {
    query = search.value;
    renderPanel();
  });
  const bar = el('div', { id: 'plBar' });
  const mk = (id: string, key: string, text: string, fn: () => void) => {
    const b = el('button', { type: 'button', id, title: t(key), 'aria-label': t(key) }, text);
    b.addEventListener('click', fn);
    bar.appendChild(b);
    return b;
  };
  mk('plShuffle', 'ctl.shuffle', '🔀', toggleShuffle);
  mk('plRepeat', 'ctl.repeat.off', '🔁', cycleRepeat);
  const sort = el('select', { id: 'plSort', 'aria-label': t('panel.sort') }) as HTMLSelectElement;
  sort.append(
    el('option', { value: '' }, t('panel.sort')),
    el('option', { value: 'name' }, t('panel.sortName')),
    el('option', { value: 'size' }, t('panel.sortSize')),
    el('option', { value: 'reverse' }, t('panel.sortReverse')),
    el('option', { value: 'random' }, t('panel.sortRandom')),
  );
  sort.addEventListener('change', () => {
    if (sort.value) sortList(sort.value as 'name');
    sort.value = '';
  });
  bar.appendChild(sort);
  mk('plImport', 'pl.import', '⤓', importList);
  mk('plExport', 'pl.export', '⤒', exportList);
  mk('plClear', 'panel.clear', '🗑', () => void clearList());
  list.before(head, search, bar);
}

export function togglePanel(on?: boolean): void {
  const panel = document.getElementById('panel');
  if (!panel) return;
  const show = on ?? panel.hidden;
  panel.hidden = !show;
  panel.toggleAttribute('inert', !show);
  panel.setAttribute('aria-hidden', String(!show));
  document.getElementById('panelBtn')?.setAttribute('aria-pressed', String(show));
  if (show) renderPanel();
}

/** A toast for a playlist that had only file names (web build). */
export function pickFilesToast(n: number, pick: () => void): void {
  toast(t('pl.pickFiles', { n }), t('pl.pickBtn'), pick);
}
