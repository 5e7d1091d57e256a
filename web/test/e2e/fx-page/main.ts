// Test page of the sound and picture modules: offline renders of the chain
// and the effects graph, the filter painter and the GPU upscaler, driven by
// the browser tests through `__fx`.
import { ChainGraph } from '../../../src/app/fx/chain-graph';
import { AudioFxGraph, type Ticker } from '../../../src/app/fx/graph';
import type { SoundSettings } from '../../../src/app/fx/audio-model';
import { FilterPainter } from '../../../src/app/fx/filter-paint';
import { applyColour, colourSteps, filterCss, filterSteps, type PictureSettings } from '../../../src/app/fx/picture-model';
import { GpuUpscaler } from '../../../src/app/fx/upscaler';
import { Recorder, type RecorderWay } from '../../../src/app/recorder/index';
import { GifMaker } from '../../../src/app/capture/gif';
import { takeScreenshot } from '../../../src/app/capture/screenshot';
import { ClipRecorder } from '../../../src/app/capture/clip';
import { AudioExtractor } from '../../../src/app/capture/audio';

const QUIET: SoundSettings = {
  boost: 1,
  audioDelay: 0,
  mono: false,
  night: false,
  eqOn: false,
  eq: [0, 0, 0, 0, 0, 0, 0, 0, 0, 0],
  fxVoice: 0,
  fxSpatial: 'off',
  fxReverb: 'off',
  fxNormalize: false,
  fxEcho: false,
  fxKaraoke: false,
  fx8d: false,
  fxWiden: false,
  fxBalance: 0,
  skipSilence: false,
};
const PLAIN: PictureSettings = {
  brightness: 100,
  contrast: 100,
  saturation: 100,
  tone: 'none',
  vSharpen: false,
  vBlur: 0,
  vHue: 0,
  vInvert: false,
  vNightVision: false,
};

async function decode(url: string): Promise<AudioBuffer> {
  const bytes = await (await fetch(url)).arrayBuffer();
  return new OfflineAudioContext(1, 1, 48000).decodeAudioData(bytes);
}

/** A ticker the offline render steps itself (every 50 ms of audio time). */
class StepTicker implements Ticker {
  fns: (() => void)[] = [];
  every(_ms: number, fn: () => void) {
    this.fns.push(fn);
    return () => (this.fns = this.fns.filter((f) => f !== fn));
  }
}

/**
 * Renders `input` (a decoded file or channels of samples) through the chain
 * with `patch` settings; answers the output channels.
 */
async function render(o: {
  url?: string;
  channels?: number[][];
  rate?: number;
  patch?: Partial<SoundSettings>;
  outChannels?: number;
  seconds?: number;
}) {
  const rate = o.rate ?? 48000;
  let buf: AudioBuffer;
  if (o.url) buf = await decode(o.url);
  else {
    const ch = o.channels!;
    buf = new AudioBuffer({ length: ch[0]!.length, numberOfChannels: ch.length, sampleRate: rate });
    ch.forEach((c, i) => buf.copyToChannel(Float32Array.from(c), i));
  }
  // The page's context runs at the device rate; sources of any rate are resampled into it.
  const length = Math.round((o.seconds ?? buf.duration) * rate);
  const ctx = new OfflineAudioContext(o.outChannels ?? 2, length, rate);
  const ticker = new StepTicker();
  const chain = new ChainGraph(ctx, ctx.destination, ticker);
  chain.rewire({ ...QUIET, ...o.patch });
  const src = ctx.createBufferSource();
  src.buffer = buf;
  src.connect(chain.input);
  src.start();
  const duck: number[] = [];
  if (ticker.fns.length) {
    for (let t = 0.05; t < length / rate - 0.05; t += 0.05) {
      const at = t;
      void ctx.suspend(at).then(() => {
        for (const f of ticker.fns) f();
        duck.push(chain.fx?.duckTarget ?? 1);
        void ctx.resume();
      });
    }
  }
  const out = await ctx.startRendering();
  const chans: number[][] = [];
  for (let i = 0; i < out.numberOfChannels; i++) chans.push(Array.from(out.getChannelData(i)));
  return { rate: out.sampleRate, chans, duck, inputChannels: buf.numberOfChannels, inputRate: buf.sampleRate };
}

/** Times how long an offline render of `seconds` of noise takes with `patch`. */
async function renderSpeed(seconds: number, patch: Partial<SoundSettings>) {
  const rate = 48000;
  const ctx = new OfflineAudioContext(2, seconds * rate, rate);
  const chain = new ChainGraph(ctx, ctx.destination, { every: () => () => {} });
  chain.rewire({ ...QUIET, ...patch });
  const buf = ctx.createBuffer(2, rate, rate);
  for (let c = 0; c < 2; c++) {
    const d = buf.getChannelData(c);
    for (let i = 0; i < d.length; i++) d[i] = Math.sin(i * 0.05 + c) * 0.3 + (Math.random() - 0.5) * 0.1;
  }
  const src = ctx.createBufferSource();
  src.buffer = buf;
  src.loop = true;
  src.connect(chain.input);
  src.start();
  const t0 = performance.now();
  await ctx.startRendering();
  return performance.now() - t0;
}

const video = document.getElementById('video') as HTMLVideoElement;

async function loadVideo(url: string, crossOrigin: string | null = null): Promise<void> {
  if (crossOrigin === null) video.removeAttribute('crossorigin');
  else video.crossOrigin = crossOrigin;
  video.src = url;
  await new Promise<void>((res, rej) => {
    video.onloadeddata = () => res();
    video.onerror = () => rej(new Error(`video error ${video.error?.code}`));
  });
  video.currentTime = 0.5;
  await new Promise((r) => (video.onseeked = r));
}

/** The colour at the centre of the current frame through each way of drawing it. */
function paint(patch: Partial<PictureSettings>, gl: boolean) {
  const s = { ...PLAIN, ...patch };
  const c = document.createElement('canvas');
  c.width = 64;
  c.height = 36;
  const p = new FilterPainter(c, gl);
  p.draw(video, filterSteps(s));
  return { rgb: p.pixel(32, 18), how: p.how, css: filterCss(filterSteps(s)) };
}

/** The frame's colour drawn plainly, and through the 2D canvas filter when the engine has one. */
function reference(patch: Partial<PictureSettings>) {
  const c = document.createElement('canvas');
  c.width = 64;
  c.height = 36;
  const ctx = c.getContext('2d', { willReadFrequently: true })!;
  ctx.drawImage(video, 0, 0, 64, 36);
  const plain = Array.from(ctx.getImageData(32, 18, 1, 1).data.slice(0, 3));
  const s = { ...PLAIN, ...patch };
  const want = applyColour([plain[0]! / 255, plain[1]! / 255, plain[2]! / 255], colourSteps(filterSteps(s))).map((x) =>
    Math.round(x * 255),
  );
  let canvasFilter: number[] | null = null;
  if ('filter' in ctx) {
    ctx.filter = filterCss(filterSteps(s));
    ctx.drawImage(video, 0, 0, 64, 36);
    canvasFilter = Array.from(ctx.getImageData(32, 18, 1, 1).data.slice(0, 3));
  }
  return { plain, want, canvasFilter };
}

let up: GpuUpscaler | null = null;
const fails: string[] = [];

(window as unknown as Record<string, unknown>).__fx = {
  render,
  renderSpeed,
  loadVideo,
  paint,
  reference,
  setFilterCss(patch: Partial<PictureSettings>) {
    video.style.filter = filterCss(filterSteps({ ...PLAIN, ...patch }));
  },
  upscaler(on: boolean) {
    up ??= new GpuUpscaler(() => video);
    up.onFail = (r) => fails.push(r);
    return up.set(on);
  },
  upState() {
    return {
      active: up?.active ?? false,
      frames: up?.frames ?? 0,
      w: up?.canvas.width ?? 0,
      h: up?.canvas.height ?? 0,
      fails: [...fails],
      inDom: !!up?.canvas.isConnected,
    };
  },
  /** The upscaled canvas's colour at a point (read back through a 2D copy). */
  upPixel(x: number, y: number) {
    const c = document.createElement('canvas');
    c.width = up!.canvas.width;
    c.height = up!.canvas.height;
    const ctx = c.getContext('2d')!;
    up!.sync();
    up!.frame();
    ctx.drawImage(up!.canvas, 0, 0);
    return Array.from(ctx.getImageData(x, y, 1, 1).data.slice(0, 3));
  },
  /** Milliseconds per upscaled frame (to 1920 x 1080), and per plain drawImage of the same frame at that size. */
  benchUpscale(n: number) {
    const stage = document.getElementById('stage')!;
    stage.style.width = '1920px';
    stage.style.height = '1080px';
    up ??= new GpuUpscaler(() => video);
    up.set(true);
    const gl = up.canvas.getContext('webgl')!;
    const px = new Uint8Array(4);
    const time = (fn: () => void) => {
      fn();
      const t0 = performance.now();
      for (let i = 0; i < n; i++) fn();
      return (performance.now() - t0) / n;
    };
    const upMs = time(() => {
      up!.sync();
      up!.frame();
      gl.readPixels(0, 0, 1, 1, gl.RGBA, gl.UNSIGNED_BYTE, px);
    });
    const size = [up.canvas.width, up.canvas.height];
    up.set(false);
    const c = document.createElement('canvas');
    c.width = 1920;
    c.height = 1080;
    const ctx = c.getContext('2d', { willReadFrequently: false })!;
    const drawMs = time(() => {
      ctx.drawImage(video, 0, 0, 1920, 1080);
      ctx.getImageData(0, 0, 1, 1);
    });
    return { upMs, drawMs, size };
  },
  /** Records `seconds` of the playing clip (drawn onto a canvas, its sound through an audio graph); answers the file in base64. */
  async record(url: string, seconds: number, way?: RecorderWay, size: [number, number] = [640, 360]) {
    // A fresh element each time: an element feeds one source node for its life.
    const video = document.createElement('video');
    video.playsInline = true;
    video.src = url;
    await new Promise((r) => (video.oncanplay = r));
    const ctx = new AudioContext();
    const src = ctx.createMediaElementSource(video);
    const tap = ctx.createGain();
    src.connect(tap);
    tap.connect(ctx.destination);
    const canvas = document.createElement('canvas');
    [canvas.width, canvas.height] = size;
    const g = canvas.getContext('2d')!;
    let drawing = true;
    const draw = () => {
      if (!drawing) return;
      if (canvas.width) g.drawImage(video, 0, 0, canvas.width, canvas.height);
      requestAnimationFrame(draw);
    };
    draw();
    await video.play();
    await ctx.resume();
    const chunks: Uint8Array[] = [];
    const rec = new Recorder({ canvas, fps: 25, audio: { ctx, node: tap } }, (b) => {
      chunks.push(b);
    });
    const used = await rec.start(way);
    const t0 = performance.now();
    await new Promise((r) => setTimeout(r, seconds * 1000));
    const elapsed = (performance.now() - t0) / 1000;
    let done;
    try {
      done = await rec.stop();
    } catch (e) {
      done = { error: (e as Error).name };
    }
    drawing = false;
    video.pause();
    video.removeAttribute('src');
    video.load();
    src.disconnect();
    await ctx.close();
    const all = new Uint8Array(chunks.reduce((a, c) => a + c.length, 0));
    let o = 0;
    for (const c of chunks) {
      all.set(c, o);
      o += c.length;
    }
    let bin = '';
    for (let i = 0; i < all.length; i += 0x8000) bin += String.fromCharCode(...all.subarray(i, i + 0x8000));
    return { used, done, elapsed, b64: btoa(bin) };
  },
  /** Makes a GIF of [a, b] of a clip; `stopAfter` presses the button again after that many ms. */
  async gif(url: string, a: number, b: number, stopAfter = 0) {
    const v = document.createElement('video');
    v.muted = true;
    v.playsInline = true;
    v.src = url;
    await new Promise((r) => (v.onloadeddata = r));
    const messages: string[] = [];
    let saved: { name: string; b64: string } | null = null;
    const maker = new GifMaker({
      video: () => v,
      item: () => ({ id: 'x', name: 'Clip: one.mp4' }),
      range: () => ({ a, b }),
      busy: () => false,
      now: () => v.currentTime,
      seek: (t) =>
        new Promise<void>((r) => {
          v.onseeked = () => r();
          v.currentTime = t;
        }),
      userRate: () => 1.5,
      message: (k) => messages.push(k),
      save: async (blob, name) => {
        const bytes = new Uint8Array(await blob.arrayBuffer());
        let bin = '';
        for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
        saved = { name, b64: btoa(bin) };
      },
      encoder: () => import('../../../src/app/gif/encoder'),
    });
    const run = maker.toggle();
    if (stopAfter) setTimeout(() => void maker.toggle(), stopAfter);
    await run;
    return { messages, saved, frames: maker.lastFrames, rate: v.playbackRate, paused: v.paused };
  },
  /** A screenshot of the loaded video with picture settings, rotation and mirror; answers the PNG and the colours it should hold. */
  async screenshot(patch: Partial<PictureSettings>, rotate: number, flip: boolean, canvasFilter: boolean) {
    const steps = filterSteps({ ...PLAIN, ...patch });
    let out: { name: string; b64: string } | null = null;
    const messages: string[] = [];
    await takeScreenshot(
      {
        video: () => video,
        item: () => ({ name: 'quad.mp4' }),
        filter: () => steps,
        rotate: () => rotate,
        flip: () => flip,
        now: () => 61,
        message: (k) => messages.push(k),
        save: async (blob, name) => {
          const bytes = new Uint8Array(await blob.arrayBuffer());
          let bin = '';
          for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
          out = { name, b64: btoa(bin) };
        },
      },
      canvasFilter,
    );
    // The plain colours of the two quadrants, and as the filter makes them.
    const c = document.createElement('canvas');
    c.width = video.videoWidth;
    c.height = video.videoHeight;
    const g = c.getContext('2d', { willReadFrequently: true })!;
    g.drawImage(video, 0, 0);
    const at = (x: number, y: number) => Array.from(g.getImageData(x, y, 1, 1).data.slice(0, 3));
    const want = (rgb: number[]) =>
      applyColour([rgb[0]! / 255, rgb[1]! / 255, rgb[2]! / 255], colourSteps(steps)).map((x) => Math.round(x * 255));
    const w = video.videoWidth;
    const h = video.videoHeight;
    return {
      out,
      messages,
      w,
      h,
      corner: want(at(Math.round(w * 0.75), Math.round(h * 0.25))),
      rest: want(at(Math.round(w * 0.25), Math.round(h * 0.75))),
    };
  },
  /** Records the A-B clip [a, b] of a clip with its sound; answers the saved file in base64 and the span played. */
  async clip(url: string, a: number, b: number, way?: RecorderWay) {
    const v = document.createElement('video');
    v.playsInline = true;
    v.src = url;
    await new Promise((r) => (v.onloadeddata = r));
    const ctx = new AudioContext();
    const src = ctx.createMediaElementSource(v);
    const tap = ctx.createGain();
    src.connect(tap);
    tap.connect(ctx.destination);
    const messages: string[] = [];
    const parts: Uint8Array[] = [];
    let savedName = '';
    const clip = new ClipRecorder({
      video: () => v,
      item: () => ({ id: 'c', name: 'clip.mp4' }),
      range: () => ({ a, b }),
      busy: () => false,
      now: () => v.currentTime,
      seek: (t) =>
        new Promise<void>((r) => {
          v.onseeked = () => r();
          v.currentTime = t;
        }),
      userRate: () => 1.25,
      audio: () => ({ ctx, node: tap }),
      recorder: (s, cb) => new Recorder(s, cb),
      sink: (name) => ({
        write: async (bytes: Uint8Array) => void parts.push(bytes),
        finish: async () => (savedName = name),
        abort: async () => {},
      }),
      message: (k) => messages.push(k),
      lit: () => {},
    });
    if (way) {
      // Force a way (the recorder factory is the host's).
      const orig = Recorder.prototype.start;
      Recorder.prototype.start = function (this: Recorder) {
        return orig.call(this, way);
      };
      try {
        await clip.toggle();
      } finally {
        Recorder.prototype.start = orig;
      }
    } else {
      await clip.toggle();
    }
    await ctx.close();
    const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let o = 0;
    for (const p of parts) {
      all.set(p, o);
      o += p.length;
    }
    let bin = '';
    for (let i = 0; i < all.length; i += 0x8000) bin += String.fromCharCode(...all.subarray(i, i + 0x8000));
    return { messages, savedName, span: clip.lastSpan, rate: v.playbackRate, b64: btoa(bin) };
  },
  /** Extracts the sound of [a, b] of a clip; answers the saved file in base64, its name and the span played. */
  async audio(url: string, a: number, b: number, way?: RecorderWay) {
    const v = document.createElement('video');
    v.playsInline = true;
    v.src = url;
    await new Promise((r) => (v.onloadeddata = r));
    const ctx = new AudioContext();
    const src = ctx.createMediaElementSource(v);
    const tap = ctx.createGain();
    src.connect(tap);
    tap.connect(ctx.destination);
    const messages: string[] = [];
    const parts: Uint8Array[] = [];
    let savedName = '';
    let lit = 0;
    const ex = new AudioExtractor({
      video: () => v,
      item: () => ({ id: 'c', name: 'Song.mp4' }),
      range: () => ({ a, b }),
      busy: () => false,
      now: () => v.currentTime,
      seek: (t) =>
        new Promise<void>((r) => {
          v.onseeked = () => r();
          v.currentTime = t;
        }),
      audio: () => ({ ctx, node: tap }),
      recorder: (s, cb) => new Recorder(s, cb),
      sink: (name) => ({
        write: async (bytes: Uint8Array) => void parts.push(bytes),
        finish: async () => (savedName = name),
        abort: async () => {},
      }),
      message: (k) => messages.push(k),
      lit: (on) => void (lit += on ? 1 : 0),
    });
    const orig = Recorder.prototype.start;
    if (way)
      Recorder.prototype.start = function (this: Recorder) {
        return orig.call(this, way);
      };
    try {
      await ex.toggle();
    } finally {
      Recorder.prototype.start = orig;
    }
    await ctx.close();
    const all = new Uint8Array(parts.reduce((n, p) => n + p.length, 0));
    let o = 0;
    for (const p of parts) {
      all.set(p, o);
      o += p.length;
    }
    let bin = '';
    for (let i = 0; i < all.length; i += 0x8000) bin += String.fromCharCode(...all.subarray(i, i + 0x8000));
    return { messages, savedName, span: ex.lastSpan, lit, b64: btoa(bin) };
  },
  loseContext() {
    const gl = up!.canvas.getContext('webgl');
    gl?.getExtension('WEBGL_lose_context')?.loseContext();
  },
  noWebGl() {
    const orig = HTMLCanvasElement.prototype.getContext;
    HTMLCanvasElement.prototype.getContext = function (this: HTMLCanvasElement, type: string, ...rest: unknown[]) {
      if (type === 'webgl' || type === 'webgl2') return null;
      return (orig as (...a: unknown[]) => unknown).call(this, type, ...rest);
    } as typeof orig;
  },
  graphNodes() {
    // Builds every effect once on a live-less context to see that construction succeeds.
    const ctx = new OfflineAudioContext(6, 4800, 48000);
    const out: string[] = [];
    for (const patch of [
      { fxVoice: 2 },
      { fxSpatial: 'virtual' },
      { fxSpatial: 'cinema' },
      { fxSpatial: 'dialog' },
      { fxKaraoke: true, fxWiden: true },
      { fxEcho: true, fxReverb: 'cathedral', fxNormalize: true, fx8d: true },
      { fxBalance: -0.5 },
    ] as Partial<SoundSettings>[]) {
      const g = new AudioFxGraph(ctx, { every: () => () => {} });
      const src = ctx.createGain();
      g.build(src, { ...QUIET, ...patch });
      g.dispose();
      out.push(JSON.stringify(patch));
    }
    return out;
  },
};
document.documentElement.dataset.ready = '1';
