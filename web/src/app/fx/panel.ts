// The "Sound & picture" panel: equaliser, sound effects, picture controls.
// Every control writes the settings at once; the panel follows the settings
// while it is open (keys and menus change them too).
import './fx.css';
import { S, onSettings, setSettings } from '../core/app';
import type { SettingsRecord } from '../core/settings';
import { t } from '../i18n/i18n';
import { EQ_BANDS, EQ_PRESET_NAMES } from './audio-model';
import { TONE_NAMES, type Aspect } from './picture-model';
import { pictureOverrides, resetPicture, rotate, setAspect, setEqBand, setEqPreset, setUpscale, setZoom, toggleMirror } from './index';
import { tree as el } from '../ui/dom';

type Key = keyof SettingsRecord;

/** A text with its translation key, kept up to date by the page's language switch. */
function label(key: string, tag: 'span' | 'h3' | 'legend' = 'span'): HTMLElement {
  const s = el(tag, { 'data-i18n': key });
  s.textContent = t(key);
  return s;
}

/** Updaters of the controls from the settings. */
const updaters: ((s: SettingsRecord) => void)[] = [];
const refresh = (): void => {
  for (const u of updaters) u(S());
};

function toggle(key: Key, textKey: string, onChange?: (on: boolean) => void): HTMLElement {
  const b = el('button', { type: 'button', class: 'fx-chip', 'data-key': key, 'aria-pressed': 'false' }, label(textKey));
  b.addEventListener('click', () => {
    const on = !(S()[key] as boolean);
    if (onChange) onChange(on);
    else setSettings({ [key]: on } as Partial<SettingsRecord>);
  });
  updaters.push((s) => b.setAttribute('aria-pressed', String(!!s[key])));
  return b;
}

function slider(
  key: Key,
  textKey: string,
  min: number,
  max: number,
  step: number,
  unit: (v: number) => string,
  scale = 1,
  set?: (v: number) => void,
  current?: (s: SettingsRecord) => number,
): HTMLElement {
  const input = el('input', { type: 'range', min: String(min), max: String(max), step: String(step), 'data-key': key });
  const out = el('output', { class: 'fx-val' });
  input.setAttribute('aria-label', t(textKey));
  input.addEventListener('input', () => {
    const v = Number(input.value) / scale;
    out.textContent = unit(Number(input.value));
    if (set) set(v);
    else setSettings({ [key]: v } as Partial<SettingsRecord>);
  });
  updaters.push((s) => {
    const v = Math.round((current ? current(s) : (s[key] as number)) * scale * 1000) / 1000;
    if (document.activeElement !== input) input.value = String(v);
    out.textContent = unit(v);
  });
  return el('label', { class: 'fx-row' }, label(textKey), input, out);
}

function choice<T extends string | number>(
  key: Key,
  textKey: string,
  values: readonly T[],
  labelKey: (v: T) => string,
  set?: (v: T) => void,
  current?: (s: SettingsRecord) => unknown,
): HTMLElement {
  const box = el('div', { class: 'fx-seg', role: 'group' });
  box.setAttribute('aria-label', t(textKey));
  for (const v of values) {
    const b = el('button', { type: 'button', 'data-value': String(v), 'aria-pressed': 'false' }, label(labelKey(v)));
    b.addEventListener('click', () => (set ? set(v) : setSettings({ [key]: v } as Partial<SettingsRecord>)));
    box.append(b);
  }
  updaters.push((s) => {
    const cur = String(current ? current(s) : s[key]);
    for (const b of box.querySelectorAll<HTMLButtonElement>('button')) b.setAttribute('aria-pressed', String(b.dataset.value === cur));
  });
  return el('div', { class: 'fx-field' }, label(textKey, 'h3'), box);
}

const pctText = (v: number) => `${Math.round(v)}%`;

function eqSection(): HTMLElement {
  const bands = el('div', { class: 'fx-eq' });
  EQ_BANDS.forEach((f, i) => {
    const input = el('input', { type: 'range', min: '-12', max: '12', step: '1', class: 'fx-band', 'data-band': String(i) });
    input.setAttribute('aria-label', `${f >= 1000 ? `${f / 1000}k` : f} Hz`);
    input.addEventListener('input', () => setEqBand(i, Number(input.value)));
    const val = el('span', { class: 'fx-band-val' });
    bands.append(
      el('div', { class: 'fx-band-col' }, val, input, el('span', { class: 'fx-band-hz' }, f >= 1000 ? `${f / 1000}k` : String(f))),
    );
    updaters.push((s) => {
      if (document.activeElement !== input) input.value = String(s.eq[i] ?? 0);
      const g = s.eq[i] ?? 0;
      val.textContent = g > 0 ? `+${g}` : String(g);
    });
  });
  updaters.push((s) => bands.classList.toggle('off', !s.eqOn));
  const presets = choice(
    'eqPreset',
    'eq.presets',
    [...EQ_PRESET_NAMES, 'custom'],
    (p) => `eq.preset.${p}`,
    (p) => {
      if (p !== 'custom') setEqPreset(p);
    },
  );
  return el(
    'section',
    { class: 'fx-group' },
    el('div', { class: 'fx-head' }, label('fx.eq', 'h3'), toggle('eqOn', 'fx.eqOn')),
    presets,
    bands,
  );
}

function soundTab(): HTMLElement {
  return el(
    'div',
    { class: 'fx-tab', 'data-tab': 'sound' },
    eqSection(),
    el(
      'section',
      { class: 'fx-group' },
      el(
        'div',
        { class: 'fx-chips' },
        toggle('night', 'fx.night'),
        toggle('mono', 'fx.mono'),
        toggle('fxNormalize', 'fx.normalize'),
        toggle('fxEcho', 'fx.echo'),
        toggle('fxKaraoke', 'fx.karaoke'),
        toggle('fxWiden', 'fx.widen'),
        toggle('fx8d', 'fx.8d'),
      ),
      slider('boost', 'fx.boost', 100, 300, 10, pctText, 100),
      slider('fxBalance', 'fx.balance', -100, 100, 5, (v) => (v === 0 ? t('fx.centre') : v < 0 ? `L ${-v}` : `R ${v}`), 100),
      slider('audioDelay', 'fx.delay', 0, 1000, 10, (v) => `${v} ms`),
    ),
    el(
      'section',
      { class: 'fx-group' },
      choice('fxVoice', 'fx.voice', [0, 1, 2, 3], (v) => `fx.voice.${v}`),
      choice('fxSpatial', 'fx.spatial', ['off', 'virtual', 'cinema', 'dialog'], (v) => `fx.spatial.${v}`),
      choice('fxReverb', 'fx.reverb', ['off', 'room', 'hall', 'cathedral', 'stadium'], (v) => `fx.reverb.${v}`),
    ),
  );
}

function pictureTab(): HTMLElement {
  const rot = el('button', { type: 'button', class: 'fx-chip' }, label('fx.rotate'));
  rot.addEventListener('click', () => rotate());
  const mirror = el('button', { type: 'button', class: 'fx-chip', 'aria-pressed': 'false' }, label('set.flip'));
  const mirrorState = (s: SettingsRecord) => mirror.setAttribute('aria-pressed', String(pictureOverrides().flip ?? s.flip));
  mirror.addEventListener('click', () => {
    toggleMirror();
    mirrorState(S());
  });
  updaters.push(mirrorState);
  const reset = el('button', { type: 'button', class: 'fx-reset' }, label('set.resetVideo'));
  reset.addEventListener('click', () => {
    resetPicture();
    refresh();
  });
  const aspects: Aspect[] = ['fit', 'fill', 'stretch', '16x9', '4x3', '21x9'];
  return el(
    'div',
    { class: 'fx-tab', 'data-tab': 'picture', hidden: '' },
    el(
      'section',
      { class: 'fx-group' },
      slider('brightness', 'fx.brightness', 30, 200, 1, pctText),
      slider('contrast', 'fx.contrast', 30, 200, 1, pctText),
      slider('saturation', 'fx.saturation', 0, 300, 1, pctText),
      slider('vHue', 'fx.hue', 0, 360, 1, (v) => `${v}°`),
      slider('vBlur', 'fx.blur', 0, 20, 1, (v) => `${v} px`),
    ),
    el(
      'section',
      { class: 'fx-group' },
      choice('tone', 'tone.title', TONE_NAMES, (v) => `tone.${v}`),
    ),
    el(
      'section',
      { class: 'fx-group' },
      el(
        'div',
        { class: 'fx-chips' },
        toggle('vSharpen', 'fx.sharpen'),
        toggle('vInvert', 'fx.invert'),
        toggle('vVignette', 'fx.vignette'),
        toggle('vGrain', 'fx.grain'),
        toggle('vNightVision', 'fx.nightVision'),
        toggle('vUpscale', 'fx.upscale', (on) => setUpscale(on)),
        toggle('ambient', 'fx.ambient'),
      ),
    ),
    el(
      'section',
      { class: 'fx-group' },
      // Aspect and zoom from the panel belong to the playing item (they override the settings).
      choice(
        'aspect',
        'fx.aspect',
        aspects,
        (v) => `fx.aspect.${v}`,
        (a) => {
          setAspect(a);
          refresh();
        },
        (s) => pictureOverrides().aspect ?? s.aspect,
      ),
      slider(
        'zoom',
        'fx.zoom',
        50,
        300,
        5,
        pctText,
        1,
        (z) => setZoom(z),
        (s) => pictureOverrides().zoom ?? s.zoom,
      ),
      el('div', { class: 'fx-chips' }, rot, mirror),
    ),
    el('div', { class: 'fx-foot' }, reset),
  );
}

let dlg: HTMLDialogElement | null = null;

function build(): HTMLDialogElement {
  const tabs = el('div', { class: 'fx-tabs', role: 'tablist' });
  const d = el('dialog', { id: 'dlgFx', class: 'fx-panel', 'aria-labelledby': 'fxTitle' });
  const close = el('button', { type: 'button', class: 'fx-close', 'data-i18n-title': 'quick.close' }, '✕');
  close.title = t('quick.close');
  close.addEventListener('click', () => d.close());
  const title = label('fx.title', 'h3');
  title.id = 'fxTitle';
  const body = el('div', { class: 'fx-body' }, soundTab(), pictureTab());
  for (const [name, key] of [
    ['sound', 'fx.sound'],
    ['picture', 'fx.picture'],
  ] as const) {
    const b = el('button', { type: 'button', role: 'tab', 'data-tab': name, 'aria-selected': String(name === 'sound') }, label(key));
    b.addEventListener('click', () => showTab(name));
    tabs.append(b);
  }
  d.append(el('div', { class: 'fx-top' }, title, close), tabs, body);
  document.body.append(d);
  onSettings((s) => {
    if (d.open) for (const u of updaters) u(s);
  });
  return d;
}

/** Shows the sound or the picture side of the panel. */
export function showTab(name: 'sound' | 'picture'): void {
  if (!dlg) return;
  for (const b of dlg.querySelectorAll<HTMLElement>('.fx-tabs [role=tab]')) b.setAttribute('aria-selected', String(b.dataset.tab === name));
  for (const p of dlg.querySelectorAll<HTMLElement>('.fx-tab')) p.hidden = p.dataset.tab !== name;
}

/** Opens the panel (beside the picture, the video stays usable). */
export function openFxPanel(tab: 'sound' | 'picture' = 'sound'): HTMLDialogElement {
  dlg ??= build();
  for (const u of updaters) u(S());
  showTab(tab);
  if (!dlg.open) dlg.show();
  return dlg;
}

export function toggleFxPanel(): void {
  if (dlg?.open) dlg.close();
  else openFxPanel();
}

/** The panel's button in the control bar. */
export function wireFxButton(): void {
  if (document.getElementById('fxBtn')) return;
  const b = el('button', { type: 'button', id: 'fxBtn', 'data-i18n-title': 'fx.title' });
  b.title = t('fx.title');
  b.setAttribute('aria-label', t('fx.title'));
  b.innerHTML =
    '<svg viewBox="0 0 24 24" width="18" height="18" aria-hidden="true"><path fill="currentColor" d="M5 3h2v7H5zm0 11h2v7H5zM3 10h6v2H3zm8-7h2v3h-2zm0 7h2v11h-2zM9 6h6v2H9zm8-3h2v11h-2zm0 15h2v3h-2zm-2-4h6v2h-6z"/></svg>';
  b.addEventListener('click', () => toggleFxPanel());
  const anchor = document.getElementById('quickBtn');
  if (anchor) anchor.before(b);
  else document.getElementById('controls')?.append(b);
}
