// Sound and picture of the playing item: the page's one sound chain, the
// picture settings and the item's overrides, the ambient light, the GPU
// upscaler and the visualiser. Other features call the functions of `fx`
// (keys, menus, the quick settings, the recorder).
import { S, onSettings, setSettings } from '../core/app';
import type { SettingsRecord } from '../core/settings';
import { t } from '../i18n/i18n';
import { osd } from '../ui/osd';
import { toast } from '../ui/toast';
import type { PlayItem } from '../play/item';
import { EQ_PRESETS, presetOf, startPreset, type SoundSettings } from './audio-model';
import { AudioChain } from './chain';
import { AmbientLight } from './ambient';
import { GpuUpscaler, type UpscaleFail } from './upscaler';
import { AudioVisualizer } from './visualiser';
import { paintPicture, type PictureOverrides, type PictureState } from './picture';
import { applyColour, colourSteps, filterSteps, nextRotation, worthUpscaling, type Aspect } from './picture-model';
import { FilterPainter } from './filter-paint';

export interface FxHost {
  video(): HTMLVideoElement | null;
  item(): PlayItem | null;
  /** The in-page decoder plays the item (no upscaling, no processing of the element). */
  engine(): boolean;
  /** The cinema-screen mode of the window. */
  imax(): boolean;
  /** Minimal mode or the video wall: no ambient light. */
  ambientBlocked(): boolean;
}

const defaultHost: FxHost = {
  video: () => document.getElementById('video') as HTMLVideoElement | null,
  item: () => null,
  engine: () => false,
  imax: () => false,
  ambientBlocked: () => false,
};

let host: FxHost = defaultHost;
let overrides: PictureOverrides = {};
let upscaleToastShown = false;
let suggestTimer: ReturnType<typeof setTimeout> | null = null;
let suggestion: { cancel(): void } | null = null;

function stage(): HTMLElement | null {
  return document.getElementById('stage');
}

function isAudioOnly(): boolean {
  const it = host.item();
  if (!it) return false;
  if (it.music || (it.probe as { audio?: unknown } | undefined)?.audio === true) return true;
  const v = host.video();
  return !!v && v.readyState >= 1 && v.videoWidth === 0 && v.videoHeight === 0;
}

function soundSettings(): SoundSettings {
  return S() as unknown as SoundSettings;
}

export const chain = new AudioChain({
  video: () => host.video(),
  item: () => host.item(),
  audioOnly: isAudioOnly,
  settings: soundSettings,
  unavailable: () => osd(t('fx.unavailable')),
  changed: () => {
    visualiser.update();
    updateArt();
  },
});

const visualiser = new AudioVisualizer(
  () => chain.analyser,
  () => {
    const v = host.video();
    return isAudioOnly() && !!v && !v.paused && !document.hidden;
  },
);

/** The audio-art element: a cover with the item's name for audio-only and music items. */
const art = (() => {
  const el = document.createElement('div');
  el.className = 'fx-audio-art';
  el.hidden = true;
  el.setAttribute('aria-hidden', 'true');
  el.innerHTML =
    '<div class="fx-art-cover"><svg viewBox="0 0 24 24" width="64" height="64"><path fill="currentColor" d="M12 3v10.55A4 4 0 1 0 14 17V7h4V3z"/></svg></div><p class="fx-art-name"></p>';
  return el;
})();

function updateArt(): void {
  const on = isAudioOnly();
  art.hidden = !on;
  const name = art.querySelector('.fx-art-name');
  if (name) name.textContent = on ? (host.item()?.name ?? '') : '';
}

const ambient = new AmbientLight({
  video: () => host.video(),
  wanted: () => {
    const v = host.video();
    return S().ambient && !!host.item() && !!v && !v.paused && !document.hidden && !isAudioOnly() && !host.ambientBlocked();
  },
});

export const upscaler = new GpuUpscaler(() => host.video());
upscaler.onFail = (reason: UpscaleFail) => {
  setSettings({ vUpscale: false });
  toast(t(reason === 'tainted' ? 'up.blocked' : 'up.nogl'));
};

function upscaleWanted(): boolean {
  return S().vUpscale && !!host.item() && !host.engine() && !isAudioOnly();
}

function syncUpscaler(): void {
  const want = upscaleWanted();
  if (want && !upscaler.active) upscaler.set(true);
  else if (!want && upscaler.active) upscaler.stop();
  else if (want) upscaler.sync();
}

function pictureState(s: SettingsRecord): PictureState {
  return s as unknown as PictureState;
}

/** Recomputes the video's filter, fit, size and transform, then syncs the upscaler. */
export function applyPicture(): void {
  const v = host.video();
  const st = stage();
  if (!v || !st) return;
  paintPicture(v, st, pictureState(S()), overrides, host.imax());
  syncUpscaler();
}

/** Changes picture settings (brightness, tone, effects, aspect…); the picture follows at once. */
export function setPicture(patch: Partial<Pick<SettingsRecord, keyof PictureState | 'vUpscale' | 'ambient'>>): void {
  setSettings(patch as Partial<SettingsRecord>);
}

/** The picture's current filter steps (the recorder draws with these). */
export function currentFilter(): ReturnType<typeof filterSteps> {
  return filterSteps(pictureState(S()));
}

// ---- sound controls ------------------------------------------------------------

export function setSound(patch: Partial<Pick<SettingsRecord, keyof SoundSettings>>): void {
  setSettings(patch as Partial<SettingsRecord>);
}

/** Chooses an equaliser preset (and turns the equaliser on). */
export function setEqPreset(name: string): boolean {
  const g = EQ_PRESETS[name];
  if (!g) return false;
  setSettings({ eq: [...g], eqPreset: name, eqOn: true });
  return true;
}

/** Sets one band by hand (dB, -12..12); the preset becomes custom unless the bands match one. */
export function setEqBand(i: number, db: number): void {
  const eq = [...S().eq];
  if (i < 0 || i >= eq.length || !Number.isFinite(db)) return;
  eq[i] = Math.max(-12, Math.min(12, Math.round(db)));
  setSettings({ eq, eqPreset: presetOf(eq), eqOn: true });
}

export function toggleEq(on = !S().eqOn): void {
  setSettings({ eqOn: on });
}

export function toggleNight(on = !S().night): boolean {
  setSettings({ night: on });
  osd(`${t('fx.night')}: ${t(on ? 'x.on' : 'x.off')}`);
  return on;
}

export function toggleMono(on = !S().mono): boolean {
  setSettings({ mono: on });
  osd(`${t('fx.mono')}: ${t(on ? 'x.on' : 'x.off')}`);
  return on;
}

/** The processed sound for another feature (the recorder); null when the item's sound may not be processed. */
export function audioTap(): { ctx: AudioContext; node: AudioNode } | null {
  return chain.tap();
}

/** Lowers the sound for a dubbed line; false when no sound chain is attached (the caller uses the volume). */
export function duckSound(on: boolean): boolean {
  if (!chain.attached || !chain.graph) return false;
  chain.graph.duck(on, S().boost);
  return true;
}

/** The analyser at the chain's end (the silence skipper and the sleep fade read it). */
export function analyser(): AnalyserNode | null {
  return chain.analyser;
}

// ---- picture controls ------------------------------------------------------------

/** Rotates the item by a quarter turn; answers the new angle. */
export function rotate(): number {
  const r = nextRotation(overrides.rotate ?? S().rotate);
  overrides.rotate = r;
  applyPicture();
  osd(t('osd.rotate', { n: r }));
  return r;
}

export function toggleMirror(): boolean {
  const on = !(overrides.flip ?? S().flip);
  overrides.flip = on;
  applyPicture();
  osd(`${t('set.flip')}: ${t(on ? 'x.on' : 'x.off')}`);
  return on;
}

/** Where the item's own aspect and zoom are remembered (the per-file memory sets it). */
let pictureSink: ((patch: { aspect?: Aspect | null; zoom?: number | null }) => void) | null = null;
export function setPictureSink(fn: typeof pictureSink): void {
  pictureSink = fn;
}

/** Sets the item's aspect (the setting stays). */
export function setAspect(a: Aspect): void {
  overrides.aspect = a;
  pictureSink?.({ aspect: a === S().aspect ? null : a });
  applyPicture();
}

/** Sets the item's zoom in percent (50-300). */
export function setZoom(z: number): void {
  overrides.zoom = Math.max(50, Math.min(300, Math.round(z)));
  pictureSink?.({ zoom: overrides.zoom === S().zoom ? null : overrides.zoom });
  applyPicture();
}

/** The item's overrides (per-file memory reads and restores aspect and zoom). */
export function pictureOverrides(): PictureOverrides {
  return { ...overrides };
}

/** Sets the item's overrides; a key given as undefined is removed (the setting applies again). */
export function setPictureOverrides(o: PictureOverrides): void {
  const next: Record<string, unknown> = { ...overrides, ...o };
  for (const k of Object.keys(next)) if (next[k] === undefined) delete next[k];
  overrides = next as PictureOverrides;
  applyPicture();
}

/** The item's remembered aspect and zoom (absent: the settings'). */
export function setItemPicture(p: { aspect?: Aspect; zoom?: number }): void {
  if (p.aspect) overrides.aspect = p.aspect;
  else delete overrides.aspect;
  if (p.zoom !== undefined) overrides.zoom = p.zoom;
  else delete overrides.zoom;
  applyPicture();
}

/** Rotation or mirror changed in the settings dialog: the item's own choice gives way. */
export function clearRotationOverride(): void {
  delete overrides.rotate;
  delete overrides.flip;
  applyPicture();
}

/** "Reset picture". */
export function resetPicture(): void {
  delete overrides.rotate;
  delete overrides.flip;
  setSettings({
    brightness: 100,
    contrast: 100,
    saturation: 100,
    zoom: 100,
    rotate: 0,
    flip: false,
    aspect: 'fit',
    vSharpen: false,
    vInvert: false,
    vVignette: false,
    vGrain: false,
    vNightVision: false,
    vUpscale: false,
    vBlur: 0,
    vHue: 0,
    tone: 'none',
  });
}

export function setUpscale(on: boolean): void {
  suggestion?.cancel();
  suggestion = null;
  setSettings({ vUpscale: on });
}

// ---- item life ------------------------------------------------------------------------

function itemStarted(): void {
  overrides = {};
  updateArt();
  ambient.clear();
  if (suggestTimer) clearTimeout(suggestTimer);
  suggestTimer = null;
  chain.apply();
  applyPicture();
}

function metadataArrived(): void {
  chain.apply();
  applyPicture();
  visualiser.update();
  updateArt();
  const v = host.video();
  if (!v || upscaleToastShown || S().vUpscale || host.engine() || !v.videoHeight) return;
  if (suggestTimer) clearTimeout(suggestTimer);
  suggestTimer = setTimeout(() => {
    suggestTimer = null;
    const ratio = window.devicePixelRatio || 1;
    if (upscaleToastShown || S().vUpscale || host.engine() || v.ended || v !== host.video()) return;
    if (!worthUpscaling(v.videoWidth, v.videoHeight, v.clientWidth, v.clientHeight, ratio) || v.videoHeight > 720) return;
    upscaleToastShown = true;
    let live = true;
    suggestion = { cancel: () => (live = false) };
    toast(t('up.suggest', { h: v.videoHeight }), t('up.turnOn'), () => {
      if (!live) return;
      setUpscale(true);
      osd(t('up.on'));
    });
  }, 4000);
}

const elementEvents: [string, () => void][] = [
  ['loadedmetadata', metadataArrived],
  ['play', () => visualiser.update()],
  ['emptied', updateArt],
  ['pause', () => visualiser.update()],
];
let wired: HTMLVideoElement | null = null;

function wireElement(v: HTMLVideoElement | null): void {
  if (wired === v) return;
  if (wired) for (const [n, f] of elementEvents) wired.removeEventListener(n, f);
  wired = v;
  if (v) for (const [n, f] of elementEvents) v.addEventListener(n, f);
}

/** The settings fields the sound and the picture follow. */
const FX_FIELDS: (keyof SettingsRecord)[] = [
  'boost',
  'audioDelay',
  'mono',
  'night',
  'eqOn',
  'eq',
  'fxVoice',
  'fxSpatial',
  'fxReverb',
  'fxNormalize',
  'fxEcho',
  'fxKaraoke',
  'fx8d',
  'fxWiden',
  'fxBalance',
  'skipSilence',
  'brightness',
  'contrast',
  'saturation',
  'tone',
  'vSharpen',
  'vInvert',
  'vVignette',
  'vGrain',
  'vNightVision',
  'vBlur',
  'vHue',
  'vUpscale',
  'aspect',
  'zoom',
  'rotate',
  'flip',
  'ambient',
];
let lastSettings = '';
function settingsChanged(s: SettingsRecord): void {
  // Only a change of their own fields rewires the sound (a volume change must not).
  const key = JSON.stringify(FX_FIELDS.map((k) => s[k]));
  if (key === lastSettings) return;
  lastSettings = key;
  chain.apply();
  applyPicture();
}

let started = false;

/** Starts the sound and picture features (once). */
export function startFx(h: Partial<FxHost> = {}): void {
  host = { ...defaultHost, ...h };
  if (started) return;
  started = true;
  const st = stage();
  if (st) {
    st.prepend(ambient.canvas);
    st.appendChild(art);
    st.appendChild(visualiser.canvas);
  }
  ambient.start();
  const s = S();
  if (s.eqPreset !== startPreset(s.eqPreset)) setSettings({ eqPreset: 'flat' });
  onSettings(settingsChanged);
  wireElement(host.video());
  let fsTimer: ReturnType<typeof setTimeout> | null = null;
  document.addEventListener('fullscreenchange', () => {
    if (fsTimer) clearTimeout(fsTimer);
    fsTimer = setTimeout(applyPicture, 60);
  });
  document.addEventListener('visibilitychange', () => visualiser.update());
  if (st && typeof ResizeObserver !== 'undefined') {
    new ResizeObserver(() => {
      if (st.dataset.fixedRatio || (overrides.rotate ?? S().rotate) % 180 !== 0) applyPicture();
      else if (upscaler.active) upscaler.sync();
    }).observe(st);
  }
  applyPicture();
}

/** Hooks of the playback road. */
export const fxRoadHooks = {
  started: (_item: PlayItem) => itemStarted(),
  graphAttached: () => chain.attached,
  videoSwapped: (v: HTMLVideoElement) => {
    chain.teardown();
    wireElement(v);
    applyPicture();
  },
  leaving: () => {
    ambient.clear();
  },
};

/**
 * Draws the current frame with the picture's colour filter onto `canvas`
 * (WebGL, else pixel maths): the way a canvas gets the player's look where
 * the engine has no canvas filter. Answers how it was drawn, or null.
 */
export function drawFilteredFrame(canvas: HTMLCanvasElement, painter?: FilterPainter): FilterPainter | null {
  const v = host.video();
  if (!v || v.readyState < 2) return null;
  const p = painter ?? new FilterPainter(canvas);
  p.draw(v, currentFilter());
  return p;
}

/** Diagnostics: the centre colour of the current frame, plain, as the filter arithmetic wants it, and as drawn. */
export function frameColour(gl = true): { how: string | null; plain: number[]; want: number[]; drawn: number[] } | null {
  const v = host.video();
  if (!v || v.readyState < 2) return null;
  const c = document.createElement('canvas');
  c.width = 64;
  c.height = 36;
  const ctx = c.getContext('2d', { willReadFrequently: true });
  if (!ctx) return null;
  ctx.drawImage(v, 0, 0, 64, 36);
  const plain = Array.from(ctx.getImageData(32, 18, 1, 1).data.slice(0, 3));
  const want = applyColour([plain[0]! / 255, plain[1]! / 255, plain[2]! / 255], colourSteps(currentFilter())).map((x) =>
    Math.round(x * 255),
  );
  const out = document.createElement('canvas');
  out.width = 64;
  out.height = 36;
  const p = new FilterPainter(out, gl);
  p.draw(v, currentFilter());
  return { how: p.how, plain, want, drawn: p.pixel(32, 18) };
}

/** Inspection for tests and diagnostics. */
export function fxState(): Record<string, unknown> {
  const v = host.video();
  return {
    chain: !!chain.graph,
    attached: chain.attached,
    context: chain.ctx?.state ?? null,
    channels: chain.ctx?.destination.channelCount ?? null,
    filter: v?.style.filter ?? '',
    transform: v?.style.transform ?? '',
    objectFit: v?.style.objectFit ?? '',
    width: v?.style.width ?? '',
    height: v?.style.height ?? '',
    upscale: upscaler.active,
    upscaleFrames: upscaler.frames,
    upscaleSize: [upscaler.canvas.width, upscaler.canvas.height],
    overrides: { ...overrides },
    duck: chain.graph?.fx?.duckTarget ?? 1,
  };
}
