// The player's keyboard actions as one table, and the rules of key names and
// of the user's key overrides. No DOM here: the dispatcher and the key editor
// use these functions, and the unit tests run them in node.

export type Dir = '◀' | '▶' | '+' | '−';

export interface KeyAction {
  id: string;
  /** i18n key of the label. */
  label: string;
  dir?: Dir;
  /** Default key names (0-2). */
  keys: readonly string[];
  /** Holding the key repeats the action. */
  repeat: boolean;
  /** Works with no item open. */
  idle: boolean;
  /** Left out of the key list in the phone app. */
  desktopOnly: boolean;
}

type Row = [id: string, keys: string[], flags: string, label: string, dir?: Dir];

// id, default keys, flags (R repeat, I idle, D desktop only), label key, dir.
const ROWS: Row[] = [
  ['play', ['Space', 'K'], '', 'help.playPause'],
  ['back5', ['ArrowLeft'], 'R', 'help.seek5', '◀'],
  ['fwd5', ['ArrowRight'], 'R', 'help.seek5', '▶'],
  ['back30', ['Shift+ArrowLeft'], 'R', 'help.seek30', '◀'],
  ['fwd30', ['Shift+ArrowRight'], 'R', 'help.seek30', '▶'],
  ['back10', ['J'], 'R', 'help.seek10', '◀'],
  ['fwd10', ['L'], 'R', 'help.seek10', '▶'],
  ['start', ['Home'], '', 'help.startEnd', '◀'],
  ['end', ['End'], '', 'help.startEnd', '▶'],
  ['volUp', ['ArrowUp'], 'R', 'help.volume', '+'],
  ['volDown', ['ArrowDown'], 'R', 'help.volume', '−'],
  ['mute', ['M'], '', 'help.mute'],
  ['full', ['F'], '', 'help.fullscreen'],
  ['slower', ['['], 'R', 'help.speed', '−'],
  ['faster', [']'], 'R', 'help.speed', '+'],
  ['slowerBig', ['<'], 'R', 'help.speedBig', '−'],
  ['fasterBig', ['>'], 'R', 'help.speedBig', '+'],
  ['speedReset', ['=', 'Backspace'], '', 'help.speedReset'],
  ['framePrev', [','], 'R', 'help.frame', '◀'],
  ['frameNext', ['.'], 'R', 'help.frame', '▶'],
  ['subEarlier', ['Z'], 'R', 'help.subDelay', '−'],
  ['subLater', ['X'], 'R', 'help.subDelay', '+'],
  ['next', ['Shift+N'], '', 'help.nextPrev', '▶'],
  ['prev', ['Shift+P'], '', 'help.nextPrev', '◀'],
  ['note', ['N'], '', 'help.note'],
  ['bookmark', ['B'], '', 'help.bookmark'],
  ['fav', ['Shift+B'], '', 'fav.add'],
  ['ab', ['R'], '', 'help.ab'],
  ['stats', ['I'], '', 'help.stats'],
  ['eq', ['E'], '', 'help.eq'],
  ['shot', ['S'], '', 'help.shot'],
  ['subs', ['C'], '', 'help.subToggle'],
  ['panel', ['P'], 'I', 'help.panel'],
  ['studio', ['W'], 'ID', 'help.studio'],
  ['find', ['V'], 'I', 'help.find'],
  ['grab', ['U'], 'ID', 'help.grab'],
  ['together', ['Y'], 'I', 'help.together'],
  ['pen', ['D'], '', 'help.pen'],
  ['goto', ['G'], '', 'help.goto'],
  ['minimal', ['Shift+M'], 'I', 'help.minimal'],
  ['skip', ['Shift+S'], '', 'help.skip'],
  ['tools', ['T'], 'I', 'help.tools'],
  ['quick', ['O'], 'I', 'quick.title'],
  ['replay', ['Q'], '', 'help.replay'],
  ['mirror', ['Shift+F'], '', 'help.mirror'],
  ['help', ['?'], 'I', 'help.help'],
  ['pip', [], '', 'ctl.pip'],
  ['rotate', [], '', 'help.rotate'],
  ['repeat', [], '', 'ctl.repeat'],
  ['night', [], '', 'stats.night'],
  ['clip', [], '', 'ctl.clip'],
  ['gif', [], '', 'ctl.gif'],
  ['sheet', [], '', 'tool.sheet'],
  ['autosync', [], '', 'as.menu'],
  ['url', [], 'I', 'top.openUrl'],
  ['private', [], 'I', 'mt.private'],
  ['settings', [], 'I', 'top.settings'],
];

export const KEY_ACTIONS: readonly KeyAction[] = ROWS.map(([id, keys, flags, label, dir]) => ({
  id,
  label,
  ...(dir ? { dir } : {}),
  keys: Object.freeze(keys),
  repeat: flags.includes('R'),
  idle: flags.includes('I'),
  desktopOnly: flags.includes('D'),
}));

const BY_ID = new Map(KEY_ACTIONS.map((a) => [a.id, a]));

export function keyAction(id: string): KeyAction | undefined {
  return BY_ID.get(id);
}

export const NAMED_KEYS: readonly string[] = [
  'ArrowLeft',
  'ArrowRight',
  'ArrowUp',
  'ArrowDown',
  'Home',
  'End',
  'PageUp',
  'PageDown',
  'Backspace',
  'Delete',
  'Insert',
  'Space',
];

/** Never bindable with Ctrl (the page's own Ctrl shortcuts and the editing keys). */
export const RESERVED_CTRL_KEYS: readonly string[] = [
  'K',
  'F',
  'O',
  'R',
  'C',
  'V',
  'X',
  'A',
  'Z',
  'Y',
  'W',
  'T',
  'N',
  'Shift+O',
  'Shift+W',
  'Shift+T',
  'Shift+N',
  'Shift+C',
  'Shift+V',
  'Shift+I',
  'Shift+J',
];

export const MAX_KEY_NAME = 24;
export const MAX_KEYS_PER_ACTION = 2;

/** The parts of a key event the names are made from. */
export interface KeyLike {
  key: string;
  code?: string;
  ctrlKey?: boolean;
  shiftKey?: boolean;
}

const printableAscii = (s: string): boolean => s.length === 1 && s >= '!' && s <= '~';

/**
 * The binding name of a key event: "Ctrl+" and "Shift+" prefixes, then the
 * upper-case letter (from the physical key on non-Latin layouts), "Space",
 * a named key, or (without Ctrl) a printable symbol alone; else "".
 */
export function keyName(ev: KeyLike): string {
  const pre = (ev.ctrlKey ? 'Ctrl+' : '') + (ev.shiftKey ? 'Shift+' : '');
  const key = ev.key ?? '';
  if (/^[a-zA-Z]$/.test(key)) return pre + key.toUpperCase();
  const code = ev.code ?? '';
  const m = /^Key([A-Z])$/.exec(code);
  if (m && !(key.length === 1 && key >= ' ' && key <= '~')) return pre + m[1]!;
  if (key === ' ' || key === 'Spacebar' || (code === 'Space' && key.length === 1)) return pre + 'Space';
  if (NAMED_KEYS.includes(key)) return pre + key;
  if (!ev.ctrlKey && printableAscii(key) && !(key >= '0' && key <= '9')) return key;
  return '';
}

function stripMods(name: string): { ctrl: boolean; shift: boolean; rest: string; afterCtrl: string } {
  let rest = name;
  const ctrl = rest.startsWith('Ctrl+');
  if (ctrl) rest = rest.slice(5);
  const afterCtrl = rest;
  const shift = rest.startsWith('Shift+');
  if (shift) rest = rest.slice(6);
  return { ctrl, shift, rest, afterCtrl };
}

/** Whether a key name may be bound to an action. */
export function isAssignableKey(name: unknown): name is string {
  if (typeof name !== 'string' || name === '' || name.length > MAX_KEY_NAME) return false;
  const { ctrl, shift, rest, afterCtrl } = stripMods(name);
  if (ctrl && (RESERVED_CTRL_KEYS.includes(afterCtrl) || RESERVED_CTRL_KEYS.includes(rest))) return false;
  if (/^[A-Z]$/.test(rest) || NAMED_KEYS.includes(rest)) return true;
  return !ctrl && !shift && printableAscii(rest) && !/[0-9a-z]/.test(rest);
}

/** {action id: key names} holding only the actions whose keys differ from the defaults. */
export type KeyOverrides = Record<string, string[]>;

const sameList = (a: readonly string[], b: readonly string[]): boolean => a.length === b.length && a.every((x, i) => x === b[i]);

/** The keys an action has now. */
export function keysOf(o: KeyOverrides, id: string): readonly string[] {
  if (Object.prototype.hasOwnProperty.call(o, id)) return o[id]!;
  return BY_ID.get(id)?.keys ?? [];
}

/** The action a key name starts, or null. */
export function actionForKey(name: string, o: KeyOverrides): string | null {
  if (!name) return null;
  const direct = (n: string): string | null => {
    for (const a of KEY_ACTIONS) if (Object.prototype.hasOwnProperty.call(o, a.id) && o[a.id]!.includes(n)) return a.id;
    for (const a of KEY_ACTIONS) if (!Object.prototype.hasOwnProperty.call(o, a.id) && a.keys.includes(n)) return a.id;
    return null;
  };
  const hit = direct(name);
  if (hit) return hit;
  return name.startsWith('Shift+') ? direct(name.slice(6)) : null;
}

/** Drops the entries equal to the defaults (and unknown ids). */
function tidy(o: KeyOverrides): KeyOverrides {
  const out: KeyOverrides = {};
  for (const a of KEY_ACTIONS) {
    if (!Object.prototype.hasOwnProperty.call(o, a.id)) continue;
    const list = o[a.id]!;
    if (!sameList(list, a.keys)) out[a.id] = [...list];
  }
  return out;
}

/**
 * Cleans a stored override object: bad entries go, names are kept once (the
 * first action in table order keeps a name), and actions whose defaults lost
 * a name to another action keep the rest of their defaults.
 */
export function sanitizeKeyOverrides(stored: unknown): KeyOverrides {
  if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return {};
  const src = stored as Record<string, unknown>;
  const out: KeyOverrides = {};
  const taken = new Set<string>();
  for (const a of KEY_ACTIONS) {
    if (!Object.prototype.hasOwnProperty.call(src, a.id)) continue;
    const v = src[a.id];
    let list: unknown[];
    if (typeof v === 'string') list = v === '' ? [] : [v];
    else if (Array.isArray(v)) list = v.slice(0, 8);
    else continue;
    const kept: string[] = [];
    for (const n of list) {
      if (kept.length >= MAX_KEYS_PER_ACTION) break;
      if (!isAssignableKey(n) || taken.has(n)) continue;
      kept.push(n);
      taken.add(n);
    }
    if (kept.length || list.length === 0) out[a.id] = kept;
  }
  for (const a of KEY_ACTIONS) {
    if (Object.prototype.hasOwnProperty.call(out, a.id)) continue;
    if (a.keys.some((k) => taken.has(k))) out[a.id] = a.keys.filter((k) => !taken.has(k));
  }
  return tidy(out);
}

export interface AssignResult {
  next: KeyOverrides;
  /** The action that lost its last key, or null. */
  displaced: string | null;
}

/** Binds `name` to the action's `slot` (0 or 1), taking it from any other action. */
export function assignKey(o: KeyOverrides, id: string, name: string, slot: number): AssignResult {
  if (!BY_ID.has(id) || !isAssignableKey(name)) return { next: o, displaced: null };
  const next: KeyOverrides = { ...o };
  let displaced: string | null = null;
  for (const a of KEY_ACTIONS) {
    if (a.id === id) continue;
    const cur = keysOf(o, a.id);
    if (!cur.includes(name)) continue;
    const left = cur.filter((k) => k !== name);
    next[a.id] = left;
    if (!left.length && !displaced) displaced = a.id;
  }
  const mine = [...keysOf(o, id)];
  const pos = Math.max(0, Math.min(Math.floor(Number.isFinite(slot) ? slot : 0), mine.length, 1));
  mine[pos] = name;
  next[id] = [...new Set(mine)].slice(0, MAX_KEYS_PER_ACTION);
  return { next: tidy(next), displaced };
}

/** Removes the key in `slot` of the action. */
export function removeKey(o: KeyOverrides, id: string, slot: number): KeyOverrides {
  if (!BY_ID.has(id)) return o;
  const mine = [...keysOf(o, id)];
  if (slot < 0 || slot >= mine.length) return o;
  mine.splice(slot, 1);
  return tidy({ ...o, [id]: mine });
}

/** Gives an action its default keys back, less the names other actions use now. */
export function resetActionKeys(o: KeyOverrides, id: string): KeyOverrides {
  const a = BY_ID.get(id);
  if (!a) return o;
  const next: KeyOverrides = { ...o };
  delete next[id];
  const used = new Set<string>();
  for (const b of KEY_ACTIONS) if (b.id !== id) for (const k of keysOf(next, b.id)) used.add(k);
  if (a.keys.some((k) => used.has(k))) next[id] = a.keys.filter((k) => !used.has(k));
  return tidy(next);
}

const ARROWS: Record<string, string> = { ArrowLeft: '←', ArrowRight: '→', ArrowUp: '↑', ArrowDown: '↓' };

/** A key name as shown to the user (arrows as ←, →, ↑, ↓). */
export function showKey(name: string): string {
  return name.replace(/Arrow(?:Left|Right|Up|Down)/g, (m) => ARROWS[m] ?? m);
}

/** The first key of an action as a menu hint, or "". */
export function keyHint(o: KeyOverrides, id: string): string {
  const k = keysOf(o, id)[0];
  return k ? showKey(k) : '';
}
