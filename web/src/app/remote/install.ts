// The phone remote on the player page: the "Control from your phone" dialog with its
// QR code, and the host that pairs with phones through the relay and follows their
// commands.
import './remote.css';
import { CONFIG } from '../config';
import { isDesktop } from '../core/platform';
import { S } from '../core/app';
import { native, errorText } from '../bridge/native';
import { currentLang, t } from '../i18n/i18n';
import { owners } from '../controls/owners';
import {
  duration,
  itemOpen,
  media,
  now,
  pause,
  play,
  road,
  seekBy,
  seekTo,
  setSpeed,
  setVolume,
  toggleFull,
  toggleMute,
  togglePlay,
  userSpeed,
} from '../controls/player';
import { runAction } from '../controls/keys';
import { osd, setOsdRemoteSink } from '../ui/osd';
import { setRemoteSink, toast } from '../ui/toast';
import { activeCues } from '../subs/cues';
import { cueText } from '../subs/sanitize';
import { subtitleState } from '../subs/player';
import { dubbingOn, toggleDubbing } from '../ai/features';
import { RemoteHost, type HostView, type SocketLike } from './host';
import type { RemoteAction } from './logic';

let host: RemoteHost | null = null;

const plainLine = (html: string): string => cueText(html).trim();

function currentLine(): string {
  const st = subtitleState();
  if (!st.shown || !st.primary.length) return '';
  return activeCues(st.primary, now() - st.delay)
    .map((c) => plainLine(c.html))
    .join('\n');
}

function itemName(): string {
  const it = road()?.current as { name?: string } | null | undefined;
  return typeof it?.name === 'string' ? it.name : '';
}

function act(a: Exclude<RemoteAction, { kind: 'search' } | { kind: 'note' }>): void {
  switch (a.kind) {
    case 'toggle':
      if (!itemOpen()) osd(t('rm.nothing'));
      else void togglePlay();
      return;
    case 'play':
      return play();
    case 'pause':
      return pause();
    case 'seekBy':
      return seekBy(a.by);
    case 'seekTo':
      return void seekTo(a.t);
    case 'vol':
      return setVolume(a.v);
    case 'mute':
      return toggleMute();
    case 'next':
    case 'prev':
      return runAction(a.kind);
    case 'subs': {
      owners.subToggle?.();
      osd(`${t('rm.subs')}: ${t(subtitleState().shown ? 'state.on' : 'state.off')}`);
      return;
    }
    case 'dub':
      return void toggleDubbing();
    case 'rate':
      return setSpeed(a.v);
    case 'full':
      return toggleFull();
  }
}

function search(q: string): { t: number; x: string }[] {
  const needle = q.toLocaleLowerCase();
  const out: { t: number; x: string }[] = [];
  for (const c of subtitleState().primary) {
    const x = plainLine(c.html).replace(/\s+/g, ' ');
    if (x.toLocaleLowerCase().includes(needle)) out.push({ t: c.start, x });
    if (out.length >= 20) break;
  }
  return out;
}

function $(id: string): HTMLElement | null {
  return document.getElementById(id);
}

function dialog(): HTMLDialogElement {
  let d = $('dlgRemote') as HTMLDialogElement | null;
  if (d) return d;
  d = document.createElement('dialog');
  d.id = 'dlgRemote';
  d.setAttribute('aria-labelledby', 'rmTitle');
  d.innerHTML = `
    <h2 id="rmTitle"></h2>
    <p id="rmHelp" class="rm-help"></p>
    <div id="rmQr" class="rm-qr" aria-hidden="true"></div>
    <p id="rmStatus" class="rm-status" role="status"></p>
    <div class="dlg-actions rm-actions">
      <button type="button" id="rmOpen"></button>
      <button type="button" id="rmCopy"></button>
      <button type="button" id="rmShow" class="primary"></button>
      <button type="button" id="rmStop"></button>
      <button type="button" value="cancel" id="rmClose"></button>
    </div>
    <p id="rmPrivacy" class="rm-privacy"></p>`;
  document.body.append(d);
  $('rmShow')!.addEventListener('click', () => hostNow().start());
  $('rmStop')!.addEventListener('click', () => hostNow().disconnect());
  $('rmCopy')!.addEventListener('click', () => {
    const link = host?.link;
    if (link)
      navigator.clipboard?.writeText(link).then(
        () => toast(t('rm.copied')),
        () => {},
      );
  });
  $('rmOpen')!.addEventListener('click', () => {
    const link = host?.link;
    if (!link) return;
    if (isDesktop()) native.open_external(link).catch((e) => toast(errorText(e).slice(0, 200)));
    else window.open(link, '_blank', 'noopener');
  });
  return d;
}

function draw(v: HostView): void {
  const d = $('dlgRemote');
  if (!d) return;
  $('rmTitle')!.textContent = t('rm.title');
  $('rmHelp')!.textContent = t('rm.help');
  $('rmPrivacy')!.textContent = t('rm.privacy');
  $('rmOpen')!.textContent = t('rm.open');
  $('rmCopy')!.textContent = t('rm.copy');
  $('rmShow')!.textContent = t('rm.show');
  $('rmStop')!.textContent = t('rm.disconnect');
  $('rmClose')!.textContent = t('quick.close');
  const qr = $('rmQr')!;
  // The SVG is made here from the link (digits, hex and our own address), never from outside text.
  if (qr.dataset.link !== v.link) {
    qr.innerHTML = v.svg;
    qr.dataset.link = v.link;
  }
  qr.hidden = !v.svg;
  $('rmStatus')!.textContent = t(v.line.key, v.line.vars);
  d.dataset.status = v.status;
  const paired = v.status === 'paired';
  ($('rmOpen') as HTMLButtonElement).disabled = !paired;
  ($('rmCopy') as HTMLButtonElement).disabled = !paired;
  ($('rmStop') as HTMLButtonElement).hidden = v.status === 'off';
}

function hostNow(): RemoteHost {
  if (host) return host;
  host = new RemoteHost({
    relay: CONFIG.wsBase,
    site: CONFIG.siteOrigin,
    open: (url) => new WebSocket(url) as unknown as SocketLike,
    lang: () => currentLang(),
    storage: sessionStorage,
    snapshot: () => {
      const el = media();
      const st = subtitleState();
      return {
        name: itemName(),
        t: now(),
        d: duration(),
        paused: el.paused,
        vol: S().volume,
        muted: S().muted || el.muted,
        rate: userSpeed(),
        subs: st.shown && st.primary.length > 0,
        hasSubs: st.primary.length > 0,
        dub: dubbingOn(),
        line: currentLine(),
      };
    },
    context: () => ({
      hasItem: itemOpen(),
      duration: duration(),
      watching: false,
      control: !!owners.roomMayControl?.(),
    }),
    act,
    search,
    toast: (key) => {
      if (key === 'rm.hostOnly') osd(t('wt.hostOnly'));
      else if (key === 'rm.nothing') osd(t('rm.nothing'));
      else toast(t(key));
    },
    changed: (v) => draw(v),
  });
  const note = (text: string): void => host?.noteShown(text);
  setRemoteSink(note);
  setOsdRemoteSink(note);
  return host;
}

export function openRemoteDialog(): void {
  const d = dialog();
  const h = hostNow();
  draw(h.view());
  if (!d.open) d.showModal();
  if (h.status === 'off') h.start();
}

export function installRemote(): void {
  owners.remote = openRemoteDialog;
  owners.remoteOn = () => !!host && host.status !== 'off';
  // A pairing kept from before a reload resumes by itself.
  try {
    if (sessionStorage.getItem('qn.rm.pair')) {
      dialog();
      hostNow().resume();
    }
  } catch {
    /* no session storage */
  }
}
