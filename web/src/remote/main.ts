// The phone-remote page: joins a player's pairing on the relay (code and secret from
// the address fragment), shows what the player reports and sends its commands.
import './remote.css';
import { CONFIG } from '../app/config';
import { loadLang, t } from '../app/i18n/i18n';
import { LANGS, type Lang } from '../app/i18n/languages';
import { PHONE_RECONNECTS, clock, nextRate, phoneReconnectDelay, readPairing, remoteState, type RemoteState } from '../app/remote/logic';

type PageState = 'connecting' | 'live' | 'gone' | 'bad';

const $ = <T extends HTMLElement = HTMLElement>(id: string): T => document.getElementById(id) as T;
const main = $('remote');

let sock: WebSocket | null = null;
let state: PageState = 'connecting';
let pairing: { code: string; secret: string } | null = null;
let wasLive = false;
let endedByPlayer = false;
let reconnects = 0;
let notFoundSince = 0;
let timer: ReturnType<typeof setTimeout> | null = null;
let shown: RemoteState = remoteState({});
let dragging = false;
let noteTimer: ReturnType<typeof setTimeout> | null = null;

function setState(s: PageState, textKey: string): void {
  state = s;
  main.dataset.state = s;
  $('rmConn').textContent = t(textKey);
  $('rmHead').textContent = s === 'gone' && endedByPlayer ? t('rm.goneHead') : 'Orvellascope Remote';
}

function send(c: string, v?: number | string): void {
  if (!sock || sock.readyState !== WebSocket.OPEN || state !== 'live') return;
  navigator.vibrate?.(12);
  sock.send(JSON.stringify(v === undefined ? { t: 'rmcmd', c } : { t: 'rmcmd', c, v }));
}

function show(raw: unknown): void {
  if (!raw || typeof raw !== 'object') return;
  shown = remoteState(raw as Record<string, unknown>);
  const s = shown;
  $('rmName').textContent = s.name || t('rm.nothing');
  $('rmLine').textContent = s.line;
  const seek = $<HTMLInputElement>('rmSeek');
  seek.max = String(s.d);
  if (!dragging) {
    seek.value = String(s.t);
    $('rmT').textContent = clock(s.t);
  }
  $('rmD').textContent = clock(s.d);
  $('rmPlay').textContent = s.paused ? '▶' : '⏸';
  $('rmPlay').setAttribute('aria-label', t(s.paused ? 'ctl.play' : 'ctl.pause'));
  $('rmRate').textContent = `${s.rate}×`;
  $('rmMute').setAttribute('aria-pressed', String(s.muted));
  $('rmMute').textContent = s.muted ? '🔇' : '🔊';
  const vol = $<HTMLInputElement>('rmVol');
  if (document.activeElement !== vol) vol.value = String(Math.round(s.vol * 100));
  $('rmSubRow').hidden = !s.hasSubs;
  $('rmSubs').setAttribute('aria-pressed', String(s.subs));
  $('rmDub').setAttribute('aria-pressed', String(s.dub));
  if (s.note) {
    const n = $('rmNote');
    n.textContent = s.note;
    n.hidden = false;
    if (noteTimer) clearTimeout(noteTimer);
    noteTimer = setTimeout(() => (n.hidden = true), 6000);
  }
}

function showHits(raw: unknown): void {
  const list = $('rmHits');
  list.replaceChildren();
  const hits = Array.isArray(raw) ? raw.slice(0, 20) : [];
  if (!hits.length) {
    const li = document.createElement('li');
    li.textContent = t('rm.noHits');
    list.append(li);
    return;
  }
  for (const h of hits) {
    const time = typeof h?.t === 'number' && Number.isFinite(h.t) ? Math.max(0, h.t) : 0;
    const b = document.createElement('button');
    b.type = 'button';
    const ts = document.createElement('span');
    ts.className = 't';
    ts.textContent = clock(time);
    b.append(ts, String(h?.x ?? '').slice(0, 160));
    b.addEventListener('click', () => send('goto', Math.max(0, time - 0.3)));
    const li = document.createElement('li');
    li.append(b);
    list.append(li);
  }
}

function drop(): void {
  if (timer) clearTimeout(timer);
  timer = null;
  const s = sock;
  sock = null;
  if (s) {
    s.onopen = s.onmessage = s.onclose = s.onerror = null;
    s.close();
  }
}

function later(seconds: number): void {
  if (timer) clearTimeout(timer);
  timer = setTimeout(connect, seconds * 1000);
}

function connect(): void {
  drop();
  if (!pairing) return;
  if (state !== 'live') setState('connecting', 'rm.connecting');
  let s: WebSocket;
  try {
    s = new WebSocket(CONFIG.wsBase);
  } catch {
    closed();
    return;
  }
  sock = s;
  s.onopen = () => s.send(JSON.stringify({ t: 'rmjoin', code: pairing!.code, secret: pairing!.secret }));
  s.onmessage = (ev) => {
    let m: Record<string, unknown>;
    try {
      m = JSON.parse(String(ev.data)) as Record<string, unknown>;
    } catch {
      return;
    }
    if (!m || typeof m !== 'object') return;
    switch (m.t) {
      case 'rmjoined':
        wasLive = true;
        reconnects = 0;
        notFoundSince = 0;
        setState('live', 'rm.connected');
        show(m.state);
        return;
      case 'rmstate':
        show(m.s);
        return;
      case 'rmwait':
        setState('connecting', 'rm.connecting');
        return;
      case 'rmres':
        showHits(m.hits);
        return;
      case 'rmgone':
        endedByPlayer = true;
        drop();
        setState('gone', 'rm.gone');
        return;
      case 'error': {
        const code = String(m.code ?? '');
        drop();
        if (code === 'rmnotfound' && wasLive) {
          if (!notFoundSince) notFoundSince = Date.now();
          if (Date.now() - notFoundSince < 180000) {
            setState('connecting', 'rm.connecting');
            later(4);
            return;
          }
        }
        setState('bad', code === 'rmfull' ? 'rm.full' : 'rm.bad');
        return;
      }
    }
  };
  s.onclose = () => {
    if (sock === s) closed();
  };
  s.onerror = () => undefined;
}

function closed(): void {
  drop();
  if (state === 'gone' || state === 'bad') return;
  if (reconnects < PHONE_RECONNECTS) {
    setState('connecting', 'rm.connecting');
    later(phoneReconnectDelay(reconnects++));
  } else setState('gone', 'rm.gone');
}

function wake(): void {
  if (!pairing) return;
  if (state === 'connecting' || (state === 'gone' && wasLive && !endedByPlayer)) {
    reconnects = 0;
    connect();
  }
}

async function start(): Promise<void> {
  drop();
  const p = readPairing(location.hash);
  // The language is read even from a broken link, so that its error is in the reader's language.
  const l = new URLSearchParams(location.hash.replace(/^#/, '')).get('l') ?? '';
  const lang = (LANGS as readonly string[]).includes(l) ? (l as Lang) : 'en';
  await loadLang(lang);
  document.documentElement.lang = lang;
  $('rmFoot').textContent = t('rm.footer');
  $('rmSearch').setAttribute('placeholder', t('rm.search'));
  $('rmVolLabel').textContent = t('ctl.volume');
  $('rmSubs').textContent = t('rm.subs');
  $('rmDub').textContent = t('rm.dub');
  const labels: Record<string, string> = {
    rmBack: 'rm.back10',
    rmFwd: 'rm.fwd10',
    rmPrev: 'ctl.prev',
    rmNext: 'ctl.next',
    rmMute: 'ctl.mute',
    rmRate: 'rm.rate',
    rmFull: 'rm.fullscreen',
  };
  for (const [id, key] of Object.entries(labels)) $(id).setAttribute('aria-label', t(key));
  $('rmSeek').setAttribute('aria-label', t('ctl.seek'));
  wasLive = endedByPlayer = false;
  reconnects = 0;
  notFoundSince = 0;
  show({});
  if (!p) {
    pairing = null;
    setState('bad', 'rm.bad');
    return;
  }
  pairing = { code: p.code, secret: p.secret };
  connect();
}

function wire(): void {
  main.addEventListener('click', (ev) => {
    const b = (ev.target as Element).closest<HTMLButtonElement>('button[data-c]');
    if (!b) return;
    const c = b.dataset.c!;
    if (c === 'rate') send('rate', nextRate(shown.rate));
    else if (b.dataset.v !== undefined) send(c, Number(b.dataset.v));
    else send(c);
  });
  const seek = $<HTMLInputElement>('rmSeek');
  seek.addEventListener('input', () => {
    dragging = true;
    $('rmT').textContent = clock(Number(seek.value));
  });
  seek.addEventListener('change', () => {
    dragging = false;
    send('seek', Number(seek.value));
  });
  const vol = $<HTMLInputElement>('rmVol');
  let volTimer: ReturnType<typeof setTimeout> | null = null;
  vol.addEventListener('input', () => {
    if (volTimer) clearTimeout(volTimer);
    volTimer = setTimeout(() => send('vol', Number(vol.value) / 100), 80);
  });
  const search = $<HTMLInputElement>('rmSearch');
  let searchTimer: ReturnType<typeof setTimeout> | null = null;
  search.addEventListener('input', () => {
    if (searchTimer) clearTimeout(searchTimer);
    const q = search.value.trim();
    if (q.length >= 2) searchTimer = setTimeout(() => send('search', q), 300);
  });
  document.addEventListener('visibilitychange', () => {
    if (document.visibilityState === 'visible') wake();
  });
  window.addEventListener('online', wake);
  window.addEventListener('hashchange', () => void start());
}

wire();
void start().then(() => main.setAttribute('data-ready', '1'));
