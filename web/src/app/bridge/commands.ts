// The native commands as the page calls them: each command's mode and argument keys,
// declared once. The wrappers in native.ts call through `call`, so a key the
// declaration lacks, or a value of the wrong type, does not compile; the contract test
// (test/unit/contract.test.ts) holds this table to the native command table
// (`ovs-invoke --commands`): every native command is declared here with the same keys,
// types and mode, and every command declared here is native unless it is `pending`.

/** A key's JSON type as the native argument reader reads it. `json` (any value) only
 *  appears on pending commands: the native reader has no such field yet. */
export type ArgType = 'string' | 'boolean' | 'u32' | 'u64' | 'f64' | 'string[]' | 'json';
/** A key's declaration: its type, with "?" when the key may be left out (or null). */
export type ArgDecl = ArgType | `${ArgType}?`;
export type ArgSpec = Readonly<Record<string, ArgDecl>>;

export interface CommandDecl {
  readonly mode: 'sync' | 'async';
  readonly args: ArgSpec;
  /** The call's body is raw bytes (the keyed arguments stay empty). */
  readonly bytes?: true;
  /** Called by the page but not built on the native side yet ("Command X not found"). */
  readonly pending?: true;
}

export const COMMANDS = {
  // ---- application core and windows ----
  launch_files: { mode: 'sync', args: {} },
  open_external: { mode: 'sync', args: { url: 'string' } },
  open_default_apps: { mode: 'sync', args: {} },
  screen_capture_available: { mode: 'async', args: {} },
  win_on_top: { mode: 'sync', args: { on: 'boolean' } },
  win_minimize: { mode: 'sync', args: {} },
  win_fullscreen: { mode: 'sync', args: { on: 'boolean' } },
  win_title: { mode: 'sync', args: { title: 'string' } },
  win_drag: { mode: 'sync', args: {} },
  win_monitors: { mode: 'sync', args: {} },
  // ---- close gate, mini window, video wall ----
  win_close: { mode: 'sync', args: {} },
  win_close_ack: { mode: 'sync', args: {} },
  app_busy: { mode: 'sync', args: {} },
  win_mini: { mode: 'sync', args: { on: 'boolean', width: 'f64?', height: 'f64?' } },
  win_opacity: { mode: 'sync', args: { alpha: 'f64' } },
  win_auto_hide: { mode: 'sync', args: { on: 'boolean' } },
  win_peek: { mode: 'sync', args: { hide: 'boolean' } },
  win_wall: { mode: 'async', args: { on: 'boolean' } },
  // ---- media tools: probe, encoder caps, files and folders ----
  probe: { mode: 'async', args: { path: 'string' } },
  set_max_width: { mode: 'async', args: { width: 'u32' } },
  list_media: { mode: 'async', args: { path: 'string' } },
  sibling_subs: { mode: 'async', args: { path: 'string' } },
  read_small_file: { mode: 'async', args: { path: 'string' } },
  save_bytes: { mode: 'async', args: {}, bytes: true },
  save_stream: { mode: 'async', args: {}, bytes: true },
  reveal: { mode: 'async', args: { path: 'string' } },
  // ---- stream registry ----
  media_url: {
    mode: 'async',
    args: { path: 'string', mode: 'string', start: 'f64', audio: 'u32?', maxH: 'u32?', fps: 'u32?', boost: 'boolean?' },
  },
  url_stream: {
    mode: 'async',
    args: { url: 'string', mode: 'string', start: 'f64', maxH: 'u32?', fps: 'u32?', boost: 'boolean?', probe: 'boolean?' },
  },
  // ---- audio levels and subtitles ----
  audio_levels: { mode: 'async', args: { path: 'string' } },
  audio_levels_cancel: { mode: 'sync', args: {} },
  extract_subtitle: { mode: 'async', args: { path: 'string', index: 'u32' } },
  // ---- downloads ----
  download_start: { mode: 'async', args: { url: 'string', filename: 'string' } },
  download_cancel: { mode: 'sync', args: { id: 'string' } },
  // ---- online video, casting, push, AI ----
  ytdl_cancel: { mode: 'sync', args: { id: 'string' } },
  ytdl_search_gen: { mode: 'sync', args: {} },
  ytdl_search_stop: { mode: 'sync', args: { gen: 'u64' } },
  ytdl_web_search: { mode: 'async', args: { q: 'string', page: 'u32?' } },
  ytdl_status: { mode: 'async', args: {} },
  ytdl_install: { mode: 'async', args: { nightly: 'boolean?' } },
  ytdl_needs_update: { mode: 'async', args: {} },
  ytdl_search: { mode: 'async', args: { q: 'string', site: 'string', n: 'u32', newest: 'boolean?', gen: 'u64?' } },
  ytdl_info: { mode: 'async', args: { url: 'string', typed: 'boolean?' } },
  ytdl_list: { mode: 'async', args: { url: 'string', typed: 'boolean?' } },
  ytdl_subs: { mode: 'async', args: { url: 'string', lang: 'string', typed: 'boolean?' } },
  ytdl_start: { mode: 'async', args: { url: 'string', quality: 'string', opts: 'json?', typed: 'boolean?' } },
  ytdl_stream: {
    mode: 'async',
    args: {
      url: 'string',
      audio: 'boolean?',
      mode: 'string?',
      start: 'f64?',
      fresh: 'boolean?',
      height: 'u32?',
      cap: 'u32?',
      fps: 'u32?',
      boost: 'boolean?',
      typed: 'boolean?',
    },
  },
  push_start: { mode: 'async', args: { targets: 'json', height: 'u32', fps: 'u32', kbps: 'u32' } },
  push_chunk: { mode: 'async', args: {}, bytes: true },
  push_status: { mode: 'async', args: {} },
  push_stop: { mode: 'async', args: {} },
  push_key_get: { mode: 'async', args: { id: 'string' } },
  push_key_set: { mode: 'async', args: { id: 'string', server: 'string', key: 'string' } },
  push_key_del: { mode: 'async', args: { id: 'string' } },
  push_allow_direct: { mode: 'sync', args: { id: 'string' } },
  asr_cancel: { mode: 'sync', args: {} },
  llm_cancel: { mode: 'sync', args: {} },

  asr_status: { mode: 'sync', args: {} },
  llm_status: { mode: 'sync', args: {} },
  asr_run: { mode: 'async', args: { path: 'string', model: 'string', lang: 'string' } },
  llm_translate: { mode: 'async', args: { lines: 'string[]', src: 'string', dst: 'string', model: 'string' } },
  llm_ask: { mode: 'async', args: { tasks: 'json', model: 'string' } },
  check_update: { mode: 'async', args: {} },
  update_download: { mode: 'async', args: { url: 'string', sha256: 'string', version: 'string' } },
  update_install: { mode: 'sync', args: { now: 'boolean' } },
  cast_discover: { mode: 'async', args: {} },
  dlna_discover: { mode: 'async', args: {} },
  scan_page: { mode: 'async', args: { url: 'string' } },
  dlna_browse: { mode: 'async', args: { control: 'string', id: 'string' } },
  cast_start: { mode: 'async', args: { id: 'string', source: 'json', start: 'f64', compat: 'boolean?' } },
  cast_stop: { mode: 'async', args: {} },
  cast_status: { mode: 'async', args: {} },
  cast_control: { mode: 'async', args: { action: 'string', value: 'f64?' } },

  // ---- not built on the native side yet ----
  cast_firewall: { mode: 'async', args: {} },
  cast_firewall_allow: { mode: 'async', args: {} },
  cast_network_private: { mode: 'async', args: {} },
  mirror_open: { mode: 'sync', args: {} },
} as const satisfies Record<string, CommandDecl>;

export type CommandName = keyof typeof COMMANDS;

type ValueOf<T extends ArgType> = T extends 'string'
  ? string
  : T extends 'boolean'
    ? boolean
    : T extends 'string[]'
      ? readonly string[]
      : T extends 'json'
        ? unknown
        : number;
type Required<S extends ArgSpec> = {
  [K in keyof S as S[K] extends `${string}?` ? never : K]: S[K] extends ArgType ? ValueOf<S[K]> : never;
};
type Optional<S extends ArgSpec> = {
  [K in keyof S as S[K] extends `${string}?` ? K : never]?: S[K] extends `${infer T extends ArgType}?` ? ValueOf<T> | null : never;
};
/** The keyed arguments of a command as its declaration types them. */
export type ArgsOf<C extends CommandName> = Required<(typeof COMMANDS)[C]['args']> & Optional<(typeof COMMANDS)[C]['args']>;
/** The commands whose body is raw bytes. */
export type BytesCommand = { [C in CommandName]: (typeof COMMANDS)[C] extends { bytes: true } ? C : never }[CommandName];
export type KeyedCommand = Exclude<CommandName, BytesCommand>;
