// Key names, the override rules and the dispatcher's decisions.
import { describe, expect, it } from 'vitest';
import {
  KEY_ACTIONS,
  actionForKey,
  assignKey,
  isAssignableKey,
  keyHint,
  keyName,
  keysOf,
  removeKey,
  resetActionKeys,
  sanitizeKeyOverrides,
} from '../../src/app/controls/keymap';
import { routeKey, type KeyContext, type KeyEventLike } from '../../src/app/controls/route';

describe('the action table', () => {
  it('has 57 actions with unique ids and no default key twice', () => {
    expect(KEY_ACTIONS).toHaveLength(57);
    expect(new Set(KEY_ACTIONS.map((a) => a.id)).size).toBe(57);
    const keys = KEY_ACTIONS.flatMap((a) => a.keys);
    expect(new Set(keys).size).toBe(keys.length);
    for (const k of keys) expect(isAssignableKey(k), k).toBe(true);
    expect(KEY_ACTIONS[0]!.id).toBe('play');
    expect(KEY_ACTIONS.at(-1)!.id).toBe('settings');
    expect(KEY_ACTIONS.filter((a) => a.desktopOnly).map((a) => a.id)).toEqual(['studio', 'grab']);
  });
});

describe('keyName', () => {
  it.each<[string, KeyLike2, string]>([
    ['letter', { key: 'k', code: 'KeyK' }, 'K'],
    ['shifted letter', { key: 'N', code: 'KeyN', shiftKey: true }, 'Shift+N'],
    ['ctrl and shift in that order', { key: 'O', code: 'KeyO', ctrlKey: true, shiftKey: true }, 'Ctrl+Shift+O'],
    ['Korean layout types a jamo on K', { key: 'ㅏ', code: 'KeyK' }, 'K'],
    ['Russian layout', { key: 'л', code: 'KeyK' }, 'K'],
    ['an IME in composition', { key: 'Process', code: 'KeyJ' }, 'J'],
    ['AZERTY: the typed letter wins over the code', { key: 'a', code: 'KeyQ' }, 'A'],
    ['space', { key: ' ', code: 'Space' }, 'Space'],
    ['shift arrow', { key: 'ArrowLeft', code: 'ArrowLeft', shiftKey: true }, 'Shift+ArrowLeft'],
    ['a symbol loses the Shift prefix', { key: '<', code: 'Comma', shiftKey: true }, '<'],
    ['question mark', { key: '?', code: 'Slash', shiftKey: true }, '?'],
    ['bracket', { key: '[', code: 'BracketLeft' }, '['],
    ['digits are not bindable', { key: '5', code: 'Digit5' }, ''],
    ['ctrl with a symbol', { key: '[', code: 'BracketLeft', ctrlKey: true }, ''],
    ['escape', { key: 'Escape', code: 'Escape' }, ''],
    ['F1', { key: 'F1', code: 'F1' }, ''],
    ['a non-ASCII symbol', { key: 'ß', code: 'Minus' }, ''],
    ['dead key', { key: 'Dead', code: 'Quote' }, ''],
    ['named key with ctrl', { key: 'Home', code: 'Home', ctrlKey: true }, 'Ctrl+Home'],
  ])('%s', (_n, ev, want) => {
    expect(keyName(ev)).toBe(want);
  });
});
type KeyLike2 = { key: string; code?: string; ctrlKey?: boolean; shiftKey?: boolean };

describe('isAssignableKey', () => {
  it.each<[unknown, boolean]>([
    ['K', true],
    ['Shift+K', true],
    ['Ctrl+L', true],
    ['Ctrl+Shift+L', true],
    ['Space', true],
    ['Ctrl+Home', true],
    ['[', true],
    ['?', true],
    ['Ctrl+F', false],
    ['Ctrl+K', false],
    ['Ctrl+Shift+O', false],
    ['Ctrl+Shift+I', false],
    ['k', false],
    ['5', false],
    ['Shift+[', false],
    ['Ctrl+[', false],
    ['', false],
    ['Escape', false],
    ['F1', false],
    ['Ctrl+Shift+' + 'X'.repeat(20), false],
    [42, false],
    [null, false],
    ['Ctrl+', false],
    ['KK', false],
  ])('%j → %s', (name, want) => {
    expect(isAssignableKey(name)).toBe(want);
  });
});

describe('actionForKey', () => {
  it('finds overrides first, then defaults, then the name without Shift', () => {
    expect(actionForKey('K', {})).toBe('play');
    expect(actionForKey('Shift+K', {})).toBe('play');
    expect(actionForKey('Shift+N', {})).toBe('next');
    expect(actionForKey('Shift+ArrowLeft', {})).toBe('back30');
    expect(actionForKey('K', { mute: ['K'], play: ['Space'] })).toBe('mute');
    // An overridden action no longer answers to its defaults.
    expect(actionForKey('M', { mute: ['K'] })).toBeNull();
    expect(actionForKey('Ctrl+K', {})).toBeNull();
    expect(actionForKey('', {})).toBeNull();
  });
});

describe('assignKey, removeKey, resetActionKeys', () => {
  it('binding Shift+N to the note takes it from "next", which is displaced', () => {
    const r = assignKey({}, 'note', 'Shift+N', 0);
    expect(r.next).toEqual({ note: ['Shift+N'], next: [] });
    expect(r.displaced).toBe('next');
    expect(actionForKey('Shift+N', r.next)).toBe('note');
    // With "next" unbound, plain N (note's default) is gone too.
    expect(actionForKey('N', r.next)).toBeNull();
  });

  it.each<[string, Record<string, string[]>, string, string, number, Record<string, string[]>, string | null]>([
    ['second key added', {}, 'mute', 'Shift+U', 1, { mute: ['M', 'Shift+U'] }, null],
    ['slot beyond the end is appended at 1', {}, 'mute', 'Shift+U', 5, { mute: ['M', 'Shift+U'] }, null],
    ['replacing the first key', {}, 'mute', 'Shift+U', 0, { mute: ['Shift+U'] }, null],
    ['a key of a two-key action leaves one', {}, 'mute', 'K', 0, { mute: ['K'], play: ['Space'] }, null],
    ['the same key twice is kept once', { mute: ['M', 'Shift+U'] }, 'mute', 'M', 1, {}, null],
    ['back to the defaults drops the entry', { mute: ['Shift+U'] }, 'mute', 'M', 0, {}, null],
    ['unknown action', {}, 'nope', 'Shift+U', 0, {}, null],
    ['reserved Ctrl key refused', {}, 'mute', 'Ctrl+F', 0, {}, null],
    ['an unbound action gets a key', {}, 'pip', 'Ctrl+P', 0, { pip: ['Ctrl+P'] }, null],
  ])('%s', (_n, o, id, key, slot, want, displaced) => {
    const r = assignKey(o, id, key, slot);
    expect(r.next).toEqual(want);
    expect(r.displaced).toBe(displaced);
  });

  it('removes a key and resets, giving back only the defaults nobody else uses', () => {
    expect(removeKey({}, 'play', 1)).toEqual({ play: ['Space'] });
    expect(removeKey({}, 'mute', 0)).toEqual({ mute: [] });
    expect(removeKey({}, 'mute', 3)).toEqual({});
    const taken = assignKey({}, 'note', 'Shift+N', 0).next;
    expect(resetActionKeys(taken, 'next')).toEqual({ note: ['Shift+N'], next: [] });
    expect(resetActionKeys(resetActionKeys(taken, 'note'), 'next')).toEqual({});
    const k = assignKey({}, 'mute', 'K', 0).next;
    expect(resetActionKeys(k, 'play')).toEqual({ mute: ['K'], play: ['Space'] });
  });

  it('key hints show arrows', () => {
    expect(keyHint({}, 'back5')).toBe('←');
    expect(keyHint({}, 'fwd30')).toBe('Shift+→');
    expect(keyHint({}, 'pip')).toBe('');
    expect(keysOf({ play: [] }, 'play')).toEqual([]);
  });
});

describe('sanitizeKeyOverrides', () => {
  it.each<[string, unknown, Record<string, string[]>]>([
    ['not an object', 'K', {}],
    ['an array', [['play', 'K']], {}],
    ['null', null, {}],
    ['unknown ids of an older version are dropped', { play: ['K'], oldAction: ['Q'] }, { play: ['K'] }],
    ['a text becomes a list', { mute: 'Shift+U' }, { mute: ['Shift+U'] }],
    ['an empty text means no key', { mute: '' }, { mute: [] }],
    ['an empty list means no key', { mute: [] }, { mute: [] }],
    ['invalid names only: the entry goes', { mute: ['ctrl+f', 7, 'Ctrl+F'] }, {}],
    ['at most two names', { mute: ['Shift+U', 'Shift+V', 'Shift+W'] }, { mute: ['Shift+U', 'Shift+V'] }],
    ['a number is not a list', { mute: 5 }, {}],
    ['duplicate keys: the first action keeps it', { mute: ['Shift+U'], stats: ['Shift+U', 'I'] }, { mute: ['Shift+U'] }],
    ['a duplicate inside one list', { stats: ['Shift+U', 'Shift+U'] }, { stats: ['Shift+U'] }],
    ['a default taken by an override leaves the rest', { next: ['K'] }, { next: ['K'], play: ['Space'] }],
    ['a lone taken default leaves nothing', { stats: ['M'] }, { stats: ['M'], mute: [] }],
    ['equal to the defaults', { play: ['Space', 'K'] }, {}],
    ['only the first 8 elements are read', { mute: ['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'Shift+U'] }, {}],
  ])('%s', (_n, stored, want) => {
    expect(sanitizeKeyOverrides(stored)).toEqual(want);
  });

  it('never leaves one key on two actions, whatever the input', () => {
    const names = ['K', 'M', 'Space', 'Shift+N', 'N', 'ArrowLeft', '[', 'Shift+U'];
    let seed = 7;
    const rnd = (n: number) => ((seed = (seed * 1103515245 + 12345) & 0x7fffffff), seed % n);
    for (let round = 0; round < 200; round++) {
      const stored: Record<string, unknown> = {};
      for (let i = 0; i < 6; i++) stored[KEY_ACTIONS[rnd(57)]!.id] = [names[rnd(names.length)], names[rnd(names.length)]];
      const o = sanitizeKeyOverrides(stored);
      const seen = new Set<string>();
      for (const a of KEY_ACTIONS) {
        for (const k of keysOf(o, a.id)) {
          expect(seen.has(k), `${JSON.stringify(stored)} → ${k} twice`).toBe(false);
          seen.add(k);
        }
      }
      expect(sanitizeKeyOverrides(o)).toEqual(o);
    }
  });
});

describe('routeKey', () => {
  const base: KeyContext = {
    dialogOpen: false,
    inField: false,
    menuOpen: false,
    locked: false,
    itemOpen: true,
    sliderFocus: false,
    sliderPointerFocus: false,
    buttonPointerFocus: false,
    focusActivates: false,
    focusInPanel: false,
    overrides: {},
  };
  const ev = (key: string, more: Partial<KeyEventLike> = {}): KeyEventLike => ({
    key,
    code: /^[a-z]$/i.test(key) ? `Key${key.toUpperCase()}` : key,
    ...more,
  });

  it.each<[string, KeyEventLike, Partial<KeyContext>, unknown]>([
    ['space plays', ev(' ', { code: 'Space' }), {}, { do: 'action', id: 'play' }],
    ['Korean K plays', { key: 'ㅏ', code: 'KeyK' }, {}, { do: 'action', id: 'play' }],
    ['Shift+K falls back to K', ev('K', { shiftKey: true }), {}, { do: 'action', id: 'play' }],
    ['held arrow repeats', ev('ArrowRight', { repeat: true }), {}, { do: 'action', id: 'fwd5' }],
    ['held M is swallowed', ev('m', { repeat: true }), {}, { do: 'swallow' }],
    ['play needs an item', ev(' ', { code: 'Space' }), { itemOpen: false }, { do: 'none' }],
    ['the panel works idle', ev('p'), { itemOpen: false }, { do: 'action', id: 'panel' }],
    ['in a text field', ev('k'), { inField: true }, { do: 'none' }],
    ['with a dialog open', ev('k'), { dialogOpen: true }, { do: 'none' }],
    ['while a menu is open', ev('k'), { menuOpen: true }, { do: 'none' }],
    ['while locked', ev('k'), { locked: true }, { do: 'none' }],
    ['with Meta', ev('k', { metaKey: true }), {}, { do: 'none' }],
    ['Escape runs the chain', ev('Escape'), {}, { do: 'escape' }],
    ["Escape with a dialog is the dialog's", ev('Escape'), { dialogOpen: true }, { do: 'none' }],
    ['Ctrl+Enter', ev('Enter', { ctrlKey: true }), {}, { do: 'full' }],
    ['Alt+Enter', ev('Enter', { altKey: true }), {}, { do: 'full' }],
    ['other Alt keys', ev('k', { altKey: true }), {}, { do: 'none' }],
    ['digit 3', ev('3', { code: 'Digit3' }), {}, { do: 'seekFraction', f: 0.3 }],
    ['AZERTY digit row', { key: 'é', code: 'Digit2' }, {}, { do: 'seekFraction', f: 0.2 }],
    ['digit idle', ev('3', { code: 'Digit3' }), { itemOpen: false }, { do: 'none' }],
    ['Ctrl+K', ev('k', { ctrlKey: true }), { itemOpen: false }, { do: 'ctrl', what: 'grab' }],
    ['Ctrl+F', ev('f', { ctrlKey: true }), {}, { do: 'ctrl', what: 'cueSearch' }],
    ['Ctrl+O', ev('o', { ctrlKey: true }), { itemOpen: false }, { do: 'ctrl', what: 'open' }],
    ['Ctrl+Shift+O', ev('O', { ctrlKey: true, shiftKey: true }), {}, { do: 'ctrl', what: 'openMenu' }],
    ['Ctrl+R', ev('r', { ctrlKey: true }), {}, { do: 'ctrl', what: 'rotate' }],
    ["Ctrl+C is the page's", ev('c', { ctrlKey: true }), {}, { do: 'none' }],
    ['Space on a clicked button', ev(' ', { code: 'Space' }), { buttonPointerFocus: true, focusActivates: true }, { do: 'spaceToggle' }],
    ['Space on a tabbed-to button', ev(' ', { code: 'Space' }), { focusActivates: true }, { do: 'none' }],
    ['Enter on a focused link', ev('Enter'), { focusActivates: true }, { do: 'none' }],
    [
      'a key after dragging a slider',
      ev('k'),
      { sliderFocus: true, sliderPointerFocus: true },
      { do: 'action', id: 'play', blurSlider: true },
    ],
    ["an arrow on a dragged slider is the slider's", ev('ArrowLeft'), { sliderFocus: true, sliderPointerFocus: true }, { do: 'none' }],
    [
      'Space on a dragged slider plays',
      ev(' ', { code: 'Space' }),
      { sliderFocus: true, sliderPointerFocus: true },
      { do: 'action', id: 'play', blurSlider: true },
    ],
    ['media next key', { key: 'MediaTrackNext', code: 'MediaTrackNext' }, {}, { do: 'track', dir: 1 }],
    ['held media key', { key: 'MediaTrackPrevious', repeat: true }, {}, { do: 'none' }],
    ['rebound key', ev('m'), { overrides: { mute: ['Shift+U'] } }, { do: 'none' }],
    ['Tab', ev('Tab'), {}, { do: 'none' }],
  ])('%s', (_n, e, ctx, want) => {
    expect(routeKey(e, { ...base, ...ctx }, true)).toEqual(want);
  });
});
