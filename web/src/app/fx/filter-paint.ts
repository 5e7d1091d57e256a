// Draws a picture onto a canvas with the colour part of the player's filter.
// WebKit's 2D canvas has no `filter`, so the colour steps run in a WebGL
// shader (each step clamped, as the CSS functions are); without WebGL the
// same arithmetic runs over the pixels.
import { applyColour, colourSteps, type FilterStep } from './picture-model';
import { QUAD_VS, compile, quad, texture } from './gl';

const MAX_STEPS = 16;

const FS = `
precision mediump float;
varying vec2 vUv;
uniform sampler2D uSrc;
uniform mat3 uM[${MAX_STEPS}];
uniform vec3 uO[${MAX_STEPS}];
uniform int uN;
void main() {
  vec4 c = texture2D(uSrc, vUv);
  vec3 rgb = c.rgb;
  for (int i = 0; i < ${MAX_STEPS}; i++) {
    if (i >= uN) break;
    rgb = clamp(uM[i] * rgb + uO[i], 0.0, 1.0);
  }
  gl_FragColor = vec4(rgb, c.a);
}`;

type Source = TexImageSource;

export class FilterPainter {
  private gl: WebGLRenderingContext | null = null;
  private prog: WebGLProgram | null = null;
  private tex: WebGLTexture | null = null;
  /** "gl" or "pixels": how the last picture was drawn. */
  how: 'gl' | 'pixels' | null = null;

  constructor(
    readonly canvas: HTMLCanvasElement,
    private readonly allowGl = true,
  ) {}

  private initGl(): boolean {
    if (this.gl) return true;
    if (!this.allowGl) return false;
    try {
      const gl = this.canvas.getContext('webgl', {
        alpha: false,
        antialias: false,
        premultipliedAlpha: false,
        preserveDrawingBuffer: true,
      });
      if (!gl) return false;
      this.prog = compile(gl, QUAD_VS, FS);
      gl.useProgram(this.prog);
      quad(gl);
      this.tex = texture(gl);
      gl.pixelStorei(gl.UNPACK_FLIP_Y_WEBGL, true);
      this.gl = gl;
      return true;
    } catch {
      return false;
    }
  }

  /** Draws `src` scaled to the canvas through the colour steps of `steps`. */
  draw(src: Source, steps: readonly FilterStep[]): void {
    const cs = colourSteps(steps).slice(0, MAX_STEPS);
    if (this.initGl()) {
      const gl = this.gl!;
      gl.viewport(0, 0, this.canvas.width, this.canvas.height);
      gl.bindTexture(gl.TEXTURE_2D, this.tex);
      gl.texImage2D(gl.TEXTURE_2D, 0, gl.RGBA, gl.RGBA, gl.UNSIGNED_BYTE, src);
      const m = new Float32Array(MAX_STEPS * 9);
      const o = new Float32Array(MAX_STEPS * 3);
      cs.forEach((s, i) => {
        // GLSL matrices are column-major.
        for (let r = 0; r < 3; r++) for (let c = 0; c < 3; c++) m[i * 9 + c * 3 + r] = s.m[r * 3 + c]!;
        o.set(s.o, i * 3);
      });
      gl.uniformMatrix3fv(gl.getUniformLocation(this.prog!, 'uM'), false, m);
      gl.uniform3fv(gl.getUniformLocation(this.prog!, 'uO'), o);
      gl.uniform1i(gl.getUniformLocation(this.prog!, 'uN'), cs.length);
      gl.drawArrays(gl.TRIANGLE_STRIP, 0, 4);
      this.how = 'gl';
      return;
    }
    const ctx = this.canvas.getContext('2d', { willReadFrequently: true });
    if (!ctx) return;
    ctx.drawImage(src as CanvasImageSource, 0, 0, this.canvas.width, this.canvas.height);
    if (cs.length) {
      const img = ctx.getImageData(0, 0, this.canvas.width, this.canvas.height);
      paintPixels(img.data, cs);
      ctx.putImageData(img, 0, 0);
    }
    this.how = 'pixels';
  }

  /** The colour at (x, y) of the canvas, 0-255 per channel. */
  pixel(x: number, y: number): [number, number, number] {
    if (this.gl) {
      const gl = this.gl;
      const out = new Uint8Array(4);
      gl.readPixels(x, this.canvas.height - 1 - y, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, out);
      return [out[0]!, out[1]!, out[2]!];
    }
    const d = this.canvas.getContext('2d')!.getImageData(x, y, 1, 1).data;
    return [d[0]!, d[1]!, d[2]!];
  }
}

/** Pixel maths: every pixel of RGBA bytes through the colour steps. */
export function paintPixels(data: Uint8ClampedArray, steps: ReturnType<typeof colourSteps>): void {
  for (let i = 0; i < data.length; i += 4) {
    const [r, g, b] = applyColour([data[i]! / 255, data[i + 1]! / 255, data[i + 2]! / 255], steps);
    data[i] = Math.round(r * 255);
    data[i + 1] = Math.round(g * 255);
    data[i + 2] = Math.round(b * 255);
  }
}
