// The picture on the page: the video's filter, fit, size and transform, the
// vignette and film-grain layers over the stage, and the item's overrides
// of aspect, zoom, rotation and mirror.
import {
  SHARPEN_ID,
  SHARPEN_KERNEL,
  filterCss,
  filterSteps,
  fixedRatio,
  objectFit,
  pictureTransform,
  ratioBox,
  type Aspect,
  type PictureSettings,
} from './picture-model';

export interface PictureOverrides {
  aspect?: Aspect;
  zoom?: number;
  rotate?: 0 | 90 | 180 | 270;
  flip?: boolean;
}

export interface PictureState extends PictureSettings {
  aspect: Aspect;
  zoom: number;
  rotate: 0 | 90 | 180 | 270;
  flip: boolean;
  vVignette: boolean;
  vGrain: boolean;
}

/** The effective aspect, zoom, rotation and mirror: an override wins over the setting. */
export function effective(s: PictureState, o: PictureOverrides): Pick<PictureState, 'aspect' | 'zoom' | 'rotate' | 'flip'> {
  return {
    aspect: o.aspect ?? s.aspect,
    zoom: o.zoom ?? s.zoom,
    rotate: o.rotate ?? s.rotate,
    flip: o.flip ?? s.flip,
  };
}

const SVG_NS = 'http://www.w3.org/2000/svg';

/** The SVG filter the sharpen effect refers to (added once). */
function ensureSharpenFilter(): void {
  if (document.getElementById(SHARPEN_ID)) return;
  const svg = document.createElementNS(SVG_NS, 'svg');
  svg.setAttribute('width', '0');
  svg.setAttribute('height', '0');
  svg.setAttribute('aria-hidden', 'true');
  svg.style.position = 'absolute';
  const f = document.createElementNS(SVG_NS, 'filter');
  f.id = SHARPEN_ID;
  f.setAttribute('color-interpolation-filters', 'sRGB');
  const m = document.createElementNS(SVG_NS, 'feConvolveMatrix');
  m.setAttribute('order', '3');
  m.setAttribute('kernelMatrix', SHARPEN_KERNEL.join(' '));
  m.setAttribute('preserveAlpha', 'true');
  f.appendChild(m);
  svg.appendChild(f);
  document.body.appendChild(svg);
}

function layer(stage: HTMLElement, cls: string): HTMLElement {
  let el = stage.querySelector<HTMLElement>(`:scope > .${cls}`);
  if (!el) {
    el = document.createElement('div');
    el.className = cls;
    el.setAttribute('aria-hidden', 'true');
    stage.appendChild(el);
  }
  return el;
}

/** Fractal-noise tiles (a few seeds, swapped every 0.1 s). */
const GRAIN_TILES = [1, 2, 3, 4].map(
  (seed) =>
    `url("data:image/svg+xml,${encodeURIComponent(
      `<svg xmlns='${SVG_NS}' width='160' height='160'><filter id='n'><feTurbulence type='fractalNoise' baseFrequency='0.9' numOctaves='2' stitchTiles='stitch' seed='${seed}'/></filter><rect width='100%' height='100%' filter='url(#n)'/></svg>`,
    )}")`,
);
let grainTimer: ReturnType<typeof setInterval> | null = null;

function setGrain(stage: HTMLElement, on: boolean): void {
  const g = layer(stage, 'fx-grain');
  g.hidden = !on;
  if (on && !grainTimer) {
    let i = 0;
    const step = (): void => {
      g.style.backgroundImage = GRAIN_TILES[i++ % GRAIN_TILES.length]!;
    };
    step();
    grainTimer = setInterval(step, 100);
  } else if (!on && grainTimer) {
    clearInterval(grainTimer);
    grainTimer = null;
  }
}

/** Sets the video's filter, fit, size and transform and the stage layers. */
export function paintPicture(video: HTMLVideoElement, stage: HTMLElement, s: PictureState, o: PictureOverrides, imax: boolean): void {
  const steps = filterSteps(s);
  if (s.vSharpen) ensureSharpenFilter();
  const css = filterCss(steps);
  video.style.filter = css === 'brightness(100%) contrast(100%) saturate(100%)' ? '' : css;
  const e = effective(s, o);
  // The cinema screen's one picture across the monitors covers its box whatever the aspect setting.
  video.style.objectFit = imax ? 'cover' : objectFit(e.aspect);
  const ratio = fixedRatio(e.aspect, imax);
  const sw = stage.clientWidth;
  const sh = stage.clientHeight;
  if (ratio && sw > 0 && sh > 0) {
    const box = ratioBox(sw, sh, ratio);
    video.style.width = `${box.width}px`;
    video.style.height = `${box.height}px`;
    video.style.position = 'absolute';
    video.style.left = `${Math.round((sw - box.width) / 2)}px`;
    video.style.top = `${Math.round((sh - box.height) / 2)}px`;
  } else {
    for (const p of ['width', 'height', 'position', 'left', 'top'] as const) video.style[p] = '';
  }
  const tf = pictureTransform(e.rotate, e.zoom, e.flip, sw, sh);
  video.style.transform = tf === 'rotate(0deg) scale(1, 1)' ? '' : tf;
  stage.dataset.fixedRatio = ratio ? `${ratio[0]}x${ratio[1]}` : '';
  layer(stage, 'fx-vignette').hidden = !s.vVignette;
  setGrain(stage, s.vGrain);
}
