// PlayItem: one playlist entry. The playback road fills the probe fields.
import type { MediaProbe } from '../bridge/native';

export type ItemKind = 'file' | 'path' | 'url';

export interface PlayItem {
  id: string;
  kind: ItemKind;
  name: string;
  size: number;
  file?: File;
  handle?: unknown;
  path?: string;
  url?: string;
  grab?: string;
  music?: boolean;
  /** An online video found by the web search (no prefetch of its stream). */
  gweb?: boolean;
  uri?: string;
  local?: boolean;
  label?: string;
  probe?: Record<string, unknown>;
  dprobe?: MediaProbe;
  subPaths?: string[];
  subFiles?: File[];
  ginfo?: unknown;
  ff?: boolean;
  freshTried?: boolean;
  resolvedAt?: number;
  /** Set for an item opened or current when a private session started: nothing more is recorded for it. */
  noRecord?: boolean;
}

/** 8 random base-36 characters. */
export function newItemId(): string {
  const bytes = new Uint8Array(8);
  globalThis.crypto.getRandomValues(bytes);
  let s = '';
  for (const b of bytes) s += (b % 36).toString(36);
  return s;
}

/** FNV-1a 32-bit over the UTF-16 code units of `text|n`, base 36, then n in base 36. */
export function hashKey(text: string, n: number): string {
  const s = `${text}|${n}`;
  let h = 0x811c9dc5;
  for (let i = 0; i < s.length; i++) {
    h ^= s.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h.toString(36) + Math.max(0, Math.floor(n)).toString(36);
}
