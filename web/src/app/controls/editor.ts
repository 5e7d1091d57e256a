// The shortcut dialog with its key editor (KeyRemapper): click a key, press
// the new one; "+" adds a second key, ✕ removes, ↺ gives the default back.
import { isPhone } from '../core/platform';
import { t } from '../i18n/i18n';
import { toast } from '../ui/toast';
import {
  KEY_ACTIONS,
  assignKey,
  isAssignableKey,
  keyAction,
  keyName,
  keysOf,
  removeKey,
  resetActionKeys,
  showKey,
  type KeyAction,
} from './keymap';
import { currentOverrides, saveOverrides } from './keys';

let dlg: HTMLDialogElement | null = null;
/** The (action, slot) waiting for a key, or null. */
let waiting: { id: string; slot: number } | null = null;

function mk<K extends keyof HTMLElementTagNameMap>(tag: K, attrs: Record<string, string> = {}, text?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

/** An action's label: its text with its direction, or the text cut before a bracket. */
export function actionLabel(a: KeyAction): string {
  const text = t(a.label);
  if (a.dir) return `${text} ${a.dir}`;
  const cut = text.search(/ \(|（/);
  return cut > 0 ? text.slice(0, cut) : text;
}

function ensure(): HTMLDialogElement {
  if (dlg) return dlg;
  dlg = mk('dialog', { id: 'dlgHelp', 'aria-labelledby': 'helpTitle' });
  document.body.appendChild(dlg);
  dlg.addEventListener('keydown', onEditKey, true);
  dlg.addEventListener('cancel', (ev) => {
    if (waiting) {
      ev.preventDefault();
      waiting = null;
      render();
    }
  });
  dlg.addEventListener('close', () => {
    waiting = null;
  });
  return dlg;
}

function onEditKey(ev: KeyboardEvent): void {
  if (!waiting) return;
  if (['Shift', 'Control', 'Alt', 'Meta', 'CapsLock', 'Tab'].includes(ev.key)) return;
  const target = ev.target as HTMLElement;
  if ((ev.key === 'Enter' || ev.key === ' ') && target.classList.contains('key-remove')) return;
  ev.preventDefault();
  ev.stopPropagation();
  if (ev.key === 'Escape') {
    waiting = null;
    render();
    return;
  }
  const name = keyName(ev);
  if (ev.altKey || ev.metaKey || !isAssignableKey(name)) {
    toast(t('keys.bad'));
    return;
  }
  const { id, slot } = waiting;
  const r = assignKey(currentOverrides(), id, name, slot);
  waiting = null;
  saveOverrides(r.next);
  render();
  if (r.displaced) {
    const a = keyAction(r.displaced);
    if (a) toast(t('keys.taken', { a: actionLabel(a) }));
  }
  dlg?.querySelector<HTMLElement>(`[data-action="${id}"] .key-btn`)?.focus();
}

function keyButton(a: KeyAction, slot: number, name: string | undefined): HTMLButtonElement {
  const editing = waiting?.id === a.id && waiting.slot === slot;
  const b = mk('button', { type: 'button', class: 'key-btn', 'data-slot': String(slot) });
  if (editing) {
    b.textContent = t('keys.press');
    b.classList.add('editing');
  } else if (name) b.appendChild(mk('kbd', {}, showKey(name)));
  else b.textContent = '—';
  b.addEventListener('click', () => {
    waiting = editing ? null : { id: a.id, slot };
    render();
    dlg?.querySelector<HTMLElement>(`[data-action="${a.id}"] .key-btn[data-slot="${slot}"]`)?.focus();
  });
  return b;
}

function render(): void {
  if (!dlg) return;
  const scroll = dlg.querySelector('.help-body')?.scrollTop ?? 0;
  const o = currentOverrides();
  dlg.replaceChildren();
  const head = mk('div', { class: 'help-head' });
  head.append(mk('h2', { id: 'helpTitle' }, t('top.help')));
  const close = mk('button', { type: 'button', class: 'q-close', title: t('quick.close'), 'aria-label': t('quick.close') }, '✕');
  close.addEventListener('click', () => dlg?.close());
  head.appendChild(close);
  dlg.appendChild(head);
  const body = mk('div', { class: 'help-body' });
  body.appendChild(mk('p', { class: 'help-hint' }, t('keys.hint')));
  const table = mk('div', { class: 'key-table', role: 'table' });
  for (const a of KEY_ACTIONS) {
    if (isPhone() && a.desktopOnly) continue;
    const keys = keysOf(o, a.id);
    const row = mk('div', { class: 'key-row', role: 'row', 'data-action': a.id });
    const cell = mk('div', { class: 'key-cell' });
    const slots = Math.max(1, keys.length);
    for (let i = 0; i < slots; i++) cell.appendChild(keyButton(a, i, keys[i]));
    if (waiting?.id === a.id && waiting.slot >= keys.length && waiting.slot > 0) cell.appendChild(keyButton(a, waiting.slot, undefined));
    if (keys.length === 1 && !(waiting?.id === a.id && waiting.slot === 1)) {
      const add = mk('button', { type: 'button', class: 'key-add', title: t('keys.add'), 'aria-label': t('keys.add') }, '+');
      add.addEventListener('click', () => {
        waiting = { id: a.id, slot: 1 };
        render();
        dlg?.querySelector<HTMLElement>(`[data-action="${a.id}"] .key-btn[data-slot="1"]`)?.focus();
      });
      cell.appendChild(add);
    }
    if (waiting?.id === a.id && waiting.slot < keys.length) {
      const rm = mk('button', { type: 'button', class: 'key-remove', title: t('keys.remove'), 'aria-label': t('keys.remove') }, '✕');
      rm.addEventListener('click', () => {
        const slot = waiting!.slot;
        waiting = null;
        saveOverrides(removeKey(currentOverrides(), a.id, slot));
        render();
      });
      cell.appendChild(rm);
    }
    if (Object.prototype.hasOwnProperty.call(o, a.id)) {
      const rs = mk('button', { type: 'button', class: 'key-reset', title: t('keys.reset'), 'aria-label': t('keys.reset') }, '↺');
      rs.addEventListener('click', () => {
        waiting = null;
        saveOverrides(resetActionKeys(currentOverrides(), a.id));
        render();
      });
      cell.appendChild(rs);
    }
    row.append(cell, mk('div', { class: 'key-label' }, actionLabel(a)));
    table.appendChild(row);
  }
  body.appendChild(table);
  if (Object.keys(o).length) {
    const all = mk('button', { type: 'button', id: 'keysResetAll' }, t('keys.resetAll'));
    all.addEventListener('click', () => {
      waiting = null;
      saveOverrides({});
      render();
    });
    body.appendChild(all);
  }
  const fixed: [string, string][] = [
    ['0–9', t('help.jump')],
    ['Ctrl+Enter / Alt+Enter', t('help.fullscreen')],
    ['Ctrl+O', t('top.open')],
    ['Ctrl+Shift+O', t('cv.openMenu')],
    ['Ctrl+R', t('help.rotate')],
    ...(isPhone() ? [] : [['Ctrl+K', t('help.grab')] as [string, string]]),
    ['Ctrl+F', t('x.cueSearch')],
    [t('key.wheel'), t('help.wheel')],
    [`Ctrl+${t('key.wheel')}`, t('help.zoom')],
  ];
  const fixedBox = mk('div', { class: 'key-table fixed' });
  for (const [k, label] of fixed) {
    const row = mk('div', { class: 'key-row' });
    const cell = mk('div', { class: 'key-cell' });
    cell.appendChild(mk('kbd', {}, k));
    row.append(cell, mk('div', { class: 'key-label' }, label));
    fixedBox.appendChild(row);
  }
  body.appendChild(fixedBox);
  body.appendChild(mk('h3', {}, t('help.touch')));
  const touch = mk('ul', { class: 'touch-hints' });
  for (const k of ['help.tTap', 'help.tDouble', 'help.tSwipe', 'help.tVol', 'help.tBright', 'help.tHold'])
    touch.appendChild(mk('li', {}, t(k)));
  body.appendChild(touch);
  dlg.appendChild(body);
  body.scrollTop = scroll;
}

export function openHelp(): void {
  const d = ensure();
  waiting = null;
  render();
  if (!d.open) d.showModal();
}

/** Whether the editor waits for a key (tests and the dispatcher). */
export function editing(): boolean {
  return waiting !== null;
}
