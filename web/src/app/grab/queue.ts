// The save queue of online videos: one downloader job at a time, progress with a
// blended rate, cancelling a job whose start is still pending, and progress that
// arrives before its job's id is known parked for a while. Free of the page: the
// commands and the clock come in from outside.
import { resultKey, type GrabRow } from './logic';

export type EntryState = 'wait' | 'run' | 'done' | 'error' | 'cancel';

export interface QueueEntry {
  key: string;
  hit: GrabRow;
  state: EntryState;
  done: number;
  total: number;
  play: boolean;
  from: number | null;
  to: number | null;
  id: string | null;
  /** Time of the last progress (ms). */
  at: number;
  /** Bytes per second, null until known. */
  rate: number | null;
  /** Post-processing (merging) is running. */
  pp: boolean;
  path: string | null;
  err: string | null;
  /** `ytdl_start` was called and has not answered. */
  starting: boolean;
  /** The job ended (its last event came, or its start failed). */
  stopped: boolean;
}

export interface Progress {
  id: string;
  done: number;
  total: number;
  state: string;
  error?: string | null;
  path?: string | null;
}

export interface QueueApi {
  start(url: string, quality: string, opts: { subs: boolean; thumb: boolean; from?: number; to?: number }): Promise<string>;
  /** Answers whether a job was there to cancel. */
  cancel(id: string): Promise<boolean>;
}

export interface QueueEvents {
  changed(): void;
  saved?(e: QueueEntry): void;
  failed?(e: QueueEntry): void;
}

export interface QueueOptions {
  now(): number;
  quality(): string;
  extras(): { subs: boolean; thumb: boolean };
}

export const PARK_MS = 30_000;

export function queueKey(url: string, from: number | null, to: number | null): string {
  return `${resultKey(url)}|${from ?? ''}|${to ?? ''}`;
}

/** The next rate from the old one and a progress step (bytes per second). */
export function nextRate(old: number | null, prevDone: number, done: number, elapsedMs: number): number | null {
  const elapsed = elapsedMs / 1000;
  if (elapsed <= 0 || done < prevDone) return old;
  const now = (done - prevDone) / elapsed;
  return old === null ? now : 0.7 * old + 0.3 * now;
}

export class SaveQueue {
  readonly entries: QueueEntry[] = [];
  private parked = new Map<string, { at: number; events: Progress[] }>();

  constructor(
    private readonly api: QueueApi,
    private readonly ev: QueueEvents,
    private readonly o: QueueOptions,
  ) {}

  /** Waiting and running entries (the tab's number). */
  active(): number {
    return this.entries.filter((e) => e.state === 'wait' || e.state === 'run').length;
  }

  /** Queues a result; 'dup' when the same result and section waits or runs already. */
  add(hit: GrabRow, opts: { play?: boolean; from?: number | null; to?: number | null } = {}): 'added' | 'dup' {
    const from = opts.from ?? null;
    const to = opts.to ?? null;
    const key = queueKey(hit.url, from, to);
    if (this.entries.some((e) => e.key === key && (e.state === 'wait' || e.state === 'run'))) return 'dup';
    this.entries.push({
      key,
      hit,
      state: 'wait',
      done: 0,
      total: 0,
      play: !!opts.play,
      from,
      to,
      id: null,
      at: this.o.now(),
      rate: null,
      pp: false,
      path: null,
      err: null,
      starting: false,
      stopped: false,
    });
    this.startNext();
    return 'added';
  }

  cancel(e: QueueEntry): void {
    if (e.state === 'wait') {
      e.state = 'cancel';
      e.stopped = true;
      this.startNext();
      return;
    }
    if (e.state !== 'run') return;
    e.state = 'cancel';
    if (e.id !== null) this.cancelJob(e, e.id);
    this.ev.changed();
  }

  retry(e: QueueEntry): void {
    if ((e.state !== 'error' && e.state !== 'cancel') || e.starting || (e.id !== null && !e.stopped)) return;
    Object.assign(e, { state: 'wait', err: null, id: null, stopped: false, done: 0, total: 0, rate: null, pp: false });
    this.startNext();
  }

  /** Drops finished entries (saved, failed, cancelled and stopped). */
  clearFinished(): void {
    for (let i = this.entries.length - 1; i >= 0; i--) {
      const e = this.entries[i]!;
      if (e.state !== 'wait' && e.state !== 'run' && !e.starting && (e.id === null || e.stopped)) this.entries.splice(i, 1);
    }
    this.ev.changed();
  }

  startNext(): void {
    const busy = this.entries.some((e) => e.state === 'run' || (e.state === 'cancel' && (e.starting || (e.id !== null && !e.stopped))));
    const next = busy ? undefined : this.entries.find((e) => e.state === 'wait');
    if (!next) {
      this.ev.changed();
      return;
    }
    Object.assign(next, { state: 'run', starting: true, at: this.o.now(), done: 0, total: 0, rate: null, pp: false });
    const { subs, thumb } = this.o.extras();
    const opts: { subs: boolean; thumb: boolean; from?: number; to?: number } = { subs, thumb };
    if (next.from !== null) opts.from = next.from;
    if (next.to !== null) opts.to = next.to;
    this.ev.changed();
    this.api.start(next.hit.url, this.o.quality(), opts).then(
      (id) => {
        next.starting = false;
        next.id = id;
        if (next.state === 'cancel') {
          this.parked.delete(id);
          this.cancelJob(next, id);
        } else {
          const parked = this.parked.get(id);
          this.parked.delete(id);
          for (const p of parked?.events ?? []) this.progress(p);
        }
        this.ev.changed();
      },
      (err: unknown) => {
        next.starting = false;
        next.stopped = true;
        if (next.state !== 'cancel') {
          next.state = 'error';
          next.err = typeof err === 'string' ? err : err instanceof Error ? err.message : String(err);
          this.ev.failed?.(next);
        }
        this.startNext();
      },
    );
  }

  private cancelJob(e: QueueEntry, id: string): void {
    this.api.cancel(id).then(
      (had) => {
        // A job that was already gone sends no last event: it stops here.
        if (!had && !e.stopped && e.id === id) {
          e.stopped = true;
          this.startNext();
        }
      },
      () => {
        if (!e.stopped && e.id === id) {
          e.stopped = true;
          this.startNext();
        }
      },
    );
  }

  /** A "download-progress" event; answers whether it belonged to the queue. */
  progress(p: Progress): boolean {
    const now = this.o.now();
    for (const [id, v] of this.parked) if (now - v.at > PARK_MS) this.parked.delete(id);
    const e = this.entries.find((x) => x.id === p.id && !x.stopped);
    if (!e) {
      if (p.id.startsWith('yt') && this.entries.some((x) => x.starting) && !this.entries.some((x) => x.id === p.id)) {
        const slot = this.parked.get(p.id) ?? { at: now, events: [] };
        slot.events.push(p);
        this.parked.set(p.id, slot);
        return true;
      }
      return false;
    }
    if (p.state === 'running' || p.state === 'processing') {
      if (e.state === 'cancel') return true;
      if (p.state === 'running' && p.done > 0) e.rate = nextRate(e.rate, e.done, p.done, now - e.at);
      e.done = p.done;
      e.total = p.total;
      e.at = now;
      e.pp = p.state === 'processing';
      this.ev.changed();
      return true;
    }
    e.stopped = true;
    if (e.state === 'cancel' && p.state === 'done') {
      this.startNext();
      return true;
    }
    if (p.state === 'done') {
      e.state = 'done';
      e.path = p.path ?? null;
      e.done = Math.max(e.done, p.done);
      e.total = Math.max(e.total, p.total);
      this.ev.saved?.(e);
    } else if (p.state === 'cancelled') {
      e.state = 'cancel';
    } else {
      e.state = 'error';
      e.err = p.error ?? p.state;
      this.ev.failed?.(e);
    }
    this.startNext();
    return true;
  }

  /** The remaining seconds of a running entry, or null. */
  static remaining(e: QueueEntry): number | null {
    if (e.rate === null || e.rate <= 1024 || e.total <= 0 || e.done >= e.total) return null;
    return (e.total - e.done) / e.rate;
  }
}
