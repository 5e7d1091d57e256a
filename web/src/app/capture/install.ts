// Puts the capture tools on the page: the screenshot and the GIF of the A-B
// range, over the playing item, the picture settings and the save path.
import { S } from '../core/app';
import { hooks } from '../core/hooks';
import { t } from '../i18n/i18n';
import { osd } from '../ui/osd';
import { toast } from '../ui/toast';
import { playback } from '../playback/index';
import { saveBlob } from '../start/save';
import { audioTap, currentFilter, pictureOverrides } from '../fx/index';
import { build } from '../core/platform';
import { Recorder } from '../recorder/index';
import { DiskSink, MemorySink } from '../recorder/sink';
import { ClipRecorder } from './clip';
import { GifMaker } from './gif';
import { takeScreenshot as shoot } from './screenshot';

/** The A-B range (the loops feature sets it), or null. */
let rangeOf: () => { a: number; b: number } | null = () => null;
export function setRangeSource(fn: () => { a: number; b: number } | null): void {
  rangeOf = fn;
}

const OSD_KEYS = new Set(['osd.screenshot', 'osd.gifStart', 'osd.gifDone', 'osd.clipStart', 'osd.clipDone']);
const message = (k: string): void => (OSD_KEYS.has(k) ? osd(t(k)) : toast(t(k)));
const video = () => playback()?.element ?? null;
const item = () => playback()?.current ?? null;
const now = () => playback()?.currentTime() ?? 0;

/** Saves the current frame as PNG with the picture's filter, rotation and mirror; answers the saved path or name. */
export function takeScreenshot(): Promise<string | null> {
  let saved: string | null = null;
  return shoot({
    video,
    item,
    filter: currentFilter,
    rotate: () => pictureOverrides().rotate ?? S().rotate,
    flip: () => pictureOverrides().flip ?? S().flip,
    now,
    save: async (blob, name) => {
      saved = await saveBlob(blob, name);
    },
    message,
  }).then((name) => (name ? (saved ?? name) : null));
}

export const gifMaker = new GifMaker({
  video,
  item,
  range: () => rangeOf(),
  busy: () => clip.busy,
  now,
  seek: (s) => playback()?.seek(s),
  userRate: () => S().speed,
  message,
  save: (blob, name) => saveBlob(blob, name),
  encoder: () => hooks.lazy?.gif() ?? import('../gif/encoder'),
});

/** "Save A-B as GIF" (pressing again ends it early). */
export const makeGif = (): Promise<void> => gifMaker.toggle();

/** Where a recording's pieces go: to disk at once in the desktop build, else saved at the end. */
export function recordingSink(name: string): DiskSink | MemorySink {
  return build() === 'desktop' ? new DiskSink(name) : new MemorySink(name, saveBlob);
}

export const clip: ClipRecorder = new ClipRecorder({
  video,
  item,
  range: () => rangeOf(),
  busy: () => gifMaker.running,
  now,
  seek: (s) => playback()?.seek(s),
  userRate: () => S().speed,
  audio: () => audioTap(),
  recorder: (src, onChunk) => new Recorder(src, onChunk),
  sink: recordingSink,
  message,
  lit: (on) => document.getElementById('clipBtn')?.setAttribute('aria-pressed', String(on)),
});

/** "Save A-B clip" (pressing again stops it). */
export const recordClip = (): Promise<void> => clip.toggle();
