// Delivery modes of the current item and the ladder the player climbs when a
// mode fails.

export type StreamMode = 'browser' | 'direct' | 'remux' | 'transcode' | 'tonemap' | 'safe' | 'safehdr' | 'wasm';

/** The four rungs, lowest first. */
export const LADDER = ['direct', 'remux', 'transcode', 'safe'] as const;
export type Rung = (typeof LADDER)[number];

export const ALL_MODES: readonly StreamMode[] = ['browser', 'direct', 'remux', 'transcode', 'tonemap', 'safe', 'safehdr', 'wasm'];

export function isMode(v: unknown): v is StreamMode {
  return typeof v === 'string' && (ALL_MODES as readonly string[]).includes(v);
}

export function isRung(v: unknown): v is Rung {
  return typeof v === 'string' && (LADDER as readonly string[]).includes(v);
}

/** Position on the ladder, -1 off it. */
export function rungIndex(m: string): number {
  return (LADDER as readonly string[]).indexOf(m);
}

/** The mode tried after `m` fails, or null at the top. */
export function nextRung(m: StreamMode): StreamMode | null {
  switch (m) {
    case 'browser':
    case 'direct':
      return 'remux';
    case 'remux':
      return 'transcode';
    case 'transcode':
      return 'safe';
    case 'tonemap':
      return 'safehdr';
    default:
      return null;
  }
}

/**
 * The rung asked after a failure of `m` for a local file: a remux of a file
 * whose video the web view cannot decode goes straight to transcode.
 */
export function nextRungFor(m: StreamMode, probeNeeds: string | undefined): StreamMode | null {
  const n = nextRung(m);
  if (n === 'remux' && probeNeeds === 'transcode') return 'transcode';
  return n;
}

/** Modes whose element time starts at the stream's start offset. */
export function isStreaming(m: StreamMode): boolean {
  return m === 'remux' || m === 'transcode' || m === 'tonemap' || m === 'safe' || m === 'safehdr' || m === 'wasm';
}

/** Translation key naming the mode in the file information panel. */
export function engineLabelKey(m: StreamMode): string {
  switch (m) {
    case 'browser':
      return 'engine.browser';
    case 'direct':
      return 'engine.native';
    case 'safehdr':
      return 'engine.safe';
    default:
      return `engine.${m}`;
  }
}
