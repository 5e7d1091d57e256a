// The live feed's send queue: recorded slices go to the sender strictly one
// after another (a slice is sent only when the previous send has finished).
// More than `max` slices waiting ends the feed with "slow" instead of growing
// memory; a failed send ends it with the sender's error. The feed fails once.

export type FeedSender = (bytes: Uint8Array) => Promise<void>;

export const FEED_MAX_WAITING = 30;

export class FeedQueue {
  private queue: Uint8Array[] = [];
  private running: Promise<void> | null = null;
  private over = false;
  /** Slices sent. */
  sent = 0;

  constructor(
    private readonly send: FeedSender,
    private readonly onFail: (error: string) => void,
    private readonly max = FEED_MAX_WAITING,
  ) {}

  /** Slices waiting (the one being sent not counted). */
  get waiting(): number {
    return this.queue.length;
  }

  get stopped(): boolean {
    return this.over;
  }

  /** Queues one slice; empty slices are skipped. */
  push(bytes: Uint8Array): void {
    if (this.over || !bytes.length) return;
    this.queue.push(bytes);
    if (this.queue.length > this.max) {
      this.fail('slow');
      return;
    }
    this.running ??= this.drain();
  }

  /** Fails the feed (first failure only) and drops what waits. */
  fail(error: string): void {
    if (this.over) return;
    this.over = true;
    this.queue = [];
    this.onFail(error);
  }

  /** Stops without a failure: what waits is dropped; resolves when the slice in flight is done. */
  async stop(): Promise<void> {
    this.over = true;
    this.queue = [];
    await this.running;
  }

  private async drain(): Promise<void> {
    try {
      while (!this.over && this.queue.length) {
        const next = this.queue.shift()!;
        try {
          await this.send(next);
          this.sent++;
        } catch (e) {
          this.fail(e instanceof Error ? e.message : String(e));
        }
      }
    } finally {
      this.running = null;
    }
  }
}
