// Pure rules of the in-page decoder: how packet times become media times
// (first-time offset, the 33-bit wrap of MPEG transport and program streams),
// and where the subtitle reader of a large file reads next.

/** 2^33 ticks of the 90 kHz clock, in seconds. */
export const WRAP_SECONDS = 2 ** 33 / 90_000;
const WRAP_JUMP = 1000;
const FIRST_MIN = 0.5;

/** Containers whose timestamps are 33-bit 90 kHz counters that wrap. */
export function wrapsTimestamps(container: string): boolean {
  return /^(mpegts|mpeg|mpegps|ts|vob)$/i.test(container);
}

/**
 * Media times from decoded timestamps: everything is taken relative to the
 * first timestamp when that is over 0.5 s; in a wrapping container a stream
 * whose time jumps back by more than 1,000 s gains 2^33/90 kHz for good (the
 * offset is kept per stream and adds up over several wraps).
 */
export class Timeline {
  first: number | null = null;
  private readonly offset = new Map<number, number>();
  private readonly last = new Map<number, number>();

  constructor(readonly wraps: boolean) {}

  /** The media time of a timestamp `t` (seconds) of stream `stream`. */
  map(stream: number, t: number): number {
    let off = this.offset.get(stream) ?? 0;
    if (this.wraps) {
      const prev = this.last.get(stream);
      if (prev !== undefined && t + off < prev - WRAP_JUMP) {
        off += WRAP_SECONDS * Math.max(1, Math.round((prev - (t + off)) / WRAP_SECONDS));
        this.offset.set(stream, off);
      }
      this.last.set(stream, t + off);
    }
    const abs = t + off;
    if (this.first === null) this.first = abs > FIRST_MIN ? abs : 0;
    return abs - this.first;
  }

  /** A seek: the next timestamps continue from wherever the demuxer lands (offsets stay). */
  seeked(): void {
    this.last.clear();
  }

  /** The container time of a media time (for seeking the demuxer). */
  toContainer(media: number): number {
    return media + (this.first ?? 0);
  }
}

// ---- the subtitle reader's windows ----------------------------------------------

export const LARGE_FILE = 150_000_000;
export const NEAR_START = 30;
export const LEAD_IN = 10;
export const JUMP_BEYOND = 120;

export type PlanStep = { kind: 'continue' } | { kind: 'seek'; to: number } | { kind: 'done' };

/**
 * Where the subtitle reader reads: a small file from the start to the end; a
 * large one around the playback position first (10 s before it once it is
 * past 30 s), jumping there again when the position leaves every covered
 * range and lies more than 120 s beyond the reading point or before the
 * window; when a window runs into covered time or the end of the file,
 * reading goes on from the end of the coverage that runs unbroken from 0.
 */
export class WindowPlan {
  /** Covered ranges, in order and merged. */
  ranges: [number, number][] = [];
  winStart = 0;
  winAt = 0;

  constructor(readonly large: boolean) {}

  /** Where reading starts for a playback position. */
  begin(position: number): number {
    const at = this.large && position > NEAR_START ? Math.max(0, position - LEAD_IN) : 0;
    this.winStart = this.winAt = at;
    return at;
  }

  /** Reading in the current window reached `t` (or the end of the file, `Infinity`). */
  read(t: number): void {
    if (t > this.winAt) this.winAt = t;
    this.cover(this.winStart, this.winAt);
  }

  covered(t: number): boolean {
    return this.ranges.some(([a, b]) => t >= a && t <= b);
  }

  /** End of the coverage that runs unbroken from 0 (0 when nothing from 0 is covered). */
  fromZero(): number {
    const r = this.ranges[0];
    return r && r[0] <= 0 ? r[1] : 0;
  }

  /** What to do after a batch: `eof` when the demuxer reached the end in this window. */
  step(position: number, eof: boolean): PlanStep {
    if (eof) this.read(Infinity);
    const mine = this.ranges.find(([a, b]) => this.winStart >= a && this.winStart <= b);
    const joined = !!mine && mine[1] > this.winAt;
    if (eof || joined) {
      const z = this.fromZero();
      if (z === Infinity) return { kind: 'done' };
      this.winStart = this.winAt = z;
      return { kind: 'seek', to: z };
    }
    if (this.large && position > NEAR_START && !this.covered(position)) {
      if (position > this.winAt + JUMP_BEYOND || position < this.winStart) {
        const to = Math.max(0, position - LEAD_IN);
        this.winStart = this.winAt = to;
        return { kind: 'seek', to };
      }
    }
    return { kind: 'continue' };
  }

  private cover(a: number, b: number): void {
    const all = [...this.ranges, [a, b] as [number, number]].sort((x, y) => x[0] - y[0]);
    const out: [number, number][] = [];
    for (const r of all) {
      const prev = out[out.length - 1];
      if (prev && r[0] <= prev[1]) prev[1] = Math.max(prev[1], r[1]);
      else out.push([r[0], r[1]]);
    }
    this.ranges = out;
  }
}
