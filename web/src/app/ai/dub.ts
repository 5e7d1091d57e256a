// AI dubbing: reads the current subtitle line aloud with a system voice while
// the film's sound is lowered. The speech engine, the clock and the timer are
// handed in, so the reader runs on a fake clock in tests.

export interface DubLine {
  start: number;
  end: number;
  text: string;
}
export interface DubVoice {
  lang: string;
  localService: boolean;
  name: string;
}
export interface DubUtterance {
  text: string;
  lang: string;
  rate: number;
  voice: DubVoice;
  onEnd: () => void;
}
export interface DubSpeech {
  voices(): DubVoice[];
  speak(u: DubUtterance): void;
  cancel(): void;
}
export interface DubHost {
  lines(): DubLine[];
  now(): number;
  paused(): boolean;
  rate(): number;
  lang(): string;
  duck(on: boolean): void;
}
export interface DubTimers {
  every(ms: number, fn: () => void): unknown;
  stop(handle: unknown): void;
}

/** The voice for a language: same tag first, else the same base language. */
export function pickVoice(voices: readonly DubVoice[], lang: string): DubVoice | null {
  const local = voices.filter((v) => v.localService);
  const want = lang.toLowerCase();
  const exact = local.find((v) => v.lang.toLowerCase() === want);
  if (exact) return exact;
  const base = want.split('-')[0];
  return local.find((v) => v.lang.replace(/_/g, '-').split('-')[0]!.toLowerCase() === base) ?? null;
}

/** Speech rate for a line of text in a time slot, times the playback rate. */
export function dubRate(text: string, slot: number, playbackRate: number): number {
  const chars = text.replace(/\s+/g, ' ').trim().length;
  const perSec = /[\uac00-\ud7a3]/.test(text) ? 7 : /[\u3040-\u30ff\u4e00-\u9fff]/.test(text) ? 6 : 14;
  const needed = chars / perSec;
  const ratio = slot <= 0.3 ? 1.8 : needed / slot;
  const r = Math.min(1.8, Math.max(1, ratio)) * Math.min(2, Math.max(0.5, playbackRate));
  return Math.round(r * 100) / 100;
}

export class DubReader {
  on = false;
  private spoken = new Set<number>();
  private last = 0;
  private speaking = 0;
  private counter = 0;
  private timer: unknown = null;
  private voice: DubVoice | null = null;

  constructor(
    private host: DubHost,
    private speech: DubSpeech,
    private timers: DubTimers,
  ) {}

  /** Switches on; false when no voice speaks the interface language. */
  start(): boolean {
    this.voice = pickVoice(this.speech.voices(), this.host.lang());
    if (!this.voice) return false;
    this.on = true;
    this.spoken.clear();
    this.last = this.host.now();
    if (this.timer === null) this.timer = this.timers.every(100, () => this.tick());
    return true;
  }

  stop(): void {
    this.on = false;
    if (this.timer !== null) this.timers.stop(this.timer);
    this.timer = null;
    this.speaking = 0;
    this.speech.cancel();
    this.host.duck(false);
  }

  reset(): void {
    if (!this.on) return;
    this.speech.cancel();
    this.speaking = 0;
    this.spoken.clear();
    this.host.duck(false);
  }

  tick(): void {
    if (!this.on || !this.voice) return;
    const now = this.host.now();
    if (Math.abs(now - this.last) > 1.5) this.reset();
    this.last = now;
    if (this.host.paused()) {
      if (this.speaking) this.reset();
      return;
    }
    const lines = this.host.lines();
    const i = lines.findIndex((l) => l.start - 0.05 <= now && now < Math.min(l.end, l.start + 0.6));
    if (i < 0 || this.spoken.has(i)) return;
    this.spoken.add(i);
    const line = lines[i]!;
    const next = lines[i + 1];
    const slot = line.end - line.start + (next ? Math.min(1.2, Math.max(0, next.start - line.end)) : 1.2);
    const id = ++this.counter;
    this.speech.cancel();
    this.host.duck(true);
    this.speaking = id;
    this.speech.speak({
      text: line.text,
      lang: this.voice.lang,
      rate: dubRate(line.text, slot, this.host.rate()),
      voice: this.voice,
      onEnd: () => {
        if (this.speaking !== id) return;
        this.speaking = 0;
        this.host.duck(false);
      },
    });
  }
}

/** Lowers the element's volume while a line is read; restores it unless the user moved it. */
export class VolumeDuck {
  private saved: number | null = null;
  private ducked = 0;
  constructor(readonly media: { volume: number }) {}
  set(on: boolean): void {
    if (on) {
      if (this.saved !== null) return;
      this.saved = this.media.volume;
      this.ducked = Math.round(this.media.volume * 0.22 * 1000) / 1000;
      this.media.volume = this.ducked;
    } else if (this.saved !== null) {
      if (Math.abs(this.media.volume - this.ducked) <= 0.002) this.media.volume = this.saved;
      this.saved = null;
    }
  }
}
