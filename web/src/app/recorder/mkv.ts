// A small streaming Matroska writer: an EBML header, a segment of unknown
// size, the tracks, then one cluster per second (or when a block would be
// too far from the cluster's time), each given out whole as it closes, so a
// recording can be written out piece by piece and every piece written stays
// playable. Video as JPEG frames (V_MJPEG), sound as 16-bit PCM.

const enc = new TextEncoder();

/** An EBML variable-size integer (element sizes). */
function vint(n: number): number[] {
  for (let len = 1; len <= 8; len++) {
    if (n < 2 ** (7 * len) - 1) {
      const out: number[] = [];
      let v = n;
      for (let i = len - 1; i >= 0; i--) {
        out[i] = v & 255;
        v = Math.floor(v / 256);
      }
      out[0]! |= 1 << (8 - len);
      return out;
    }
  }
  throw new Error('element too large');
}

function uint(n: number): number[] {
  const out: number[] = [];
  let v = n;
  do {
    out.unshift(v & 255);
    v = Math.floor(v / 256);
  } while (v > 0);
  return out;
}

function idBytes(id: number): number[] {
  const out: number[] = [];
  let v = id;
  while (v > 0) {
    out.unshift(v & 255);
    v = Math.floor(v / 256);
  }
  return out;
}

type Body = number[] | Uint8Array;

export function el(id: number, body: Body | Body[]): Uint8Array {
  const parts = Array.isArray(body) && body.length && typeof body[0] !== 'number' ? (body as Body[]) : [body as Body];
  const len = parts.reduce((a, p) => a + p.length, 0);
  const head = [...idBytes(id), ...vint(len)];
  const out = new Uint8Array(head.length + len);
  out.set(head, 0);
  let o = head.length;
  for (const p of parts) {
    out.set(p, o);
    o += p.length;
  }
  return out;
}

const u = (id: number, n: number) => el(id, uint(n));
const s = (id: number, t: string) => el(id, enc.encode(t));
function f64(id: number, v: number): Uint8Array {
  const b = new Uint8Array(8);
  new DataView(b.buffer).setFloat64(0, v);
  return el(id, b);
}

export interface MkvTracks {
  video?: { width: number; height: number };
  audio?: { rate: number; channels: number };
}

export const VIDEO_TRACK = 1;
export const AUDIO_TRACK = 2;

export class MkvWriter {
  private cluster: Uint8Array[] = [];
  private clusterTime = -1;
  private started = false;
  /** Bytes given out so far. */
  written = 0;
  /** Highest block time (ms). */
  lastTime = 0;

  constructor(
    private readonly tracks: MkvTracks,
    private readonly out: (bytes: Uint8Array) => void,
  ) {}

  private emit(b: Uint8Array): void {
    this.written += b.length;
    this.out(b);
  }

  private header(): void {
    this.started = true;
    this.emit(el(0x1a45dfa3, [u(0x4286, 1), u(0x42f7, 1), u(0x42f2, 4), u(0x42f3, 8), s(0x4282, 'matroska'), u(0x4287, 4), u(0x4285, 2)]));
    // Segment with unknown size: its children follow as they are made.
    this.emit(new Uint8Array([0x18, 0x53, 0x80, 0x67, 0x01, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff, 0xff]));
    this.emit(el(0x1549a966, [u(0x2ad7b1, 1_000_000), s(0x4d80, 'Orvellascope'), s(0x5741, 'Orvellascope')]));
    const entries: Uint8Array[] = [];
    if (this.tracks.video) {
      const v = this.tracks.video;
      entries.push(
        el(0xae, [
          u(0xd7, VIDEO_TRACK),
          u(0x73c5, VIDEO_TRACK),
          u(0x83, 1),
          s(0x86, 'V_MJPEG'),
          u(0x9c, 0),
          el(0xe0, [u(0xb0, v.width), u(0xba, v.height)]),
        ]),
      );
    }
    if (this.tracks.audio) {
      const a = this.tracks.audio;
      entries.push(
        el(0xae, [
          u(0xd7, AUDIO_TRACK),
          u(0x73c5, AUDIO_TRACK),
          u(0x83, 2),
          s(0x86, 'A_PCM/INT/LIT'),
          u(0x9c, 0),
          el(0xe1, [f64(0xb5, a.rate), u(0x9f, a.channels), u(0x6264, 16)]),
        ]),
      );
    }
    this.emit(el(0x1654ae6b, entries));
  }

  /** Adds a frame (JPEG bytes) or a sound block (interleaved 16-bit little-endian PCM) at `ms` milliseconds. */
  add(track: number, ms: number, data: Uint8Array): void {
    if (!this.started) this.header();
    const t = Math.max(0, Math.round(ms));
    // Blocks of the two tracks arrive a little out of order: times before the cluster's are fine (signed 16 bits).
    if (this.clusterTime < 0 || t - this.clusterTime >= 1000 || t - this.clusterTime < -30000) this.closeCluster(t);
    const rel = (t - this.clusterTime) & 0xffff;
    const head = new Uint8Array(4);
    head[0] = 0x80 | track;
    head[1] = (rel >> 8) & 255;
    head[2] = rel & 255;
    head[3] = 0x80; // keyframe
    this.cluster.push(el(0xa3, [head, data]));
    this.lastTime = Math.max(this.lastTime, t);
  }

  private closeCluster(nextTime: number): void {
    if (this.clusterTime >= 0 && this.cluster.length) this.emit(el(0x1f43b675, [u(0xe7, this.clusterTime), ...this.cluster]));
    this.cluster = [];
    this.clusterTime = nextTime;
  }

  /** Gives out the last cluster. */
  finish(): void {
    if (!this.started) this.header();
    this.closeCluster(-1);
  }
}
