// Puts the capture tools on the page: the screenshot, the GIF and the clip of
// the A-B range, the sound, the contact sheet, copying and sharing, over the
// playing item, the picture settings and the save path.
import { S } from '../core/app';
import { hooks } from '../core/hooks';
import { CONFIG } from '../config';
import { currentLang, t } from '../i18n/i18n';
import { owners } from '../controls/owners';
import { openMenu, type MenuEntry } from '../controls/menu';
import { prompt } from '../ui/dialogs';
import { osd } from '../ui/osd';
import { toast } from '../ui/toast';
import { playback } from '../playback/index';
import { saveBlob } from '../start/save';
import { audioTap, currentFilter, pictureOverrides } from '../fx/index';
import { build } from '../core/platform';
import { Recorder } from '../recorder/index';
import { DiskSink, MemorySink } from '../recorder/sink';
import { AudioExtractor } from './audio';
import { ClipRecorder } from './clip';
import { GifMaker } from './gif';
import { takeScreenshot as shoot } from './screenshot';
import { ContactSheet } from './sheet';
import { Sharing, copyText as copy } from './share';
import { clock, type ShareEntry } from './logic';

/** The A-B range (the loops feature's, through its hook; tests may set another), or null. */
let rangeOf: () => { a: number; b: number } | null = () => hooks.abRange?.() ?? null;
export function setRangeSource(fn: () => { a: number; b: number } | null): void {
  rangeOf = fn;
}

const OSD_KEYS = new Set([
  'osd.screenshot',
  'osd.gifStart',
  'osd.gifDone',
  'osd.clipStart',
  'osd.clipDone',
  'osd.copied',
  'tool.audioStart',
  'tool.audioDone',
  'tool.sheetWorking',
  'share.frameCopied',
]);
const message = (k: string): void => {
  if (k === 'osd.check') osd('✓');
  else if (OSD_KEYS.has(k)) osd(t(k));
  else toast(t(k));
};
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
  busy: () => clip.busy || audio.busy,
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
  busy: () => gifMaker.running || audio.busy,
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

export const audio: AudioExtractor = new AudioExtractor({
  video,
  item,
  range: () => rangeOf(),
  busy: () => gifMaker.running || clip.busy,
  now,
  seek: (s) => playback()?.seek(s),
  audio: () => audioTap(),
  recorder: (src, onChunk) => new Recorder(src, onChunk),
  sink: recordingSink,
  message,
  lit: (on) => document.getElementById('moreBtn')?.classList.toggle('recording', on),
});

/** "Extract audio" (pressing again stops it). */
export const extractAudio = (): Promise<void> => audio.toggle();

/** A clip or sound recording runs: the A-B loop does not jump back meanwhile. */
export const capturing = (): boolean => clip.busy || audio.busy;

export const sheet = new ContactSheet({
  video,
  item,
  mode: () => playback()?.mode ?? 'browser',
  duration: () => playback()?.duration() ?? 0,
  save: (blob, name) => saveBlob(blob, name),
  message,
});

/** "Contact sheet (16 frames)"; answers where it was saved. */
export const contactSheet = (): Promise<string | null> => sheet.make();

/** Puts text on the clipboard; asks the user to copy it by hand when nothing else works. */
export const copyText = (text: string): Promise<boolean> => copy(text, (x) => void prompt(t('share.copyManual'), { value: x }));

export const sharing = new Sharing({
  video,
  item,
  now,
  site: CONFIG.siteOrigin,
  lang: () => currentLang(),
  desktop: () => build() === 'desktop',
  message,
  manual: (x) => void prompt(t('share.copyManual'), { value: x }),
  save: (blob, name) => saveBlob(blob, name),
  screenshot: () => takeScreenshot(),
});

const SHARE_LABEL: Record<Exclude<ShareEntry, 'sep'>, string> = {
  linkAt: 'share.linkAt',
  link: 'share.link',
  frame: 'share.frame',
  file: 'share.file',
  app: 'share.app',
};
const SHARE_EMOJI: Record<Exclude<ShareEntry, 'sep'>, string> = { linkAt: '⏱', link: '🔗', frame: '🖼', file: '📤', app: '💜' };

/** The share menu at `anchor`. */
export function shareMenu(anchor: HTMLElement | null): void {
  const entries: MenuEntry[] = sharing.entries().map((e) =>
    e === 'sep'
      ? { separator: true }
      : {
          emoji: SHARE_EMOJI[e],
          label: t(SHARE_LABEL[e], { t: clock(now()) }),
          action: () => void sharing.run(e, t('share.text')),
        },
  );
  openMenu(anchor, entries, { id: 'share' });
}

/** Gives the controls the capture tools. */
export function installCapture(): void {
  Object.assign(owners, {
    screenshot: () => void takeScreenshot(),
    copyFrame: () => void sharing.copyFrame(),
    clip: () => void recordClip(),
    gif: () => void makeGif(),
    sheet: () => void contactSheet(),
    audioExtract: () => void extractAudio(),
    audioExtracting: () => audio.running,
    share: () => shareMenu(document.getElementById('moreBtn')),
    abRecording: () => capturing(),
  });
  const prevRecording = hooks.recording;
  hooks.recording = () => capturing() || !!prevRecording?.();
  // Another item stops a running clip or sound recording by itself (what was recorded is saved).
}
