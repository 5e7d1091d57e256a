// A small element builder for the online-video and link dialogs. Every text goes in
// as a text node: titles, channels and messages from pages or the downloader are
// never read as markup.

type Child = Node | string | null | undefined | false;
type Attrs = Record<string, string | number | boolean | undefined | ((ev: Event) => void)>;

export function h<K extends keyof HTMLElementTagNameMap>(tag: K, attrs: Attrs = {}, ...children: Child[]): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) {
    if (v === undefined || v === false) continue;
    if (typeof v === 'function') e.addEventListener(k.replace(/^on/, ''), v as EventListener);
    else if (k === 'class') e.className = String(v);
    else if (k === 'text') e.textContent = String(v);
    else if (v === true) e.setAttribute(k, '');
    else e.setAttribute(k, String(v));
  }
  for (const c of children) if (c !== null && c !== undefined && c !== false) e.append(c);
  return e;
}

export function option(value: string, text: string): HTMLOptionElement {
  const o = document.createElement('option');
  o.value = value;
  o.textContent = text;
  return o;
}

export function select(id: string, options: [string, string][], value: string): HTMLSelectElement {
  const s = h('select', { id });
  for (const [v, t] of options) s.append(option(v, t));
  s.value = value;
  return s;
}

export function checkbox(id: string, label: string, checked: boolean): { row: HTMLLabelElement; box: HTMLInputElement } {
  const box = h('input', { id, type: 'checkbox' });
  box.checked = checked;
  const row = h('label', { class: 'gx-check', for: id }, box, h('span', {}, label));
  return { row, box };
}

export function labelled(label: string, control: HTMLElement): HTMLLabelElement {
  return h('label', { class: 'gx-field' }, h('span', {}, label), control);
}

/**
 * The clipboard's text through a paste into a hidden field, or null. The shell lets the
 * player's page paste from script; the asynchronous clipboard API would instead put WebKit's
 * own "Paste" prompt in front of the window each time it gains focus.
 */
export function pasteText(): string | null {
  const back = document.activeElement as HTMLElement | null;
  const area = document.createElement('textarea');
  area.setAttribute('aria-hidden', 'true');
  area.tabIndex = -1;
  area.style.cssText = 'position:fixed;left:-9999px;top:0;width:1px;height:1px;opacity:0';
  document.body.append(area);
  try {
    area.focus({ preventScroll: true });
    return document.execCommand('paste') ? area.value : null;
  } catch {
    return null;
  } finally {
    area.remove();
    try {
      back?.focus?.({ preventScroll: true });
    } catch {
      /* the element is gone */
    }
  }
}
