// The screenshot: the current frame at the video's own size with the
// picture's filter, rotation and mirror, saved as PNG. Where the engine's 2D
// canvas has no `filter` (WebKit), the colour part of the filter is drawn
// through the WebGL colour matrix (or pixel maths).
import { FilterPainter } from '../fx/filter-paint';
import { filterCss, type FilterStep } from '../fx/picture-model';
import { captureBase, nameTime } from './logic';

export interface ShotHost {
  video(): HTMLVideoElement | null;
  item(): { name: string } | null;
  filter(): FilterStep[];
  rotate(): number;
  flip(): boolean;
  now(): number;
  save(blob: Blob, name: string): Promise<unknown>;
  message(key: string): void;
}

/** Draws the frame as the player shows it onto a new canvas (null without a picture). */
export function frameCanvas(
  v: HTMLVideoElement,
  steps: FilterStep[],
  rotate: number,
  flip: boolean,
  useCanvasFilter = true,
): HTMLCanvasElement | null {
  const w = v.videoWidth;
  const h = v.videoHeight;
  if (!w || !h) return null;
  const quarter = rotate === 90 || rotate === 270;
  const out = document.createElement('canvas');
  out.width = quarter ? h : w;
  out.height = quarter ? w : h;
  const ctx = out.getContext('2d');
  if (!ctx) return null;
  let src: CanvasImageSource = v;
  const css = filterCss(steps);
  if (useCanvasFilter && 'filter' in ctx) {
    ctx.filter = css;
  } else {
    // The colour steps through WebGL (or pixel maths) first.
    const c = document.createElement('canvas');
    c.width = w;
    c.height = h;
    new FilterPainter(c).draw(v, steps);
    src = c;
  }
  ctx.translate(out.width / 2, out.height / 2);
  ctx.rotate((rotate * Math.PI) / 180);
  if (flip) ctx.scale(-1, 1);
  ctx.drawImage(src, -w / 2, -h / 2, w, h);
  return out;
}

export async function takeScreenshot(h: ShotHost, useCanvasFilter = true): Promise<string | null> {
  const v = h.video();
  const item = h.item();
  if (!item || !v || !v.videoWidth) {
    h.message('tool.sheetNeedsVideo');
    return null;
  }
  try {
    const c = frameCanvas(v, h.filter(), h.rotate(), h.flip(), useCanvasFilter);
    if (!c) throw new Error('no picture');
    const blob = await new Promise<Blob | null>((r) => c.toBlob(r, 'image/png'));
    if (!blob) throw new Error('no image');
    const name = `${captureBase(item.name)}_${nameTime(h.now())}.png`;
    await h.save(blob, name);
    h.message('osd.screenshot');
    return name;
  } catch (e) {
    h.message((e as { name?: string }).name === 'SecurityError' ? 'err.crossOrigin' : 'err.generic');
    return null;
  }
}
