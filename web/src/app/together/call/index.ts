// The call as the room shows it: the controls (join, camera and microphone, show my video,
// share the screen, leave), the grid, and the room's hooks that feed the mesh. Where the
// browser has no peer connections (the desktop's web view) the controls say why.
import { t } from '../../i18n/i18n';
import { toast } from '../../ui/toast';
import { CallGrid } from './grid';
import type { CallHooks } from '../room';
import { CallMesh, type CallNote, type CallOptions, type CallRoom } from './mesh';
import { blackRepair, brightest, copySize } from './logic';

export interface CallSetup {
  room: CallRoom;
  /** Where the controls and the grid go. */
  mount: HTMLElement;
  /** The player's video element, for "Show my video". */
  player?: () => HTMLVideoElement | null;
  mesh?: CallOptions;
}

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
};

export class CallView {
  readonly mesh: CallMesh;
  readonly grid: CallGrid;
  readonly bar: HTMLElement;
  private lastRepair = -Infinity;
  private copy: { stream: MediaStream; since: number; stop: () => void } | null = null;

  constructor(private readonly setup: CallSetup) {
    this.mesh = new CallMesh(setup.room, {
      ...setup.mesh,
      onChange: () => this.render(),
      onNote: (n) => toast(t(NOTES[n])),
      onBlack: () => this.repairBlack(),
    });
    this.grid = new CallGrid(this.mesh, {
      nameOf: (id) => setup.room.members.find((m) => m.id === id)?.name ?? '',
    });
    this.bar = document.createElement('div');
    this.bar.className = 'wtc-bar';
    setup.mount.append(this.bar, this.grid.el);
    this.render();
  }

  /** The room's hooks for this call. */
  hooks(): CallHooks {
    return {
      onMembers: (m) => {
        this.grid.showers = new Set(m.filter((x) => x.show).map((x) => x.id));
        this.mesh.onMembers(m);
      },
      onRtc: (from, data) => this.mesh.onRtc(from, data),
      onIce: (msg) => this.mesh.onIce(msg),
      onSfu: () => {},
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
        this.button('join', 'wtc.join', () => m.start({ camera: true })),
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
    this.grid.render();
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
      studioLive: false,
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
