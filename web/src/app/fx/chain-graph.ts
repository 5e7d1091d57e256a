// The fixed part of the sound chain: input gain (boost), equaliser, night
// compressor, mono merger, the effects graph, lip-sync delay, boost limiter
// and the analyser, wired in that order. Built on any BaseAudioContext: the
// page's AudioChain feeds it from the media element, tests from buffers.
import { EQ_BANDS, EQ_Q, outputChannels, type SoundSettings } from './audio-model';
import { AudioFxGraph, pageTicker, type Ticker } from './graph';

export class ChainGraph {
  readonly input: GainNode;
  readonly analyser: AnalyserNode;
  readonly mono: ChannelMergerNode;
  readonly night: DynamicsCompressorNode;
  readonly bands: BiquadFilterNode[];
  readonly delay: DelayNode;
  readonly limiter: DynamicsCompressorNode;
  /**
   * The processed sound, after the analyser: it feeds the output, and other
   * features (the recorder) connect from it. Rewiring never disconnects it.
   */
  readonly tap: GainNode;
  fx: AudioFxGraph | null = null;

  constructor(
    readonly ctx: BaseAudioContext,
    dest: AudioNode = ctx.destination,
    private readonly ticker: Ticker = pageTicker,
  ) {
    this.input = ctx.createGain();
    this.tap = ctx.createGain();
    this.tap.connect(dest);
    this.analyser = ctx.createAnalyser();
    this.analyser.fftSize = 256;
    this.mono = ctx.createChannelMerger(1);
    this.night = ctx.createDynamicsCompressor();
    this.night.threshold.value = -30;
    this.night.knee.value = 24;
    this.night.ratio.value = 6;
    this.night.attack.value = 0.005;
    this.night.release.value = 0.25;
    this.bands = EQ_BANDS.map((f, i) => {
      const b = ctx.createBiquadFilter();
      b.type = i === 0 ? 'lowshelf' : i === EQ_BANDS.length - 1 ? 'highshelf' : 'peaking';
      b.frequency.value = f;
      b.Q.value = EQ_Q;
      return b;
    });
    this.delay = ctx.createDelay(1.2);
    this.limiter = ctx.createDynamicsCompressor();
    this.limiter.threshold.value = -1;
    this.limiter.knee.value = 0;
    this.limiter.ratio.value = 20;
    this.limiter.attack.value = 0.002;
    this.limiter.release.value = 0.1;
  }

  /** Follows the boost setting (also while the rest of the chain is idle). */
  setBoost(boost: number): void {
    this.input.gain.value = Math.min(3, Math.max(1, Number.isFinite(boost) ? boost : 1));
  }

  /** Lowers the sound to 0.22 of `boost` while a dubbed line is read (quickly), and back (gently). */
  duck(on: boolean, boost: number): void {
    const b = Math.min(3, Math.max(1, Number.isFinite(boost) ? boost : 1));
    const g = this.input.gain;
    g.cancelScheduledValues(this.ctx.currentTime);
    g.setTargetAtTime(on ? b * 0.22 : b, this.ctx.currentTime, on ? 0.06 : 0.25);
  }

  /** Disconnects everything, then wires the chain for `s`. */
  rewire(s: SoundSettings): void {
    const all: AudioNode[] = [this.input, this.analyser, this.mono, this.night, ...this.bands, this.delay, this.limiter];
    for (const n of all) {
      try {
        n.disconnect();
      } catch {
        /* not connected */
      }
    }
    this.fx?.dispose();
    this.fx = null;
    this.setBoost(s.boost);
    let cur: AudioNode = this.input;
    if (s.eqOn) {
      this.bands.forEach((b, i) => {
        const g = s.eq[i];
        b.gain.value = typeof g === 'number' && Number.isFinite(g) ? Math.max(-12, Math.min(12, g)) : 0;
        cur.connect(b);
        cur = b;
      });
    }
    if (s.night) {
      cur.connect(this.night);
      cur = this.night;
    }
    if (s.mono) {
      cur.connect(this.mono);
      cur = this.mono;
    }
    this.fx = new AudioFxGraph(this.ctx, this.ticker);
    cur = this.fx.build(cur, s);
    if (s.audioDelay > 0) {
      this.delay.delayTime.value = Math.min(1, s.audioDelay / 1000);
      cur.connect(this.delay);
      cur = this.delay;
    }
    if (s.boost > 1) {
      cur.connect(this.limiter);
      cur = this.limiter;
    }
    cur.connect(this.analyser);
    this.analyser.connect(this.tap);
    const d = this.ctx.destination;
    try {
      d.channelCount = outputChannels(d.maxChannelCount, s);
    } catch {
      /* the device refused; it keeps its count */
    }
  }

  dispose(): void {
    this.fx?.dispose();
    this.fx = null;
    for (const n of [this.tap, this.input, this.analyser, this.mono, this.night, ...this.bands, this.delay, this.limiter]) {
      try {
        n.disconnect();
      } catch {
        /* not connected */
      }
    }
  }
}
