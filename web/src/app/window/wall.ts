// The cinema screen's renderer: canvases over the monitors beside (or under)
// the player, each drawing its share of the playing video. WebKitGTK's 2D
// canvas has no `filter`, so a pane's colour and blur are the canvas
// element's CSS filter, and the side panes' shading is a gradient layer.
import {
  type Monitor,
  type PaneKind,
  type Rect,
  type Side,
  type WallMode,
  EDGE_FILTER,
  EDGE_SHADE,
  GLOW_FILTER,
  drawDue,
  edgeGradient,
  edgeSource,
  fit,
  mainMonitor,
  planPanes,
  sliceSource,
  unionRect,
} from './logic';

interface Pane {
  canvas: HTMLCanvasElement;
  ctx: CanvasRenderingContext2D;
  rect: Rect;
  kind: PaneKind;
  side?: Side;
}

type FrameVideo = HTMLVideoElement & {
  requestVideoFrameCallback?: (cb: () => void) => number;
  cancelVideoFrameCallback?: (h: number) => void;
};

export class CinemaWall {
  readonly layer: HTMLDivElement;
  panes: Pane[] = [];
  mode: WallMode = 'off';
  main: Rect | null = null;
  private gen = 0;
  private lastDraw = 0;
  private bound: FrameVideo | null = null;
  private watch: ReturnType<typeof setInterval> | null = null;
  private pending: { kind: 'raf' | 'vfc'; handle: number; video: FrameVideo | null } | null = null;
  /** Frames drawn since the start (for the tests and the diagnostics). */
  drawn = 0;
  /** A frame callback asked while playing never comes once the video pauses: pause and play re-arm the loop. */
  private readonly rearm = (): void => {
    if (this.panes.length) this.loop();
  };
  private heard: FrameVideo | null = null;

  constructor(private readonly getVideo: () => HTMLVideoElement | null) {
    this.layer = document.createElement('div');
    this.layer.className = 'cinema-wall';
    this.layer.setAttribute('aria-hidden', 'true');
  }

  start(mode: WallMode, rects: readonly Monitor[], container: HTMLElement = document.body): void {
    this.stop();
    const dpr = window.devicePixelRatio || 1;
    const plans = planPanes(mode, rects, dpr);
    if (!plans.length) return;
    this.mode = mode;
    this.main = { ...mainMonitor(rects)! };
    this.layer.classList.toggle('in-stage', container.id === 'stage');
    this.layer.replaceChildren();
    for (const p of plans) {
      const canvas = document.createElement('canvas');
      canvas.className = `wall-pane wall-${p.kind}`;
      canvas.width = p.bw;
      canvas.height = p.bh;
      place(canvas, p.rect);
      if (p.kind === 'glow') canvas.style.filter = GLOW_FILTER;
      if (p.kind === 'edge') canvas.style.filter = EDGE_FILTER;
      const ctx = canvas.getContext('2d', { alpha: false });
      if (!ctx) continue;
      this.layer.append(canvas);
      if (p.kind === 'edge' && p.side) {
        // The shading sits over the blurred strip, so it stays a clean gradient.
        const shade = document.createElement('div');
        shade.className = 'wall-shade';
        place(shade, p.rect);
        const [x0, y0, x1, y1] = edgeGradient(p.side, 1, 1);
        const dir = x1 > x0 ? 'to right' : x1 < x0 ? 'to left' : y1 > y0 ? 'to bottom' : 'to top';
        shade.style.background = `linear-gradient(${dir}, transparent, ${EDGE_SHADE})`;
        this.layer.append(shade);
      }
      this.panes.push({ canvas, ctx, rect: p.rect, kind: p.kind, ...(p.side ? { side: p.side } : {}) });
    }
    container.prepend(this.layer);
    this.loop();
    this.watch = setInterval(() => {
      if (this.getVideo() !== this.bound) this.loop();
    }, 500);
  }

  stop(): void {
    this.cancelFrame();
    this.listen(null);
    this.gen++;
    if (this.watch) clearInterval(this.watch);
    this.watch = null;
    this.layer.remove();
    this.layer.replaceChildren();
    this.panes = [];
    this.mode = 'off';
    this.main = null;
    this.bound = null;
  }

  private cancelFrame(): void {
    const p = this.pending;
    this.pending = null;
    if (!p) return;
    if (p.kind === 'raf') cancelAnimationFrame(p.handle);
    else p.video?.cancelVideoFrameCallback?.(p.handle);
  }

  private listen(v: FrameVideo | null): void {
    if (this.heard === v) return;
    for (const ev of ['pause', 'play'] as const) {
      this.heard?.removeEventListener(ev, this.rearm);
      v?.addEventListener(ev, this.rearm);
    }
    this.heard = v;
  }

  private loop(): void {
    this.cancelFrame();
    const gen = ++this.gen;
    this.bound = this.getVideo() as FrameVideo | null;
    this.listen(this.bound);
    const tick = (): void => {
      if (gen !== this.gen) return;
      this.pending = null;
      this.draw();
      this.schedule(tick);
    };
    this.schedule(tick);
  }

  private schedule(tick: () => void): void {
    const v = this.bound;
    if (v && !v.paused && typeof v.requestVideoFrameCallback === 'function') {
      this.pending = { kind: 'vfc', handle: v.requestVideoFrameCallback(tick), video: v };
    } else {
      this.pending = { kind: 'raf', handle: requestAnimationFrame(tick), video: null };
    }
  }

  private draw(): void {
    const v = this.bound;
    if (!v || !this.panes.length) return;
    const at = performance.now();
    const softOnly = this.panes.every((p) => p.kind === 'edge' || p.kind === 'glow');
    const due = drawDue({
      videoWidth: v.videoWidth,
      videoHeight: v.videoHeight,
      readyState: v.readyState,
      paused: v.paused,
      softOnly,
      sinceLastMs: at - this.lastDraw,
    });
    if (!due) return;
    this.lastDraw = at;
    const vw = v.videoWidth;
    const vh = v.videoHeight;
    const union = unionRect(this.panes.map((p) => p.rect));
    const filter = v.style.filter || (getComputedStyle(v).filter !== 'none' ? getComputedStyle(v).filter : '');
    for (const p of this.panes) {
      const { ctx, canvas } = p;
      const W = canvas.width;
      const H = canvas.height;
      ctx.fillStyle = '#000';
      ctx.fillRect(0, 0, W, H);
      try {
        if (p.kind === 'slice') {
          const s = sliceSource(vw, vh, union, p.rect);
          ctx.drawImage(v, s.x, s.y, s.w, s.h, 0, 0, W, H);
        } else if (p.kind === 'full') {
          const d = fit(vw, vh, { x: 0, y: 0, w: W, h: H }, 'contain');
          ctx.drawImage(v, d.x, d.y, d.w, d.h);
        } else if (p.kind === 'glow') {
          const d = fit(vw, vh, { x: 0, y: 0, w: W, h: H }, 'cover');
          ctx.drawImage(v, d.x, d.y, d.w, d.h);
        } else if (p.side) {
          const e = edgeSource(vw, vh, p.side);
          ctx.save();
          ctx.translate(e.flipX ? W : 0, e.flipY ? H : 0);
          ctx.scale(e.flipX ? -1 : 1, e.flipY ? -1 : 1);
          ctx.drawImage(v, e.src.x, e.src.y, e.src.w, e.src.h, 0, 0, W, H);
          ctx.restore();
        }
      } catch {
        // A frame the element cannot give right now: the pane stays black.
      }
      if (p.kind === 'slice' || p.kind === 'full') {
        if (canvas.style.filter !== filter) canvas.style.filter = filter;
      }
    }
    this.drawn++;
  }
}

function place(e: HTMLElement, r: Rect): void {
  e.style.left = `${r.x}px`;
  e.style.top = `${r.y}px`;
  e.style.width = `${r.w}px`;
  e.style.height = `${r.h}px`;
}
