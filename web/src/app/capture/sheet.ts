// "Contact sheet (16 frames)": a hidden muted element reads the item, takes
// 16 frames spread over its length and draws them in a 4 x 4 grid under the
// name and an info line; the PNG goes through the save path.
import { SHEET_WIDTH, captureBase, clock, sheetInfo, sheetLayout, sheetSource, sheetTimes, sheetTitle } from './logic';

export interface SheetHost {
  video(): HTMLVideoElement | null;
  item(): { id: string; name: string; kind: string; file?: File; url?: string; music?: boolean; size?: number } | null;
  /** The playback road's way for the item ('direct', 'wasm'…). */
  mode(): string;
  duration(): number;
  save(blob: Blob, name: string): Promise<string | null>;
  message(key: string): void;
}

/** Seeks the element and waits for the frame (or at most `maxMs`). */
function seekTo(v: HTMLVideoElement, t: number, maxMs = 4000): Promise<void> {
  return new Promise((resolve) => {
    const done = (): void => {
      clearTimeout(timer);
      v.removeEventListener('seeked', done);
      resolve();
    };
    const timer = setTimeout(done, maxMs);
    v.addEventListener('seeked', done);
    v.currentTime = t;
  });
}

function loaded(v: HTMLVideoElement, maxMs = 15000): Promise<boolean> {
  return new Promise((resolve) => {
    if (v.readyState >= 1 && v.videoWidth) return resolve(true);
    const end = (ok: boolean): void => {
      clearTimeout(timer);
      v.removeEventListener('loadedmetadata', yes);
      v.removeEventListener('error', no);
      resolve(ok);
    };
    const yes = (): void => end(true);
    const no = (): void => end(false);
    const timer = setTimeout(no, maxMs);
    v.addEventListener('loadedmetadata', yes);
    v.addEventListener('error', no);
  });
}

export class ContactSheet {
  running = false;
  /** Inspection: what the last sheet saved, and its frame times. */
  lastSaved: string | null = null;
  lastTimes: number[] = [];

  constructor(private readonly h: SheetHost) {}

  async make(): Promise<string | null> {
    const h = this.h;
    const item = h.item();
    const v = h.video();
    if (!item || !v || this.running) {
      h.message('tool.sheetNeedsVideo');
      return null;
    }
    let objectUrl = '';
    const src = sheetSource(
      {
        kind: item.kind,
        hasFile: !!item.file,
        url: item.url,
        music: item.music,
        mode: h.mode(),
        currentSrc: v.currentSrc,
        duration: h.duration(),
        picture: v.videoWidth > 0,
      },
      () => (objectUrl = URL.createObjectURL(item.file!)),
    );
    if ('refuse' in src) {
      h.message(src.refuse);
      return null;
    }
    this.running = true;
    h.message('tool.sheetWorking');
    const el = document.createElement('video');
    el.muted = true;
    el.preload = 'auto';
    el.playsInline = true;
    if (src.cors) el.crossOrigin = 'anonymous';
    el.src = src.url;
    const same = (): boolean => h.item()?.id === item.id;
    try {
      const ok = await loaded(el);
      if (!same()) return null;
      const vw = el.videoWidth;
      const vh = el.videoHeight;
      if (!ok || !vw || !vh) {
        h.message(item.kind === 'url' ? 'err.crossOrigin' : 'err.generic');
        return null;
      }
      const duration = Number.isFinite(el.duration) && el.duration > 0 ? el.duration : h.duration();
      const lay = sheetLayout(vw, vh);
      const c = document.createElement('canvas');
      c.width = lay.width;
      c.height = lay.height;
      const g = c.getContext('2d')!;
      g.fillStyle = '#0b0d12';
      g.fillRect(0, 0, lay.width, lay.height);
      g.textBaseline = 'alphabetic';
      g.fillStyle = '#fff';
      g.font = '600 26px Inter, "Noto Sans KR", system-ui, sans-serif';
      g.fillText(sheetTitle(item.name), 12, 34, SHEET_WIDTH - 24);
      g.fillStyle = '#9aa1b2';
      g.font = '18px Inter, "Noto Sans KR", system-ui, sans-serif';
      g.fillText(sheetInfo(duration, vw, vh, item.size ?? item.file?.size ?? 0), 12, 60);
      const times = sheetTimes(duration);
      this.lastTimes = times;
      for (let i = 0; i < times.length; i++) {
        await seekTo(el, times[i]!);
        if (!same()) return null;
        const { x, y } = lay.at[i]!;
        g.drawImage(el, x, y, 480, lay.tile);
        g.fillStyle = 'rgba(0,0,0,.6)';
        g.fillRect(x + 388, y + lay.tile - 30, 86, 24);
        g.fillStyle = '#fff';
        g.font = '600 16px Inter, system-ui, sans-serif';
        g.fillText(clock(times[i]!), x + 394, y + lay.tile - 12);
      }
      const blob = await new Promise<Blob | null>((r) => c.toBlob(r, 'image/png'));
      if (!blob) throw new Error('no image');
      const saved = await h.save(blob, `${captureBase(item.name)}_sheet.png`);
      this.lastSaved = saved;
      if (saved) h.message('osd.check');
      return saved;
    } catch (e) {
      h.message((e as { name?: string }).name === 'SecurityError' ? 'err.crossOrigin' : 'err.generic');
      return null;
    } finally {
      el.removeAttribute('src');
      el.load();
      if (objectUrl) URL.revokeObjectURL(objectUrl);
      this.running = false;
    }
  }
}
