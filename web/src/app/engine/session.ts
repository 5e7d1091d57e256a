// One file playing through the in-page decoder: the engine demuxes (and
// decodes sound, or pictures the browser cannot), the browser's VideoDecoder
// decodes pictures, an AudioContext plays the sound and is the clock, and the
// pictures are drawn onto a canvas whose capture stream, with the sound's
// stream, is what the page's video element plays.

import { newInstance, type LibAVFrame, type LibAVInstance, type LibAVPacket, type LibAVStream } from './loader';
import { Timeline, wrapsTimestamps } from './plan';
import { audioConfig, audioDataPlanes, frameFormat, packetChunk, planarFloats, time64, videoConfig } from './webcodecs';

export interface SessionCallbacks {
  onEnded(): void;
  onError(e: unknown): void;
}

export interface EngineInfo {
  duration: number;
  width: number;
  height: number;
  vcodec: string;
  acodec: string;
  /** The browser's video decoder is used. */
  hw: boolean;
  variant: string;
  audioTracks: number;
  audioIndex: number;
}

export interface EngineQuality {
  shown: number;
  skipped: number;
  dropped: number;
  total: number;
}

const STILL_CODECS = ['mjpeg', 'png', 'bmp', 'gif', 'webp', 'tiff'];
const AHEAD_MAX = 8;
const CONTEXT_LEAD_OPEN = 0.3;
const CONTEXT_LEAD_SEEK = 0.25;
const EARLY = 0.05;
const DUE = 0.008;
const DEFAULT_INTERVAL = 1 / 30;
const AUDIO_BATCH = 16;
const VIDEO_BATCH = 8;
const DECODER_QUEUE_MAX = 12;

interface Picture {
  t: number;
  frame: VideoFrame;
}

interface EngineDecoder {
  ctx: number;
  pkt: number;
  frame: number;
}

const sleep = (ms: number): Promise<void> => new Promise((r) => setTimeout(r, ms));

/** The picture queue's limits: {max, good}. */
export function queueLimits(boost: boolean, width: number, height: number): { max: number; good: number } {
  if (!boost) return { max: 24, good: 10 };
  return Math.min(width, height) >= 4000 ? { max: 16, good: 12 } : { max: 32, good: 24 };
}

/** The drawn size of a picture under a height cap (both sides scaled, rounded to even numbers). */
export function drawSize(w: number, h: number, cap: number | null): { w: number; h: number } {
  const short = Math.min(w, h);
  if (!cap || cap <= 0 || short <= cap) return { w, h };
  const k = cap / short;
  const even = (x: number): number => Math.max(2, Math.round((x * k) / 2) * 2);
  return { w: even(w), h: even(h) };
}

export class EngineSession {
  stream!: MediaStream;
  info!: EngineInfo;
  onEnded: () => void;
  onError: (e: unknown) => void;

  private libav!: LibAVInstance;
  private fmt = 0;
  private pkt = 0;
  private video: LibAVStream | null = null;
  private audio: LibAVStream | null = null;
  private timeline!: Timeline;
  private vdec: VideoDecoder | null = null;
  private vcfg: VideoDecoderConfig | null = null;
  private engineVideo: EngineDecoder | null = null;
  private engineVideoImage = false;
  private engineAudio: EngineDecoder | null = null;
  private adec: AudioDecoder | null = null;
  private acfg: AudioDecoderConfig | null = null;
  private pixNames = new Map<number, string>();
  private ctx!: AudioContext;
  private dest!: MediaStreamAudioDestinationNode;
  private out!: GainNode;
  private analyser!: AnalyserNode;
  private canvas!: HTMLCanvasElement;
  private c2d!: CanvasRenderingContext2D;
  private track: (MediaStreamTrack & { requestFrame?: () => void }) | null = null;
  private queue: Picture[] = [];
  private sounds = new Set<AudioBufferSourceNode>();
  private baseTime = 0;
  private baseCtx = 0;
  private aheadTo = 0;
  private generation = 0;
  private playing = false;
  private fresh = true;
  private eof = false;
  private endedSent = false;
  private destroyed = false;
  private needKey = true;
  private interval = DEFAULT_INTERVAL;
  private counters = { shown: 0, skipped: 0, dropped: 0 };
  private heightCap: number | null = null;
  private boost = false;
  private rate = 1;
  private waiters: (() => void)[] = [];
  private raf = 0;
  private timer: ReturnType<typeof setInterval> | null = null;
  private audioNext = 0;
  /** Times (µs, in order) of chunks given to the browser decoder whose pictures have not come out yet. */
  private owed: number[] = [];
  /** The media time of the picture drawn last (NaN before the first). */
  lastShown = NaN;

  private constructor(cb: SessionCallbacks) {
    this.onEnded = cb.onEnded;
    this.onError = cb.onError;
  }

  /** Opens a file; a failure destroys the half-made session and rejects. */
  static async open(file: Blob, audioIndex: number, cb: SessionCallbacks): Promise<EngineSession> {
    const s = new EngineSession(cb);
    try {
      await s.init(file, audioIndex);
      return s;
    } catch (e) {
      s.destroy();
      throw e;
    }
  }

  private async init(file: Blob, audioIndex: number): Promise<void> {
    let inst;
    try {
      inst = await newInstance();
    } catch {
      throw new Error('engine script');
    }
    const libav = (this.libav = inst.libav);
    if (this.destroyed) return;
    await libav.mkreadaheadfile('input', file);
    const [fmt, streams] = await libav.ff_init_demuxer_file('input');
    this.fmt = fmt;
    this.pkt = await libav.av_packet_alloc();
    const names = new Map<number, string>();
    for (const st of streams) names.set(st.index, await libav.avcodec_get_name(st.codec_id));
    const audios = streams.filter((st) => st.codec_type === libav.AVMEDIA_TYPE_AUDIO);
    this.audio = audios[audioIndex] ?? audios[0] ?? null;
    const still = (st: LibAVStream): boolean => STILL_CODECS.includes(names.get(st.index) ?? '') && !(st.duration > 1);
    this.video = streams.find((st) => st.codec_type === libav.AVMEDIA_TYPE_VIDEO && !(this.audio && still(st))) ?? null;
    for (const st of streams) if (st !== this.audio && st !== this.video) await libav.AVStream_discard_s(st.ptr, libav.AVDISCARD_ALL);
    if (!this.video && !this.audio) throw new Error('no streams');

    const container = String(((file as { name?: string }).name ?? '').split('.').pop() ?? '');
    this.timeline = new Timeline(wrapsTimestamps(container));
    let width = 2;
    let height = 2;
    let hw = false;
    const vname = this.video ? (names.get(this.video.index) ?? '') : '';
    if (this.video) {
      const cp = await libav.ff_copyout_codecpar(this.video.codecpar);
      width = cp.width || 2;
      height = cp.height || 2;
      const cfg = videoConfig(vname, cp);
      if (cfg && typeof VideoDecoder === 'function') {
        try {
          hw = !!(await VideoDecoder.isConfigSupported(cfg)).supported;
        } catch {
          hw = false;
        }
      }
      if (hw && cfg) {
        this.vcfg = cfg;
        this.vdec = this.makeVideoDecoder(cfg);
      } else {
        try {
          const [, c, p, f] = await libav.ff_init_decoder(this.video.codec_id, {
            codecpar: this.video.codecpar,
            time_base: [this.video.time_base_num, this.video.time_base_den],
          });
          this.engineVideo = { ctx: c, pkt: p, frame: f };
        } catch {
          // A picture codec next to sound that cannot be decoded here is a cover
          // (this build's stream list does not carry the attached-picture mark).
          if (!this.audio || !STILL_CODECS.includes(vname)) throw new Error('video codec ' + vname);
          await libav.AVStream_discard_s(this.video.ptr, libav.AVDISCARD_ALL);
          this.video = null;
        }
        for (const k of ['YUV420P', 'YUVJ420P', 'YUV422P', 'YUVJ422P', 'YUV444P', 'YUVJ444P', 'NV12', 'RGBA', 'BGRA']) {
          const id = (libav as unknown as Record<string, number>)['AV_PIX_FMT_' + k];
          if (typeof id === 'number') this.pixNames.set(id, k.toLowerCase());
        }
      }
    }
    if (!this.video) {
      width = height = 2;
      hw = false;
    }
    let aname = this.audio ? (names.get(this.audio.index) ?? '') : '';
    if (this.audio) {
      try {
        const [, c, p, f] = await libav.ff_init_decoder(this.audio.codec_id, {
          codecpar: this.audio.codecpar,
          time_base: [this.audio.time_base_num, this.audio.time_base_den],
        });
        this.engineAudio = { ctx: c, pkt: p, frame: f };
      } catch {
        const cfg = audioConfig(aname, await libav.ff_copyout_codecpar(this.audio.codecpar));
        let ok = false;
        if (cfg && typeof AudioDecoder === 'function') {
          try {
            ok = !!(await AudioDecoder.isConfigSupported(cfg)).supported;
          } catch {
            ok = false;
          }
        }
        if (ok && cfg) {
          this.acfg = cfg;
          this.adec = this.makeAudioDecoder(cfg);
        } else {
          if (!this.video) throw new Error('audio codec ' + aname);
          await libav.AVStream_discard_s(this.audio.ptr, libav.AVDISCARD_ALL);
          this.audio = null;
          aname += ' (×)';
        }
      }
    }

    const lo = await libav.AVFormatContext_duration(fmt);
    const hi = await libav.AVFormatContext_durationhi(fmt);
    const d = time64(lo, hi);
    let duration = d !== null && d > 0 ? d / 1e6 : 0;
    if (!duration) duration = Math.max(this.video?.duration ?? 0, this.audio?.duration ?? 0, 0);

    this.info = {
      duration,
      width: this.video ? width : 0,
      height: this.video ? height : 0,
      vcodec: this.video ? vname : '',
      acodec: aname,
      hw,
      variant: inst.variant,
      audioTracks: audios.length,
      audioIndex: this.audio ? audios.indexOf(this.audio) : 0,
    };

    this.canvas = document.createElement('canvas');
    this.canvas.width = this.video ? width : 2;
    this.canvas.height = this.video ? height : 2;
    this.c2d = this.canvas.getContext('2d')!;
    const cs = (this.canvas as HTMLCanvasElement & { captureStream(fps?: number): MediaStream }).captureStream(0);
    this.track = cs.getVideoTracks()[0] ?? null;
    this.ctx = new AudioContext({ latencyHint: 'playback' });
    this.dest = this.ctx.createMediaStreamDestination();
    this.out = this.ctx.createGain();
    this.analyser = this.ctx.createAnalyser();
    this.analyser.fftSize = 2048;
    this.out.connect(this.dest);
    this.out.connect(this.analyser);
    this.stream = new MediaStream([...(this.track ? [this.track] : []), ...this.dest.stream.getAudioTracks()]);
    if (!this.video) {
      this.c2d.fillStyle = '#000';
      this.c2d.fillRect(0, 0, 2, 2);
      this.track?.requestFrame?.();
    }
    this.baseTime = 0;
    this.baseCtx = this.ctx.currentTime + CONTEXT_LEAD_OPEN;
    await this.ctx.suspend();
    this.fresh = true;
    this.startLoops();
    void this.read(this.generation);
  }

  // ---- decoders ---------------------------------------------------------------------

  private makeVideoDecoder(cfg: VideoDecoderConfig): VideoDecoder {
    const dec = new VideoDecoder({
      output: (frame) => {
        // Pictures come out in time order: every chunk at or before this one is done
        // (also one the decoder swallowed without a picture).
        const ts = frame.timestamp;
        let n = 0;
        while (n < this.owed.length && this.owed[n]! <= ts) n++;
        this.owed.splice(0, n);
        this.picture(frame, frame.timestamp / 1e6);
      },
      error: (e) => {
        if (!this.destroyed) this.onError(e);
      },
    });
    dec.configure(cfg);
    return dec;
  }

  private makeAudioDecoder(cfg: AudioDecoderConfig): AudioDecoder {
    const gen = (): number => this.generation;
    const dec = new AudioDecoder({
      output: (a) => {
        try {
          if (!this.destroyed) this.schedule(audioDataPlanes(a), a.sampleRate, a.timestamp / 1e6, gen());
        } finally {
          a.close();
        }
      },
      error: (e) => {
        if (!this.destroyed) this.onError(e);
      },
    });
    dec.configure(cfg);
    return dec;
  }

  // ---- reading -------------------------------------------------------------------------

  private packetTime(p: LibAVPacket, st: LibAVStream): number | null {
    const t = time64(p.pts, p.ptshi) ?? time64(p.dts, p.dtshi);
    if (t === null) return null;
    const num = p.time_base_num || st.time_base_num;
    const den = p.time_base_den || st.time_base_den;
    return den ? (t * num) / den : null;
  }

  /**
   * The reading loop of one generation. Packets wait in two short lists and go
   * to the decoders only while there is room: sound while less than 8 s is
   * scheduled, pictures while the picture queue and the browser decoder's
   * queue together stay under the queue's maximum. More is read only when
   * the lists are (nearly) empty and the throttle allows it, so memory stays
   * bounded whatever the file's length or bit rate.
   */
  private async read(gen: number): Promise<void> {
    const libav = this.libav;
    let atEnd = false;
    const pa: LibAVPacket[] = [];
    const pv: LibAVPacket[] = [];
    while (gen === this.generation && !this.eof && !this.destroyed) {
      const lead = this.aheadTo - this.ctx.currentTime;
      const lim = queueLimits(this.boost, this.info.width, this.info.height);
      let fed = false;
      try {
        if (pa.length && lead <= AHEAD_MAX) {
          await this.decodeAudio(pa.splice(0, AUDIO_BATCH), gen);
          fed = true;
        }
        if (gen !== this.generation) return;
        // Room is measured after the sound's turn: pictures kept coming out meanwhile.
        const inDecoder = this.pendingInDecoder();
        const room = lim.max - this.queue.length - inDecoder;
        if (pv.length && room > 0 && inDecoder <= DECODER_QUEUE_MAX) {
          await this.decodeVideo(pv.splice(0, Math.min(room, VIDEO_BATCH)), gen);
          fed = true;
        }
      } catch (e) {
        if (gen === this.generation && !this.destroyed) this.onError(e);
        return;
      }
      if (gen !== this.generation) return;
      if (fed) continue;
      if (atEnd && !pa.length && !pv.length) {
        this.eof = true;
        try {
          if (this.vdec) await this.vdec.flush();
          if (this.adec) await this.adec.flush();
        } catch {
          /* reset by a seek or destroy */
        }
        return;
      }
      if (lead > AHEAD_MAX) {
        await sleep(30);
        continue;
      }
      const hasAudio = !!(this.engineAudio || this.adec);
      const soundEnough = !hasAudio || lead > (this.boost ? 4 : 2);
      const picsEnough = !this.video || this.queue.length > lim.good;
      if (
        atEnd ||
        pa.length ||
        pv.length > lim.max ||
        this.pendingInDecoder() > DECODER_QUEUE_MAX ||
        this.queue.length > lim.max ||
        (soundEnough && picsEnough)
      ) {
        await sleep(15);
        continue;
      }
      let res: number;
      let packets: Record<number, LibAVPacket[]>;
      try {
        [res, packets] = await libav.ff_read_frame_multi(this.fmt, this.pkt, { limit: this.engineVideo ? 65536 : 393216 });
      } catch (e) {
        if (gen === this.generation && !this.destroyed) this.onError(e);
        return;
      }
      if (gen !== this.generation || this.destroyed) return;
      if (this.audio) pa.push(...(packets[this.audio.index] ?? []));
      if (this.video) pv.push(...(packets[this.video.index] ?? []));
      if (res === libav.AVERROR_EOF || (res < 0 && res !== -libav.EAGAIN)) atEnd = true;
    }
  }

  /**
   * Pictures the browser decoder still owes: counted from the chunks given
   * (its own queue size drops before the picture comes out, and a threaded
   * decoder holds a few pictures until more chunks arrive).
   */
  private pendingInDecoder(): number {
    if (!this.vdec) return 0;
    return Math.max(this.vdec.decodeQueueSize, this.owed.length);
  }

  /** What is buffered now: queued pictures, pictures inside the browser decoder, seconds of sound scheduled ahead. */
  buffered(): { pictures: number; decoding: number; soundAhead: number } {
    return {
      pictures: this.queue.length,
      decoding: this.pendingInDecoder(),
      soundAhead: this.ctx ? Math.max(0, this.aheadTo - this.ctx.currentTime) : 0,
    };
  }

  private async decodeAudio(packets: LibAVPacket[], gen: number): Promise<void> {
    const st = this.audio!;
    if (this.adec) {
      for (const p of packets) {
        const t = this.packetTime(p, st);
        const m = t === null ? this.audioNext : this.timeline.map(st.index, t);
        this.adec.decode(new EncodedAudioChunk({ type: 'key', timestamp: Math.round(m * 1e6), data: p.data }));
      }
      return;
    }
    const d = this.engineAudio!;
    const frames: LibAVFrame[] = await this.libav.ff_decode_multi(d.ctx, d.pkt, d.frame, packets, { ignoreErrors: true });
    if (gen !== this.generation) return;
    for (const f of frames) {
      const t = time64(f.pts, f.ptshi);
      const num = f.time_base_num || st.time_base_num;
      const den = f.time_base_den || st.time_base_den;
      const m = t !== null && den ? this.timeline.map(st.index, (t * num) / den) : this.audioNext;
      const n = f.nb_samples ?? 0;
      const rate = f.sample_rate ?? 48000;
      if (!n) continue;
      const channels = f.channels ?? (Array.isArray(f.data) ? f.data.length : 2);
      this.schedule(planarFloats(f.format, f.data, channels, n), rate, m, gen);
    }
  }

  private async decodeVideo(packets: LibAVPacket[], gen: number): Promise<void> {
    const st = this.video!;
    if (this.vdec) {
      for (const p of packets) {
        const key = ((p.flags ?? 0) & 1) === 1;
        if (this.needKey && !key) continue;
        const t = this.packetTime(p, st);
        if (t === null) continue;
        const m = this.timeline.map(st.index, t);
        const dur = time64(p.duration, p.durationhi);
        const sec = dur && st.time_base_den ? (dur * st.time_base_num) / st.time_base_den : 0;
        try {
          const chunk = packetChunk(p.data, key, m, sec);
          this.vdec.decode(chunk);
          let i = this.owed.length;
          while (i > 0 && this.owed[i - 1]! > chunk.timestamp) i--;
          this.owed.splice(i, 0, chunk.timestamp);
          this.needKey = false;
        } catch {
          this.needKey = true;
        }
      }
      return;
    }
    const d = this.engineVideo!;
    if (!this.engineVideoImage) {
      const frames: LibAVFrame[] = await this.libav.ff_decode_multi(d.ctx, d.pkt, d.frame, packets, {
        ignoreErrors: true,
        copyoutFrame: 'video_packed',
      });
      if (gen !== this.generation) return;
      for (let i = 0; i < frames.length; i++) {
        const f = frames[i]!;
        const format = frameFormat(this.pixNames.get(f.format) ?? '');
        const t = this.frameTime(f, st);
        if (!format || !f.layout) {
          // Pictures of this stream have no VideoFrame layout: convert from here on.
          this.engineVideoImage = true;
          break;
        }
        try {
          this.picture(
            new VideoFrame(f.data as Uint8Array, {
              format,
              codedWidth: f.width!,
              codedHeight: f.height!,
              timestamp: Math.round(t * 1e6),
              layout: f.layout,
            }),
            t,
          );
        } catch {
          this.engineVideoImage = true;
          break;
        }
      }
      return;
    }
    const images: ImageData[] = await this.libav.ff_decode_multi(d.ctx, d.pkt, d.frame, packets, {
      ignoreErrors: true,
      copyoutFrame: 'ImageData',
    });
    if (gen !== this.generation) return;
    for (const im of images) {
      // Converted pictures carry no times of their own: they follow one another at the stream's pace.
      const t = Math.max(this.baseTime, (this.queue.at(-1)?.t ?? this.baseTime) + this.interval);
      this.picture(
        new VideoFrame(im.data, { format: 'RGBA', codedWidth: im.width, codedHeight: im.height, timestamp: Math.round(t * 1e6) }),
        t,
      );
    }
  }

  private frameTime(f: LibAVFrame, st: LibAVStream): number {
    const t = time64(f.pts, f.ptshi) ?? time64(f.best_effort_timestamp, f.best_effort_timestamphi);
    const num = f.time_base_num || st.time_base_num;
    const den = f.time_base_den || st.time_base_den;
    if (t === null || !den) return (this.queue.at(-1)?.t ?? this.baseTime) + this.interval;
    return this.timeline.map(st.index, (t * num) / den);
  }

  // ---- pictures and sound --------------------------------------------------------------

  private picture(frame: VideoFrame, t: number): void {
    if (this.destroyed) {
      frame.close();
      return;
    }
    if (t < this.baseTime - EARLY && (this.queue.length || this.fresh)) {
      frame.close();
      return;
    }
    const q = this.queue;
    let i = q.length;
    while (i > 0 && q[i - 1]!.t > t) i--;
    q.splice(i, 0, { t, frame });
  }

  private schedule(planes: Float32Array[], sampleRate: number, t: number, gen: number): void {
    if (gen !== this.generation || this.destroyed || !planes.length) return;
    const len = planes[0]!.length;
    if (!len) return;
    const dur = len / sampleRate;
    this.audioNext = t + dur;
    const start = this.baseCtx + (t - this.baseTime) / this.rate;
    const end = start + dur / this.rate;
    const now = this.ctx.currentTime;
    if (end <= now) return;
    const buf = this.ctx.createBuffer(planes.length, len, sampleRate);
    planes.forEach((p, c) => buf.copyToChannel(p as Float32Array<ArrayBuffer>, c));
    const src = this.ctx.createBufferSource();
    src.buffer = buf;
    src.playbackRate.value = this.rate;
    src.connect(this.out);
    if (start < now) src.start(now, (now - start) * this.rate);
    else src.start(start);
    this.sounds.add(src);
    src.onended = () => this.sounds.delete(src);
    if (end > this.aheadTo) this.aheadTo = end;
  }

  private startLoops(): void {
    const frame = (): void => {
      if (this.destroyed) return;
      this.tick();
      this.raf = requestAnimationFrame(frame);
    };
    this.raf = requestAnimationFrame(frame);
    this.timer = setInterval(() => {
      if (this.destroyed) return;
      if (!this.video) this.track?.requestFrame?.();
      if (document.hidden) this.tick();
    }, 100);
  }

  private tick(): void {
    const now = this.currentTime();
    let shown: Picture | null = null;
    if (this.fresh && this.queue.length) shown = this.queue.shift()!;
    while (this.queue.length && this.queue[0]!.t <= now + DUE) {
      const next = this.queue.shift()!;
      if (shown) {
        const gap = next.t - shown.t;
        if (gap >= 0.001 && gap <= 0.5) this.interval = gap;
        if (now - shown.t > 2 * this.interval) this.counters.dropped++;
        else this.counters.skipped++;
        shown.frame.close();
      }
      shown = next;
    }
    if (shown) this.draw(shown);
    if (
      this.eof &&
      !this.endedSent &&
      !this.queue.length &&
      this.aheadTo <= this.ctx.currentTime + 0.05 &&
      this.playing &&
      now > Math.min(0.5, this.info.duration / 2)
    ) {
      this.endedSent = true;
      this.onEnded();
    }
  }

  private draw(p: Picture): void {
    const f = p.frame;
    const { w, h } = drawSize(f.displayWidth, f.displayHeight, this.heightCap);
    if (this.canvas.width !== w || this.canvas.height !== h) {
      this.canvas.width = w;
      this.canvas.height = h;
    }
    try {
      this.c2d.drawImage(f, 0, 0, w, h);
    } finally {
      f.close();
    }
    this.counters.shown++;
    this.lastShown = p.t;
    this.track?.requestFrame?.();
    if (this.fresh) {
      this.fresh = false;
      const ws = this.waiters.splice(0);
      for (const r of ws) r();
    }
  }

  private stopSounds(): void {
    for (const s of this.sounds) {
      try {
        s.onended = null;
        s.stop();
        s.disconnect();
      } catch {
        /* not started */
      }
    }
    this.sounds.clear();
    this.aheadTo = 0;
  }

  private dropPictures(): void {
    for (const p of this.queue.splice(0)) p.frame.close();
  }

  // ---- the player's calls --------------------------------------------------------------

  currentTime(): number {
    if (!this.ctx) return this.baseTime;
    return this.baseTime + Math.max(0, this.ctx.currentTime - this.baseCtx) * this.rate;
  }

  play(): void {
    this.playing = true;
    void this.ctx?.resume();
  }

  pause(): void {
    this.playing = false;
    void this.ctx?.suspend();
  }

  async seek(seconds: number): Promise<void> {
    const libav = this.libav;
    const d = this.info.duration;
    let target = Math.max(0, Number.isFinite(seconds) ? seconds : 0);
    if (d > 0) target = Math.min(target, Math.max(0, d - 0.2));
    const gen = ++this.generation;
    this.stopSounds();
    this.dropPictures();
    if (this.vdec && this.vcfg) {
      if (this.vdec.state === 'closed') this.vdec = this.makeVideoDecoder(this.vcfg);
      else {
        this.vdec.reset();
        this.vdec.configure(this.vcfg);
      }
    }
    if (this.adec && this.acfg) {
      if (this.adec.state === 'closed') this.adec = this.makeAudioDecoder(this.acfg);
      else {
        this.adec.reset();
        this.adec.configure(this.acfg);
      }
    }
    this.needKey = true;
    this.owed = [];
    if (this.engineVideo) await libav.avcodec_flush_buffers(this.engineVideo.ctx);
    if (this.engineAudio) await libav.avcodec_flush_buffers(this.engineAudio.ctx);
    const [lo, hi] = libav.f64toi64(Math.round(this.timeline.toContainer(target) * 1e6));
    const r = await libav.av_seek_frame(this.fmt, -1, lo, hi, libav.AVSEEK_FLAG_BACKWARD);
    if (gen !== this.generation) return;
    if (r < 0) throw new Error('seek failed');
    this.timeline.seeked();
    this.baseTime = target;
    this.baseCtx = this.ctx.currentTime + CONTEXT_LEAD_SEEK;
    this.audioNext = target;
    this.fresh = true;
    this.eof = false;
    this.endedSent = false;
    void this.read(gen);
  }

  setRate(rate: number): void {
    const r = Math.min(4, Math.max(0.25, Number.isFinite(rate) ? rate : 1));
    if (Math.abs(r - this.rate) < 0.001) return;
    const t = this.currentTime();
    this.rate = r;
    void this.seek(t).catch((e) => this.onError(e));
  }

  /** Resolves when the first picture after a seek has been drawn (at once when not waiting for one). */
  painted(ms = 3000): Promise<void> {
    if (!this.fresh || !this.video || this.destroyed) return Promise.resolve();
    return new Promise((resolve) => {
      const t = setTimeout(resolve, ms);
      this.waiters.push(() => {
        clearTimeout(t);
        resolve();
      });
    });
  }

  quality(): EngineQuality {
    const c = this.counters;
    return { ...c, total: c.shown + c.skipped + c.dropped };
  }

  /** The loudness of what plays (root mean square of the last 2,048 samples). */
  soundLevel(): number {
    if (!this.analyser) return 0;
    const a = new Float32Array(this.analyser.fftSize);
    this.analyser.getFloatTimeDomainData(a);
    let s = 0;
    for (const x of a) s += x * x;
    return Math.sqrt(s / a.length);
  }

  setMaxHeight(h: number | null): void {
    this.heightCap = h && h > 0 ? h : null;
  }

  setBoost(on: boolean): void {
    this.boost = on;
  }

  destroy(): void {
    if (this.destroyed) return;
    this.destroyed = true;
    this.generation++;
    cancelAnimationFrame(this.raf);
    if (this.timer) clearInterval(this.timer);
    if (this.ctx) this.stopSounds();
    this.dropPictures();
    for (const r of this.waiters.splice(0)) r();
    for (const d of [this.vdec, this.adec]) {
      try {
        if (d && d.state !== 'closed') d.close();
      } catch {
        /* closed */
      }
    }
    this.stream?.getTracks().forEach((t) => t.stop());
    void this.ctx?.close().catch(() => undefined);
    try {
      this.libav?.terminate();
    } catch {
      /* gone */
    }
  }
}
