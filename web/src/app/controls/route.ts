// What one key press does: the keyboard dispatcher's decisions, apart from
// the DOM so they can be tested as a table.
import { actionForKey, keyAction, keyName, type KeyLike, type KeyOverrides } from './keymap';

export interface KeyEventLike extends KeyLike {
  altKey?: boolean;
  metaKey?: boolean;
  repeat?: boolean;
}

/** What the page looks like when the key arrives. */
export interface KeyContext {
  dialogOpen: boolean;
  /** The target is a text field, a select or inside the quick-settings popover. */
  inField: boolean;
  menuOpen: boolean;
  locked: boolean;
  itemOpen: boolean;
  /** A control-bar slider has the focus (its arrows, Home and End are its own). */
  sliderFocus: boolean;
  /** A control-bar slider focused by the pointer. */
  sliderPointerFocus: boolean;
  /** A control-bar button focused by the pointer. */
  buttonPointerFocus: boolean;
  /** The focused element handles Space and Enter itself (button, link, tab, menu item, summary, label). */
  focusActivates: boolean;
  /** Focus is inside the side panel. */
  focusInPanel: boolean;
  overrides: KeyOverrides;
}

export type KeyRoute =
  | { do: 'none'; blurSlider?: boolean }
  | { do: 'escape' }
  | { do: 'full'; blurSlider?: boolean }
  | { do: 'spaceToggle' }
  | { do: 'seekFraction'; f: number; blurSlider?: boolean }
  | { do: 'ctrl'; what: 'grab' | 'cueSearch' | 'open' | 'openMenu' | 'rotate'; blurSlider?: boolean }
  | { do: 'track'; dir: 1 | -1 }
  | { do: 'swallow'; blurSlider?: boolean }
  | { do: 'action'; id: string; blurSlider?: boolean };

const SLIDER_KEYS = new Set(['ArrowLeft', 'ArrowRight', 'ArrowUp', 'ArrowDown', 'Home', 'End', 'PageUp', 'PageDown', 'Tab']);

/** The digit of a key, from the physical key when the layout types something else there. */
function digitOf(ev: KeyEventLike): number | null {
  if (/^[0-9]$/.test(ev.key)) return Number(ev.key);
  const m = /^(?:Digit|Numpad)([0-9])$/.exec(ev.code ?? '');
  if (m && !(ev.key.length === 1 && ev.key >= ' ' && ev.key <= '~')) return Number(m[1]);
  return null;
}

export function routeKey(ev: KeyEventLike, c: KeyContext, rotateAllowed: boolean): KeyRoute {
  if (ev.key === 'Escape') return c.dialogOpen ? { do: 'none' } : { do: 'escape' };
  const blurSlider = c.sliderPointerFocus && !SLIDER_KEYS.has(ev.key);
  const b = blurSlider ? { blurSlider } : {};
  if (c.inField || c.dialogOpen || ev.metaKey || c.locked || c.menuOpen) return { do: 'none' };
  if (c.sliderFocus && ev.key !== 'Tab' && SLIDER_KEYS.has(ev.key) && !ev.ctrlKey && !ev.altKey) return { do: 'none' };
  if (ev.key === 'Enter' && (ev.ctrlKey || ev.altKey)) return c.itemOpen ? { do: 'full', ...b } : { do: 'none', ...b };
  if (ev.altKey) return { do: 'none', ...b };
  if ((ev.key === ' ' || ev.code === 'Space') && !ev.ctrlKey && c.buttonPointerFocus) return { do: 'spaceToggle' };
  if ((ev.key === ' ' || ev.key === 'Enter') && c.focusActivates && !c.buttonPointerFocus) return { do: 'none' };
  if (ev.key === 'MediaTrackNext' || ev.key === 'MediaTrackPrevious') {
    if (!c.itemOpen || ev.repeat) return { do: 'none' };
    return { do: 'track', dir: ev.key === 'MediaTrackNext' ? 1 : -1 };
  }
  const name = keyName(ev);
  const id = actionForKey(name, c.overrides);
  if (!id) {
    const digit = ev.ctrlKey ? null : digitOf(ev);
    if (digit !== null) return c.itemOpen ? { do: 'seekFraction', f: digit / 10, ...b } : { do: 'none', ...b };
    if (ev.key === 'Tab') return { do: 'none', ...b };
    if (ev.ctrlKey) {
      const letter = name.replace(/^Ctrl\+/, '');
      if (letter === 'K') return { do: 'ctrl', what: 'grab', ...b };
      if (letter === 'F' && c.itemOpen) return { do: 'ctrl', what: 'cueSearch', ...b };
      if (letter === 'O') return { do: 'ctrl', what: 'open', ...b };
      if (letter === 'Shift+O') return { do: 'ctrl', what: 'openMenu', ...b };
      if (letter === 'R' && c.itemOpen && rotateAllowed) return { do: 'ctrl', what: 'rotate', ...b };
    }
    return { do: 'none', ...b };
  }
  const a = keyAction(id)!;
  if (!c.itemOpen && !a.idle) return { do: 'none', ...b };
  if (ev.repeat && !a.repeat) return { do: 'swallow', ...b };
  return { do: 'action', id, ...b };
}
