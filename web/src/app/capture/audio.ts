// "Extract audio": records the item's processed sound in real time, the A-B
// range when one is set (from A, ending at B), else from where it plays to
// the end, through the Recorder layer without a picture. Pressing again
// stops it; what was recorded is saved.
import { RangeRecording, type RecordingHost } from './recording';
import { captureBase } from './logic';
import { runningOn, seekLanding, startPlaying } from './settle';

export const AUDIO_MIME = ['audio/webm;codecs=opus', 'audio/mp4', 'audio/webm'];
export const AUDIO_BITRATE = 192_000;
/** How often the end is checked (ms). */
export const AUDIO_CHECK_MS = 250;

export type AudioHost = RecordingHost;

/** The first reason to refuse, as a message key, or null. */
export function audioRefusal(o: { item: boolean; busy: boolean; sound: boolean }): string | null {
  if (!o.item) return 'tool.sheetNeedsVideo';
  if (o.busy) return 'tool.busy';
  if (!o.sound) return 'tool.audioUnsupported';
  return null;
}

/** Where the recording ends: B with a complete range, else the end of the item. */
export function audioEnd(range: { a: number; b: number } | null, duration: number): number {
  if (range && range.b > range.a) return range.b;
  return Number.isFinite(duration) && duration > 0 ? duration : Infinity;
}

export class AudioExtractor extends RangeRecording {
  protected async run(): Promise<void> {
    const h = this.h;
    const item = h.item();
    const v = h.video();
    const refusal = audioRefusal({ item: !!item && !!v, busy: h.busy() || this.starting, sound: !!h.audio() });
    if (refusal) return h.message(refusal);
    // The sound is taken first (this may attach the sound graph), then playback runs on it
    // before the seek to A, which WebKit could lose in the moment of attaching.
    const audio = h.audio()!;
    const range = h.range();
    const ab = range && range.b > range.a ? range : null;
    this.starting = true;
    await h.prepare?.();
    await runningOn(h.now, h.video);
    if (ab) {
      await seekLanding(h.seek, h.now, h.video, ab.a);
    }
    this.starting = false;
    if (h.item()?.id !== item!.id) return;
    const name = `${captureBase(item!.name)}_audio`;
    const started = await this.begin(
      { canvas: null, fps: 0, audio, mimeTypes: AUDIO_MIME, audioBitsPerSecond: AUDIO_BITRATE, timesliceMs: 1000 },
      name,
      'tool.audioUnsupported',
    );
    if (!started) return;
    const el = h.video() ?? v!;
    const end = audioEnd(ab, el.duration);
    await startPlaying(el);
    h.message('tool.audioStart');
    await new Promise<void>((resolve) => {
      let last: ReturnType<typeof setTimeout> | null = null;
      const check = (): void => {
        const cur = h.video() ?? el;
        const left = end - h.now();
        if (this.stopRequested || h.item()?.id !== item!.id || left <= 0 || cur.ended) {
          clearInterval(timer);
          if (last) clearTimeout(last);
          resolve();
        } else if (left < AUDIO_CHECK_MS / 1000 && !last && !cur.paused) {
          // The end falls before the next check: one more check right at it.
          last = setTimeout(
            () => {
              last = null;
              check();
            },
            (left / (cur.playbackRate || 1)) * 1000 + 5,
          );
        }
      };
      const timer = setInterval(check, AUDIO_CHECK_MS);
    });
    await this.end(started.rec, started.sink, 'tool.audioDone');
  }
}
