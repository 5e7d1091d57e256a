// The casting state machine without the page: the record of the cast in
// progress, one status poll folded into it, the bar's state word, the firewall
// note, the error texts and the diagnostics line. Kept free of the DOM so the
// poll rules can be checked over scripted status tables.
import type { CastMode, CastSource, CastStatus, FirewallStatus } from '../bridge/native';
export type { FirewallStatus } from '../bridge/native';
export { decodeFirewall } from '../bridge/native';
import type { PlayItem } from '../play/item';
import { linkVerdict } from '../core/links';

/** The cast in progress. */
export interface ActiveCast {
  id: string;
  name: string;
  dur: number;
  pos: number;
  state: string;
  mode: CastMode | '';
  seenPlay: boolean;
  idle: number;
  polls: number;
  volume: boolean;
  requests: number;
  endpoint: string;
  model: string;
  encoder: string;
  compat: boolean;
  autoCompat: boolean;
  fw: FirewallStatus | null;
  fwChecked: boolean;
  /** Consecutive polls without an answer (a failed `cast_status`). */
  missed: number;
}

export function newCast(o: {
  id: string;
  name: string;
  mode: CastMode | '';
  volume: boolean;
  pos: number;
  dur: number;
  compat: boolean;
  autoCompat: boolean;
}): ActiveCast {
  return {
    id: o.id,
    name: o.name,
    dur: o.dur > 0 && Number.isFinite(o.dur) ? o.dur : 0,
    pos: Math.max(0, o.pos),
    state: 'TRANSITIONING',
    mode: o.mode,
    seenPlay: false,
    idle: 0,
    polls: 0,
    volume: o.volume,
    requests: 0,
    endpoint: '',
    model: '',
    encoder: '',
    compat: o.compat,
    autoCompat: o.compat ? o.autoCompat : false,
    fw: null,
    fwChecked: false,
    missed: 0,
  };
}

/** Polls without any answer before the cast counts as lost (the same patience as an unreachable TV). */
export const LOST_POLLS = 8;
const STOPPED_POLLS = 3;
const NO_REQUEST_POLLS = 6;
const AUTO_COMPAT_POLLS = 10;
const NOT_STARTED_POLLS = 12;
const END_MARGIN = 15;

/** What the page does after one poll. */
export type PollEffect =
  | { kind: 'next' }
  | { kind: 'firewall' }
  | { kind: 'autoCompat' }
  | { kind: 'end'; message: 'cast.lost' | 'cast.finished' | 'cast.stoppedTv'; resume: boolean };

/**
 * Folds one poll answer (null: the call failed) into the cast. A failed call is
 * one missed poll, not the end: only `LOST_POLLS` misses in a row end the cast,
 * as an unreachable TV does. An answer with `active` false ends it at once.
 */
export function pollStep(c: ActiveCast, s: CastStatus | null, seeking: boolean): { cast: ActiveCast; effect: PollEffect } {
  if (s && !s.active) return { cast: c, effect: { kind: 'end', message: 'cast.lost', resume: false } };
  const n: ActiveCast = { ...c };
  if (!s) {
    n.missed += 1;
    if (n.missed >= LOST_POLLS) return { cast: n, effect: { kind: 'end', message: 'cast.lost', resume: false } };
    return { cast: n, effect: { kind: 'next' } };
  }
  n.missed = 0;
  n.polls += 1;
  if (s.state) n.state = s.state;
  n.requests = s.requests;
  if (s.endpoint) n.endpoint = s.endpoint;
  if (s.model) n.model = s.model;
  if (s.encoder) n.encoder = s.encoder;
  if (s.duration > 0) n.dur = s.duration;
  let effect: PollEffect = { kind: 'next' };
  if (!n.seenPlay && n.polls >= NO_REQUEST_POLLS) {
    if (n.requests === 0) {
      if (!n.fwChecked) {
        n.fwChecked = true;
        effect = { kind: 'firewall' };
      }
    } else if (n.polls >= AUTO_COMPAT_POLLS && !n.compat && !n.autoCompat && n.mode !== 'transcode') {
      n.autoCompat = true;
      return { cast: n, effect: { kind: 'autoCompat' } };
    }
  }
  if (n.state === 'PLAYING' || n.state === 'PAUSED_PLAYBACK') {
    n.seenPlay = true;
    n.idle = 0;
    if (!seeking && s.position > 0) n.pos = s.position;
  } else if (n.state === 'UNREACHABLE') {
    n.idle += 1;
    if (n.idle >= LOST_POLLS) return { cast: n, effect: { kind: 'end', message: 'cast.lost', resume: true } };
  } else if ((n.state === 'STOPPED' || n.state === 'NO_MEDIA_PRESENT') && n.seenPlay) {
    n.idle += 1;
    if (n.idle >= STOPPED_POLLS) {
      const atEnd = n.dur > 0 && n.pos >= n.dur - END_MARGIN;
      return {
        cast: n,
        effect: atEnd ? { kind: 'end', message: 'cast.finished', resume: false } : { kind: 'end', message: 'cast.stoppedTv', resume: true },
      };
    }
  }
  return { cast: n, effect };
}

/** Whether the network blocks the TV although the rule may allow it. */
export const networkBlocks = (fw: FirewallStatus): boolean => fw.public && !fw.allow_public;

/** The translation key of the bar's state line. */
export function stateWordKey(c: ActiveCast): string {
  if (c.state === 'PLAYING') return 'cast.playing';
  if (c.state === 'PAUSED_PLAYBACK') return 'cast.paused';
  if (!c.seenPlay && c.polls >= NO_REQUEST_POLLS && c.requests === 0) {
    if (c.fw?.rule === 'block') return 'cast.fwBlock';
    if (c.fw?.rule === 'allow' && networkBlocks(c.fw)) return 'cast.fwPublic';
    return 'cast.fwMaybe';
  }
  if (!c.seenPlay && c.polls >= NOT_STARTED_POLLS) return c.mode === 'transcode' ? 'cast.noStartTranscode' : 'cast.noStart';
  return 'cast.loading';
}

/** Whether the bar offers the firewall repair (no request from the TV, a known status without an allow rule). */
export function barOffersFirewall(c: ActiveCast): boolean {
  return !c.seenPlay && c.polls >= NO_REQUEST_POLLS && c.requests === 0 && c.fw !== null && c.fw.rule !== 'allow';
}

/** Whether the bar offers "Copy diagnostics". */
export const barOffersDiagnostics = (c: ActiveCast): boolean => !c.seenPlay && c.polls >= NO_REQUEST_POLLS;

export const modeKey = (m: CastMode | ''): string =>
  m === 'remux' ? 'cast.modeRemux' : m === 'transcode' ? 'cast.modeTranscode' : m === 'audio' ? 'cast.modeAudio' : 'cast.modeDirect';

/** The dialog's firewall note: translation keys and which repair buttons show. */
export interface FirewallNote {
  good: boolean;
  title: string;
  text: string;
  allowButton: boolean;
  privateButton: boolean;
}

export function firewallNote(fw: FirewallStatus): FirewallNote {
  const blocked = networkBlocks(fw);
  const good = fw.rule === 'allow' && !blocked;
  const title = fw.off
    ? 'cast.fwOff'
    : good
      ? 'cast.fwGood'
      : fw.rule === 'block'
        ? 'cast.fwBlock'
        : fw.rule === 'none'
          ? 'cast.fwNone'
          : 'cast.fwPublic';
  const text = good ? 'cast.fwGoodText' : fw.rule === 'allow' ? 'cast.fwPublicText' : 'cast.fwNoneText';
  return { good, title, text, allowButton: fw.rule !== 'allow', privateButton: fw.rule === 'allow' && blocked };
}

/** The firewall's own name for the texts that name it ("firewalld", "ufw"). */
export const firewallName = (fw: FirewallStatus | null): string => fw?.name || 'firewall';

/**
 * The TV help's steps for a browser's user agent: how this kind of device
 * mirrors its screen to a TV. Apple devices, Android (with Samsung's own way
 * first on a Galaxy), Windows, Linux desktops, and the browser's cast menu
 * for everything else.
 */
export function tvSteps(ua: string): string[] {
  const steps: string[] = [];
  if (/iPhone|iPad|Macintosh/.test(ua)) steps.push('tv.apple');
  else if (/Android/.test(ua)) {
    if (/SM-|samsung/i.test(ua)) steps.push('tv.galaxy');
    steps.push('tv.android');
  } else if (/Windows/.test(ua)) steps.push('tv.win1', 'tv.win2', 'tv.chrome');
  else if (/Linux|X11/.test(ua) && !/CrOS/.test(ua)) steps.push('tv.linux', 'tv.chrome');
  else steps.push('tv.chrome');
  return [...new Set(steps)];
}

/** A casting failure: a translation key, or the text itself cut to 160 characters. */
export function castError(msg: string): { key: string } | { text: string } {
  const m = msg.trim();
  const low = m.toLowerCase();
  for (const p of ['drm', 'platform', 'blocked url', 'invalid url', 'bad redirect', 'too many redirects']) {
    if (low.startsWith(p)) return { key: 'cast.cantCast' };
  }
  if (low.includes('not-lan') || low.includes('not a lan address')) return { key: 'cast.notLan' };
  return { text: [...m].slice(0, 160).join('') };
}

/** What `cast_start` gets for an item, or null when it cannot be cast. */
export function castSource(it: PlayItem | null | undefined, duration: number, audio: number | null): CastSource | null {
  if (!it || it.grab) return null;
  const dur = Number.isFinite(duration) && duration > 0 ? duration : null;
  if (it.kind === 'path' && it.path) return { path: it.path, title: it.name, duration: dur, audio };
  if (it.kind === 'url' && it.url && /^https?:\/\//i.test(it.url)) {
    if (linkVerdict(it.url).reason === 'drm') return null;
    return { url: it.url, title: it.name, duration: dur };
  }
  return null;
}

/** The seek target sent to the TV: kept a second before the end when the duration is known. */
export const seekTarget = (target: number, dur: number): number => (dur > 0 ? Math.max(0, Math.min(target, dur - 1)) : Math.max(0, target));

/** The one-line diagnostics text copied for support. */
export function diagnosticsLine(c: ActiveCast, media: string): string {
  const fw = c.fw ? c.fw.rule + (c.fw.public ? '/public' : '') : '?';
  const q = (s: string): string => `"${s.replace(/"/g, "'")}"`;
  return [
    'Orvellascope cast ·',
    `tv=${q(c.name)}`,
    `model=${q(c.model)}`,
    `mode=${c.mode || '?'}`,
    `compat=${c.compat}`,
    `state=${c.state}`,
    `polls=${c.polls}`,
    `requests=${c.requests}`,
    `endpoint=${c.endpoint || '?'}`,
    `firewall=${fw}`,
    `encoder=${c.encoder || '?'}`,
    `media=${media}`,
  ].join(' ');
}

/** The `media` field: the file extension and the probed codecs, or "-" without an item. */
export function mediaField(it: PlayItem | null | undefined, vcodec: string, acodec: string): string {
  if (!it) return '-';
  const m = /\.([A-Za-z0-9]{1,8})$/.exec(it.name);
  const codecs = [vcodec, acodec].filter((x) => x).join('/');
  return `${m ? m[1]!.toLowerCase() : '?'} ${codecs}`.trim();
}
