// The studio recorder: composes the player's picture (or a shared screen),
// the user's camera bubble or character, pen strokes, burnt-in subtitles, a
// caption and a logo on a canvas every animation frame, mixes the sound
// chain's output with the microphone, and records both through the Recorder
// layer; the file streams to disk through the recording sink.
import type { Recorder, RecordSource, RecordingDone } from '../recorder/index';
import type { RecordingSink } from '../recorder/sink';
import {
  AUDIO_BITRATE,
  type Box,
  bubble,
  canvasSize,
  captionLayout,
  captionText,
  characterAlone,
  characterOverlay,
  characterPose,
  elapsedSeconds,
  fit,
  keyGreen,
  mainBox,
  nextLevel,
  recordingTypes,
  sideRows,
  type Stroke,
  type StudioOptions,
  studioFileName,
  studioRange,
  subtitleLayout,
  videoBitrate,
  watermarkBox,
} from './geometry';

export interface StudioHost {
  video(): HTMLVideoElement | null;
  hasMedia(): boolean;
  now(): number;
  duration(): number;
  range(): { a: number; b: number } | null;
  seekTo(t: number): Promise<void> | void;
  /** The subtitle lines shown now (only while subtitles are shown). */
  subtitleLines(): string[];
  /** Draws the player's picture with its filter into a canvas of its own (null: draw it plain). */
  filtered(v: HTMLVideoElement): CanvasImageSource | null;
  /** The sound chain's output (never a second source on the element). */
  audioTap(): { ctx: AudioContext; node: AudioNode } | null;
  recorder(src: RecordSource, onChunk: (b: Uint8Array) => void | Promise<void>): Recorder;
  sink(name: string): RecordingSink;
  baseName(): string;
  onState(recording: boolean, elapsed: number, paused: boolean): void;
  message(key: string): void;
  chars(): HTMLImageElement[];
  logo(): HTMLImageElement | null;
  onCountdown(n: number | null): void;
  onLevel(level: number): void;
  strokes(): Stroke[];
  roomStrokes?(): Stroke[];
  /** The recording really started (the recordings counter rises). */
  started?(): void;
}

const wait = (ms: number): Promise<void> => new Promise((r) => setTimeout(r, ms));

/** Waits for an element to have a picture (or `ms`). */
function playing(el: HTMLVideoElement, ms: number): Promise<void> {
  return Promise.race([
    el.play().then(
      () => undefined,
      () => undefined,
    ),
    wait(ms),
  ]);
}

class Cancelled extends Error {}

export class StudioRecorder {
  active = false;
  paused = false;
  starting = false;
  private cancelled = false;
  private rec: Recorder | null = null;
  private sink: RecordingSink | null = null;
  private camStream: MediaStream | null = null;
  private screenStream: MediaStream | null = null;
  private camEl: HTMLVideoElement | null = null;
  private screenEl: HTMLVideoElement | null = null;
  private keyCanvas: HTMLCanvasElement | null = null;
  private canvas: HTMLCanvasElement | null = null;
  private mix: GainNode | null = null;
  private mixCtx: AudioContext | null = null;
  private ownCtx = false;
  private sources: AudioNode[] = [];
  private tapNode: AudioNode | null = null;
  private analyser: AnalyserNode | null = null;
  private level = 0;
  private startAt = 0;
  private pausedAt: number | null = null;
  private pausedTotal = 0;
  private endAt = Infinity;
  private raf = 0;
  private previewSeq = 0;
  private opts: StudioOptions | null = null;
  private stopping: Promise<void> | null = null;
  /** Inspection: where the last recording went, its size and how it was made. */
  last: { saved: string | null; done: RecordingDone | null; width: number; height: number; types: string[] } = {
    saved: null,
    done: null,
    width: 0,
    height: 0,
    types: [],
  };

  constructor(private readonly h: StudioHost) {}

  /** The Recorder layer records everywhere a canvas gives its pixels. */
  supported(): boolean {
    return typeof HTMLCanvasElement !== 'undefined' && typeof HTMLCanvasElement.prototype.toBlob === 'function';
  }

  canCaptureScreen(): boolean {
    return typeof navigator.mediaDevices?.getDisplayMedia === 'function';
  }

  /** Seconds recorded, pauses left out. */
  elapsed(): number {
    return this.active ? elapsedSeconds(performance.now(), this.startAt, this.pausedAt, this.pausedTotal) : 0;
  }

  /** Whether the camera or microphone is open. */
  get camOpen(): boolean {
    return !!this.camStream && this.camStream.getTracks().some((t) => t.readyState === 'live');
  }

  /** Shows the camera (and opens the microphone) as the options want; false when refused. */
  async preview(el: HTMLVideoElement | null, o: StudioOptions): Promise<boolean> {
    const wantCam = o.cam && o.avatar !== 'char';
    const seq = ++this.previewSeq;
    if (!wantCam && !o.mic) {
      this.stopCam();
      if (el) el.srcObject = null;
      return true;
    }
    let stream: MediaStream;
    try {
      if (!navigator.mediaDevices?.getUserMedia) throw new Error('no media devices');
      stream = await navigator.mediaDevices.getUserMedia({
        video: wantCam ? { width: { ideal: 1280 }, height: { ideal: 720 }, facingMode: 'user' } : false,
        audio: o.mic ? { echoCancellation: true, noiseSuppression: true } : false,
      });
    } catch {
      if (seq === this.previewSeq) this.h.message('studio.camDenied');
      return false;
    }
    if (seq !== this.previewSeq) {
      for (const t of stream.getTracks()) t.stop();
      return false;
    }
    this.stopCam();
    this.camStream = stream;
    if (el) {
      el.muted = true;
      el.srcObject = new MediaStream(stream.getVideoTracks());
      await playing(el, 1500);
    }
    return true;
  }

  stopCam(): void {
    for (const t of this.camStream?.getTracks() ?? []) t.stop();
    this.camStream = null;
    if (this.camEl) this.camEl.srcObject = null;
  }

  /** Gives the camera to another element (the live bubble over the player). */
  attach(el: HTMLVideoElement): void {
    if (!this.camStream) return;
    el.muted = true;
    el.srcObject = new MediaStream(this.camStream.getVideoTracks());
    void el.play().catch(() => {});
  }

  private check(): void {
    if (this.cancelled) throw new Cancelled();
  }

  /** Starts a recording (ignored while one starts or runs). */
  async start(o: StudioOptions): Promise<boolean> {
    if (this.active || this.starting) return false;
    this.starting = true;
    this.cancelled = false;
    this.opts = o;
    const h = this.h;
    try {
      // 1. The shared screen.
      if (o.source === 'screen') {
        try {
          const md = navigator.mediaDevices as MediaDevices & { getDisplayMedia?: MediaDevices['getDisplayMedia'] };
          if (!md?.getDisplayMedia) throw new Error('no screen capture');
          this.screenStream = await md.getDisplayMedia({
            video: { frameRate: 30 },
            audio: true,
            systemAudio: 'include',
            selfBrowserSurface: 'exclude',
          } as DisplayMediaStreamOptions);
        } catch {
          this.stopCam();
          h.message('studio.screenDenied');
          throw new Cancelled();
        }
        this.check();
        this.screenEl = document.createElement('video');
        this.screenEl.muted = true;
        this.screenEl.srcObject = this.screenStream;
        await playing(this.screenEl, 2000);
        this.screenStream.getVideoTracks()[0]?.addEventListener('ended', () => void this.stop());
        this.check();
      }
      // 2. Camera and microphone.
      const wantCam = o.cam && o.avatar !== 'char';
      if ((wantCam || o.mic) && !this.camOpen) {
        const ok = await this.preview(null, o);
        if (!ok && (wantCam || o.source === 'screen')) {
          this.stopScreen();
          throw new Cancelled();
        }
      }
      this.check();
      // 3. The canvas.
      const v = h.video();
      const playerSource = o.source === 'player' && h.hasMedia() && !!v && v.videoWidth > 0;
      const srcEl = o.source === 'screen' ? this.screenEl : playerSource ? v : null;
      const srcSize = srcEl && srcEl.videoWidth ? { width: srcEl.videoWidth, height: srcEl.videoHeight } : null;
      const showUser = o.cam;
      const size = canvasSize(srcSize, o.height, o.layout === 'side' && !!srcSize && showUser);
      const canvas = document.createElement('canvas');
      canvas.width = size.width;
      canvas.height = size.height;
      this.canvas = canvas;
      // 4. The camera's element.
      if (this.camStream && wantCam) {
        this.camEl = document.createElement('video');
        this.camEl.muted = true;
        this.camEl.playsInline = true;
        this.camEl.srcObject = new MediaStream(this.camStream.getVideoTracks());
        await playing(this.camEl, 1500);
      }
      this.check();
      // 5. Countdown.
      if (o.countdown) {
        for (const n of [3, 2, 1]) {
          h.onCountdown(n);
          await wait(800);
          this.check();
        }
        h.onCountdown(null);
      }
      // 6. Range.
      this.endAt = Infinity;
      if (o.source === 'player' && h.hasMedia()) {
        const r = studioRange(o.range, h.range(), h.now(), h.duration());
        this.endAt = r.end;
        if (r.start !== null) await h.seekTo(r.start);
        this.check();
      }
      // 7. Sound.
      const audio = this.mixSound(o);
      // 8-10. The recording.
      const supported = (t: string): boolean => {
        try {
          return typeof MediaRecorder !== 'undefined' && MediaRecorder.isTypeSupported(t);
        } catch {
          return false;
        }
      };
      const { types, mp4Fallback } = recordingTypes(o.format, supported);
      const pieces: Uint8Array[] = [];
      const rec = h.recorder(
        {
          canvas,
          fps: o.fps,
          audio,
          mimeTypes: types,
          videoBitsPerSecond: videoBitrate(size.height),
          audioBitsPerSecond: AUDIO_BITRATE,
          timesliceMs: 1000,
        },
        (b) => (this.sink ? this.sink.write(b) : void pieces.push(b)),
      );
      this.draw(0);
      const way = await rec.start();
      this.rec = rec;
      if (way === 'media-recorder' && mp4Fallback) h.message('studio.mp4Fallback');
      this.sink = h.sink(studioFileName(h.baseName(), new Date(), rec.ext));
      for (const b of pieces.splice(0)) await this.sink.write(b);
      this.last = { saved: null, done: null, width: size.width, height: size.height, types };
      this.startAt = performance.now();
      this.pausedAt = null;
      this.pausedTotal = 0;
      this.paused = false;
      this.active = true;
      this.starting = false;
      if (o.source === 'player' && h.hasMedia())
        await h
          .video()
          ?.play()
          .catch(() => {});
      this.loop();
      h.onState(true, 0, false);
      h.started?.();
      return true;
    } catch (e) {
      this.starting = false;
      h.onCountdown(null);
      this.stopScreen();
      this.stopCam();
      this.unmix();
      this.canvas = null;
      if (!(e instanceof Cancelled)) {
        console.error('studio start failed', e);
        h.message('err.generic');
      }
      return false;
    }
  }

  private mixSound(o: StudioOptions): { ctx: AudioContext; node: AudioNode } | null {
    const h = this.h;
    const tap = o.videoAudio && o.source === 'player' && h.hasMedia() ? h.audioTap() : null;
    const micTracks = o.mic ? (this.camStream?.getAudioTracks() ?? []) : [];
    const screenTracks = o.videoAudio ? (this.screenStream?.getAudioTracks() ?? []) : [];
    if (!tap && !micTracks.length && !screenTracks.length) return null;
    let ctx = tap?.ctx ?? null;
    if (!ctx) {
      ctx = new AudioContext();
      this.ownCtx = true;
    }
    this.mixCtx = ctx;
    const mix = ctx.createGain();
    this.mix = mix;
    if (tap) {
      tap.node.connect(mix);
      this.tapNode = tap.node;
    }
    if (micTracks.length) {
      const src = ctx.createMediaStreamSource(new MediaStream(micTracks));
      const an = ctx.createAnalyser();
      an.fftSize = 512;
      src.connect(an);
      src.connect(mix);
      this.analyser = an;
      this.sources.push(src);
    }
    if (screenTracks.length) {
      const src = ctx.createMediaStreamSource(new MediaStream(screenTracks));
      src.connect(mix);
      this.sources.push(src);
    }
    void ctx.resume().catch(() => {});
    return { ctx, node: mix };
  }

  private unmix(): void {
    try {
      if (this.tapNode && this.mix) this.tapNode.disconnect(this.mix);
    } catch {
      /* apart */
    }
    for (const s of this.sources) {
      try {
        s.disconnect();
      } catch {
        /* apart */
      }
    }
    this.sources = [];
    this.mix?.disconnect();
    this.mix = null;
    this.tapNode = null;
    this.analyser = null;
    if (this.ownCtx) void this.mixCtx?.close().catch(() => {});
    this.ownCtx = false;
    this.mixCtx = null;
  }

  private stopScreen(): void {
    for (const t of this.screenStream?.getTracks() ?? []) t.stop();
    this.screenStream = null;
    if (this.screenEl) this.screenEl.srcObject = null;
    this.screenEl = null;
  }

  private loop(): void {
    const step = (): void => {
      if (!this.active) return;
      if (!this.paused) {
        this.draw(performance.now() / 1000);
        const h = this.h;
        h.onLevel(this.level);
        h.onState(true, this.elapsed(), false);
        const o = this.opts!;
        if (o.source === 'player' && h.hasMedia()) {
          const v = h.video();
          if (h.now() >= this.endAt || v?.ended) {
            void this.stop();
            return;
          }
        }
      }
      this.raf = requestAnimationFrame(step);
    };
    this.raf = requestAnimationFrame(step);
  }

  /** Draws one frame of the recording. */
  draw(t: number): void {
    const c = this.canvas;
    const o = this.opts;
    if (!c || !o) return;
    const g = c.getContext('2d')!;
    const W = c.width;
    const H = c.height;
    const h = this.h;
    if (this.analyser) {
      const bytes = new Uint8Array(this.analyser.fftSize);
      this.analyser.getByteTimeDomainData(bytes);
      this.level = nextLevel(this.level, bytes);
    }
    const v = h.video();
    const src: HTMLVideoElement | null =
      o.source === 'screen' ? this.screenEl : o.source === 'player' && h.hasMedia() && v && v.videoWidth ? v : null;
    const cam = this.camEl && this.camEl.videoWidth ? this.camEl : null;
    const chars = o.cam && o.avatar !== 'cam' ? h.chars() : [];
    const wantCamShown = o.cam && o.avatar !== 'char';
    const camShown = wantCamShown && !!cam;
    const charShown = chars.length > 0 && !!chars[0]!.naturalWidth;
    const side = o.layout === 'side' && !!src && (camShown || charShown);
    g.save();
    // Background.
    if (src && !side) {
      g.fillStyle = '#000';
    } else {
      const grad = g.createLinearGradient(0, 0, W, H);
      grad.addColorStop(0, '#1b1540');
      grad.addColorStop(1, '#0d3b4a');
      g.fillStyle = grad;
    }
    g.fillRect(0, 0, W, H);
    const main = mainBox(W, H, side);
    // The source picture.
    if (src) {
      let pic: CanvasImageSource = src;
      if (o.filters && o.source === 'player') pic = h.filtered(src) ?? src;
      try {
        if (side) {
          g.fillStyle = '#000';
          g.fillRect(main.x, main.y, main.w, main.h);
          const f = fit(main, src.videoWidth, src.videoHeight);
          g.drawImage(pic, f.x, f.y, f.w, f.h);
        } else g.drawImage(pic, 0, 0, W, H);
      } catch {
        /* a picture that cannot be drawn leaves the canvas as it is */
      }
    } else if (camShown) {
      this.drawCam(g, cam!, { x: 0, y: 0, w: W, h: H }, o.greenScreen);
    } else if (charShown && !camShown) {
      const p = characterAlone(W, H, o.corner, false);
      this.drawChar(g, chars, p.cx, p.cy, p.size, t);
    }
    // Pen strokes: own, then the room's.
    for (const s of [...h.strokes(), ...(h.roomStrokes?.() ?? [])]) {
      if (s.pts.length < 1) continue;
      g.strokeStyle = s.color;
      g.lineWidth = Math.max(1, s.w * H);
      g.lineCap = 'round';
      g.lineJoin = 'round';
      g.beginPath();
      s.pts.forEach(([x, y], i) =>
        i ? g.lineTo(main.x + x * main.w, main.y + y * main.h) : g.moveTo(main.x + x * main.w, main.y + y * main.h),
      );
      if (s.pts.length === 1) g.lineTo(main.x + s.pts[0]![0] * main.w + 0.01, main.y + s.pts[0]![1] * main.h);
      g.stroke();
    }
    // Burnt subtitles.
    if (o.burnSubs && o.source === 'player' && h.hasMedia()) {
      const lines = h.subtitleLines().filter((x) => x.trim());
      if (lines.length) {
        const size = Math.round(0.048 * H);
        g.font = `600 ${size}px Inter, "Noto Sans KR", system-ui, sans-serif`;
        const lay = subtitleLayout(
          main,
          H,
          lines,
          lines.map((x) => g.measureText(x).width),
        );
        g.textAlign = 'center';
        g.textBaseline = 'alphabetic';
        for (const l of lay.lines) {
          g.fillStyle = 'rgba(0,0,0,.55)';
          g.fillRect(l.box.x, l.box.y, l.box.w, l.box.h);
          g.fillStyle = '#fff';
          g.fillText(l.text, l.cx, l.baseline);
        }
        g.textAlign = 'start';
      }
    }
    // The user.
    if (side) {
      const rows = (camShown ? 1 : 0) + (charShown ? 1 : 0);
      const boxes = sideRows(W, H, main, rows);
      let i = 0;
      if (camShown) {
        const b = boxes[i++]!;
        g.save();
        roundRect(g, b, 0.03 * H);
        g.clip();
        this.drawCam(g, cam!, b, o.greenScreen);
        g.restore();
      }
      if (charShown) {
        const b = boxes[i]!;
        this.drawChar(g, chars, b.x + b.w / 2, b.y + b.h / 2, 0.95 * Math.min(b.w, b.h), t);
      }
    } else if (src) {
      if (charShown) {
        const p = characterOverlay(W, H, o.camSize, o.corner, o.avatar === 'both' && camShown);
        this.drawChar(g, chars, p.cx, p.cy, p.size, t);
      }
      if (camShown) this.drawBubble(g, cam!, W, H, o);
    } else if (camShown && charShown) {
      const p = characterAlone(W, H, o.corner, true);
      this.drawChar(g, chars, p.cx, p.cy, p.size, t);
    }
    // Caption.
    const cap = captionText(o.caption);
    if (cap) {
      const size = Math.round(0.036 * H);
      g.font = `700 ${size}px Inter, "Noto Sans KR", system-ui, sans-serif`;
      const lay = captionLayout(W, H, o.corner, g.measureText(cap).width);
      const grad = g.createLinearGradient(lay.box.x, 0, lay.box.x + lay.box.w, 0);
      grad.addColorStop(0, 'rgba(124,92,255,.92)');
      grad.addColorStop(1, 'rgba(34,211,238,.92)');
      g.fillStyle = grad;
      roundRect(g, lay.box, lay.radius);
      g.fill();
      g.fillStyle = '#fff';
      g.textBaseline = 'middle';
      g.fillText(cap, lay.textX, lay.midY);
      g.textBaseline = 'alphabetic';
    }
    // Logo.
    const logo = o.watermark ? h.logo() : null;
    if (logo && logo.naturalWidth) {
      const b = watermarkBox(W, H, o.corner, logo.naturalWidth / logo.naturalHeight);
      g.globalAlpha = 0.85;
      g.drawImage(logo, b.x, b.y, b.w, b.h);
      g.globalAlpha = 1;
    }
    g.restore();
  }

  /** The camera, mirrored, covering a box (keyed when the green screen is on). */
  private drawCam(g: CanvasRenderingContext2D, cam: HTMLVideoElement, box: Box, green: boolean): void {
    let img: CanvasImageSource = cam;
    let iw = cam.videoWidth;
    let ih = cam.videoHeight;
    if (green) {
      const k = (this.keyCanvas ??= document.createElement('canvas'));
      k.width = 480;
      k.height = Math.max(1, Math.round((480 * ih) / iw));
      const kg = k.getContext('2d', { willReadFrequently: true })!;
      kg.drawImage(cam, 0, 0, k.width, k.height);
      const d = kg.getImageData(0, 0, k.width, k.height);
      keyGreen(d.data);
      kg.putImageData(d, 0, 0);
      img = k;
      iw = k.width;
      ih = k.height;
    }
    // Cover: crop the camera to the box's shape.
    const scale = Math.max(box.w / iw, box.h / ih);
    const sw = box.w / scale;
    const sh = box.h / scale;
    g.save();
    g.translate(box.x + box.w, box.y);
    g.scale(-1, 1);
    g.drawImage(img, (iw - sw) / 2, (ih - sh) / 2, sw, sh, 0, 0, box.w, box.h);
    g.restore();
  }

  private drawBubble(g: CanvasRenderingContext2D, cam: HTMLVideoElement, W: number, H: number, o: StudioOptions): void {
    const b = bubble(W, H, o.camSize, o.camShape, o.corner);
    if (!o.greenScreen) {
      g.save();
      g.shadowColor = 'rgba(0,0,0,.45)';
      g.shadowBlur = b.margin;
      g.fillStyle = '#000';
      roundRect(g, b, b.radius);
      g.fill();
      g.restore();
    }
    g.save();
    roundRect(g, b, b.radius);
    g.clip();
    this.drawCam(g, cam, b, o.greenScreen);
    g.restore();
    if (!o.greenScreen) {
      g.save();
      g.globalAlpha = 0.9;
      g.strokeStyle = '#fff';
      g.lineWidth = b.border;
      roundRect(g, b, b.radius);
      g.stroke();
      g.restore();
    }
  }

  private drawChar(g: CanvasRenderingContext2D, imgs: HTMLImageElement[], cx: number, cy: number, size: number, t: number): void {
    const pose = characterPose(size, t, this.level, imgs.length);
    const img = imgs[pose.image] ?? imgs[0]!;
    if (!img.naturalWidth) return;
    const k = size / Math.max(img.naturalWidth, img.naturalHeight);
    const w = img.naturalWidth * k * pose.sx;
    const h = img.naturalHeight * k * pose.sy;
    g.save();
    g.translate(cx, cy + pose.dy);
    g.rotate(pose.tilt);
    g.shadowColor = 'rgba(0,0,0,.35)';
    g.shadowBlur = pose.shadowBlur;
    g.shadowOffsetY = pose.shadowY;
    g.drawImage(img, -w / 2, -h / 2, w, h);
    g.restore();
  }

  togglePause(): void {
    if (!this.active || !this.rec) return;
    const v = this.h.video();
    if (!this.paused) {
      this.paused = true;
      this.pausedAt = performance.now();
      this.rec.pause();
      if (this.h.hasMedia()) v?.pause();
    } else {
      this.paused = false;
      if (this.pausedAt !== null) this.pausedTotal += performance.now() - this.pausedAt;
      this.pausedAt = null;
      this.rec.resume();
      if (this.h.hasMedia()) void v?.play().catch(() => {});
    }
    this.h.onState(true, this.elapsed(), this.paused);
  }

  /** Stops: cancels a start in progress, else ends and saves the recording. */
  stop(): Promise<void> {
    if (this.starting) {
      this.cancelled = true;
      return Promise.resolve();
    }
    if (!this.active) return this.stopping ?? Promise.resolve();
    this.stopping ??= this.finish().finally(() => (this.stopping = null));
    return this.stopping;
  }

  private async finish(): Promise<void> {
    const h = this.h;
    this.active = false;
    cancelAnimationFrame(this.raf);
    const rec = this.rec;
    const sink = this.sink;
    this.rec = null;
    this.sink = null;
    let done: RecordingDone | null = null;
    try {
      done = rec ? await rec.stop() : null;
    } catch {
      done = null;
    }
    this.stopScreen();
    this.unmix();
    if (this.camEl) this.camEl.srcObject = null;
    this.camEl = null;
    this.canvas = null;
    this.paused = false;
    h.onState(false, 0, false);
    if (!sink) return;
    if (!done) {
      await sink.abort();
      h.message('rec.empty');
      return;
    }
    try {
      const saved = await sink.finish(done.mime);
      this.last = { ...this.last, saved, done };
      if (!saved) h.message('rec.empty');
    } catch {
      h.message('err.generic');
    }
  }

  /** Open things, for checking that a cancel left nothing behind. */
  openThings(): { cam: boolean; screen: boolean; mix: boolean; canvas: boolean; recorder: boolean } {
    return { cam: this.camOpen, screen: !!this.screenStream, mix: !!this.mix, canvas: !!this.canvas, recorder: !!this.rec };
  }
}

function roundRect(g: CanvasRenderingContext2D, b: Box, r: number): void {
  const rr = Math.max(0, Math.min(r, b.w / 2, b.h / 2));
  g.beginPath();
  g.moveTo(b.x + rr, b.y);
  g.arcTo(b.x + b.w, b.y, b.x + b.w, b.y + b.h, rr);
  g.arcTo(b.x + b.w, b.y + b.h, b.x, b.y + b.h, rr);
  g.arcTo(b.x, b.y + b.h, b.x, b.y, rr);
  g.arcTo(b.x, b.y, b.x + b.w, b.y, rr);
  g.closePath();
}
