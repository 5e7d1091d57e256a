// The broadcast studio dialog: the stage with its scenes and layers, the
// sound mixer, the recording, going live to a room, and on the desktop the
// push to streaming platforms.
import './broadcast.css';
import { hooks } from '../core/hooks';
import { build, isPhone } from '../core/platform';
import { lazy } from '../core/lazy';
import { store } from '../core/store';
import { owners } from '../controls/owners';
import { native, errorText } from '../bridge/native';
import { currentLang, t } from '../i18n/i18n';
import { toast } from '../ui/toast';
import { confirmAsk, prompt } from '../ui/dialogs';
import { recordingSink } from '../capture/install';
import type { RecordingSink } from '../recorder/sink';
import { BroadcastMixer, MixerError, type Layer, type Source } from './mixer';
import {
  HANDLE_PX,
  clock,
  dragMove,
  dragResize,
  handleAt,
  hitTest,
  recordingName,
  type Handle,
  type LayerKind,
  type Rect,
  type SourceKind,
} from './layout';
import {
  DESTS_KEY,
  MAX_DESTS,
  PLATFORMS,
  REMEMBER_KEY,
  type Dest,
  type Platform,
  newDestId,
  platformLabel,
  readDests,
  readTargets,
  startFailure,
  targetLine,
  encoderLabel,
  usedDests,
  validServer,
} from './dests';
import { tree as el } from '../ui/dom';

// ---- what a watch-together room offers the studio (set by the room when it loads) -------------------

export interface RoomLink {
  /** Opens or joins a room in lecture mode and shows `stream` to its viewers. */
  show(stream: MediaStream): Promise<void>;
  /** Stops showing the studio. */
  stop(): void;
  /** Whether the room still shows the studio. */
  presenting(): boolean;
  /** How many people are in the room, the host counted. */
  members(): number;
  /** The invite link and the room code, or null outside a room. */
  invite(): { link: string; code: string } | null;
}

let room: RoomLink | null = null;
/** The room registers itself here; the studio then goes live into it. */
export function setRoomLink(link: RoomLink | null): void {
  room = link;
}

// ---- session state -------------------------------------------------------------------------------

let mixer: BroadcastMixer | null = null;
let dlg: HTMLDialogElement | null = null;
let selected = '';
let live = false;
let liveAt = 0;
let goingLive = false;
let pushing = false;
let pushStarting = false;
let pushStopping = false;
let pushAt = 0;
let pushStatus: Record<string, unknown> | null = null;
let pollTimer: ReturnType<typeof setInterval> | null = null;
let tickTimer: ReturnType<typeof setInterval> | null = null;
let recordSink: RecordingSink | null = null;
let recording = false;
let recStarting = false;
let dests: Dest[] = [];
let destsRead = false;
let message = '';
let messageSticky = false;
let messageTimer: ReturnType<typeof setTimeout> | null = null;
let paint: () => void = () => {};

const desktop = (): boolean => build() === 'desktop';
/** The desktop shares the screen only through its portal: without one the button hides. */
let screenShare = true;

/** Anything going on that closing the page should ask about. */
export function busy(): boolean {
  return live || pushing || pushStarting || pushStopping || recording;
}

/** For the room: the studio's output, a new stream for each viewer. */
export const studioOutput = {
  stream: (): MediaStream | null => {
    try {
      return mixer?.outputStream() ?? null;
    } catch {
      return null;
    }
  },
  live: (): boolean => live,
  stopLive: (): void => endLive(false),
};

function say(text: string, sticky = false): void {
  message = text;
  messageSticky = sticky;
  if (messageTimer) clearTimeout(messageTimer);
  messageTimer = sticky ? null : setTimeout(() => ((message = ''), paint()), 6000);
  paint();
}

function sayError(e: unknown): void {
  if (e instanceof MixerError) say(t(e.key, e.vars));
  else say(errorText(e).slice(0, 160));
}

function sourceWord(kind: SourceKind): string {
  return t(
    {
      screen: 'bs.screen',
      camera: 'bs.camera',
      video: 'bs.video',
      image: 'bs.image',
      text: 'bs.text',
      music: 'bs.kindMusic',
      mic: 'bs.mic',
    }[kind],
  );
}

function makeMixer(): BroadcastMixer {
  mixer ??= new BroadcastMixer({
    tickWorker: () => {
      try {
        return lazy.tickWorker();
      } catch {
        return null;
      }
    },
    sourceName: (kind, n) => (kind === 'mic' ? t('bs.mic') : kind === 'camera' && n === 1 ? t('bs.camera') : `${sourceWord(kind)} ${n}`),
    sceneName: (n) => t('bs.sceneName', { n }),
    textDefault: () => t('bs.textDefault'),
    changed: () => paint(),
  });
  return mixer;
}

async function wakeMixer(m: BroadcastMixer): Promise<void> {
  const notes = await m.wake();
  if (notes.length)
    say(notes.map((n) => t(n.key, n.vars?.name ? { name: n.vars.name === 'mic' ? t('bs.mic') : t('bs.camera') } : {})).join(' '), true);
}

function restIfIdle(): void {
  if (!dlg?.open && !busy()) mixer?.rest();
}

// ---- going live into a room ----------------------------------------------------------------------

async function goLive(): Promise<void> {
  const m = mixer;
  if (!m || goingLive) return;
  if (live) {
    endLive(true);
    return;
  }
  if (!m.hasPicture()) return say(t('bs.nothing'));
  goingLive = true;
  paint();
  try {
    await wakeMixer(m);
    if (!room) throw new Error(t('bs.noRoomService'));
    const stream = m.outputStream();
    try {
      await room.show(stream);
    } catch (e) {
      for (const tr of stream.getTracks()) tr.stop();
      throw e;
    }
    live = true;
    liveAt = performance.now();
    const inv = room.invite();
    let copied = false;
    if (inv)
      copied = await navigator.clipboard?.writeText(inv.link).then(
        () => true,
        () => false,
      );
    say(t(copied ? 'bs.liveCopied' : 'bs.liveSend'), true);
    startTick();
  } catch (e) {
    say(room?.invite() ? t('bs.playbackFailed') : t('bs.roomFailed', { msg: errorText(e).slice(0, 120) }));
  } finally {
    goingLive = false;
    paint();
  }
}

function endLive(byUser: boolean): void {
  if (!live) return;
  live = false;
  if (byUser) room?.stop();
  say(t('bs.ended'));
  restIfIdle();
  paint();
}

function startTick(): void {
  tickTimer ??= setInterval(() => {
    if (live && room && !room.presenting()) endLive(false);
    if (!busy() && !dlg?.open) {
      if (tickTimer) clearInterval(tickTimer);
      tickTimer = null;
    }
    paintStatus();
  }, 500);
}

// ---- recording -----------------------------------------------------------------------------------

async function toggleRecord(): Promise<void> {
  const m = mixer;
  // A press while the recorder is still starting waits for the start (it would stop nothing).
  if (!m || recStarting) return;
  if (recording) {
    recording = false;
    paint();
    const sink = recordSink;
    recordSink = null;
    const mime = m.recorder?.mime || 'video/x-matroska';
    try {
      await m.stopRecording();
      const where = await sink?.finish(mime);
      if (where) say(t('bs.saved', { name: where.split(/[\\/]/).pop() ?? where }), true);
    } catch (e) {
      await sink?.abort().catch(() => {});
      say(errorText(e).slice(0, 160));
    }
    restIfIdle();
    paint();
    return;
  }
  if (!m.hasPicture()) return say(t('bs.nothing'));
  await wakeMixer(m);
  const early: Uint8Array[] = [];
  let sink: RecordingSink | null = null;
  recording = true;
  recStarting = true;
  startTick();
  paint();
  try {
    const ext = await m.startRecording((b) => (sink ? sink.write(b) : void early.push(b)));
    sink = recordingSink(`${recordingName(new Date())}.${ext}`);
    recordSink = sink;
    for (const b of early.splice(0)) await sink.write(b);
  } catch (e) {
    recording = false;
    sayError(e);
  } finally {
    recStarting = false;
  }
  paint();
}

// ---- push ---------------------------------------------------------------------------------------

const remember = (): boolean => store().get<unknown>(REMEMBER_KEY, true) !== false;

function saveDests(): void {
  store().set(
    DESTS_KEY,
    dests.map((d) => ({ id: d.id, platform: d.platform, on: d.on })),
  );
}

const destName = (d: Dest): string => platformLabel(d.platform, currentLang(), t('bs.pCustom'));

async function readDestList(): Promise<void> {
  if (destsRead) return;
  destsRead = true;
  dests = readDests(store().get<unknown>(DESTS_KEY, null)).map((d) => ({ ...d, server: '', key: '', show: false }));
  if (!desktop()) return;
  await Promise.all(
    dests.map(async (d) => {
      try {
        const saved = await native.push_key_get(d.id);
        if (saved && !d.server && !d.key) {
          d.server = saved.server;
          d.key = saved.key;
        }
      } catch {
        /* nothing stored */
      }
    }),
  );
  paint();
}

async function startPush(): Promise<void> {
  const m = mixer;
  if (!m || pushing || pushStarting) return;
  if (!m.hasPicture()) return say(t('bs.nothing'));
  const used = usedDests(dests);
  if (!used.length) return say(t('bs.noDest'));
  const bad = used.find((d) => !validServer(d.server));
  if (bad) return say(t('bs.badServer', { name: destName(bad) }));
  pushStarting = true;
  let keyNote = '';
  paint();
  try {
    saveDests();
    if (remember()) {
      const failed: string[] = [];
      for (const d of used)
        await native.push_key_set(d.id, d.server.trim(), d.key.trim()).catch(() => {
          failed.push(destName(d));
        });
      // The key was not stored: say so, so nobody counts on finding it next time.
      if (failed.length) keyNote = t('bs.keyNotSaved', { names: failed.join(', ') });
    }
    await wakeMixer(m);
    const hi = m.quality === 1080;
    try {
      pushStatus = null;
      const encoder = await native.push_start(
        used.map((d) => ({ id: d.id, server: d.server.trim(), key: d.key.trim() })),
        m.quality,
        30,
        hi ? 6000 : 4500,
      );
      pushStatus = { encoder };
    } catch (e) {
      const err = errorText(e);
      const f = startFailure(err);
      const d = f.id ? dests.find((x) => x.id === f.id) : undefined;
      say(keyNote ? `${t(f.key, { name: d ? destName(d) : '' })} ${keyNote}` : t(f.key, { name: d ? destName(d) : '' }));
      return;
    }
    if (mixer !== m) {
      await native.push_stop().catch(() => {});
      return;
    }
    pushing = true;
    pushAt = performance.now();
    await m.startFeed(
      (b) => native.push_chunk(b),
      (err) => {
        void stopPush().then(() => say(t(err === 'slow' ? 'bs.feedSlow' : 'bs.pushStopped'), true));
      },
    );
    pollTimer ??= setInterval(() => void poll(), 1000);
    startTick();
    say(keyNote ? `${t('bs.pushStarted')} ${keyNote}` : t('bs.pushStarted'), !!keyNote);
  } finally {
    pushStarting = false;
    paint();
  }
}

async function poll(): Promise<void> {
  if (!pushing) return;
  try {
    const s = await native.push_status();
    if (!pushing) return;
    pushStatus = s;
    if (typeof s.err === 'string' && s.err) {
      await stopPush();
      say(t('bs.pushStopped'), true);
    }
  } catch {
    /* the next poll tries again */
  }
  paint();
}

async function stopPush(): Promise<void> {
  pushStopping = true;
  paint();
  try {
    await mixer?.stopFeed();
    if (pushing) {
      pushing = false;
      pushStatus = null;
      if (pollTimer) clearInterval(pollTimer);
      pollTimer = null;
      await native.push_stop().catch(() => {});
    }
  } finally {
    pushStopping = false;
    restIfIdle();
    paint();
  }
}

async function allowDirect(d: Dest): Promise<void> {
  const ok = await confirmAsk(t('bs.directAsk', { name: destName(d) }), { danger: true, okLabel: t('bs.connectDirect') });
  if (!ok) return;
  await native.push_allow_direct(d.id).catch((e) => say(errorText(e).slice(0, 120)));
}

// ---- the dialog ----------------------------------------------------------------------------------

function button(label: string, on: () => void, attrs: Record<string, string> = {}): HTMLButtonElement {
  const b = el('button', { type: 'button', ...attrs }, label);
  b.addEventListener('click', (e) => {
    e.stopPropagation();
    on();
  });
  return b;
}

const ICON: Record<SourceKind, string> = { screen: '🖥️', camera: '📷', video: '🎞️', image: '🖼️', text: '🔤', music: '🎵', mic: '🎙️' };

function pick(accept: string): Promise<File | null> {
  return new Promise((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    input.accept = accept;
    input.addEventListener('change', () => resolve(input.files?.[0] ?? null));
    input.addEventListener('cancel', () => resolve(null));
    input.click();
  });
}

async function adding(work: () => Promise<unknown>): Promise<void> {
  try {
    const r = await work();
    if (r && typeof r === 'object' && 'id' in r && 'kind' in r && 'x' in r) selected = (r as Layer).id;
  } catch (e) {
    sayError(e);
  }
  paint();
}

/** Adds a video, image or music file (the tests hand a File straight in). */
export async function addFile(kind: 'video' | 'image' | 'music', f: File): Promise<void> {
  const m = makeMixer();
  await adding(() => (kind === 'video' ? m.addVideoFile(f) : kind === 'image' ? m.addImageFile(f) : m.addMusicFile(f)));
}

function addButtons(m: BroadcastMixer): HTMLElement {
  const hasScreen = screenShare && !!(navigator.mediaDevices as MediaDevices | undefined)?.getDisplayMedia;
  const bar = el('div', { class: 'bs-add' });
  const add = (kind: SourceKind, label: string, fn: () => void, hidden = false): void => {
    const b = button(`${ICON[kind]} ${label}`, fn, { 'data-add': kind });
    b.hidden = hidden;
    bar.append(b);
  };
  add('screen', t('bs.screen'), () => void adding(() => m.addScreen()), !hasScreen);
  add('camera', t('bs.camera'), () => void adding(() => m.addCamera()));
  add('video', t('bs.video'), () => void pick('video/*,.mkv,.mov,.webm,.mp4').then((f) => f && addFile('video', f)));
  add('image', t('bs.image'), () => void pick('image/*').then((f) => f && addFile('image', f)));
  add('text', t('bs.text'), () => void adding(async () => m.addText()));
  add('music', t('bs.music'), () => void pick('audio/*,.mp3,.wav,.m4a,.ogg,.flac').then((f) => f && addFile('music', f)));
  add('mic', t('bs.mic'), () => void adding(() => m.toggleMic()));
  return bar;
}

function stageView(m: BroadcastMixer): HTMLElement {
  const wrap = el('div', { class: 'bs-stage', tabindex: '0', 'aria-label': t('bs.title') });
  wrap.append(m.canvas);
  const frame = el('div', { class: 'bs-frame' });
  for (const h of ['nw', 'ne', 'sw', 'se']) frame.append(el('span', { class: `bs-handle ${h}` }));
  const empty = el('div', { class: 'bs-empty' }, t('bs.emptyStage'));
  wrap.append(frame, empty);
  let drag: { id: string; handle: Handle; start: Rect; px: number; py: number; shift: boolean } | null = null;
  const at = (e: PointerEvent): [number, number] => {
    const r = m.canvas.getBoundingClientRect();
    return [(e.clientX - r.left) / r.width, (e.clientY - r.top) / r.height];
  };
  wrap.addEventListener('pointerdown', (e) => {
    const [px, py] = at(e);
    const r = m.canvas.getBoundingClientRect();
    const cur = m.layer(selected);
    let handle = cur?.visible ? handleAt(cur, px, py, HANDLE_PX / r.width, HANDLE_PX / r.height) : null;
    let target = cur;
    if (!handle) {
      target = hitTest(m.scene.layers, px, py) ?? undefined;
      handle = target ? 'move' : null;
    }
    selected = target?.id ?? '';
    if (target && handle) {
      drag = { id: target.id, handle, start: { x: target.x, y: target.y, w: target.w, h: target.h }, px, py, shift: e.shiftKey };
      wrap.setPointerCapture(e.pointerId);
    }
    wrap.focus();
    paint();
  });
  wrap.addEventListener('pointermove', (e) => {
    if (!drag) return;
    const [px, py] = at(e);
    const l = m.layer(drag.id);
    if (!l) return;
    const dx = px - drag.px;
    const dy = py - drag.py;
    const r =
      drag.handle === 'move' ? dragMove(drag.start, dx, dy) : dragResize(drag.start, drag.handle, dx, dy, l.kind !== 'text' && !e.shiftKey);
    m.setRect(l.id, r);
    placeFrame();
  });
  const end = (): void => {
    if (drag) paint();
    drag = null;
  };
  wrap.addEventListener('pointerup', end);
  wrap.addEventListener('pointercancel', end);
  wrap.addEventListener('keydown', (e) => {
    const l = m.layer(selected);
    if (!l) return;
    const step = e.shiftKey ? 0.05 : 0.01;
    const moves: Record<string, [number, number]> = {
      ArrowLeft: [-step, 0],
      ArrowRight: [step, 0],
      ArrowUp: [0, -step],
      ArrowDown: [0, step],
    };
    if (moves[e.key]) {
      const [dx, dy] = moves[e.key]!;
      m.setRect(l.id, { ...l, x: l.x + dx, y: l.y + dy });
    } else if (e.key === 'Delete' || e.key === 'Backspace') {
      m.removeLayer(l.id);
      selected = '';
    } else return;
    e.preventDefault();
    paint();
  });
  const placeFrame = (): void => {
    const l = m.layer(selected);
    frame.hidden = !l || !l.visible;
    if (l) Object.assign(frame.style, { left: `${l.x * 100}%`, top: `${l.y * 100}%`, width: `${l.w * 100}%`, height: `${l.h * 100}%` });
    empty.hidden = m.scene.layers.length > 0;
  };
  (wrap as HTMLElement & { placeFrame?: () => void }).placeFrame = placeFrame;
  return wrap;
}

function scenesStrip(m: BroadcastMixer): HTMLElement {
  const strip = el('div', { class: 'bs-scenes', role: 'tablist' });
  for (const s of m.scenes) {
    const b = button(s.name, () => m.switchScene(s.id), { role: 'tab', 'aria-selected': String(s.id === m.activeId), class: 'bs-scene' });
    b.title = t('bs.renameScene');
    b.addEventListener('dblclick', () => {
      void prompt(t('bs.renameScene'), { value: s.name }).then((name) => {
        if (name) m.renameScene(s.id, name);
        paint();
      });
    });
    strip.append(b);
  }
  const guard = (fn: () => void) => () => {
    try {
      fn();
    } catch (e) {
      sayError(e);
    }
  };
  strip.append(
    button(
      '+ ' + t('bs.addScene'),
      guard(() => m.addScene()),
      { class: 'bs-ghost' },
    ),
    button(
      t('bs.duplicate'),
      guard(() => m.duplicateScene()),
      { class: 'bs-ghost' },
    ),
  );
  if (m.scenes.length > 1)
    strip.append(
      button('✕', () => m.deleteScene(m.activeId), { class: 'bs-ghost', title: t('bs.deleteScene'), 'aria-label': t('bs.deleteScene') }),
    );
  return strip;
}

function layerList(m: BroadcastMixer): HTMLElement {
  const box = el('div', { class: 'bs-layers' });
  const layers = [...m.scene.layers].reverse();
  if (!layers.length) box.append(el('p', { class: 'bs-muted' }, t('bs.noLayers')));
  for (const l of layers) {
    const row = el('div', { class: 'bs-layer', 'aria-selected': String(l.id === selected), 'data-layer': l.id });
    row.addEventListener('click', () => {
      selected = l.id;
      paint();
    });
    const name = l.kind === 'text' ? l.text.slice(0, 30) || t('bs.text') : l.name;
    row.append(
      el('span', { class: 'bs-icon' }, ICON[l.kind]),
      el('span', { class: 'bs-name' }, name),
      button(l.visible ? '👁' : '🚫', () => ((l.visible = !l.visible), paint()), {
        title: t(l.visible ? 'bs.hide' : 'bs.show'),
        class: 'bs-icon-btn',
      }),
      button('✕', () => (m.removeLayer(l.id), paint()), { title: t('bs.remove'), class: 'bs-icon-btn' }),
    );
    box.append(row);
  }
  const l = m.layer(selected);
  if (l) box.append(layerProps(m, l));
  return box;
}

function layerProps(m: BroadcastMixer, l: Layer): HTMLElement {
  const props = el('div', { class: 'bs-props' });
  if (l.kind === 'text') {
    const input = el('input', { type: 'text', maxlength: '200', placeholder: t('bs.typeText'), class: 'bs-text-in' });
    input.value = l.text;
    input.addEventListener('input', () => {
      l.text = input.value.slice(0, 200);
      const row = dlg?.querySelector<HTMLElement>(`[data-layer="${l.id}"] .bs-name`);
      if (row) row.textContent = l.text.slice(0, 30);
    });
    const color = el('input', { type: 'color', title: t('bs.textColor'), 'aria-label': t('bs.textColor') });
    color.value = l.color;
    color.addEventListener('input', () => (l.color = color.value));
    const back = el('label', { class: 'bs-check' }, el('input', { type: 'checkbox' }), t('bs.backdrop'));
    const cb = back.querySelector('input')!;
    cb.checked = l.back;
    cb.addEventListener('change', () => (l.back = cb.checked));
    props.append(input, el('div', { class: 'bs-row' }, color, back));
  } else {
    const row = el('div', { class: 'bs-row' });
    row.append(
      button(t(l.fit === 'cover' ? 'bs.showWhole' : 'bs.fillBox'), () => ((l.fit = l.fit === 'cover' ? 'contain' : 'cover'), paint())),
    );
    const s = m.sources.get(l.src);
    if (l.kind === 'video' && s?.el instanceof HTMLVideoElement) {
      const v = s.el;
      row.append(
        button(v.paused ? '▶ ' + t('bs.play') : '⏸ ' + t('bs.pause'), () => m.setPlaying(s.id, v.paused)),
        button('⏮ ' + t('bs.fromStart'), () => ((v.currentTime = 0), paint())),
      );
    }
    props.append(row);
  }
  props.append(
    el(
      'div',
      { class: 'bs-row' },
      button(t('bs.fullCanvas'), () => (m.setRect(l.id, { x: 0, y: 0, w: 1, h: 1 }), paint())),
      button(t('bs.toFront'), () => m.order(l.id, true)),
      button(t('bs.toBack'), () => m.order(l.id, false)),
    ),
  );
  return props;
}

function soundList(m: BroadcastMixer): HTMLElement {
  const box = el('div', { class: 'bs-sound' });
  const meter = el('div', { class: 'bs-meter' }, el('span'));
  box.append(meter);
  const list = m.soundSources();
  if (!list.length) box.append(el('p', { class: 'bs-muted' }, t('bs.noSound')));
  for (const s of list) box.append(soundRow(m, s));
  return box;
}

function soundRow(m: BroadcastMixer, s: Source): HTMLElement {
  const vol = el('input', { type: 'range', min: '0', max: '150', value: String(Math.round(s.vol * 100)), 'aria-label': s.name });
  vol.addEventListener('input', () => {
    s.vol = Number(vol.value) / 100;
    m.applySound();
  });
  const row = el(
    'div',
    { class: 'bs-mixrow' },
    el('span', { class: 'bs-icon' }, ICON[s.kind]),
    el('span', { class: 'bs-name' }, s.name),
    vol,
    button(s.muted ? '🔇' : '🔊', () => ((s.muted = !s.muted), m.applySound(), paint()), {
      title: t(s.muted ? 'bs.unmute' : 'bs.mute'),
      class: 'bs-icon-btn',
    }),
  );
  if (s.kind === 'music' && s.el instanceof HTMLMediaElement) {
    const a = s.el;
    row.append(
      button(a.paused ? '▶' : '⏸', () => m.setPlaying(s.id, a.paused), {
        title: t(a.paused ? 'bs.play' : 'bs.pause'),
        class: 'bs-icon-btn',
      }),
    );
  }
  if (s.kind === 'music' || s.kind === 'mic')
    row.append(button('✕', () => m.dropSource(s.id), { title: t('bs.remove'), class: 'bs-icon-btn' }));
  return row;
}

function pushPanel(): HTMLElement {
  const box = el('div', { class: 'bs-push' });
  if (!desktop()) {
    box.append(el('p', { class: 'bs-muted' }, t('bs.pushDesktopOnly')));
    return box;
  }
  const busyNow = pushing || pushStarting || pushStopping;
  const targets = readTargets(pushStatus?.targets);
  for (const d of dests) {
    const row = el('div', { class: 'bs-dest', 'data-dest': d.id });
    const on = el('input', { type: 'checkbox', title: t('bs.sendHere'), 'aria-label': t('bs.sendHere') });
    on.checked = d.on;
    on.addEventListener('change', () => ((d.on = on.checked), saveDests()));
    const plat = el('select', { 'aria-label': t('bs.platform') });
    for (const p of PLATFORMS) plat.append(el('option', { value: p }, platformLabel(p, currentLang(), t('bs.pCustom'))));
    plat.value = d.platform;
    plat.addEventListener('change', () => ((d.platform = plat.value as Platform), saveDests(), paint()));
    const server = el('input', {
      type: 'text',
      class: 'bs-server',
      placeholder: 'rtmp(s)://…',
      'aria-label': t('bs.server'),
      spellcheck: 'false',
    });
    server.value = d.server;
    server.addEventListener('input', () => (d.server = server.value));
    const key = el('input', {
      type: d.show ? 'text' : 'password',
      class: 'bs-key',
      placeholder: t('bs.key'),
      'aria-label': t('bs.key'),
      autocomplete: 'off',
      spellcheck: 'false',
    });
    key.value = d.key;
    key.addEventListener('input', () => (d.key = key.value));
    const show = button(d.show ? '🙈' : '👁', () => ((d.show = !d.show), paint()), {
      title: t(d.show ? 'bs.hideKey' : 'bs.showKey'),
      class: 'bs-icon-btn',
    });
    for (const c of [on, plat, server, key]) c.disabled = busyNow;
    const line = el('div', { class: 'bs-row' }, on, plat, show);
    if (dests.length > 1 && !busyNow)
      line.append(
        button(
          '✕',
          () => {
            dests = dests.filter((x) => x !== d);
            saveDests();
            void native.push_key_del(d.id).catch(() => {});
            paint();
          },
          { title: t('bs.remove'), class: 'bs-icon-btn' },
        ),
      );
    row.append(line, server, key);
    if (pushing && d.on) {
      const st = targetLine(targets.find((x) => x.id === d.id));
      const text =
        st.key === 'bs.keyproxy'
          ? '⚠ ' + t('bs.keyproxy')
          : (st.key === 'bs.live' ? '● ' : '') + t(st.key) + (st.mbps ? ` · ${st.mbps} Mbps` : '');
      const state = el('div', { class: `bs-state ${st.key.slice(3)}`, title: st.keyproxy ? t('bs.keyproxy') : (st.tip ?? '') }, text);
      row.append(state);
      if (st.keyproxy) row.append(button(t('bs.connectDirect'), () => void allowDirect(d), { class: 'bs-danger' }));
    }
    box.append(row);
  }
  if (dests.length < MAX_DESTS && !busyNow)
    box.append(
      button(
        '+ ' + t('bs.addDest'),
        () => {
          dests.push({ id: newDestId(), platform: 'custom', on: true, server: '', key: '', show: false });
          saveDests();
          paint();
        },
        { class: 'bs-ghost' },
      ),
    );
  const rem = el('label', { class: 'bs-check' }, el('input', { type: 'checkbox' }), t('bs.remember'));
  const rcb = rem.querySelector('input')!;
  rcb.checked = remember();
  rcb.disabled = busyNow;
  rcb.addEventListener('change', () => {
    store().set(REMEMBER_KEY, rcb.checked);
    if (!rcb.checked) for (const d of dests) void native.push_key_del(d.id).catch(() => {});
  });
  box.append(
    rem,
    el('p', { class: 'bs-muted bs-note' }, t('bs.keyNote', { mbps: mixer?.quality === 1080 ? '6' : '4.5' }) + ' ' + t('bs.taskNote')),
  );
  if (pushing && pushStatus) {
    const fps = typeof pushStatus.fps === 'number' ? Math.round(pushStatus.fps) : 0;
    const enc = typeof pushStatus.encoder === 'string' ? encoderLabel(pushStatus.encoder) : '';
    box.prepend(
      el('div', { class: 'bs-summary' }, `${t('bs.streaming')} · ${clock((performance.now() - pushAt) / 1000)} · ${enc} · ${fps} fps`),
    );
  }
  return box;
}

function statusText(): string {
  if (live) {
    const n = Math.max(0, (room?.members() ?? 1) - 1);
    return (
      `● ${t('bs.onAir')} · ${clock((performance.now() - liveAt) / 1000)} · ${t('bs.watching', { n })}` +
      (pushing ? ` · ${t('bs.streaming')}` : '')
    );
  }
  if (pushing) return `● ${t('bs.streaming')} · ${clock((performance.now() - pushAt) / 1000)}`;
  return t('bs.offAir');
}

function paintStatus(): void {
  if (!dlg) return;
  const pill = dlg.querySelector<HTMLElement>('.bs-pill');
  if (pill) {
    pill.textContent = statusText();
    pill.classList.toggle('on', live || pushing);
  }
  const rec = dlg.querySelector<HTMLButtonElement>('.bs-rec');
  if (rec && mixer) {
    const secs = recStarting ? 0 : (performance.now() - mixer.recordStart) / 1000;
    rec.textContent = recording ? `■ ${clock(secs)} · ${t('bs.stopSave')}` : '● ' + t('bs.record');
    rec.disabled = recStarting;
  }
  const meter = dlg.querySelector<HTMLElement>('.bs-meter span');
  if (meter && mixer) meter.style.width = `${Math.round(mixer.meter() * 100)}%`;
  const sum = dlg.querySelector<HTMLElement>('.bs-summary');
  if (sum && pushing && pushStatus) {
    const fps = typeof pushStatus.fps === 'number' ? Math.round(pushStatus.fps) : 0;
    const enc = typeof pushStatus.encoder === 'string' ? encoderLabel(pushStatus.encoder) : '';
    sum.textContent = `${t('bs.streaming')} · ${clock((performance.now() - pushAt) / 1000)} · ${enc} · ${fps} fps`;
  }
  document.getElementById('broadcastBtn')?.setAttribute('aria-pressed', String(busy()));
}

function invitePanel(): HTMLElement {
  const box = el('div', { class: 'bs-invite' });
  const inv = room?.invite();
  if (!inv) {
    box.append(el('p', { class: 'bs-muted' }, t('bs.inviteOutside')));
    return box;
  }
  const code = inv.code.length === 6 ? `${inv.code.slice(0, 3)}-${inv.code.slice(3)}` : inv.code;
  const link = el('input', { type: 'text', readonly: '', value: inv.link });
  link.addEventListener('focus', () => link.select());
  const copy = button(t('bs.copy'), () => {
    void navigator.clipboard?.writeText(inv.link).then(() => {
      copy.textContent = t('bs.copied');
      setTimeout(() => (copy.textContent = t('bs.copy')), 2500);
    });
  });
  box.append(el('div', { class: 'bs-code' }, code), el('div', { class: 'bs-row' }, link, copy));
  return box;
}

function section(title: string, body: Node): HTMLElement {
  return el('section', { class: 'bs-sec' }, el('h3', {}, title), body);
}

function supported(): boolean {
  const c = document.createElement('canvas') as HTMLCanvasElement & { captureStream?: unknown };
  // The recorder layer draws frames itself where the engine has no canvas capture.
  return (
    typeof AudioContext !== 'undefined' &&
    !!navigator.mediaDevices &&
    (typeof c.captureStream === 'function' || typeof c.toBlob === 'function')
  );
}

function render(): void {
  const d = dlg;
  const m = mixer;
  if (!d || !m) return;
  const focused = document.activeElement;
  const keep = focused instanceof HTMLInputElement && d.contains(focused) ? focused.className || focused.getAttribute('aria-label') : null;
  const body = d.querySelector<HTMLElement>('.bs-body')!;
  const stage = (d.querySelector('.bs-stage') as (HTMLElement & { placeFrame?: () => void }) | null) ?? stageView(m);
  const stageFocused = document.activeElement === stage;
  body.replaceChildren();
  const left = el('div', { class: 'bs-left' }, stage, scenesStrip(m), addButtons(m));
  const right = el(
    'div',
    { class: 'bs-right' },
    section(t('bs.layers'), layerList(m)),
    section(t('bs.sound'), soundList(m)),
    section(t('bs.destinations'), pushPanel()),
    section(t('bs.invite'), invitePanel()),
  );
  body.append(left, right);
  // Moving the stage into the new layout takes its focus: give it back (arrows and Delete act on it).
  if (stageFocused) stage.focus();
  (stage as HTMLElement & { placeFrame?: () => void }).placeFrame?.();
  const msg = d.querySelector<HTMLElement>('.bs-msg')!;
  msg.textContent = message;
  msg.hidden = !message;
  const go = d.querySelector<HTMLButtonElement>('.bs-go')!;
  go.textContent = live ? t('bs.endBroadcast') : t('bs.goLive');
  go.disabled = goingLive;
  const push = d.querySelector<HTMLButtonElement>('.bs-pushbtn')!;
  push.hidden = !desktop();
  push.textContent = pushing ? '■ ' + t('bs.stopStreaming') : pushStarting ? t('bs.starting') : '📡 ' + t('bs.startStreaming');
  push.disabled = pushStarting || pushStopping;
  push.classList.toggle('on', pushing);
  d.querySelector<HTMLElement>('.bs-rec')?.classList.toggle('on', recording);
  const q = d.querySelector<HTMLSelectElement>('.bs-quality')!;
  q.value = String(m.quality);
  q.disabled = busy();
  paintStatus();
  if (keep) {
    const again = [...d.querySelectorAll<HTMLInputElement>('input')].find((i) => (i.className || i.getAttribute('aria-label')) === keep);
    again?.focus();
  }
}

/** Closes the dialog: a running show carries on; otherwise the sources go after a confirmation. */
async function closeStudio(): Promise<void> {
  const d = dlg;
  if (!d) return;
  if (busy()) {
    d.close();
    toast(t('bs.carriesOn'));
    restIfIdle();
    return;
  }
  const m = mixer;
  if (m && (m.sources.size > 0 || m.scenes.length > 1 || m.scenes.some((s) => s.layers.length))) {
    if (!(await confirmAsk(t('bs.closeAsk'), { danger: true }))) return;
  }
  d.close();
  await destroyStudio();
}

async function destroyStudio(): Promise<void> {
  await stopPush().catch(() => {});
  const m = mixer;
  mixer = null;
  selected = '';
  recording = false;
  recordSink = null;
  await m?.destroy();
  dlg?.remove();
  dlg = null;
  paintStatus();
}

/** Opens the studio (made on first use). */
export async function openBroadcast(): Promise<void> {
  if (dlg?.open) return;
  const m = makeMixer();
  if (!dlg) {
    const d = el('dialog', { id: 'dlgBs', class: 'bs', 'aria-labelledby': 'bsTitle' });
    const quality = el(
      'select',
      { class: 'bs-quality', 'aria-label': t('bs.quality') },
      el('option', { value: '720' }, '720p'),
      el('option', { value: '1080' }, '1080p'),
    );
    quality.addEventListener('change', () => {
      mixer?.setQuality(quality.value === '1080' ? 1080 : 720);
      paint();
    });
    d.append(
      el(
        'header',
        { class: 'bs-head' },
        el('h2', { id: 'bsTitle' }, '📡 ' + t('bs.title')),
        el('span', { class: 'bs-pill' }, t('bs.offAir')),
        el('span', { class: 'bs-grow' }),
        quality,
        button('✕', () => void closeStudio(), { class: 'bs-close', title: t('bs.close'), 'aria-label': t('bs.close') }),
      ),
      el('div', { class: 'bs-body' }),
      el(
        'footer',
        { class: 'bs-foot' },
        el('div', { class: 'bs-msg', role: 'status' }),
        button('● ' + t('bs.record'), () => void toggleRecord(), { class: 'bs-rec' }),
        button('📡 ' + t('bs.startStreaming'), () => void (pushing ? stopPush() : startPush()), { class: 'bs-pushbtn' }),
        button(t('bs.goLive'), () => void goLive(), { class: 'bs-go primary' }),
      ),
    );
    d.addEventListener('cancel', (e) => {
      e.preventDefault();
      void closeStudio();
    });
    document.body.append(d);
    dlg = d;
    paint = () => render();
    if (!supported()) {
      d.querySelector('.bs-body')!.replaceChildren(el('p', { class: 'bs-unsupported' }, t('bs.unsupported')));
      for (const s of ['.bs-go', '.bs-rec', '.bs-pushbtn']) d.querySelector<HTMLElement>(s)!.hidden = true;
      paint = () => {};
      d.showModal();
      return;
    }
  }
  dlg.showModal();
  render();
  startTick();
  await wakeMixer(m);
  void readDestList();
}

export function installBroadcast(): void {
  if (isPhone()) return;
  Object.assign(owners, { broadcast: () => void openBroadcast() });
  if (desktop())
    native.screen_capture_available().then(
      (yes) => (screenShare = yes),
      () => (screenShare = false),
    );
  hooks.openBroadcast = () => void openBroadcast();
  const prevBusy = hooks.broadcasting;
  hooks.broadcasting = () => busy() || !!prevBusy?.();
  // The page going away for good while streaming: the push must not run on without its feed.
  window.addEventListener('pagehide', (e) => {
    if (e.persisted || !pushing) return;
    void native.push_stop().catch(() => {});
    void mixer?.destroy();
  });
  const prevWire = hooks.wireVideo;
  hooks.wireVideo = (v: HTMLVideoElement) => {
    prevWire?.(v);
    const qn = (globalThis as unknown as { __qn?: Record<string, unknown> }).__qn;
    if (qn && typeof qn === 'object')
      qn.broadcast = {
        open: openBroadcast,
        addFile,
        mixer: () => mixer,
        state: () => ({
          live,
          pushing,
          pushStarting,
          recording,
          message,
          status: pushStatus,
          dests: dests.map((d) => ({ id: d.id, on: d.on, platform: d.platform })),
        }),
        busy,
      };
  };
}

export type { LayerKind };
