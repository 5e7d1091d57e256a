// Where a recording's pieces go while it runs. In the desktop build they are
// written to disk at once through `save_stream` (a crash keeps what was
// recorded, and nothing large stays in page memory); elsewhere they are kept
// until the end and saved through the page's one save path.
import { native } from '../bridge/native';

export interface RecordingSink {
  /** Takes one piece (in order). */
  write(bytes: Uint8Array): Promise<void>;
  /** Ends the recording; answers where it was saved (a path or a name), or null. */
  finish(type: string): Promise<string | null>;
  /** Drops what was written (a cancelled or failed recording). */
  abort(): Promise<void>;
}

/** Pieces written to disk as they come. */
export class DiskSink implements RecordingSink {
  private id: string | null = null;
  private path: string | null = null;
  private chain: Promise<void> = Promise.resolve();
  private failed: unknown = null;
  private pendingEmpty = true;

  constructor(private readonly name: string) {}

  write(bytes: Uint8Array): Promise<void> {
    if (!bytes.length) return this.chain;
    this.pendingEmpty = false;
    this.chain = this.chain.then(async () => {
      if (this.failed) return;
      try {
        if (!this.id) {
          const r = (await native.save_stream(bytes, { name: this.name })) as { id?: unknown; path?: unknown } | null;
          if (!r || typeof r.id !== 'string') throw new Error('no recording id');
          this.id = r.id;
          this.path = typeof r.path === 'string' ? r.path : null;
        } else {
          await native.save_stream(bytes, { id: this.id });
        }
      } catch (e) {
        this.failed = e;
      }
    });
    return this.chain;
  }

  async finish(): Promise<string | null> {
    await this.chain;
    if (this.failed) throw this.failed;
    if (!this.id || this.pendingEmpty) return null;
    const p = await native.save_stream(new Uint8Array(0), { id: this.id, end: true });
    return typeof p === 'string' ? p : this.path;
  }

  async abort(): Promise<void> {
    await this.chain;
    if (this.id) await native.save_stream(new Uint8Array(0), { id: this.id, end: true }).catch(() => {});
  }
}

/** Pieces kept in memory, saved whole at the end by `save`. */
export class MemorySink implements RecordingSink {
  private parts: Uint8Array[] = [];

  constructor(
    private readonly name: string,
    private readonly save: (blob: Blob, name: string) => Promise<string | null>,
  ) {}

  async write(bytes: Uint8Array): Promise<void> {
    if (bytes.length) this.parts.push(bytes);
  }

  async finish(type: string): Promise<string | null> {
    if (!this.parts.length) return null;
    const blob = new Blob(this.parts as BlobPart[], { type });
    this.parts = [];
    return this.save(blob, this.name);
  }

  async abort(): Promise<void> {
    this.parts = [];
  }
}
