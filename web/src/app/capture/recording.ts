// What the range captures share: the host they are built on, and a recording through the
// Recorder layer whose chunks stream to a file that is named once the recorder knows its
// type, then is finished (or dropped when nothing was recorded).
import type { Recorder, RecordSource, RecordingDone } from '../recorder/index';
import type { RecordingSink } from '../recorder/sink';

/** The player as a capture of the A-B range sees it. */
export interface RangeHost {
  video(): HTMLVideoElement | null;
  item(): { id: string; name: string } | null;
  range(): { a: number; b: number } | null;
  /** Another capture runs. */
  busy(): boolean;
  /** The playback position (the road's clock). */
  now(): number;
  seek(t: number): Promise<void> | void;
  message(key: string): void;
}

/** A capture that records through the Recorder layer into a file. */
export interface RecordingHost extends RangeHost {
  /** The processed sound (null when this item's sound may not be taken). */
  audio(): { ctx: BaseAudioContext; node: AudioNode } | null;
  recorder(src: RecordSource, onChunk: (b: Uint8Array) => void | Promise<void>): Recorder;
  /** Settles how the recorder will record (its first self-test takes a moment) before the seek to A. */
  prepare?(): Promise<unknown>;
  sink(name: string): RecordingSink;
  /** The capture's button is marked while recording. */
  lit(on: boolean): void;
}

/** Started or stopped by the same action; what was recorded is saved. */
export abstract class RangeRecording {
  starting = false;
  running = false;
  protected stopRequested = false;
  /** Inspection: where the last recording went, and the positions it started and stopped at. */
  lastSaved: string | null = null;
  lastSpan: [number, number] = [0, 0];

  constructor(protected readonly h: RecordingHost) {}

  get busy(): boolean {
    return this.starting || this.running;
  }

  /** Starts, or asks a running recording to stop. */
  async toggle(): Promise<void> {
    if (this.running) {
      this.stopRequested = true;
      return;
    }
    await this.run();
  }

  protected abstract run(): Promise<void>;

  /**
   * Starts the recorder (its first chunks may come before the file is open) and opens
   * `<name>.<ext>`; null after telling `failKey` when the recorder does not start.
   */
  protected async begin(src: RecordSource, name: string, failKey: string): Promise<{ rec: Recorder; sink: RecordingSink } | null> {
    const h = this.h;
    let sink: RecordingSink | null = null;
    const pending: Uint8Array[] = [];
    const rec = h.recorder(src, (b) => {
      if (sink) return sink.write(b);
      pending.push(b);
    });
    try {
      await rec.start();
    } catch {
      h.message(failKey);
      return null;
    }
    sink = h.sink(`${name}.${rec.ext}`);
    for (const b of pending.splice(0)) await sink.write(b);
    this.running = true;
    this.stopRequested = false;
    this.lastSpan = [h.now(), h.now()];
    h.lit(true);
    return { rec, sink };
  }

  /** Stops the recorder and finishes the file; `doneKey` when something was saved. */
  protected async end(rec: Recorder, sink: RecordingSink, doneKey: string): Promise<void> {
    const h = this.h;
    this.running = false;
    this.lastSpan[1] = h.now();
    h.lit(false);
    let done: RecordingDone;
    try {
      done = await rec.stop();
    } catch {
      await sink.abort();
      return h.message('rec.empty');
    }
    try {
      this.lastSaved = await sink.finish(done.mime);
      h.message(this.lastSaved ? doneKey : 'rec.empty');
    } catch {
      h.message('err.generic');
    }
  }
}
