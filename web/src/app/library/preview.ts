// The progress bar's hover preview for browser files the browser plays
// itself: a hidden second video element seeks to the hovered time and its
// frame is drawn 160 px wide above the bar.
import type { PlayItem } from '../play/item';

export const PREVIEW_WIDTH = 160;

/**
 * One seek at a time: hover times that arrive while a seek runs wait, and
 * only the latest is taken, when it lies more than 1 s from where the seek ended.
 */
export class PreviewQueue {
  private busy = false;
  private pending: number | null = null;

  constructor(private readonly seek: (t: number) => void) {}

  want(t: number): void {
    if (this.busy) {
      this.pending = t;
      return;
    }
    this.busy = true;
    this.seek(t);
  }

  /** The running seek ended at `at`. */
  done(at: number): void {
    const p = this.pending;
    this.pending = null;
    if (p !== null && Math.abs(p - at) > 1) this.seek(p);
    else this.busy = false;
  }

  reset(): void {
    this.busy = false;
    this.pending = null;
  }
}

export interface PreviewHost {
  item(): PlayItem | null;
  /** The browser's own element plays the item (not the in-page decoder, not a stream). */
  browserPlays(): boolean;
  duration(): number;
  /** The player's element (its picture size tells a video from sound only). */
  video(): HTMLVideoElement | null;
}

export class SeekPreview {
  readonly canvas: HTMLCanvasElement;
  private el: HTMLVideoElement | null = null;
  private url: string | null = null;
  private forId: string | null = null;
  private readonly queue: PreviewQueue;
  /** The time of the frame drawn last (tests and diagnostics). */
  drawnAt: number | null = null;

  constructor(private readonly host: PreviewHost) {
    this.canvas = document.createElement('canvas');
    this.canvas.id = 'seekPreview';
    this.canvas.hidden = true;
    this.canvas.width = PREVIEW_WIDTH;
    this.canvas.height = 90;
    this.canvas.setAttribute('aria-hidden', 'true');
    this.queue = new PreviewQueue((t) => {
      if (this.el) this.el.currentTime = t;
    });
  }

  private eligible(): PlayItem | null {
    const it = this.host.item();
    if (!it || it.kind !== 'file' || !it.file || it.music || !this.host.browserPlays()) return null;
    const v = this.host.video();
    if (!v || v.videoWidth === 0 || v.videoHeight === 0) return null;
    return it;
  }

  /** The second element, loaded with the item's own object URL once. */
  private element(it: PlayItem): HTMLVideoElement {
    if (this.el && this.forId === it.id) return this.el;
    this.clear();
    const el = document.createElement('video');
    el.muted = true;
    el.preload = 'auto';
    el.playsInline = true;
    this.url = URL.createObjectURL(it.file!);
    this.forId = it.id;
    el.addEventListener('seeked', () => {
      this.draw();
      this.queue.done(el.currentTime);
    });
    el.addEventListener('error', () => this.queue.reset());
    el.src = this.url;
    this.el = el;
    return el;
  }

  private draw(): void {
    const el = this.el;
    if (!el || !el.videoWidth || !el.videoHeight) return;
    const h = Math.max(1, Math.round((PREVIEW_WIDTH * el.videoHeight) / el.videoWidth));
    if (this.canvas.height !== h) this.canvas.height = h;
    try {
      this.canvas.getContext('2d')?.drawImage(el, 0, 0, PREVIEW_WIDTH, h);
      this.drawnAt = el.currentTime;
    } catch {
      /* nothing to draw yet */
    }
  }

  /** The pointer is over the bar at `fraction` of its width. */
  hover(fraction: number): void {
    const it = this.eligible();
    const d = this.host.duration();
    if (!it || !(d > 0)) {
      this.hide();
      return;
    }
    this.element(it);
    this.canvas.style.left = `clamp(${PREVIEW_WIDTH / 2}px, ${fraction * 100}%, calc(100% - ${PREVIEW_WIDTH / 2}px))`;
    this.canvas.hidden = false;
    this.queue.want(Math.min(fraction * d, Math.max(0, d - 0.1)));
  }

  hide(): void {
    this.canvas.hidden = true;
  }

  /** Another item started or playback closed: the second element lets go of its file. */
  clear(): void {
    this.hide();
    this.queue.reset();
    if (this.el) {
      this.el.removeAttribute('src');
      this.el.load();
    }
    this.el = null;
    if (this.url) URL.revokeObjectURL(this.url);
    this.url = null;
    this.forId = null;
    this.drawnAt = null;
  }
}
