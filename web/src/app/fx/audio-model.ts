// The sound settings' tables and the arithmetic of the effects: equaliser
// bands and presets, reverb presets and their impulse responses, the voice
// ducking curve, speaker positions and the rules that decide whether the
// sound goes through the effects chain at all. No DOM and no audio context.

export const EQ_BANDS = [31, 62, 125, 250, 500, 1000, 2000, 4000, 8000, 16000] as const;
export const EQ_Q = 1.1;

export const EQ_PRESETS: Readonly<Record<string, readonly number[]>> = {
  flat: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
  bass: [6, 5, 4, 2, 0, 0, 0, 0, 0, 0],
  vocal: [-2, -2, -1, 1, 3, 4, 3, 1, 0, -1],
  treble: [0, 0, 0, 0, 0, 1, 2, 4, 5, 6],
  rock: [4, 3, 2, 0, -1, -1, 1, 3, 4, 4],
  classical: [3, 2, 1, 0, 0, 0, -1, 1, 2, 3],
  movie: [2, 1, 0, -1, 2, 4, 4, 2, 0, -1],
};
export const EQ_PRESET_NAMES = Object.keys(EQ_PRESETS);

/** The preset stored at start: custom or a known preset, else flat. */
export function startPreset(stored: string): string {
  return stored === 'custom' || stored in EQ_PRESETS ? stored : 'flat';
}

/** The preset whose gains equal `eq`, else "custom". */
export function presetOf(eq: readonly number[]): string {
  for (const [name, g] of Object.entries(EQ_PRESETS)) if (g.every((x, i) => x === eq[i])) return name;
  return 'custom';
}

export type ReverbName = 'room' | 'hall' | 'cathedral' | 'stadium';
export const REVERB_PRESETS: Readonly<Record<ReverbName, { seconds: number; decay: number; wet: number }>> = {
  room: { seconds: 0.6, decay: 3, wet: 0.25 },
  hall: { seconds: 2.2, decay: 2.5, wet: 0.32 },
  cathedral: { seconds: 4.5, decay: 2, wet: 0.38 },
  stadium: { seconds: 3.2, decay: 1.6, wet: 0.3 },
};

/** The seed of a preset's impulse response. */
export const reverbSeed = (name: string): number => name.length * 7919;

/**
 * A stereo impulse response of decaying noise: xorshift32 noise seeded with
 * `seed` (1 when 0), left and right drawn one after the other, each sample
 * shaped by (1 - i / length)^decay.
 */
export function impulseResponse(sampleRate: number, seconds: number, decay: number, seed: number): [Float32Array, Float32Array] {
  const length = Math.max(1, Math.floor(sampleRate * seconds));
  const left = new Float32Array(length);
  const right = new Float32Array(length);
  let x = seed >>> 0 || 1;
  const next = (): number => {
    x ^= x << 13;
    x >>>= 0;
    x ^= x >>> 17;
    x ^= x << 5;
    x >>>= 0;
    return (x / 2 ** 32) * 2 - 1;
  };
  for (let i = 0; i < length; i++) {
    const env = (1 - i / length) ** decay;
    left[i] = next() * env;
    right[i] = next() * env;
  }
  return [left, right];
}

/** The background gain while a voice may be speaking: 1 between lines, down to the level's depth while speech dominates. */
export function voiceDuckGain(v: number, b: number, level: number): number {
  let L = Math.round(level);
  if (!Number.isFinite(L)) L = 0;
  L = Math.min(3, Math.max(0, L));
  if (L === 0) return 1;
  const depth = [1, 0.6, 0.42, 0.28][L]!;
  if (!(v > 0.004)) return 1;
  const r = v / (v + Math.max(0, b));
  if (r < 0.35) return 1;
  const k = Math.min(1, (r - 0.35) / 0.25);
  return Math.round((1 - k * (1 - depth)) * 1000) / 1000;
}

/** A speaker at `deg` degrees around the listener: (sin, 0, -cos), six decimals. */
export function speakerPosition(deg: number): [number, number, number] {
  const a = (deg * Math.PI) / 180;
  const r = (n: number) => Math.round(n * 1e6) / 1e6 + 0;
  return [r(Math.sin(a)), 0, r(-Math.cos(a))];
}

/** The sound settings the chain reads. */
export interface SoundSettings {
  boost: number;
  audioDelay: number;
  mono: boolean;
  night: boolean;
  eqOn: boolean;
  eq: number[];
  fxVoice: number;
  fxSpatial: 'off' | 'virtual' | 'cinema' | 'dialog';
  fxReverb: 'off' | ReverbName;
  fxNormalize: boolean;
  fxEcho: boolean;
  fxKaraoke: boolean;
  fx8d: boolean;
  fxWiden: boolean;
  fxBalance: number;
  skipSilence: boolean;
}

/** Whether the sound must go through the chain. */
export function effectsNeeded(s: SoundSettings, audioOnly: boolean): boolean {
  return (
    s.boost > 1 ||
    s.audioDelay > 0 ||
    s.mono ||
    s.eqOn ||
    s.night ||
    audioOnly ||
    s.fxReverb !== 'off' ||
    s.fxSpatial !== 'off' ||
    s.fxVoice > 0 ||
    s.fxNormalize ||
    s.skipSilence ||
    s.fxEcho ||
    s.fxKaraoke ||
    s.fx8d ||
    s.fxWiden ||
    Math.abs(s.fxBalance) > 0.01
  );
}

/** Whether a host name is on this machine or the local network. */
export function isLocalHost(host: string): boolean {
  const h = host.toLowerCase().replace(/^\[|\]$/g, '');
  if (h === 'localhost' || h === '::1' || h.endsWith('.local')) return true;
  const m = /^(\d{1,3})\.(\d{1,3})\.\d{1,3}\.\d{1,3}$/.exec(h);
  if (!m) return false;
  const a = Number(m[1]);
  const b = Number(m[2]);
  return a === 127 || a === 10 || a === 0 || (a === 192 && b === 168) || (a === 169 && b === 254) || (a === 172 && b >= 16 && b <= 31);
}

/**
 * Whether an item's sound may be processed: anything but a web link; a web
 * link only from the page's own origin, or from a local host when the element
 * asks for it in anonymous cross-origin mode.
 */
export function audioChainAllowed(item: { kind: string; url?: string } | null, pageOrigin: string, crossOrigin: string | null): boolean {
  if (!item) return false;
  if (item.kind !== 'url' || !item.url) return true;
  let u: URL;
  let page: URL | null = null;
  try {
    page = new URL(pageOrigin);
  } catch {
    page = null;
  }
  try {
    u = new URL(item.url, page ?? undefined);
  } catch {
    return false;
  }
  if (u.protocol === 'blob:' || u.protocol === 'data:') return true;
  // Compared by scheme and host: a custom scheme's origin reads "null" in some engines.
  if (page && u.protocol === page.protocol && u.host === page.host) return true;
  return isLocalHost(u.hostname) && crossOrigin === 'anonymous';
}

/** The output's channel count: all the device offers (6, 4, else 2) unless a stereo effect is on. */
export function outputChannels(deviceMax: number, s: Pick<SoundSettings, 'fxSpatial' | 'fxVoice' | 'mono'>): number {
  if (s.fxSpatial !== 'off' || s.fxVoice > 0 || s.mono) return 2;
  if (deviceMax >= 6) return 6;
  if (deviceMax >= 4) return 4;
  return 2;
}
