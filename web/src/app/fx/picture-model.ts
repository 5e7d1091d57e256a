// The picture settings as filter steps, sizes and transforms, and the colour
// arithmetic of the CSS filter functions (so a canvas can be drawn with the
// same look where the engine has no canvas filter). No DOM.

export type Tone = 'none' | 'vivid' | 'warm' | 'cool' | 'cinema' | 'bw' | 'sepia';
export type Aspect = 'fit' | 'fill' | 'stretch' | '16x9' | '4x3' | '21x9';

/** One filter function: its CSS name and amount (1 = 100 %, degrees for hue-rotate, px for blur). */
export interface FilterStep {
  fn: 'brightness' | 'contrast' | 'saturate' | 'sepia' | 'grayscale' | 'hue-rotate' | 'invert' | 'blur' | 'sharpen';
  v: number;
}

export const PICTURE_TONES: Readonly<Record<Tone, readonly FilterStep[]>> = {
  none: [],
  vivid: [
    { fn: 'saturate', v: 1.35 },
    { fn: 'contrast', v: 1.08 },
  ],
  warm: [
    { fn: 'sepia', v: 0.18 },
    { fn: 'saturate', v: 1.15 },
    { fn: 'hue-rotate', v: -8 },
  ],
  cool: [
    { fn: 'saturate', v: 1.05 },
    { fn: 'hue-rotate', v: 12 },
    { fn: 'brightness', v: 1.02 },
  ],
  cinema: [
    { fn: 'contrast', v: 1.15 },
    { fn: 'saturate', v: 0.85 },
    { fn: 'brightness', v: 0.94 },
  ],
  bw: [
    { fn: 'grayscale', v: 1 },
    { fn: 'contrast', v: 1.1 },
  ],
  sepia: [{ fn: 'sepia', v: 0.75 }],
};
export const TONE_NAMES = Object.keys(PICTURE_TONES) as Tone[];

export const NIGHT_VISION: readonly FilterStep[] = [
  { fn: 'grayscale', v: 1 },
  { fn: 'sepia', v: 1 },
  { fn: 'hue-rotate', v: 60 },
  { fn: 'saturate', v: 3 },
  { fn: 'brightness', v: 1.15 },
  { fn: 'contrast', v: 1.2 },
];

/** The 3 x 3 sharpening kernel of the SVG convolution filter. */
export const SHARPEN_KERNEL = [0, -0.6, 0, -0.6, 3.4, -0.6, 0, -0.6, 0] as const;
export const SHARPEN_ID = 'ovsSharpen';

export interface PictureSettings {
  brightness: number;
  contrast: number;
  saturation: number;
  tone: Tone;
  vSharpen: boolean;
  vBlur: number;
  vHue: number;
  vInvert: boolean;
  vNightVision: boolean;
}

/** The video's filter as steps, in order. */
export function filterSteps(s: PictureSettings): FilterStep[] {
  const out: FilterStep[] = [
    { fn: 'brightness', v: s.brightness / 100 },
    { fn: 'contrast', v: s.contrast / 100 },
    { fn: 'saturate', v: s.saturation / 100 },
    ...(PICTURE_TONES[s.tone] ?? []),
  ];
  if (s.vSharpen) out.push({ fn: 'sharpen', v: 1 });
  if (s.vBlur > 0) out.push({ fn: 'blur', v: Math.min(20, s.vBlur) });
  if (s.vHue !== 0 && Math.round(s.vHue) !== 0) out.push({ fn: 'hue-rotate', v: Math.round(s.vHue) });
  if (s.vInvert) out.push({ fn: 'invert', v: 1 });
  if (s.vNightVision) out.push(...NIGHT_VISION);
  return out;
}

const pct = (v: number) => `${Math.round(v * 10000) / 100}%`;

/** The CSS text of filter steps. */
export function filterCss(steps: readonly FilterStep[]): string {
  return steps
    .map((x) => {
      switch (x.fn) {
        case 'hue-rotate':
          return `hue-rotate(${x.v}deg)`;
        case 'blur':
          return `blur(${x.v}px)`;
        case 'sharpen':
          return `url(#${SHARPEN_ID})`;
        case 'invert':
          return 'invert(1)';
        default:
          return `${x.fn}(${pct(x.v)})`;
      }
    })
    .join(' ');
}

/** A colour step: out = clamp(M x rgb + offset), M row-major 3 x 3. */
export interface ColourStep {
  m: number[];
  o: [number, number, number];
}

/** The colour matrix of a filter function (blur and sharpen are not colour steps: null). */
export function colourStep(x: FilterStep): ColourStep | null {
  const v = x.v;
  switch (x.fn) {
    case 'brightness':
      return { m: [v, 0, 0, 0, v, 0, 0, 0, v], o: [0, 0, 0] };
    case 'contrast': {
      const i = 0.5 - 0.5 * v;
      return { m: [v, 0, 0, 0, v, 0, 0, 0, v], o: [i, i, i] };
    }
    case 'invert':
      return { m: [1 - 2 * v, 0, 0, 0, 1 - 2 * v, 0, 0, 0, 1 - 2 * v], o: [v, v, v] };
    case 'grayscale': {
      const a = 1 - Math.min(1, v);
      return {
        m: [
          0.2126 + 0.7874 * a,
          0.7152 - 0.7152 * a,
          0.0722 - 0.0722 * a,
          0.2126 - 0.2126 * a,
          0.7152 + 0.2848 * a,
          0.0722 - 0.0722 * a,
          0.2126 - 0.2126 * a,
          0.7152 - 0.7152 * a,
          0.0722 + 0.9278 * a,
        ],
        o: [0, 0, 0],
      };
    }
    case 'sepia': {
      const a = 1 - Math.min(1, v);
      return {
        m: [
          0.393 + 0.607 * a,
          0.769 - 0.769 * a,
          0.189 - 0.189 * a,
          0.349 - 0.349 * a,
          0.686 + 0.314 * a,
          0.168 - 0.168 * a,
          0.272 - 0.272 * a,
          0.534 - 0.534 * a,
          0.131 + 0.869 * a,
        ],
        o: [0, 0, 0],
      };
    }
    case 'saturate':
      return {
        m: [
          0.213 + 0.787 * v,
          0.715 - 0.715 * v,
          0.072 - 0.072 * v,
          0.213 - 0.213 * v,
          0.715 + 0.285 * v,
          0.072 - 0.072 * v,
          0.213 - 0.213 * v,
          0.715 - 0.715 * v,
          0.072 + 0.928 * v,
        ],
        o: [0, 0, 0],
      };
    case 'hue-rotate': {
      const a = (v * Math.PI) / 180;
      const c = Math.cos(a);
      const s = Math.sin(a);
      return {
        m: [
          0.213 + c * 0.787 - s * 0.213,
          0.715 - c * 0.715 - s * 0.715,
          0.072 - c * 0.072 + s * 0.928,
          0.213 - c * 0.213 + s * 0.143,
          0.715 + c * 0.285 + s * 0.14,
          0.072 - c * 0.072 - s * 0.283,
          0.213 - c * 0.213 - s * 0.787,
          0.715 - c * 0.715 + s * 0.715,
          0.072 + c * 0.928 + s * 0.072,
        ],
        o: [0, 0, 0],
      };
    }
    default:
      return null;
  }
}

/** The colour steps of a filter (steps that are not colour operations are left out). */
export function colourSteps(steps: readonly FilterStep[]): ColourStep[] {
  return steps.map(colourStep).filter((x): x is ColourStep => x !== null);
}

/** One colour (0..1 per channel) through the colour steps, clamped after each step. */
export function applyColour(rgb: readonly [number, number, number], steps: readonly ColourStep[]): [number, number, number] {
  let [r, g, b] = rgb;
  const cl = (x: number) => Math.min(1, Math.max(0, x));
  for (const { m, o } of steps) {
    const nr = cl(m[0]! * r + m[1]! * g + m[2]! * b + o[0]);
    const ng = cl(m[3]! * r + m[4]! * g + m[5]! * b + o[1]);
    const nb = cl(m[6]! * r + m[7]! * g + m[8]! * b + o[2]);
    r = nr;
    g = ng;
    b = nb;
  }
  return [r, g, b];
}

/** The fixed picture ratio of an aspect mode (none in the cinema-screen mode). */
export function fixedRatio(aspect: Aspect, imax: boolean): [number, number] | null {
  if (imax) return null;
  if (aspect === '16x9') return [16, 9];
  if (aspect === '4x3') return [4, 3];
  if (aspect === '21x9') return [21, 9];
  return null;
}

/** The element's object-fit for an aspect mode. */
export function objectFit(aspect: Aspect): 'contain' | 'cover' | 'fill' {
  if (aspect === 'fit') return 'contain';
  if (aspect === 'fill') return 'cover';
  return 'fill';
}

/** The largest box of ratio w:h inside the stage, in whole pixels. */
export function ratioBox(stageW: number, stageH: number, [w, h]: [number, number]): { width: number; height: number } {
  let width = stageW;
  let height = (width * h) / w;
  if (height > stageH) {
    height = stageH;
    width = (height * w) / h;
  }
  return { width: Math.round(width), height: Math.round(height) };
}

/** The element's transform: rotation, zoom and mirror; a quarter turn shrinks the picture so it still fits. */
export function pictureTransform(rotate: number, zoom: number, flip: boolean, stageW: number, stageH: number): string {
  const quarter = rotate === 90 || rotate === 270;
  const k = quarter && stageW > 0 && stageH > 0 ? Math.min(stageH / stageW, stageW / stageH) : 1;
  const sy = (zoom / 100) * k;
  const sx = sy * (flip ? -1 : 1);
  const r = (n: number) => Math.round(n * 1e6) / 1e6;
  return `rotate(${rotate}deg) scale(${r(sx)}, ${r(sy)})`;
}

/** The next rotation of the rotate key. */
export const nextRotation = (r: number): 0 | 90 | 180 | 270 => ((((Math.round(r / 90) * 90 + 90) % 360) + 360) % 360) as 0 | 90 | 180 | 270;

/** The upscaler's output size: the element's device pixels, at least the video size, capped in pixels. */
export function upscaleSize(
  vw: number,
  vh: number,
  ew: number,
  eh: number,
  ratio: number,
  cap = 8_294_400,
): { width: number; height: number; scale: number } {
  let s = Math.max(1, Math.min((ew * ratio) / vw, (eh * ratio) / vh));
  if (vw * vh * s * s > cap) s = Math.max(1, Math.sqrt(cap / (vw * vh)));
  return { width: Math.round(vw * s), height: Math.round(vh * s), scale: s };
}

/** Whether the picture is shown at least 1.25 times its size. */
export function worthUpscaling(vw: number, vh: number, ew: number, eh: number, ratio: number): boolean {
  if (!(vw > 0 && vh > 0)) return false;
  return Math.min((ew * ratio) / vw, (eh * ratio) / vh) >= 1.25;
}

/** Catmull-Rom weights of the upscaler's first pass for the fraction f. */
export function catmullRom(f: number): [number, number, number, number] {
  return [f * (-0.5 + f * (1 - 0.5 * f)), 1 + f * f * (-2.5 + 1.5 * f), f * (0.5 + f * (2 - 1.5 * f)), f * f * (-0.5 + 0.5 * f)];
}
