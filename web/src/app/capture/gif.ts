// "Save A-B as GIF": plays the A-B range at normal speed and keeps a frame
// every 0.1 s (at most 151), then encodes them with the GIF encoder chunk
// (loaded on first use) and saves the file. Pressing again ends it early.
import { GIF_DELAY, captureBase, gifDone, gifRefusal, gifSize, nameTime, nextCapture } from './logic';
import type { RangeHost } from './recording';
import { seekLanding, startPlaying } from './settle';

export interface GifHost extends RangeHost {
  /** The user's speed, put back at the end. */
  userRate(): number;
  save(blob: Blob, name: string): Promise<unknown>;
  /** The encoder chunk. */
  encoder(): Promise<{ encodeGif(frames: Uint8ClampedArray[], w: number, h: number, delay: number): Uint8Array }>;
}

export class GifMaker {
  running = false;
  private stopped = false;
  /** Inspection: frames of the last run, and what was saved. */
  lastFrames = 0;
  lastSaved: string | null = null;

  constructor(private readonly h: GifHost) {}

  /** Starts, or ends a running GIF early (what was captured is saved). */
  async toggle(): Promise<void> {
    if (this.running) {
      this.stopped = true;
      return;
    }
    const h = this.h;
    const v = h.video();
    const item = h.item();
    const range = h.range();
    const refusal = gifRefusal({ item: !!item, busy: h.busy(), picture: !!v && v.videoWidth > 0, range });
    if (refusal) {
      h.message(refusal);
      return;
    }
    const { a, b } = range!;
    const { width, height } = gifSize(v!.videoWidth, v!.videoHeight);
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const ctx = canvas.getContext('2d', { willReadFrequently: true });
    if (!ctx) {
      h.message('err.generic');
      return;
    }
    this.running = true;
    this.stopped = false;
    h.message('osd.gifStart');
    const frames: Uint8ClampedArray[] = [];
    const sameItem = () => h.item()?.id === item!.id;
    const video = () => h.video() ?? v!;
    video().playbackRate = 1;
    await startPlaying(video());
    // Playing first (WebKit may hold the promise of play() a while), then the seek, whose landing is checked.
    if (sameItem() && !this.stopped) await seekLanding(h.seek, h.now, h.video, a);
    let next = a;
    const done = await new Promise<'save' | 'drop'>((resolve) => {
      const step = (): void => {
        if (this.stopped || !sameItem()) {
          resolve(sameItem() ? 'save' : 'drop');
          return;
        }
        const el = video();
        const p = h.now();
        if (p >= next) {
          try {
            ctx.drawImage(el, 0, 0, width, height);
            frames.push(ctx.getImageData(0, 0, width, height).data);
          } catch (e) {
            h.message((e as { name?: string }).name === 'SecurityError' ? 'err.crossOrigin' : 'err.generic');
            resolve('drop');
            return;
          }
          next = nextCapture(next, p);
        }
        if (gifDone(p, b, el.ended, frames.length)) {
          resolve('save');
          return;
        }
        requestAnimationFrame(step);
      };
      requestAnimationFrame(step);
    });
    this.running = false;
    const el = video();
    el.playbackRate = h.userRate();
    el.pause();
    this.lastFrames = frames.length;
    if (done === 'drop' || frames.length < 2) return;
    await new Promise((r) => setTimeout(r, 30));
    const { encodeGif } = await h.encoder();
    const bytes = encodeGif(frames, width, height, GIF_DELAY);
    const name = `${captureBase(item!.name)}_${nameTime(a)}-${nameTime(b)}.gif`;
    this.lastSaved = name;
    await h.save(new Blob([bytes as BlobPart], { type: 'image/gif' }), name);
    h.message('osd.gifDone');
  }
}
