// The spectrum of music: 64 bars from the chain's analyser, drawn each
// animation frame while an audio-only item plays and the page is visible.
export const BARS = 64;

/** Bar i: its analyser bin, height, left edge, width and opacity (v = byte / 255). */
export function barGeometry(
  i: number,
  bytes: ArrayLike<number>,
  width: number,
  height: number,
): { x: number; w: number; h: number; alpha: number } {
  const bin = Math.floor((i * bytes.length) / BARS / 1.4);
  const v = (bytes[bin] ?? 0) / 255;
  return { x: (i * width) / BARS + 2, w: width / BARS - 4, h: Math.max(2, v * height * 0.55), alpha: 0.35 + 0.65 * v };
}

export class AudioVisualizer {
  readonly canvas: HTMLCanvasElement;
  private raf = 0;
  private bytes: Uint8Array<ArrayBuffer> = new Uint8Array(0);

  constructor(
    private readonly analyser: () => AnalyserNode | null,
    private readonly wanted: () => boolean,
  ) {
    this.canvas = document.createElement('canvas');
    this.canvas.className = 'fx-visualiser';
    this.canvas.setAttribute('aria-hidden', 'true');
    this.canvas.hidden = true;
  }

  /** Starts or stops drawing as the item, play state and visibility allow. */
  update(): void {
    const on = !!this.analyser() && this.wanted();
    this.canvas.hidden = !on;
    if (on && !this.raf) this.loop();
  }

  private loop(): void {
    this.raf = requestAnimationFrame(() => {
      this.raf = 0;
      const a = this.analyser();
      if (!a || !this.wanted() || document.hidden) {
        this.canvas.hidden = true;
        return;
      }
      this.draw(a);
      this.loop();
    });
  }

  draw(a: AnalyserNode): void {
    const c = this.canvas;
    const ratio = window.devicePixelRatio || 1;
    const w = Math.max(1, Math.round(c.clientWidth * ratio));
    const h = Math.max(1, Math.round(c.clientHeight * ratio));
    if (c.width !== w || c.height !== h) {
      c.width = w;
      c.height = h;
    }
    if (this.bytes.length !== a.frequencyBinCount) this.bytes = new Uint8Array(a.frequencyBinCount);
    a.getByteFrequencyData(this.bytes);
    const ctx = c.getContext('2d');
    if (!ctx) return;
    ctx.clearRect(0, 0, w, h);
    ctx.fillStyle = getComputedStyle(c).getPropertyValue('--accent').trim() || '#7c5cff';
    for (let i = 0; i < BARS; i++) {
      const b = barGeometry(i, this.bytes, w, h);
      ctx.globalAlpha = b.alpha;
      ctx.fillRect(b.x, h - b.h, b.w, b.h);
    }
    ctx.globalAlpha = 1;
  }
}
