// Watch together on the player page: the create/join dialog, the room pill and panel
// (members and roles, chat, reactions, board tools, polls, attendance and the lesson
// recording), the board layer over the picture, and the player's side of the room clock.
import './together.css';
import { CONFIG } from '../config';
import { isDesktop } from '../core/platform';
import { hooks } from '../core/hooks';
import { roomCode } from '../core/open-logic';
import { native, errorText } from '../bridge/native';
import { currentLang, t } from '../i18n/i18n';
import { owners } from '../controls/owners';
import { duration, media, now, road } from '../controls/player';
import { osd } from '../ui/osd';
import { toast } from '../ui/toast';
import { confirmAsk } from '../ui/dialogs';
import { saveBlob } from '../start/save';
import { openLink } from '../start/open';
import { recordingSink } from '../capture/install';
import type { RecordingSink } from '../recorder/sink';
import { Recorder } from '../recorder';
import { playerPenStrokes } from '../studio/install';
import { audioTap } from '../fx';
import { activeCues } from '../subs/cues';
import { cueText } from '../subs/sanitize';
import { subtitleState } from '../subs/player';
import { LIVE_STROKE_POINTS, attendanceCsv, attendanceFileName, lectureFileName, type Stroke } from './sync';
import { CallView } from './call';
import { setRoomLink } from '../broadcast/install';
import { EMOJI, MODES, RoomClient, RoomError, type MediaOffer, type RoomEvent, type RoomMode, type SocketLike } from './room';

const NICK_KEY = 'qn.nick';
const CODES = new Set([
  'notfound',
  'roomfull',
  'full',
  'iprooms',
  'lost',
  'noroom',
  'bad',
  'slowdown',
  'code',
  'gone',
  'ipfull',
  'kicked',
  'locked',
]);

let room: RoomClient | null = null;
let panelOpen = false;
let unread = 0;
let penOn = false;
const hidden = new Set<string>();
let dismissedPoll = '';
const carried = new WeakSet<object>();

const $ = (id: string): HTMLElement | null => document.getElementById(id);
const el = <K extends keyof HTMLElementTagNameMap>(tag: K, cls = '', text = ''): HTMLElementTagNameMap[K] => {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text) e.textContent = text;
  return e;
};

/** The text of a room error code. */
export function roomErrorText(code: string): string {
  if (code !== 'offline' && CODES.has(code)) return t(`wt.err.${code}`);
  return navigator.onLine === false ? t('wt.offline') : t('wt.unreachable');
}

/** Calls are WebRTC: the desktop window's web engine has none. */
export function callsAvailable(): boolean {
  return typeof (globalThis as { RTCPeerConnection?: unknown }).RTCPeerConnection === 'function';
}

function nick(): string {
  try {
    const v = JSON.parse(localStorage.getItem(NICK_KEY) ?? 'null') as unknown;
    if (typeof v === 'string' && v.trim()) return v.trim().slice(0, 24);
  } catch {
    /* a damaged value: the default */
  }
  return 'Guest';
}

function saveNick(v: string): string {
  const n = v.trim().slice(0, 24) || 'Guest';
  try {
    localStorage.setItem(NICK_KEY, JSON.stringify(n));
  } catch {
    /* storage full or off */
  }
  return n;
}

const shownCode = (c: string): string => (c.length === 6 ? `${c.slice(0, 3)}-${c.slice(3)}` : c);

// ---- the player's side ---------------------------------------------------------------

function currentItem(): { name: string; size?: number; duration?: number; url?: string } | null {
  const it = road()?.current as { name?: string; size?: number; url?: string; grab?: string; kind?: string } | null | undefined;
  if (!it || typeof it.name !== 'string') return null;
  const d = duration();
  return { name: it.name, size: it.size || undefined, duration: d > 0 ? d : undefined, url: it.grab || it.url || undefined };
}

function client(): RoomClient {
  if (room) return room;
  room = new RoomClient({
    relay: CONFIG.wsBase,
    open: (url) => new WebSocket(url) as unknown as SocketLike,
    storage: sessionStorage,
    online: () => navigator.onLine !== false,
    player: {
      snapshot: () => {
        if (!currentItem()) return null;
        const v = media();
        return { time: now(), rate: v.playbackRate || 1, paused: v.paused, duration: duration() };
      },
      item: currentItem,
      apply: (plan) => {
        const v = media();
        if (plan.rate !== undefined) v.playbackRate = plan.rate;
        if (plan.seek !== undefined) hooks.seekTo?.(plan.seek);
        if (plan.play) void v.play().catch(() => {});
        if (plan.pause) v.pause();
      },
    },
    emit: onEvent,
  });
  addEventListener('online', () => room?.cameOnline());
  return room;
}

function wirePlayer(): void {
  const v = media();
  const push = (): void => {
    if (room?.active) room.pushState();
  };
  for (const ev of ['play', 'pause', 'seeked', 'ratechange']) v.addEventListener(ev, push);
  v.addEventListener('loadedmetadata', () => {
    if (room?.active) room.itemLoaded();
  });
}

// ---- events ----------------------------------------------------------------------------

function onEvent(ev: RoomEvent): void {
  switch (ev.k) {
    case 'changed':
      return draw();
    case 'joined':
      return afterJoin(ev.created);
    case 'chat':
      if (hidden.has(ev.line.from)) return;
      addChatLine(ev.line.name, ev.line.color, ev.line.text);
      if (!panelOpen) {
        unread++;
        floatLine(ev.line.name, ev.line.color, ev.line.text);
        drawPill();
      }
      return;
    case 'sys':
      addSysLine(t(`wt.sys.${ev.what}`, { name: ev.name }));
      // A host whose video is paused is asked to play it for the newcomer.
      if (ev.what === 'join' && room?.isHost && currentItem() && media().paused)
        toast(
          t('wt.joinedPaused'),
          t('wt.play'),
          () =>
            void media()
              .play()
              .catch(() => {}),
        );
      return;
    case 'slow':
      return addSysLine(t('wt.slow'));
    case 'react':
      return floatReaction(ev.e, ev.name);
    case 'board':
    case 'white':
      return drawBoard();
    case 'poll':
      return drawPoll();
    case 'media':
      return mediaOffer(ev.offer);
    case 'ended':
      if (recording) void stopRecording();
      setPen(false);
      if (ev.code === 'gone' || ev.code === 'kicked') dropRoomFromAddress();
      toast(roomErrorText(ev.code));
      return draw();
    case 'error':
      // The large-room service's answers belong to the call's own line.
      if (ev.code.startsWith('sfu') && callView) return callView.sfuError(ev.code);
      return toast(roomErrorText(ev.code));
    case 'hostkey':
      return draw();
  }
}

function mediaOffer(o: MediaOffer): void {
  switch (o.kind) {
    case 'drm':
      return toast(t('x.drm', { host: o.host }));
    case 'refused':
      return toast(t('wt.localLink', { who: o.who, host: o.host }));
    case 'platform':
      if (!isDesktop()) return toast(t('wt.platformWeb', { host: o.host }));
      return toast(t('wt.playLink', { who: o.who, host: o.host }), t('wt.play'), () => hooks.playGrab?.(o.url, 0));
    case 'link':
      return toast(t('wt.playLink', { who: o.who, host: o.host }), t('wt.play'), () => openLink(o.url, 0));
    case 'wait':
      return osd(t('wt.connecting'));
  }
}

function afterJoin(created: boolean): void {
  const r = room!;
  const d = $('dlgRoom') as HTMLDialogElement | null;
  if (d?.open) d.close();
  try {
    const u = new URL(location.href);
    u.searchParams.set('room', r.code);
    u.searchParams.delete('together');
    history.replaceState(history.state, '', u);
  } catch {
    /* an address that cannot be changed */
  }
  panelOpen = true;
  unread = 0;
  if (currentItem() && r.canControl) r.itemLoaded();
  if (created) {
    const link = r.inviteLink(CONFIG.siteOrigin, currentLang());
    navigator.clipboard?.writeText(link).then(
      () => toast(t('wt.copied')),
      () => {},
    );
  }
  draw();
}

function dropRoomFromAddress(): void {
  try {
    const u = new URL(location.href);
    if (!u.searchParams.has('room')) return;
    u.searchParams.delete('room');
    history.replaceState(history.state, '', u);
  } catch {
    /* nothing to change */
  }
}

// ---- the dialog ------------------------------------------------------------------------

function dialog(): HTMLDialogElement {
  let d = $('dlgRoom') as HTMLDialogElement | null;
  if (d) return d;
  d = document.createElement('dialog');
  d.id = 'dlgRoom';
  d.className = 'wt-dlg';
  d.setAttribute('aria-labelledby', 'wtTitle');
  d.innerHTML = `
    <h2 id="wtTitle"></h2>
    <p id="wtIntro" class="wt-muted"></p>
    <label class="wt-field"><span id="wtNickL"></span><input id="wtNick" maxlength="24" autocomplete="nickname"></label>
    <div class="wt-cols">
      <section class="wt-col">
        <h3 id="wtNewH"></h3>
        <label class="wt-field"><span id="wtModeL"></span><select id="wtMode"></select></label>
        <p id="wtModeD" class="wt-muted wt-small"></p>
        <button type="button" id="wtCreate" class="primary"></button>
      </section>
      <section class="wt-col">
        <h3 id="wtJoinH"></h3>
        <label class="wt-field"><span id="wtCodeL"></span><input id="wtCode" maxlength="7" autocomplete="off" spellcheck="false" placeholder="ABC-123"></label>
        <button type="button" id="wtJoin"></button>
      </section>
    </div>
    <p id="wtErr" class="wt-err" role="alert"></p>
    <p id="wtCallNote" class="wt-note" hidden></p>
    <div class="dlg-actions"><button type="button" value="cancel" id="wtClose"></button></div>`;
  document.body.append(d);
  const mode = $('wtMode') as HTMLSelectElement;
  for (const m of MODES) mode.append(new Option('', m));
  mode.addEventListener('change', () => ($('wtModeD')!.textContent = t(`wt.mode.${mode.value}.d`)));
  $('wtCode')!.addEventListener('input', () => {
    const i = $('wtCode') as HTMLInputElement;
    const c = roomCode(i.value);
    i.value = c.length > 3 ? shownCode(c) : c;
  });
  $('wtCode')!.addEventListener('keydown', (e) => {
    if (e.key === 'Enter') void doJoin();
  });
  $('wtCreate')!.addEventListener('click', () => void doCreate());
  $('wtJoin')!.addEventListener('click', () => void doJoin());
  $('wtClose')!.addEventListener('click', () => d!.close());
  return d;
}

function fillDialog(): void {
  $('wtTitle')!.textContent = t('wt.title');
  $('wtIntro')!.textContent = t('wt.intro');
  $('wtNickL')!.textContent = t('wt.nick');
  $('wtNewH')!.textContent = t('wt.newRoom');
  $('wtModeL')!.textContent = t('wt.mode');
  $('wtJoinH')!.textContent = t('wt.joinRoom');
  $('wtCodeL')!.textContent = t('wt.code');
  $('wtCreate')!.textContent = t('wt.create');
  $('wtJoin')!.textContent = t('wt.join');
  $('wtClose')!.textContent = t('quick.close');
  const mode = $('wtMode') as HTMLSelectElement;
  for (const o of Array.from(mode.options)) o.textContent = t(`wt.mode.${o.value}`);
  $('wtModeD')!.textContent = t(`wt.mode.${mode.value}.d`);
  const note = $('wtCallNote')!;
  note.hidden = callsAvailable();
  note.textContent = t('wt.callsDesktop');
}

function busy(on: boolean): void {
  for (const id of ['wtCreate', 'wtJoin']) ($(id) as HTMLButtonElement).disabled = on;
}

async function doCreate(): Promise<void> {
  const name = saveNick(($('wtNick') as HTMLInputElement).value);
  $('wtErr')!.textContent = '';
  busy(true);
  try {
    await client().create(name, ($('wtMode') as HTMLSelectElement).value as RoomMode);
  } catch (e) {
    $('wtErr')!.textContent = roomErrorText(e instanceof RoomError ? e.code : 'offline');
  } finally {
    busy(false);
  }
}

async function doJoin(): Promise<void> {
  const code = roomCode(($('wtCode') as HTMLInputElement).value);
  $('wtErr')!.textContent = '';
  if (code.length !== 6) {
    $('wtErr')!.textContent = t('wt.err.code');
    return;
  }
  const name = saveNick(($('wtNick') as HTMLInputElement).value);
  busy(true);
  try {
    await client().join(code, name);
  } catch (e) {
    $('wtErr')!.textContent = roomErrorText(e instanceof RoomError ? e.code : 'offline');
  } finally {
    busy(false);
  }
}

export function openRoomDialog(code: string | null = null, joinNow = false): void {
  if (room?.active) {
    panelOpen = true;
    draw();
    return;
  }
  const d = dialog();
  fillDialog();
  ($('wtNick') as HTMLInputElement).value = nick();
  if (code) ($('wtCode') as HTMLInputElement).value = shownCode(code);
  $('wtErr')!.textContent = '';
  if (!d.open) d.showModal();
  if (code && joinNow) void doJoin();
}

// ---- pill and panel --------------------------------------------------------------------

function pill(): HTMLButtonElement {
  let p = $('wtPill') as HTMLButtonElement | null;
  if (p) return p;
  p = el('button', 'wt-pill');
  p.id = 'wtPill';
  p.type = 'button';
  p.addEventListener('click', () => {
    panelOpen = !panelOpen;
    if (panelOpen) unread = 0;
    draw();
  });
  ($('stage') ?? document.body).append(p);
  return p;
}

function drawPill(): void {
  const p = pill();
  const r = room;
  p.hidden = !r?.active;
  if (!r?.active) return;
  const text = r.down ? `🔄 ${t('wt.reconnecting')} · ${shownCode(r.code)}` : `👥 ${r.members.length} · ${shownCode(r.code)}`;
  p.textContent = text;
  if (unread > 0 && !panelOpen) p.append(el('span', 'wt-unread', String(unread)));
  p.dataset.down = r.down ? '1' : '';
}

function panel(): HTMLElement {
  let p = $('wtPanel');
  if (p) return p;
  p = el('aside', 'wt-panel');
  p.id = 'wtPanel';
  p.setAttribute('aria-labelledby', 'wtPanelTitle');
  p.innerHTML = `
    <header class="wt-head">
      <h2 id="wtPanelTitle"></h2>
      <span id="wtRoomCode" class="wt-code"></span>
      <button type="button" id="wtInvite" class="primary"></button>
      <button type="button" id="wtHide" class="wt-x" aria-label="×">×</button>
    </header>
    <p id="wtLink" class="wt-muted wt-small"></p>
    <div id="wtHostBar" class="wt-row"></div>
    <ul id="wtMembers" class="wt-members"></ul>
    <section id="wtCall" class="wt-call"></section>
    <section id="wtPollCard" class="wt-poll" hidden></section>
    <div id="wtBoardBar" class="wt-row"></div>
    <div id="wtReacts" class="wt-reacts"></div>
    <ol id="wtChat" class="wt-chat" aria-live="polite"></ol>
    <form id="wtChatForm" class="wt-chatform"><input id="wtChatIn" maxlength="500" autocomplete="off"><button type="submit" id="wtSend"></button></form>
    <footer class="wt-row"><button type="button" id="wtLeave"></button></footer>`;
  document.body.append(p);
  $('wtHide')!.addEventListener('click', () => {
    panelOpen = false;
    draw();
  });
  $('wtInvite')!.addEventListener('click', () => {
    if (!room?.active) return;
    const link = room.inviteLink(CONFIG.siteOrigin, currentLang());
    navigator.clipboard?.writeText(link).then(
      () => toast(t('wt.copied')),
      () => toast(link),
    );
  });
  $('wtLeave')!.addEventListener('click', () => void leaveRoom());
  $('wtChatForm')!.addEventListener('submit', (e) => {
    e.preventDefault();
    const i = $('wtChatIn') as HTMLInputElement;
    if (!room?.active) return;
    if (!room.say(i.value)) {
      toast(t('wt.offline'));
      return;
    }
    i.value = '';
  });
  const reacts = $('wtReacts')!;
  for (const e of EMOJI) {
    const b = el('button', 'wt-react', e);
    b.type = 'button';
    b.addEventListener('click', () => room?.react(e));
    reacts.append(b);
  }
  return p;
}

function button(label: string, onClick: () => void, cls = ''): HTMLButtonElement {
  const b = el('button', cls, label);
  b.type = 'button';
  b.addEventListener('click', onClick);
  return b;
}

function draw(): void {
  drawPill();
  const r = room;
  const p = panel();
  p.hidden = !r?.active || !panelOpen;
  document.documentElement.dataset.room = r?.active ? r.code : '';
  if (!r?.active) {
    drawBoard();
    return;
  }
  // The lesson recording is the host's: losing the role ends it.
  if (recording && !r.isHost) void stopRecording();
  $('wtPanelTitle')!.textContent = t('wt.title');
  $('wtRoomCode')!.textContent = shownCode(r.code);
  $('wtInvite')!.textContent = t('wt.invite');
  $('wtLink')!.textContent = r.down ? t('wt.reconnecting') : `${t(`wt.mode.${r.mode}`)} — ${t(`wt.mode.${r.mode}.d`)}`;
  $('wtSend')!.textContent = t('wt.send');
  ($('wtChatIn') as HTMLInputElement).placeholder = t('wt.chatHint');
  $('wtLeave')!.textContent = t('wt.leave');

  const hostBar = $('wtHostBar')!;
  hostBar.replaceChildren();
  if (r.isHost) {
    const sel = el('select', 'wt-modesel');
    sel.id = 'wtModeSel';
    sel.setAttribute('aria-label', t('wt.mode'));
    for (const m of MODES) sel.append(new Option(t(`wt.mode.${m}`), m, false, m === r.mode));
    sel.addEventListener('change', () => r.setMode(sel.value as RoomMode));
    hostBar.append(sel);
    const lock = button(r.locked ? t('wt.unlock') : t('wt.lock'), () => {
      r.lock(!r.locked);
      toast(t(r.locked ? 'wt.unlocked' : 'wt.locked'));
    });
    lock.id = 'wtLock';
    hostBar.append(lock, button(t('wt.poll'), openPollDialog), button(t('wt.attendance'), exportAttendance));
    const rec = button(recording ? t('wt.recStop') : t('wt.record'), () => void (recording ? stopRecording() : startRecording()));
    rec.id = 'wtRec';
    hostBar.append(rec);
  }

  const list = $('wtMembers')!;
  list.replaceChildren();
  for (const m of r.members) {
    const li = el('li', 'wt-member');
    const dot = el('span', 'wt-dot');
    dot.style.background = m.color;
    const name = el('span', 'wt-name', m.name + (m.id === r.you ? ` ${t('wt.you')}` : ''));
    li.append(dot, name);
    if (m.id === r.host) li.append(el('span', 'wt-badge', '👑'));
    if (m.call) li.append(el('span', 'wt-badge', '📹'));
    if (m.id !== r.you) {
      const more = button('⋯', () => memberMenu(m.id, m.name, more), 'wt-more');
      more.setAttribute('aria-label', m.name);
      li.append(more);
    }
    list.append(li);
  }

  const call = $('wtCall')!;
  call.replaceChildren();
  if (callUi) callUi(call, r);
  else if (callsAvailable()) call.append(callBox(r));
  else {
    const join = button(t('wt.callJoin'), () => toast(t('wt.callsDesktop')));
    join.id = 'wtCallBtn';
    join.disabled = true;
    const note = el('p', 'wt-note', t('wt.callsDesktop'));
    note.id = 'wtCallWhy';
    call.append(join, note);
  }

  const bar = $('wtBoardBar')!;
  bar.replaceChildren();
  const pen = button(penOn ? t('wt.penOff') : t('wt.pen'), () => setPen(!penOn));
  pen.id = 'wtPen';
  pen.disabled = !r.canDraw;
  const undo = button(t('wt.undo'), () => r.undo());
  const clear = button(t('wt.clear'), () => r.clearBoard());
  clear.disabled = !r.canDraw;
  const white = button(r.white ? t('wt.whiteOff') : t('wt.white'), () => r.setWhite(!r.white));
  white.id = 'wtWhite';
  white.disabled = !r.canDraw;
  bar.append(pen, undo, clear, white);
  drawPoll();
  drawBoard();
}

async function memberMenu(id: string, name: string, anchor: HTMLElement): Promise<void> {
  const r = room;
  if (!r) return;
  document.querySelector('.wt-menu')?.remove();
  const menu = el('div', 'wt-menu');
  menu.setAttribute('role', 'menu');
  const add = (label: string, f: () => void): void => {
    const b = button(label, () => {
      menu.remove();
      f();
    });
    b.setAttribute('role', 'menuitem');
    menu.append(b);
  };
  add(hidden.has(id) ? t('wt.showMsgs') : t('wt.hideMsgs'), () => {
    if (hidden.has(id)) hidden.delete(id);
    else {
      hidden.add(id);
      toast(t('wt.hidden', { name }), t('wt.undoHide'), () => hidden.delete(id));
    }
  });
  if (r.isHost) {
    add(t('wt.makeHost'), () => r.makeHost(id));
    add(t('wt.remove'), () => void removeMember(id, name));
  }
  add(t('wt.report', { name }), () => report(name));
  anchor.after(menu);
  setTimeout(() => document.addEventListener('click', () => menu.remove(), { once: true }), 0);
}

async function removeMember(id: string, name: string): Promise<void> {
  const r = room;
  if (!r || !(await confirmAsk(t('wt.removeAsk', { name })))) return;
  r.kick(id);
  if (!r.locked) toast(t('wt.removedLock', { name }), t('wt.lockShort'), () => r.lock(true));
}

function report(name: string): void {
  const r = room;
  if (!r) return;
  const body = `Room: ${r.code}\nName: ${name}\nWhen: ${new Date().toISOString()}`;
  const url = `mailto:${CONFIG.supportMail}?subject=${encodeURIComponent('Orvellascope report')}&body=${encodeURIComponent(body)}`;
  if (isDesktop()) native.open_external(url).catch((e) => toast(errorText(e).slice(0, 200)));
  else location.href = url;
}

async function leaveRoom(): Promise<void> {
  const r = room;
  if (!r?.active) return;
  const next = r.members.find((m) => m.id !== r.you);
  if (r.isHost && r.mode === 'lecture' && next && !(await confirmAsk(t('wt.leaveAsk', { name: next.name })))) return;
  if (recording) await stopRecording();
  setPen(false);
  r.leave();
  dropRoomFromAddress();
  panelOpen = false;
  toast(t('wt.left'));
  draw();
}

// ---- chat and reactions ----------------------------------------------------------------

function addChatLine(name: string, color: string, text: string): void {
  const list = $('wtChat');
  if (!list) return;
  const li = el('li', 'wt-line');
  const who = el('b', 'wt-who', name);
  who.style.color = color;
  li.append(who, document.createTextNode(' '), el('span', '', text));
  list.append(li);
  while (list.children.length > 300) list.firstElementChild!.remove();
  list.scrollTop = list.scrollHeight;
}

function addSysLine(text: string): void {
  const list = $('wtChat');
  if (!list) return;
  list.append(el('li', 'wt-sys', text));
  while (list.children.length > 300) list.firstElementChild!.remove();
  list.scrollTop = list.scrollHeight;
}

function floatLine(name: string, color: string, text: string): void {
  const box = floats();
  while (box.children.length >= 4) box.firstElementChild!.remove();
  const d = el('div', 'wt-float');
  const who = el('b', '', name);
  who.style.color = color;
  d.append(who, document.createTextNode(' '), el('span', '', text));
  box.append(d);
  setTimeout(() => d.remove(), 6000);
}

function floats(): HTMLElement {
  let f = $('wtFloats');
  if (!f) {
    f = el('div', 'wt-floats');
    f.id = 'wtFloats';
    ($('stage') ?? document.body).append(f);
  }
  return f;
}

function floatReaction(e: string, name: string): void {
  const d = el('div', 'wt-reaction');
  d.append(el('span', 'wt-emoji', e), el('span', 'wt-rname', name));
  d.style.left = `${10 + Math.random() * 75}%`;
  ($('stage') ?? document.body).append(d);
  setTimeout(() => d.remove(), 2600);
}

// ---- board -----------------------------------------------------------------------------

/** The picture's rectangle inside the video element (object-fit: contain). */
function pictureRect(): DOMRect {
  const v = media();
  const r = v.getBoundingClientRect();
  const vw = v.videoWidth;
  const vh = v.videoHeight;
  if (!vw || !vh || !currentItem()) return r;
  const s = Math.min(r.width / vw, r.height / vh);
  const w = vw * s;
  const h = vh * s;
  return new DOMRect(r.left + (r.width - w) / 2, r.top + (r.height - h) / 2, w, h);
}

function boardCanvas(): HTMLCanvasElement {
  let c = $('wtBoard') as HTMLCanvasElement | null;
  if (c) return c;
  c = el('canvas', 'wt-board');
  c.id = 'wtBoard';
  document.body.append(c);
  let live: [number, number][] | null = null;
  const at = (e: PointerEvent): [number, number] => {
    const r = c!.getBoundingClientRect();
    const cl = (x: number): number => Math.min(1.1, Math.max(-0.1, x));
    return [cl((e.clientX - r.left) / r.width), cl((e.clientY - r.top) / r.height)];
  };
  c.addEventListener('pointerdown', (e) => {
    if (!penOn || !room?.canDraw) return;
    c!.setPointerCapture(e.pointerId);
    live = [at(e)];
  });
  c.addEventListener('pointermove', (e) => {
    if (!live) return;
    live.push(at(e));
    if (live.length >= LIVE_STROKE_POINTS) {
      // A long stroke goes out and goes on from its last point.
      const last = live[live.length - 1]!;
      room?.draw(live, penColor());
      live = [last];
    } else drawBoard(live);
  });
  const end = (): void => {
    if (live && live.length) room?.draw(live, penColor());
    live = null;
  };
  c.addEventListener('pointerup', end);
  c.addEventListener('pointercancel', end);
  addEventListener('resize', () => drawBoard());
  return c;
}

function penColor(): string {
  const r = room;
  if (r?.white) return '#111111';
  return r?.members.find((m) => m.id === r.you)?.color ?? '#ff3b6b';
}

function setPen(on: boolean): void {
  const was = penOn;
  penOn = on && !!room?.active && room.canDraw;
  // Strokes already drawn with the player's pen come onto the board once.
  if (penOn && !was && room) {
    const own = playerPenStrokes().filter((x) => !carried.has(x));
    for (const x of own) carried.add(x);
    if (own.length) room.carry(own);
  }
  drawBoard();
  if (room?.active) draw();
}

function strokePath(ctx: CanvasRenderingContext2D, s: Stroke, w: number, h: number): void {
  ctx.strokeStyle = s.color;
  ctx.lineWidth = Math.max(1, s.w * h);
  ctx.lineCap = 'round';
  ctx.lineJoin = 'round';
  ctx.beginPath();
  s.pts.forEach(([x, y], i) => (i ? ctx.lineTo(x * w, y * h) : ctx.moveTo(x * w, y * h)));
  if (s.pts.length === 1) ctx.lineTo(s.pts[0]![0] * w + 0.1, s.pts[0]![1] * h);
  ctx.stroke();
}

/** Draws the board (and a stroke being drawn) over the picture. */
function drawBoard(live: [number, number][] | null = null): void {
  const r = room;
  const c = boardCanvas();
  const on = !!r?.active && (r.white || r.strokes.length > 0 || penOn || !!live);
  c.hidden = !on;
  c.classList.toggle('pen', penOn);
  c.classList.toggle('white', !!r?.white);
  if (!on || !r) return;
  const rect = r.white ? (media().getBoundingClientRect() as DOMRect) : pictureRect();
  const dpr = devicePixelRatio || 1;
  Object.assign(c.style, { left: `${rect.left}px`, top: `${rect.top}px`, width: `${rect.width}px`, height: `${rect.height}px` });
  const w = Math.max(1, Math.round(rect.width * dpr));
  const h = Math.max(1, Math.round(rect.height * dpr));
  if (c.width !== w || c.height !== h) {
    c.width = w;
    c.height = h;
  }
  const ctx = c.getContext('2d');
  if (!ctx) return;
  ctx.clearRect(0, 0, w, h);
  if (r.white) {
    ctx.fillStyle = '#fbfbf8';
    ctx.fillRect(0, 0, w, h);
  }
  for (const s of r.strokes) strokePath(ctx, s, w, h);
  if (live) strokePath(ctx, { pts: live, color: penColor(), w: 0.006, by: '' }, w, h);
}

// ---- polls -----------------------------------------------------------------------------

function openPollDialog(): void {
  let d = $('dlgPoll') as HTMLDialogElement | null;
  if (!d) {
    d = document.createElement('dialog');
    d.id = 'dlgPoll';
    d.className = 'wt-dlg';
    d.innerHTML = `
      <h2 id="wtPollT"></h2>
      <label class="wt-field"><span id="wtPollQL"></span><input id="wtPollQ" maxlength="140"></label>
      ${[0, 1, 2, 3].map((i) => `<label class="wt-field"><span id="wtPollOL${i}"></span><input id="wtPollO${i}" maxlength="60"></label>`).join('')}
      <label class="wt-field"><span id="wtPollAL"></span><select id="wtPollA"></select></label>
      <div class="dlg-actions"><button type="button" id="wtPollCancel"></button><button type="button" id="wtPollAsk" class="primary"></button></div>`;
    document.body.append(d);
    const answers = (): void => {
      const sel = $('wtPollA') as HTMLSelectElement;
      const keep = sel.value;
      sel.replaceChildren(new Option(t('wt.pollNoAnswer'), ''));
      const filled = [0, 1, 2, 3].map((i) => ($(`wtPollO${i}`) as HTMLInputElement).value.trim()).filter(Boolean);
      filled.forEach((o, i) => sel.append(new Option(o, String(i))));
      sel.value = Number(keep) < filled.length ? keep : '';
    };
    for (let i = 0; i < 4; i++) $(`wtPollO${i}`)!.addEventListener('input', answers);
    $('wtPollCancel')!.addEventListener('click', () => d!.close());
    $('wtPollAsk')!.addEventListener('click', () => {
      const opts = [0, 1, 2, 3].map((i) => ($(`wtPollO${i}`) as HTMLInputElement).value);
      const q = ($('wtPollQ') as HTMLInputElement).value;
      if (!opts[0]!.trim() || !opts[1]!.trim() || !q.trim()) return toast(t('wt.pollNeed'));
      const a = ($('wtPollA') as HTMLSelectElement).value;
      if (room?.askPoll(q, opts, a === '' ? null : Number(a))) d!.close();
    });
  }
  $('wtPollT')!.textContent = t('wt.poll');
  $('wtPollQL')!.textContent = t('wt.pollQ');
  for (let i = 0; i < 4; i++) $(`wtPollOL${i}`)!.textContent = t('wt.pollOpt', { n: i + 1 });
  $('wtPollAL')!.textContent = t('wt.pollAnswer');
  $('wtPollCancel')!.textContent = t('quick.close');
  $('wtPollAsk')!.textContent = t('wt.pollAsk');
  ($('wtPollA') as HTMLSelectElement).replaceChildren(new Option(t('wt.pollNoAnswer'), ''));
  d.showModal();
}

function drawPoll(): void {
  const card = $('wtPollCard');
  const r = room;
  if (!card) return;
  const p = r?.poll;
  card.hidden = !p || !r?.active || dismissedPoll === p.id;
  if (!p || !r || card.hidden) return;
  card.replaceChildren();
  const head = el('div', 'wt-poll-head', p.open ? t('wt.pollOpen') : p.answer !== null ? t('wt.pollShown') : t('wt.pollClosed'));
  const x = button(
    '×',
    () => {
      dismissedPoll = p.id;
      drawPoll();
    },
    'wt-x',
  );
  head.append(x);
  card.append(head, el('p', 'wt-poll-q', p.q));
  const total = p.counts.reduce((a, b) => a + b, 0);
  const mine = r.myVote(p.id);
  p.opts.forEach((o, i) => {
    const share = total ? Math.round((p.counts[i]! / total) * 100) : 0;
    const b = button('', () => r.vote(i), 'wt-opt');
    b.disabled = !p.open || r.isHost;
    if (mine === i) b.classList.add('mine');
    const bar = el('span', 'wt-bar');
    bar.style.width = p.hidden ? '0' : `${share}%`;
    const label = (!p.open && p.answer === i ? '✓ ' : '') + o;
    const stat = p.hidden ? (mine === i ? '✓' : '') : `${p.counts[i]} · ${share}%`;
    b.append(bar, el('span', 'wt-opt-t', label), el('span', 'wt-opt-n', stat));
    card.append(b);
  });
  card.append(el('p', 'wt-muted wt-small', p.hidden ? t('wt.pollHidden') : t('wt.pollVotes', { n: total })));
  if (r.isHost && p.open) card.append(button(t('wt.pollClose'), () => r.closePoll()));
}

// ---- attendance and lesson recording ---------------------------------------------------

function exportAttendance(): void {
  const r = room;
  if (!r?.active) return;
  const csv = attendanceCsv(r.attendance, Date.now(), (ms) => new Date(ms).toLocaleString());
  void saveBlob(new Blob([csv], { type: 'text/csv' }), attendanceFileName(r.code, new Date().toISOString()));
}

let recording: { rec: Recorder; sink: RecordingSink; timer: number; canvas: HTMLCanvasElement } | null = null;

function drawLesson(c: HTMLCanvasElement): void {
  const ctx = c.getContext('2d');
  const r = room;
  if (!ctx || !r) return;
  ctx.fillStyle = '#000';
  ctx.fillRect(0, 0, c.width, c.height);
  let box = { x: 0, y: 0, w: c.width, h: c.height };
  if (r.white) {
    ctx.fillStyle = '#fbfbf8';
    ctx.fillRect(0, 0, c.width, c.height);
  } else {
    const v = media();
    if (v.videoWidth && v.videoHeight) {
      const s = Math.min(c.width / v.videoWidth, c.height / v.videoHeight);
      box = { w: v.videoWidth * s, h: v.videoHeight * s, x: (c.width - v.videoWidth * s) / 2, y: (c.height - v.videoHeight * s) / 2 };
      try {
        ctx.drawImage(v, box.x, box.y, box.w, box.h);
      } catch {
        /* a picture that cannot be drawn stays black */
      }
    }
  }
  ctx.save();
  ctx.translate(box.x, box.y);
  for (const s of r.strokes) strokePath(ctx, s, box.w, box.h);
  ctx.restore();
  const line = subtitleLine();
  if (line) {
    ctx.font = '600 34px system-ui, sans-serif';
    ctx.textAlign = 'center';
    ctx.lineWidth = 6;
    ctx.strokeStyle = '#000';
    ctx.fillStyle = '#fff';
    const lines = line.split('\n').slice(-3);
    lines.forEach((l, i) => {
      const y = c.height - 40 - (lines.length - 1 - i) * 42;
      ctx.strokeText(l, c.width / 2, y);
      ctx.fillText(l, c.width / 2, y);
    });
  }
}

function subtitleLine(): string {
  const st = subtitleState();
  if (!st.shown || !st.primary.length) return '';
  return activeCues(st.primary, now() - st.delay)
    .map((c) => cueText(c.html).trim())
    .join('\n')
    .trim();
}

async function startRecording(): Promise<void> {
  const r = room;
  if (!r?.isHost || recording) return;
  const canvas = el('canvas');
  canvas.width = 1280;
  canvas.height = 720;
  drawLesson(canvas);
  const tap = audioTap();
  const code = r.code;
  const iso = new Date().toISOString();
  // The file's type is known once the recorder has chosen its way (WebM or MP4, or Matroska
  // where the engine's MediaRecorder records nothing): the file is named at its first piece.
  let real: ReturnType<typeof recordingSink> | null = null;
  const sink = {
    write: (b: Uint8Array) => (real ??= recordingSink(lectureFileName(code, iso, rec.ext))).write(b),
    finish: (type: string) => (real ? real.finish(type) : Promise.resolve(null)),
    abort: () => (real ? real.abort() : Promise.resolve()),
  };
  const rec: Recorder = new Recorder(
    {
      canvas,
      fps: 30,
      audio: tap,
      mimeTypes: ['video/webm;codecs=vp9,opus', 'video/webm;codecs=vp8,opus', 'video/webm', 'video/mp4'],
      videoBitsPerSecond: 4_000_000,
      timesliceMs: 1000,
    },
    (b) => sink.write(b),
  );
  const timer = window.setInterval(() => drawLesson(canvas), 1000 / 30);
  recording = { rec, sink, timer, canvas };
  try {
    await rec.start();
  } catch (e) {
    clearInterval(timer);
    recording = null;
    toast(errorText(e).slice(0, 200));
    return;
  }
  toast(t('wt.recording'));
  draw();
}

async function stopRecording(): Promise<void> {
  const cur = recording;
  if (!cur) return;
  recording = null;
  clearInterval(cur.timer);
  try {
    const done = await cur.rec.stop();
    const where = await cur.sink.finish(done.mime);
    if (where) toast(t('wt.recSaved', { name: where.split(/[\\/]/).pop() ?? where }));
  } catch (e) {
    await cur.sink.abort();
    toast(errorText(e).slice(0, 200));
  }
  if (room?.active) draw();
}

// ---- the call's place ------------------------------------------------------------------

let callView: CallView | null = null;
let callHolder: HTMLElement | null = null;

/**
 * The call's controls and grid, made once for the room client and moved back into the
 * panel on every redraw (the panel rebuilds its sections; the call keeps its peers).
 */
function callBox(r: RoomClient): HTMLElement {
  if (callHolder) return callHolder;
  callHolder = el('div', 'wt-callbox');
  callHolder.id = 'wtCallBox';
  callView = new CallView({
    room: r,
    mount: callHolder,
    player: () => media(),
    isHost: () => r.isHost,
    code: () => r.code,
    hasItem: () => !!currentItem(),
    audience: () => r.mode === 'lecture' && !r.isHost,
    control: {
      canControl: () => r.canControl,
      clock: () => r.clock(),
      state: () => r.roomState?.state ?? null,
      duration: () => r.media?.dur ?? 0,
      mediaBy: () => r.media?.by ?? '',
      set: (playing, time, rate) => r.remoteSet(playing, time, rate),
    },
  });
  // The large-room settings go under the pictures: the panel is narrow.
  callHolder.append(callView.sfuEl);
  r.setCallHooks(callView.hooks());
  return callHolder;
}

let callUi: ((slot: HTMLElement, room: RoomClient) => void) | null = null;

/** The call module draws its controls into the panel's call section. */
export function setCallUi(f: ((slot: HTMLElement, room: RoomClient) => void) | null): void {
  callUi = f;
  if (room?.active) draw();
}

// ---- the broadcast studio's way into the room ----------------------------------------------

/** The studio's output while it is shown to the room. */
let studioShown: MediaStream | null = null;

/** Whether the room still shows the studio; once it does not (stopped in the call, room left) its stream is let go. */
function studioPresenting(): boolean {
  const on = !!room?.active && !!studioShown && callView?.mesh.shown === studioShown && callView.mesh.presenting;
  if (!on && studioShown) stopStudio();
  return on;
}

/**
 * Going live from the studio: a room in lecture mode is opened when there is none, a screen
 * share stops, the own call ends unless it only watches, and the studio's picture and sound
 * become what this member shows to the call.
 */
async function showStudio(stream: MediaStream): Promise<void> {
  const r = client();
  if (!r.active) {
    let name = 'Host';
    try {
      if (localStorage.getItem(NICK_KEY)) name = nick();
    } catch {
      /* storage off: the default */
    }
    try {
      await r.create(name, 'lecture');
    } catch (e) {
      throw new Error(roomErrorText(e instanceof RoomError ? e.code : 'offline'), { cause: e });
    }
  }
  callBox(r);
  const v = callView!;
  const m = v.mesh;
  try {
    if (m.sharing) m.stopShow();
    if (m.inCall && !m.watchOnly) m.end();
    v.studioLive = true;
    studioShown = stream;
    if (!m.inCall) await m.start({ camera: false, askMedia: false });
    if (!m.inCall) throw new Error(t('err.generic'));
    m.show(stream);
  } catch (e) {
    v.studioLive = false;
    studioShown = null;
    throw e;
  }
  if (room?.active) draw();
}

function stopStudio(): void {
  const s = studioShown;
  if (!s) return;
  studioShown = null;
  if (callView) callView.studioLive = false;
  if (callView?.mesh.shown === s) callView.stopShow();
  for (const tr of s.getTracks()) tr.stop();
}

/** The room client (made on first use). */
export function roomClient(): RoomClient {
  return client();
}

export function installTogether(): void {
  owners.together = () => openRoomDialog();
  owners.roomActive = () => !!room?.active;
  owners.roomMayControl = () => !room?.active || room.canControl;
  owners.roomRecording = () => !!recording;
  hooks.openWatchTogether = (code, joinNow) => openRoomDialog(code, joinNow);
  hooks.inRoom = () => !!room?.active;
  const prevMay = hooks.mayControl;
  hooks.mayControl = () => (room?.active ? room.canControl : (prevMay?.() ?? true));
  hooks.wireWatchTogether = () => wirePlayer();
  // The studio goes live into a room where the browser can make calls.
  if (callsAvailable())
    setRoomLink({
      show: showStudio,
      stop: stopStudio,
      presenting: studioPresenting,
      members: () => (room?.active ? room.members.length : 0),
      invite: () => (room?.active ? { link: room.inviteLink(CONFIG.siteOrigin, currentLang()), code: room.code } : null),
    });
  // Automation and tests reach the room here.
  (window as unknown as { __room?: () => RoomClient | null }).__room = () => room;
}
