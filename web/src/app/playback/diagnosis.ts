// The error card's words: which kind of failure it was, the title, message,
// tips and action for that kind, and the text of "Report a problem".
import type { ProbeSummary } from './mime';
import { namesUnplayableFormat } from './mime';

export type CardKind = 'hevc' | 'codec' | 'decode' | 'network' | 'http' | 'generic' | 'gone' | 'viaOpen';
export type Platform = 'desktop' | 'phone' | 'web';

/** The element's error codes. */
export const MEDIA_ERR_ABORTED = 1;
export const MEDIA_ERR_NETWORK = 2;
export const MEDIA_ERR_DECODE = 3;
export const MEDIA_ERR_SRC_NOT_SUPPORTED = 4;

/** The card kind of the last step of the error ladder. */
export function diagnose(platform: Platform, probe: ProbeSummary | undefined, errCode: number | null): CardKind {
  const network = errCode === MEDIA_ERR_NETWORK;
  if (platform === 'desktop') return network ? 'network' : 'decode';
  if ((probe?.vcodec ?? '').toLowerCase() === 'hevc') return 'hevc';
  if (network) return 'network';
  if (probe && namesUnplayableFormat(probe)) return 'codec';
  if (errCode === MEDIA_ERR_DECODE) return 'decode';
  return 'generic';
}

export interface CardInput {
  kind: CardKind;
  /** The failure's own text, if any. */
  detail?: string;
  platform: Platform;
  probe?: ProbeSummary;
  /** The item is a browser file. */
  browserFile: boolean;
  /** Another item can follow. */
  hasNext: boolean;
  /** The download host named an installer (web build). */
  installerKnown?: boolean;
}

/** A translatable text: key and placeholders. */
export interface Txt {
  key: string;
  vars?: Record<string, string | number>;
  /** Text shown as it is (already cut). */
  raw?: string;
  /** Appended after the translated text. */
  suffix?: string;
}

export interface CardContent {
  title: Txt;
  message: Txt;
  tips: Txt[];
  action: { label: Txt; act: 'openFiles' | 'retry' | 'next' };
  pauses: boolean;
  tryDesktop: boolean;
}

function cut(s: string, n: number): string {
  return s.length > n ? s.slice(0, n) : s;
}

/** "container / video / audio" of a probe, the parts that are known. */
export function formatText(p: ProbeSummary | undefined): string {
  return [p?.container, p?.vcodec, p?.acodec].filter((x): x is string => typeof x === 'string' && x !== '').join(' / ');
}

export function cardContent(i: CardInput): CardContent {
  const k = i.kind;
  const phone = i.platform === 'phone';
  const detail = (i.detail ?? '').trim();
  const title: Txt = {
    key: k === 'http' ? 'err.titleHttp' : k === 'network' ? 'err.titleNetwork' : k === 'decode' ? 'err.titleDecode' : 'err.title',
  };
  let message: Txt;
  if (k === 'gone') message = { key: 'err.contentGone' };
  else if (k === 'viaOpen') message = { key: 'err.useOpen' };
  else if (phone && (k === 'codec' || k === 'hevc'))
    message = { key: 'err.appCodec', vars: { fmt: k === 'hevc' ? 'HEVC' : formatText(i.probe) } };
  else if (k === 'codec') message = { key: 'err.codec', vars: { fmt: formatText(i.probe) } };
  else if ((k === 'network' || k === 'decode' || k === 'http') && detail) message = { key: '', raw: cut(detail, 200) };
  else if (k === 'generic' && !detail && i.browserFile) message = { key: 'err.decode' };
  else {
    const own = k === 'hevc' ? 'err.hevc' : k === 'network' ? 'err.network' : k === 'decode' ? 'err.decode' : 'err.generic';
    message = { key: own };
    if (detail) message.suffix = ` (${cut(detail, 120)})`;
  }
  const tips: Txt[] = [];
  if (!phone) {
    if (k === 'hevc' || k === 'codec') tips.push({ key: 'err.tryChrome' });
    if (k !== 'network' && !(k === 'decode' && detail)) tips.push({ key: 'err.tipsGeneric' });
  }
  let action: CardContent['action'];
  if (k === 'gone' || k === 'viaOpen') action = { label: { key: 'home.open' }, act: 'openFiles' };
  else if (k === 'network') action = { label: { key: 'h.retry' }, act: 'retry' };
  else action = { label: { key: 'ctl.next', ...(i.hasNext ? { suffix: ' ⏭' } : {}) }, act: 'next' };
  return {
    title,
    message,
    tips,
    action,
    pauses: k === 'hevc' || k === 'codec' || k === 'decode',
    tryDesktop: i.platform === 'web' && !!i.installerKnown && k !== 'network',
  };
}

/** Whether a native error text names a DRM refusal: it ends in "drm", alone or after a space or colon. */
export function isDrmError(text: string): boolean {
  return /(?:^|[\s:])drm$/i.test(text.trim());
}

export function isInstallError(text: string): boolean {
  return text === 'not-installed' || text.startsWith('install:');
}

const SAFE_VALUE = /^[A-Za-z0-9_.+-]{1,32}$/;
const keep = (v: unknown): string | null => (typeof v === 'string' && SAFE_VALUE.test(v) ? v : null);

export interface ReportInput {
  version: string;
  platform: Platform;
  probe?: ProbeSummary;
  mode: string;
  kind: string;
  ua: string;
}

/** The seven lines of the diagnostics report. */
export function reportText(r: ReportInput): string {
  const osName = r.platform === 'desktop' ? 'Linux' : r.platform === 'phone' ? 'Android' : 'Web';
  const parts = [r.probe?.container, r.probe?.vcodec, r.probe?.acodec].map((v) => keep(v));
  const format = parts.some((v) => v !== null) ? parts.map((v) => v ?? '?').join(' / ') : '?';
  // Control characters would break the line structure of the mail body.
  const ua = r.ua.replace(/[\u0000-\u001f\u007f]/g, ' ').slice(0, 300);
  return [
    `Orvellascope ${r.version} · ${osName}`,
    `format: ${format}`,
    `engine: ${keep(r.mode) ?? '?'}`,
    `error: ${keep(r.kind) ?? '?'}`,
    `UA: ${ua}`,
    '',
    '—',
  ].join('\n');
}

export function reportMailto(address: string, body: string): string {
  return `mailto:${address}?subject=${encodeURIComponent('[Orvellascope] playback problem')}&body=${encodeURIComponent(body)}`;
}
