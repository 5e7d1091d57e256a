// saveBlob: the one way the page writes a file.
import { errorText, native } from '../bridge/native';
import { backgroundPlay } from '../bridge/phone';
import { t } from '../i18n/i18n';
import { toast } from '../ui/toast';
import { baseName, cut } from '../core/open-logic';
import { build } from '../core/platform';

const PHONE_SLICE = 393216;

function base64(bytes: Uint8Array): string {
  let s = '';
  for (let i = 0; i < bytes.length; i += 0x8000) s += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(s);
}

/** Saves bytes under a name; answers the saved path (desktop, phone) or the name (web), or null on failure. */
export async function saveBlob(blob: Blob, name: string): Promise<string | null> {
  const b = build();
  if (b === 'desktop') {
    try {
      const bytes = new Uint8Array(await blob.arrayBuffer());
      const path = await native.save_bytes(bytes, name);
      const shown = typeof path === 'string' && path ? baseName(path) : name;
      toast(t('save.done', { name: shown }), t('g.showFile'), () => {
        if (typeof path === 'string' && path) native.reveal(path).catch((e) => toast(cut(errorText(e), 120)));
      });
      return typeof path === 'string' ? path : null;
    } catch (e) {
      toast(t('save.failed', { msg: cut(errorText(e), 120) }));
      return null;
    }
  }
  if (b === 'phone') {
    const plugin = backgroundPlay();
    const id = Math.random().toString(36).slice(2, 10);
    if (!plugin) {
      toast(t('save.failed', { msg: 'no save plugin' }));
      return null;
    }
    try {
      const bytes = new Uint8Array(await blob.arrayBuffer());
      let answer: { path?: string } | undefined;
      for (let off = 0; off === 0 || off < bytes.length; off += PHONE_SLICE) {
        const end = Math.min(bytes.length, off + PHONE_SLICE);
        answer = await plugin.saveFile({
          id,
          name,
          mime: blob.type || 'application/octet-stream',
          data: base64(bytes.subarray(off, end)),
          done: end >= bytes.length,
        });
        if (end >= bytes.length) break;
      }
      const shown = answer?.path || name;
      toast(t('save.done', { name: baseName(shown) }));
      return shown;
    } catch (e) {
      plugin.saveFile({ id, abort: true }).catch(() => {});
      toast(t('save.failed', { msg: cut(errorText(e), 120) }));
      return null;
    }
  }
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  a.rel = 'noopener';
  a.style.display = 'none';
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 4000);
  return name;
}
