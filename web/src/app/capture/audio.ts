// "Extract audio": records the item's processed sound in real time, the A-B
// range when one is set (from A, ending at B), else from where it plays to
// the end, through the Recorder layer without a picture. Pressing again
// stops it; what was recorded is saved.
import type { Recorder, RecordSource, RecordingDone } from '../recorder/index';
import type { RecordingSink } from '../recorder/sink';
import { captureBase } from './logic';
import { settled } from './settle';

export const AUDIO_MIME = ['audio/webm;codecs=opus', 'audio/mp4', 'audio/webm'];
export const AUDIO_BITRATE = 192_000;
/** How often the end is checked (ms). */
export const AUDIO_CHECK_MS = 250;

export interface AudioHost {
  video(): HTMLVideoElement | null;
  item(): { id: string; name: string } | null;
  range(): { a: number; b: number } | null;
  /** Another capture (clip or GIF) runs. */
  busy(): boolean;
  now(): number;
  seek(t: number): Promise<void> | void;
  /** The processed sound (null when this item's sound may not be taken). */
  audio(): { ctx: BaseAudioContext; node: AudioNode } | null;
  recorder(src: RecordSource, onChunk: (b: Uint8Array) => void | Promise<void>): Recorder;
  sink(name: string): RecordingSink;
  message(key: string): void;
  /** The tools button is marked while recording. */
  lit(on: boolean): void;
}

/** The first reason to refuse, as a message key, or null. */
export function audioRefusal(o: { item: boolean; busy: boolean; sound: boolean }): string | null {
  if (!o.item) return 'tool.sheetNeedsVideo';
  if (o.busy) return 'tool.busy';
  if (!o.sound) return 'tool.audioUnsupported';
  return null;
}

/** Where the recording ends: B with a complete range, else the end of the item. */
export function audioEnd(range: { a: number; b: number } | null, duration: number): number {
  if (range && range.b > range.a) return range.b;
  return Number.isFinite(duration) && duration > 0 ? duration : Infinity;
}

export class AudioExtractor {
  starting = false;
  running = false;
  private stopRequested = false;
  /** Inspection: where the last recording went, and the positions it started and stopped at. */
  lastSaved: string | null = null;
  lastSpan: [number, number] = [0, 0];

  constructor(private readonly h: AudioHost) {}

  get busy(): boolean {
    return this.starting || this.running;
  }

  /** Starts, or stops a running extraction (what was recorded is saved). */
  async toggle(): Promise<void> {
    if (this.running) {
      this.stopRequested = true;
      return;
    }
    const h = this.h;
    const item = h.item();
    const v = h.video();
    const refusal = audioRefusal({ item: !!item && !!v, busy: h.busy() || this.starting, sound: !!h.audio() });
    if (refusal) return h.message(refusal);
    const range = h.range();
    const ab = range && range.b > range.a ? range : null;
    if (ab) {
      this.starting = true;
      await h.seek(ab.a);
      await settled(h.now, h.video, ab.a);
      this.starting = false;
      if (h.item()?.id !== item!.id) return;
    }
    const audio = h.audio();
    if (!audio) return h.message('tool.audioUnsupported');
    const name = `${captureBase(item!.name)}_audio`;
    let sink: RecordingSink | null = null;
    const pending: Uint8Array[] = [];
    const rec = h.recorder(
      { canvas: null, fps: 0, audio, mimeTypes: AUDIO_MIME, audioBitsPerSecond: AUDIO_BITRATE, timesliceMs: 1000 },
      (b) => {
        if (sink) return sink.write(b);
        pending.push(b);
      },
    );
    try {
      await rec.start();
    } catch {
      return h.message('tool.audioUnsupported');
    }
    sink = h.sink(`${name}.${rec.ext}`);
    for (const b of pending.splice(0)) await sink.write(b);
    this.running = true;
    this.stopRequested = false;
    const el = h.video() ?? v!;
    const end = audioEnd(ab, el.duration);
    this.lastSpan = [h.now(), h.now()];
    h.lit(true);
    await el.play().catch(() => {});
    h.message('tool.audioStart');
    await new Promise<void>((resolve) => {
      let last: ReturnType<typeof setTimeout> | null = null;
      const check = (): void => {
        const cur = h.video() ?? el;
        const left = end - h.now();
        if (this.stopRequested || h.item()?.id !== item!.id || left <= 0 || cur.ended) {
          clearInterval(timer);
          if (last) clearTimeout(last);
          resolve();
        } else if (left < AUDIO_CHECK_MS / 1000 && !last && !cur.paused) {
          // The end falls before the next check: one more check right at it.
          last = setTimeout(
            () => {
              last = null;
              check();
            },
            (left / (cur.playbackRate || 1)) * 1000 + 5,
          );
        }
      };
      const timer = setInterval(check, AUDIO_CHECK_MS);
    });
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
      h.message(this.lastSaved ? 'tool.audioDone' : 'rec.empty');
    } catch {
      h.message('err.generic');
    }
  }
}
