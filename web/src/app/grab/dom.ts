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
 * The clipboard's text through a paste command whose event is caught before anything else
 * sees it, or null. Nothing takes the focus (an open menu stays open), and the shell lets the
 * player's page paste from script; the asynchronous clipboard API would instead put WebKit's
 * own "Paste" prompt in front of the window each time it gains focus.
 */
export function pasteText(): string | null {
  let got: string | null = null;
  const before = (e: Event): void => e.preventDefault();
  const paste = (e: ClipboardEvent): void => {
    got = e.clipboardData?.getData('text/plain') ?? '';
    e.preventDefault();
    e.stopImmediatePropagation();
  };
  document.addEventListener('beforepaste', before, true);
  document.addEventListener('paste', paste, true);
  try {
    document.execCommand('paste');
  } catch {
    /* no clipboard from script here */
  } finally {
    document.removeEventListener('beforepaste', before, true);
    document.removeEventListener('paste', paste, true);
  }
  return got;
}
