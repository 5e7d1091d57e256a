// The call grid: one tile per picture (the own camera or shown video, muted; each peer
// that sends one), peers without a picture as hidden audio elements; a click enlarges a
// tile; the big tile has zoom (stored), full screen and its presenter's subtitle line. It
// also samples the remote tiles for black pictures and asks their sender to repair.
import { t } from '../../i18n/i18n';
import { store } from '../../core/store';
import { BlackWatch, brightest, cleanZoom, gridShape, zoomStep } from './logic';
import type { CallMesh } from './mesh';
import './call.css';

export const ZOOM_KEY = 'qn.wt.zoom';

interface Tile {
  el: HTMLElement;
  video: HTMLVideoElement;
  sub: HTMLElement;
  state: HTMLElement;
  name: HTMLElement;
  stream: MediaStream | null;
  watch: BlackWatch;
}

export interface GridOptions {
  /** Display names by member id. */
  nameOf: (id: string) => string;
  /** The room is paused (a picture without a size then is no fault). */
  roomPaused?: () => boolean;
  /** A click on the big tile; true when it was taken (watching mode toggles the room's playback). */
  onBigClick?: (id: string) => boolean;
  /** The big tile changed. */
  onLayout?: () => void;
}

const OWN = '\u0000self';

/** The zoom bar's icons (fixed markup). */
const svg = (d: string) => `<svg viewBox="0 0 24 24" aria-hidden="true"><path d="${d}"/></svg>`;
const ICONS = {
  minus: svg('M5 12h14'),
  plus: svg('M12 5v14M5 12h14'),
  fit: svg('M4 9V4h5M20 9V4h-5M4 15v5h5M20 15v5h-5'),
  full: svg('M9 4H4v5M15 4h5v5M9 20H4v-5M15 20h5v-5M4 4l6 6M20 4l-6 6M4 20l6-6M20 20l-6-6'),
};

export class CallGrid {
  readonly el: HTMLElement;
  private readonly tilesEl: HTMLElement;
  private readonly audioEl: HTMLElement;
  private readonly tiles = new Map<string, Tile>();
  private readonly audios = new Map<string, HTMLAudioElement>();
  private big: string | null = null;
  private zoom = cleanZoom(store().get<unknown>(ZOOM_KEY, 1));
  private sampler: ReturnType<typeof setInterval> | null = null;
  private readonly canvas = document.createElement('canvas');
  private readonly resize = new ResizeObserver(() => this.layout());

  constructor(
    private readonly mesh: CallMesh,
    private readonly opts: GridOptions,
  ) {
    this.el = document.createElement('section');
    this.el.className = 'wtc-grid';
    this.el.hidden = true;
    this.tilesEl = document.createElement('div');
    this.tilesEl.className = 'wtc-tiles';
    this.audioEl = document.createElement('div');
    this.audioEl.hidden = true;
    this.el.append(this.tilesEl, this.audioEl);
    this.canvas.width = 32;
    this.canvas.height = 18;
    this.resize.observe(this.el);
  }

  /** Draws the call as the mesh holds it now. */
  render(): void {
    const want = new Map<string, MediaStream>();
    // The own tile: a shared screen, else the camera (a shown player is on screen already).
    const camera = this.mesh.local?.getVideoTracks().length ? this.mesh.local : null;
    const own = this.mesh.sharing ? this.mesh.shown : camera;
    if (this.mesh.inCall && own) want.set(OWN, own);
    const audioOnly = new Map<string, MediaStream>();
    // A view through the large-room service stands in for the publisher's direct peer.
    const view = this.mesh.view;
    if (view?.stream && !this.mesh.peers.has(view.from)) want.set(view.from, view.stream);
    for (const p of this.mesh.peers.values()) {
      const hasVideo = p.stream.getVideoTracks().some((t) => t.readyState === 'live');
      if (p.video && hasVideo) want.set(p.id, p.stream);
      else audioOnly.set(p.id, p.stream);
    }
    for (const [id, tile] of this.tiles) {
      if (!want.has(id)) {
        tile.el.remove();
        this.tiles.delete(id);
        if (this.big === id) this.big = null;
      }
    }
    for (const [id, stream] of want) {
      const tile = this.tiles.get(id) ?? this.makeTile(id);
      if (tile.stream !== stream) {
        tile.stream = stream;
        tile.video.srcObject = stream;
        this.play(tile);
      }
      tile.name.textContent = id === OWN ? t('wtc.you') : this.opts.nameOf(id);
      const peer = this.mesh.peers.get(id);
      tile.sub.textContent = peer?.sub ?? '';
      tile.sub.hidden = !peer?.sub;
      tile.el.classList.toggle('wtc-white', !!peer?.white);
      this.showState(id, tile);
    }
    for (const [id, a] of this.audios) {
      if (!audioOnly.has(id)) {
        a.remove();
        this.audios.delete(id);
      }
    }
    for (const [id, stream] of audioOnly) {
      let a = this.audios.get(id);
      if (!a) {
        a = document.createElement('audio');
        a.autoplay = true;
        this.audios.set(id, a);
        this.audioEl.append(a);
      }
      if (a.srcObject !== stream) {
        a.srcObject = stream;
        void a.play().catch(() => {});
      }
    }
    if (!this.big) {
      // A member who shows a video is enlarged by itself.
      const shower = [...this.tiles.keys()].find((id) => id !== OWN && this.mesh.peers.get(id)?.video && this.showing(id));
      if (shower) this.big = shower;
    }
    this.el.hidden = !this.mesh.inCall;
    this.el.dataset.tiles = String(this.tiles.size);
    this.layout();
    this.sample(this.mesh.inCall && this.tiles.size > 0);
  }

  private showing(id: string): boolean {
    return this.showers.has(id);
  }

  /** Members that show a video (from the room's member list). */
  showers = new Set<string>();

  private makeTile(id: string): Tile {
    const el = document.createElement('figure');
    el.className = 'wtc-tile';
    el.dataset.id = id === OWN ? 'self' : id;
    el.title = t('wtc.enlarge');
    const video = document.createElement('video');
    video.autoplay = true;
    video.playsInline = true;
    video.muted = id === OWN;
    const name = document.createElement('figcaption');
    name.className = 'wtc-name';
    const sub = document.createElement('div');
    sub.className = 'wtc-sub';
    sub.hidden = true;
    const state = document.createElement('div');
    state.className = 'wtc-state';
    state.hidden = true;
    const unmute = document.createElement('button');
    unmute.type = 'button';
    unmute.className = 'wtc-unmute';
    unmute.textContent = t('wtc.tapSound');
    unmute.hidden = true;
    unmute.addEventListener('click', (e) => {
      e.stopPropagation();
      video.muted = false;
      unmute.hidden = true;
      void video.play().catch(() => {});
    });
    const bar = this.zoomBar(el);
    el.append(video, state, name, sub, unmute, bar);
    el.addEventListener('click', () => {
      if (this.big === id && this.opts.onBigClick?.(id)) return;
      this.big = this.big === id ? null : id;
      this.layout();
      this.opts.onLayout?.();
    });
    const tile: Tile = { el, video, sub, state, name, stream: null, watch: new BlackWatch() };
    for (const ev of ['resize', 'loadedmetadata', 'playing']) video.addEventListener(ev, () => this.showState(id, tile));
    this.tiles.set(id, tile);
    this.tilesEl.append(el);
    return tile;
  }

  /** A remote tile's state over its picture: connecting, failed, waiting for a picture, paused. */
  private showState(id: string, tile: Tile): void {
    let key = '';
    if (id !== OWN) {
      const viaSfu = this.mesh.view?.from === id && !this.mesh.peers.has(id);
      const link = viaSfu ? (this.mesh.view?.stream ? 'connected' : 'connecting') : this.mesh.link(id);
      if (link === 'failed') key = 'wtc.cantConnect';
      else if (link !== 'connected') key = 'wtc.connecting';
      else if (!tile.video.videoWidth) key = 'wtc.connectedWait';
      else if (this.big === id && this.opts.roomPaused?.()) key = 'wtc.hostPaused';
    }
    tile.state.textContent = key ? t(key) : '';
    tile.state.hidden = !key;
    tile.el.dataset.state = key ? key.slice(4) : 'live';
  }

  private zoomBar(tile: HTMLElement): HTMLElement {
    const bar = document.createElement('div');
    bar.className = 'wtc-zoom';
    const btn = (key: string, label: string, fn: () => void) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.innerHTML = label;
      b.title = t(key);
      b.setAttribute('aria-label', t(key));
      b.dataset.act = key;
      b.addEventListener('click', (e) => {
        e.stopPropagation();
        fn();
      });
      bar.append(b);
    };
    btn('wtc.smaller', ICONS.minus, () => this.setZoom(zoomStep(this.zoom, -1)));
    btn('wtc.fit', ICONS.fit, () => this.setZoom(1));
    btn('wtc.bigger', ICONS.plus, () => this.setZoom(zoomStep(this.zoom, 1)));
    btn('wtc.full', ICONS.full, () => void tile.requestFullscreen?.().catch(() => {}));
    return bar;
  }

  private setZoom(z: number): void {
    this.zoom = cleanZoom(z);
    store().set(ZOOM_KEY, this.zoom);
    this.layout();
  }

  private play(tile: Tile): void {
    tile.video.play().catch(() => {
      // Autoplay with sound refused: play muted and offer sound on a tap.
      if (tile.video.muted) return;
      tile.video.muted = true;
      void tile.video.play().catch(() => {});
      const b = tile.el.querySelector<HTMLElement>('.wtc-unmute');
      if (b) b.hidden = false;
    });
  }

  private layout(): void {
    const ids = [...this.tiles.keys()];
    for (const [id, tile] of this.tiles) {
      const isBig = id === this.big;
      tile.el.classList.toggle('wtc-big', isBig);
      tile.el.style.setProperty('--wtc-zoom', String(isBig ? this.zoom : 1));
    }
    this.el.classList.toggle('wtc-has-big', !!this.big);
    const gap = 8;
    const w = this.tilesEl.clientWidth || 640;
    const h = this.tilesEl.clientHeight || 360;
    if (this.big) {
      // The big tile over a strip of small ones.
      const small = ids.length - 1;
      const stripH = small ? Math.min(h * 0.22, 160) : 0;
      this.tilesEl.style.setProperty('--wtc-big-h', `${Math.floor(h - (small ? stripH + gap : 0))}px`);
      const sw = small ? Math.min((stripH * 16) / 9, (w - gap * (small - 1)) / small) : 0;
      this.tilesEl.style.setProperty('--wtc-small-w', `${Math.floor(sw)}px`);
      return;
    }
    const shape = gridShape(Math.max(1, ids.length), w, h);
    const tw = Math.min(shape.tileW, (w - gap * (shape.cols - 1)) / shape.cols, ((h - gap * (shape.rows - 1)) / shape.rows) * (16 / 9));
    this.tilesEl.style.setProperty('--wtc-w', `${Math.max(80, Math.floor(tw))}px`);
  }

  /** Every 2 seconds each remote tile is looked at in 32 × 18 pixels. */
  private sample(on: boolean): void {
    if (on && !this.sampler) this.sampler = setInterval(() => this.check(), 2000);
    if (!on && this.sampler) {
      clearInterval(this.sampler);
      this.sampler = null;
    }
  }

  private check(): void {
    const ctx = this.canvas.getContext('2d', { willReadFrequently: true });
    if (!ctx) return;
    const now = Date.now();
    for (const [id, tile] of this.tiles) {
      if (id === OWN) continue;
      const v = tile.video;
      const hasSize = v.videoWidth > 0 && v.videoHeight > 0;
      let b = 0;
      if (hasSize) {
        ctx.drawImage(v, 0, 0, 32, 18);
        b = brightest(ctx.getImageData(0, 0, 32, 18).data);
      }
      tile.el.dataset.bright = String(b);
      this.showState(id, tile);
      if (tile.watch.check({ hasSize, brightest: b, roomPaused: this.opts.roomPaused?.() ?? false }, now)) this.mesh.askRepair(id);
    }
  }

  /** The member whose tile is big, or null. */
  get bigId(): string | null {
    return this.big;
  }

  destroy(): void {
    this.sample(false);
    this.resize.disconnect();
    this.el.remove();
  }
}
