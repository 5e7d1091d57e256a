// Test page of the subtitle text layer: the real modules in the browser's
// own text decoders and HTML parser; the tests drive it through `__subs`.
import { decodeSubtitleBytes, parseSubtitles, sanitizeCueHtml } from '../../../src/app/subs/format';
import { overlayMarkup, freshState } from '../../../src/app/subs/state';
import { drawOverlays } from '../../../src/app/subs/overlay';

(window as unknown as Record<string, unknown>).__subs = {
  decode: (bytes: number[], lang: string) => decodeSubtitleBytes(new Uint8Array(bytes), 'auto', lang),
  /** Parses a file text and draws its lines at `t` into the overlay; answers the overlay's elements. */
  draw(text: string, name: string, t: number) {
    const s = { ...freshState('x'), primary: parseSubtitles(text, name, 'en') };
    const m = overlayMarkup(s, t);
    drawOverlays(m.bottom, m.top);
    const el = document.getElementById('subs')!;
    return { text: el.innerText, tags: [...el.querySelectorAll('*')].map((e) => `${e.tagName.toLowerCase()}${e.attributes.length}`) };
  },
  sanitize: sanitizeCueHtml,
};
