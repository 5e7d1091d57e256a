// The stutter monitor on the page: samples from the element, remedies carried
// out on the playback road (caps and stream restarts), the stutter bar and
// the quality choices the menus show.
import './stutter.css';
import { S, setSettings } from '../core/app';
import type { SettingsRecord } from '../core/settings';
import { build } from '../core/platform';
import { store } from '../core/store';
import { t } from '../i18n/i18n';
import { toast } from '../ui/toast';
import { pictureClass } from '../playback/caps';
import { conversionLimit, playback } from '../playback/index';
import type { StreamMode } from '../playback/modes';
import type { PlayItem } from '../play/item';
import {
  PREF_KEY,
  classLabel,
  hardwareConversion,
  isConverting,
  lowerClasses,
  lowerOffered,
  measuresFor,
  playPath,
  readPref,
  type Measure,
  type PlayPath,
  type Reaction,
  type StutterPref,
} from './model';
import { StutterMonitor, type MonitorHost } from './monitor';

const ua = (): string => navigator.userAgent;

/** Per item: the mode before the first switch. */
let modeBefore: StreamMode | null = null;
let casting: () => boolean = () => false;
let inRoom: () => boolean = () => false;
let switching = false;

function road() {
  return playback();
}

function video(): HTMLVideoElement | null {
  return road()?.element ?? null;
}

function item(): PlayItem | null {
  return road()?.current ?? null;
}

function probeOf(it: PlayItem | null): Record<string, unknown> {
  const d = it?.dprobe;
  return d && typeof d === 'object' ? (d as unknown as Record<string, unknown>) : {};
}

/** The item's own class: the native probe's, else the element's. */
function itemClass(): number {
  const d = probeOf(item());
  const w = Number(d.width) || 0;
  const h = Number(d.height) || 0;
  if (w > 0 && h > 0) return pictureClass(w, h);
  const v = video();
  return v && v.videoWidth ? pictureClass(v.videoWidth, v.videoHeight) : 0;
}

function playingClass(): number {
  const v = video();
  const own = v && v.videoWidth ? pictureClass(v.videoWidth, v.videoHeight) : itemClass();
  const cap = road()?.caps?.maxH;
  return cap ? Math.min(cap, own) : own;
}

export function currentPath(): PlayPath {
  const r = road();
  const it = item();
  const snap = (r?.snapshot() ?? {}) as { hls?: boolean };
  return playPath({
    engine: r?.mode === 'wasm',
    desktop: build() === 'desktop',
    kind: it?.kind ?? '',
    grab: !!it?.grab && !it.ff,
    url: it?.url,
    hls: !!snap.hls,
    m3u8: /\.m3u8(?:$|[?#])/i.test(it?.url ?? ''),
  });
}

function converting(): boolean {
  return isConverting(road()?.mode ?? 'browser');
}

function hdr(): boolean {
  const d = probeOf(item());
  return d.hdr === true || /smpte2084|arib-std-b67/i.test(String(d.transfer ?? d.color_transfer ?? ''));
}

/** The conversion mode: the current converting mode, else tonemap for HDR or transcode. */
function conversionMode(): StreamMode {
  const m = road()?.mode ?? 'browser';
  return isConverting(m) ? m : hdr() ? 'tonemap' : 'transcode';
}

/** Restarts the stream in `mode` keeping speed and play state; the monitor rests after it. */
async function restart(mode: StreamMode): Promise<boolean> {
  const r = road();
  const v = video();
  if (!r || !v) return false;
  if (modeBefore === null) modeBefore = r.mode;
  const rate = v.playbackRate;
  const paused = v.paused;
  const it = item();
  if (it && currentPath() === 'desktop-url') it.ff = true;
  switching = true;
  let ok = false;
  try {
    ok = await r.restream(mode);
  } finally {
    switching = false;
    monitor.restarted();
  }
  const nv = video();
  if (ok && nv) {
    nv.playbackRate = rate;
    nv.defaultPlaybackRate = rate;
    if (paused) nv.pause();
  }
  return ok;
}

function storePref(p: StutterPref): void {
  store().set(PREF_KEY, p);
}

/** Plays at a lower class; `remember` stores the choice for this browser. */
export async function lowerTo(cls: number, remember = false, auto = false): Promise<void> {
  const r = road();
  if (!r || !item()) return;
  if (remember) {
    const before = readPref(store(), ua());
    storePref({ choice: 'lower', ua: ua(), at: Date.now(), prevMaxRes: before?.prevMaxRes ?? S().maxRes });
    const cur = S().maxRes === 'auto' ? Infinity : Number(S().maxRes);
    if (cur > cls) setSettings({ maxRes: String(cls) as SettingsRecord['maxRes'] });
  }
  const path = currentPath();
  r.setCaps({ maxH: cls });
  if (path === 'desktop-file' || path === 'desktop-url') await restart(conversionMode());
  else if (path === 'desktop-grab') await restart(r.mode === 'browser' ? 'remux' : r.mode);
  else monitor.restarted();
  const q = classLabel(cls);
  if (auto) toast(t('st.autoLowered', { q }), t('st.restore'), () => void restoreOriginal());
  else toast(t('st.lowered', { q }));
}

/** Keeps the resolution and applies a smoothness measure. */
export async function keepSmooth(m: Measure, remember = false, auto = false): Promise<void> {
  const r = road();
  if (!r || !item()) return;
  if (remember) storePref({ choice: 'keep', ua: ua(), at: Date.now() });
  if (!monitor.applied.includes(m)) monitor.applied.push(m);
  const path = currentPath();
  if (m === 'boost') {
    monitor.boosted = true;
    r.setCaps({ boost: true });
    if (path === 'desktop-file') await restart(r.mode === 'browser' ? 'direct' : r.mode);
    else if (path === 'desktop-grab') await restart(r.mode === 'browser' ? 'remux' : r.mode);
  } else if (m === 'fullres') {
    await restart(conversionMode());
  } else {
    r.setCaps({ fps: 30 });
    await restart(conversionMode());
  }
  if (auto) toast(t('st.autoKept', { how: t(measureKey(m)) }));
}

/** "Original quality": back to the item's own resolution and mode, the choice forgotten. */
export async function restoreOriginal(): Promise<void> {
  const r = road();
  const p = store().get<unknown>(PREF_KEY, null) as Partial<StutterPref> | null;
  if (p && p.ua === ua() && typeof p.prevMaxRes === 'string') setSettings({ maxRes: p.prevMaxRes as SettingsRecord['maxRes'] });
  store().remove(PREF_KEY);
  monitor.applied = [];
  monitor.boosted = false;
  monitor.dismissed = true;
  if (!r || !item()) return;
  r.setCaps({ maxH: null, fps: null, boost: false });
  const before = modeBefore;
  modeBefore = null;
  if (before && before !== r.mode) {
    const it = item()!;
    if (before === 'browser' && it.kind === 'url') it.ff = false;
    await restart(before);
  } else if (currentPath() === 'desktop-file' || currentPath() === 'desktop-url' || currentPath() === 'desktop-grab') {
    await restart(r.mode);
  }
  modeBefore = null;
  toast(t('st.restored'));
}

/** Turns the larger read-ahead off again. */
export async function boostOff(): Promise<void> {
  const r = road();
  if (!r) return;
  monitor.applied = monitor.applied.filter((x) => x !== 'boost');
  monitor.boosted = false;
  r.setCaps({ boost: false });
  if (currentPath().startsWith('desktop-')) await restart(r.mode);
}

/** A hand change of the maximum playback resolution forgets a stored "lower" choice. */
export function maxResChangedByHand(): void {
  if (readPref(store(), ua())?.choice === 'lower') store().remove(PREF_KEY);
}

const measureKey = (m: Measure): string => (m === 'boost' ? 'st.keepBoost' : m === 'fullres' ? 'st.keepGpu' : 'st.keep30');

/** The choices of the quality menu and the quality pills. */
export function qualityOptions(): {
  original: number;
  lower: number[];
  engine: boolean;
  webNote: boolean;
  measures: { m: Measure; on: boolean }[];
} {
  const path = currentPath();
  const own = itemClass();
  const hw = hardwareConversion(conversionLimit());
  return {
    original: own,
    lower: lowerOffered(path, true) ? lowerClasses(own) : [],
    engine: path === 'web-engine',
    webNote: path === 'hls-native' || path === 'web-native',
    measures: measuresFor(path, converting(), hw).map((m) => ({ m, on: monitor.applied.includes(m) })),
  };
}

// ---- the bar ------------------------------------------------------------------------

function closeBar(): void {
  document.getElementById('stutterBar')?.remove();
}

function showBar(r: Extract<Reaction, { do: 'ask' }>): void {
  closeBar();
  const path = currentPath();
  const bar = document.createElement('div');
  bar.id = 'stutterBar';
  bar.setAttribute('role', 'alert');
  const msg = document.createElement('p');
  const q = r.lower ? classLabel(r.lower) : '';
  if (r.applied) msg.textContent = t('st.cantSmooth') + (r.lower ? t('st.askLower', { q }) : '');
  else if (r.lower) msg.textContent = t('st.detected', { q });
  else msg.textContent = t('st.detectedKeep');
  bar.append(msg);
  const note = (key: string): void => {
    const n = document.createElement('p');
    n.className = 'st-note';
    n.textContent = t(key);
    bar.append(n);
  };
  if (path === 'web-engine') note('st.engineNote');
  if (path === 'hls-native' || path === 'web-native') note('st.webNote');
  if (build() === 'web' && r.measure) note('st.tipHw');
  const remember = document.createElement('label');
  remember.className = 'st-remember';
  const box = document.createElement('input');
  box.type = 'checkbox';
  remember.append(box, document.createTextNode(` ${t('st.remember')}`));
  const actions = document.createElement('div');
  actions.className = 'st-actions';
  const button = (key: string, primary: boolean, fn: () => void): void => {
    const b = document.createElement('button');
    b.type = 'button';
    b.textContent = t(key);
    if (primary) b.className = 'primary';
    b.addEventListener('click', () => {
      closeBar();
      monitor.barClosed();
      fn();
    });
    actions.append(b);
  };
  if (r.lower) button('st.lower', true, () => void lowerTo(r.lower!, box.checked));
  if (r.measure) button(measureKey(r.measure), !r.lower, () => void keepSmooth(r.measure!, box.checked));
  button('st.asIs', false, () => {});
  bar.append(remember, actions);
  (document.getElementById('stage') ?? document.body).append(bar);
}

// ---- the monitor on the page -----------------------------------------------------------

const host: MonitorHost = {
  now: () => Date.now(),
  active: () => {
    const v = video();
    return !!item() && !!v && !casting() && !switching && !v.error && !document.getElementById('errCard')?.checkVisibility?.();
  },
  visible: () => !document.hidden,
  itemClass,
  playingClass,
  counters: () => {
    // The in-page decoder counts its own pictures (the element only sees the canvas stream).
    const eq = road()?.engineQuality();
    if (eq) return { total: eq.total, dropped: eq.dropped };
    const v = video();
    if (!v || typeof v.getVideoPlaybackQuality !== 'function') return null;
    const q = v.getVideoPlaybackQuality();
    return { total: q.totalVideoFrames, dropped: q.droppedVideoFrames };
  },
  steady: () => {
    const v = video();
    return !!v && !v.paused && !v.seeking && v.playbackRate <= 1.5 && !monitor.buffering && v.readyState >= 3;
  },
  path: currentPath,
  converting,
  hardware: () => hardwareConversion(conversionLimit()),
  hlsHasLower: () => lowerClasses(playingClass()).length > 0,
  pref: () => readPref(store(), ua()),
  ahead: () => {
    const v = video();
    if (!v) return 0;
    for (let i = 0; i < v.buffered.length; i++) {
      if (v.buffered.start(i) <= v.currentTime + 0.1 && v.buffered.end(i) >= v.currentTime) return v.buffered.end(i) - v.currentTime;
    }
    return 0;
  },
  remaining: () => {
    const v = video();
    return v && Number.isFinite(v.duration) ? v.duration - v.currentTime : Infinity;
  },
  mayPauseForBuffer: () => {
    const r = road();
    return !!r && r.duration() > 0 && r.mode !== 'wasm' && !inRoom() && !casting();
  },
  pauseForBuffer: (on) => {
    const v = video();
    if (!v) return;
    if (on) {
      v.pause();
      toast(t('st.buffering'));
    } else void v.play().catch(() => {});
  },
  lower: (cls, remember, auto) => void lowerTo(cls, remember, auto),
  keep: (m, remember, auto) => void keepSmooth(m, remember, auto),
  showBar,
  closeBar,
};

export const monitor = new StutterMonitor(host);

let wiredEl: HTMLVideoElement | null = null;
const onWaiting = (): void => monitor.waiting();
const onSeeking = (): void => monitor.seeked();

function wire(v: HTMLVideoElement | null): void {
  if (v === wiredEl) return;
  wiredEl?.removeEventListener('waiting', onWaiting);
  wiredEl?.removeEventListener('seeking', onSeeking);
  wiredEl = v;
  v?.addEventListener('waiting', onWaiting);
  v?.addEventListener('seeking', onSeeking);
}

let timer: ReturnType<typeof setInterval> | null = null;

/** Starts the once-a-second monitor (for the page's life). */
export function startStutter(o: { casting?: () => boolean; inRoom?: () => boolean } = {}): void {
  if (o.casting) casting = o.casting;
  if (o.inRoom) inRoom = o.inRoom;
  if (timer) return;
  document.addEventListener('visibilitychange', () => {
    if (!document.hidden) monitor.becameVisible();
  });
  timer = setInterval(() => {
    wire(video());
    try {
      monitor.tick();
    } catch (e) {
      console.error('stutter monitor', e);
    }
  }, 1000);
}

/** A new item starts. */
export function stutterReset(): void {
  modeBefore = null;
  monitor.reset();
  wire(video());
}
