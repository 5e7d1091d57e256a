// The ambient light: a 32 x 18 copy of the picture behind the stage,
// blurred and saturated, refreshed five times a second at most.
export interface AmbientHost {
  video(): HTMLVideoElement | null;
  /** The setting is on, a playing visible item with a picture is current, no minimal mode or wall. */
  wanted(): boolean;
}

export class AmbientLight {
  readonly canvas: HTMLCanvasElement;
  private ctx: CanvasRenderingContext2D | null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private shown = false;

  constructor(private readonly host: AmbientHost) {
    this.canvas = document.createElement('canvas');
    this.canvas.width = 32;
    this.canvas.height = 18;
    this.canvas.className = 'fx-ambient';
    this.canvas.setAttribute('aria-hidden', 'true');
    this.canvas.hidden = true;
    this.ctx = this.canvas.getContext('2d');
  }

  /** Starts the loop (once, at boot). */
  start(): void {
    if (this.timer) return;
    const tick = (): void => {
      this.timer = setTimeout(
        () =>
          requestAnimationFrame(() => {
            this.draw();
            tick();
          }),
        200,
      );
    };
    tick();
  }

  /** Clears the picture (another item starts, or the item closed). */
  clear(): void {
    this.ctx?.clearRect(0, 0, 32, 18);
    this.show(false);
  }

  private show(on: boolean): void {
    if (on === this.shown) return;
    this.shown = on;
    this.canvas.hidden = !on;
    this.canvas.parentElement?.classList.toggle('ambient-on', on);
  }

  draw(): void {
    const v = this.host.video();
    if (!v || !this.ctx || !this.host.wanted() || v.readyState < 2 || !v.videoWidth) {
      this.show(false);
      return;
    }
    try {
      this.ctx.drawImage(v, 0, 0, 32, 18);
      this.show(true);
    } catch {
      // A cross-origin picture cannot be drawn; the light stays as it was.
    }
  }
}
