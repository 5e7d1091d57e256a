// The broadcast mixer: scenes of layers drawn onto one canvas on a steady
// clock, the sources behind them (screen, camera, files, text, music, the
// microphone) with one sound mix, and the outputs taken from it (the capture
// stream for a room, the recording, the live feed).
import { Recorder, type RecordSource } from '../recorder/index';
import { FeedQueue, type FeedSender } from './feed';
import {
  MAX_LAYERS,
  MAX_SCENES,
  SCENE_NAME_MAX,
  type Fit,
  type LayerKind,
  type Rect,
  type SourceKind,
  defaultRect,
  fitText,
  gainOf,
  makeId,
  meterLevel,
  normRect,
} from './layout';

export const FPS = 30;
export const TEXT_FONT = 'system-ui, -apple-system, "Segoe UI", "Malgun Gothic", "Noto Sans CJK KR", sans-serif';

export interface Layer extends Rect {
  id: string;
  kind: LayerKind;
  name: string;
  src: string;
  visible: boolean;
  fit: Fit;
  text: string;
  color: string;
  back: boolean;
}

export interface Scene {
  id: string;
  name: string;
  layers: Layer[];
}

export interface Source {
  id: string;
  kind: SourceKind;
  name: string;
  stream: MediaStream | null;
  el: HTMLVideoElement | HTMLImageElement | HTMLAudioElement | null;
  url: string | null;
  node: AudioNode | null;
  gain: GainNode | null;
  vol: number;
  muted: boolean;
  asleep: boolean;
  /** The user paused this video or music (it stays paused on scene changes). */
  userPaused: boolean;
}

/** A failure the dialog shows: a message key and its values. */
export class MixerError extends Error {
  constructor(
    readonly key: string,
    readonly vars: Record<string, string> = {},
  ) {
    super(key);
    this.name = 'MixerError';
  }
}

export interface MixerHost {
  /** The timer worker, or null when none can start (an interval takes over). */
  tickWorker(): Worker | null;
  /** Names a source: the kind's word and its number ("Video 2"). */
  sourceName(kind: SourceKind, n: number): string;
  sceneName(n: number): string;
  textDefault(): string;
  changed(): void;
}

const FILE_WAIT_MS = 15000;

function loadMedia(el: HTMLVideoElement | HTMLAudioElement, video: boolean): Promise<void> {
  return new Promise((resolve, reject) => {
    const timer = setTimeout(() => done(new MixerError('bs.cannotOpen')), FILE_WAIT_MS);
    const done = (err?: unknown): void => {
      clearTimeout(timer);
      el.removeEventListener(video ? 'loadeddata' : 'canplay', ok);
      el.removeEventListener('error', bad);
      if (err) reject(err);
      else resolve();
    };
    const ok = (): void => {
      if (video && !(el as HTMLVideoElement).videoWidth) done(new MixerError('bs.cannotOpen'));
      else done();
    };
    const bad = (): void => done(new MixerError('bs.cannotOpen'));
    el.addEventListener(video ? 'loadeddata' : 'canplay', ok);
    el.addEventListener('error', bad);
  });
}

export class BroadcastMixer {
  readonly canvas: HTMLCanvasElement;
  private g: CanvasRenderingContext2D;
  quality: 720 | 1080 = 720;
  scenes: Scene[] = [];
  activeId = '';
  readonly sources = new Map<string, Source>();
  ac: AudioContext | null = null;
  private master: GainNode | null = null;
  private dest: MediaStreamAudioDestinationNode | null = null;
  private analyser: AnalyserNode | null = null;
  private monitor: GainNode | null = null;
  private meterBuf: Uint8Array<ArrayBuffer> | null = null;
  private worker: Worker | null = null;
  private interval: ReturnType<typeof setInterval> | null = null;
  private capture: MediaStream | null = null;
  recorder: Recorder | null = null;
  recordStart = 0;
  private feedRec: Recorder | null = null;
  feed: FeedQueue | null = null;
  dead = false;
  lostScreen = false;
  private camPending: Promise<Source> | null = null;
  private micGen = 0;
  /** Frames drawn (for the tests and the meter's idle check). */
  frames = 0;

  constructor(private readonly host: MixerHost) {
    this.canvas = document.createElement('canvas');
    this.canvas.width = 1280;
    this.canvas.height = 720;
    this.g = this.canvas.getContext('2d', { alpha: false })!;
    this.addScene();
  }

  // ---- scenes ---------------------------------------------------------------------------------

  get scene(): Scene {
    return this.scenes.find((s) => s.id === this.activeId) ?? this.scenes[0]!;
  }

  addScene(): Scene {
    if (this.scenes.length >= MAX_SCENES) throw new MixerError('bs.noRoom');
    const s: Scene = { id: makeId('s'), name: this.host.sceneName(this.scenes.length + 1).slice(0, SCENE_NAME_MAX), layers: [] };
    this.scenes.push(s);
    this.switchScene(s.id);
    return s;
  }

  duplicateScene(): Scene {
    const from = this.scene;
    const s = this.addScene();
    s.layers = from.layers.map((l) => ({ ...l, id: makeId('l') }));
    this.applySound();
    return s;
  }

  deleteScene(id: string): void {
    if (this.scenes.length <= 1) return;
    const i = this.scenes.findIndex((s) => s.id === id);
    if (i < 0) return;
    this.scenes.splice(i, 1);
    if (this.activeId === id) this.activeId = this.scenes[Math.max(0, i - 1)]!.id;
    this.closeUnused();
    this.applySound();
    this.host.changed();
  }

  renameScene(id: string, name: string): void {
    const s = this.scenes.find((x) => x.id === id);
    if (s && name.trim()) s.name = name.trim().slice(0, SCENE_NAME_MAX);
  }

  switchScene(id: string): void {
    if (!this.scenes.some((s) => s.id === id)) return;
    this.activeId = id;
    this.applySound();
    this.draw();
    this.host.changed();
  }

  // ---- layers ---------------------------------------------------------------------------------

  layer(id: string): Layer | undefined {
    return this.scene.layers.find((l) => l.id === id);
  }

  private roomCheck(): void {
    if (this.scene.layers.length >= MAX_LAYERS) throw new MixerError('bs.noRoom');
  }

  private addLayer(kind: LayerKind, src: string, name: string, extra: Partial<Layer> = {}): Layer {
    this.roomCheck();
    const same = this.scene.layers.filter((l) => l.kind === kind).length;
    const l: Layer = {
      id: makeId('l'),
      kind,
      name,
      src,
      visible: true,
      fit: kind === 'camera' ? 'cover' : 'contain',
      text: '',
      color: '#ffffff',
      back: true,
      ...defaultRect(kind, same, this.canvas.width / this.canvas.height),
      ...extra,
    };
    this.scene.layers.push(l);
    this.applySound();
    this.host.changed();
    return l;
  }

  addText(): Layer {
    return this.addLayer('text', '', this.host.textDefault(), { text: this.host.textDefault(), color: '#ffffff', back: true });
  }

  removeLayer(id: string): void {
    const ls = this.scene.layers;
    const i = ls.findIndex((l) => l.id === id);
    if (i < 0) return;
    ls.splice(i, 1);
    this.closeUnused();
    this.applySound();
    this.host.changed();
  }

  setRect(id: string, r: Rect): void {
    const l = this.layer(id);
    if (l) Object.assign(l, normRect(r));
  }

  order(id: string, front: boolean): void {
    const ls = this.scene.layers;
    const i = ls.findIndex((l) => l.id === id);
    if (i < 0) return;
    const [l] = ls.splice(i, 1);
    if (front) ls.push(l!);
    else ls.unshift(l!);
    this.host.changed();
  }

  // ---- sources ----------------------------------------------------------------------------------

  private count(kind: SourceKind): number {
    let n = 0;
    for (const s of this.sources.values()) if (s.kind === kind) n++;
    return n;
  }

  private newSource(kind: SourceKind, name: string, fields: Partial<Source> = {}): Source {
    const s: Source = {
      id: kind === 'mic' ? 'mic' : makeId('m'),
      kind,
      name,
      stream: null,
      el: null,
      url: null,
      node: null,
      gain: null,
      vol: kind === 'music' ? 0.5 : 1,
      muted: false,
      asleep: false,
      userPaused: false,
      ...fields,
    };
    this.sources.set(s.id, s);
    return s;
  }

  private fileName(f: File): string {
    return f.name.replace(/\.[^.]+$/, '').slice(0, 40) || f.name.slice(0, 40);
  }

  async addVideoFile(f: File): Promise<Layer> {
    this.roomCheck();
    const url = URL.createObjectURL(f);
    const v = document.createElement('video');
    v.loop = true;
    v.playsInline = true;
    v.preload = 'auto';
    v.crossOrigin = 'anonymous';
    v.src = url;
    try {
      await loadMedia(v, true);
    } catch (e) {
      v.removeAttribute('src');
      v.load();
      URL.revokeObjectURL(url);
      throw e;
    }
    const s = this.newSource('video', this.fileName(f), { el: v, url });
    this.joinSound(s, v, true);
    const l = this.addLayer('video', s.id, s.name);
    void v.play().catch(() => {});
    return l;
  }

  async addImageFile(f: File): Promise<Layer> {
    this.roomCheck();
    const url = URL.createObjectURL(f);
    const img = new Image();
    img.src = url;
    try {
      await img.decode();
      if (!img.naturalWidth) throw new MixerError('bs.cannotOpen');
    } catch {
      URL.revokeObjectURL(url);
      throw new MixerError('bs.cannotOpen');
    }
    const s = this.newSource('image', this.fileName(f), { el: img, url });
    const same = this.scene.layers.filter((l) => l.kind === 'image').length;
    const rect = defaultRect('image', same, this.canvas.width / this.canvas.height, img.naturalWidth / img.naturalHeight);
    return this.addLayer('image', s.id, s.name, rect);
  }

  async addMusicFile(f: File): Promise<Source> {
    const url = URL.createObjectURL(f);
    const a = document.createElement('audio');
    a.loop = true;
    a.preload = 'auto';
    a.src = url;
    try {
      await loadMedia(a, false);
    } catch (e) {
      URL.revokeObjectURL(url);
      throw e;
    }
    const s = this.newSource('music', this.fileName(f), { el: a, url });
    this.joinSound(s, a, true);
    this.applySound();
    void a.play().catch(() => {});
    this.host.changed();
    return s;
  }

  private streamEl(stream: MediaStream): HTMLVideoElement {
    const v = document.createElement('video');
    v.muted = true;
    v.playsInline = true;
    v.srcObject = stream;
    void v.play().catch(() => {});
    return v;
  }

  async addCamera(): Promise<Layer> {
    this.roomCheck();
    let s = [...this.sources.values()].find((x) => x.kind === 'camera');
    if (!s) s = await (this.camPending ??= this.openCamera(null).finally(() => (this.camPending = null)));
    return this.addLayer('camera', s.id, s.name);
  }

  private async openCamera(into: Source | null): Promise<Source> {
    let stream: MediaStream;
    try {
      stream = await navigator.mediaDevices.getUserMedia({ video: { width: { ideal: 1280 }, height: { ideal: 720 } }, audio: false });
    } catch {
      throw new MixerError('bs.permission');
    }
    if (into) {
      into.stream = stream;
      (into.el as HTMLVideoElement).srcObject = stream;
      void (into.el as HTMLVideoElement).play().catch(() => {});
      into.asleep = false;
      return into;
    }
    return this.newSource('camera', this.host.sourceName('camera', this.count('camera') + 1), {
      stream,
      el: this.streamEl(stream),
    });
  }

  async addScreen(): Promise<Layer | null> {
    this.roomCheck();
    const md = navigator.mediaDevices as MediaDevices & { getDisplayMedia?: MediaDevices['getDisplayMedia'] };
    if (!md?.getDisplayMedia) throw new MixerError('bs.noScreen');
    let stream: MediaStream;
    try {
      stream = await md.getDisplayMedia({ video: { frameRate: FPS }, audio: true });
    } catch (e) {
      if (e instanceof DOMException && (e.name === 'NotAllowedError' || e.name === 'AbortError')) return null;
      throw new MixerError('bs.noScreen');
    }
    const s = this.newSource('screen', this.host.sourceName('screen', this.count('screen') + 1), { stream, el: this.streamEl(stream) });
    if (stream.getAudioTracks().length) this.joinStreamSound(s, stream);
    stream.getVideoTracks()[0]?.addEventListener('ended', () => this.dropSource(s.id));
    this.lostScreen = false;
    return this.addLayer('screen', s.id, s.name);
  }

  /** Turns the microphone on or off. */
  async toggleMic(): Promise<void> {
    if (this.sources.has('mic')) {
      this.dropSource('mic');
      return;
    }
    const gen = ++this.micGen;
    const stream = await this.openMic();
    if (gen !== this.micGen || this.dead) {
      for (const t of stream.getTracks()) t.stop();
      return;
    }
    const s = this.newSource('mic', this.host.sourceName('mic', 1), { stream });
    this.joinStreamSound(s, stream);
    this.applySound();
    this.host.changed();
  }

  private async openMic(): Promise<MediaStream> {
    try {
      return await navigator.mediaDevices.getUserMedia({ audio: { echoCancellation: true, noiseSuppression: true }, video: false });
    } catch {
      throw new MixerError('bs.permission');
    }
  }

  /** Removes a source and every layer that shows it. */
  dropSource(id: string): void {
    const s = this.sources.get(id);
    if (!s) return;
    for (const sc of this.scenes) sc.layers = sc.layers.filter((l) => l.src !== id);
    this.closeSource(s);
    this.applySound();
    this.host.changed();
  }

  private closeSource(s: Source): void {
    if (s.id === 'mic') this.micGen++;
    for (const t of s.stream?.getTracks() ?? []) t.stop();
    if (s.el instanceof HTMLMediaElement) {
      s.el.pause();
      s.el.srcObject = null;
      s.el.removeAttribute('src');
      s.el.load();
    } else if (s.el) s.el.removeAttribute('src');
    if (s.url) URL.revokeObjectURL(s.url);
    try {
      s.node?.disconnect();
      s.gain?.disconnect();
    } catch {
      /* already apart */
    }
    this.sources.delete(s.id);
  }

  /** Closes the sources no layer uses any more (music and the microphone stay). */
  closeUnused(): void {
    const used = new Set<string>();
    for (const sc of this.scenes) for (const l of sc.layers) used.add(l.src);
    for (const s of [...this.sources.values()]) if (s.kind !== 'music' && s.kind !== 'mic' && !used.has(s.id)) this.closeSource(s);
  }

  // ---- sound ------------------------------------------------------------------------------------

  /** The audio graph, made on first need. */
  audio(): AudioContext {
    if (this.ac) return this.ac;
    const ac = new AudioContext();
    this.ac = ac;
    this.master = ac.createGain();
    this.dest = ac.createMediaStreamDestination();
    this.analyser = ac.createAnalyser();
    this.analyser.fftSize = 512;
    this.monitor = ac.createGain();
    this.master.connect(this.dest);
    this.master.connect(this.analyser);
    this.monitor.connect(ac.destination);
    return ac;
  }

  get masterNode(): GainNode {
    this.audio();
    return this.master!;
  }

  private joinSound(s: Source, el: HTMLMediaElement, monitored: boolean): void {
    try {
      const ac = this.audio();
      s.node = ac.createMediaElementSource(el);
      s.gain = ac.createGain();
      s.node.connect(s.gain);
      s.gain.connect(this.master!);
      if (monitored) s.gain.connect(this.monitor!);
    } catch {
      s.node = null;
      s.gain = null;
    }
  }

  private joinStreamSound(s: Source, stream: MediaStream): void {
    try {
      const ac = this.audio();
      s.node = ac.createMediaStreamSource(stream);
      s.gain = ac.createGain();
      s.node.connect(s.gain);
      s.gain.connect(this.master!);
    } catch {
      s.node = null;
      s.gain = null;
    }
  }

  /** Whether the active scene shows the source. */
  inScene(id: string): boolean {
    return this.scene.layers.some((l) => l.src === id);
  }

  /** Gains and playing state after a change of scene, volume or mute. */
  applySound(): void {
    for (const s of this.sources.values()) {
      const inScene = this.inScene(s.id);
      if (s.gain) s.gain.gain.value = gainOf(s.kind, s.vol, s.muted, inScene);
      if (s.kind === 'video' && s.el instanceof HTMLVideoElement) {
        if (!inScene && !s.el.paused) s.el.pause();
        else if (inScene && s.el.paused && !s.userPaused && !this.resting) void s.el.play().catch(() => {});
      }
    }
  }

  /** The sources with sound for the mixer list, the microphone first. */
  soundSources(): Source[] {
    const list = [...this.sources.values()].filter((s) => s.gain);
    return list.sort((a, b) => (a.id === 'mic' ? -1 : b.id === 'mic' ? 1 : 0));
  }

  /** The sound level now (0 to 1). */
  meter(): number {
    if (!this.analyser) return 0;
    this.meterBuf ??= new Uint8Array(this.analyser.fftSize);
    this.analyser.getByteTimeDomainData(this.meterBuf);
    return meterLevel(this.meterBuf);
  }

  setPlaying(id: string, play: boolean): void {
    const s = this.sources.get(id);
    if (!(s?.el instanceof HTMLMediaElement)) return;
    s.userPaused = !play;
    if (play) void s.el.play().catch(() => {});
    else s.el.pause();
    this.host.changed();
  }

  // ---- drawing ----------------------------------------------------------------------------------

  setQuality(q: 720 | 1080): void {
    this.quality = q;
    this.canvas.width = q === 1080 ? 1920 : 1280;
    this.canvas.height = q === 1080 ? 1080 : 720;
    this.g = this.canvas.getContext('2d', { alpha: false })!;
    this.draw();
  }

  /** Whether the active scene shows anything. */
  hasPicture(): boolean {
    return this.scene.layers.some((l) => l.visible);
  }

  draw(): void {
    if (this.dead) return;
    const g = this.g;
    const W = this.canvas.width;
    const H = this.canvas.height;
    g.fillStyle = '#000';
    g.fillRect(0, 0, W, H);
    for (const l of this.scene.layers) {
      if (!l.visible) continue;
      const x = l.x * W;
      const y = l.y * H;
      const w = l.w * W;
      const h = l.h * H;
      if (l.kind === 'text') {
        this.drawText(l, x, y, w, h);
        continue;
      }
      const el = this.sources.get(l.src)?.el;
      if (!el || el instanceof HTMLAudioElement) continue;
      let sw = 0;
      let sh = 0;
      if (el instanceof HTMLVideoElement) {
        if (el.readyState < 2) continue;
        sw = el.videoWidth;
        sh = el.videoHeight;
      } else {
        sw = el.naturalWidth;
        sh = el.naturalHeight;
      }
      if (!sw || !sh) continue;
      try {
        if (l.fit === 'cover') {
          const s = Math.max(w / sw, h / sh);
          const cw = w / s;
          const ch = h / s;
          g.drawImage(el, (sw - cw) / 2, (sh - ch) / 2, cw, ch, x, y, w, h);
        } else {
          const s = Math.min(w / sw, h / sh);
          const dw = sw * s;
          const dh = sh * s;
          g.drawImage(el, x + (w - dw) / 2, y + (h - dh) / 2, dw, dh);
        }
      } catch {
        /* a frame that cannot be drawn yet */
      }
    }
    this.frames++;
  }

  /** The last fitting of each text layer: fitting measures a lot, and a title rarely changes. */
  private fits = new Map<string, { key: string; fitted: ReturnType<typeof fitText> }>();

  private drawText(l: Layer, x: number, y: number, w: number, h: number): void {
    const g = this.g;
    const key = `${w}|${h}|${l.text}`;
    let fitted = this.fits.get(l.id)?.key === key ? this.fits.get(l.id)!.fitted : null;
    if (!fitted) {
      fitted = fitText(l.text, w, h, (t, size) => {
        g.font = `700 ${size}px ${TEXT_FONT}`;
        return g.measureText(t).width;
      });
      if (this.fits.size > 256) this.fits.clear();
      this.fits.set(l.id, { key, fitted });
    }
    g.save();
    if (l.back) {
      g.fillStyle = 'rgba(0, 0, 0, 0.6)';
      g.beginPath();
      const r = Math.min(h * 0.2, 28);
      if (typeof g.roundRect === 'function') g.roundRect(x, y, w, h, r);
      else g.rect(x, y, w, h);
      g.fill();
    } else {
      g.shadowColor = 'rgba(0, 0, 0, 0.7)';
      g.shadowBlur = fitted.size * 0.18;
    }
    g.font = `700 ${fitted.size}px ${TEXT_FONT}`;
    g.fillStyle = l.color || '#fff';
    g.textAlign = 'center';
    g.textBaseline = 'middle';
    const step = fitted.size * 1.25;
    const top = y + h / 2 - ((fitted.lines.length - 1) * step) / 2;
    fitted.lines.forEach((line, i) => g.fillText(line, x + w / 2, top + i * step));
    g.restore();
  }

  // ---- clock, rest and wake ---------------------------------------------------------------------

  resting = true;

  private startClock(): void {
    if (this.worker || this.interval) return;
    const w = this.host.tickWorker();
    if (w) {
      w.onmessage = () => this.draw();
      w.postMessage({ fps: FPS });
      this.worker = w;
    } else this.interval = setInterval(() => this.draw(), 1000 / FPS);
  }

  private stopClock(): void {
    if (this.worker) {
      this.worker.postMessage({ fps: 0 });
      this.worker.terminate();
    }
    this.worker = null;
    if (this.interval) clearInterval(this.interval);
    this.interval = null;
  }

  /** Anything going out (recording or feed; the room's show is the dialog's to tell). */
  get recording(): boolean {
    return !!this.recorder;
  }

  /** Stops the work while the studio is closed and nothing goes out. */
  rest(): void {
    if (this.resting || this.dead) return;
    this.resting = true;
    for (const s of [...this.sources.values()]) {
      if (s.kind === 'screen') {
        this.lostScreen = true;
        this.dropSource(s.id);
      } else if (s.kind === 'camera' || s.kind === 'mic') {
        for (const t of s.stream?.getTracks() ?? []) t.stop();
        s.asleep = true;
      } else if (s.el instanceof HTMLMediaElement && !s.el.paused) s.el.pause();
    }
    this.stopClock();
    for (const t of this.capture?.getTracks() ?? []) t.stop();
    this.capture = null;
    void this.ac?.suspend().catch(() => {});
  }

  /** Starts again after a rest; answers the messages for what could not come back. */
  async wake(): Promise<{ key: string; vars?: Record<string, string> }[]> {
    if (this.dead) return [];
    const out: { key: string; vars?: Record<string, string> }[] = [];
    const was = this.resting;
    this.resting = false;
    this.startClock();
    if (!was) return out;
    void this.ac?.resume().catch(() => {});
    if (this.lostScreen) {
      out.push({ key: 'bs.screenLost' });
      this.lostScreen = false;
    }
    for (const s of [...this.sources.values()]) {
      if (s.asleep && s.kind === 'camera') {
        try {
          await this.openCamera(s);
        } catch {
          this.dropSource(s.id);
          out.push({ key: 'bs.wakeFailed', vars: { name: 'camera' } });
        }
      } else if (s.asleep && s.kind === 'mic') {
        try {
          const stream = await this.openMic();
          s.stream = stream;
          try {
            s.node?.disconnect();
          } catch {
            /* already apart */
          }
          s.node = this.audio().createMediaStreamSource(stream);
          if (s.gain) s.node.connect(s.gain);
          s.asleep = false;
        } catch {
          this.dropSource(s.id);
          out.push({ key: 'bs.wakeFailed', vars: { name: 'mic' } });
        }
      }
    }
    this.applySound();
    for (const s of this.sources.values())
      if (s.kind === 'music' && s.el instanceof HTMLMediaElement && !s.userPaused) void s.el.play().catch(() => {});
    this.host.changed();
    return out;
  }

  // ---- outputs ----------------------------------------------------------------------------------

  /** The output for one viewer: the canvas's frames and the master sound, cloned. */
  outputStream(): MediaStream {
    const c = this.canvas as HTMLCanvasElement & { captureStream?: (fps: number) => MediaStream };
    if (!this.capture || !this.capture.getVideoTracks().some((t) => t.readyState === 'live')) {
      if (typeof c.captureStream !== 'function') throw new MixerError('bs.unsupported');
      this.capture = c.captureStream(FPS);
    }
    this.audio();
    const tracks = [...this.capture.getVideoTracks(), ...this.dest!.stream.getAudioTracks()].map((t) => t.clone());
    return new MediaStream(tracks);
  }

  private recordSource(extra: Partial<RecordSource>): RecordSource {
    return { canvas: this.canvas, fps: FPS, audio: { ctx: this.audio(), node: this.master! }, ...extra };
  }

  /** Starts the recording; pieces go to `onChunk` in order. Answers the file extension. */
  async startRecording(onChunk: (b: Uint8Array) => void | Promise<void>): Promise<string> {
    const hi = this.quality === 1080;
    const rec = new Recorder(
      this.recordSource({
        mimeTypes: [
          'video/webm;codecs=vp9,opus',
          'video/webm;codecs=vp8,opus',
          'video/webm',
          'video/mp4;codecs=avc1.640028,mp4a.40.2',
          'video/mp4;codecs=avc1,mp4a',
          'video/mp4',
        ],
        videoBitsPerSecond: hi ? 8_000_000 : 5_000_000,
        audioBitsPerSecond: 160_000,
        timesliceMs: 1000,
      }),
      onChunk,
    );
    this.recorder = rec;
    this.recordStart = performance.now();
    try {
      await rec.start();
    } catch (e) {
      this.recorder = null;
      throw e;
    }
    // The clock counts from the real start (the recorder's first start checks its way first).
    this.recordStart = performance.now();
    return rec.ext;
  }

  async stopRecording(): Promise<void> {
    const rec = this.recorder;
    this.recorder = null;
    if (rec) await rec.stop();
  }

  /** Starts the live feed: slices in strict order to `send`; `onFail` gets "slow", "stopped" or the send's error. */
  async startFeed(send: FeedSender, onFail: (err: string) => void): Promise<void> {
    await this.stopFeed();
    const hi = this.quality === 1080;
    const q = new FeedQueue(send, (err) => {
      void this.stopFeed();
      onFail(err);
    });
    this.feed = q;
    const rec = new Recorder(
      this.recordSource({
        mimeTypes: ['video/webm;codecs=h264,opus', 'video/webm;codecs=vp8,opus', 'video/webm;codecs=vp9,opus', 'video/webm'],
        videoBitsPerSecond: hi ? 14_000_000 : 9_000_000,
        audioBitsPerSecond: 192_000,
        timesliceMs: 200,
        quality: 0.8,
      }),
      (b) => q.push(b),
    );
    this.feedRec = rec;
    try {
      await rec.start();
    } catch {
      this.feedRec = null;
      q.fail('stopped');
    }
  }

  async stopFeed(): Promise<void> {
    const q = this.feed;
    const rec = this.feedRec;
    this.feed = null;
    this.feedRec = null;
    await q?.stop();
    if (rec) await rec.stop().catch(() => {});
  }

  /** Ends the session: outputs stopped, every source closed, the audio context closed. */
  async destroy(): Promise<void> {
    if (this.dead) return;
    await this.stopFeed();
    await this.stopRecording().catch(() => {});
    this.dead = true;
    this.stopClock();
    for (const t of this.capture?.getTracks() ?? []) t.stop();
    this.capture = null;
    for (const s of [...this.sources.values()]) this.closeSource(s);
    await this.ac?.close().catch(() => {});
    this.ac = null;
  }
}
