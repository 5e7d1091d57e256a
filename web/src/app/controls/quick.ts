// The quick-settings popover: quality, picture, sound and subtitle size in
// one place over the control bar. Every change is applied and stored at once.
import { S, setSettings } from '../core/app';
import { isDesktop } from '../core/platform';
import { store } from '../core/store';
import type { SettingsRecord } from '../core/settings';
import { t } from '../i18n/i18n';
import { readCaps, pictureClass } from '../playback/caps';
import { refreshCaps } from '../playback/index';
import { placeMenu } from './logic';
import { owners } from './owners';
import { media, road, setVolume, toggleMute, volumeShown } from './player';
import { applyPictureNow } from './tools';

let pop: HTMLElement | null = null;
let back: HTMLElement | null = null;

export function quickOpen(): boolean {
  return !!pop && !pop.hidden;
}

function mk<K extends keyof HTMLElementTagNameMap>(tag: K, attrs: Record<string, string> = {}, text?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  for (const [k, v] of Object.entries(attrs)) e.setAttribute(k, v);
  if (text !== undefined) e.textContent = text;
  return e;
}

type NumField = 'brightness' | 'contrast' | 'saturation' | 'vHue' | 'boost' | 'subSize';

function slider(
  label: string,
  field: NumField,
  min: number,
  max: number,
  step: number,
  show: (v: number) => string,
  after?: () => void,
): HTMLElement {
  const row = mk('label', { class: 'q-row' });
  const name = mk('span', { class: 'q-name' }, label);
  const input = mk('input', { type: 'range', min: String(min), max: String(max), step: String(step), id: `q_${field}` });
  input.value = String(S()[field]);
  const out = mk('output', { class: 'q-val' }, show(S()[field]));
  input.addEventListener('input', () => {
    const v = Number(input.value);
    setSettings({ [field]: v } as Partial<SettingsRecord>);
    out.textContent = show(v);
    after?.();
  });
  row.append(name, input, out);
  return row;
}

function check(label: string, field: 'vSharpen' | 'vUpscale' | 'night' | 'fxNormalize', after: () => void): HTMLElement {
  const row = mk('label', { class: 'q-check' });
  const box = mk('input', { type: 'checkbox', id: `q_${field}` });
  box.checked = S()[field];
  box.addEventListener('change', () => {
    setSettings({ [field]: box.checked } as Partial<SettingsRecord>);
    after();
  });
  row.append(box, mk('span', {}, label));
  return row;
}

function select(label: string, id: string, options: [string, string][], value: string, onChange: (v: string) => void): HTMLElement {
  const row = mk('label', { class: 'q-row col' });
  const sel = mk('select', { id });
  for (const [v, text] of options) sel.appendChild(mk('option', { value: v }, text));
  sel.value = value;
  sel.addEventListener('change', () => onChange(sel.value));
  row.append(mk('span', { class: 'q-name' }, label), sel);
  return row;
}

function section(key: string): HTMLElement {
  const s = mk('section', { class: 'q-sec' });
  s.appendChild(mk('h3', {}, t(key)));
  return s;
}

const picture = () => applyPictureNow();
const sound = () => owners.applyPicture?.();

function render(): void {
  if (!pop) return;
  const s = S();
  pop.replaceChildren();
  const headRow = mk('div', { class: 'q-head' });
  headRow.appendChild(mk('h2', { id: 'quickTitle' }, t('quick.title')));
  const close = mk('button', { type: 'button', class: 'q-close', 'aria-label': t('quick.close'), title: t('quick.close') }, '✕');
  close.addEventListener('click', () => quickClose(true));
  headRow.appendChild(close);
  pop.appendChild(headRow);
  const grid = mk('div', { class: 'q-grid' });
  pop.appendChild(grid);

  // Quality
  const q = section('quick.quality');
  const v = media();
  const cls = v.videoWidth && v.videoHeight ? pictureClass(v.videoWidth, v.videoHeight) : 0;
  if (owners.qualityMenu && road()?.current) {
    const b = mk('button', { type: 'button', class: 'q-pill' }, `${t('st.original')} · ${cls || '–'}`);
    b.addEventListener('click', () => owners.qualityMenu?.(b));
    q.appendChild(b);
  } else q.appendChild(mk('p', { class: 'q-note' }, t('quick.current', { q: cls ? `${cls}p` : '–' })));
  const best = Math.max(1080, readCaps(store())?.best ?? 2160);
  const auto = `${t(isDesktop() ? 'r.auto' : 'r.autoDev')} (${best >= 2160 ? '4K' : `${best}p`})`;
  q.appendChild(
    select(
      t('r.title'),
      'q_maxRes',
      [
        ['auto', auto],
        ['1080', 'FHD 1080p'],
        ['1440', '2K 1440p'],
        ['2160', '4K 2160p'],
        ['4320', '8K 4320p'],
        ['8640', '16K 8640p'],
      ],
      s.maxRes,
      (val) => {
        setSettings({ maxRes: val as SettingsRecord['maxRes'] });
        const pref = store().get<{ choice?: string } | null>('qn.stutter.pref', null);
        if (pref && pref.choice === 'lower') store().remove('qn.stutter.pref');
        void refreshCaps(true);
      },
    ),
  );
  grid.appendChild(q);

  // Picture
  const p = section('quick.picture');
  p.append(
    slider(t('set.brightness'), 'brightness', 30, 200, 1, (x) => `${x}%`, picture),
    slider(t('set.contrast'), 'contrast', 30, 200, 1, (x) => `${x}%`, picture),
    slider(t('set.saturation'), 'saturation', 0, 300, 1, (x) => `${x}%`, picture),
    slider(t('set.hue'), 'vHue', 0, 360, 5, (x) => `${x}°`, picture),
    select(
      t('tone.title'),
      'q_tone',
      ['none', 'vivid', 'warm', 'cool', 'cinema', 'bw', 'sepia'].map((x) => [x, t('tone.' + x)]),
      s.tone,
      (val) => {
        setSettings({ tone: val as SettingsRecord['tone'] });
        picture();
      },
    ),
    check(t('up.sharpen'), 'vSharpen', picture),
    check(t('up.gpu'), 'vUpscale', picture),
  );
  const reset = mk('button', { type: 'button', id: 'q_reset' }, t('quick.reset'));
  reset.addEventListener('click', () => {
    setSettings({ brightness: 100, contrast: 100, saturation: 100, vHue: 0, vSharpen: false, vUpscale: false, tone: 'none' });
    picture();
    render();
  });
  p.appendChild(reset);
  grid.appendChild(p);

  // Sound
  const so = section('quick.sound');
  const volRow = mk('div', { class: 'q-row' });
  const mute = mk('button', { type: 'button', id: 'q_mute', 'aria-pressed': String(s.muted) }, s.muted ? '🔇' : '🔊');
  mute.title = t('ctl.mute');
  const vol = mk('input', { type: 'range', id: 'q_volume', min: '0', max: '1', step: '0.01' });
  vol.value = String(s.muted ? 0 : s.volume);
  const volOut = mk('output', { class: 'q-val' }, `${Math.round((s.muted ? 0 : s.volume) * 100)}%`);
  vol.addEventListener('input', () => {
    setVolume(Number(vol.value), false);
    volOut.textContent = `${Math.round(Number(vol.value) * 100)}%`;
  });
  mute.addEventListener('click', () => {
    toggleMute();
    render();
  });
  volRow.append(mute, vol, volOut);
  so.append(
    volRow,
    slider(
      t('set.boostShort'),
      'boost',
      1,
      3,
      0.1,
      (x) => `${x.toFixed(1)}×`,
      () => {
        sound();
        volumeShown();
      },
    ),
    check(t('stats.night'), 'night', sound),
    check(t('fx.normalize'), 'fxNormalize', sound),
    select(
      t('vf.title'),
      'q_voice',
      [0, 1, 2, 3].map((n) => [String(n), t('vf.l' + n)]),
      String(s.fxVoice),
      (val) => {
        setSettings({ fxVoice: Number(val) });
        sound();
      },
    ),
  );
  const presets = ['bass', 'vocal', 'treble', 'rock', 'classical', 'movie'];
  const eqOptions: [string, string][] = [
    ['off', `${t('eq.title')}: ${t('state.off')}`],
    ...presets.map((x): [string, string] => [x, t('eq.preset.' + x)]),
  ];
  if (s.eqPreset === 'custom') eqOptions.push(['custom', t('eq.preset.custom')]);
  so.appendChild(
    select(t('eq.title'), 'q_eq', eqOptions, s.eqOn && s.eqPreset !== 'flat' ? s.eqPreset : 'off', (val) => {
      if (owners.eqPreset) owners.eqPreset(val === 'off' ? 'flat' : val);
      else setSettings(val === 'off' ? { eqOn: false } : { eqOn: true, eqPreset: val });
    }),
  );
  grid.appendChild(so);

  // Subtitles
  if (owners.subsLoaded?.()) {
    const su = section('quick.subs');
    su.appendChild(
      slider(
        t('set.subSize'),
        'subSize',
        50,
        250,
        5,
        (x) => `${x}%`,
        () => owners.applyPicture?.(),
      ),
    );
    grid.appendChild(su);
  }
  place();
}

function place(): void {
  if (!pop) return;
  const btn = document.getElementById('quickBtn');
  const r = btn?.getBoundingClientRect();
  const bar = document.getElementById('controls')?.getBoundingClientRect();
  const w = pop.offsetWidth;
  const h = pop.offsetHeight;
  const p = placeMenu(
    r ? { left: r.left, top: bar ? bar.top : r.top, width: r.width, height: r.height } : null,
    w,
    h,
    innerWidth,
    innerHeight,
  );
  pop.style.left = `${Math.round(p.left)}px`;
  pop.style.top = `${Math.round(p.top)}px`;
}

function ensure(): HTMLElement {
  if (pop) return pop;
  pop = mk('div', { id: 'quickPop', role: 'dialog', 'aria-labelledby': 'quickTitle', hidden: '' });
  document.body.appendChild(pop);
  pop.addEventListener('keydown', (ev) => {
    const target = ev.target as HTMLElement;
    const field = target.tagName === 'SELECT' || (target.tagName === 'INPUT' && (target as HTMLInputElement).type === 'text');
    if (ev.key === 'Escape' || (!field && (ev.key === 'o' || ev.key === 'O') && !ev.ctrlKey && !ev.altKey && !ev.metaKey)) {
      ev.preventDefault();
      ev.stopPropagation();
      quickClose(true);
      return;
    }
    if (ev.key === 'Tab') {
      const items = [...pop!.querySelectorAll<HTMLElement>('button, input, select')].filter((e) => !e.hidden && e.offsetParent !== null);
      if (!items.length) return;
      const i = items.indexOf(document.activeElement as HTMLElement);
      const n = ev.shiftKey ? (i <= 0 ? items.length - 1 : i - 1) : i < 0 || i === items.length - 1 ? 0 : i + 1;
      ev.preventDefault();
      items[n]!.focus();
    }
  });
  document.addEventListener(
    'pointerdown',
    (ev) => {
      if (!quickOpen()) return;
      const target = ev.target as Node;
      if (pop!.contains(target) || document.getElementById('quickBtn')?.contains(target)) return;
      quickClose(false);
    },
    true,
  );
  window.addEventListener('resize', () => quickOpen() && place());
  return pop;
}

export function quickShow(): void {
  const p = ensure();
  back = (document.activeElement as HTMLElement | null) ?? null;
  p.hidden = false;
  render();
  p.querySelector<HTMLElement>('input, select, button:not(.q-close)')?.focus({ preventScroll: true });
}

export function quickClose(refocus: boolean): void {
  if (!pop || pop.hidden) return;
  pop.hidden = true;
  if (refocus) (document.getElementById('quickBtn') ?? back)?.focus({ preventScroll: true });
}

export function quickToggle(): void {
  if (quickOpen()) quickClose(true);
  else quickShow();
}

/** Re-renders an open popover (the picture size became known). */
export function quickRefresh(): void {
  if (quickOpen() && !pop!.contains(document.activeElement)) render();
}
