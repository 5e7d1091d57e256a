// Loads the in-page decoder (libav.js) once per page: the loader script from
// "/engine/", the list of variants, and one engine instance per caller, each
// in its own worker without threads.

export const ENGINE_BASE = '/engine';
export const ENGINE_VERSION = '6.10.9.0';

import type LibAVTypes from '@libav.js/variant-webcodecs';

export type LibAVInstance = LibAVTypes.LibAV;
export type LibAVPacket = LibAVTypes.Packet;
export type LibAVFrame = LibAVTypes.Frame;
export type LibAVStream = LibAVTypes.Stream;
export type LibAVCodecParameters = LibAVTypes.CodecParameters;

interface LibAVGlobal {
  base?: string;
  LibAV?(opts: LibAVTypes.LibAVOpts): Promise<LibAVInstance>;
}

let script: Promise<LibAVGlobal> | null = null;
let variantChoice: Promise<string> | null = null;

function globalLibAV(): LibAVGlobal | undefined {
  return (globalThis as { LibAV?: LibAVGlobal }).LibAV;
}

/** Adds the loader script once; a failure clears the cache so the next call tries again. */
export function loadScript(): Promise<LibAVGlobal> {
  if (script) return script;
  script = new Promise<LibAVGlobal>((resolve, reject) => {
    const g = globalThis as { LibAV?: LibAVGlobal };
    g.LibAV = { ...(g.LibAV ?? {}), base: ENGINE_BASE };
    const s = document.createElement('script');
    s.src = `${ENGINE_BASE}/libav-${ENGINE_VERSION}-webcodecs.js`;
    s.async = true;
    s.onload = () => {
      const l = globalLibAV();
      if (l && typeof l.LibAV === 'function') resolve(l);
      else reject(new Error('engine script'));
    };
    s.onerror = () => reject(new Error('engine script'));
    document.head.appendChild(s);
  });
  script.catch(() => {
    script = null;
  });
  return script;
}

/** The variant to use: "quintora" when the list names it, else "webcodecs" (also when the list cannot be read). */
export function chooseVariant(list: unknown): string {
  return Array.isArray(list) && list.includes('quintora') ? 'quintora' : 'webcodecs';
}

export function variant(): Promise<string> {
  if (!variantChoice) {
    variantChoice = fetch(`${ENGINE_BASE}/variants.json`)
      .then((r) => (r.ok ? r.json() : null))
      .catch(() => null)
      .then(chooseVariant);
  }
  return variantChoice;
}

/** A new engine instance of the chosen variant (no threads, errors-only log). */
export async function newInstance(): Promise<{ libav: LibAVInstance; variant: string }> {
  const [l, v] = await Promise.all([loadScript(), variant()]);
  const libav = await l.LibAV!({ variant: v, nothreads: true, base: ENGINE_BASE });
  try {
    await libav.av_log_set_level(libav.AV_LOG_ERROR);
  } catch {
    /* the default level */
  }
  return { libav, variant: v };
}

/** Whether the page can run the engine at all. */
export function available(): boolean {
  const g = globalThis as Record<string, unknown>;
  if (typeof g.WebAssembly !== 'object' || typeof g.AudioContext !== 'function') return false;
  if (typeof document === 'undefined') return false;
  const c = document.createElement('canvas') as HTMLCanvasElement & { captureStream?: unknown };
  return typeof c.captureStream === 'function';
}
