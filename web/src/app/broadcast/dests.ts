// Push destinations: the stored list, the server URL check, platform labels,
// and the words the studio shows for the push service's states and errors.

export const DESTS_KEY = 'qn.push.dests';
export const REMEMBER_KEY = 'qn.push.remember';
export const MAX_DESTS = 4;

export const PLATFORMS = ['youtube', 'chzzk', 'soop', 'twitch', 'kick', 'facebook', 'instagram', 'tiktok', 'x', 'custom'] as const;
export type Platform = (typeof PLATFORMS)[number];

const LABELS: Record<Platform, string> = {
  youtube: 'YouTube',
  chzzk: 'CHZZK',
  soop: 'SOOP',
  twitch: 'Twitch',
  kick: 'Kick',
  facebook: 'Facebook',
  instagram: 'Instagram',
  tiktok: 'TikTok',
  x: 'X',
  custom: '',
};

/** A platform's label; `other` is the translated "Other (RTMP)". */
export function platformLabel(p: Platform, lang: string, other: string): string {
  if (p === 'chzzk' && lang === 'ko') return '치지직';
  return p === 'custom' ? other : LABELS[p];
}

export interface StoredDest {
  id: string;
  platform: Platform;
  on: boolean;
}

export interface Dest extends StoredDest {
  server: string;
  key: string;
  show: boolean;
}

const ID_RE = /^[A-Za-z0-9_-]{1,64}$/;

/** A destination id: "d", the time in base 36 and four random base-36 characters. */
export function newDestId(now = Date.now(), rand: () => number = Math.random): string {
  let tail = '';
  for (let i = 0; i < 4; i++) tail += Math.floor(rand() * 36).toString(36);
  return 'd' + now.toString(36) + tail;
}

/** The stored list, checked entry by entry; an empty list becomes one YouTube destination that is on. */
export function readDests(raw: unknown, makeId: () => string = () => newDestId()): StoredDest[] {
  const out: StoredDest[] = [];
  const seen = new Set<string>();
  if (Array.isArray(raw))
    for (const e of raw) {
      if (out.length >= MAX_DESTS) break;
      if (!e || typeof e !== 'object') continue;
      const r = e as Record<string, unknown>;
      if (typeof r.id !== 'string' || !ID_RE.test(r.id) || seen.has(r.id)) continue;
      if (typeof r.platform !== 'string' || !(PLATFORMS as readonly string[]).includes(r.platform)) continue;
      seen.add(r.id);
      out.push({ id: r.id, platform: r.platform as Platform, on: r.on !== false });
    }
  return out.length ? out : [{ id: makeId(), platform: 'youtube', on: true }];
}

/** Whether a server URL begins with rtmp:// or rtmps:// followed by a host (any case). */
export function validServer(s: string): boolean {
  return /^rtmps?:\/\/[^\s/:?#]+/i.test(s.trim());
}

/** The destinations a start uses: on, and with a server or a key. */
export function usedDests<D extends Dest>(list: readonly D[]): D[] {
  return list.filter((d) => d.on && (d.server.trim() || d.key.trim()));
}

/** The encoder's label in the streaming summary. */
export function encoderLabel(name: string): string {
  return (
    (
      { h264_nvenc: 'NVIDIA', h264_qsv: 'Intel', h264_amf: 'AMD', h264_mf: 'Windows', libopenh264: 'CPU', libx264: 'CPU' } as Record<
        string,
        string
      >
    )[name] ?? name
  );
}

/** What a failed push start means: the message key and, for a destination's failure, its id. */
export function startFailure(err: string): { key: string; id?: string } {
  if (err.startsWith('server')) return { key: 'bs.badServer', id: err.slice(err.indexOf(':') + 1) };
  if (err.startsWith('key')) return { key: 'bs.badKey', id: err.slice(err.indexOf(':') + 1) };
  if (err === 'no-encoder') return { key: 'bs.noEncoder' };
  if (err.startsWith('tls')) return { key: 'bs.tlsFile' };
  return { key: 'bs.startFailed' };
}

export interface TargetStatus {
  id: string;
  state: string;
  kbps: number;
  err: string;
}

/** The push status's targets, read defensively. */
export function readTargets(v: unknown): TargetStatus[] {
  if (!Array.isArray(v)) return [];
  return v
    .filter((t): t is Record<string, unknown> => !!t && typeof t === 'object')
    .map((t) => ({
      id: typeof t.id === 'string' ? t.id : '',
      state: typeof t.state === 'string' ? t.state : '',
      kbps: typeof t.kbps === 'number' && Number.isFinite(t.kbps) ? t.kbps : 0,
      err: typeof t.err === 'string' ? t.err : '',
    }));
}

/** A destination's state line: the message key, an optional Mbps figure and the tooltip. */
export function targetLine(t: TargetStatus | undefined): { key: string; mbps?: string; tip?: string; keyproxy?: boolean } {
  if (!t) return { key: 'bs.connecting' };
  switch (t.state) {
    case 'live':
      return t.kbps > 0 ? { key: 'bs.live', mbps: (t.kbps / 1000).toFixed(1) } : { key: 'bs.live' };
    case 'error':
      return t.err === 'keyproxy' ? { key: 'bs.keyproxy', keyproxy: true } : { key: 'bs.cannotConnect', tip: t.err };
    case 'retry':
      return t.err === 'slow' ? { key: 'bs.tooSlow', tip: t.err } : { key: 'bs.reconnecting', tip: t.err };
    default:
      return { key: 'bs.connecting' };
  }
}
