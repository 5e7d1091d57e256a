// The effects graph: voice focus, spatial modes, karaoke, widening, echo,
// reverb, loudness levelling and rotating "8D" sound, built in that order
// between an input node and the node it answers. It is built on any
// BaseAudioContext, so an offline context renders it exactly as the page's
// live one does.
import {
  REVERB_PRESETS,
  impulseResponse,
  reverbSeed,
  speakerPosition,
  voiceDuckGain,
  type ReverbName,
  type SoundSettings,
} from './audio-model';

/** What drives the voice-focus measurement (every 50 ms on a page; tests step it themselves). */
export interface Ticker {
  every(ms: number, fn: () => void): () => void;
}

export const pageTicker: Ticker = {
  every(ms, fn) {
    const id = setInterval(fn, ms);
    return () => clearInterval(id);
  },
};

export type FxSettings = Pick<
  SoundSettings,
  'fxVoice' | 'fxSpatial' | 'fxReverb' | 'fxNormalize' | 'fxEcho' | 'fxKaraoke' | 'fx8d' | 'fxWiden' | 'fxBalance'
>;

/** Impulse responses per preset and sample rate; computed once. */
const irCache = new Map<string, [Float32Array, Float32Array]>();

export function presetImpulse(ctx: BaseAudioContext, name: ReverbName): AudioBuffer {
  const key = `${name}@${ctx.sampleRate}`;
  let ir = irCache.get(key);
  if (!ir) {
    const p = REVERB_PRESETS[name];
    ir = impulseResponse(ctx.sampleRate, p.seconds, p.decay, reverbSeed(name));
    irCache.set(key, ir);
  }
  const buf = ctx.createBuffer(2, ir[0].length, ctx.sampleRate);
  buf.copyToChannel(ir[0] as Float32Array<ArrayBuffer>, 0);
  buf.copyToChannel(ir[1] as Float32Array<ArrayBuffer>, 1);
  return buf;
}

function rms(a: AnalyserNode, buf: Float32Array<ArrayBuffer>): number {
  a.getFloatTimeDomainData(buf);
  let s = 0;
  for (let i = 0; i < buf.length; i++) s += buf[i]! * buf[i]!;
  return Math.sqrt(s / buf.length);
}

export class AudioFxGraph {
  private nodes: AudioNode[] = [];
  private osc: OscillatorNode | null = null;
  private stopTicker: (() => void) | null = null;
  /** Voice focus: the two background gains, the analysers and the last target. */
  private duck: {
    bg: GainNode[];
    voice: AnalyserNode;
    back: AnalyserNode;
    level: number;
    last: number;
    buf: Float32Array<ArrayBuffer>;
  } | null = null;

  constructor(
    private readonly ctx: BaseAudioContext,
    private readonly ticker: Ticker = pageTicker,
  ) {}

  /** The background gain voice focus aims at now (1 without voice focus). */
  get duckTarget(): number {
    return this.duck?.last ?? 1;
  }

  private add<T extends AudioNode>(n: T): T {
    this.nodes.push(n);
    return n;
  }

  private gain(v: number, channels?: number, interpretation: ChannelInterpretation = 'speakers'): GainNode {
    const g = this.add(this.ctx.createGain());
    g.gain.value = v;
    if (channels) {
      g.channelCount = channels;
      g.channelCountMode = 'explicit';
      g.channelInterpretation = interpretation;
    }
    return g;
  }

  private biquad(type: BiquadFilterType, freq: number, q?: number, gain?: number): BiquadFilterNode {
    const f = this.add(this.ctx.createBiquadFilter());
    f.type = type;
    f.frequency.value = freq;
    if (q !== undefined) f.Q.value = q;
    if (gain !== undefined) f.gain.value = gain;
    return f;
  }

  private compressor(threshold: number, knee: number, ratio: number, attack: number, release: number): DynamicsCompressorNode {
    const c = this.add(this.ctx.createDynamicsCompressor());
    c.threshold.value = threshold;
    c.knee.value = knee;
    c.ratio.value = ratio;
    c.attack.value = attack;
    c.release.value = release;
    return c;
  }

  private delay(seconds: number, max: number): DelayNode {
    const d = this.add(this.ctx.createDelay(max));
    d.delayTime.value = seconds;
    return d;
  }

  private limiter(): DynamicsCompressorNode {
    return this.compressor(-2, 0, 20, 0.002, 0.12);
  }

  /** Splits a node into its channels (discrete). */
  private split(from: AudioNode, n: number): ChannelSplitterNode {
    const s = this.add(this.ctx.createChannelSplitter(n));
    from.connect(s);
    return s;
  }

  /** Builds the graph after `input`; answers its last node. */
  build(input: AudioNode, s: FxSettings): AudioNode {
    let cur: AudioNode = input;
    const voice = Math.min(3, Math.max(0, Math.round(s.fxVoice) || 0));
    if (voice > 0) cur = this.voiceGraph(cur, voice);
    else if (s.fxSpatial !== 'off') cur = this.spatialGraph(cur, s.fxSpatial);
    else if (s.fxKaraoke || s.fxWiden) {
      const st = this.gain(1, 2);
      cur.connect(st);
      cur = st;
    }
    if (s.fxKaraoke) {
      const sp = this.split(cur, 2);
      const sum = this.gain(0.9);
      const inv = this.gain(-1);
      sp.connect(sum, 0);
      sp.connect(inv, 1);
      inv.connect(sum);
      cur = sum;
    }
    if (s.fxWiden) {
      // A mono signal (after karaoke) is spread to both sides first.
      const st = this.gain(1, 2);
      cur.connect(st);
      const sp = this.split(st, 2);
      const d = this.delay(0.012, 0.05);
      const m = this.add(this.ctx.createChannelMerger(2));
      sp.connect(m, 0, 0);
      sp.connect(d, 1);
      d.connect(m, 0, 1);
      cur = m;
    }
    if (s.fxEcho) {
      const dry = this.gain(1);
      const d = this.delay(0.32, 2);
      const fb = this.gain(0.38);
      const out = this.gain(0.4);
      const sum = this.gain(1);
      cur.connect(dry);
      cur.connect(d);
      d.connect(fb);
      fb.connect(d);
      d.connect(out);
      dry.connect(sum);
      out.connect(sum);
      cur = sum;
    }
    if (s.fxReverb !== 'off' && s.fxReverb in REVERB_PRESETS) {
      const p = REVERB_PRESETS[s.fxReverb];
      const dry = this.gain(1 - p.wet * 0.5);
      const conv = this.add(this.ctx.createConvolver());
      conv.buffer = presetImpulse(this.ctx, s.fxReverb);
      const wet = this.gain(p.wet);
      const sum = this.gain(1);
      cur.connect(dry);
      cur.connect(conv);
      conv.connect(wet);
      dry.connect(sum);
      wet.connect(sum);
      cur = sum;
    }
    if (s.fxNormalize) {
      const c = this.compressor(-30, 20, 6, 0.01, 0.3);
      const makeup = this.gain(1.6);
      cur.connect(c);
      c.connect(makeup);
      cur = makeup;
    }
    if (s.fx8d || Math.abs(s.fxBalance) > 0.01) {
      const p = this.add(this.ctx.createStereoPanner());
      cur.connect(p);
      if (s.fx8d) {
        p.pan.value = 0;
        const osc = this.ctx.createOscillator();
        osc.frequency.value = 0.12;
        const depth = this.gain(0.9);
        osc.connect(depth);
        depth.connect(p.pan);
        osc.start();
        this.osc = osc;
      } else {
        p.pan.value = Math.min(1, Math.max(-1, s.fxBalance));
      }
      cur = p;
    }
    return cur;
  }

  /** mid = 0.5 (L + R) + 0.5 C and the stereo splitter of the downmix; answers [mid, splitter of L/R]. */
  private midOf(input: AudioNode, sideGain: number): { mid: GainNode; side: GainNode; lr: ChannelSplitterNode } {
    const st = this.gain(1, 2);
    input.connect(st);
    const lr = this.split(st, 2);
    const six = this.split(input, 6);
    const mid = this.gain(1, 1);
    const side = this.gain(1, 1);
    const l = this.gain(0.5);
    const r = this.gain(0.5);
    const c = this.gain(0.5);
    lr.connect(l, 0);
    lr.connect(r, 1);
    six.connect(c, 2);
    l.connect(mid);
    r.connect(mid);
    c.connect(mid);
    const ls = this.gain(sideGain);
    const rs = this.gain(-sideGain);
    lr.connect(ls, 0);
    lr.connect(rs, 1);
    ls.connect(side);
    rs.connect(side);
    return { mid, side, lr };
  }

  private voiceGraph(input: AudioNode, level: number): AudioNode {
    const { mid, side } = this.midOf(input, 0.5);
    const hp = this.biquad('highpass', 250, 0.707);
    const lp = this.biquad('lowpass', 4000, 0.707);
    const comp = this.compressor(-28, 12, 3.5, 0.005, 0.18);
    const peak = this.biquad('peaking', 2800, 1, 2 + level);
    const voice = this.gain(1.1 + 0.15 * level);
    mid.connect(hp);
    hp.connect(lp);
    lp.connect(comp);
    comp.connect(peak);
    peak.connect(voice);
    const lowMid = this.biquad('lowpass', 250);
    const highMid = this.biquad('highpass', 4000);
    mid.connect(lowMid);
    mid.connect(highMid);
    const bgMid = this.gain(1);
    const bgSide = this.gain(1);
    lowMid.connect(bgMid);
    highMid.connect(bgMid);
    side.connect(bgSide);
    const m = this.add(this.ctx.createChannelMerger(2));
    const invSide = this.gain(-1);
    voice.connect(m, 0, 0);
    voice.connect(m, 0, 1);
    bgMid.connect(m, 0, 0);
    bgMid.connect(m, 0, 1);
    bgSide.connect(m, 0, 0);
    bgSide.connect(invSide);
    invSide.connect(m, 0, 1);
    const out = this.gain(0.8);
    m.connect(out);
    const lim = this.limiter();
    out.connect(lim);
    // Measurement: the voice band against everything else.
    const va = this.add(this.ctx.createAnalyser());
    va.fftSize = 1024;
    voice.connect(va);
    const backSum = this.gain(1, 1);
    lowMid.connect(backSum);
    highMid.connect(backSum);
    side.connect(backSum);
    const ba = this.add(this.ctx.createAnalyser());
    ba.fftSize = 1024;
    backSum.connect(ba);
    this.duck = { bg: [bgMid, bgSide], voice: va, back: ba, level, last: 1, buf: new Float32Array(1024) };
    this.stopTicker = this.ticker.every(50, () => this.tick());
    return lim;
  }

  /** One voice-focus step: measure, then move both background gains towards the new target. */
  tick(): void {
    const d = this.duck;
    if (!d) return;
    const g = voiceDuckGain(rms(d.voice, d.buf), rms(d.back, d.buf), d.level);
    const tc = g < d.last ? 0.08 : 0.45;
    for (const n of d.bg) {
      n.gain.cancelScheduledValues(this.ctx.currentTime);
      n.gain.setTargetAtTime(g, this.ctx.currentTime, tc);
    }
    d.last = g;
  }

  private spatialGraph(input: AudioNode, mode: 'virtual' | 'cinema' | 'dialog'): AudioNode {
    const out = this.gain(1);
    const lim = this.limiter();
    out.connect(lim);
    if (mode === 'dialog') {
      const { mid, side } = this.midOf(input, 0.2);
      const m = this.add(this.ctx.createChannelMerger(2));
      const inv = this.gain(-1);
      mid.connect(m, 0, 0);
      mid.connect(m, 0, 1);
      side.connect(m, 0, 0);
      side.connect(inv);
      inv.connect(m, 0, 1);
      const peak = this.biquad('peaking', 2500, 0.9, 4);
      const shelf = this.biquad('lowshelf', 150, undefined, -4);
      m.connect(peak);
      peak.connect(shelf);
      shelf.connect(out);
      out.gain.value = 0.7;
      return lim;
    }
    // Six channels: FL FR C LFE SL SR (a stereo input fills the first two).
    const ch = this.split(input, 6);
    const tap = (i: number, g: number): GainNode => {
      const n = this.gain(g);
      ch.connect(n, i);
      return n;
    };
    const phantom = this.gain(0.35);
    tap(0, 1).connect(phantom);
    tap(1, 1).connect(phantom);
    const sideSum = this.gain(0.32);
    tap(0, 1).connect(sideSum);
    tap(1, -1).connect(sideSum);
    const side = this.delay(0.018, 0.1);
    sideSum.connect(side);
    const inverse = this.gain(-1);
    side.connect(inverse);
    if (mode === 'virtual') {
      const speaker = (deg: number, g: number, ...from: AudioNode[]): void => {
        const sum = this.gain(g);
        for (const f of from) f.connect(sum);
        const p = this.add(this.ctx.createPanner());
        p.panningModel = 'HRTF';
        p.distanceModel = 'inverse';
        p.refDistance = 1;
        p.rolloffFactor = 0;
        const [x, y, z] = speakerPosition(deg);
        if (p.positionX) {
          p.positionX.value = x;
          p.positionY.value = y;
          p.positionZ.value = z;
        } else {
          (p as unknown as { setPosition(x: number, y: number, z: number): void }).setPosition(x, y, z);
        }
        sum.connect(p);
        p.connect(out);
      };
      speaker(-30, 0.9, tap(0, 1));
      speaker(30, 0.9, tap(1, 1));
      speaker(0, 0.8, tap(2, 1), phantom);
      speaker(-110, 0.8, tap(4, 1), side);
      speaker(110, 0.8, tap(5, 1), inverse);
      const lfe = this.biquad('lowpass', 120);
      tap(3, 1).connect(lfe);
      const lfeGain = this.gain(0.7);
      lfe.connect(lfeGain);
      lfeGain.connect(out);
      out.gain.value = 0.55;
      return lim;
    }
    // cinema: a left and a right bus.
    const left = this.gain(1, 1);
    const right = this.gain(1, 1);
    tap(0, 1).connect(left);
    tap(1, 1).connect(right);
    const centre = this.gain(0.7);
    tap(2, 1).connect(centre);
    phantom.connect(centre);
    centre.connect(left);
    centre.connect(right);
    const sl = this.gain(0.75);
    tap(4, 1).connect(sl);
    side.connect(sl);
    const slDelay = this.delay(0.012, 0.1);
    sl.connect(slDelay);
    slDelay.connect(left);
    const sr = this.gain(0.75);
    tap(5, 1).connect(sr);
    inverse.connect(sr);
    const srDelay = this.delay(0.016, 0.1);
    sr.connect(srDelay);
    srDelay.connect(right);
    const lfe = tap(3, 0.6);
    lfe.connect(left);
    lfe.connect(right);
    const m = this.add(this.ctx.createChannelMerger(2));
    left.connect(m, 0, 0);
    right.connect(m, 0, 1);
    const shelf = this.biquad('lowshelf', 90, undefined, 4);
    m.connect(shelf);
    shelf.connect(out);
    const conv = this.add(this.ctx.createConvolver());
    conv.buffer = presetImpulse(this.ctx, 'hall');
    const wet = this.gain(0.12);
    shelf.connect(conv);
    conv.connect(wet);
    wet.connect(out);
    out.gain.value = 0.45;
    return lim;
  }

  /** Disconnects every node it made, stops the oscillator and the voice-focus timer. */
  dispose(): void {
    this.stopTicker?.();
    this.stopTicker = null;
    this.duck = null;
    if (this.osc) {
      try {
        this.osc.stop();
      } catch {
        /* not started */
      }
      this.osc.disconnect();
      this.osc = null;
    }
    for (const n of this.nodes) {
      try {
        n.disconnect();
      } catch {
        /* already apart */
      }
    }
    this.nodes = [];
  }
}
