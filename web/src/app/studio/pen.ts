// The pen: a canvas over the stage where pointer strokes are drawn, kept as
// fractions of the picture box so they land in the same place on the
// recording whatever its size.
import { PEN_COLOR, PEN_WIDTH, type Box, type Stroke, toFraction } from './geometry';

export class PenLayer {
  readonly canvas: HTMLCanvasElement;
  strokes: Stroke[] = [];
  color = PEN_COLOR;
  on = false;
  private cur: Stroke | null = null;

  /** `box` gives the picture box in the stage's coordinates (the video's shown rectangle, or the stage). */
  constructor(
    private readonly stage: HTMLElement,
    private readonly box: () => Box,
  ) {
    const c = document.createElement('canvas');
    c.className = 'pen-layer';
    c.hidden = true;
    stage.appendChild(c);
    this.canvas = c;
    c.addEventListener('pointerdown', (e) => this.down(e));
    c.addEventListener('pointermove', (e) => this.move(e));
    const end = (): void => {
      this.cur = null;
    };
    c.addEventListener('pointerup', end);
    c.addEventListener('pointercancel', end);
    new ResizeObserver(() => this.redraw()).observe(stage);
  }

  setOn(on: boolean): void {
    this.on = on;
    this.canvas.hidden = !on && !this.strokes.length;
    this.canvas.classList.toggle('drawing', on);
    this.redraw();
  }

  clear(): void {
    this.strokes = [];
    this.cur = null;
    this.canvas.hidden = !this.on;
    this.redraw();
  }

  undo(): void {
    this.strokes.pop();
    this.redraw();
  }

  private point(e: PointerEvent): [number, number] {
    const r = this.stage.getBoundingClientRect();
    return toFraction(this.box(), e.clientX - r.left, e.clientY - r.top);
  }

  private down(e: PointerEvent): void {
    if (!this.on || e.button !== 0) return;
    e.preventDefault();
    this.canvas.setPointerCapture?.(e.pointerId);
    this.cur = { pts: [this.point(e)], color: this.color, w: PEN_WIDTH };
    this.strokes.push(this.cur);
    this.redraw();
  }

  private move(e: PointerEvent): void {
    if (!this.cur) return;
    this.cur.pts.push(this.point(e));
    this.redraw();
  }

  /** Draws every stroke at the device's pixel size. */
  redraw(): void {
    const c = this.canvas;
    const dpr = window.devicePixelRatio || 1;
    const w = this.stage.clientWidth;
    const h = this.stage.clientHeight;
    if (c.width !== Math.round(w * dpr) || c.height !== Math.round(h * dpr)) {
      c.width = Math.round(w * dpr);
      c.height = Math.round(h * dpr);
    }
    const g = c.getContext('2d');
    if (!g) return;
    g.setTransform(dpr, 0, 0, dpr, 0, 0);
    g.clearRect(0, 0, w, h);
    const b = this.box();
    for (const s of this.strokes) {
      g.strokeStyle = s.color;
      g.lineWidth = Math.max(1, s.w * b.h);
      g.lineCap = 'round';
      g.lineJoin = 'round';
      g.beginPath();
      s.pts.forEach(([x, y], i) => (i ? g.lineTo(b.x + x * b.w, b.y + y * b.h) : g.moveTo(b.x + x * b.w, b.y + y * b.h)));
      if (s.pts.length === 1) g.lineTo(b.x + s.pts[0]![0] * b.w + 0.01, b.y + s.pts[0]![1] * b.h);
      g.stroke();
    }
  }
}

/** The rectangle a video's picture fills inside its element (object-fit: contain). */
export function shownRect(v: HTMLVideoElement, stage: HTMLElement): Box {
  const s = stage.getBoundingClientRect();
  const r = v.getBoundingClientRect();
  const vw = v.videoWidth;
  const vh = v.videoHeight;
  if (!vw || !vh || !r.width || !r.height) return { x: 0, y: 0, w: s.width, h: s.height };
  const k = Math.min(r.width / vw, r.height / vh);
  const w = vw * k;
  const h = vh * k;
  return { x: r.left - s.left + (r.width - w) / 2, y: r.top - s.top + (r.height - h) / 2, w, h };
}
