// NativeBridge: the only code that touches the shell's global `__OVS__`.
// One typed wrapper per native command; the wrappers whose failure has a
// defined default answer it instead of rejecting.
import type { OvsBridge, OvsDragDropEvent, OvsOpenOptions } from './ovs';

export type Json = null | boolean | number | string | Json[] | { [k: string]: Json };
export type Args = Record<string, unknown>;

/** Error text used when a command is called without the desktop shell. */
export const NO_BRIDGE = 'no native bridge';

function ovs(): OvsBridge | undefined {
  const g = globalThis as { __OVS__?: OvsBridge };
  const b = g.__OVS__;
  return b && typeof b === 'object' && typeof b.invoke === 'function' ? b : undefined;
}

export function hasDesktopBridge(): boolean {
  return ovs() !== undefined;
}

/** A command's failure as the text the features match on. */
export function errorText(e: unknown): string {
  if (typeof e === 'string') return e;
  if (e instanceof Error) return e.message;
  if (e && typeof e === 'object' && 'message' in e && typeof (e as { message: unknown }).message === 'string') {
    return (e as { message: string }).message;
  }
  try {
    return JSON.stringify(e) ?? String(e);
  } catch {
    return String(e);
  }
}

/** Calls a command; rejects with its error text (always a string). */
export async function invoke<T = unknown>(cmd: string, args: Args | Uint8Array = {}, headers?: Record<string, string>): Promise<T> {
  const b = ovs();
  if (!b) throw NO_BRIDGE;
  try {
    const r = headers ? await b.invoke(cmd, args, { headers }) : await b.invoke(cmd, args);
    return r as T;
  } catch (e) {
    throw errorText(e);
  }
}

/** Calls a command and answers `fallback` on any failure. */
async function orDefault<T>(cmd: string, args: Args, fallback: T, check?: (v: unknown) => v is T): Promise<T> {
  try {
    const v = await invoke<unknown>(cmd, args);
    if (check && !check(v)) return fallback;
    return v as T;
  } catch {
    return fallback;
  }
}

async function ignoring(cmd: string, args: Args = {}): Promise<void> {
  try {
    await invoke(cmd, args);
  } catch {
    /* errors of this command are ignored */
  }
}

const isStringList = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === 'string');
const isBool = (v: unknown): v is boolean => typeof v === 'boolean';
const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const orNull = <T>(v: T | undefined | null): T | null => (v === undefined || v === null ? null : v);

// ---- events --------------------------------------------------------------

export const EVENTS = ['open-files', 'mini-edge', 'close-requested', 'download-progress', 'asr-progress', 'llm-progress'] as const;
export type NativeEvent = (typeof EVENTS)[number];

/** Listens to a native event; answers the unlisten function (a no-op without the shell). */
export function listen(event: NativeEvent, cb: (payload: unknown) => void): () => void {
  const b = ovs();
  if (!b) return () => {};
  try {
    const un = b.listen(event, (p) => {
      try {
        cb(p);
      } catch (e) {
        console.error(`handler of ${event} failed`, e);
      }
    });
    return typeof un === 'function' ? un : () => {};
  } catch (e) {
    console.error(`listen ${event} failed`, e);
    return () => {};
  }
}

/** The drag-and-drop stream of the current web view. */
export function onDragDrop(cb: (ev: OvsDragDropEvent) => void): () => void {
  const b = ovs();
  if (!b || typeof b.onDragDrop !== 'function') return () => {};
  try {
    const un = b.onDragDrop((ev) => {
      const paths = ev && Array.isArray(ev.paths) ? ev.paths.filter((p): p is string => typeof p === 'string') : [];
      cb({ type: ev?.type, paths } as OvsDragDropEvent);
    });
    return typeof un === 'function' ? un : () => {};
  } catch (e) {
    console.error('drag-and-drop listen failed', e);
    return () => {};
  }
}

async function dialogOpen(opts: OvsOpenOptions): Promise<string | string[] | null> {
  const b = ovs();
  if (!b || typeof b.open !== 'function') throw NO_BRIDGE;
  try {
    return await b.open(opts);
  } catch (e) {
    throw errorText(e);
  }
}

/** Native open dialog for several files: always a list (empty when dismissed). */
export async function openFilesDialog(title?: string): Promise<string[]> {
  const r = await dialogOpen({ multiple: true, directory: false, ...(title ? { title } : {}) });
  if (r === null || r === undefined) return [];
  if (typeof r === 'string') return [r];
  return Array.isArray(r) ? r.filter((x): x is string => typeof x === 'string') : [];
}

/** Native folder dialog: the path or null. */
export async function openFolderDialog(title?: string): Promise<string | null> {
  const r = await dialogOpen({ multiple: false, directory: true, ...(title ? { title } : {}) });
  if (typeof r === 'string') return r;
  if (Array.isArray(r) && typeof r[0] === 'string') return r[0];
  return null;
}

// ---- command wrappers ----------------------------------------------------

export interface StreamOpts { maxH?: number | null; fps?: number | null; boost?: boolean | null }

export const native = {
  /** Paths of the command line; a failure counts as no files. */
  launch_files: (): Promise<string[]> => orDefault('launch_files', {}, [] as string[], isStringList),
  list_media: (path: string) => invoke<string[]>('list_media', { path }),
  probe: (path: string) => invoke<Json>('probe', { path }),
  media_url: (path: string, mode: string, start: number, audio: number | null, o: StreamOpts = {}) =>
    invoke<string>('media_url', { path, mode, start, audio, maxH: orNull(o.maxH), fps: orNull(o.fps), boost: orNull(o.boost) }),
  url_stream: (url: string, mode: string, start: number, o: StreamOpts & { probe?: boolean } = {}) =>
    invoke<Json>('url_stream', { url, mode, start, maxH: orNull(o.maxH), fps: orNull(o.fps), boost: orNull(o.boost), probe: o.probe !== false }),
  ytdl_stream: (url: string, audio: boolean, mode: string, start: number, o: { fresh?: boolean; height?: number; cap?: number | null; fps?: number | null; boost?: boolean | null } = {}) =>
    invoke<Json>('ytdl_stream', { url, audio, mode, start, fresh: o.fresh ?? false, height: o.height ?? 0, cap: orNull(o.cap), fps: orNull(o.fps), boost: orNull(o.boost) }),
  ytdl_info: (url: string, typed = false) => invoke<Json>('ytdl_info', { url, typed }),
  ytdl_search: (q: string, site: string, gen: number, n = 20, newest = false) => invoke<Json>('ytdl_search', { q, site, n, newest, gen }),
  ytdl_list: (url: string, typed = false) => invoke<Json>('ytdl_list', { url, typed }),
  ytdl_subs: (url: string, lang: string) => invoke<Json>('ytdl_subs', { url, lang }),
  ytdl_status: () => invoke<Json>('ytdl_status', {}),
  ytdl_needs_update: () => invoke<Json>('ytdl_needs_update', {}),
  ytdl_install: (nightly?: boolean) => invoke<Json>('ytdl_install', nightly ? { nightly: true } : {}),
  /** A failure or a non-number answer counts as 0. */
  ytdl_search_gen: (): Promise<number> => orDefault('ytdl_search_gen', {}, 0, isFiniteNumber),
  ytdl_search_stop: (gen: number): Promise<void> => ignoring('ytdl_search_stop', { gen }),
  ytdl_web_search: (q: string, page = 0) => invoke<Json>('ytdl_web_search', { q, page }),
  ytdl_start: (url: string, quality: string, opts: Args = {}) => invoke<Json>('ytdl_start', { url, quality, opts }),
  ytdl_cancel: (id: string | number) => invoke<Json>('ytdl_cancel', { id }),
  sibling_subs: (path: string) => invoke<Json>('sibling_subs', { path }),
  read_small_file: (path: string) => invoke<Json>('read_small_file', { path }),
  reveal: (path: string) => invoke<Json>('reveal', { path }),
  audio_levels: (path: string) => invoke<number[]>('audio_levels', { path }),
  audio_levels_cancel: (): Promise<void> => ignoring('audio_levels_cancel'),
  extract_subtitle: (path: string, index: number) => invoke<string>('extract_subtitle', { path, index }),
  asr_status: () => invoke<Json>('asr_status', {}),
  asr_cancel: () => invoke<Json>('asr_cancel', {}),
  llm_status: () => invoke<Json>('llm_status', {}),
  llm_cancel: () => invoke<Json>('llm_cancel', {}),
  asr_run: (path: string, model: string, lang: string) => invoke<string>('asr_run', { path, model, lang }),
  llm_translate: (lines: string[], src: string, dst: string, model: string) => invoke<Json>('llm_translate', { lines, src, dst, model }),
  llm_ask: (tasks: unknown[], model: string) => invoke<Json>('llm_ask', { tasks, model }),
  download_start: (url: string, filename: string) => invoke<Json>('download_start', { url, filename }),
  download_cancel: (id: string | number) => invoke<Json>('download_cancel', { id }),
  check_update: () => invoke<Json>('check_update', {}),
  update_download: (url: string, sha256: string, version: string) => invoke<Json>('update_download', { url, sha256, version }),
  update_install: (now: boolean) => invoke<Json>('update_install', { now }),
  /** A failure counts as not busy. */
  app_busy: (): Promise<boolean> => orDefault('app_busy', {}, false, isBool),
  set_max_width: (width: number) => invoke<Json>('set_max_width', { width }),
  open_external: (url: string) => invoke<Json>('open_external', { url }),
  open_default_apps: () => invoke<Json>('open_default_apps', {}),
  scan_page: (url: string) => invoke<Json>('scan_page', { url }),
  dlna_discover: () => invoke<Json>('dlna_discover', {}),
  dlna_browse: (control: string, id: string) => invoke<Json>('dlna_browse', { control, id }),
  cast_discover: () => invoke<Json>('cast_discover', {}),
  cast_status: () => invoke<Json>('cast_status', {}),
  cast_stop: () => invoke<Json>('cast_stop', {}),
  cast_firewall: () => invoke<Json>('cast_firewall', {}),
  cast_firewall_allow: () => invoke<Json>('cast_firewall_allow', {}),
  cast_network_private: () => invoke<Json>('cast_network_private', {}),
  mirror_open: () => invoke<Json>('mirror_open', {}),
  cast_start: (id: string, source: Args, start: number, compat = false) => invoke<Json>('cast_start', { id, source, start, compat }),
  cast_control: (action: string, value = 0) => invoke<Json>('cast_control', { action, value }),
  push_start: (targets: unknown[], height: number, fps: number, kbps: number) => invoke<Json>('push_start', { targets, height, fps, kbps }),
  push_chunk: (bytes: Uint8Array) => invoke<Json>('push_chunk', bytes),
  push_status: () => invoke<Json>('push_status', {}),
  push_stop: () => invoke<Json>('push_stop', {}),
  push_allow_direct: (id: string) => invoke<Json>('push_allow_direct', { id }),
  push_key_get: (id: string) => invoke<Json>('push_key_get', { id }),
  push_key_del: (id: string) => invoke<Json>('push_key_del', { id }),
  push_key_set: (id: string, server: string, key: string) => invoke<Json>('push_key_set', { id, server, key }),
  /** The raw-bytes save: the answer is the saved path. */
  save_bytes: (bytes: Uint8Array, name: string) => invoke<string>('save_bytes', bytes, { 'x-name': encodeURIComponent(name) }),
  win_close: () => invoke<Json>('win_close', {}),
  win_minimize: () => invoke<Json>('win_minimize', {}),
  /** Errors ignored. */
  win_close_ack: (): Promise<void> => ignoring('win_close_ack'),
  win_drag: () => invoke<Json>('win_drag', {}),
  win_monitors: () => invoke<Json>('win_monitors', {}),
  /** Errors ignored. */
  win_title: (title: string): Promise<void> => ignoring('win_title', { title }),
  win_on_top: (on: boolean) => invoke<Json>('win_on_top', { on }),
  win_auto_hide: (on: boolean) => invoke<Json>('win_auto_hide', { on }),
  win_wall: (on: boolean) => invoke<Json>('win_wall', { on }),
  win_opacity: (alpha: number) => invoke<Json>('win_opacity', { alpha }),
  win_peek: (hide: boolean) => invoke<Json>('win_peek', { hide }),
  win_mini: (on: boolean, width = 980, height = 88) => invoke<Json>('win_mini', { on, width, height }),
};

export type NativeCommands = typeof native;
