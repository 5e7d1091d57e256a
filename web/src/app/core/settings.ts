// SettingsRecord: the player's settings, stored whole under "qn.settings".
// Loading goes through the normaliser: a stored field is taken only when it
// has the right type and lies in its range or set; otherwise its default
// stays (values are never clamped). Unknown fields are dropped.
import { K } from './keys';
import type { LocalStore } from './store';

export const SUB_ENCODINGS = [
  'auto',
  'utf-8',
  'euc-kr',
  'shift_jis',
  'euc-jp',
  'gb18030',
  'big5',
  'windows-1251',
  'koi8-r',
  'windows-1252',
  'windows-1250',
  'windows-1254',
  'utf-16le',
  'utf-16be',
] as const;

export interface SettingsRecord {
  theme: 'system' | 'dark' | 'light';
  resume: boolean;
  autoNext: boolean;
  history: boolean;
  diag: boolean;
  volume: number;
  muted: boolean;
  speed: number;
  subSize: number;
  subColor: string;
  subBg: number;
  subPos: number;
  subFont: 'sans' | 'serif' | 'rounded' | 'mono';
  subOutline: boolean;
  subEncoding: (typeof SUB_ENCODINGS)[number];
  brightness: number;
  contrast: number;
  saturation: number;
  rotate: 0 | 90 | 180 | 270;
  flip: boolean;
  zoom: number;
  aspect: 'fit' | 'fill' | 'stretch' | '16x9' | '4x3' | '21x9';
  boost: number;
  audioDelay: number;
  mono: boolean;
  remaining: boolean;
  shuffle: boolean;
  repeat: 'off' | 'all' | 'one';
  eqOn: boolean;
  eq: number[];
  eqPreset: string;
  night: boolean;
  pitch: boolean;
  wheel: boolean;
  holdSpeed: boolean;
  minimal: boolean;
  ambient: boolean;
  tone: 'none' | 'vivid' | 'warm' | 'cool' | 'cinema' | 'bw' | 'sepia';
  skipSec: number;
  wake: boolean;
  autoPause: boolean;
  subPause: boolean;
  skipSilence: boolean;
  breakRemind: number;
  clipWatch: boolean;
  miniOpacity: number;
  miniOnTop: boolean;
  miniAutoHide: boolean;
  winOnTop: boolean;
  maxRes: 'auto' | '1080' | '1440' | '2160' | '4320' | '8640';
  autoUpdate: boolean;
  perFile: boolean;
  rightsRemember: boolean;
  fxReverb: 'off' | 'room' | 'hall' | 'cathedral' | 'stadium';
  fxSpatial: 'off' | 'virtual' | 'cinema' | 'dialog';
  fxVoice: number;
  fxNormalize: boolean;
  fxEcho: boolean;
  fxKaraoke: boolean;
  fx8d: boolean;
  fxWiden: boolean;
  fxBalance: number;
  vSharpen: boolean;
  vUpscale: boolean;
  vInvert: boolean;
  vVignette: boolean;
  vGrain: boolean;
  vNightVision: boolean;
  vBlur: number;
  vHue: number;
  subFx: 'classic' | 'shadow' | 'box' | 'glow' | 'neon' | 'cinema' | 'minimal';
  subAnim: boolean;
  subSpacing: number;
}

export function defaultSettings(): SettingsRecord {
  return {
    theme: 'system',
    resume: true,
    autoNext: true,
    history: true,
    diag: false,
    volume: 1,
    muted: false,
    speed: 1,
    subSize: 100,
    subColor: '#ffffff',
    subBg: 0.35,
    subPos: 8,
    subFont: 'sans',
    subOutline: true,
    subEncoding: 'auto',
    brightness: 100,
    contrast: 100,
    saturation: 100,
    rotate: 0,
    flip: false,
    zoom: 100,
    aspect: 'fit',
    boost: 1,
    audioDelay: 0,
    mono: false,
    remaining: false,
    shuffle: false,
    repeat: 'off',
    eqOn: false,
    eq: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
    eqPreset: 'flat',
    night: false,
    pitch: true,
    wheel: true,
    holdSpeed: true,
    minimal: false,
    ambient: true,
    tone: 'none',
    skipSec: 85,
    wake: true,
    autoPause: false,
    subPause: false,
    skipSilence: false,
    breakRemind: 0,
    clipWatch: true,
    miniOpacity: 1,
    miniOnTop: true,
    miniAutoHide: false,
    winOnTop: false,
    maxRes: 'auto',
    autoUpdate: true,
    perFile: true,
    rightsRemember: true,
    fxReverb: 'off',
    fxSpatial: 'off',
    fxVoice: 0,
    fxNormalize: false,
    fxEcho: false,
    fxKaraoke: false,
    fx8d: false,
    fxWiden: false,
    fxBalance: 0,
    vSharpen: false,
    vUpscale: false,
    vInvert: false,
    vVignette: false,
    vGrain: false,
    vNightVision: false,
    vBlur: 0,
    vHue: 0,
    subFx: 'classic',
    subAnim: false,
    subSpacing: 0,
  };
}

type NumKey = { [P in keyof SettingsRecord]: SettingsRecord[P] extends number ? P : never }[keyof SettingsRecord];

/** Ranges of the number fields (inclusive). */
const RANGES: Partial<Record<NumKey, [number, number]>> = {
  volume: [0, 1],
  speed: [0.25, 4],
  subSize: [50, 250],
  subBg: [0, 1],
  subPos: [0, 60],
  brightness: [30, 200],
  contrast: [30, 200],
  saturation: [0, 300],
  zoom: [50, 300],
  boost: [1, 3],
  audioDelay: [0, 1000],
  skipSec: [1, 600],
  breakRemind: [0, 240],
  miniOpacity: [0.2, 1],
  fxVoice: [0, 3],
  fxBalance: [-1, 1],
  vBlur: [0, 20],
  vHue: [0, 360],
  subSpacing: [0, 10],
};

/** The allowed values of the enumerated text fields. */
const ENUMS: Partial<Record<keyof SettingsRecord, readonly string[]>> = {
  theme: ['system', 'dark', 'light'],
  subFont: ['sans', 'serif', 'rounded', 'mono'],
  subEncoding: SUB_ENCODINGS,
  aspect: ['fit', 'fill', 'stretch', '16x9', '4x3', '21x9'],
  repeat: ['off', 'all', 'one'],
  tone: ['none', 'vivid', 'warm', 'cool', 'cinema', 'bw', 'sepia'],
  maxRes: ['auto', '1080', '1440', '2160', '4320', '8640'],
  fxReverb: ['off', 'room', 'hall', 'cathedral', 'stadium'],
  fxSpatial: ['off', 'virtual', 'cinema', 'dialog'],
  subFx: ['classic', 'shadow', 'box', 'glow', 'neon', 'cinema', 'minimal'],
};

const NUMERIC_TEXT = /^\s*[+-]?(?:\d+(?:\.\d*)?|\.\d+)(?:[eE][+-]?\d+)?\s*$/;

/** A number, or a numeric string of at most 40 characters, as a finite number; else null. */
export function numeric(v: unknown): number | null {
  let n: number;
  if (typeof v === 'number') n = v;
  else if (typeof v === 'string' && v.length <= 40 && NUMERIC_TEXT.test(v)) n = Number(v);
  else return null;
  return Number.isFinite(n) ? n : null;
}

export function normalizeSettings(stored: unknown): SettingsRecord {
  const out = defaultSettings();
  if (!stored || typeof stored !== 'object' || Array.isArray(stored)) return out;
  const src = stored as Record<string, unknown>;
  const o = out as unknown as Record<string, unknown>;
  for (const key of Object.keys(out) as (keyof SettingsRecord)[]) {
    if (!Object.prototype.hasOwnProperty.call(src, key)) continue;
    const v = src[key];
    if (v === undefined || v === null) continue;
    const def = o[key];
    if (key === 'eq') {
      if (!Array.isArray(v) || v.length !== out.eq.length) continue;
      const nums = v.map(numeric);
      if (nums.every((x) => x !== null && Math.abs(x) <= 12)) o.eq = nums as number[];
      continue;
    }
    if (typeof def === 'number') {
      const n = numeric(v);
      if (n === null) continue;
      const r = RANGES[key as NumKey];
      if (r && (n < r[0] || n > r[1])) continue;
      o[key] = n;
    } else if (typeof def === 'boolean') {
      if (typeof v === 'boolean') o[key] = v;
    } else if (typeof def === 'string') {
      if (typeof v === 'string' && v.length < 64) o[key] = v;
    }
  }
  // Fields with a fixed form or set of values.
  if (!/^#[0-9a-fA-F]{6}$/.test(out.subColor)) out.subColor = '#ffffff';
  if (![0, 90, 180, 270].includes(out.rotate)) out.rotate = 0;
  if (!Number.isInteger(out.fxVoice)) out.fxVoice = 0;
  if (!/^[a-z]{2,16}$/.test(out.eqPreset)) out.eqPreset = 'flat';
  const defs = defaultSettings() as unknown as Record<string, unknown>;
  for (const [key, allowed] of Object.entries(ENUMS)) {
    if (!allowed.includes(o[key] as string)) o[key] = defs[key];
  }
  return out;
}

export function loadSettings(s: LocalStore): SettingsRecord {
  try {
    return normalizeSettings(s.get<unknown>(K.settings, null));
  } catch {
    return defaultSettings();
  }
}

export function saveSettings(s: LocalStore, rec: SettingsRecord): void {
  s.set(K.settings, rec);
}
