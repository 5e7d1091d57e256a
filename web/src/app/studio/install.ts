// The studio on the page: its dialog (W and the studio entries), the
// countdown, the recording bar, the live camera bubble and character over
// the player, the pen (D) and the screen-recording preset.
import './studio.css';
import { hooks } from '../core/hooks';
import { build, isPhone } from '../core/platform';
import { native } from '../bridge/native';
import { LK, watchStats } from '../library/state';
import { store } from '../core/store';
import { owners } from '../controls/owners';
import { t } from '../i18n/i18n';
import { osd } from '../ui/osd';
import { toast } from '../ui/toast';
import { playback } from '../playback/index';
import { audioTap, currentFilter } from '../fx/index';
import { FilterPainter } from '../fx/filter-paint';
import { filterCss } from '../fx/picture-model';
import { Recorder, mediaRecorderWorks } from '../recorder/index';
import { recordingSink } from '../capture/install';
import { captureBase } from '../capture/logic';
import { activeCues, htmlToSrtText } from '../subs/cues';
import { subtitleState } from '../subs/player';
import { CAPTION_MAX, CHARS_KEY, LOGO_KEY, STUDIO_KEY, type StudioOptions, mergeOptions, characterCorner } from './geometry';
import { PenLayer, shownRect } from './pen';
import { StudioRecorder } from './recorder';
import { tree as el } from '../ui/dom';

const video = (): HTMLVideoElement | null => playback()?.element ?? (document.getElementById('video') as HTMLVideoElement | null);
const hasMedia = (): boolean => !!playback()?.current;

export function loadOptions(): StudioOptions {
  return mergeOptions(store().get<unknown>(STUDIO_KEY, null));
}
function saveOptions(o: StudioOptions): void {
  store().set(STUDIO_KEY, o);
}

// ---- pictures: the character (1 or 2 images) and the logo ---------------------------------------

let charUrls: string[] = (() => {
  const v = store().get<unknown>(CHARS_KEY, []);
  return Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string' && x.startsWith('data:image/')).slice(0, 2) : [];
})();
let logoUrl: string | null = (() => {
  const v = store().get<unknown>(LOGO_KEY, null);
  return typeof v === 'string' && v.startsWith('data:image/') ? v : null;
})();
const images = new Map<string, HTMLImageElement>();
function image(url: string): HTMLImageElement {
  let i = images.get(url);
  if (!i) {
    i = new Image();
    i.src = url;
    images.set(url, i);
  }
  return i;
}

function pick(accept: string, multiple: boolean): Promise<File[]> {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = accept;
    input.multiple = multiple;
    input.addEventListener('change', () => resolve([...(input.files ?? [])]));
    input.addEventListener('cancel', () => resolve([]));
    input.click();
  });
}
const asDataUrl = (f: File): Promise<string> =>
  new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(String(r.result));
    r.onerror = () => reject(r.error);
    r.readAsDataURL(f);
  });

async function chooseChars(): Promise<boolean> {
  const files = (await pick('image/png,image/webp,image/gif,image/jpeg,image/svg+xml', true)).slice(0, 2);
  if (!files.length) return false;
  charUrls = await Promise.all(files.map(asDataUrl));
  if (!store().setRaw(CHARS_KEY, JSON.stringify(charUrls))) toast(t('studio.charTooBig'));
  return true;
}
async function chooseLogo(): Promise<boolean> {
  const f = (await pick('image/png,image/webp,image/svg+xml,image/jpeg', false))[0];
  if (!f) return false;
  logoUrl = await asDataUrl(f);
  if (!store().setRaw(LOGO_KEY, JSON.stringify(logoUrl))) toast(t('studio.charTooBig'));
  return true;
}

// ---- the recorder and its host ----------------------------------------------------------------------

let baseOverride: string | null = null;
let painter: FilterPainter | null = null;
let painterCanvas: HTMLCanvasElement | null = null;
let pen: PenLayer | null = null;

function subtitleLines(): string[] {
  const s = subtitleState();
  if (!s.shown) return [];
  const at = (playback()?.currentTime() ?? 0) - s.delay;
  const out: string[] = [];
  for (const list of [s.primary, s.secondary]) for (const c of activeCues(list, at)) out.push(...htmlToSrtText(c.html).split('\n'));
  return out.filter((x) => x.trim());
}

export const studio = new StudioRecorder({
  video,
  hasMedia,
  now: () => playback()?.currentTime() ?? 0,
  duration: () => playback()?.duration() ?? 0,
  range: () => hooks.abRange?.() ?? null,
  seekTo: async (s) => {
    await playback()?.seek(s);
  },
  subtitleLines,
  filtered: (v) => {
    const steps = currentFilter();
    if (!steps.length || !filterCss(steps)) return null;
    painterCanvas ??= document.createElement('canvas');
    if (painterCanvas.width !== v.videoWidth || painterCanvas.height !== v.videoHeight) {
      painterCanvas.width = v.videoWidth;
      painterCanvas.height = v.videoHeight;
      painter = null;
    }
    painter ??= new FilterPainter(painterCanvas);
    painter.draw(v, steps);
    return painterCanvas;
  },
  audioTap: () => audioTap(),
  recorder: (src, onChunk) => new Recorder(src, onChunk),
  prepare: () => mediaRecorderWorks(),
  sink: (name) => recordingSink(name),
  baseName: () => baseOverride ?? (playback()?.current ? captureBase(playback()!.current!.name) : 'Orvellascope'),
  onState: (rec, elapsed, paused) => showBar(rec, elapsed, paused),
  message: (k) => toast(t(k)),
  chars: () => charUrls.map(image),
  logo: () => (logoUrl ? image(logoUrl) : null),
  onCountdown: (n) => showCountdown(n),
  onLevel: () => {},
  strokes: () => pen?.strokes ?? [],
  started: () => {
    const s = watchStats();
    store().set(LK.watch, { ...s, recs: s.recs + 1 });
  },
});

// ---- countdown, recording bar and the live user over the player ---------------------------------------

function byId<T extends HTMLElement>(id: string): T | null {
  return document.getElementById(id) as T | null;
}

function showCountdown(n: number | null): void {
  let el = byId('studioCount');
  if (!el) {
    el = document.createElement('div');
    el.id = 'studioCount';
    el.setAttribute('aria-live', 'assertive');
    document.body.appendChild(el);
  }
  el.hidden = n === null;
  el.textContent = n === null ? '' : String(n);
  if (n !== null) {
    el.classList.remove('tick');
    void el.offsetWidth;
    el.classList.add('tick');
  }
}

const clockText = (s: number): string => {
  const x = Math.floor(s);
  const m = Math.floor(x / 60);
  return `${String(m).padStart(2, '0')}:${String(x % 60).padStart(2, '0')}`;
};

function barEl(): HTMLElement {
  let bar = byId('studioBar');
  if (bar) return bar;
  bar = document.createElement('div');
  bar.id = 'studioBar';
  bar.hidden = true;
  const dot = document.createElement('span');
  dot.className = 'rec-dot';
  const time = document.createElement('span');
  time.className = 'rec-time';
  const pause = document.createElement('button');
  pause.type = 'button';
  pause.className = 'rec-pause';
  pause.addEventListener('click', () => studio.togglePause());
  const stop = document.createElement('button');
  stop.type = 'button';
  stop.className = 'rec-stop';
  stop.addEventListener('click', () => void studio.stop());
  const penTools = document.createElement('span');
  penTools.className = 'pen-tools';
  for (const c of ['#ff3b6b', '#ffd166', '#22d3ee', '#ffffff']) {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'pen-colour';
    b.style.background = c;
    b.dataset.colour = c;
    b.addEventListener('click', () => {
      if (!pen) return;
      pen.color = c;
      setPen(true);
    });
    penTools.appendChild(b);
  }
  const undo = document.createElement('button');
  undo.type = 'button';
  undo.className = 'pen-undo';
  undo.textContent = '↶';
  undo.addEventListener('click', () => pen?.undo());
  const clear = document.createElement('button');
  clear.type = 'button';
  clear.className = 'pen-clear';
  clear.textContent = '⌫';
  clear.addEventListener('click', () => pen?.clear());
  penTools.append(undo, clear);
  bar.append(dot, time, pause, stop, penTools);
  document.body.appendChild(bar);
  return bar;
}

function showBar(recording: boolean, elapsed: number, paused: boolean): void {
  const bar = barEl();
  const show = recording || !!pen?.on;
  bar.hidden = !show;
  bar.classList.toggle('recording', recording);
  bar.classList.toggle('paused', paused);
  byId('app')?.classList.toggle('recording', recording);
  const time = bar.querySelector<HTMLElement>('.rec-time')!;
  time.textContent = recording ? clockText(elapsed) : '';
  const pause = bar.querySelector<HTMLButtonElement>('.rec-pause')!;
  pause.hidden = !recording;
  pause.textContent = paused ? '▶' : '❚❚';
  pause.title = t('studio.pause');
  const stop = bar.querySelector<HTMLButtonElement>('.rec-stop')!;
  stop.hidden = !recording;
  stop.textContent = `■ ${t('studio.stop')}`;
  bar.querySelector<HTMLElement>('.rec-dot')!.hidden = !recording;
  bar.querySelector<HTMLButtonElement>('.pen-undo')!.title = t('studio.undo');
  bar.querySelector<HTMLButtonElement>('.pen-clear')!.title = t('studio.clear');
  if (!recording && wasRecording) {
    // The recording ended: the live user goes, the camera stops, the drawings go.
    hideLive();
    studio.stopCam();
    pen?.clear();
    setPen(false, true);
    bar.hidden = true;
  }
  wasRecording = recording;
}
let wasRecording = false;

function hideLive(): void {
  byId('studioLive')?.remove();
}

function showLive(o: StudioOptions): void {
  hideLive();
  const stage = byId('stage');
  if (!stage) return;
  const box = document.createElement('div');
  box.id = 'studioLive';
  const wantCam = o.cam && o.avatar !== 'char';
  const chars = o.cam && o.avatar !== 'cam' ? charUrls : [];
  const vmin = Math.min(stage.clientWidth, stage.clientHeight) / 100;
  if (chars.length) {
    const c = characterCorner(o.corner, o.avatar === 'both');
    const img = document.createElement('img');
    img.className = `live-char c-${c}`;
    img.src = chars[0]!;
    img.alt = '';
    img.style.width = img.style.height = `${o.camSize * 1.2 * vmin}px`;
    box.appendChild(img);
  }
  if (wantCam) {
    const v = document.createElement('video');
    v.className = `live-cam c-${o.corner} ${o.camShape}`;
    v.muted = true;
    v.playsInline = true;
    v.style.height = `${o.camSize * vmin}px`;
    v.style.width = o.camShape === 'circle' ? v.style.height : `${((o.camSize * 16) / 9) * vmin}px`;
    box.appendChild(v);
  }
  stage.appendChild(box);
}

// ---- pen ------------------------------------------------------------------------------------------

function penLayer(): PenLayer | null {
  if (pen) return pen;
  const stage = byId('stage');
  if (!stage) return null;
  pen = new PenLayer(stage, () => {
    const v = video();
    return v && v.videoWidth && loadOptions().source === 'player'
      ? shownRect(v, stage)
      : { x: 0, y: 0, w: stage.clientWidth, h: stage.clientHeight };
  });
  return pen;
}

/** The strokes drawn with the player's pen (a room carries them onto its board). */
export function playerPenStrokes(): readonly { pts: [number, number][]; color: string }[] {
  return pen?.strokes ?? [];
}

function setPen(on: boolean, quiet = false): void {
  const p = penLayer();
  if (!p) return;
  if (p.on === on) return;
  p.setOn(on);
  if (!quiet) osd(t(on ? 'studio.penOn' : 'studio.penOff'));
  const bar = barEl();
  bar.hidden = !(studio.active || on);
  bar.classList.toggle('pen', on);
}

// ---- the dialog -----------------------------------------------------------------------------------

type Choice<T> = { value: T; label: string };

export interface DialogParts {
  dialog: HTMLDialogElement;
  preview: HTMLVideoElement;
}

let dlg: HTMLDialogElement | null = null;

/** Opens the studio dialog (or stops a running recording). */
export function openStudio(): void {
  if (studio.active || studio.starting) {
    void studio.stop();
    return;
  }
  if (!studio.supported()) {
    toast(t('studio.unsupported'));
    return;
  }
  dlg?.remove();
  let o = loadOptions();
  const item = hasMedia();
  const d = el('dialog', { id: 'dlgStudio', class: 'studio', 'aria-labelledby': 'studioTitle' });
  const preview = el('video', { class: 'studio-cam', muted: '', playsinline: '' });
  preview.muted = true;
  const previewChar = el('img', { class: 'studio-char', alt: '' });
  const stageBox = el('div', { class: 'studio-preview' }, preview, previewChar);
  const body = el('div', { class: 'studio-rows' });
  const set = (patch: Partial<StudioOptions>): void => {
    o = { ...o, ...patch };
    saveOptions(o);
    paint();
  };
  const refreshPreview = (): void => {
    void studio.preview(preview, o).then(() => paint());
  };
  const row = (key: string, control: Node, help?: string): HTMLElement =>
    el(
      'div',
      { class: 'studio-row', 'data-row': key },
      el('div', { class: 'studio-label' }, t(key), ...(help ? [el('small', {}, t(help))] : [])),
      control,
    );
  const toggle = (field: keyof StudioOptions, after?: (on: boolean) => void): HTMLButtonElement => {
    const b = el('button', { type: 'button', class: 'studio-switch', role: 'switch', 'data-field': field });
    b.addEventListener('click', () => {
      const on = !o[field];
      set({ [field]: on } as Partial<StudioOptions>);
      after?.(on);
    });
    return b;
  };
  const seg = <T extends string | number>(field: keyof StudioOptions, choices: Choice<T>[], after?: (v: T) => void): HTMLElement => {
    const box = el('div', { class: 'studio-seg', role: 'group', 'data-field': field });
    for (const c of choices) {
      const b = el('button', { type: 'button', 'data-value': String(c.value) }, c.label);
      b.addEventListener('click', () => {
        set({ [field]: c.value } as Partial<StudioOptions>);
        after?.(c.value);
      });
      box.appendChild(b);
    }
    return box;
  };
  const sources: Choice<StudioOptions['source']>[] = [{ value: 'player', label: t('studio.srcPlayer') }];
  if (studio.canCaptureScreen()) sources.push({ value: 'screen', label: t('studio.srcScreen') });
  body.append(row('studio.source', seg('source', sources)));
  body.append(
    row(
      'studio.cam',
      toggle('cam', () => refreshPreview()),
    ),
  );
  body.append(
    row(
      'studio.avatar',
      seg(
        'avatar',
        [
          { value: 'cam', label: t('studio.avCam') },
          { value: 'char', label: t('studio.avChar') },
          { value: 'both', label: t('studio.avBoth') },
        ],
        (v) => {
          if (v !== 'cam' && !charUrls.length) void chooseChars().then(() => paint());
          refreshPreview();
        },
      ),
    ),
  );
  const charBtn = el('button', { type: 'button', class: 'studio-upload' });
  charBtn.addEventListener('click', () => void chooseChars().then(() => paint()));
  body.append(row('studio.charPick', charBtn, 'studio.charHelp'));
  body.append(
    row(
      'studio.mic',
      toggle('mic', () => refreshPreview()),
    ),
  );
  body.append(row('studio.videoAudio', toggle('videoAudio'), 'studio.videoAudioHelp'));
  if (item) {
    body.append(row('studio.burnSubs', toggle('burnSubs')));
    body.append(row('studio.filters', toggle('filters')));
  }
  body.append(row('studio.green', toggle('greenScreen'), 'studio.greenHelp'));
  body.append(
    row(
      'studio.layout',
      seg('layout', [
        { value: 'overlay', label: t('studio.layoutOverlay') },
        { value: 'side', label: t('studio.layoutSide') },
      ]),
    ),
  );
  body.append(
    row(
      'studio.corner',
      seg('corner', [
        { value: 'br', label: '↘' },
        { value: 'bl', label: '↙' },
        { value: 'tr', label: '↗' },
        { value: 'tl', label: '↖' },
      ]),
    ),
  );
  body.append(
    row(
      'studio.shape',
      seg('camShape', [
        { value: 'circle', label: t('studio.circle') },
        { value: 'rounded', label: t('studio.rounded') },
      ]),
    ),
  );
  body.append(
    row(
      'studio.size',
      seg('camSize', [
        { value: 16, label: 'S' },
        { value: 24, label: 'M' },
        { value: 32, label: 'L' },
        { value: 42, label: 'XL' },
      ]),
    ),
  );
  body.append(
    row(
      'studio.quality',
      seg(
        'height',
        [1080, 720, 480, 360].map((h) => ({ value: h, label: `${h}p` })),
      ),
    ),
  );
  body.append(
    row(
      'studio.format',
      seg('format', [
        { value: 'webm', label: 'WebM (VP9)' },
        { value: 'mp4', label: 'MP4' },
      ]),
    ),
  );
  const caption = el('input', { type: 'text', class: 'studio-caption', maxlength: String(CAPTION_MAX), autocomplete: 'off' });
  caption.value = o.caption;
  caption.addEventListener('input', () => {
    o = { ...o, caption: caption.value.slice(0, CAPTION_MAX) };
    saveOptions(o);
  });
  caption.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') e.preventDefault();
    e.stopPropagation();
  });
  body.append(row('studio.caption', caption));
  const logoBtn = el('button', { type: 'button', class: 'studio-upload' });
  logoBtn.addEventListener('click', () => void chooseLogo().then(() => paint()));
  body.append(
    row(
      'studio.watermark',
      el(
        'div',
        { class: 'studio-pair' },
        toggle('watermark', (on) => {
          if (on && !logoUrl) void chooseLogo().then(() => paint());
        }),
        logoBtn,
      ),
    ),
  );
  body.append(row('studio.countdown', toggle('countdown')));
  if (item) {
    const ranges: Choice<StudioOptions['range']>[] = [
      { value: 'here', label: t('studio.rangeHere') },
      { value: 'all', label: t('studio.rangeAll') },
    ];
    if (hooks.abRange?.()) ranges.push({ value: 'ab', label: t('studio.rangeAb') });
    body.append(row('studio.range', seg('range', ranges)));
  }
  const go = el('button', { type: 'button', class: 'primary studio-go' }, `● ${t('studio.start')}`);
  const cancel = el('button', { type: 'button', class: 'studio-cancel' }, t('dl.cancel'));
  const notes = el(
    'div',
    { class: 'studio-notes' },
    el('p', {}, t(item ? 'studio.hint' : 'studio.hintCamOnly')),
    el('p', {}, t('studio.screenHint')),
    el('p', { class: 'studio-privacy' }, `🔒 ${t('studio.privacy')}`),
  );
  d.append(
    el('header', { class: 'studio-head' }, el('h2', { id: 'studioTitle' }, `🎙 ${t('help.studio')}`)),
    el('div', { class: 'studio-main' }, el('div', { class: 'studio-side' }, stageBox, notes), body),
    el('footer', { class: 'dlg-actions' }, cancel, go),
  );
  function paint(): void {
    for (const b of d.querySelectorAll<HTMLButtonElement>('.studio-switch')) {
      const on = !!o[b.dataset.field as keyof StudioOptions];
      b.setAttribute('aria-checked', String(on));
    }
    for (const g of d.querySelectorAll<HTMLElement>('.studio-seg')) {
      const v = String(o[g.dataset.field as keyof StudioOptions]);
      for (const b of g.querySelectorAll<HTMLButtonElement>('button')) b.setAttribute('aria-pressed', String(b.dataset.value === v));
    }
    charBtn.textContent = charUrls.length ? `✓ ${charUrls.length}` : t('studio.upload');
    logoBtn.textContent = logoUrl ? '✓' : t('studio.upload');
    const showChar = o.cam && o.avatar !== 'cam' && charUrls.length > 0;
    previewChar.hidden = !showChar;
    if (showChar) previewChar.src = charUrls[0]!;
    const showCam = o.cam && o.avatar !== 'char';
    preview.hidden = !showCam || !preview.srcObject;
    preview.className = `studio-cam c-${o.corner} ${o.camShape} s${o.camSize}`;
    previewChar.className = `studio-char c-${characterCorner(o.corner, o.avatar === 'both')} s${o.camSize}`;
    stageBox.classList.toggle('side', o.layout === 'side');
    d.querySelector<HTMLElement>('[data-row="studio.charPick"]')!.hidden = !(o.cam && o.avatar !== 'cam');
  }
  let going = false;
  go.addEventListener('click', () => {
    going = true;
    d.close();
  });
  cancel.addEventListener('click', () => d.close());
  d.addEventListener('close', () => {
    d.remove();
    dlg = null;
    if (!going) {
      studio.stopCam();
      return;
    }
    const opts = loadOptions();
    if (opts.source === 'player' && hasMedia() && opts.layout === 'overlay' && opts.cam) showLive(opts);
    void studio.start(opts).then((ok) => {
      if (!ok) {
        hideLive();
        return;
      }
      const live = byId<HTMLVideoElement>('studioLive')?.querySelector('video');
      if (live) studio.attach(live);
    });
  });
  d.addEventListener('keydown', (e) => e.stopPropagation());
  document.body.appendChild(d);
  dlg = d;
  paint();
  d.showModal();
  // Already allowed: the preview starts without asking.
  void (async () => {
    try {
      const q = (name: string) => navigator.permissions?.query({ name } as unknown as PermissionDescriptor);
      const [cam, mic] = await Promise.all([q('camera'), q('microphone')]);
      const camOk = !(o.cam && o.avatar !== 'char') || cam?.state === 'granted';
      const micOk = !o.mic || mic?.state === 'granted';
      if (camOk && micOk && ((o.cam && o.avatar !== 'char') || o.mic)) refreshPreview();
    } catch {
      /* no permission query here */
    }
  })();
}

/** "Screen recording": the studio with the screen preset, the user's options back afterwards. */
export function screenRecording(): void {
  if (studio.active || studio.starting || !studio.supported()) {
    openStudio();
    return;
  }
  if (!studio.canCaptureScreen()) {
    toast(t('studio.unsupported'));
    return;
  }
  const saved = store().getRaw(STUDIO_KEY);
  const o = loadOptions();
  saveOptions({ ...o, source: 'screen', cam: false, mic: true, videoAudio: true, layout: 'overlay', countdown: true });
  baseOverride = 'Orvellascope_screen';
  openStudio();
  const timer = setInterval(() => {
    if (dlg || studio.active || studio.starting) return;
    clearInterval(timer);
    if (saved === null) store().remove(STUDIO_KEY);
    else store().setRaw(STUDIO_KEY, saved);
    baseOverride = null;
  }, 1000);
}

export function installStudio(): void {
  if (isPhone()) return;
  // In the desktop build the web view shares a window or the screen through the desktop's portal:
  // without it (a bare X server) screen recording is not offered.
  if (build() === 'desktop')
    native.screen_capture_available().then(
      (yes) => (studio.screenShare = yes),
      () => (studio.screenShare = false),
    );
  Object.assign(owners, {
    studio: () => openStudio(),
    studioRecording: () => studio.active || studio.starting,
    penToggle: () => setPen(!(pen?.on ?? false)),
    penOn: () => !!pen?.on,
    screenRecording: () => screenRecording(),
  });
  const prev = hooks.recording;
  hooks.recording = () => studio.active || !!prev?.();
  // Inspection beside the page's other tools (`__qn`).
  const prevWire = hooks.wireVideo;
  hooks.wireVideo = (v: HTMLVideoElement) => {
    prevWire?.(v);
    const qn = (globalThis as unknown as { __qn?: Record<string, unknown> }).__qn;
    if (qn && typeof qn === 'object') qn.studio = { studio, open: openStudio, screenRecording, loadOptions, setPen, pen: () => pen };
  };
}
