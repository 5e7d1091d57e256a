// "Save A-B clip": plays the A-B range at normal speed and records the
// picture (drawn onto a canvas at the video's size, at most 1920 wide) with
// the processed sound through the Recorder layer. Pressing again stops it;
// what was recorded is saved.
import { RangeRecording, type RecordingHost } from './recording';
import { captureBase, nameTime } from './logic';
import { runningOn, seekLanding } from './settle';

export const CLIP_MIME = ['video/webm;codecs=vp9,opus', 'video/webm;codecs=vp8,opus', 'video/webm', 'video/mp4'];
export const CLIP_BITRATE = 6_000_000;
/** How often the end is checked besides each drawn frame (ms). */
export const CLIP_CHECK_MS = 50;

export interface ClipHost extends RecordingHost {
  userRate(): number;
}

/** The clip's canvas size: the video's, at most 1920 wide, both even. */
export function clipSize(vw: number, vh: number): { width: number; height: number } {
  const width = Math.floor(Math.min(1920, vw) / 2) * 2;
  return { width, height: Math.max(2, Math.floor(Math.round((width * vh) / vw) / 2) * 2) };
}

export class ClipRecorder extends RangeRecording {
  constructor(protected override readonly h: ClipHost) {
    super(h);
  }

  protected async run(): Promise<void> {
    const h = this.h;
    const item = h.item();
    const v = h.video();
    const range = h.range();
    if (!item || !v) return h.message('tool.sheetNeedsVideo');
    if (!range || !(range.b > range.a)) return h.message('ab.needRange');
    if (h.busy() || this.starting) return h.message('tool.busy');
    const audio = h.audio();
    if (!v.videoWidth) return h.message('tool.sheetNeedsVideo');
    const { width, height } = clipSize(v.videoWidth, v.videoHeight);
    const canvas = document.createElement('canvas');
    canvas.width = width;
    canvas.height = height;
    const g = canvas.getContext('2d');
    if (!g) return h.message('err.generic');
    // A cross-origin picture cannot be drawn out: refuse before anything starts.
    try {
      g.drawImage(v, 0, 0, width, height);
      g.getImageData(0, 0, 1, 1);
    } catch (e) {
      return h.message((e as { name?: string }).name === 'SecurityError' ? 'err.crossOrigin' : 'err.generic');
    }
    this.starting = true;
    await h.prepare?.();
    // The sound graph (taken above) settles on the playing element before the seek to A:
    // WebKit can lose a seek made in the moment the graph attaches.
    await runningOn(h.now, h.video);
    const first = h.video() ?? v;
    first.playbackRate = 1;
    await seekLanding(h.seek, h.now, h.video, range.a);
    this.starting = false;
    if (h.item()?.id !== item.id) return;
    const name = `${captureBase(item.name)}_${nameTime(range.a)}-${nameTime(range.b)}`;
    const started = await this.begin(
      { canvas, fps: 30, audio, mimeTypes: CLIP_MIME, videoBitsPerSecond: CLIP_BITRATE, timesliceMs: 500 },
      name,
      'err.generic',
    );
    if (!started) return;
    h.message('osd.clipStart');
    let on = true;
    await new Promise<void>((resolve) => {
      const over = (): boolean => {
        const cur = h.video() ?? v;
        if (!on) return true;
        if (this.stopRequested || h.item()?.id !== item.id || h.now() >= range.b || cur.ended) {
          on = false;
          clearInterval(timer);
          resolve();
          return true;
        }
        return false;
      };
      const frame = (): void => {
        if (over()) return;
        try {
          g.drawImage(h.video() ?? v, 0, 0, width, height);
        } catch {
          /* a frame that cannot be drawn is skipped */
        }
        requestAnimationFrame(frame);
      };
      // A busy page draws frames late: the end is also watched by a timer, so B still ends it.
      const timer = setInterval(over, CLIP_CHECK_MS);
      requestAnimationFrame(frame);
    });
    const end = h.video() ?? v;
    end.playbackRate = h.userRate();
    await this.end(started.rec, started.sink, 'osd.clipDone');
  }
}
