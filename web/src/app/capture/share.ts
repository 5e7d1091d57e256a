// Copying and sharing: text onto the clipboard (with a prompt as the last
// resort), the raw frame onto the clipboard, and the share menu's links,
// frame and file.
import { captureBase, nameTime, shareEntries, shareLink, type ShareEntry, type ShareItem } from './logic';

/** Puts text on the clipboard: the clipboard API, else the copy command on a hidden field, else a prompt. */
export async function copyText(text: string, manual?: (text: string) => void): Promise<boolean> {
  try {
    if (navigator.clipboard?.writeText) {
      await Promise.race([
        navigator.clipboard.writeText(text),
        new Promise((_, no) => setTimeout(() => no(new Error('clipboard timeout')), 2000)),
      ]);
      return true;
    }
  } catch {
    /* the copy command next */
  }
  try {
    const ta = document.createElement('textarea');
    ta.value = text;
    ta.readOnly = true;
    ta.style.cssText = 'position:fixed;left:-9999px;top:0;opacity:0';
    document.body.appendChild(ta);
    ta.select();
    const ok = document.execCommand('copy');
    ta.remove();
    if (ok) return true;
  } catch {
    /* by hand */
  }
  manual?.(text);
  return false;
}

/** The raw frame (no filter, rotation or mirror) as PNG, or null without a picture. */
export async function framePng(v: HTMLVideoElement): Promise<Blob | null> {
  if (!v.videoWidth || !v.videoHeight) return null;
  const c = document.createElement('canvas');
  c.width = v.videoWidth;
  c.height = v.videoHeight;
  c.getContext('2d')!.drawImage(v, 0, 0);
  return new Promise<Blob | null>((r) => c.toBlob(r, 'image/png'));
}

/** Puts an image on the clipboard; false where the clipboard refuses it. */
export async function copyImage(blob: Blob): Promise<boolean> {
  try {
    if (typeof ClipboardItem === 'undefined' || !navigator.clipboard?.write) return false;
    await Promise.race([
      navigator.clipboard.write([new ClipboardItem({ [blob.type]: blob })]),
      new Promise((_, no) => setTimeout(() => no(new Error('clipboard timeout')), 3000)),
    ]);
    return true;
  } catch {
    return false;
  }
}

export interface ShareHost {
  video(): HTMLVideoElement | null;
  item(): (ShareItem & { name: string; file?: File }) | null;
  now(): number;
  site: string;
  lang(): string;
  desktop(): boolean;
  message(key: string): void;
  manual(text: string): void;
  save(blob: Blob, name: string): Promise<unknown>;
  screenshot(): Promise<unknown>;
}

type NavShare = Navigator & {
  share?: (d: { title?: string; text?: string; url?: string; files?: File[] }) => Promise<void>;
  canShare?: (d: { files?: File[] }) => boolean;
};

export class Sharing {
  constructor(private readonly h: ShareHost) {}

  /** "Copy frame to clipboard": the raw frame; where the clipboard refuses, a screenshot is saved instead. */
  async copyFrame(): Promise<boolean> {
    const h = this.h;
    const v = h.video();
    if (!h.item() || !v || !v.videoWidth) {
      h.message('tool.sheetNeedsVideo');
      return false;
    }
    let png: Blob | null;
    try {
      png = await framePng(v);
    } catch (e) {
      h.message((e as { name?: string }).name === 'SecurityError' ? 'err.crossOrigin' : 'err.generic');
      return false;
    }
    if (png && (await copyImage(png))) {
      h.message('osd.copied');
      return true;
    }
    await h.screenshot();
    return false;
  }

  private web(): boolean {
    const it = this.h.item();
    return !!it && (!!it.grab || (it.kind === 'url' && !!it.url && /^https?:/i.test(it.url)));
  }

  entries(): ShareEntry[] {
    const it = this.h.item();
    const v = this.h.video();
    const nav = navigator as NavShare;
    let shareableFile = false;
    if (it?.file && nav.canShare) {
      try {
        shareableFile = nav.canShare({ files: [it.file] });
      } catch {
        shareableFile = false;
      }
    }
    return shareEntries({ web: this.web(), picture: !!it && !!v && v.videoWidth > 0, shareableFile });
  }

  link(timed: boolean): string {
    const h = this.h;
    return shareLink({
      item: h.item(),
      site: h.site,
      pageOrigin: location.origin,
      lang: h.lang(),
      at: timed ? h.now() : undefined,
    });
  }

  /** Shares a link through the system's sheet, else copies it. */
  async shareLink(url: string, extra: { title?: string; text?: string } = {}): Promise<void> {
    const nav = navigator as NavShare;
    if (nav.share) {
      try {
        await nav.share({ ...extra, url });
        return;
      } catch (e) {
        if ((e as { name?: string }).name === 'AbortError') return;
      }
    }
    if (await copyText(url, (t) => this.h.manual(t))) this.h.message('osd.copied');
  }

  async run(entry: ShareEntry, appText: string): Promise<void> {
    const h = this.h;
    switch (entry) {
      case 'linkAt':
        return this.shareLink(this.link(true));
      case 'link':
        return this.shareLink(this.link(false));
      case 'app':
        return this.shareLink(shareLink({ item: null, site: h.site, pageOrigin: location.origin, lang: h.lang() }), {
          title: 'Orvellascope',
          text: appText,
        });
      case 'file': {
        const f = h.item()?.file;
        if (f)
          await (navigator as NavShare).share?.({ files: [f], title: f.name }).catch(() => {
            /* cancelled */
          });
        return;
      }
      case 'frame':
        return this.shareFrame();
      default:
        return;
    }
  }

  /** "Share this frame": the system's sheet with the PNG, else the clipboard; the desktop build also saves it. */
  async shareFrame(): Promise<void> {
    const h = this.h;
    const v = h.video();
    const it = h.item();
    if (!v || !it) return h.message('tool.sheetNeedsVideo');
    let png: Blob | null;
    try {
      png = await framePng(v);
    } catch (e) {
      return h.message((e as { name?: string }).name === 'SecurityError' ? 'err.crossOrigin' : 'err.generic');
    }
    if (!png) return h.message('tool.sheetNeedsVideo');
    const name = `${captureBase(it.name)}_${nameTime(h.now())}.png`;
    const nav = navigator as NavShare;
    if (!h.desktop() && nav.share && nav.canShare) {
      const file = new File([png], name, { type: 'image/png' });
      let can = false;
      try {
        can = nav.canShare({ files: [file] });
      } catch {
        can = false;
      }
      if (can) {
        try {
          await nav.share({ files: [file] });
        } catch {
          /* cancelled */
        }
        return;
      }
    }
    const copied = await copyImage(png);
    if (copied) h.message('share.frameCopied');
    if (!copied || h.desktop()) {
      await h.save(png, name);
      if (!h.desktop()) h.message('osd.screenshot');
    }
  }
}
