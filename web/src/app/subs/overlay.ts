// The two subtitle overlays over the video. They only ever receive markup
// built from sanitized cue html (escaped text plus <i>, <b>, <u>, <br>)
// wrapped in our own spans.
import type { SettingsRecord } from '../core/settings';

let last = { bottom: '\u0000', top: '\u0000' };

export function bottomOverlay(): HTMLElement | null {
  return document.getElementById('subs');
}

export function topOverlay(create: boolean): HTMLElement | null {
  let el = document.getElementById('subsTop');
  if (!el && create) {
    const bottom = bottomOverlay();
    if (!bottom) return null;
    el = document.createElement('div');
    el.id = 'subsTop';
    el.className = 'subs subs-top';
    el.setAttribute('aria-live', 'off');
    for (const a of ['style', 'data-font', 'data-fx', 'hidden']) {
      const v = bottom.getAttribute(a);
      if (v !== null) el.setAttribute(a, v);
    }
    el.classList.toggle('outline', bottom.classList.contains('outline'));
    el.classList.toggle('anim', bottom.classList.contains('anim'));
    bottom.after(el);
  }
  return el;
}

/** Writes the markup; an overlay is rewritten only when its markup changed. */
export function drawOverlays(bottom: string, top: string): void {
  const b = bottomOverlay();
  if (b && bottom !== last.bottom) {
    b.innerHTML = bottom;
    last.bottom = bottom;
  }
  if (top !== last.top) {
    const el = topOverlay(top !== '');
    if (el) {
      el.innerHTML = top;
      last.top = top;
    }
  }
}

/** Forgets what was drawn (the next draw writes again). */
export function resetOverlays(): void {
  last = { bottom: '\u0000', top: '\u0000' };
}

/** Writes the subtitle settings into both overlays. */
export function applySubtitleStyle(s: SettingsRecord): void {
  for (const el of [bottomOverlay(), topOverlay(false)]) {
    if (!el) continue;
    el.classList.add('subs');
    el.style.setProperty('--sub-size', String(s.subSize / 100));
    el.style.setProperty('--sub-color', s.subColor);
    el.style.setProperty('--sub-bg', `rgba(0,0,0,${s.subBg})`);
    el.style.setProperty('--sub-pos', `${s.subPos}%`);
    el.style.setProperty('--sub-spacing', `${s.subSpacing / 20}em`);
    el.dataset.font = s.subFont;
    el.dataset.fx = s.subFx;
    el.classList.toggle('outline', s.subOutline && s.subFx === 'classic');
    el.classList.toggle('anim', s.subAnim);
  }
}
