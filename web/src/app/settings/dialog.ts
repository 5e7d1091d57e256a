// The settings dialog: seven sections beside a navigation that follows the scroll, every
// control writing its field at once; export and import of the settings; backup, restore
// and the clearing of history, notes and settings.
import './settings.css';
import { native, errorText } from '../bridge/native';
import { S, setSettings } from '../core/app';
import { backupFileName, buildBackup, importSettings, readBackup, restoreBackup } from '../core/backup';
import { VERSION } from '../core/keys';
import { build } from '../core/platform';
import { SUB_ENCODINGS, defaultSettings, normalizeSettings, type SettingsRecord } from '../core/settings';
import { store } from '../core/store';
import { hooks } from '../core/hooks';
import { t, currentLang } from '../i18n/i18n';
import { LANGS, LANG_NAMES } from '../i18n/languages';
import { setLanguage } from '../i18n/page';
import { confirmAsk, inform } from '../ui/dialogs';
import { toast } from '../ui/toast';
import { saveBlob } from '../start/save';
import { CONFIG } from '../config';
import { K } from '../core/keys';
import { EQ_BANDS, EQ_PRESETS } from '../fx/audio-model';
import { resetPicture, setEqBand, setEqPreset } from '../fx/index';
import { folderAccessAvailable, forgetSubtitleFolders, subtitleFolderCount } from '../subs/folder-ui';

export const SECTIONS = ['general', 'playback', 'video', 'audio', 'subtitles', 'privacy', 'about'] as const;
export type Section = (typeof SECTIONS)[number];
const ALIASES: Record<string, Section> = { picture: 'video', sound: 'audio', subs: 'subtitles' };

type Field = keyof SettingsRecord;
let suppressUntil = 0;

function el<K extends keyof HTMLElementTagNameMap>(tag: K, cls?: string, text?: string): HTMLElementTagNameMap[K] {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined) e.textContent = text;
  return e;
}

function row(label: string, control: HTMLElement, help?: string): HTMLElement {
  const r = el('label', 'set-row');
  const text = el('span', 'set-label', label);
  r.append(text, control);
  if (help) r.append(el('small', 'set-help', help));
  return r;
}

function toggle(field: Field, label: string): HTMLElement {
  const box = el('input');
  box.type = 'checkbox';
  box.className = 'set-switch';
  box.dataset.field = field;
  box.checked = S()[field] === true;
  box.addEventListener('change', () => setSettings({ [field]: box.checked } as Partial<SettingsRecord>));
  return row(label, box);
}

function choice(field: Field, label: string, options: [string, string][], numeric = false): HTMLElement {
  const sel = el('select');
  sel.dataset.field = field;
  for (const [value, text] of options) {
    const o = el('option', undefined, text);
    o.value = value;
    sel.append(o);
  }
  sel.value = String(S()[field]);
  sel.addEventListener('change', () => setSettings({ [field]: numeric ? Number(sel.value) : sel.value } as Partial<SettingsRecord>));
  return row(label, sel);
}

function slider(field: Field, label: string, min: number, max: number, step: number, unit = ''): HTMLElement {
  const input = el('input');
  input.type = 'range';
  input.dataset.field = field;
  Object.assign(input, { min: String(min), max: String(max), step: String(step) });
  input.value = String(S()[field]);
  const out = el('output', 'set-value', `${input.value}${unit}`);
  input.addEventListener('input', () => {
    out.textContent = `${input.value}${unit}`;
    setSettings({ [field]: Number(input.value) } as Partial<SettingsRecord>);
  });
  const wrap = el('span', 'set-slider');
  wrap.append(input, out);
  return row(label, wrap);
}

function colour(field: Field, label: string): HTMLElement {
  const input = el('input');
  input.type = 'color';
  input.dataset.field = field;
  input.value = String(S()[field]);
  input.addEventListener('input', () => setSettings({ [field]: input.value } as Partial<SettingsRecord>));
  return row(label, input);
}

/** The equaliser: its preset and ten bands of -12 to 12 dB; moving a band makes the preset "custom" and turns it on. */
function equaliser(): HTMLElement {
  const box = el('div', 'set-eq');
  const presets = ['flat', ...Object.keys(EQ_PRESETS).filter((p) => p !== 'flat'), 'custom'];
  const sel = el('select');
  sel.dataset.field = 'eqPreset';
  for (const p of presets) {
    const o = el('option', undefined, t(`eq.preset.${p}`));
    o.value = p;
    sel.append(o);
  }
  sel.value = presets.includes(S().eqPreset) ? S().eqPreset : 'custom';
  const bands = el('div', 'set-eq-bands');
  const inputs: HTMLInputElement[] = [];
  const redraw = () => {
    const eq = S().eq;
    inputs.forEach((inp, i) => {
      inp.value = String(eq[i] ?? 0);
      inp.parentElement!.nextElementSibling!.textContent = `${eq[i] ?? 0}`;
    });
    sel.value = presets.includes(S().eqPreset) ? S().eqPreset : 'custom';
  };
  sel.addEventListener('change', () => {
    if (sel.value !== 'custom') setEqPreset(sel.value);
    redraw();
  });
  EQ_BANDS.forEach((hz, i) => {
    const col = el('label', 'set-eq-band');
    const inp = el('input');
    inp.type = 'range';
    Object.assign(inp, { min: '-12', max: '12', step: '1' });
    inp.dataset.band = String(i);
    inp.setAttribute('aria-label', `${hz >= 1000 ? `${hz / 1000}k` : hz} Hz`);
    inp.addEventListener('input', () => {
      setEqBand(i, Number(inp.value));
      redraw();
    });
    inputs.push(inp);
    // A turned horizontal slider: engines differ on vertical ones.
    const slot = el('span', 'set-eq-slot');
    slot.append(inp);
    col.append(slot, el('output', 'set-eq-db'), el('span', 'set-eq-hz', hz >= 1000 ? `${hz / 1000}k` : String(hz)));
    bands.append(col);
  });
  redraw();
  box.append(row(t('eq.presets'), sel), bands);
  return box;
}

/** The privacy and terms pages of the current language (the desktop opens them in the browser). */
function pageLinks(): HTMLElement {
  const p = el('p', 'set-links');
  for (const [page, key] of [
    ['privacy', 'set.privacyPage'],
    ['terms', 'set.termsPage'],
  ] as const) {
    const href = `${CONFIG.siteOrigin}/${page}/?lang=${encodeURIComponent(currentLang())}`;
    const a = el('a', undefined, t(key));
    a.href = href;
    a.target = '_blank';
    a.rel = 'noopener noreferrer';
    if (desktop())
      a.addEventListener('click', (ev) => {
        ev.preventDefault();
        native.open_external(href).catch((e: unknown) => toast(errorText(e)));
      });
    p.append(a);
  }
  return p;
}

function button(label: string, action: () => void, cls = ''): HTMLButtonElement {
  const b = el('button', `set-btn ${cls}`.trim(), label);
  b.type = 'button';
  b.addEventListener('click', action);
  return b;
}

function section(id: Section, title: string, ...children: HTMLElement[]): HTMLElement {
  const s = el('section', 'set-section');
  s.id = `set-${id}`;
  s.dataset.section = id;
  s.append(el('h3', undefined, title), ...children);
  return s;
}

const desktop = (): boolean => build() === 'desktop';

function pickFile(accept: string): Promise<File | null> {
  return new Promise((resolve) => {
    const input = el('input');
    input.type = 'file';
    input.accept = accept;
    input.hidden = true;
    input.addEventListener('change', () => {
      resolve(input.files?.[0] ?? null);
      input.remove();
    });
    document.body.append(input);
    input.click();
  });
}

export async function exportSettings(): Promise<void> {
  const blob = new Blob([JSON.stringify(S(), null, 2)], { type: 'application/json' });
  await saveBlob(blob, 'orvellascope-settings.json');
}

/** Imports a settings file's text; answers the toast it showed. */
export function importSettingsText(text: string): string {
  let doc: unknown;
  try {
    doc = JSON.parse(text);
  } catch {
    const m = t('x.badFile');
    toast(m);
    return m;
  }
  const r = importSettings(S(), doc, normalizeSettings);
  if (!r) {
    const m = t('set.importNothing');
    toast(m);
    return m;
  }
  setSettings(r.record);
  const m = r.skipped > 0 ? t('set.importedSkip', { n: r.accepted, m: r.skipped }) : t('set.imported', { n: r.accepted });
  toast(m);
  hooks.refreshViews?.();
  openSettings('privacy');
  return m;
}

async function importSettingsFile(): Promise<void> {
  const f = await pickFile('application/json,.json');
  if (f) importSettingsText(await f.text());
}

export async function backup(): Promise<void> {
  const file = buildBackup(store(), Date.now());
  await saveBlob(new Blob([JSON.stringify(file)], { type: 'application/json' }), backupFileName(new Date()));
}

/** Restores from a backup file's text; answers whether the page is about to reload. */
export async function restoreText(text: string, size: number): Promise<boolean> {
  const entries = readBackup(text, size);
  if (!entries) {
    toast(t('mt.restoreBad'));
    return false;
  }
  if (!(await confirmAsk(t('mt.restoreAsk'), { danger: true }))) return false;
  if (store().isPrivate) store().setPrivate(false);
  document.querySelectorAll('video').forEach((v) => v.pause());
  const r = restoreBackup(store(), entries);
  if (!r.ok) {
    toast(t('mt.restoreFull'));
    return false;
  }
  toast(t('mt.restored', { n: r.written }));
  setTimeout(() => location.reload(), 1200);
  return true;
}

export async function restore(): Promise<void> {
  const f = await pickFile('application/json,.json');
  if (f) await restoreText(await f.text(), f.size);
}

const HISTORY_PREFIXES = ['qn.resume.', 'qn.rs.', 'qn.pf.', 'qn.thumb.', 'qn.dur.', 'qn.study.'];
const HISTORY_KEYS = [
  'qn.series',
  'qn.outro',
  'qn.recent',
  'qn.dlhist',
  'qn.lastFolder',
  'qn.grab.hist',
  'qn.grab.seen',
  'qn.grab.run',
  'qn.grab.lib',
  'qn.watch',
];

async function clearHistory(): Promise<void> {
  if (!(await confirmAsk(t('set.clearHistoryAsk'), { danger: true }))) return;
  const s = store();
  if (s.isPrivate) s.setPrivate(false);
  for (const k of s.list('qn.')) if (HISTORY_PREFIXES.some((p) => k.startsWith(p)) || HISTORY_KEYS.includes(k)) s.remove(k);
  hooks.clearedHistory?.();
  toast(t('set.cleared'));
  hooks.rerender?.();
}

async function deleteNotes(): Promise<void> {
  if (!(await confirmAsk(t('set.deleteNotesAsk'), { danger: true }))) return;
  for (const k of store().list('qn.notes.')) store().remove(k);
  toast(t('set.cleared'));
}

async function resetAll(): Promise<void> {
  if (!(await confirmAsk(t('set.resetAsk'), { danger: true }))) return;
  setSettings(defaultSettings());
  openSettings('general');
}

function body(): HTMLElement {
  const wrap = el('div', 'set-sections');
  const lang = el('select');
  lang.dataset.field = 'lang';
  for (const l of LANGS) {
    const o = el('option', undefined, LANG_NAMES[l]);
    o.value = l;
    lang.append(o);
  }
  lang.value = currentLang();
  lang.addEventListener('change', () => {
    void setLanguage(lang.value).then(() => openSettings('general'));
  });

  const general = section(
    'general',
    t('set.general'),
    row(t('set.language'), lang),
    choice('theme', t('set.theme'), [
      ['system', t('theme.system')],
      ['dark', t('theme.dark')],
      ['light', t('theme.light')],
    ]),
    ...(desktop() ? [toggle('autoUpdate', t('u.auto'))] : []),
    toggle('history', t('set.history')),
    toggle('minimal', t('mode.minimal')),
    ...(desktop() ? [toggle('clipWatch', t('set.clipWatch'))] : []),
  );
  if (desktop()) {
    const b = button(t('set.defaultApp'), () => {
      native.open_default_apps().catch((e: unknown) => toast(errorText(e)));
    });
    general.append(row('', b, t('set.defaultHelp')));
  }
  const playback = section(
    'playback',
    t('set.playback'),
    toggle('resume', t('set.resume')),
    toggle('autoNext', t('set.autoNext')),
    toggle('perFile', t('pf.setting')),
    ...(desktop() ? [toggle('rightsRemember', t('set.rightsRemember'))] : []),
    toggle('pitch', t('set.pitch')),
    toggle('wheel', t('set.wheel')),
    toggle('holdSpeed', t('set.holdSpeed')),
    toggle('wake', t('set.wake')),
    toggle('autoPause', t('set.autoPause')),
    choice(
      'skipSec',
      t('set.introSkip'),
      [30, 45, 60, 85, 90, 120].map((n) => [String(n), `${n} s`]),
      true,
    ),
    ...(folderAccessAvailable() && subtitleFolderCount() > 0
      ? [
          row(
            t('sub.folderSet', { n: subtitleFolderCount() }),
            button(t('sub.folderForget'), () => void forgetSubtitleFolders().then(() => openSettings('playback'))),
          ),
        ]
      : []),
    row(
      '',
      button(t('set.tipsAgain'), () => {
        store().remove(K.tipsSeen);
        store().remove(K.tipsOff);
        toast(t('set.tipsAgainDone'));
      }),
    ),
    choice(
      'breakRemind',
      t('set.breakRemind'),
      [0, 30, 60, 90, 120].map((n) => [String(n), n ? `${n} min` : t('state.off')]),
      true,
    ),
  );
  const video = section(
    'video',
    t('set.video'),
    choice('maxRes', t('r.title'), [
      ['auto', t('r.auto')],
      ...['1080', '1440', '2160', '4320', '8640'].map((r): [string, string] => [r, `${r}p`]),
    ]),
    choice(
      'tone',
      t('tone.title'),
      ['none', 'vivid', 'warm', 'cool', 'cinema', 'bw', 'sepia'].map((x) => [x, t(`tone.${x}`)]),
    ),
    toggle('ambient', t('tool.ambient')),
    slider('brightness', t('set.brightness'), 30, 200, 1, '%'),
    slider('contrast', t('set.contrast'), 30, 200, 1, '%'),
    slider('saturation', t('set.saturation'), 0, 300, 1, '%'),
    slider('zoom', t('set.zoom'), 50, 300, 5, '%'),
    choice(
      'rotate',
      t('set.rotate'),
      ['0', '90', '180', '270'].map((x) => [x, `${x}°`]),
      true,
    ),
    toggle('flip', t('set.flip')),
    el('h4', 'set-sub', t('fx.videoTitle')),
    toggle('vSharpen', t('fx.sharpen')),
    toggle('vUpscale', t('fx.upscale')),
    toggle('vInvert', t('fx.invert')),
    toggle('vVignette', t('fx.vignette')),
    toggle('vGrain', t('fx.grain')),
    toggle('vNightVision', t('fx.nightVision')),
    slider('vBlur', t('fx.blur'), 0, 20, 1, ' px'),
    slider('vHue', t('fx.hue'), 0, 360, 1, '°'),
    row(
      '',
      button(t('set.resetPicture'), () => {
        resetPicture();
        openSettings('video');
      }),
    ),
  );
  const audio = section(
    'audio',
    t('set.audio'),
    slider('boost', t('set.boost'), 1, 3, 0.1, '×'),
    slider('audioDelay', t('set.audioDelay'), 0, 1000, 10, ' ms'),
    toggle('mono', t('set.mono')),
    toggle('night', t('stats.night')),
    toggle('eqOn', t('eq.title')),
    choice(
      'fxVoice',
      t('fx.voice'),
      [0, 1, 2, 3].map((n) => [String(n), t(`fx.voice.${n}`)]),
      true,
    ),
    choice(
      'fxSpatial',
      t('fx.spatial'),
      ['off', 'virtual', 'cinema', 'dialog'].map((x) => [x, t(`fx.spatial.${x}`)]),
    ),
    choice(
      'fxReverb',
      t('fx.reverb'),
      ['off', 'room', 'hall', 'cathedral', 'stadium'].map((x) => [x, t(`fx.reverb.${x}`)]),
    ),
    toggle('fxNormalize', t('fx.normalize')),
    toggle('skipSilence', t('set.skipSilence')),
    toggle('fxEcho', t('fx.echo')),
    toggle('fxKaraoke', t('fx.karaoke')),
    toggle('fx8d', t('fx.8d')),
    toggle('fxWiden', t('fx.widen')),
    slider('fxBalance', t('set.balance'), -1, 1, 0.1),
    el('h4', 'set-sub', t('eq.title')),
    equaliser(),
  );
  const subtitles = section(
    'subtitles',
    t('set.subtitles'),
    slider('subSize', t('set.subSize'), 50, 250, 5, '%'),
    colour('subColor', t('set.subColor')),
    slider('subBg', t('set.subBg'), 0, 1, 0.05),
    slider('subPos', t('set.subPos'), 0, 60, 1),
    choice(
      'subFont',
      t('set.subFont'),
      ['sans', 'serif', 'rounded', 'mono'].map((x) => [x, t(`subfont.${x}`)]),
    ),
    toggle('subOutline', t('set.subOutline')),
    choice(
      'subFx',
      t('fx.subStyle'),
      ['classic', 'shadow', 'box', 'glow', 'neon', 'cinema', 'minimal'].map((x) => [x, t(`subfx.${x}`)]),
    ),
    toggle('subAnim', t('set.subAnim')),
    toggle('subPause', t('set.subPause')),
    slider('subSpacing', t('set.subSpacing'), 0, 10, 1),
    choice(
      'subEncoding',
      t('sub.encoding'),
      SUB_ENCODINGS.filter((x) => !x.startsWith('utf-16')).map((x) => [x, x === 'auto' ? t('sub.auto') : x]),
    ),
  );
  const actions = el('div', 'set-actions');
  actions.append(
    button(t('set.export'), () => void exportSettings()),
    button(t('set.import'), () => void importSettingsFile()),
    button(t('mt.backup'), () => void backup()),
    button(t('mt.restore'), () => void restore()),
    button(t('set.clearHistory'), () => void clearHistory(), 'danger'),
    button(t('set.deleteNotes'), () => void deleteNotes(), 'danger'),
    button(t('set.reset'), () => void resetAll(), 'danger'),
  );
  const privacy = section(
    'privacy',
    t('set.privacy'),
    toggle('diag', t('set.diag')),
    actions,
    el('p', 'set-help', t('set.backupHelp')),
    pageLinks(),
  );
  const about = section(
    'about',
    t('set.about'),
    el('p', 'set-version', `Orvellascope ${VERSION}`),
    button(t('u.whatsNew'), () => void inform(`Orvellascope ${VERSION}`)),
  );
  wrap.append(general, playback, video, audio, subtitles, privacy, about);
  return wrap;
}

function ensureDialog(): HTMLDialogElement {
  let dlg = document.getElementById('setDlg') as HTMLDialogElement | null;
  if (dlg) return dlg;
  dlg = el('dialog', 'set-dialog');
  dlg.id = 'setDlg';
  dlg.addEventListener('keydown', (ev) => ev.stopPropagation());
  dlg.addEventListener('keyup', (ev) => ev.stopPropagation());
  document.body.append(dlg);
  return dlg;
}

function markNav(dlg: HTMLElement, id: string): void {
  dlg.querySelectorAll<HTMLElement>('.set-nav button').forEach((b) => b.classList.toggle('on', b.dataset.section === id));
}

/** Builds the dialog anew, opens it and shows a section. */
export function openSettings(sectionName: string = 'general'): void {
  const target: Section = (SECTIONS as readonly string[]).includes(sectionName)
    ? (sectionName as Section)
    : (ALIASES[sectionName] ?? 'general');
  const dlg = ensureDialog();
  dlg.replaceChildren();
  const head = el('header', 'set-head');
  const close = button('✕', () => dlg.close(), 'set-close');
  close.setAttribute('aria-label', t('quick.close'));
  head.append(el('h2', undefined, t('set.title')), close);
  const nav = el('nav', 'set-nav');
  const sections = body();
  for (const id of SECTIONS) {
    const b = button(t(`set.${id}`), () => {
      suppressUntil = performance.now() + 900;
      markNav(dlg, id);
      sections.querySelector(`#set-${id}`)?.scrollIntoView({ behavior: 'smooth', block: 'start' });
    });
    b.dataset.section = id;
    nav.append(b);
  }
  const main = el('div', 'set-main');
  main.append(nav, sections);
  dlg.append(head, main);
  if (!dlg.open) {
    try {
      dlg.showModal();
    } catch {
      dlg.setAttribute('open', '');
    }
  }
  if (typeof IntersectionObserver === 'function') {
    const io = new IntersectionObserver(
      (entries) => {
        if (performance.now() < suppressUntil) return;
        const seen = entries.filter((e) => e.isIntersecting).map((e) => (e.target as HTMLElement).dataset.section!);
        if (seen.length) markNav(dlg, seen[0]!);
      },
      { root: sections, rootMargin: '0px 0px -65% 0px' },
    );
    sections.querySelectorAll('.set-section').forEach((s) => io.observe(s));
    dlg.addEventListener('close', () => io.disconnect(), { once: true });
  }
  markNav(dlg, target);
  setTimeout(() => sections.querySelector(`#set-${target}`)?.scrollIntoView({ block: 'start' }), 30);
}
