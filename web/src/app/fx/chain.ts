// The page's sound chain over the media element. A media element can feed
// one source node only, so this is the only place that makes one: features
// that want the processed sound (the recorder) take `audioTap()`.
import { audioChainAllowed, effectsNeeded, type SoundSettings } from './audio-model';
import { ChainGraph } from './chain-graph';

export interface ChainHost {
  video(): HTMLVideoElement | null;
  item(): { kind: string; url?: string } | null;
  audioOnly(): boolean;
  settings(): SoundSettings;
  /** Effects are wanted for a link whose sound may not be processed. */
  unavailable(): void;
  /** The chain was built or replaced (the visualiser follows it). */
  changed?(): void;
}

const NEUTRAL: Omit<SoundSettings, 'boost'> = {
  audioDelay: 0,
  mono: false,
  night: false,
  eqOn: false,
  eq: [],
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

export class AudioChain {
  ctx: AudioContext | null = null;
  graph: ChainGraph | null = null;
  private source: MediaElementAudioSourceNode | null = null;
  private element: HTMLVideoElement | null = null;
  private warnedFor: unknown = null;
  private resume = (): void => void this.ctx?.resume().catch(() => {});

  constructor(private readonly host: ChainHost) {}

  /** The analyser at the end of the chain (null without a chain). */
  get analyser(): AnalyserNode | null {
    return this.graph?.analyser ?? null;
  }

  /** Whether a source is attached to the current element. */
  get attached(): boolean {
    return !!this.source && this.element === this.host.video();
  }

  private allowed(v: HTMLVideoElement): boolean {
    let origin = 'null';
    try {
      origin = location.origin;
    } catch {
      /* no location */
    }
    return audioChainAllowed(this.host.item(), origin, v.crossOrigin);
  }

  /** Builds the chain when needed (or `force`d) and allowed; answers whether it exists. */
  ensure(force = false): boolean {
    const v = this.host.video();
    if (!v) return false;
    if (this.source && this.element === v) return true;
    if (this.source && this.element !== v) this.dropContext();
    const s = this.host.settings();
    if (!force && !effectsNeeded(s, this.host.audioOnly())) return false;
    if (!this.allowed(v)) {
      const item = this.host.item();
      if (!force && this.warnedFor !== item) {
        this.warnedFor = item;
        this.host.unavailable();
      }
      return false;
    }
    try {
      const Ctx = window.AudioContext ?? (window as unknown as { webkitAudioContext?: typeof AudioContext }).webkitAudioContext;
      if (!Ctx) return false;
      const ctx = new Ctx();
      const source = ctx.createMediaElementSource(v);
      const graph = new ChainGraph(ctx);
      source.connect(graph.input);
      this.ctx = ctx;
      this.source = source;
      this.graph = graph;
      this.element = v;
      v.addEventListener('play', this.resume);
      if (!v.paused) this.resume();
    } catch (e) {
      // The sound stays unprocessed.
      console.error('sound chain', e);
      this.dropContext();
      return false;
    }
    this.host.changed?.();
    return true;
  }

  /** Reconnects the chain for the current settings. */
  rewire(): void {
    const g = this.graph;
    if (!g) return;
    const s = this.host.settings();
    try {
      if (effectsNeeded(s, this.host.audioOnly())) g.rewire(s);
      else g.rewire({ ...NEUTRAL, boost: s.boost });
    } catch (e) {
      console.error('sound chain rewire', e);
    }
  }

  /** Builds when needed, sets the boost gain and rewires. */
  apply(): void {
    this.ensure();
    this.graph?.setBoost(this.host.settings().boost);
    this.rewire();
    this.host.changed?.();
  }

  /** The processed sound for other features: the chain's context and its tap (the chain is built if it may be). */
  tap(): { ctx: AudioContext; node: AudioNode } | null {
    if (!this.ensure(true)) return null;
    this.rewire();
    return this.ctx && this.graph ? { ctx: this.ctx, node: this.graph.tap } : null;
  }

  /** Drops the graph and the context (the element that fed it has been replaced by a clone). */
  teardown(): void {
    this.dropContext();
    this.warnedFor = null;
    this.host.changed?.();
  }

  private dropContext(): void {
    this.graph?.dispose();
    this.graph = null;
    try {
      this.source?.disconnect();
    } catch {
      /* apart */
    }
    this.source = null;
    this.element?.removeEventListener('play', this.resume);
    this.element = null;
    const ctx = this.ctx;
    this.ctx = null;
    void ctx?.close().catch(() => {});
  }
}
