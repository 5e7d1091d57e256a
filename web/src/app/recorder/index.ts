// The Recorder layer every recording feature uses (clip and sound capture,
// the studio recorder). Where the engine's MediaRecorder really produces
// bytes (a short self-test), it records the canvas's capture stream and the
// sound; otherwise (WebKitGTK: no captureStream, MediaRecorder gives 0 bytes)
// it takes the canvas's frames as JPEG and the sound as PCM and writes them
// into Matroska itself. The pieces go to `onChunk` as they are made, so the
// caller can write them out at once. A recording of 0 bytes is an error.
import { AUDIO_TRACK, MkvWriter, VIDEO_TRACK } from './mkv';

export interface RecordSource {
  /** Frames are taken from this canvas (the caller draws it); null records the sound alone. */
  canvas: HTMLCanvasElement | null;
  fps: number;
  /** The sound to record: a node of an audio context (the sound chain's tap, or a mix). */
  audio?: { ctx: BaseAudioContext; node: AudioNode } | null;
  /** Kinds for MediaRecorder, best first. */
  mimeTypes?: readonly string[];
  videoBitsPerSecond?: number;
  audioBitsPerSecond?: number;
  /** MediaRecorder's chunk length. */
  timesliceMs?: number;
  /** JPEG quality of the frame recorder. */
  quality?: number;
}

export type RecorderWay = 'media-recorder' | 'frames';

export interface RecordingDone {
  way: RecorderWay;
  mime: string;
  ext: 'webm' | 'mp4' | 'mkv' | 'weba' | 'm4a' | 'mka';
  bytes: number;
  frames: number;
  /** How long it recorded (pauses left out), in seconds. */
  seconds: number;
}

export class EmptyRecordingError extends Error {
  constructor() {
    super('The recording is empty.');
    this.name = 'EmptyRecordingError';
  }
}

let selfTest: Promise<boolean> | null = null;

/** Whether MediaRecorder records a canvas here (checked once with a short recording). */
export function mediaRecorderWorks(): Promise<boolean> {
  selfTest ??= (async () => {
    try {
      if (typeof MediaRecorder === 'undefined') return false;
      const c = document.createElement('canvas');
      c.width = 64;
      c.height = 64;
      if (typeof (c as HTMLCanvasElement & { captureStream?: unknown }).captureStream !== 'function') return false;
      const ctx = c.getContext('2d');
      if (!ctx) return false;
      const stream = c.captureStream(10);
      const rec = new MediaRecorder(stream);
      let bytes = 0;
      rec.ondataavailable = (e) => (bytes += e.data.size);
      const stopped = new Promise<void>((r) => (rec.onstop = () => r()));
      let i = 0;
      const timer = setInterval(() => {
        ctx.fillStyle = i++ % 2 ? '#f00' : '#00f';
        ctx.fillRect(0, 0, 64, 64);
      }, 50);
      rec.start(100);
      await new Promise((r) => setTimeout(r, 400));
      rec.stop();
      await Promise.race([stopped, new Promise((r) => setTimeout(r, 1500))]);
      clearInterval(timer);
      for (const t of stream.getTracks()) t.stop();
      return bytes > 0;
    } catch {
      return false;
    }
  })();
  return selfTest;
}

function pickMime(list: readonly string[]): string {
  for (const m of list) {
    try {
      if (MediaRecorder.isTypeSupported(m)) return m;
    } catch {
      /* next */
    }
  }
  return '';
}

/** The file extension of a recording of this type (sound alone: m4a, weba or mka). */
export function extOf(mime: string, audioOnly = false): RecordingDone['ext'] {
  if (mime.includes('matroska')) return audioOnly ? 'mka' : 'mkv';
  if (mime.includes('mp4')) return audioOnly ? 'm4a' : 'mp4';
  return audioOnly ? 'weba' : 'webm';
}

interface Backend {
  start(): void;
  pause(): void;
  resume(): void;
  stop(): Promise<void>;
  readonly mime: string;
  readonly frames: number;
  /** Milliseconds recorded (pauses left out). */
  readonly recordedMs: number;
}

class MediaRecorderBackend implements Backend {
  private rec: MediaRecorder;
  private stream: MediaStream;
  private dest: MediaStreamAudioDestinationNode | null = null;
  private pending: Promise<void> = Promise.resolve();
  readonly mime: string;
  frames = 0;
  recordedMs = 0;
  private t0 = 0;
  private pausedAt: number | null = null;
  private pausedTotal = 0;

  constructor(
    private readonly src: RecordSource,
    private readonly sink: (b: Uint8Array) => void | Promise<void>,
  ) {
    this.stream = src.canvas ? src.canvas.captureStream(src.fps) : new MediaStream();
    const a = src.audio;
    if (a && 'createMediaStreamDestination' in a.ctx) {
      this.dest = (a.ctx as AudioContext).createMediaStreamDestination();
      a.node.connect(this.dest);
      for (const t of this.dest.stream.getAudioTracks()) this.stream.addTrack(t);
    }
    const mime = pickMime(
      src.mimeTypes ??
        (src.canvas
          ? ['video/webm;codecs=vp9,opus', 'video/webm;codecs=vp8,opus', 'video/webm', 'video/mp4']
          : ['audio/webm;codecs=opus', 'audio/mp4', 'audio/webm']),
    );
    const o: MediaRecorderOptions = { videoBitsPerSecond: src.videoBitsPerSecond, audioBitsPerSecond: src.audioBitsPerSecond };
    if (mime) o.mimeType = mime;
    this.rec = new MediaRecorder(this.stream, o);
    this.mime = this.rec.mimeType || mime || (src.canvas ? 'video/webm' : 'audio/webm');
    this.rec.ondataavailable = (e) => {
      if (!e.data.size) return;
      this.frames++;
      this.pending = this.pending.then(async () => this.sink(new Uint8Array(await e.data.arrayBuffer())));
    };
  }

  start(): void {
    this.t0 = performance.now();
    this.rec.start(this.src.timesliceMs ?? 1000);
  }
  pause(): void {
    if (this.rec.state === 'recording') this.rec.pause();
    this.pausedAt ??= performance.now();
  }
  resume(): void {
    if (this.rec.state === 'paused') this.rec.resume();
    if (this.pausedAt !== null) this.pausedTotal += performance.now() - this.pausedAt;
    this.pausedAt = null;
  }
  async stop(): Promise<void> {
    this.recordedMs = (this.pausedAt ?? performance.now()) - this.t0 - this.pausedTotal;
    if (this.rec.state !== 'inactive') {
      const stopped = new Promise<void>((r) => this.rec.addEventListener('stop', () => r(), { once: true }));
      this.rec.stop();
      await stopped;
    }
    await this.pending;
    for (const t of this.stream.getTracks()) t.stop();
    try {
      if (this.dest) this.src.audio?.node.disconnect(this.dest);
    } catch {
      /* already apart */
    }
  }
}

class FrameBackend implements Backend {
  readonly mime: string;
  frames = 0;
  recordedMs = 0;
  private writer: MkvWriter;
  private timer: ReturnType<typeof setInterval> | null = null;
  private t0 = 0;
  private pausedAt: number | null = null;
  private pausedTotal = 0;
  private encoding = false;
  private work: Promise<void> = Promise.resolve();
  private pending: Promise<void> = Promise.resolve();
  private proc: ScriptProcessorNode | null = null;
  private mute: GainNode | null = null;
  private ctxT0 = 0;
  private audioQueue: { t: number; pcm: Int16Array; rate: number }[] = [];

  constructor(
    private readonly src: RecordSource,
    private readonly sink: (b: Uint8Array) => void | Promise<void>,
  ) {
    const a = src.audio;
    this.mime = src.canvas ? 'video/x-matroska' : 'audio/x-matroska';
    this.writer = new MkvWriter(
      {
        video: src.canvas ? { width: src.canvas.width, height: src.canvas.height } : undefined,
        audio: a ? { rate: a.ctx.sampleRate, channels: 2 } : undefined,
      },
      (b) => {
        this.pending = this.pending.then(() => this.sink(b));
      },
    );
  }

  private now(): number {
    return performance.now() - this.t0 - this.pausedTotal;
  }

  start(): void {
    this.t0 = performance.now();
    this.timer = setInterval(() => this.grab(), this.src.canvas ? 1000 / this.src.fps : 250);
    const a = this.src.audio;
    if (a) {
      // The sound as 16-bit PCM, on the sample clock from the start.
      const proc = a.ctx.createScriptProcessor(4096, 2, 2);
      const mute = a.ctx.createGain();
      mute.gain.value = 0;
      this.ctxT0 = a.ctx.currentTime;
      proc.onaudioprocess = (e) => {
        if (this.pausedAt !== null || this.timer === null) return;
        const b = e.inputBuffer;
        const l = b.getChannelData(0);
        const r = b.numberOfChannels > 1 ? b.getChannelData(1) : l;
        const pcm = new Int16Array(l.length * 2);
        for (let i = 0; i < l.length; i++) {
          pcm[2 * i] = Math.max(-32768, Math.min(32767, Math.round(l[i]! * 32767)));
          pcm[2 * i + 1] = Math.max(-32768, Math.min(32767, Math.round(r[i]! * 32767)));
        }
        // A block is stamped with the time it is heard (engines render ahead of the speakers),
        // so it lines up with the frame shown at that moment; it is written once that time has come.
        const heard = typeof e.playbackTime === 'number' && e.playbackTime > 0 ? e.playbackTime : a.ctx.currentTime;
        this.audioQueue.push({ t: (heard - this.ctxT0) * 1000 - this.pausedTotal, pcm, rate: b.sampleRate });
        this.flushAudio(this.now());
      };
      a.node.connect(proc);
      proc.connect(mute);
      mute.connect(a.ctx.destination);
      this.proc = proc;
      this.mute = mute;
    }
    this.grab();
  }

  /** Writes the sound blocks heard by `limit` ms; at the end the block at the limit is cut there. */
  private flushAudio(limit: number, cut = false): void {
    while (this.audioQueue.length && this.audioQueue[0]!.t <= limit) {
      const blk = this.audioQueue.shift()!;
      let pcm = blk.pcm;
      const frames = pcm.length / 2;
      const endMs = blk.t + (frames / blk.rate) * 1000;
      if (cut && endMs > limit) pcm = pcm.subarray(0, Math.max(0, Math.floor(((limit - blk.t) / 1000) * blk.rate)) * 2);
      if (pcm.length && blk.t >= 0) {
        this.writer.add(AUDIO_TRACK, blk.t, new Uint8Array(pcm.buffer, pcm.byteOffset, pcm.byteLength));
        // Sound alone: its blocks are what was recorded.
        if (!this.src.canvas) this.frames++;
      }
    }
    if (cut) this.audioQueue = [];
  }

  private grab(): void {
    this.flushAudio(this.now());
    const canvas = this.src.canvas;
    if (!canvas || this.pausedAt !== null || this.encoding) return;
    const t = this.now();
    this.encoding = true;
    this.work = new Promise<void>((done) => {
      canvas.toBlob(
        (blob) => {
          if (!blob) {
            this.encoding = false;
            done();
            return;
          }
          void blob.arrayBuffer().then(
            (buf) => {
              this.writer.add(VIDEO_TRACK, t, new Uint8Array(buf));
              this.frames++;
              this.encoding = false;
              done();
            },
            () => {
              this.encoding = false;
              done();
            },
          );
        },
        'image/jpeg',
        this.src.quality ?? 0.85,
      );
    });
  }

  pause(): void {
    if (this.pausedAt === null) this.pausedAt = performance.now();
  }
  resume(): void {
    if (this.pausedAt !== null) {
      this.pausedTotal += performance.now() - this.pausedAt;
      this.pausedAt = null;
    }
  }

  async stop(): Promise<void> {
    const end = this.now();
    this.recordedMs = end;
    if (this.timer) clearInterval(this.timer);
    this.timer = null;
    try {
      if (this.proc) {
        this.src.audio?.node.disconnect(this.proc);
        this.proc.disconnect();
        this.mute?.disconnect();
      }
    } catch {
      /* already apart */
    }
    this.proc = null;
    // Let the last frame's encoding land; the sound ends where the recording ended.
    await this.work;
    this.flushAudio(end, true);
    // Nothing recorded: nothing is given out (no file with a bare header).
    if (this.writer.written > 0 || this.frames > 0) this.writer.finish();
    await this.pending;
  }
}

export class Recorder {
  private backend: Backend | null = null;
  private bytes = 0;
  way: RecorderWay | null = null;

  constructor(
    private readonly src: RecordSource,
    private readonly onChunk: (bytes: Uint8Array) => void | Promise<void>,
  ) {}

  /** Starts recording; `way` forces a way (tests), else the self-test decides. */
  async start(way?: RecorderWay): Promise<RecorderWay> {
    const w = way ?? ((await mediaRecorderWorks()) ? 'media-recorder' : 'frames');
    const sink = (b: Uint8Array) => {
      this.bytes += b.length;
      return this.onChunk(b);
    };
    this.backend = w === 'media-recorder' ? new MediaRecorderBackend(this.src, sink) : new FrameBackend(this.src, sink);
    this.backend.start();
    this.way = w;
    return w;
  }

  /** The running recording's type ('' before the start). */
  get mime(): string {
    return this.backend?.mime ?? '';
  }

  /** The file extension the running recording needs. */
  get ext(): RecordingDone['ext'] {
    return extOf(this.mime || (this.way === 'frames' ? 'video/x-matroska' : 'video/webm'), !this.src.canvas);
  }

  pause(): void {
    this.backend?.pause();
  }

  resume(): void {
    this.backend?.resume();
  }

  /** Ends the recording; rejects with EmptyRecordingError when nothing was recorded. */
  async stop(): Promise<RecordingDone> {
    const b = this.backend;
    if (!b) throw new EmptyRecordingError();
    this.backend = null;
    await b.stop();
    if (this.bytes === 0 || b.frames === 0) throw new EmptyRecordingError();
    return {
      way: this.way!,
      mime: b.mime,
      ext: extOf(b.mime, !this.src.canvas),
      bytes: this.bytes,
      frames: b.frames,
      seconds: b.recordedMs / 1000,
    };
  }
}
