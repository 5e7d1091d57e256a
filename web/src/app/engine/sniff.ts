// The in-page probe: what a browser file holds, from byte signatures of its
// first and last 2 MiB, and its track list from the Matroska or MP4 header.
// Pure functions over bytes; every parser stops at the first malformed
// element and answers what it read so far.

export const PROBE_SLICE = 2_097_152;

export type TrackKind = 'video' | 'audio' | 'sub' | 'other';

export interface ProbeTrack {
  kind: TrackKind;
  lang: string;
  name: string;
  /** The codec identifier as the container names it ("V_MPEG4/ISO/AVC", "tx3g"), when known. */
  codecId?: string;
}

export interface ProbeSub {
  codec: string;
  lang: string;
  title: string;
  /** The stream's index in the container (its place in the track list), when the list was read. */
  stream?: number;
}

export interface ProbeAudioTrack {
  lang: string;
  title: string;
}

export interface ProbeResult {
  container: string;
  vcodec?: string;
  acodec?: string;
  subs: ProbeSub[];
  /** One entry per audio stream (at most 8), with what the track list says of it. */
  atracks: ProbeAudioTrack[];
  audio: boolean;
  tracks: ProbeTrack[];
}

const enc = new TextEncoder();
const dec = new TextDecoder('utf-8', { fatal: false });

/** Index of `needle` (ASCII text or bytes) in `hay` from `from`, or -1. */
export function indexOfBytes(hay: Uint8Array, needle: string | Uint8Array, from = 0): number {
  const n = typeof needle === 'string' ? enc.encode(needle) : needle;
  if (n.length === 0) return from <= hay.length ? from : -1;
  const first = n[0]!;
  const last = hay.length - n.length;
  outer: for (let i = Math.max(0, from); i <= last; i++) {
    if (hay[i] !== first) continue;
    for (let k = 1; k < n.length; k++) if (hay[i + k] !== n[k]) continue outer;
    return i;
  }
  return -1;
}

function has(bufs: Uint8Array[], needle: string): boolean {
  return bufs.some((b) => indexOfBytes(b, needle) >= 0);
}

function count(buf: Uint8Array, needle: string, cap: number): number {
  let n = 0;
  let at = indexOfBytes(buf, needle);
  while (at >= 0 && n < cap) {
    n++;
    at = indexOfBytes(buf, needle, at + needle.length);
  }
  return n;
}

function ascii(b: Uint8Array, at: number, len: number): string {
  if (at < 0 || at + len > b.length) return '';
  let s = '';
  for (let i = 0; i < len; i++) s += String.fromCharCode(b[at + i]!);
  return s;
}

function extOf(name: string): string {
  const dot = name.lastIndexOf('.');
  if (dot <= 0 || dot === name.length - 1) return '';
  return name.slice(dot + 1).toLowerCase();
}

// ---- Matroska ---------------------------------------------------------------

interface Vint {
  value: number;
  len: number;
  unknown: boolean;
}

/** An EBML variable-length integer at `at` (the marker bit removed unless `keepMarker`), or null. */
export function readVint(b: Uint8Array, at: number, keepMarker = false): Vint | null {
  if (at >= b.length) return null;
  const first = b[at]!;
  if (first === 0) return null;
  let len = 1;
  while (len <= 8 && !(first & (0x80 >> (len - 1)))) len++;
  if (len > 8 || at + len > b.length) return null;
  let value = keepMarker ? first : first & (0xff >> len);
  let allOnes = value === 0xff >> len;
  for (let i = 1; i < len; i++) {
    const x = b[at + i]!;
    if (x !== 0xff) allOnes = false;
    value = value * 256 + x;
  }
  return { value, len, unknown: !keepMarker && allOnes };
}

interface Element {
  id: number;
  start: number; // payload start
  end: number; // payload end (clamped to the buffer)
}

/** The elements between `from` and `to`; stops at the first malformed one. */
function children(b: Uint8Array, from: number, to: number): Element[] {
  const out: Element[] = [];
  const limit = Math.min(to, b.length);
  let at = from;
  while (at < limit) {
    const id = readVint(b, at, true);
    if (!id || id.len > 4) break;
    const size = readVint(b, at + id.len);
    if (!size) break;
    const start = at + id.len + size.len;
    if (start > limit) break;
    const end = size.unknown ? limit : start + size.value;
    out.push({ id: id.value, start, end: Math.min(end, limit) });
    // An element that runs past its parent or the bytes we hold ends the list.
    if (end > limit) break;
    at = end;
  }
  return out;
}

function uintOf(b: Uint8Array, e: Element): number {
  let v = 0;
  for (let i = e.start; i < e.end && i < e.start + 8; i++) v = v * 256 + b[i]!;
  return v;
}

function textOf(b: Uint8Array, e: Element): string {
  let end = e.end;
  while (end > e.start && b[end - 1] === 0) end--;
  return dec.decode(b.subarray(e.start, end)).trim();
}

const TRACKS_ID = [0x16, 0x54, 0xae, 0x6b];
const MAX_CANDIDATES = 8;
const MAX_TRACKS = 64;

/** The Matroska track list from the bytes of the file's head. */
export function ebmlTracks(b: Uint8Array): ProbeTrack[] {
  const id = new Uint8Array(TRACKS_ID);
  let at = indexOfBytes(b, id);
  let candidates = 0;
  while (at >= 0 && candidates < MAX_CANDIDATES) {
    // A SeekHead entry names the Tracks ID after the SeekID element's head (53 AB 84).
    const isSeekRef = at >= 3 && b[at - 3] === 0x53 && b[at - 2] === 0xab;
    if (!isSeekRef) {
      candidates++;
      const size = readVint(b, at + 4);
      if (size) {
        const start = at + 4 + size.len;
        const end = size.unknown ? b.length : Math.min(b.length, start + size.value);
        const tracks = trackEntries(b, start, end);
        if (tracks.length) return tracks;
      }
    }
    at = indexOfBytes(b, id, at + 1);
  }
  return [];
}

function trackEntries(b: Uint8Array, from: number, to: number): ProbeTrack[] {
  const out: ProbeTrack[] = [];
  for (const e of children(b, from, to)) {
    if (out.length >= MAX_TRACKS) break;
    if (e.id !== 0xae) continue;
    let type = 0;
    let lang = '';
    let bcp = '';
    let name = '';
    let codecId = '';
    for (const f of children(b, e.start, e.end)) {
      if (f.id === 0x83) type = uintOf(b, f);
      else if (f.id === 0x22b59c) lang = textOf(b, f);
      else if (f.id === 0x22b59d) bcp = textOf(b, f);
      else if (f.id === 0x536e) name = textOf(b, f);
      else if (f.id === 0x86) codecId = textOf(b, f);
    }
    const kind: TrackKind = type === 1 ? 'video' : type === 2 ? 'audio' : type === 17 ? 'sub' : 'other';
    out.push({ kind, lang: bcp || lang || 'eng', name, codecId });
  }
  return out;
}

// ---- MP4 --------------------------------------------------------------------

interface Box {
  type: string;
  start: number; // payload start
  end: number; // payload end (clamped to the buffer)
}

/** The box at `at` within `to`, or null when its head is malformed. */
function boxAt(b: Uint8Array, at: number, to: number): Box | null {
  if (at + 8 > to) return null;
  const v = new DataView(b.buffer, b.byteOffset, b.byteLength);
  let size = v.getUint32(at);
  const type = ascii(b, at + 4, 4);
  let head = 8;
  if (size === 1) {
    if (at + 16 > to || v.getUint32(at + 8) !== 0) return null;
    size = v.getUint32(at + 12);
    head = 16;
  } else if (size === 0) {
    size = to - at;
  }
  if (size < head) return null;
  return { type, start: at + head, end: Math.min(at + size, to) };
}

function boxes(b: Uint8Array, from: number, to: number): Box[] {
  const out: Box[] = [];
  let at = from;
  while (at < to) {
    const x = boxAt(b, at, to);
    if (!x) break;
    out.push(x);
    if (x.end <= at) break;
    at = x.end;
    if (out.length > 4096) break;
  }
  return out;
}

function child(b: Uint8Array, parent: Box, type: string): Box | undefined {
  return boxes(b, parent.start, parent.end).find((x) => x.type === type);
}

const GENERIC_HANDLERS = [
  'handler',
  'core media',
  'apple',
  'mainconcept',
  'gpac',
  'l-smash',
  'isomedia',
  'sound',
  'video',
  'text',
  'subtitle',
  'mp4',
];

function handlerName(b: Uint8Array, hdlr: Box): string {
  let at = hdlr.start + 24;
  if (at >= hdlr.end) return '';
  // QuickTime writes a counted string: a length byte first.
  const n = b[at]!;
  if (n < 0x20 && n === hdlr.end - at - 1) at++;
  else if (n < 0x20 && n > 0 && at + 1 + n <= hdlr.end) return dec.decode(b.subarray(at + 1, at + 1 + n)).trim();
  let end = at;
  while (end < hdlr.end && b[end] !== 0) end++;
  return dec.decode(b.subarray(at, end)).trim();
}

function mdhdLang(b: Uint8Array, mdhd: Box): string {
  const version = b[mdhd.start];
  const at = mdhd.start + (version === 1 ? 32 : 20);
  if (at + 2 > mdhd.end) return '';
  const packed = (b[at]! << 8) | b[at + 1]!;
  const code = String.fromCharCode(((packed >> 10) & 31) + 0x60, ((packed >> 5) & 31) + 0x60, (packed & 31) + 0x60);
  return /^[a-z]{3}$/.test(code) ? code : '';
}

function sampleEntry(b: Uint8Array, minf: Box | undefined): string {
  if (!minf) return '';
  const stbl = child(b, minf, 'stbl');
  const stsd = stbl && child(b, stbl, 'stsd');
  if (!stsd || stsd.start + 16 > stsd.end) return '';
  return ascii(b, stsd.start + 12, 4);
}

function trakInfo(b: Uint8Array, trak: Box): ProbeTrack {
  const mdia = child(b, trak, 'mdia');
  const hdlr = mdia && child(b, mdia, 'hdlr');
  const mdhd = mdia && child(b, mdia, 'mdhd');
  const handler = hdlr ? ascii(b, hdlr.start + 8, 4) : '';
  const kind: TrackKind =
    handler === 'vide' ? 'video' : handler === 'soun' ? 'audio' : ['sbtl', 'text', 'subt'].includes(handler) ? 'sub' : 'other';
  let name = hdlr ? handlerName(b, hdlr) : '';
  const low = name.toLowerCase();
  if (GENERIC_HANDLERS.some((g) => low.startsWith(g))) name = '';
  const udta = child(b, trak, 'udta');
  const nameBox = udta && child(b, udta, 'name');
  if (nameBox) {
    const own = textOf(b, { id: 0, start: nameBox.start, end: nameBox.end });
    if (own) name = own;
  }
  return { kind, lang: mdhd ? mdhdLang(b, mdhd) : '', name, codecId: sampleEntry(b, mdia && child(b, mdia, 'minf')) };
}

/** The MP4 track list from the file's head and tail (the "moov" box may sit at either end). */
export function mp4Tracks(bufs: Uint8Array[]): ProbeTrack[] {
  let candidates = 0;
  for (const b of bufs) {
    let at = indexOfBytes(b, 'moov');
    while (at >= 0 && candidates < MAX_CANDIDATES) {
      const moov = at >= 4 ? boxAt(b, at - 4, b.length) : null;
      if (moov && moov.type === 'moov') {
        candidates++;
        const out: ProbeTrack[] = [];
        for (const x of boxes(b, moov.start, moov.end)) {
          if (x.type !== 'trak') continue;
          out.push(trakInfo(b, x));
          if (out.length >= MAX_TRACKS) break;
        }
        if (out.length) return out;
      }
      at = indexOfBytes(b, 'moov', at + 1);
    }
  }
  return [];
}

// ---- the signature table ------------------------------------------------------

const MKV_VIDEO: [string, string][] = [
  ['V_MPEGH/ISO/HEVC', 'hevc'],
  ['V_MPEG4/ISO/AVC', 'h264'],
  ['V_AV1', 'av1'],
  ['V_VP9', 'vp9'],
  ['V_VP8', 'vp8'],
  ['V_MPEG4/ISO/', 'mpeg4'],
  ['V_MS/VFW', 'vfw'],
  ['V_MPEG', 'unknown'],
  ['V_PRORES', 'unknown'],
  ['V_MJPEG', 'unknown'],
  ['V_THEORA', 'unknown'],
  ['V_QUICKTIME', 'unknown'],
  ['V_REAL', 'unknown'],
  ['V_UNCOMPRESSED', 'unknown'],
  ['V_FFV1', 'unknown'],
];
const MKV_AUDIO: [string, string][] = [
  ['A_EAC3', 'eac3'],
  ['A_AC3', 'ac3'],
  ['A_DTS', 'dts'],
  ['A_TRUEHD', 'truehd'],
  ['A_OPUS', 'opus'],
  ['A_VORBIS', 'vorbis'],
  ['A_FLAC', 'flac'],
  ['A_AAC', 'aac'],
  ['A_MPEG/L3', 'mp3'],
  ['A_PCM', 'pcm'],
];
const MKV_SUBS: [string, string][] = [
  ['S_TEXT/UTF8', 'srt'],
  ['S_TEXT/ASS', 'ass'],
  ['S_TEXT/SSA', 'ass'],
  ['S_TEXT/WEBVTT', 'vtt'],
  ['D_WEBVTT', 'vtt'],
  ['S_HDMV/PGS', 'pgs'],
  ['S_VOBSUB', 'vobsub'],
];
const MP4_VIDEO: [string[], string][] = [
  [['hvc1', 'hev1'], 'hevc'],
  [['av01'], 'av1'],
  [['vp09'], 'vp9'],
  [['avc1', 'avc3'], 'h264'],
  [['mp4v'], 'mpeg4'],
];
const MP4_AUDIO: [string[], string][] = [
  [['ec-3'], 'eac3'],
  [['ac-3'], 'ac3'],
  [['Opus'], 'opus'],
  [['fLaC'], 'flac'],
  [['alac'], 'alac'],
  [['mp4a'], 'aac'],
  [['sowt', 'twos', 'lpcm', 'in24', 'fl32'], 'pcm'],
];

function firstOf<T>(table: [T, string][], hit: (k: T) => boolean): string | undefined {
  for (const [k, v] of table) if (hit(k)) return v;
  return undefined;
}

function withTracks(r: ProbeResult, tracks: ProbeTrack[], subCodec: (t: ProbeTrack) => string | undefined): ProbeResult {
  r.tracks = tracks;
  const audios = tracks.filter((t) => t.kind === 'audio');
  if (audios.length) {
    const n = Math.max(r.atracks.length, Math.min(audios.length, 8));
    r.atracks = Array.from({ length: n }, (_, i) => ({ lang: audios[i]?.lang ?? '', title: audios[i]?.name ?? '' }));
  }
  const listed: ProbeSub[] = [];
  tracks.forEach((t, stream) => {
    const codec = t.kind === 'sub' ? subCodec(t) : undefined;
    if (codec) listed.push({ codec, lang: t.lang, title: t.name, stream });
  });
  if (listed.length) r.subs = listed;
  return r;
}

function audioSlots(n: number): ProbeAudioTrack[] {
  return Array.from({ length: Math.min(n, 8) }, () => ({ lang: '', title: '' }));
}

/**
 * What the head (first 2 MiB) and tail (last 2 MiB of a larger file, not
 * overlapping the head) say about a file named `name`.
 */
export function sniff(head: Uint8Array, tail: Uint8Array | null, name: string): ProbeResult {
  const both = tail && tail.length ? [head, tail] : [head];
  const ext = extOf(name);
  const r: ProbeResult = { container: ext || 'unknown', subs: [], atracks: [], audio: false, tracks: [] };
  const b0 = head[0];
  const b1 = head[1];

  if (ascii(head, 4, 4) === 'ftyp') {
    const brand = ascii(head, 8, 4);
    r.container = brand === 'qt  ' ? 'mov' : brand === 'M4A ' || brand === 'M4B ' ? 'm4a' : 'mp4';
    r.vcodec = firstOf(MP4_VIDEO, (ks) => ks.some((k) => has(both, k)));
    if (!r.vcodec && has(both, 'vide')) r.vcodec = 'unknown';
    r.acodec = firstOf(MP4_AUDIO, (ks) => ks.some((k) => has(both, k)));
    if (has(both, 'tx3g')) r.subs = [{ codec: 'mov_text', lang: '', title: '' }];
    r.atracks = audioSlots(Math.max(...both.map((b) => count(b, 'soun', 8))));
    r.audio = !r.vcodec && (r.container === 'm4a' || !!r.acodec);
    return withTracks(r, mp4Tracks(both), (t) => (t.codecId === 'tx3g' || t.codecId === 'text' ? 'mov_text' : undefined));
  }
  if (b0 === 0x1a && b1 === 0x45 && head[2] === 0xdf && head[3] === 0xa3) {
    r.container = indexOfBytes(head.subarray(0, 64), 'webm') >= 0 ? 'webm' : 'mkv';
    r.vcodec = firstOf(MKV_VIDEO, (k) => has(both, k));
    r.acodec = firstOf(MKV_AUDIO, (k) => has(both, k));
    const subs: ProbeSub[] = [];
    for (const [k, v] of MKV_SUBS) if (has(both, k) && !subs.some((s) => s.codec === v)) subs.push({ codec: v, lang: '', title: '' });
    r.subs = subs;
    let n = 0;
    for (const [k] of MKV_AUDIO) n += count(head, k, 8);
    r.atracks = audioSlots(n);
    r.audio = !r.vcodec && !!r.acodec;
    return withTracks(r, ebmlTracks(head), (t) => firstOf(MKV_SUBS, (k) => (t.codecId ?? '').startsWith(k)));
  }
  if (ascii(head, 0, 4) === 'RIFF' && ascii(head, 8, 4) === 'WAVE') {
    return { ...r, container: 'wav', acodec: 'pcm', audio: true, atracks: audioSlots(1) };
  }
  if (ascii(head, 0, 4) === 'RIFF' && ascii(head, 8, 4) === 'AVI ') {
    r.container = 'avi';
    const v = (ks: string[]): boolean => ks.some((k) => has(both, k));
    r.vcodec = v(['H264', 'h264', 'X264'])
      ? 'h264'
      : v(['HEVC', 'H265'])
        ? 'hevc'
        : v(['XVID', 'xvid', 'DIVX', 'divx', 'DX50', 'FMP4'])
          ? 'mpeg4'
          : v(['MJPG'])
            ? 'mjpeg'
            : 'unknown';
    return r;
  }
  if (ascii(head, 0, 3) === 'FLV') return { ...r, container: 'flv', vcodec: 'h264', acodec: 'aac' };
  if (b0 === 0x30 && b1 === 0x26 && head[2] === 0xb2 && head[3] === 0x75) {
    const wma = ext === 'wma';
    return { ...r, container: 'asf', vcodec: wma ? undefined : 'wmv', acodec: 'wma', audio: wma };
  }
  if (b0 === 0x47 && (head.length <= 188 || head[188] === 0x47) && (head.length <= 376 || head[376] === 0x47)) {
    return { ...r, container: 'ts', vcodec: has(both, 'HEVC') ? 'hevc' : 'h264' };
  }
  if (ascii(head, 0, 4) === 'fLaC') return { ...r, container: 'flac', acodec: 'flac', audio: true, atracks: audioSlots(1) };
  if (ascii(head, 0, 4) === 'OggS') {
    r.container = 'ogg';
    r.acodec = has(both, 'OpusHead')
      ? 'opus'
      : has(both, 'FLAC') || has(both, 'fLaC')
        ? 'flac'
        : has(both, 'vorbis')
          ? 'vorbis'
          : undefined;
    if (has(both, 'theora')) r.vcodec = 'theora';
    r.audio = !r.vcodec && !!r.acodec;
    return r;
  }
  if (ascii(head, 0, 3) === 'ID3' || (b0 === 0xff && b1 !== undefined && (b1 & 0xe0) === 0xe0 && ext !== 'aac')) {
    return { ...r, container: 'mp3', acodec: 'mp3', audio: true, atracks: audioSlots(1) };
  }
  if (b0 === 0xff && b1 !== undefined && (b1 & 0xf6) === 0xf0) {
    return { ...r, container: 'aac', acodec: 'aac', audio: true, atracks: audioSlots(1) };
  }
  if (b0 === 0 && b1 === 0 && head[2] === 1 && (head[3] === 0xba || head[3] === 0xb3)) {
    return { ...r, container: 'mpeg', vcodec: 'mpeg2' };
  }
  return r;
}

/** Reads the head and tail slices of a browser file (never the whole file) and sniffs them. */
export async function probeFile(file: Blob & { name?: string }): Promise<ProbeResult> {
  const size = file.size;
  const head = new Uint8Array(await file.slice(0, Math.min(size, PROBE_SLICE)).arrayBuffer());
  let tail: Uint8Array | null = null;
  if (size > PROBE_SLICE) tail = new Uint8Array(await file.slice(Math.max(PROBE_SLICE, size - PROBE_SLICE), size).arrayBuffer());
  return sniff(head, tail, file.name ?? '');
}
