// "Save A-B clip": plays the A-B range at normal speed and records the
// picture (drawn onto a canvas at the video's size, at most 1920 wide) with
// the processed sound through the Recorder layer. Pressing again stops it;
// what was recorded is saved.
import type { Recorder, RecordSource, RecordingDone } from '../recorder/index';
import type { RecordingSink } from '../recorder/sink';
import { captureBase, nameTime } from './logic';
import { settled } from './settle';

export const CLIP_MIME = ['video/webm;codecs=vp9,opus', 'video/webm;codecs=vp8,opus', 'video/webm', 'video/mp4'];
export const CLIP_BITRATE = 6_000_000;

export interface ClipHost {
  video(): HTMLVideoElement | null;
  item(): { id: string; name: string } | null;
  range(): { a: number; b: number } | null;
  busy(): boolean;
  now(): number;
  seek(t: number): Promise<void> | void;
  userRate(): number;
  /** The processed sound (null when this item's sound may not be taken). */
  audio(): { ctx: BaseAudioContext; node: AudioNode } | null;
  recorder(src: RecordSource, onChunk: (b: Uint8Array) => void | Promise<void>): Recorder;
  sink(name: string): RecordingSink;
  message(key: string): void;
  /** The clip button lights while recording. */
  lit(on: boolean): void;
}

/** The clip's canvas size: the video's, at most 1920 wide, both even. */
export function clipSize(vw: number, vh: number): { width: number; height: number } {
  const width = Math.floor(Math.min(1920, vw) / 2) * 2;
  return { width, height: Math.max(2, Math.floor(Math.round((width * vh) / vw) / 2) * 2) };
}

export class ClipRecorder {
  starting = false;
  running = false;
  private stopRequested = false;
  /** Inspection: where the last clip went, and the positions it started and stopped at. */
  lastSaved: string | null = null;
  lastSpan: [number, number] = [0, 0];

  constructor(private readonly h: ClipHost) {}

  get busy(): boolean {
    return this.starting || this.running;
  }

  async toggle(): Promise<void> {
    if (this.running) {
      this.stopRequested = true;
      return;
    }
    const h = this.h;
    const item = h.item();
    const v = h.video();
    const range = h.range();
    if (!item || !v) return h.message('tool.sheetNeedsVideo');
    if (!range || !(range.b > range.a)) return h.message('ab.needRange');
    if (h.busy() || this.starting) return h.message('tool.busy');
    const audio = h.audio();
    if (!v.videoWidth) return h.message('tool.sheetNeedsVideo');
    const { width, height } = clipSize(v.videoWidth, v.videoHeight);
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const g = canvas.getContext('2d');
    if (!g) return h.message('err.generic');
    // A cross-origin picture cannot be drawn out: refuse before anything starts.
    try {
      g.drawImage(v, 0, 0, width, height);
      g.getImageData(0, 0, 1, 1);
    } catch (e) {
      return h.message((e as { name?: string }).name === 'SecurityError' ? 'err.crossOrigin' : 'err.generic');
    }
    this.starting = true;
    await h.seek(range.a);
    const first = h.video() ?? v;
    first.playbackRate = 1;
    await first.play().catch(() => {});
    await settled(h.now, h.video, range.a);
    // Attaching the sound graph can swallow a seek made at the same moment (WebKit): once more.
    if (h.now() > range.a + 1) {
      await h.seek(range.a);
      await settled(h.now, h.video, range.a);
    }
    this.starting = false;
    if (h.item()?.id !== item.id) return;
    const name = `${captureBase(item.name)}_${nameTime(range.a)}-${nameTime(range.b)}`;
    let sink: RecordingSink | null = null;
    const pending: Uint8Array[] = [];
    const rec = h.recorder({ canvas, fps: 30, audio, mimeTypes: CLIP_MIME, videoBitsPerSecond: CLIP_BITRATE, timesliceMs: 500 }, (b) => {
      if (sink) return sink.write(b);
      pending.push(b);
    });
    try {
      await rec.start();
    } catch {
      return h.message('err.generic');
    }
    sink = h.sink(`${name}.${rec.ext}`);
    for (const b of pending.splice(0)) await sink.write(b);
    this.running = true;
    this.stopRequested = false;
    this.lastSpan = [h.now(), h.now()];
    h.lit(true);
    h.message('osd.clipStart');
    let on = true;
    await new Promise<void>((resolve) => {
      const frame = (): void => {
        const cur = h.video() ?? v;
        if (!on) return;
        if (this.stopRequested || h.item()?.id !== item.id || h.now() >= range.b || cur.ended) {
          on = false;
          resolve();
          return;
        }
        try {
          g.drawImage(cur, 0, 0, width, height);
        } catch {
          /* a frame that cannot be drawn is skipped */
        }
        requestAnimationFrame(frame);
      };
      requestAnimationFrame(frame);
    });
    this.running = false;
    this.lastSpan[1] = h.now();
    h.lit(false);
    const end = h.video() ?? v;
    end.playbackRate = h.userRate();
    let done: RecordingDone;
    try {
      done = await rec.stop();
    } catch {
      await sink.abort();
      return h.message('rec.empty');
    }
    try {
      this.lastSaved = await sink.finish(done.mime);
      if (this.lastSaved) h.message('osd.clipDone');
      else h.message('rec.empty');
    } catch {
      h.message('err.generic');
    }
  }
}
