// The playback road: from a playlist item to the playing video element, up
// the ladder of delivery modes when it fails, and to the error card when
// every road failed. One page thread: the load counter and the seek counter
// drop every answer that arrives after a newer request started.
import { FALLBACK_PROBE, native, errorText, type GrabStream, type MediaProbe, type ScanHit, type StreamOpts } from '../bridge/native';
import { build, type Build } from '../core/platform';
import { store } from '../core/store';
import { loadSettings } from '../core/settings';
import { VERSION } from '../core/keys';
import { CONFIG } from '../config';
import { t, currentLang } from '../i18n/i18n';
import { toast, clearToasts } from '../ui/toast';
import { osd } from '../ui/osd';
import type { PlayItem } from '../play/item';
import { nextIndex as orderNext, pushHistory, type PlaylistState } from '../play/order';
import { engineLabelKey, isMode, isStreaming, type StreamMode } from './modes';
import { desktopLink } from '../core/desktop-link';
import { extensionOf, linkContainer, prefersEngine, type ProbeSummary } from './mime';
import { kindKey, learnedRung, readCrowd, recordRung, startRung } from './learner';
import { grabHeightCap, maxResClass, pictureClass, readCaps } from './caps';
import { cardContent, diagnose, isDrmError, isInstallError, reportMailto, reportText, type CardKind } from './diagnosis';
import {
  clampSeek,
  earlyEndStep,
  endedEarly,
  expectsPicture,
  mayskipGrab,
  planLadder,
  planSeek,
  skipLimitReached,
  type LadderState,
} from './ladder';
import { attachHls, loadHls, HLS_TYPE, type HlsHandle } from './hls';
import {
  addCardLine,
  clearTitleLine,
  hideErrorCard,
  hidePlayRefused,
  playerRoot,
  setDocumentTitle,
  setPlayState,
  setTitleLine,
  showErrorCard,
  showPlayRefused,
  swapVideoElement,
  videoElement,
  type PlayState,
} from './view';

/** The in-page decoder as the road uses it (its own module provides it). */
export interface EngineSessionLike {
  stream: MediaStream;
  info: { duration: number; width?: number; height?: number; vcodec?: string; acodec?: string; hw?: boolean; variant?: string };
  currentTime(): number;
  seek(t: number): Promise<void>;
  play(): void;
  pause(): void;
  setRate?(r: number): void;
  /** Draws pictures no taller than this (null: their own size); reading ahead favours very large pictures. */
  setMaxHeight?(h: number | null): void;
  setBoost?(on: boolean): void;
  /** Pictures shown, skipped and dropped (total = all three). */
  quality?(): { total: number; dropped: number };
  destroy(): void;
}

export interface EngineApi {
  available(): boolean;
  probe?(file: File): Promise<ProbeSummary>;
  open(file: File, audioTrack: number, cb: { onEnded(): void; onError(e: unknown): void }): Promise<EngineSessionLike>;
}

/** What other features of the player plug into the road. Every hook is optional. */
export interface PlaybackHooks {
  /** Before the reset: save the previous item's resume point, stop its analyses. */
  leaving?(prev: PlayItem | null, next: PlayItem): void;
  /** The item is set up: notes, per-file settings, speed, audio and subtitle menus, watch statistics. */
  started?(item: PlayItem): void;
  /** The audio track a path item starts with (its remembered choice), or null for the file's default. */
  audioTrack?(item: PlayItem): number | null;
  /** Record the item in the recently played list (links once their first data arrived). */
  recordRecent?(item: PlayItem): void;
  /** Load the item's subtitles (called once the source is set). */
  subtitles?(item: PlayItem): void;
  /** Diagnostics event (sent only when diagnostics are on). */
  diag?(event: Record<string, unknown>): void;
  /** The compatibility query: success rate in percent for a format key, or null. */
  compat?(key: string): Promise<number | null>;
  /** A running cast takes the item instead of the element. */
  castActive?(): boolean;
  castTake?(item: PlayItem, start: number): void;
  /** An audio graph is attached to the element. */
  graphAttached?(): boolean;
  /** The element was replaced. */
  videoSwapped?(v: HTMLVideoElement): void;
  /** A downloader auto-play run is on. */
  autoPlayRun?(): boolean;
  /** Downloader: its message for a failure, install, canonical link, resume point, play-quality preference. */
  grabMessage?(err: string): string;
  installGrab?(): Promise<void>;
  /** Runs a downloader query so that a broken downloader is mended once (the online-video feature). */
  grabRepair?<T>(call: () => Promise<T>): Promise<T>;
  engineManual?(): void;
  canonicalLink?(link: string): string;
  resumePoint?(item: PlayItem): number;
  grabHeightPref?(): number | null;
  /** The error card's "Open another file", "Home" and the "Open files" action. */
  openFiles?(): void;
  home?(): void;
  /** The state shown on the page changed. */
  state?(s: PlayState): void;
  /** The playlist ran out (ended state). */
  ended?(): void;
  /**
   * Moves the playlist to another entry (auto-advance, skipping a failure, the
   * card's "Next"); the owner of the playlist starts it. Without it the road
   * plays the entry itself.
   */
  advance?(index: number): void;
  /** The page refused to start playing without a gesture (the Play button must be pressed). */
  playRefused?(): void;
}

export interface RoadOptions {
  /** The playlist whose position the road follows (the page's one playlist); the road keeps its own without it. */
  list?: PlaylistState<PlayItem>;
  engine?: EngineApi | null;
  hooks?: PlaybackHooks;
  supportAddress?: string;
  /** The web site's download section, shown on the web card when an installer is known. */
  downloadHref?: string | null;
  now?: () => number;
}

export interface QualityCaps {
  maxH: number | null;
  fps: number | null;
  boost: boolean;
}

/** Per item, reset on every play. */
interface Current {
  item: PlayItem;
  index: number;
  mode: StreamMode;
  offset: number;
  duration: number;
  audio: number | null;
  caps: QualityCaps;
  /** The stream comes from the native side (seeks may need a new stream). */
  nativeStream: boolean;
  /** Resolved by the downloader (not from a page scan). */
  grabResolved: boolean;
  live: boolean;
  earlyEnds: number;
  decoderTried: boolean;
  freshTried: boolean;
  engineStarting: boolean;
  ladderBusy: boolean;
  hls: HlsHandle | null;
  session: EngineSessionLike | null;
  objectUrl: string | null;
  pendingStart: number;
  needs?: string;
  state: PlayState;
  recorded: boolean;
  errorKind: CardKind | null;
  /** play() was refused for want of a user gesture. */
  refused: boolean;
}

const HEVC_MP4_TYPE = 'video/mp4; codecs="hvc1.1.6.L120.90"';

const str = (v: unknown): string | undefined => (typeof v === 'string' && v !== '' ? v : undefined);
const num = (v: unknown): number => (typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : 0);

/** A name that is only a video id (replaced by the downloader's title). */
const VIDEO_ID_NAME = /^[A-Za-z0-9_-]{6,20}$/;

/** The start time a link carries in its query ("t" or "start": seconds or 1h2m3s). */
export function linkStartTime(link: string): number {
  let u: URL;
  try {
    u = new URL(link);
  } catch {
    return 0;
  }
  const v = u.searchParams.get('t') ?? u.searchParams.get('start') ?? (u.hash.startsWith('#t=') ? u.hash.slice(3) : null);
  if (!v) return 0;
  if (/^\d+(\.\d+)?s?$/.test(v)) return parseFloat(v);
  const m = /^(?:(\d+)h)?(?:(\d+)m)?(?:(\d+)s)?$/.exec(v);
  if (!m || !v) return 0;
  return Number(m[1] ?? 0) * 3600 + Number(m[2] ?? 0) * 60 + Number(m[3] ?? 0);
}

export class PlaybackRoad {
  private readonly list: PlaylistState<PlayItem>;
  private loadSeq = 0;
  private seekSeq = 0;
  private cur: Current | null = null;
  private video: HTMLVideoElement;
  private skipFailures = 0;
  private grabTimeouts = 0;
  private retryPoints = new Map<string, number>();
  private readonly engine: EngineApi | null;
  private readonly hooks: PlaybackHooks;
  private readonly now: () => number;
  private readonly listeners: [string, EventListener][] = [];
  readonly platform: Build;
  /** Events for tests and diagnostics of the road itself. */
  readonly log: string[] = [];

  constructor(private readonly opts: RoadOptions = {}) {
    this.list = opts.list ?? { items: [], index: -1, history: [] };
    this.engine = opts.engine ?? null;
    this.hooks = opts.hooks ?? {};
    this.now = opts.now ?? (() => Date.now());
    this.platform = build();
    this.video = videoElement();
    this.attach(this.video);
  }

  // ---- public state --------------------------------------------------------

  /** The playlist's entries and position: one state, shared with the page's playlist. */
  get items(): PlayItem[] {
    return this.list.items;
  }

  get index(): number {
    return this.list.index;
  }

  /** Ids of the items played before, oldest first (at most 1,000). */
  get history(): string[] {
    return this.list.history;
  }

  get element(): HTMLVideoElement {
    return this.video;
  }

  get current(): PlayItem | null {
    return this.cur?.item ?? null;
  }

  /** The audio stream chosen for the current item (counted from 0), or null for the file's default. */
  get audioStream(): number | null {
    return this.cur?.audio ?? null;
  }

  get mode(): StreamMode {
    return this.cur?.mode ?? 'browser';
  }

  get caps(): QualityCaps | null {
    return this.cur ? { ...this.cur.caps } : null;
  }

  /** The current time: the engine's, else the offset plus the element's. */
  currentTime(): number {
    const c = this.cur;
    if (!c) return 0;
    if (c.mode === 'wasm' && c.session) return c.session.currentTime();
    return c.offset + (Number.isFinite(this.video.currentTime) ? this.video.currentTime : 0);
  }

  /** The known duration, else the element's plus the offset, else 0. */
  duration(): number {
    const c = this.cur;
    if (!c) return 0;
    if (c.duration > 0) return c.duration;
    const d = this.video.duration;
    return Number.isFinite(d) && d > 0 ? d + c.offset : 0;
  }

  snapshot(): Record<string, unknown> {
    const c = this.cur;
    return {
      state: c?.state ?? 'empty',
      index: this.index,
      id: c?.item.id ?? null,
      name: c?.item.name ?? null,
      mode: c?.mode ?? null,
      audio: c?.audio ?? null,
      offset: c?.offset ?? 0,
      duration: this.duration(),
      time: this.currentTime(),
      decoderTried: c?.decoderTried ?? false,
      hls: !!c?.hls,
      hlsRecoveries: c?.hls?.recoveries ?? null,
      errorKind: c?.errorKind ?? null,
      earlyEnds: c?.earlyEnds ?? 0,
      src: this.video.getAttribute('src'),
      refused: c?.refused ?? false,
      crossOrigin: this.video.crossOrigin,
      caps: c ? { ...c.caps } : null,
    };
  }

  private note(s: string): void {
    this.log.push(s);
    if (this.log.length > 500) this.log.splice(0, this.log.length - 500);
  }

  private stale(seq: number, c: Current): boolean {
    return seq !== this.loadSeq || this.cur !== c;
  }

  private setState(c: Current, s: PlayState): void {
    c.state = s;
    setPlayState(s);
    this.hooks.state?.(s);
  }

  // ---- element -------------------------------------------------------------

  private attach(v: HTMLVideoElement): void {
    const on = (name: string, fn: (ev: Event) => void) => {
      v.addEventListener(name, fn);
      this.listeners.push([name, fn]);
    };
    on('loadedmetadata', () => this.onMetadata());
    on('loadeddata', () => this.onFirstData());
    on('error', () => this.onElementError());
    on('ended', () => void this.onEnded());
    on('playing', () => this.onPlaying());
  }

  private detach(v: HTMLVideoElement): void {
    for (const [name, fn] of this.listeners) v.removeEventListener(name, fn);
    this.listeners.length = 0;
  }

  /** Replaces the element with a fresh copy (drops an attached audio graph). */
  private swapElement(): void {
    const old = this.video;
    this.detach(old);
    this.video = swapVideoElement(old);
    this.attach(this.video);
    this.note('swap');
    this.hooks.videoSwapped?.(this.video);
  }

  private clearElement(): void {
    const v = this.video;
    try {
      v.pause();
    } catch {
      /* nothing playing */
    }
    v.removeAttribute('src');
    v.srcObject = null;
    try {
      v.load();
    } catch {
      /* nothing loaded */
    }
  }

  /** Sets a URL as the element's source; `cors` asks for CORS access (the audio graph can attach). */
  private setSource(c: Current, url: string, cors: boolean): void {
    const v = this.video;
    c.hls?.destroy();
    c.hls = null;
    v.srcObject = null;
    if (cors) v.crossOrigin = 'anonymous';
    else v.removeAttribute('crossorigin');
    v.src = url;
    this.note(`src ${c.mode} ${url}`);
    this.startPlaying(c);
  }

  /**
   * Asks the element to play. A refusal for want of a user gesture is shown
   * (the Play button stays on Play and a hint offers to start); other
   * refusals come from a newer source or an error the element reports itself.
   */
  private startPlaying(c: Current): void {
    let p: Promise<void> | undefined;
    try {
      p = this.video.play();
    } catch (e) {
      p = Promise.reject(e);
    }
    void p?.catch((e: unknown) => {
      if (this.cur !== c || (e as { name?: string } | null)?.name !== 'NotAllowedError') return;
      if (!this.video.paused) return;
      c.refused = true;
      this.note('play refused');
      if (c.state === 'loading' || c.state === 'playing') this.setState(c, 'ready');
      showPlayRefused(() => {
        void this.video.play().catch(() => {});
      });
      this.hooks.playRefused?.();
    });
  }

  // ---- playing one item ----------------------------------------------------

  setPlaylist(items: PlayItem[], index = -1): void {
    this.list.items = items;
    this.list.index = index;
  }

  /** Moves to another entry: through the playlist's owner when there is one. */
  private goTo(index: number): void {
    if (this.hooks.advance) {
      this.hooks.advance(index);
      return;
    }
    const cur = this.list.items[this.list.index];
    if (cur && this.list.items[index] !== cur) pushHistory(this.list, cur.id);
    void this.play(index);
  }

  /** Plays the playlist's entry. */
  async play(index: number, startAt = 0): Promise<void> {
    const item = this.items[index];
    if (!item) return;
    const seq = ++this.loadSeq;
    const prev = this.cur;
    if (store().isPrivate) item.noRecord = true;
    if (!prev || prev.item !== item) clearToasts();
    try {
      this.hooks.leaving?.(prev?.item ?? null, item);
    } catch (e) {
      console.error('leaving hook failed', e);
    }
    if (prev && this.platform === 'desktop' && prev.item.kind === 'path') void native.audio_levels_cancel();
    this.teardown(prev);
    hideErrorCard();
    hidePlayRefused();
    this.list.index = index;
    const c: Current = {
      item,
      index,
      mode: 'browser',
      offset: 0,
      duration: 0,
      audio: null,
      caps: { maxH: null, fps: null, boost: false },
      nativeStream: false,
      grabResolved: false,
      live: false,
      earlyEnds: 0,
      decoderTried: false,
      freshTried: false,
      engineStarting: false,
      ladderBusy: false,
      hls: null,
      session: null,
      objectUrl: null,
      pendingStart: startAt > 0 ? startAt : 0,
      state: 'loading',
      recorded: false,
      errorKind: null,
      refused: false,
    };
    this.cur = c;
    this.setState(c, 'loading');
    setTitleLine(item.name);
    setDocumentTitle(item.name);
    this.note(`play ${index} ${item.kind} ${item.name}`);
    try {
      if (item.grab && !item.ff && this.platform === 'desktop') {
        await this.resolveGrab(c, seq);
        if (this.stale(seq, c)) return;
      }
      if (item.kind === 'file') await this.playFile(c, seq);
      else if (item.kind === 'path') await this.playPath(c, seq);
      else await this.playLink(c, seq);
      if (this.stale(seq, c)) return;
      this.started(c);
    } catch (e) {
      if (this.stale(seq, c)) return;
      this.playFailed(c, errorText(e));
    }
  }

  /** Plays an item that is not (yet) in the playlist by putting it there. */
  playItem(item: PlayItem, startAt = 0): Promise<void> {
    let i = this.list.items.indexOf(item);
    if (i < 0) {
      this.list.items.push(item);
      i = this.list.items.length - 1;
    }
    return this.play(i, startAt);
  }

  private teardown(c: Current | null): void {
    if (c) {
      c.hls?.destroy();
      c.hls = null;
      if (c.session) {
        try {
          c.session.destroy();
        } catch {
          /* already gone */
        }
        c.session = null;
      }
      if (c.objectUrl) URL.revokeObjectURL(c.objectUrl);
      c.objectUrl = null;
    }
    this.clearElement();
  }

  /** Unloads the current item (home screen). */
  unload(): void {
    ++this.loadSeq;
    this.teardown(this.cur);
    hideErrorCard();
    hidePlayRefused();
    this.cur = null;
    this.list.index = -1;
    setPlayState('empty');
    this.hooks.state?.('empty');
    clearTitleLine();
    setDocumentTitle('');
  }

  private started(c: Current): void {
    if (this.hooks.castActive?.() && this.hooks.castTake) {
      this.hooks.castTake(c.item, this.currentTime());
    }
    try {
      this.hooks.started?.(c.item);
      if (c.item.kind !== 'url' && !c.item.noRecord) this.hooks.recordRecent?.(c.item);
    } catch (e) {
      console.error('started hook failed', e);
    }
  }

  private playFailed(c: Current, err: string): void {
    this.note(`fail ${err}`);
    if (c.item.grab && this.trySkip(c, err)) return;
    const grab = !!c.item.grab;
    const detail = grab && this.hooks.grabMessage ? this.hooks.grabMessage(err) : err;
    let callerAction: { label: string; run: () => void } | undefined;
    if (isInstallError(err)) callerAction = { label: t('h.engineManual'), run: () => this.hooks.engineManual?.() };
    else if (grab) callerAction = { label: t('h.retry'), run: () => void this.play(c.index) };
    this.showCard(c, 'generic', detail, callerAction);
  }

  // ---- downloader items ------------------------------------------------------

  private grabCap(c: Current): number {
    const caps = readCaps(store());
    return grabHeightCap(this.hooks.grabHeightPref?.() ?? null, loadSettings(store()).maxRes, caps?.best ?? null, c.caps.maxH);
  }

  private async resolveGrab(c: Current, seq: number): Promise<void> {
    const item = c.item;
    const link = item.grab!;
    setTitleLine(item.name, t('grab.resolving'));
    let start = c.pendingStart || linkStartTime(link);
    if (!start) {
      const r = this.hooks.resumePoint?.(item) ?? 0;
      if (r > 10) start = r;
    }
    const query = () =>
      native.ytdl_stream(link, !!item.music, 'remux', start, {
        height: this.grabCap(c),
        cap: c.caps.maxH,
        fps: c.caps.fps,
        boost: this.boostArg(c),
      });
    const ask = (): Promise<GrabStream> => this.hooks.grabRepair?.(query) ?? query();
    let answer: GrabStream;
    try {
      answer = await ask();
    } catch (e0) {
      const err = errorText(e0);
      if (this.stale(seq, c)) return;
      if (err === 'not-installed') {
        setTitleLine(item.name, t('grab.installing'));
        if (this.hooks.installGrab) await this.hooks.installGrab();
        else await native.ytdl_install();
        if (this.stale(seq, c)) return;
        answer = await ask();
      } else if (isInstallError(err) || isDrmError(err)) {
        throw err;
      } else {
        const list = await native.scan_page(link).catch((): ScanHit[] => []);
        if (this.stale(seq, c)) return;
        const pick = list.find((x) => x.kind === 'video') ?? list.find((x) => x.kind === 'stream') ?? list[0];
        if (!pick) throw err;
        item.url = pick.url;
        item.ff = true;
        return;
      }
    }
    if (this.stale(seq, c)) return;
    const a = answer;
    if (a.url === null) throw 'no stream';
    item.url = a.url;
    item.resolvedAt = this.now();
    c.live = a.live === true;
    c.grabResolved = true;
    c.mode = 'remux';
    c.nativeStream = true;
    c.duration = c.live ? 0 : a.duration;
    c.offset = c.live ? 0 : start;
    c.pendingStart = 0;
    const title = a.title;
    if (title && VIDEO_ID_NAME.test(item.name)) item.name = title;
    setTitleLine(item.name);
    setDocumentTitle(item.name);
  }

  // ---- browser files ---------------------------------------------------------

  private async playFile(c: Current, seq: number): Promise<void> {
    const item = c.item;
    if (!item.file) throw 'file missing';
    if (!item.probe && this.engine?.probe) {
      try {
        item.probe = (await this.engine.probe(item.file)) as Record<string, unknown>;
      } catch {
        /* the page's probe failed: go by the name */
      }
      if (this.stale(seq, c)) return;
    }
    if (!item.probe) item.probe = { container: extensionOf(item.name) || undefined };
    c.objectUrl = URL.createObjectURL(item.file);
    const probe = item.probe as ProbeSummary;
    if (prefersEngine(probe, store().get<unknown>('qn.engine', null), (x) => this.video.canPlayType(x))) {
      if (await this.startEngine(c, seq, c.pendingStart)) return;
      if (this.stale(seq, c)) return;
    }
    this.setSource(c, c.objectUrl, false);
    this.hooks.subtitles?.(item);
  }

  /** Starts the in-page decoder for a browser file; answers whether it plays. */
  private async startEngine(c: Current, seq: number, start: number): Promise<boolean> {
    const e = this.engine;
    if (!e || !e.available() || c.engineStarting || !c.item.file) return false;
    c.engineStarting = true;
    c.decoderTried = true;
    this.setState(c, 'loading');
    osd(t('engine.starting'));
    let s: EngineSessionLike;
    try {
      s = await e.open(c.item.file, c.audio ?? 0, {
        onEnded: () => {
          if (this.cur === c) void this.onEnded();
        },
        onError: (err) => {
          if (this.cur === c) void this.runLadder(null, errorText(err));
        },
      });
    } catch (err) {
      c.engineStarting = false;
      this.note(`engine refused: ${errorText(err)}`);
      return false;
    }
    c.engineStarting = false;
    if (this.stale(seq, c)) {
      s.destroy();
      return true;
    }
    c.session = s;
    c.mode = 'wasm';
    c.offset = 0;
    c.duration = num(s.info.duration);
    s.setRate?.(this.video.playbackRate);
    s.setMaxHeight?.(c.caps.maxH);
    s.setBoost?.(c.caps.boost);
    const p = (c.item.probe ?? {}) as Record<string, unknown>;
    c.item.probe = { ...p, vcodec: s.info.vcodec ?? p.vcodec, acodec: s.info.acodec ?? p.acodec };
    this.video.removeAttribute('src');
    this.video.srcObject = s.stream;
    if (start > 0.5) await s.seek(start);
    if (this.stale(seq, c)) return true;
    s.play();
    this.startPlaying(c);
    this.diag({ e: 'play', ok: true, c: 'engine', v: s.info.vcodec ?? '', a: s.info.acodec ?? '', l: currentLang() });
    return true;
  }

  // ---- local paths -----------------------------------------------------------

  private async playPath(c: Current, seq: number): Promise<void> {
    const item = c.item;
    const path = item.path;
    if (!path) throw 'file not found';
    if (!item.dprobe) {
      try {
        item.dprobe = await native.probe(path);
      } catch {
        item.dprobe = { ...FALLBACK_PROBE };
      }
      if (this.stale(seq, c)) return;
    }
    const d: MediaProbe = item.dprobe;
    const vcodec = d.vcodec;
    const acodec = d.acodec;
    if (d.size > 0) item.size = d.size;
    const probe: ProbeSummary = {
      container: d.container,
      vcodec,
      acodec,
      audio: !vcodec,
      subs: d.subs,
      atracks: d.audio,
    };
    item.probe = probe as unknown as Record<string, unknown>;
    c.duration = d.duration;
    c.needs = d.needs;
    const needs: StreamMode = isMode(d.needs) ? d.needs : 'transcode';
    const s = store();
    let mode = startRung(needs, learnedRung(s, kindKey(probe)), vcodec ? readCrowd(s)?.m[vcodec.toLowerCase()] : undefined);
    if (vcodec === 'hevc' && probe.container === 'mp4' && mode === 'transcode' && this.canPlay(HEVC_MP4_TYPE) === 'probably')
      mode = 'direct';
    const tracks = Array.isArray(d.audio) ? d.audio.length : 0;
    const want = c.audio === null ? this.hooks.audioTrack?.(item) : null;
    if (typeof want === 'number' && Number.isInteger(want) && want > 0 && want < tracks) {
      c.audio = want;
      // Direct delivery has no track choice.
      if (mode === 'direct') mode = 'remux';
    }
    const w = d.width;
    const h = d.height;
    if (this.stutterChoice() === 'keep' && w > 0 && h > 0 && pictureClass(w, h) >= 1440) c.caps.boost = true;
    const url = await native.media_url(path, mode, 0, c.audio, this.streamOpts(c));
    if (this.stale(seq, c)) return;
    if (typeof url !== 'string') throw 'no stream';
    c.mode = mode;
    c.offset = 0;
    c.nativeStream = true;
    this.setSource(c, url, true);
    this.hooks.subtitles?.(item);
  }

  private canPlay(type: string): string {
    try {
      return this.video.canPlayType(type);
    } catch {
      return '';
    }
  }

  private stutterChoice(): string | null {
    const p = store().get<unknown>('qn.stutter.pref', null) as { choice?: unknown; ua?: unknown } | null;
    if (!p || typeof p !== 'object') return null;
    if (p.ua !== navigator.userAgent) return null;
    return p.choice === 'keep' || p.choice === 'lower' ? p.choice : null;
  }

  /** The native commands read boost as a boolean (true or absent). */
  private boostArg(c: Current): boolean | null {
    return c.caps.boost ? true : null;
  }

  private streamOpts(c: Current): StreamOpts {
    return { maxH: c.caps.maxH, fps: c.caps.fps, boost: this.boostArg(c) };
  }

  // ---- links ------------------------------------------------------------------

  private async playLink(c: Current, seq: number): Promise<void> {
    const item = c.item;
    const url = item.url;
    if (!url) throw 'invalid url';
    const container = c.grabResolved ? 'url' : linkContainer(url);
    item.probe = { container };
    let sameOrigin = false;
    try {
      sameOrigin = new URL(url, location.href).origin === location.origin;
    } catch {
      sameOrigin = false;
    }
    const keepGraph = (c.grabResolved && !c.live) || sameOrigin;
    if (!keepGraph && this.hooks.graphAttached?.()) this.swapElement();
    const cors = c.grabResolved && !c.live;
    if (container === 'hls' && !c.grabResolved) {
      await this.playHls(c, seq, url);
    } else {
      this.setSource(c, url, cors);
    }
    if (c.grabResolved) {
      c.mode = 'remux';
      c.nativeStream = true;
    }
  }

  private async playHls(c: Current, seq: number, url: string): Promise<void> {
    const v = this.video;
    if (this.canPlay(HLS_TYPE)) {
      this.setSource(c, url, false);
      return;
    }
    let Hls;
    try {
      Hls = await loadHls();
    } catch {
      Hls = null;
    }
    if (this.stale(seq, c)) return;
    if (!Hls || !Hls.isSupported()) {
      this.setSource(c, url, false);
      return;
    }
    v.removeAttribute('src');
    v.removeAttribute('crossorigin');
    c.hls = attachHls(
      Hls,
      v,
      url,
      { boost: c.caps.boost, maxH: c.caps.maxH ?? 0 },
      {
        recovering: (n, type) => this.note(`hls recover ${n} ${type}`),
        fatal: (d) => {
          if (this.cur !== c) return;
          this.note(`hls fatal ${d.type} ${d.details}`);
          c.hls = null;
          if (this.platform === 'desktop') void this.runLadder(null, d.details);
          else this.showCard(c, 'network', '');
        },
      },
    );
    this.note(`hls ${url}`);
    this.startPlaying(c);
  }

  // ---- stream requests ----------------------------------------------------------

  /** Asks the native side for the item's stream in `mode` from `start`; answers the URL the element plays. */
  async stream(c: Current, mode: StreamMode, start: number, fresh: boolean): Promise<string> {
    const item = c.item;
    const o = this.streamOpts(c);
    if (item.kind === 'path') {
      const u = await native.media_url(item.path ?? '', mode, start, c.audio, o);
      if (!u) throw 'no stream';
      return u;
    }
    if (item.grab && !item.ff) {
      const r = await native.ytdl_stream(item.grab, !!item.music, mode, start, {
        fresh,
        height: this.grabCap(c),
        cap: c.caps.maxH,
        fps: c.caps.fps,
        boost: this.boostArg(c),
      });
      if (r.url === null) throw 'no stream';
      item.url = r.url;
      return r.url;
    }
    const r = await native.url_stream(item.url ?? '', mode, start, { ...o, probe: c.duration <= 0 });
    if (r.url === null) throw 'no stream';
    if (r.duration > 0) c.duration = r.duration;
    return r.url;
  }

  /** Restarts the current item's stream in `mode` from `start` (quality switches use this too). */
  async restream(mode: StreamMode, start = this.currentTime(), fresh = false): Promise<boolean> {
    const c = this.cur;
    if (!c) return false;
    const seq = this.loadSeq;
    try {
      const url = await this.stream(c, mode, start, fresh);
      if (this.stale(seq, c)) return false;
      this.switchTo(c, mode, url, start);
      return true;
    } catch (e) {
      if (!this.stale(seq, c)) toast(`${t('err.generic')} ${errorText(e).slice(0, 120)}`);
      return false;
    }
  }

  private switchTo(c: Current, mode: StreamMode, url: string, start: number): void {
    c.mode = mode;
    c.offset = start;
    c.nativeStream = true;
    this.setSource(c, url, true);
  }

  /** The in-page decoder's picture counters while it plays the current item, else null. */
  engineQuality(): { total: number; dropped: number } | null {
    return this.cur?.session?.quality?.() ?? null;
  }

  /** Sets the quality caps of the current item (the stutter monitor and quality menu). */
  setCaps(caps: Partial<QualityCaps>): void {
    const c = this.cur;
    if (!c) return;
    Object.assign(c.caps, caps);
    if (c.hls) {
      if (caps.boost !== undefined) c.hls.setBoost(caps.boost);
      if (caps.maxH !== undefined) c.hls.capHeight(caps.maxH ?? 0);
    }
    if (c.session) {
      if (caps.boost !== undefined) c.session.setBoost?.(caps.boost);
      if (caps.maxH !== undefined) c.session.setMaxHeight?.(caps.maxH);
    }
  }

  // ---- seeking --------------------------------------------------------------------

  async seek(target: number): Promise<void> {
    const c = this.cur;
    if (!c) return;
    const to = clampSeek(target, this.duration());
    if (c.mode === 'wasm' && c.session) {
      try {
        await c.session.seek(to);
      } catch {
        if (this.cur === c) toast(t('err.generic'));
      }
      return;
    }
    const v = this.video;
    const ranges: [number, number][] = [];
    for (let i = 0; i < v.buffered.length; i++) ranges.push([v.buffered.start(i), v.buffered.end(i)]);
    const plan = planSeek(to, c.mode, c.nativeStream, c.offset, ranges);
    if (plan.how !== 'restream') {
      v.currentTime = plan.time;
      return;
    }
    const sseq = ++this.seekSeq;
    const lseq = this.loadSeq;
    const wasPlaying = !v.paused;
    try {
      const url = await this.stream(c, c.mode, plan.start, false);
      if (sseq !== this.seekSeq || this.stale(lseq, c)) return;
      c.offset = plan.start;
      this.setSource(c, url, true);
      if (!wasPlaying) v.pause();
    } catch {
      if (sseq === this.seekSeq && !this.stale(lseq, c)) toast(t('err.generic'));
    }
  }

  // ---- element events --------------------------------------------------------------

  private onMetadata(): void {
    const c = this.cur;
    if (!c) return;
    const item = c.item;
    const p = (item.probe ?? {}) as ProbeSummary;
    const ev: Record<string, unknown> = {
      e: 'play',
      ok: true,
      c: p.container ?? '',
      v: p.vcodec ?? '',
      a: p.acodec ?? '',
      l: currentLang(),
    };
    if (item.kind === 'path') ev.r = c.mode;
    if (c.mode !== 'wasm') this.diag(ev);
    if (item.kind === 'path') recordRung(store(), kindKey(p), c.mode);
    if (
      c.mode !== 'wasm' &&
      this.video.videoWidth === 0 &&
      expectsPicture({
        kind: item.kind,
        mode: c.mode,
        probe: p,
        url: item.url,
        grab: !!item.grab,
        engine: false,
        music: !!item.music,
      })
    ) {
      this.note('no picture');
      void this.runLadder(null, '');
      return;
    }
    if (c.pendingStart > 0) {
      const s = c.pendingStart;
      c.pendingStart = 0;
      void this.seek(s);
    }
    if (c.state === 'loading') this.setState(c, 'ready');
  }

  private onFirstData(): void {
    const c = this.cur;
    if (!c || c.recorded) return;
    c.recorded = true;
    if (c.item.kind === 'url' && !c.item.noRecord) {
      try {
        this.hooks.recordRecent?.(c.item);
      } catch (e) {
        console.error('recordRecent hook failed', e);
      }
    }
  }

  /**
   * Switches the audio track: a local file asks for a new stream with that
   * track (direct delivery has no track choice, so it becomes remux); the
   * in-page decoder restarts at the current time and keeps the old track when
   * the new one cannot be opened.
   */
  async switchAudio(track: number): Promise<boolean> {
    const c = this.cur;
    if (!c || !Number.isInteger(track) || track < 0) return false;
    if (c.mode === 'wasm' && c.session && this.engine && c.item.file) {
      const seq = this.loadSeq;
      const at = this.currentTime();
      const old = c.session;
      let s: EngineSessionLike;
      try {
        s = await this.engine.open(c.item.file, track, {
          onEnded: () => {
            if (this.cur === c) void this.onEnded();
          },
          onError: (err) => {
            if (this.cur === c) void this.runLadder(null, errorText(err));
          },
        });
      } catch {
        if (!this.stale(seq, c)) toast(t('audio.switchFail'));
        return false;
      }
      if (this.stale(seq, c)) {
        s.destroy();
        return false;
      }
      old.destroy();
      c.session = s;
      c.audio = track;
      this.video.srcObject = s.stream;
      if (at > 0.5) await s.seek(at);
      s.play();
      this.startPlaying(c);
      return true;
    }
    if (c.item.kind !== 'path') return false;
    const prev = c.audio;
    c.audio = track;
    const ok = await this.restream(c.mode === 'direct' ? 'remux' : c.mode);
    if (!ok && this.cur === c) c.audio = prev;
    return ok;
  }

  private onPlaying(): void {
    const c = this.cur;
    if (!c || c.state === 'error') return;
    this.skipFailures = 0;
    this.grabTimeouts = 0;
    if (c.refused) {
      c.refused = false;
      hidePlayRefused();
    }
    this.setState(c, 'playing');
  }

  private onElementError(): void {
    const c = this.cur;
    const v = this.video;
    if (!c || c.hls || (!v.getAttribute('src') && !v.srcObject)) return;
    const code = v.error?.code ?? null;
    this.note(`element error ${code} ${c.mode}`);
    void this.runLadder(code, v.error?.message ?? '');
  }

  // ---- the error ladder ---------------------------------------------------------------

  private ladderState(c: Current): LadderState {
    const it = c.item;
    return {
      platform: this.platform,
      item: { kind: it.kind, size: it.size, grab: !!it.grab, ff: !!it.ff, url: it.url, uri: it.uri },
      mode: c.mode,
      needs: c.needs,
      freshTried: c.freshTried,
      engineRunning: !!c.session,
      decoderTried: c.decoderTried,
      canSkip: this.autoOn(),
    };
  }

  private autoOn(): boolean {
    const s = loadSettings(store());
    return s.autoNext || !!this.hooks.autoPlayRun?.();
  }

  async runLadder(errCode: number | null, detail: string): Promise<void> {
    const c = this.cur;
    if (!c || c.ladderBusy || c.state === 'error') return;
    const seq = this.loadSeq;
    c.ladderBusy = true;
    try {
      await this.ladder(c, seq, errCode, detail);
    } finally {
      c.ladderBusy = false;
    }
  }

  private async ladder(c: Current, seq: number, errCode: number | null, detail: string): Promise<void> {
    let from = 1;
    let lastErr = detail;
    for (;;) {
      const step = planLadder(this.ladderState(c), from);
      this.note(`ladder ${step.step} ${step.do}`);
      switch (step.do) {
        case 'emptyFile':
          this.showCard(c, 'decode', t('err.emptyFile'));
          return;
        case 'grabRetry': {
          const at = this.currentTime();
          try {
            const url = await this.stream(c, step.mode, at, step.fresh);
            if (this.stale(seq, c)) return;
            c.freshTried = step.fresh ? true : false;
            this.switchTo(c, step.mode, url, at);
            return;
          } catch (e) {
            if (this.stale(seq, c)) return;
            lastErr = errorText(e);
            from = 3;
          }
          break;
        }
        case 'nextRung': {
          const at = this.currentTime();
          const item = c.item;
          try {
            if (item.kind === 'url') {
              item.ff = true;
              c.hls?.destroy();
              c.hls = null;
            }
            const url = await this.stream(c, step.mode, at, false);
            if (this.stale(seq, c)) return;
            this.switchTo(c, step.mode, url, at);
            if (step.mode === 'safe') toast(t('h.safeMode'));
            return;
          } catch (e) {
            if (this.stale(seq, c)) return;
            lastErr = errorText(e);
            if (isDrmError(lastErr)) {
              this.showCard(c, 'generic', t('grab.drm', { host: this.hostOf(item) }));
              return;
            }
            from = 4;
          }
          break;
        }
        case 'skip':
          if (this.trySkip(c, lastErr)) return;
          from = 5;
          break;
        case 'decoder':
          c.decoderTried = true;
          if (await this.startEngine(c, seq, this.currentTime())) return;
          if (this.stale(seq, c)) return;
          from = 6;
          break;
        case 'testUri': {
          const ok = await this.reachable(c.item.uri!, {});
          if (this.stale(seq, c)) return;
          this.showCard(c, ok ? 'viaOpen' : 'gone', '');
          return;
        }
        case 'checkLink': {
          const r = await this.checkLink(c.item.url ?? '');
          if (this.stale(seq, c)) return;
          if (r.kind === 'ok') {
            from = 8;
            break;
          }
          if (r.kind === 'http') this.showCard(c, 'http', t('err.http', { status: r.status }));
          else this.showCard(c, 'network', r.kind === 'offline' ? t('net.offline') : lastErr);
          return;
        }
        case 'diagnose': {
          const p = (c.item.probe ?? {}) as ProbeSummary;
          this.diag({
            e: 'play',
            ok: false,
            c: p.container ?? '',
            v: p.vcodec ?? '',
            a: p.acodec ?? '',
            l: currentLang(),
            err: errCode ?? 0,
          });
          const kind = diagnose(this.platform, p, errCode);
          this.showCard(c, kind, lastErr);
          return;
        }
      }
    }
  }

  private hostOf(item: PlayItem): string {
    try {
      return new URL(item.grab ?? item.url ?? '').hostname;
    } catch {
      return item.name;
    }
  }

  private async reachable(url: string, init: RequestInit): Promise<boolean> {
    try {
      await fetch(url, { ...init, signal: AbortSignal.timeout(5000) });
      return true;
    } catch {
      return false;
    }
  }

  /** Step 7: offline, an HTTP failure status, unreachable, or nothing found wrong. */
  private async checkLink(
    url: string,
  ): Promise<{ kind: 'offline' } | { kind: 'http'; status: number } | { kind: 'network' } | { kind: 'ok' }> {
    if (typeof navigator !== 'undefined' && navigator.onLine === false) return { kind: 'offline' };
    // Only http and https links can be asked for their headers.
    try {
      const p = new URL(url).protocol;
      if (p !== 'http:' && p !== 'https:') return { kind: 'network' };
    } catch {
      return { kind: 'network' };
    }
    const base: RequestInit = { method: 'HEAD', credentials: 'omit', referrerPolicy: 'no-referrer', cache: 'no-store' };
    try {
      const r = await fetch(url, { ...base, signal: AbortSignal.timeout(5000) });
      if (!r.ok) return { kind: 'http', status: r.status };
      return { kind: 'ok' };
    } catch {
      try {
        await fetch(url, { ...base, mode: 'no-cors', signal: AbortSignal.timeout(5000) });
        return { kind: 'ok' };
      } catch {
        return { kind: 'network' };
      }
    }
  }

  // ---- skipping downloader failures ----------------------------------------------------

  private trySkip(c: Current, err: string): boolean {
    if (!mayskipGrab(err, this.autoOn(), this.grabTimeouts)) return false;
    if (err === 'timeout') this.grabTimeouts++;
    this.skipFailures++;
    if (skipLimitReached(this.skipFailures, this.items.length)) {
      this.skipFailures = 0;
      toast(t('g.tooManyFails'));
      return false;
    }
    const next = this.nextIndex(true);
    if (next < 0) return false;
    toast(t('grab.skipped', { name: c.item.name }));
    this.goTo(next);
    return true;
  }

  // ---- end of playback ---------------------------------------------------------------------

  private async onEnded(): Promise<void> {
    const c = this.cur;
    if (!c || c.state === 'error') return;
    const now = this.currentTime();
    if (endedEarly(c.mode, now, this.duration())) {
      c.earlyEnds++;
      const step = earlyEndStep(c.earlyEnds, c.mode, !!c.item.grab && !c.item.ff);
      this.note(`early end ${c.earlyEnds} at ${now.toFixed(2)}`);
      if (step.giveUp) {
        this.showCard(c, 'network', t('err.http', { status: 'EOF' }));
        return;
      }
      const seq = this.loadSeq;
      try {
        const url = await this.stream(c, step.mode, now, step.fresh);
        if (this.stale(seq, c)) return;
        this.switchTo(c, step.mode, url, now);
        if (step.raised) toast(t('h.safeMode'));
      } catch (e) {
        if (!this.stale(seq, c)) void this.runLadder(MEDIA_NETWORK, errorText(e));
      }
      return;
    }
    const s = loadSettings(store());
    if (s.repeat === 'one') {
      await this.seek(0);
      this.startPlaying(c);
      return;
    }
    if (s.autoNext || s.repeat === 'all' || this.hooks.autoPlayRun?.()) {
      const next = this.nextIndex(true);
      const item = this.items[next];
      if (next >= 0 && item) {
        osd(t('osd.upNext', { name: item.label || item.name }));
        this.goTo(next);
        return;
      }
    }
    this.setState(c, 'ended');
    this.hooks.ended?.();
  }

  /** The entry after the current one under the shuffle and repeat settings; `take` moves the shuffle history. */
  private nextIndex(take: boolean): number {
    const s = loadSettings(store());
    return orderNext(this.list, 1, { shuffle: s.shuffle, repeat: s.repeat }, Math.random, take);
  }

  hasNext(): boolean {
    return this.nextIndex(false) >= 0;
  }

  // ---- the error card -------------------------------------------------------------------------

  private showCard(c: Current, kind: CardKind, detail: string, callerAction?: { label: string; run: () => void }): void {
    if (this.cur !== c) return;
    c.errorKind = kind;
    const content = cardContent({
      kind,
      detail,
      platform: this.platform,
      probe: c.item.probe as ProbeSummary | undefined,
      browserFile: c.item.kind === 'file',
      hasNext: this.hasNext(),
      installerKnown: !!(this.opts.downloadHref ?? desktopLink()),
    });
    if (content.pauses) {
      try {
        this.video.pause();
      } catch {
        /* nothing playing */
      }
    }
    this.setState(c, 'error');
    this.note(`card ${kind}`);
    const card = showErrorCard(kind, content, {
      callerAction,
      tryDesktopHref: this.opts.downloadHref ?? desktopLink() ?? undefined,
      action: () => {
        if (content.action.act === 'openFiles') {
          hideErrorCard();
          this.hooks.openFiles?.();
        } else if (content.action.act === 'retry') {
          this.retry(c);
        } else {
          // "Next": the following entry; after the last one the list starts over, and a
          // list of one item has nothing to go to, so it goes home.
          let n = this.nextIndex(true);
          if (n < 0 && this.items.length > 1) n = this.items.findIndex((x) => x !== c.item);
          hideErrorCard();
          if (n >= 0) this.goTo(n);
          else this.goHome();
        }
      },
      openOther: () => {
        hideErrorCard();
        this.hooks.openFiles?.();
      },
      home: () => this.goHome(),
      dismiss: () => {
        hideErrorCard();
        if (this.cur === c) {
          c.state = 'ready';
          setPlayState('ready');
          this.hooks.state?.('ready');
        }
      },
      report: () => void this.report(c, kind),
    });
    const s = loadSettings(store());
    const dnt = typeof navigator !== 'undefined' && (navigator as { doNotTrack?: string | null }).doNotTrack === '1';
    if (s.diag && !dnt && this.hooks.compat) {
      const p = (c.item.probe ?? {}) as ProbeSummary;
      const key = `web:${p.vcodec ?? p.container ?? ''}`;
      void this.hooks
        .compat(key)
        .then((n) => {
          if (n !== null && Number.isFinite(n) && this.cur === c) addCardLine(card, t('err.compat', { n: Math.round(n) }));
        })
        .catch(() => {});
    }
  }

  /** Home: the page's owner saves the resume point and closes the item; without one the road unloads. */
  private goHome(): void {
    hideErrorCard();
    if (this.hooks.home) this.hooks.home();
    else this.unload();
  }

  /** "Try again": from 2 seconds before the current time, never earlier than the item's last retry point. */
  private retry(c: Current): void {
    const prevPoint = this.retryPoints.get(c.item.id) ?? 0;
    const at = Math.max(prevPoint, this.currentTime() - 2, 0);
    this.retryPoints.set(c.item.id, at);
    void this.play(c.index, at);
  }

  private async report(c: Current, kind: CardKind): Promise<void> {
    const text = reportText({
      version: VERSION,
      platform: this.platform,
      probe: c.item.probe as ProbeSummary | undefined,
      mode: c.mode,
      kind,
      ua: typeof navigator !== 'undefined' ? navigator.userAgent : '',
    });
    const address = this.opts.supportAddress ?? SUPPORT_ADDRESS;
    try {
      // A clipboard that waits for a permission answer must not hold the mail back.
      await Promise.race([navigator.clipboard.writeText(text), new Promise((r) => setTimeout(r, 2000))]);
    } catch {
      /* no clipboard access: the mail still carries the text */
    }
    toast(t('x.reportCopied', { email: address }));
    const mail = reportMailto(address, text);
    if (this.platform === 'desktop') {
      try {
        await native.open_external(mail);
        return;
      } catch {
        /* fall back to the page */
      }
    }
    location.href = mail;
  }

  private diag(ev: Record<string, unknown>): void {
    if (!this.hooks.diag) return;
    try {
      this.hooks.diag(ev);
    } catch {
      /* diagnostics never break playback */
    }
  }

  /** Plays at `rate` (the element and the in-page engine); `keepPitch` keeps the sound's pitch. */
  setRate(rate: number, keepPitch = true): void {
    const v = this.video;
    v.defaultPlaybackRate = rate;
    v.playbackRate = rate;
    v.preservesPitch = keepPitch;
    this.cur?.session?.setRate?.(rate);
  }

  /** The in-page engine's session has ended (its own end, not the element's). */
  engineEnded(): boolean {
    const c = this.cur;
    return !!c && c.mode === 'wasm' && c.state === 'ended';
  }

  /** The file information panel's name of the mode. */
  engineLabel(): string {
    const c = this.cur;
    if (!c) return '';
    let s = t(engineLabelKey(c.mode));
    if (c.mode === 'wasm' && c.session)
      s += ` · ${c.session.info.hw ? 'GPU' : 'CPU'}` + (c.session.info.variant ? ` · ${c.session.info.variant}` : '');
    return s;
  }

  /** Whether a streaming mode is playing (the element's time starts at the offset). */
  streaming(): boolean {
    return isStreaming(this.mode);
  }

  /** The highest class the maximum playback resolution allows. */
  maxClass(): number {
    return maxResClass(loadSettings(store()).maxRes, readCaps(store())?.best ?? null);
  }

  get root(): HTMLElement {
    return playerRoot();
  }
}

const MEDIA_NETWORK = 2;

/** The maker's support address for "Report a problem". */
export const SUPPORT_ADDRESS: string = CONFIG.supportMail;
