// Points where the later features of the player plug into the core. Each is
// optional; the core runs without them, and a hook that throws never stops
// the page's start.
import type { PlayItem } from '../play/item';

export interface Hooks {
  // start-up (in the order the page calls them)
  wireVideo?(video: HTMLVideoElement): void;
  wireControls?(): void;
  wireWatchTogether?(): void;
  wireFrameSampler?(): void;
  wireButtons?(): void;
  migrateFavourites?(): void;
  refreshViews?(): void;
  startupNotice?(): void;
  versionMessage?(): void;
  measureCaps?(): void;
  autoUpdateCheck?(): void;
  enterMini?(): void;
  offerDownloaderRun?(): void;
  clipboardCheck?(): void;
  desktopLinks?(): void;
  onDownloadProgress?(payload: unknown): void;
  onMiniEdge?(payload: unknown): void;
  onAsrProgress?(payload: unknown): void;
  onLlmProgress?(payload: unknown): void;
  ensureDownloader?(): void;
  defaultPlayerQuestion?(hadFiles: boolean): void;
  startDiagnostics?(): void;
  openWatchTogether?(room: string | null, join: boolean): void;
  openBroadcast?(): void;
  resumeRemote?(): void;
  rerender?(): void;
  /** The settings cleared the history (the script library goes with it). */
  clearedHistory?(): void;
  // playback and library
  play?(item: PlayItem, index: number, start?: number): void;
  playGrab?(url: string, start: number): void;
  loadSubtitles?(item: PlayItem, subs: { paths?: string[]; files?: File[] }): void;
  saveResume?(): void;
  reloadAfterPrivate?(): void;
  importPlaylist?(text: string, base: string): PlayItem[];
  decodeText?(bytes: Uint8Array): string;
  /** Browser files just picked: a playlist of bare file names may put them in its order and label them. */
  orderFiles?(items: PlayItem[]): PlayItem[];
  /** The current item's position in seconds, and a seek to a position. */
  currentTime?(): number;
  seekTo?(seconds: number): void;
  /** Unloads the playing item (the playback road); `closed` follows once nothing is loaded. */
  unload?(): void;
  closed?(): void;
  /** Draws the playlist panel; opens or closes it. */
  renderPlaylist?(): void;
  togglePanel?(): void;
  /** Whether this user may control playback (false in a room where only the host does). */
  mayControl?(): boolean;
  /** Before Next moves on (outro learning); `fromPill` when the next-episode pill was used. */
  beforeNext?(fromPill: boolean): void;
  /** The complete A-B range of the current item, or null. */
  abRange?(): { a: number; b: number } | null;
  /** One press of the A-B repeat step (the R key and the A-B button). */
  abStep?(): void;
  /** Favourite on or off for the current item (Shift+B), and a bookmark at the current time (B). */
  toggleFavourite?(): void;
  /** The open menu (Ctrl+Shift+O, right click on the open button). */
  openMenu?(): void;
  bookmark?(): void;
  // close flow: what would be lost
  broadcasting?(): boolean;
  recording?(): boolean;
  inRoom?(): boolean;
  /** Loaders of the on-demand chunks (set at start). */
  lazy?: typeof import('./lazy').lazy;
}

export const hooks: Hooks = {};

type Fn = (...a: never[]) => unknown;

/** Calls a hook if present; errors are written to the console and swallowed. */
export function callHook<K extends keyof Hooks>(
  name: K,
  ...args: Parameters<Extract<Hooks[K], Fn>>
): ReturnType<Extract<Hooks[K], Fn>> | undefined {
  const f = hooks[name] as Fn | undefined;
  if (!f) return undefined;
  try {
    return (f as (...a: unknown[]) => ReturnType<Extract<Hooks[K], Fn>>)(...(args as unknown[]));
  } catch (e) {
    console.error(`${String(name)} failed`, e);
    return undefined;
  }
}

/** Inspection tools published as `__qn` (filled by the playback features). */
export const inspect: {
  sniffBytes: ((bytes: Uint8Array) => unknown) | null;
  mimeFor: ((probe: unknown) => string) | null;
  /** The playback road's state and entry points, for diagnostics and the end-to-end tests. */
  playback: Record<string, unknown> | null;
  /** The library's state (playlist, resume, stored records), for diagnostics and the end-to-end tests. */
  library: Record<string, unknown> | null;
} = {
  sniffBytes: null,
  mimeFor: null,
  playback: null,
  library: null,
};
