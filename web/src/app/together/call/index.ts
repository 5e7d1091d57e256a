// The call as the room shows it: the controls (join, camera and microphone, show my video,
// share the screen, leave), the grid, and the room's hooks that feed the mesh. Where the
// browser has no peer connections (the desktop's web view) the controls say why.
import { t } from '../../i18n/i18n';
import { toast } from '../../ui/toast';
import { CallGrid } from './grid';
import type { CallHooks } from '../room';
import { CallMesh, type CallNote, type CallOptions, type CallRoom } from './mesh';
import { blackRepair, brightest, copySize, validSfuKey } from './logic';

export interface CallSetup {
  room: CallRoom;
  /** Where the controls and the grid go. */
  mount: HTMLElement;
  /** The player's video element, for "Show my video". */
  player?: () => HTMLVideoElement | null;
  /** Whether this member is the room's host (large rooms are the host's). */
  isHost?: () => boolean;
  /** The room's code (a remembered large-room key is sent again in a new room). */
  code?: () => string;
  /** Whether the player has an item of its own (a guest without one joins a call to watch). */
  hasItem?: () => boolean;
  /** The member is the audience of a lecture: joining the call asks for no camera or microphone. */
  audience?: () => boolean;
  mesh?: CallOptions;
  /** The room's playback, for the guest bar of watching mode. */
  control?: RoomControl;
}

/** The room clock as the guest bar drives it. */
export interface RoomControl {
  canControl(): boolean;
  clock(): number;
  state(): { playing: boolean; rate: number } | null;
  /** The room media's duration (0 when unknown). */
  duration(): number;
  /** The member who sent the room media. */
  mediaBy(): string;
  set(playing: boolean, time: number, rate: number): boolean;
}

const clockText = (s: number): string => {
  const x = Math.max(0, Math.floor(s));
  const h = Math.floor(x / 3600);
  const m = Math.floor((x % 3600) / 60);
  const sec = String(x % 60).padStart(2, '0');
  return h ? `${h}:${String(m).padStart(2, '0')}:${sec}` : `${m}:${sec}`;
};

/** Whether this browser can make calls at all. */
export const callsPossible = (): boolean => typeof globalThis.RTCPeerConnection === 'function';

const NOTES: Record<CallNote, string> = {
  nodevice: 'wtc.noDevice',
  denied: 'wtc.denied',
  'lecture-watch': 'wtc.lectureWatch',
  'black-repair': 'wtc.blackRepair',
  'screen-unavailable': 'wtc.noScreen',
  'show-failed': 'err.generic',
  'show-cross-origin': 'err.crossOrigin',
  'sfu-failed': 'wtc.sfuFailed',
};

/** A large-room key kept for this page's session only (never written to storage). */
let remembered: { appId: string; secret: string } | null = null;

export class CallView {
  readonly mesh: CallMesh;
  readonly grid: CallGrid;
  readonly bar: HTMLElement;
  private lastRepair = -Infinity;
  private copy: { stream: MediaStream; since: number; stop: () => void } | null = null;
  readonly sfuEl: HTMLElement;
  private sfuMsg = '';
  /** The state the last message was shown in: a new state clears it. */
  private sfuMsgState = '';
  private sfuSentFor = '';
  /** The host stopped showing once: no more automatic showing. */
  private stoppedOnce = false;
  private autoBusy = false;
  /** The broadcast studio's output is what is shown: the black-picture repair leaves it alone. */
  studioLive = false;
  private manyShown = false;
  private readonly guest: { el: HTMLElement; play: HTMLButtonElement; seek: HTMLInputElement; time: HTMLElement };
  private guestTimer: ReturnType<typeof setInterval> | null = null;

  constructor(private readonly setup: CallSetup) {
    this.mesh = new CallMesh(setup.room, {
      ...setup.mesh,
      onChange: () => this.render(),
      onNote: (n) => toast(t(NOTES[n])),
      onBlack: () => this.repairBlack(),
    });
    this.grid = new CallGrid(this.mesh, {
      nameOf: (id) => setup.room.members.find((m) => m.id === id)?.name ?? '',
      roomPaused: () => setup.control?.state()?.playing === false,
      onBigClick: () => this.bigClick(),
      onLayout: () => this.renderGuest(),
    });
    this.guest = this.makeGuestBar();
    this.bar = document.createElement('div');
    this.bar.className = 'wtc-bar';
    this.sfuEl = document.createElement('div');
    this.sfuEl.className = 'wtc-sfu';
    setup.mount.append(this.bar, this.sfuEl, this.grid.el, this.guest.el);
    this.render();
  }

  /** The room's hooks for this call. */
  hooks(): CallHooks {
    return {
      onMembers: (m) => {
        this.grid.showers = new Set(m.filter((x) => x.show).map((x) => x.id));
        this.mesh.onMembers(m);
        this.auto(m);
        const code = this.setup.code?.() ?? '';
        if (remembered && code && code !== this.sfuSentFor && this.setup.isHost?.())
          this.sfuTurnOn(remembered.appId, remembered.secret, true);
      },
      onRtc: (from, data) => this.mesh.onRtc(from, data),
      onIce: (msg) => this.mesh.onIce(msg),
      onSfu: (msg) => {
        if (msg.t === 'sfuok') this.sfuNote('wtc.sfuOk');
        this.mesh.onSfu(msg);
        this.render();
      },
      onSub: (from, text) => this.mesh.onSub(from, text),
      onLeft: () => this.mesh.end(),
    };
  }

  private button(act: string, key: string, fn: () => void | Promise<unknown>): HTMLButtonElement {
    const b = document.createElement('button');
    b.type = 'button';
    b.className = 'wtc-btn';
    b.dataset.act = act;
    b.textContent = t(key);
    b.addEventListener('click', () => void fn());
    return b;
  }

  render(): void {
    const m = this.mesh;
    this.bar.replaceChildren();
    if (!callsPossible()) {
      const p = document.createElement('p');
      p.className = 'wtc-off';
      p.textContent = t('wtc.needWeb');
      this.bar.append(p);
      this.grid.render();
      return;
    }
    if (!m.inCall) {
      this.bar.append(
        this.button('join', 'wtc.join', () =>
          this.setup.audience?.() ? m.start({ camera: false, askMedia: false, lecture: true }) : m.start({ camera: true }),
        ),
        this.button('watch', 'wtc.watch', () => m.start({ camera: false, askMedia: false })),
      );
    } else {
      if (!m.local) this.bar.append(this.button('upgrade', 'wtc.upgrade', () => m.upgrade()));
      if (m.presenting) this.bar.append(this.button('stopShow', 'wtc.stopShow', () => this.stopShow()));
      else if (!m.sharing && this.setup.player) this.bar.append(this.button('show', 'wtc.show', () => this.showPlayer()));
      if (m.sharing) this.bar.append(this.button('stopShare', 'wtc.stopShare', () => m.stopShow()));
      else if (!m.presenting && typeof navigator.mediaDevices?.getDisplayMedia === 'function') {
        this.bar.append(this.button('share', 'wtc.share', () => m.shareScreen()));
      }
      this.bar.append(this.button('leave', 'wtc.leave', () => this.leave()));
    }
    this.bar.dataset.state = m.inCall ? (m.watchOnly ? 'watch' : 'call') : 'off';
    this.renderSfu();
    this.grid.render();
    this.renderGuest();
  }

  // ---- watching mode ---------------------------------------------------------------

  /** Watching mode: no item of one's own and the big tile is the room media's sender. */
  private watching(): boolean {
    const c = this.setup.control;
    const big = this.grid.bigId;
    return !!c && !!big && this.mesh.inCall && !this.setup.hasItem?.() && big === c.mediaBy();
  }

  private makeGuestBar() {
    const el = document.createElement('div');
    el.className = 'wtc-guest';
    el.hidden = true;
    const btn = (act: string, label: string, key: string, fn: () => void) => {
      const b = document.createElement('button');
      b.type = 'button';
      b.className = 'wtc-gbtn';
      b.dataset.act = act;
      b.textContent = label;
      b.title = t(key);
      b.setAttribute('aria-label', t(key));
      b.addEventListener('click', fn);
      el.append(b);
      return b;
    };
    btn('back', '⟲ 10', 'wtc.back10', () => this.seekBy(-10));
    const play = btn('play', '▶', 'wtc.playPause', () => this.toggleRoom());
    btn('fwd', '10 ⟳', 'wtc.fwd10', () => this.seekBy(10));
    const seek = document.createElement('input');
    seek.type = 'range';
    seek.min = '0';
    seek.step = '1';
    seek.className = 'wtc-seek';
    seek.setAttribute('aria-label', t('wtc.seek'));
    seek.addEventListener('change', () => {
      const c = this.setup.control;
      const st = c?.state();
      if (c) c.set(st?.playing ?? false, Number(seek.value), st?.rate ?? 1);
      this.renderGuest();
    });
    const time = document.createElement('span');
    time.className = 'wtc-gtime';
    el.append(seek, time);
    return { el, play, seek, time };
  }

  private renderGuest(): void {
    const c = this.setup.control;
    const on = this.watching() && !!c?.canControl();
    this.guest.el.hidden = !on;
    if (on && !this.guestTimer) this.guestTimer = setInterval(() => this.renderGuest(), 500);
    if (!on && this.guestTimer) {
      clearInterval(this.guestTimer);
      this.guestTimer = null;
    }
    if (!on || !c) return;
    const st = c.state();
    const dur = c.duration();
    const now = c.clock();
    this.guest.play.textContent = st?.playing ? '⏸' : '▶';
    this.guest.el.dataset.playing = String(!!st?.playing);
    this.guest.seek.max = String(Math.max(1, Math.floor(dur)));
    if (document.activeElement !== this.guest.seek) this.guest.seek.value = String(Math.floor(now));
    const rate = st && st.rate !== 1 ? ` · ${st.rate}×` : '';
    this.guest.time.textContent = clockText(now) + (dur > 0 ? ` / ${clockText(dur)}` : '') + rate;
  }

  private seekBy(d: number): void {
    const c = this.setup.control;
    if (!c?.canControl()) return;
    const st = c.state();
    const dur = c.duration();
    const to = Math.max(0, dur > 0 ? Math.min(dur, c.clock() + d) : c.clock() + d);
    c.set(st?.playing ?? false, to, st?.rate ?? 1);
    this.renderGuest();
  }

  private toggleRoom(): void {
    const c = this.setup.control;
    if (!c) return;
    if (!c.canControl()) {
      toast(t('wt.hostOnly'));
      return;
    }
    const st = c.state();
    c.set(!st?.playing, c.clock(), st?.rate ?? 1);
    this.renderGuest();
  }

  /** In watching mode a click on the big tile toggles the room's playback. */
  private bigClick(): boolean {
    if (!this.watching()) return false;
    this.toggleRoom();
    return true;
  }

  // ---- large rooms ---------------------------------------------------------------

  /** The status of large rooms, and for the host the key form or "Turn off". */
  private renderSfu(): void {
    const m = this.mesh;
    const on = !!m.sfu;
    const el = this.sfuEl;
    el.replaceChildren();
    // A message stays until a publication starts or ends.
    const sending = m.pubLive ? 'sending' : 'idle';
    if (this.sfuMsg && this.sfuMsgState && this.sfuMsgState !== sending) this.sfuMsg = '';
    this.sfuMsgState = sending;
    el.dataset.state = m.pubLive ? 'sending' : on ? 'on' : 'off';
    const head = document.createElement('div');
    head.className = 'wtc-sfu-head';
    const title = document.createElement('strong');
    title.textContent = t('wtc.sfuTitle');
    head.append(title);
    if (on) {
      const badge = document.createElement('span');
      badge.className = 'wtc-badge';
      badge.textContent = t(m.pubLive ? 'wtc.badgeSending' : 'wtc.badgeOn');
      head.append(badge);
    }
    const status = document.createElement('p');
    status.className = 'wtc-sfu-status';
    const viewers = this.setup.room.members.filter((x) => x.watch).length;
    status.textContent = this.sfuMsg || (m.pubLive ? t('wtc.sfuSending', { n: viewers }) : on ? t('wtc.sfuIdle') : t('wtc.sfuDirect'));
    el.append(head, status);
    if (!this.setup.isHost?.()) return;
    if (on) {
      el.append(this.button('sfuOff', 'wtc.sfuOff', () => this.sfuTurnOff()));
      return;
    }
    const form = document.createElement('form');
    form.className = 'wtc-sfu-form';
    const field = (name: string, key: string, type: string) => {
      const l = document.createElement('label');
      const span = document.createElement('span');
      span.textContent = t(key);
      const i = document.createElement('input');
      i.name = name;
      i.type = type;
      i.autocomplete = 'off';
      i.spellcheck = false;
      l.append(span, i);
      form.append(l);
      return i;
    };
    const id = field('appId', 'wtc.sfuId', 'text');
    const secret = field('secret', 'wtc.sfuSecret', 'password');
    const keep = document.createElement('label');
    keep.className = 'wtc-sfu-keep';
    const box = document.createElement('input');
    box.type = 'checkbox';
    box.name = 'remember';
    box.checked = !!remembered;
    keep.append(box, document.createTextNode(' ' + t('wtc.sfuRemember')));
    const go = document.createElement('button');
    go.type = 'submit';
    go.className = 'wtc-btn';
    go.dataset.act = 'sfuOn';
    go.textContent = t('wtc.sfuOn');
    form.append(keep, go);
    form.addEventListener('submit', (e) => {
      e.preventDefault();
      if (!validSfuKey(id.value, secret.value)) {
        this.sfuNote('wtc.sfuBadForm');
        return;
      }
      remembered = box.checked ? { appId: id.value.trim(), secret: secret.value.trim() } : null;
      this.sfuTurnOn(id.value.trim(), secret.value.trim());
    });
    el.append(form);
  }

  private sfuNote(key: string, vars?: Record<string, string>): void {
    this.sfuMsg = t(key, vars);
    this.render();
  }

  private sfuTurnOn(appId: string, secret: string, quiet = false): void {
    this.sfuSentFor = this.setup.code?.() ?? '';
    this.setup.room.send({ t: 'sfu', appId, secret });
    if (!quiet) this.sfuNote('wtc.sfuChecking');
  }

  private sfuTurnOff(): void {
    remembered = null;
    this.setup.room.send({ t: 'sfu', off: true });
    this.sfuMsg = '';
    this.mesh.onSfu({ t: 'sfuRecord', sfu: null });
    this.render();
  }

  /** An `error` of the room about large rooms (its code begins with "sfu"). */
  sfuError(code: string): void {
    const key = `wt.err.${code}`;
    const text = t(key);
    this.sfuMsg = t('wtc.sfuConnFail', { code }) + (text !== key ? ` — ${text}` : '');
    this.render();
  }

  /**
   * What happens by itself: a guest without an item of its own joins to watch when someone is in
   * the call with a camera or a shown video; the host shows a loaded video once two or more are
   * present and nobody shows yet (until the host stops showing once).
   */
  private auto(members: readonly { id: string; name: string; call?: boolean; watch?: boolean; show?: boolean }[]): void {
    if (!callsPossible() || this.autoBusy) return;
    const me = this.setup.room.you;
    const m = this.mesh;
    const sender = members.find((x) => x.id !== me && x.call && (x.show || !x.watch));
    if (!m.inCall && sender && this.setup.hasItem && !this.setup.hasItem()) {
      this.autoBusy = true;
      void m.start({ camera: false, askMedia: false }).finally(() => (this.autoBusy = false));
      toast(t(sender.show ? 'wtc.autoWatch' : 'wtc.autoCall', { name: sender.name }));
      return;
    }
    // Many viewers and direct links only: the host is told once about large rooms.
    if (this.setup.isHost?.() && members.length >= 7 && !m.sfu && !this.manyShown) {
      this.manyShown = true;
      toast(t('wtc.many'), t('wtc.sfuTitle'), () => this.sfuEl.querySelector<HTMLInputElement>('input[name="appId"]')?.focus());
    }
    const v = this.setup.player?.();
    const loaded = !!v && v.readyState >= 2 && !!this.setup.hasItem?.();
    if (this.setup.isHost?.() && loaded && members.length >= 2 && !this.stoppedOnce && !m.shown && !members.some((x) => x.show)) {
      this.autoBusy = true;
      void this.showPlayer().finally(() => (this.autoBusy = false));
    }
  }

  leave(): void {
    this.stopCopy();
    this.mesh.end();
  }

  /** Shows the player's own picture and sound to the call, and plays it. */
  async showPlayer(): Promise<boolean> {
    const v = this.setup.player?.();
    if (!v) return false;
    if (!this.mesh.inCall) await this.mesh.start({ camera: false, askMedia: false });
    let s: MediaStream;
    try {
      s = (v as HTMLVideoElement & { captureStream(): MediaStream }).captureStream();
    } catch (e) {
      toast(t((e as DOMException)?.name === 'SecurityError' ? 'err.crossOrigin' : 'err.generic'));
      return false;
    }
    this.mesh.show(s);
    toast(t('wtc.showing'));
    void v.play().catch(() => {});
    return true;
  }

  stopShow(): void {
    this.stoppedOnce = true;
    this.stopCopy();
    this.mesh.stopShow();
  }

  /**
   * A viewer says the shown picture arrives black: unless the own picture is dark itself,
   * a canvas copy of the player is sent instead.
   */
  private repairBlack(): void {
    const v = this.setup.player?.();
    if (!v) return;
    let own = 0;
    try {
      const c = document.createElement('canvas');
      c.width = 32;
      c.height = 18;
      const ctx = c.getContext('2d', { willReadFrequently: true });
      ctx?.drawImage(v, 0, 0, 32, 18);
      own = ctx ? brightest(ctx.getImageData(0, 0, 32, 18).data) : 0;
    } catch {
      own = 255;
    }
    const now = Date.now();
    const size = copySize(v.videoWidth, v.videoHeight);
    const act = blackRepair({
      now,
      lastRepair: this.lastRepair,
      studioLive: this.studioLive,
      ownBrightest: own,
      copySince: this.copy?.since ?? null,
      canCopy: !!size,
      transcodedThisItem: true,
      desktopLocal: false,
    });
    if (act !== 'copy' || !size) return;
    this.lastRepair = now;
    const c = document.createElement('canvas');
    c.width = size.w;
    c.height = size.h;
    const ctx = c.getContext('2d');
    if (!ctx) return;
    let live = true;
    const draw = () => {
      if (live) ctx.drawImage(v, 0, 0, size.w, size.h);
    };
    const timer = setInterval(draw, 200);
    const onFrame = () => {
      if (!live) return;
      draw();
      v.requestVideoFrameCallback?.(onFrame);
    };
    v.requestVideoFrameCallback?.(onFrame);
    draw();
    const stream = (c as HTMLCanvasElement & { captureStream(fps: number): MediaStream }).captureStream(30);
    for (const a of this.mesh.shown?.getAudioTracks() ?? []) stream.addTrack(a);
    this.copy = {
      stream,
      since: now,
      stop: () => {
        live = false;
        clearInterval(timer);
        for (const tr of stream.getVideoTracks()) tr.stop();
      },
    };
    this.mesh.show(stream);
    toast(t('wtc.blackRepair'));
  }

  private stopCopy(): void {
    this.copy?.stop();
    this.copy = null;
  }
}
