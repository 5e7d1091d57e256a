// The library's answers to the player controls' actions (keys, menus, bar):
// the open menu, home, playlist files, repeat, favourites, notes, bookmarks,
// the A-B step, skipping the intro, per-file and series memory.
import { S } from '../core/app';
import { callHook } from '../core/hooks';
import { store } from '../core/store';
import { owners } from '../controls/owners';
import type { PlayItem } from '../play/item';
import { normalisePerFile, patchSeries, seriesKey } from './memory';
import { LK, excluded, keyOf, readRecord, seriesMemory } from './state';

const defaults = () => ({ speed: S().speed, aspect: S().aspect, zoom: S().zoom });

function perFileGet(it: PlayItem): Record<string, unknown> | null {
  const rec = normalisePerFile(
    readRecord(LK.perFile + keyOf(it), (x) => x ?? {}),
    defaults(),
  );
  return Object.keys(rec).length ? (rec as Record<string, unknown>) : null;
}

function perFileSet(it: PlayItem, patch: Record<string, unknown>): void {
  if (excluded(it) || !S().perFile) return;
  const base: Record<string, unknown> = { ...(perFileGet(it) ?? {}) };
  for (const [k, v] of Object.entries(patch)) {
    if (v === null || v === undefined) delete base[k];
    else base[k] = v;
  }
  const rec = normalisePerFile(base, defaults());
  if (Object.keys(rec).length) store().set(LK.perFile + keyOf(it), rec);
  else store().remove(LK.perFile + keyOf(it));
}

function seriesSet(it: PlayItem, patch: Record<string, unknown>): void {
  const key = seriesKey(it.name);
  if (!key || excluded(it) || !S().perFile) return;
  const p: Partial<Record<'speed' | 'audio' | 'subs', number | boolean | undefined>> = {};
  for (const f of ['speed', 'audio', 'subs'] as const) if (f in patch) p[f] = (patch[f] ?? undefined) as number | boolean | undefined;
  store().set(LK.series, patchSeries(seriesMemory(), key, p, Date.now()));
}

/** The subtitle side of the per-file and series memory. */
export const subsMemory = {
  seriesOff(it: PlayItem): boolean {
    const key = seriesKey(it.name);
    return !!key && S().perFile && !excluded(it) && seriesMemory()[key]?.subs === false;
  },
  setSeriesSubs(it: PlayItem, on: false | null): void {
    seriesSet(it, { subs: on === false ? false : null });
  },
  fileSub(it: PlayItem): number | null {
    if (!S().perFile || it.kind !== 'path') return null;
    const v = perFileGet(it)?.sub;
    return typeof v === 'number' ? v : null;
  },
  setFileSub(it: PlayItem, index: number | null): void {
    perFileSet(it, { sub: index });
  },
  fileDelay(it: PlayItem): number {
    if (!S().perFile) return 0;
    const v = perFileGet(it)?.subDelay;
    return typeof v === 'number' ? v : 0;
  },
  setFileDelay(it: PlayItem, delay: number): void {
    perFileSet(it, { subDelay: delay === 0 ? null : delay });
  },
};

/** The speed an item starts at: its own, else its series' (0 = the settings' speed); a room's speed wins. */
function itemSpeed(it: PlayItem): number {
  if (!S().perFile || excluded(it) || owners.roomActive?.()) return 0;
  const own = perFileGet(it)?.speed;
  if (typeof own === 'number') return own;
  const key = seriesKey(it.name);
  const sp = key ? seriesMemory()[key]?.speed : undefined;
  return typeof sp === 'number' && sp !== S().speed ? sp : 0;
}

export interface LibraryActions {
  openMenu(): void;
  home(): void;
  exportM3u(): void;
  importM3u(): void;
  favourites(): void;
  cycleRepeat(): void;
  note(): void;
  bookmark(): void;
  favToggle(): void;
  isFav(): boolean;
  abStep(): void;
  skipIntro(): void;
  introJump(from: number, to: number): void;
}

/** Fills the controls' owner table with the library's functions. */
export function fillOwners(a: LibraryActions): void {
  Object.assign(owners, {
    openMenu: () => a.openMenu(),
    home: () => a.home(),
    exportM3u: () => a.exportM3u(),
    importM3u: () => a.importM3u(),
    favourites: () => a.favourites(),
    cycleRepeat: () => a.cycleRepeat(),
    note: () => a.note(),
    bookmark: () => a.bookmark(),
    favToggle: () => a.favToggle(),
    isFav: () => a.isFav(),
    abStep: () => a.abStep(),
    skipIntro: () => a.skipIntro(),
    introJump: (from: number, to: number) => a.introJump(from, to),
    perFileGet,
    perFileSet,
    itemSpeed,
    perFileReset: (it: PlayItem) => {
      store().remove(LK.perFile + keyOf(it));
      callHook('rerender');
    },
    seriesSet,
  });
}
