// The library's stored records: read through the normalisers (a corrupt or
// oversized record is dropped with a warning and the default used), written
// through the page's store (nothing is kept for a private session's items).
import { store } from '../core/store';
import type { PlayItem } from '../play/item';
import { favouritesText, normaliseFavourites, type Favourite } from './favourites';
import {
  normaliseLearned,
  normaliseLoops,
  normaliseNotes,
  normaliseSeries,
  type IntroEntry,
  type Note,
  type OutroEntry,
  type SavedLoop,
  type SeriesEntry,
} from './memory';
import { fileKey, normaliseRecent, normaliseStats, type RecentEntry, type WatchStats } from './resume';

export const LK = {
  recent: 'qn.recent',
  resume: 'qn.resume.',
  resumeAt: 'qn.rs.',
  dur: 'qn.dur.',
  thumb: 'qn.thumb.',
  watch: 'qn.watch',
  lastFolder: 'qn.lastFolder',
  favs: 'qn.favs',
  perFile: 'qn.pf.',
  series: 'qn.series',
  outro: 'qn.outro',
  intro: 'qn.intro',
  notes: 'qn.notes.',
  loops: 'qn.loops.',
} as const;

/** Records larger than this are not read (a broken writer must not stall the page). */
const MAX_TEXT = 8_000_000;

/** A stored JSON record through its normaliser; corrupt, oversized or missing → the normaliser's default. */
export function readRecord<T>(key: string, normalise: (v: unknown) => T): T {
  const raw = store().getRaw(key);
  if (raw === null) return normalise(undefined);
  if (raw.length > MAX_TEXT) {
    console.warn(`stored ${key} is too large (${raw.length} characters): using the default`);
    return normalise(undefined);
  }
  try {
    return normalise(JSON.parse(raw));
  } catch {
    console.warn(`stored ${key} is not valid JSON: using the default`);
    return normalise(undefined);
  }
}

export function keyOf(item: PlayItem): string {
  return fileKey(item);
}

/** Whether nothing may be written for this item (opened in, or during, a private session). */
export function excluded(item: PlayItem | null): boolean {
  return !item || !!item.noRecord;
}

export const recentList = (): RecentEntry[] => readRecord(LK.recent, normaliseRecent);
export const watchStats = (): WatchStats => readRecord(LK.watch, normaliseStats);
export const seriesMemory = (): Record<string, SeriesEntry> => readRecord(LK.series, normaliseSeries);
export const outroMemory = (): Record<string, OutroEntry> => readRecord(LK.outro, (v) => normaliseLearned<OutroEntry>(v, 'left'));
export const introMemory = (): Record<string, IntroEntry> => readRecord(LK.intro, (v) => normaliseLearned<IntroEntry>(v, 'end'));
export const notesOf = (key: string): Note[] => readRecord(LK.notes + key, normaliseNotes);
export const loopsOf = (key: string): SavedLoop[] => readRecord(LK.loops + key, normaliseLoops);

let favCache: Favourite[] | null = null;
export function favourites(): Favourite[] {
  if (!favCache) favCache = readRecord(LK.favs, normaliseFavourites);
  return favCache;
}
export function setFavourites(list: Favourite[]): void {
  favCache = list;
  store().setRaw(LK.favs, favouritesText(list));
}

/** The stored resume position and when it was written. */
export function storedResume(key: string): { pos: number; at: number } | null {
  const pos = Number(store().getRaw(LK.resume + key));
  if (!Number.isFinite(pos) || pos <= 0) return null;
  const at = Number(store().getRaw(LK.resumeAt + key));
  return { pos, at: Number.isFinite(at) ? at : 0 };
}

export function storedDuration(key: string): number {
  const d = Number(store().getRaw(LK.dur + key));
  return Number.isFinite(d) && d > 0 ? d : 0;
}
