// The GPU upscaler: a canvas over the video showing each frame enlarged to
// the element's device pixels, in two passes: bicubic (Catmull-Rom, nine
// bilinear fetches) into a texture, then contrast-adaptive sharpening.
import { QUAD_VS, compile, isSecurityError, quad, texture } from './gl';
import { upscaleSize } from './picture-model';

export const UPSCALE_SHARPNESS = 0.8;
export const UPSCALE_CAP = 8_294_400;

const BICUBIC_FS = `
precision highp float;
varying vec2 vUv;
uniform sampler2D uSrc;
uniform vec2 uSize;
void main() {
  vec2 pos = vUv * uSize;
  vec2 t1 = floor(pos - 0.5) + 0.5;
  vec2 f = pos - t1;
  vec2 w0 = f * (-0.5 + f * (1.0 - 0.5 * f));
  vec2 w1 = 1.0 + f * f * (-2.5 + 1.5 * f);
  vec2 w2 = f * (0.5 + f * (2.0 - 1.5 * f));
  vec2 w3 = f * f * (-0.5 + 0.5 * f);
  vec2 w12 = w1 + w2;
  vec2 p0 = (t1 - 1.0) / uSize;
  vec2 p12 = (t1 + w2 / w12) / uSize;
  vec2 p3 = (t1 + 2.0) / uSize;
  vec4 c =
    (texture2D(uSrc, vec2(p0.x, p0.y)) * w0.x + texture2D(uSrc, vec2(p12.x, p0.y)) * w12.x + texture2D(uSrc, vec2(p3.x, p0.y)) * w3.x) * w0.y +
    (texture2D(uSrc, vec2(p0.x, p12.y)) * w0.x + texture2D(uSrc, vec2(p12.x, p12.y)) * w12.x + texture2D(uSrc, vec2(p3.x, p12.y)) * w3.x) * w12.y +
    (texture2D(uSrc, vec2(p0.x, p3.y)) * w0.x + texture2D(uSrc, vec2(p12.x, p3.y)) * w12.x + texture2D(uSrc, vec2(p3.x, p3.y)) * w3.x) * w3.y;
  gl_FragColor = vec4(clamp(c.rgb, 0.0, 1.0), 1.0);
}`;

const CAS_FS = `
precision highp float;
varying vec2 vUv;
uniform sampler2D uSrc;
uniform vec2 uPx;
uniform float uSharp;
vec3 at(float x, float y) { return texture2D(uSrc, vUv + vec2(x, y) * uPx).rgb; }
void main() {
  vec3 a = at(-1.0, -1.0); vec3 b = at(0.0, -1.0); vec3 c = at(1.0, -1.0);
  vec3 d = at(-1.0, 0.0);  vec3 e = at(0.0, 0.0);  vec3 f = at(1.0, 0.0);
  vec3 g = at(-1.0, 1.0);  vec3 h = at(0.0, 1.0);  vec3 i = at(1.0, 1.0);
  vec3 mn = min(min(min(d, e), min(f, b)), h);
  vec3 mn2 = min(mn, min(min(a, c), min(g, i)));
  mn = mn + mn2;
  vec3 mx = max(max(max(d, e), max(f, b)), h);
  vec3 mx2 = max(mx, max(max(a, c), max(g, i)));
  mx = mx + mx2;
  vec3 amp = sqrt(clamp(min(mn, 2.0 - mx) / max(mx, vec3(0.0001)), 0.0, 1.0));
  vec3 w = amp * (-1.0 / mix(8.0, 5.0, uSharp));
  gl_FragColor = vec4(clamp((w * (b + d + f + h) + e) / (1.0 + 4.0 * w), 0.0, 1.0), 1.0);
}`;

export type UpscaleFail = 'nogl' | 'tainted';

interface Gl {
  gl: WebGLRenderingContext;
  bicubic: WebGLProgram;
  cas: WebGLProgram;
  src: WebGLTexture;
  mid: WebGLTexture;
  fb: WebGLFramebuffer;
}

export class GpuUpscaler {
  private g: Gl | null = null;
  canvas: HTMLCanvasElement;
  private video: HTMLVideoElement | null = null;
  private on = false;
  private raf = 0;
  private lastTime = -1;
  private size = { width: 0, height: 0 };
  private observer: ResizeObserver | null = null;
  /** Frames drawn (inspection). */
  frames = 0;
  onFail: (reason: UpscaleFail) => void = () => {};

  constructor(private readonly getVideo: () => HTMLVideoElement | null) {
    this.canvas = this.newCanvas();
  }

  get active(): boolean {
    return this.on;
  }

  private newCanvas(): HTMLCanvasElement {
    const c = document.createElement('canvas');
    c.className = 'upscale-canvas';
    c.hidden = true;
    c.addEventListener('webglcontextlost', (ev) => {
      ev.preventDefault();
      this.contextLost();
    });
    return c;
  }

  private initGl(): boolean {
    if (this.g) return true;
    try {
      const gl = this.canvas.getContext('webgl', {
        alpha: false,
        antialias: false,
        premultipliedAlpha: false,
        preserveDrawingBuffer: false,
        powerPreference: 'high-performance',
      });
      if (!gl || gl.isContextLost()) return false;
      const bicubic = compile(gl, QUAD_VS, BICUBIC_FS);
      const cas = compile(gl, QUAD_VS, CAS_FS);
      quad(gl);
      const src = texture(gl);
      const mid = texture(gl);
      const fb = gl.createFramebuffer();
      if (!fb) return false;
      gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, true);
      this.g = { gl, bicubic, cas, src, mid, fb };
      return true;
    } catch {
      return false;
    }
  }

  /** Turns the upscaler on or off; answers whether it runs. */
  set(on: boolean): boolean {
    if (!on) {
      this.stop();
      return false;
    }
    if (!this.initGl()) {
      this.fail('nogl');
      return false;
    }
    this.on = true;
    this.sync();
    this.canvas.hidden = false;
    if (!this.raf) this.loop();
    return true;
  }

  /** Follows a replaced video element and its place, size and fit; forces a new frame. */
  sync(): void {
    const v = this.getVideo();
    if (!this.on || !v) return;
    if (v !== this.video) {
      this.video?.classList.remove('upscaled');
      this.observer?.disconnect();
      this.video = v;
      if (typeof ResizeObserver !== 'undefined') {
        this.observer = new ResizeObserver(() => this.sync());
        this.observer.observe(v);
      }
    }
    if (this.canvas.previousElementSibling !== v) v.after(this.canvas);
    v.classList.add('upscaled');
    const c = this.canvas;
    c.style.cssText = v.style.cssText;
    c.style.position = 'absolute';
    c.style.left = `${v.offsetLeft}px`;
    c.style.top = `${v.offsetTop}px`;
    c.style.width = `${v.clientWidth}px`;
    c.style.height = `${v.clientHeight}px`;
    c.style.objectFit = getComputedStyle(v).objectFit || 'contain';
    c.style.pointerEvents = 'none';
    c.style.opacity = '1';
    this.lastTime = -1;
  }

  stop(): void {
    this.on = false;
    if (this.raf) cancelAnimationFrame(this.raf);
    this.raf = 0;
    this.observer?.disconnect();
    this.observer = null;
    this.video?.classList.remove('upscaled');
    this.video = null;
    this.canvas.hidden = true;
  }

  private fail(reason: UpscaleFail): void {
    this.stop();
    try {
      this.onFail(reason);
    } catch (e) {
      console.error('upscaler failure handler', e);
    }
  }

  private contextLost(): void {
    const was = this.on;
    this.g = null;
    const old = this.canvas;
    this.canvas = this.newCanvas();
    old.replaceWith(this.canvas);
    if (was) this.fail('nogl');
  }

  private loop(): void {
    this.raf = requestAnimationFrame(() => {
      this.raf = 0;
      if (!this.on) return;
      this.frame();
      if (this.on) this.loop();
    });
  }

  /** Renders the current frame (skipped when nothing changed). */
  frame(): void {
    const g = this.g;
    const v = this.video;
    if (!g || !v || v.readyState < 2 || !v.videoWidth || !v.videoHeight) return;
    if (v.paused && v.currentTime === this.lastTime && this.canvas.width > 0) return;
    const { gl } = g;
    const ratio = window.devicePixelRatio || 1;
    const out = upscaleSize(
      v.videoWidth,
      v.videoHeight,
      v.clientWidth || v.videoWidth,
      v.clientHeight || v.videoHeight,
      ratio,
      UPSCALE_CAP,
    );
    if (out.width !== this.size.width || out.height !== this.size.height) {
      this.size = { width: out.width, height: out.height };
      this.canvas.width = out.width;
      this.canvas.height = out.height;
      gl.bindTexture(gl.TEXTURE_2D, g.mid);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGB, out.width, out.height, 0, gl.RGB, gl.UNSIGNED_BYTE, null);
      gl.bindFramebuffer(gl.FRAMEBUFFER, g.fb);
      gl.framebufferTexture2D(gl.FRAMEBUFFER, gl.COLOR_ATTACHMENT0, gl.TEXTURE_2D, g.mid, 0);
    }
    gl.bindTexture(gl.TEXTURE_2D, g.src);
    try {
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGB, gl.RGB, gl.UNSIGNED_BYTE, v);
    } catch (e) {
      if (isSecurityError(e)) this.fail('tainted');
      return;
    }
    // Pass 1: bicubic enlargement into the intermediate texture.
    gl.bindFramebuffer(gl.FRAMEBUFFER, g.fb);
    gl.viewport(0, 0, out.width, out.height);
    gl.useProgram(g.bicubic);
    gl.uniform1i(gl.getUniformLocation(g.bicubic, 'uSrc'), 0);
    gl.uniform2f(gl.getUniformLocation(g.bicubic, 'uSize'), v.videoWidth, v.videoHeight);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    // Pass 2: sharpening onto the canvas.
    gl.bindFramebuffer(gl.FRAMEBUFFER, null);
    gl.bindTexture(gl.TEXTURE_2D, g.mid);
    gl.useProgram(g.cas);
    gl.uniform1i(gl.getUniformLocation(g.cas, 'uSrc'), 0);
    gl.uniform2f(gl.getUniformLocation(g.cas, 'uPx'), 1 / out.width, 1 / out.height);
    gl.uniform1f(gl.getUniformLocation(g.cas, 'uSharp'), UPSCALE_SHARPNESS);
    gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
    this.lastTime = v.currentTime;
    this.frames++;
  }
}
