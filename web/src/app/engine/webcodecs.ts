// The conversion layer between the engine (libav.js) and the browser's
// WebCodecs: codec strings and decoder configurations from codec parameters,
// packets as encoded chunks, decoded samples as planar floats, and the pixel
// formats a VideoFrame takes as they are. Pure where it can be.

import type { LibAVCodecParameters } from './loader';

const hex2 = (n: number): string => (n & 0xff).toString(16).padStart(2, '0');

function reverseBits32(x: number): number {
  let r = 0;
  for (let i = 0; i < 32; i++) {
    r = (r << 1) | (x & 1);
    x >>>= 1;
  }
  return r >>> 0;
}

/** "avc1.PPCCLL" from an avcC record, else from profile and level. */
export function avcCodec(extradata: Uint8Array | undefined, profile = 100, level = 40): string {
  if (extradata && extradata.length >= 4 && extradata[0] === 1)
    return `avc1.${hex2(extradata[1]!)}${hex2(extradata[2]!)}${hex2(extradata[3]!)}`;
  return `avc1.${hex2(profile > 0 ? profile : 100)}00${hex2(level > 0 ? level : 40)}`;
}

/** "hvc1.<space><profile>.<compat>.<tier><level>.<constraints>" from an hvcC record. */
export function hevcCodec(extradata: Uint8Array | undefined, profile = 1, level = 120): string {
  const e = extradata;
  if (e && e.length >= 13 && e[0] === 1) {
    const space = ['', 'A', 'B', 'C'][e[1]! >> 6]!;
    const tier = (e[1]! >> 5) & 1 ? 'H' : 'L';
    const idc = e[1]! & 0x1f;
    const compat = reverseBits32(((e[2]! << 24) | (e[3]! << 16) | (e[4]! << 8) | e[5]!) >>> 0).toString(16);
    const cons = Array.from(e.subarray(6, 12));
    while (cons.length > 1 && cons[cons.length - 1] === 0) cons.pop();
    return `hvc1.${space}${idc}.${compat}.${tier}${e[12]!}.${cons.map((x) => x.toString(16).toUpperCase()).join('.')}`;
  }
  const p = profile > 0 ? profile : 1;
  return `hvc1.${p}.${p === 2 ? 4 : 6}.L${level > 0 ? level : 120}.B0`;
}

/** "av01.P.LLT.DD" from an av1C record. */
export function av1Codec(extradata: Uint8Array | undefined): string {
  const e = extradata;
  if (e && e.length >= 4 && (e[0]! & 0x7f) === 1) {
    const profile = e[1]! >> 5;
    const lvl = e[1]! & 0x1f;
    const tier = e[2]! >> 7 ? 'H' : 'M';
    const high = (e[2]! >> 6) & 1;
    const twelve = (e[2]! >> 5) & 1;
    const depth = high ? (twelve ? 12 : 10) : 8;
    return `av01.${profile}.${String(lvl).padStart(2, '0')}${tier}.${String(depth).padStart(2, '0')}`;
  }
  return 'av01.0.08M.08';
}

/** "vp09.PP.LL.DD" from profile, level and bit depth. */
export function vp9Codec(profile = 0, level = 0, depth = 8): string {
  const p = profile >= 0 && profile <= 3 ? profile : 0;
  const l = level > 0 ? level : 10;
  return `vp09.${String(p).padStart(2, '0')}.${String(l).padStart(2, '0')}.${String(depth).padStart(2, '0')}`;
}

/** The browser decoder configuration of a video stream, or null for a codec WebCodecs has no string for. */
export function videoConfig(name: string, cp: LibAVCodecParameters): VideoDecoderConfig | null {
  const ex = cp.extradata && cp.extradata.length ? cp.extradata : undefined;
  let codec: string;
  let description: Uint8Array | undefined;
  switch (name) {
    case 'h264':
      codec = avcCodec(ex, cp.profile, cp.level);
      if (ex && ex[0] === 1) description = ex;
      break;
    case 'hevc':
      codec = hevcCodec(ex, cp.profile, cp.level);
      if (ex && ex[0] === 1) description = ex;
      break;
    case 'av1':
      codec = av1Codec(ex);
      if (ex) description = ex;
      break;
    case 'vp9':
      codec = vp9Codec(cp.profile, cp.level);
      break;
    case 'vp8':
      codec = 'vp8';
      break;
    default:
      return null;
  }
  const cfg: VideoDecoderConfig = { codec, optimizeForLatency: false };
  if (cp.width && cp.height) {
    cfg.codedWidth = cp.width;
    cfg.codedHeight = cp.height;
  }
  if (description) cfg.description = description;
  return cfg;
}

/** The browser decoder configuration of an audio stream (flac, mp3, aac LC/HE/HEv2, opus, vorbis), or null. */
export function audioConfig(name: string, cp: LibAVCodecParameters): AudioDecoderConfig | null {
  const sampleRate = cp.sample_rate ?? 0;
  const numberOfChannels = cp.channels ?? 0;
  if (!sampleRate || !numberOfChannels) return null;
  const ex = cp.extradata && cp.extradata.length ? cp.extradata : undefined;
  let codec: string;
  switch (name) {
    case 'flac':
      codec = 'flac';
      break;
    case 'mp3':
      codec = 'mp3';
      break;
    case 'aac': {
      // FFmpeg's profile numbers: LC 1, HE 4, HEv2 28 (object types 2, 5, 29).
      const p = cp.profile ?? 1;
      codec = p === 4 ? 'mp4a.40.5' : p === 28 ? 'mp4a.40.29' : 'mp4a.40.2';
      break;
    }
    case 'opus':
      codec = 'opus';
      break;
    case 'vorbis':
      codec = 'vorbis';
      break;
    default:
      return null;
  }
  const cfg: AudioDecoderConfig = { codec, sampleRate, numberOfChannels };
  if (ex) cfg.description = ex;
  return cfg;
}

/** A 64-bit time of the engine (low and high halves) as a number; null for "no time". */
export function time64(lo: number | undefined, hi: number | undefined): number | null {
  if (lo === undefined) return null;
  const h = hi ?? 0;
  if (lo === 0 && h === -2147483648) return null;
  if (!h && lo >= 0) return lo;
  if (h === -1 && lo < 0) return lo;
  return h * 4294967296 + lo + (lo < 0 ? 4294967296 : 0);
}

/** An encoded chunk from a packet whose media time and duration are already in seconds. */
export function packetChunk(data: Uint8Array, key: boolean, seconds: number, duration: number): EncodedVideoChunk {
  return new EncodedVideoChunk({
    type: key ? 'key' : 'delta',
    timestamp: Math.round(seconds * 1e6),
    duration: duration > 0 ? Math.round(duration * 1e6) : undefined,
    data,
  });
}

// ---- sound ------------------------------------------------------------------------

/** FFmpeg's sample formats (AVSampleFormat). */
export const SampleFormat = {
  U8: 0,
  S16: 1,
  S32: 2,
  FLT: 3,
  DBL: 4,
  U8P: 5,
  S16P: 6,
  S32P: 7,
  FLTP: 8,
  DBLP: 9,
  S64: 10,
  S64P: 11,
} as const;

export const MAX_CHANNELS = 32;

type Samples = ArrayLike<number>;

/**
 * Decoded samples as one Float32Array per channel (at most 32): signed
 * 16-bit scaled by 1/32768, signed 32-bit by 1/2147483648, unsigned 8-bit
 * re-centred by 128 and scaled by 1/128; interleaved input is split by channel.
 */
export function planarFloats(format: number, data: Samples | Samples[], channels: number, samples: number): Float32Array[] {
  const planar = format >= SampleFormat.U8P && format !== SampleFormat.S64;
  const base = planar ? format - 5 : format;
  const scale = (x: number): number =>
    base === SampleFormat.S16 ? x / 32768 : base === SampleFormat.S32 ? x / 2147483648 : base === SampleFormat.U8 ? (x - 128) / 128 : x;
  const n = Math.min(Math.max(1, channels), MAX_CHANNELS);
  const out: Float32Array[] = [];
  for (let c = 0; c < n; c++) {
    const o = new Float32Array(samples);
    if (planar) {
      const plane = (data as Samples[])[c];
      if (plane) for (let i = 0; i < samples && i < plane.length; i++) o[i] = scale(plane[i]!);
    } else {
      const d = data as Samples;
      const all = Math.max(1, channels);
      for (let i = 0; i < samples; i++) {
        const v = d[i * all + c];
        if (v !== undefined) o[i] = scale(v);
      }
    }
    out.push(o);
  }
  return out;
}

/** The browser's decoded sound as planar floats. */
export function audioDataPlanes(a: AudioData): Float32Array[] {
  const n = Math.min(a.numberOfChannels, MAX_CHANNELS);
  const out: Float32Array[] = [];
  for (let c = 0; c < n; c++) {
    const o = new Float32Array(a.numberOfFrames);
    a.copyTo(o, { planeIndex: c, format: 'f32-planar' });
    out.push(o);
  }
  return out;
}

// ---- pictures ----------------------------------------------------------------------

/** The VideoFrame format of an engine pixel format name, or null when it needs a conversion first. */
export function frameFormat(pixFmt: string): VideoPixelFormat | null {
  switch (pixFmt) {
    case 'yuv420p':
    case 'yuvj420p':
      return 'I420';
    case 'yuv422p':
    case 'yuvj422p':
      return 'I422';
    case 'yuv444p':
    case 'yuvj444p':
      return 'I444';
    case 'nv12':
      return 'NV12';
    case 'rgba':
      return 'RGBA';
    case 'bgra':
      return 'BGRA';
    default:
      return null;
  }
}

/** Planes packed one after another for a width and height. */
export function packedLayout(format: VideoPixelFormat, w: number, h: number): PlaneLayout[] {
  const cw = Math.ceil(w / 2);
  const ch = Math.ceil(h / 2);
  switch (format) {
    case 'I420':
      return [
        { offset: 0, stride: w },
        { offset: w * h, stride: cw },
        { offset: w * h + cw * ch, stride: cw },
      ];
    case 'I422':
      return [
        { offset: 0, stride: w },
        { offset: w * h, stride: cw },
        { offset: w * h + cw * h, stride: cw },
      ];
    case 'I444':
      return [
        { offset: 0, stride: w },
        { offset: w * h, stride: w },
        { offset: 2 * w * h, stride: w },
      ];
    case 'NV12':
      return [
        { offset: 0, stride: w },
        { offset: w * h, stride: 2 * cw },
      ];
    default:
      return [{ offset: 0, stride: 4 * w }];
  }
}
