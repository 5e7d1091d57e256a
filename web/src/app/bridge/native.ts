// NativeBridge: the only code that touches the shell's global `__OVS__`.
// One typed wrapper per native command; the wrappers whose failure has a
// defined default answer it instead of rejecting.
import type { ArgsOf, BytesCommand, KeyedCommand } from './commands';
import type { OvsBridge, OvsDragDropEvent, OvsOpenOptions } from './ovs';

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

/** Calls a keyed command with the arguments its declaration types (bridge/commands.ts). */
export function call<C extends KeyedCommand>(cmd: C, args: ArgsOf<C>): Promise<unknown> {
  return invoke<unknown>(cmd, args as Args);
}

/** Calls a raw-bytes command. */
function callBytes(cmd: BytesCommand, bytes: Uint8Array, headers?: Record<string, string>): Promise<unknown> {
  return invoke<unknown>(cmd, bytes, headers);
}

/** Calls a command and answers `fallback` on any failure or an answer `check` refuses. */
async function orDefault<C extends KeyedCommand, T>(cmd: C, args: ArgsOf<C>, fallback: T, check: (v: unknown) => v is T): Promise<T> {
  try {
    const v = await call(cmd, args);
    return check(v) ? v : fallback;
  } catch {
    return fallback;
  }
}

async function ignoring<C extends KeyedCommand>(cmd: C, args: ArgsOf<C>): Promise<void> {
  try {
    await call(cmd, args);
  } catch {
    /* errors of this command are ignored */
  }
}

const isStringList = (v: unknown): v is string[] => Array.isArray(v) && v.every((x) => typeof x === 'string');
const isBool = (v: unknown): v is boolean => typeof v === 'boolean';
const isFiniteNumber = (v: unknown): v is number => typeof v === 'number' && Number.isFinite(v);
const orNull = <T>(v: T | undefined | null): T | null => (v === undefined || v === null ? null : v);
const record = (v: unknown): Record<string, unknown> =>
  v && typeof v === 'object' && !Array.isArray(v) ? (v as Record<string, unknown>) : {};
/** A non-empty text, else undefined. */
const text = (v: unknown): string | undefined => (typeof v === 'string' && v !== '' ? v : undefined);
/** A finite number that is not negative, else 0 (unknown). */
const amount = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);
const list = (v: unknown): unknown[] => (Array.isArray(v) ? v : []);

// ---- answers -------------------------------------------------------------
// Each answer is decoded here, once, into its type; the features never read raw JSON.

/** One audio or subtitle stream of a probe. */
export interface ProbeStream {
  index: number;
  codec: string;
  lang: string | null;
  title: string | null;
  default: boolean;
}

/** What `probe` tells of a local file. Unknown texts are undefined, unknown amounts 0. */
export interface MediaProbe {
  name?: string;
  size: number;
  container?: string;
  duration: number;
  vcodec?: string;
  acodec?: string;
  width: number;
  height: number;
  audio: ProbeStream[];
  subs: ProbeStream[];
  direct_ok: boolean;
  /** The delivery the file needs: "direct", "remux" or "transcode". */
  needs?: string;
  hdr: boolean;
  fps: number;
  /** Chapter starts (seconds) and titles, in file order. */
  chapters: ProbeChapter[];
}

export interface ProbeChapter {
  start: number;
  title: string;
}

/** The probe used when a file cannot be probed: it is converted. */
export const FALLBACK_PROBE: MediaProbe = Object.freeze({
  container: 'unknown',
  size: 0,
  duration: 0,
  vcodec: 'unknown',
  width: 0,
  height: 0,
  audio: [],
  subs: [],
  direct_ok: false,
  needs: 'transcode',
  hdr: false,
  fps: 0,
  chapters: [],
}) as MediaProbe;

function decodeStream(v: unknown): ProbeStream {
  const o = record(v);
  return {
    index: amount(o.index),
    codec: typeof o.codec === 'string' ? o.codec : '',
    lang: typeof o.lang === 'string' ? o.lang : null,
    title: typeof o.title === 'string' ? o.title : null,
    default: o.default === true,
  };
}

export function decodeProbe(v: unknown): MediaProbe {
  const o = record(v);
  return {
    name: text(o.name),
    size: amount(o.size),
    container: text(o.container),
    duration: amount(o.duration),
    vcodec: text(o.vcodec),
    acodec: text(o.acodec),
    width: amount(o.width),
    height: amount(o.height),
    audio: list(o.audio).map(decodeStream),
    subs: list(o.subs).map(decodeStream),
    direct_ok: o.direct_ok === true,
    needs: text(o.needs),
    hdr: o.hdr === true,
    fps: amount(o.fps),
    chapters: list(o.chapters).flatMap((c) => {
      const r = record(c);
      return typeof r.start === 'number' && Number.isFinite(r.start) && r.start >= 0
        ? [{ start: r.start, title: text(r.title) ?? '' }]
        : [];
    }),
  };
}

/** A registered network stream: its loopback URL (null when the answer had none) and duration (0: unknown). */
export interface StreamAnswer {
  url: string | null;
  duration: number;
}
const decodeStreamAnswer = (v: unknown): StreamAnswer => {
  const o = record(v);
  return { url: typeof o.url === 'string' ? o.url : null, duration: amount(o.duration) };
};

/** An online video's stream: also whether it is live and its title. */
export interface GrabStream extends StreamAnswer {
  live: boolean;
  title?: string;
}
const decodeGrab = (v: unknown): GrabStream => ({ ...decodeStreamAnswer(v), live: record(v).live === true, title: text(record(v).title) });

/** The conversion limits after `set_max_width` (null when the answer had none). */
export interface ConversionLimit {
  h264: string | null;
  av1: string | null;
  max_width: number;
}
const decodeLimit = (v: unknown): ConversionLimit | null => {
  const o = record(v);
  if (typeof o.max_width !== 'number') return null;
  return { h264: typeof o.h264 === 'string' ? o.h264 : null, av1: typeof o.av1 === 'string' ? o.av1 : null, max_width: o.max_width };
};

/** Subtitles and videos beside a file. */
export interface SiblingSubs {
  subs: string[];
  /** How many media files the folder holds. */
  videos: number;
}
const strings = (v: unknown): string[] => list(v).filter((x): x is string => typeof x === 'string');

/** One monitor the video wall covers. */
export interface WallMonitor {
  x: number;
  y: number;
  w: number;
  h: number;
  scale: number;
  main: boolean;
}
const decodeWall = (v: unknown): WallMonitor[] =>
  list(v).map((m) => {
    const o = record(m);
    const n = (x: unknown) => (typeof x === 'number' && Number.isFinite(x) ? x : 0);
    return { x: n(o.x), y: n(o.y), w: n(o.w), h: n(o.h), scale: n(o.scale) || 1, main: o.main === true };
  });

/** A media link found on a page. */
export interface ScanHit {
  url: string;
  /** The display name from the link's last path segment. */
  name?: string;
  /** "video", "audio" or "stream". */
  kind?: string;
}
const decodeScan = (v: unknown): ScanHit[] =>
  list(v).flatMap((x) => {
    const o = record(x);
    return typeof o.url === 'string' ? [{ url: o.url, name: text(o.name), kind: text(o.kind) }] : [];
  });

/** The downloader's state. */
export interface EngineState {
  installed: boolean;
  version: string | null;
}

/** What the downloader knows of one video; unknown values are null. */
export interface GrabInfo {
  title: string;
  uploader: string | null;
  duration: number | null;
  thumbnail: string | null;
  isLive: boolean;
  views: number | null;
  subtitles: string[];
}
const decodeInfo = (v: unknown): GrabInfo => {
  let o = record(v);
  if (typeof v === 'string') {
    try {
      o = record(JSON.parse(v));
    } catch {
      /* not JSON: nothing known */
    }
  }
  const n = (y: unknown) => (typeof y === 'number' && Number.isFinite(y) ? y : null);
  const s = (y: unknown) => (typeof y === 'string' ? y : null);
  return {
    title: s(o.title) ?? '',
    uploader: s(o.uploader),
    duration: n(o.duration),
    thumbnail: s(o.thumbnail),
    isLive: o.is_live === true,
    views: n(o.views),
    subtitles: strings(o.subtitles),
  };
};

/** One row of a search or playlist answer; unknown values are null. */
export interface SearchRow {
  url: string;
  title: string;
  channel: string | null;
  duration: number | null;
  thumbnail: string | null;
  views: number | null;
}
const decodeRows = (v: unknown): SearchRow[] =>
  list(v).flatMap((x) => {
    const o = record(x);
    if (typeof o.url !== 'string' || o.url === '') return [];
    const n = (y: unknown) => (typeof y === 'number' && Number.isFinite(y) ? y : null);
    const s = (y: unknown) => (typeof y === 'string' ? y : null);
    return [
      { url: o.url, title: s(o.title) ?? '', channel: s(o.channel), duration: n(o.duration), thumbnail: s(o.thumbnail), views: n(o.views) },
    ];
  });

/** The bytes of a small text file. */
const decodeBytes = (v: unknown): Uint8Array => {
  if (!Array.isArray(v)) throw 'not a text file';
  return Uint8Array.from(v, (n) => (typeof n === 'number' ? n & 255 : 0));
};
const decodeText = (v: unknown): string => (typeof v === 'string' ? v : '');

/** What the speech engine has installed (`asr_status`). */
export interface AsrStatus {
  engine: boolean;
  /** Installed model names, "small" before "base". */
  models: string[];
}
/** What the language-model engine has installed (`llm_status`). */
export interface LlmStatus {
  /** False: this system offers no local language model; the page uses its own fallback. */
  available: boolean;
  engine: boolean;
  /** Installed model names, "best" before "fast". */
  models: string[];
}
/** One `llm_ask` task: system prompt, text, max_tokens. */
export type AskTask = [system: string, text: string, maxTokens: number];
const decodeAsrStatus = (v: unknown): AsrStatus => ({ engine: record(v).engine === true, models: strings(record(v).models) });
const decodeLlmStatus = (v: unknown): LlmStatus => ({
  available: record(v).available === true,
  engine: record(v).engine === true,
  models: strings(record(v).models),
});
/** The update check's answer: the running and offered versions, the installer and its digest. */
export interface UpdateInfo {
  current: string;
  latest: string;
  url: string;
  sha256: string;
  newer: boolean;
}
const decodeUpdateInfo = (v: unknown): UpdateInfo => {
  const r = record(v);
  const s = (x: unknown): string => (typeof x === 'string' ? x : '');
  return { current: s(r.current), latest: s(r.latest), url: s(r.url), sha256: s(r.sha256), newer: r.newer === true };
};
/** One media server of `dlna_discover`: `control` is what `dlna_browse` takes. */
export interface DlnaServer {
  name: string;
  location: string;
  control: string;
}
const decodeDlnaServer = (v: unknown): DlnaServer => {
  const r = record(v);
  const s = (x: unknown): string => (typeof x === 'string' ? x : '');
  return { name: s(r.name), location: s(r.location), control: s(r.control) };
};
/** One entry of `dlna_browse`: a folder (no url, mime or size) or a media item. */
export interface DlnaEntry {
  id: string;
  title: string;
  container: boolean;
  url: string | null;
  mime: string | null;
  size: number | null;
}
const decodeDlnaEntry = (v: unknown): DlnaEntry => {
  const r = record(v);
  const s = (x: unknown): string => (typeof x === 'string' ? x : '');
  return {
    id: s(r.id),
    title: s(r.title),
    container: r.container === true,
    url: typeof r.url === 'string' ? r.url : null,
    mime: typeof r.mime === 'string' ? r.mime : null,
    size: isFiniteNumber(r.size) && r.size >= 0 ? r.size : null,
  };
};
/** One renderer of `cast_discover`; `volume` tells whether its volume can be set. */
export interface CastDevice {
  id: string;
  name: string;
  ip: string;
  volume: boolean;
}
const decodeCastDevice = (v: unknown): CastDevice => {
  const r = record(v);
  const s = (x: unknown): string => (typeof x === 'string' ? x : '');
  return { id: s(r.id), name: s(r.name), ip: s(r.ip), volume: r.volume === true };
};
/** What `cast_start` casts: a local file (`path`) or, without one, a web stream (`url`). */
export interface CastSource {
  path?: string | null;
  url?: string | null;
  title: string;
  duration?: number | null;
  /** Audio stream, counted among the file's audio streams from 0. */
  audio?: number | null;
}
export type CastMode = 'direct' | 'remux' | 'transcode' | 'audio';
export type CastAction = 'pause' | 'play' | 'seek' | 'volume';
const castMode = (v: unknown): CastMode | '' => (v === 'direct' || v === 'remux' || v === 'transcode' || v === 'audio' ? v : '');
/** The answer of `cast_start`: the renderer's name, how it gets the media and its volume (null: unknown or none). */
export interface CastStarted {
  name: string;
  mode: CastMode | '';
  volume: number | null;
}
const decodeCastStarted = (v: unknown): CastStarted => {
  const r = record(v);
  return { name: typeof r.name === 'string' ? r.name : '', mode: castMode(r.mode), volume: isFiniteNumber(r.volume) ? r.volume : null };
};
/** The answer of `cast_status`; `active` false with empty texts when nothing is cast. */
export interface CastStatus {
  active: boolean;
  name: string;
  /** The TV's own transport state ("PLAYING", "PAUSED_PLAYBACK", ...), or "UNREACHABLE". */
  state: string;
  position: number;
  duration: number;
  mode: CastMode | '';
  /** Connections the TV made to our media server. */
  requests: number;
  endpoint: string;
  model: string;
  encoder: string;
}
const decodeCastStatus = (v: unknown): CastStatus => {
  const r = record(v);
  const s = (x: unknown): string => (typeof x === 'string' ? x : '');
  return {
    active: r.active === true,
    name: s(r.name),
    state: s(r.state),
    position: amount(r.position),
    duration: amount(r.duration),
    mode: castMode(r.mode),
    requests: amount(r.requests),
    endpoint: s(r.endpoint),
    model: s(r.model),
    encoder: s(r.encoder),
  };
};
/** The answer of `cast_firewall`: our allow rule, the zones of the networks that lead to the TVs, and the firewall's name. */
export interface FirewallStatus {
  rule: 'allow' | 'block' | 'none';
  /** A network that leads to the TVs is in a public zone. */
  public: boolean;
  /** The allow rule applies on that public network too (or no firewall runs). */
  allow_public: boolean;
  off: boolean;
  /** "firewalld", "ufw", or empty when no firewall runs. */
  name: string;
}
/** Null when the check gave no usable answer. */
export const decodeFirewall = (v: unknown): FirewallStatus | null => {
  if (!v || typeof v !== 'object') return null;
  const r = record(v);
  const rule = r.rule === 'allow' || r.rule === 'block' ? r.rule : 'none';
  return {
    rule,
    public: r.public === true,
    allow_public: r.allow_public === true,
    off: r.off === true,
    name: typeof r.name === 'string' ? r.name : '',
  };
};
const decodeNumbers = (v: unknown): number[] => list(v).map((x) => (typeof x === 'number' && Number.isFinite(x) ? x : 0));
const done = (_answer: unknown): void => undefined;

/** A destination's remembered server address and stream key. */
/** One destination of a push: its ingest URL ("rtmp://" or "rtmps://") and stream key (may be empty when the URL holds it). */
export interface PushTargetIn {
  id: string;
  server: string;
  key: string;
}

export interface SavedDestination {
  server: string;
  key: string;
}
const savedDestination = (v: unknown): SavedDestination | null => {
  const r = record(v);
  return typeof r.server === 'string' && typeof r.key === 'string' ? { server: r.server, key: r.key } : null;
};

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
// One wrapper per declared command (bridge/commands.ts). Answers of commands that are not
// built on the native side yet stay `unknown` until their command is.

export interface StreamOpts {
  maxH?: number | null;
  fps?: number | null;
  boost?: boolean | null;
}

export const native = {
  /** Paths of the command line; a failure counts as no files. */
  launch_files: (): Promise<string[]> => orDefault('launch_files', {}, [] as string[], isStringList),
  list_media: async (path: string): Promise<string[]> => strings(await call('list_media', { path })),
  probe: async (path: string): Promise<MediaProbe> => decodeProbe(await call('probe', { path })),
  /** The loopback URL of a local file's stream. */
  media_url: async (path: string, mode: string, start: number, audio: number | null, o: StreamOpts = {}): Promise<string> =>
    decodeText(await call('media_url', { path, mode, start, audio, maxH: orNull(o.maxH), fps: orNull(o.fps), boost: orNull(o.boost) })),
  url_stream: async (url: string, mode: string, start: number, o: StreamOpts & { probe?: boolean } = {}): Promise<StreamAnswer> =>
    decodeStreamAnswer(
      await call('url_stream', {
        url,
        mode,
        start,
        maxH: orNull(o.maxH),
        fps: orNull(o.fps),
        boost: orNull(o.boost),
        probe: o.probe !== false,
      }),
    ),
  ytdl_stream: async (
    url: string,
    audio: boolean,
    mode: string,
    start: number,
    o: { fresh?: boolean; height?: number; cap?: number | null; fps?: number | null; boost?: boolean | null } = {},
  ): Promise<GrabStream> =>
    decodeGrab(
      await call('ytdl_stream', {
        url,
        audio,
        mode,
        start,
        fresh: o.fresh ?? false,
        height: o.height ?? 0,
        cap: orNull(o.cap),
        fps: orNull(o.fps),
        boost: orNull(o.boost),
      }),
    ),
  ytdl_info: async (url: string, typed = false): Promise<GrabInfo> => decodeInfo(await call('ytdl_info', { url, typed })),
  ytdl_search: async (q: string, site: string, gen: number, n = 20, newest = false): Promise<SearchRow[]> =>
    decodeRows(await call('ytdl_search', { q, site, n, newest, gen })),
  ytdl_list: async (url: string, typed = false): Promise<SearchRow[]> => decodeRows(await call('ytdl_list', { url, typed })),
  /** The subtitle text (WebVTT) in that language. */
  ytdl_subs: async (url: string, lang: string): Promise<string> => decodeText(await call('ytdl_subs', { url, lang })),
  ytdl_status: async (): Promise<EngineState> => {
    const o = record(await call('ytdl_status', {}));
    return { installed: o.installed === true, version: typeof o.version === 'string' ? o.version : null };
  },
  ytdl_needs_update: async (): Promise<boolean> => (await call('ytdl_needs_update', {})) === true,
  ytdl_install: (nightly?: boolean): Promise<unknown> => call('ytdl_install', nightly ? { nightly: true } : {}),
  /** A failure or a non-number answer counts as 0. */
  ytdl_search_gen: (): Promise<number> => orDefault('ytdl_search_gen', {}, 0, isFiniteNumber),
  ytdl_search_stop: (gen: number): Promise<void> => ignoring('ytdl_search_stop', { gen }),
  ytdl_web_search: async (q: string, page = 0): Promise<SearchRow[]> => decodeRows(await call('ytdl_web_search', { q, page })),
  /** Starts a save job; answers its id. */
  ytdl_start: async (url: string, quality: string, opts: Args = {}, typed = false): Promise<string> => {
    const id = await call('ytdl_start', { url, quality, opts, typed });
    if (typeof id !== 'string' || !id) throw 'no job id';
    return id;
  },
  /** Whether a job of that id was running. */
  ytdl_cancel: async (id: string): Promise<boolean> => (await call('ytdl_cancel', { id })) === true,
  sibling_subs: async (path: string): Promise<SiblingSubs> => {
    const o = record(await call('sibling_subs', { path }));
    return { subs: strings(o.subs), videos: typeof o.videos === 'number' && Number.isFinite(o.videos) && o.videos >= 0 ? o.videos : 0 };
  },
  /** The bytes of a small text file (subtitles, playlists). */
  read_small_file: async (path: string): Promise<Uint8Array> => decodeBytes(await call('read_small_file', { path })),
  reveal: async (path: string): Promise<void> => done(await call('reveal', { path })),
  audio_levels: async (path: string): Promise<number[]> => decodeNumbers(await call('audio_levels', { path })),
  audio_levels_cancel: (): Promise<void> => ignoring('audio_levels_cancel', {}),
  /** The subtitle stream as SRT text. */
  extract_subtitle: async (path: string, index: number): Promise<string> => decodeText(await call('extract_subtitle', { path, index })),
  asr_status: async (): Promise<AsrStatus> => decodeAsrStatus(await call('asr_status', {})),
  asr_cancel: async (): Promise<void> => done(await call('asr_cancel', {})),
  llm_status: async (): Promise<LlmStatus> => decodeLlmStatus(await call('llm_status', {})),
  llm_cancel: async (): Promise<void> => done(await call('llm_cancel', {})),
  asr_run: async (path: string, model: string, lang: string): Promise<string> => decodeText(await call('asr_run', { path, model, lang })),
  /** One text per input line, in order. */
  llm_translate: async (lines: string[], src: string, dst: string, model: string): Promise<string[]> =>
    strings(await call('llm_translate', { lines, src, dst, model })),
  /** One reply per task, in order ("" for a task that got none). */
  llm_ask: async (tasks: AskTask[], model: string): Promise<string[]> => strings(await call('llm_ask', { tasks, model })),
  /** The download's id. */
  download_start: async (url: string, filename: string): Promise<string> => decodeText(await call('download_start', { url, filename })),
  download_cancel: async (id: string): Promise<void> => done(await call('download_cancel', { id })),
  check_update: async (): Promise<UpdateInfo> => decodeUpdateInfo(await call('check_update', {})),
  /** The verified installer's path. */
  update_download: async (url: string, sha256: string, version: string): Promise<string> =>
    decodeText(await call('update_download', { url, sha256, version })),
  /** With now the program ends once the installer has started. */
  update_install: async (now: boolean): Promise<void> => done(await call('update_install', { now })),
  /** A failure counts as not busy. */
  app_busy: (): Promise<boolean> => orDefault('app_busy', {}, false, isBool),
  /** The conversion limits now in force (null when the answer had none). */
  set_max_width: async (width: number): Promise<ConversionLimit | null> => decodeLimit(await call('set_max_width', { width })),
  open_external: async (url: string): Promise<void> => done(await call('open_external', { url })),
  open_default_apps: async (): Promise<void> => done(await call('open_default_apps', {})),
  /** Whether the desktop can share a window or the screen with the web view (its portal is there). */
  screen_capture_available: async (): Promise<boolean> => (await call('screen_capture_available', {})) === true,
  scan_page: async (url: string): Promise<ScanHit[]> => decodeScan(await call('scan_page', { url })),
  /** Media servers of the home network, in the order they answered. */
  dlna_discover: async (): Promise<DlnaServer[]> => list(await call('dlna_discover', {})).map(decodeDlnaServer),
  /** The folders, then the audio and video items, of one folder ("0" is the root). */
  dlna_browse: async (control: string, id: string): Promise<DlnaEntry[]> =>
    list(await call('dlna_browse', { control, id })).map(decodeDlnaEntry),
  /** The renderers on the home network, sorted by name; ids hold until the next discovery. */
  cast_discover: async (): Promise<CastDevice[]> => list(await call('cast_discover', {})).map(decodeCastDevice),
  /** What the TV is doing now; never fails natively (an unreachable TV reads "UNREACHABLE"). */
  cast_status: async (): Promise<CastStatus> => decodeCastStatus(await call('cast_status', {})),
  cast_stop: async (): Promise<void> => done(await call('cast_stop', {})),
  /** The firewall as the TVs meet it; null when it could not be read. */
  cast_firewall: async (): Promise<FirewallStatus | null> => decodeFirewall(await call('cast_firewall', {})),
  /** Adds our allow rule for the local networks (administrator prompt); "firewall-denied" when declined. */
  cast_firewall_allow: async (): Promise<void> => done(await call('cast_firewall_allow', {})),
  /** Moves the networks that lead to the TVs out of a public zone (administrator prompt). */
  cast_network_private: async (): Promise<void> => done(await call('cast_network_private', {})),
  /** Opens the desktop's screen casting (or its display settings). */
  mirror_open: async (): Promise<void> => done(await call('mirror_open', {})),
  /** Casts a local file or a web stream to a renderer of the last discovery; "stopped" when a newer start or a stop came first. */
  cast_start: async (id: string, source: CastSource, start: number, compat = false): Promise<CastStarted> =>
    decodeCastStarted(await call('cast_start', { id, source, start, compat })),
  cast_control: async (action: CastAction, value = 0): Promise<void> => done(await call('cast_control', { action, value })),
  /** Starts pushing to up to four destinations and answers the encoder's name; rejects with "no-targets", "too-many",
   * "server:<id>", "key:<id>", "tls:<id>", "no-encoder" or the reason the encoder could not start. */
  push_start: async (targets: PushTargetIn[], height: number, fps: number, kbps: number): Promise<string> =>
    text(await call('push_start', { targets, height, fps, kbps })) ?? '',
  /** Hands one recorded slice (Matroska) to the encoder; rejects with "not-running", "slow", "encoder" or the push's error. */
  push_chunk: async (bytes: Uint8Array): Promise<void> => done(await callBytes('push_chunk', bytes)),
  /** What is being pushed now (the status record). */
  push_status: async (): Promise<Record<string, unknown>> => record(await call('push_status', {})),
  push_stop: async (): Promise<void> => done(await call('push_stop', {})),
  /** Lets a destination whose key proxy keeps failing go direct; rejects with "not-running", "no-target" or "not-asked". */
  push_allow_direct: async (id: string): Promise<void> => done(await call('push_allow_direct', { id })),
  /** The remembered server and key of a destination; null when none is stored (or no keyring answers). */
  push_key_get: async (id: string): Promise<SavedDestination | null> => savedDestination(await call('push_key_get', { id })),
  /** Remembers a destination's server and key in the keyring; rejects with "id", "too-long" or "credential". */
  push_key_set: async (id: string, server: string, key: string): Promise<void> => done(await call('push_key_set', { id, server, key })),
  /** Forgets a destination's server and key. */
  push_key_del: async (id: string): Promise<void> => done(await call('push_key_del', { id })),
  /** The raw-bytes save: the answer is the saved path. */
  save_bytes: async (bytes: Uint8Array, name: string): Promise<string> =>
    decodeText(await callBytes('save_bytes', bytes, { 'x-name': encodeURIComponent(name) })),
  /**
   * A recording written in pieces: `{name}` opens a new file with the first bytes and answers
   * {id, path}; `{id}` appends and answers the size so far; `{id, end: true}` appends and closes,
   * answering the path.
   */
  save_stream: async (bytes: Uint8Array, o: { name: string } | { id: string; end?: boolean }): Promise<unknown> => {
    const headers: Record<string, string> =
      'name' in o ? { 'x-name': encodeURIComponent(o.name) } : { 'x-id': o.id, ...(o.end ? { 'x-end': '1' } : {}) };
    return callBytes('save_stream', bytes, headers);
  },
  win_close: async (): Promise<void> => done(await call('win_close', {})),
  win_minimize: async (): Promise<void> => done(await call('win_minimize', {})),
  /** Errors ignored. */
  win_close_ack: (): Promise<void> => ignoring('win_close_ack', {}),
  win_drag: async (): Promise<void> => done(await call('win_drag', {})),
  /** How many monitors there are. */
  win_monitors: async (): Promise<number> => amount(await call('win_monitors', {})),
  /** Errors ignored. */
  win_title: (title: string): Promise<void> => ignoring('win_title', { title }),
  win_on_top: async (on: boolean): Promise<void> => done(await call('win_on_top', { on })),
  /** Full screen of the main window; answers the window's new state. */
  win_fullscreen: async (on: boolean): Promise<boolean> => (await call('win_fullscreen', { on })) === true,
  win_auto_hide: async (on: boolean): Promise<void> => done(await call('win_auto_hide', { on })),
  /** The monitors the wall covers (empty when it was switched off). */
  win_wall: async (on: boolean): Promise<WallMonitor[]> => decodeWall(await call('win_wall', { on })),
  win_opacity: async (alpha: number): Promise<void> => done(await call('win_opacity', { alpha })),
  /** Whether the window is now peeking out. */
  win_peek: async (hide: boolean): Promise<boolean> => (await call('win_peek', { hide })) === true,
  win_mini: async (on: boolean, width = 980, height = 88): Promise<void> => done(await call('win_mini', { on, width, height })),
};

export type NativeCommands = typeof native;
