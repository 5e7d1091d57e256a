// The stutter monitor: once a second it samples the frame counters of a
// high-resolution item, and on a stutter verdict applies the stored choice or
// asks with the stutter bar. Clock, samples and actions come from its host,
// so the same logic runs on the page and under a fake clock in tests.
import { StutterWindow, react, starvedCounts, type Measure, type PlayPath, type Reaction, type StutterPref } from './model';

export const BAR_CLOSE_MS = 25_000;
export const REST_NEW_ITEM_MS = 3000;
export const REST_VISIBLE_MS = 3000;
export const REST_SEEK_MS = 3000;
export const REST_VERDICT_MS = 5000;
export const REST_RESTART_MS = 4000;
export const REST_BUFFERED_MS = 1500;
export const BUFFER_AHEAD_S = 8;
export const BUFFER_WAIT_MS = 12_000;

export interface MonitorHost {
  now(): number;
  /** An item plays and nothing else owns it (not casting, no quality switch, no error). */
  active(): boolean;
  visible(): boolean;
  /** The item's own class, and the class it plays at now. */
  itemClass(): number;
  playingClass(): number;
  counters(): { total: number; dropped: number } | null;
  /** Playing, not seeking, speed at most 1.5, not buffering. */
  steady(): boolean;
  path(): PlayPath;
  converting(): boolean;
  hardware(): boolean;
  hlsHasLower(): boolean;
  pref(): StutterPref | null;
  /** Seconds buffered ahead of the playhead, and to the end. */
  ahead(): number;
  remaining(): number;
  /** A starved wait may pause for buffering here (known duration, no engine, no room, not casting). */
  mayPauseForBuffer(): boolean;
  pauseForBuffer(on: boolean): void;
  /** Actions. */
  lower(cls: number, remember: boolean, auto: boolean): void;
  keep(m: Measure, remember: boolean, auto: boolean): void;
  showBar(r: Extract<Reaction, { do: 'ask' }>): void;
  closeBar(): void;
}

export class StutterMonitor {
  readonly win = new StutterWindow();
  private stalls = 0;
  private starved = 0;
  private restUntil = 0;
  /** Per item. */
  applied: Measure[] = [];
  dismissed = false;
  barAt: number | null = null;
  boosted = false;
  private seen1440 = false;
  private bufferingSince: number | null = null;
  /** Last verdict (inspection). */
  lastVerdict: string | null = null;

  constructor(private readonly h: MonitorHost) {}

  rest(ms: number): void {
    this.restUntil = Math.max(this.restUntil, this.h.now() + ms);
  }

  get resting(): boolean {
    return this.h.now() < this.restUntil;
  }

  /** A new item: clears caps bookkeeping, counters, window and bar; rests 3 s. */
  reset(): void {
    this.win.clear();
    this.stalls = 0;
    this.starved = 0;
    this.applied = [];
    this.dismissed = false;
    this.boosted = false;
    this.seen1440 = false;
    this.bufferingSince = null;
    if (this.barAt !== null) this.h.closeBar();
    this.barAt = null;
    this.restUntil = 0;
    this.rest(REST_NEW_ITEM_MS);
  }

  seeked(): void {
    this.rest(REST_SEEK_MS);
  }

  becameVisible(): void {
    this.rest(REST_VISIBLE_MS);
  }

  restarted(): void {
    this.rest(REST_RESTART_MS);
  }

  /** The bar was answered or closed by the user. */
  barClosed(): void {
    this.barAt = null;
    this.dismissed = true;
  }

  /** A waiting event of the element. */
  waiting(): void {
    if (this.h.ahead() >= 1) {
      this.stalls++;
      return;
    }
    this.starved++;
    if (this.boosted && this.bufferingSince === null && this.h.mayPauseForBuffer()) {
      this.bufferingSince = this.h.now();
      this.h.pauseForBuffer(true);
    }
  }

  get buffering(): boolean {
    return this.bufferingSince !== null;
  }

  /** One step of the monitor (once a second). */
  tick(): void {
    const h = this.h;
    const now = h.now();
    if (this.bufferingSince !== null) {
      if (h.ahead() >= BUFFER_AHEAD_S || h.ahead() >= h.remaining() - 0.25 || now - this.bufferingSince >= BUFFER_WAIT_MS) {
        this.bufferingSince = null;
        h.pauseForBuffer(false);
        this.rest(REST_BUFFERED_MS);
      }
      return;
    }
    if (this.barAt !== null && now - this.barAt >= BAR_CLOSE_MS) {
      h.closeBar();
      this.barClosed();
    }
    if (!h.active()) return;
    if (h.itemClass() < 1440) {
      this.win.clear();
      return;
    }
    const cls = h.playingClass();
    const path = h.path();
    if (!this.seen1440) {
      this.seen1440 = true;
      if (h.pref()?.choice === 'keep' && !this.boosted && (path === 'web-engine' || path === 'hls' || path === 'web-native')) {
        this.boosted = true;
        this.applied.push('boost');
        h.keep('boost', false, true);
      }
    }
    const c = h.counters();
    if (!c) return;
    const ok = h.steady() && h.visible() && !this.resting;
    this.win.push({ at: now, total: c.total, dropped: c.dropped, stalls: this.stalls, starved: this.starved, ok });
    if (this.dismissed || this.barAt !== null) return;
    const v = this.win.verdict(starvedCounts(path, h.converting()));
    this.lastVerdict = v;
    if (!v) return;
    this.rest(REST_VERDICT_MS);
    this.win.clear();
    const r = react({
      pref: h.pref(),
      playingClass: cls,
      path,
      converting: h.converting(),
      hw: h.hardware(),
      hlsHasLower: h.hlsHasLower(),
      applied: this.applied,
    });
    if (r.do === 'lower') h.lower(r.cls, false, true);
    else if (r.do === 'keep') {
      this.applied.push(r.measure);
      if (r.measure === 'boost') this.boosted = true;
      h.keep(r.measure, false, true);
    } else {
      this.barAt = now;
      h.showBar(r);
    }
  }
}
