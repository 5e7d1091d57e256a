// The start-up flows' rules, free of the page: notices, update cadence, the default-player
// question, and the diagnostics' shapes (cleaned strings, error locations, the event queue).

export const UPDATE_EVERY_MS = 72_000_000; // 20 hours
export const DEFAULT_ASK_EVERY_MS = 2_592_000_000; // 30 days
export const DEFAULT_ACCEPTED_AHEAD_MS = 315_360_000_000; // ten years

export interface Notice {
  key: string;
  body: string;
  /** Only an https address is offered. */
  url: string | null;
}

/** The notice of an answer {notice: {id, rev, body, url}}, or null. */
export function readNotice(answer: unknown): Notice | null {
  const n = (answer as { notice?: unknown } | null)?.notice as Record<string, unknown> | undefined;
  if (!n || typeof n !== 'object') return null;
  const id = n.id;
  if ((typeof id !== 'string' && typeof id !== 'number') || String(id) === '') return null;
  if (typeof n.body !== 'string' || n.body.trim() === '') return null;
  const rev = typeof n.rev === 'number' || typeof n.rev === 'string' ? String(n.rev) : '0';
  const url = typeof n.url === 'string' && n.url.startsWith('https://') ? n.url : null;
  return { key: `${id}@${rev}`, body: n.body.slice(0, 1000), url };
}

export const updateDue = (now: number, updAt: number): boolean => now - updAt > UPDATE_EVERY_MS;
export const defaultAskDue = (now: number, asked: number): boolean => now - asked > DEFAULT_ASK_EVERY_MS;

/** Lower-cased, only a-z 0-9 . _ -, at most 24 characters. */
export function cleanValue(s: string): string {
  return s
    .toLowerCase()
    .replace(/[^a-z0-9._-]/g, '')
    .slice(0, 24);
}

export function cleanEvent(ev: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(ev)) out[k] = typeof v === 'string' ? cleanValue(v) : v;
  return out;
}

export function browserWord(ua: string): string {
  if (/Edg\//.test(ua)) return 'edge';
  if (/OPR\/|Opera/.test(ua)) return 'opera';
  if (/SamsungBrowser/.test(ua)) return 'samsung';
  if (/Firefox\//.test(ua)) return 'firefox';
  if (/Chrome\/|Chromium\//.test(ua)) return 'chrome';
  if (/Safari\//.test(ua)) return 'safari';
  return 'other';
}

/** Whether the browser asks not to be tracked (Do-Not-Track "1" or Global Privacy Control). */
export function privacySignal(nav: { doNotTrack?: string | null; globalPrivacyControl?: boolean } | undefined): boolean {
  return !!nav && (nav.doNotTrack === '1' || nav.globalPrivacyControl === true);
}

export function errorKind(name: unknown): string {
  return typeof name === 'string' && /^[a-z]{1,24}$/i.test(name) ? name.toLowerCase() : 'error';
}

const OWN_SCHEMES = ['http:', 'https:', 'ovs:'];

/** "chunk.line.col" for a script of this origin, else "ext". */
export function errorLocation(
  origin: string,
  file: string | undefined,
  line: number | undefined,
  col: number | undefined,
  stack?: string,
): string {
  const own = (url: string, l: number, c: number): string | null => {
    let u: URL;
    try {
      u = new URL(url);
    } catch {
      return null;
    }
    // custom schemes have an opaque origin: compare scheme and host instead
    if (!OWN_SCHEMES.includes(u.protocol) || `${u.protocol}//${u.host}` !== origin) return null;
    const name = u.pathname.split('/').pop() ?? '';
    const m = /^(.+?)(?:-[A-Za-z0-9_-]{8})?\.m?js$/.exec(name);
    if (!m) return null;
    const chunk = m[1]!.toLowerCase().slice(0, 10);
    if (!/^[a-z]/.test(chunk)) return null;
    if (!(l >= 1 && l <= 99_999) || !(c >= 0 && c <= 9_999_999)) return null;
    return `${chunk}.${l}.${c}`;
  };
  if (file && line !== undefined && col !== undefined) {
    const r = own(file, line, col);
    if (r) return r;
  }
  for (const raw of (stack ?? '').split('\n').slice(0, 12)) {
    const m = /(\S+):(\d+):(\d+)\)?\s*$/.exec(raw.trim());
    if (!m) continue;
    const url = m[1]!.replace(/^\(|^at\s+|^.*@/, '');
    const r = own(url, Number(m[2]), Number(m[3]));
    if (r) return r;
    break;
  }
  return 'ext';
}

/** Messages not worth a report. */
export function ignoredError(message: string, name?: string): boolean {
  return (
    name === 'AbortError' ||
    /ResizeObserver loop/.test(message) ||
    /^Script error\.?$/.test(message.trim()) ||
    /(?:chrome|moz|safari)-extension:/.test(message)
  );
}

/** Each kind-and-location pair once, at most five per page life. */
export class ErrorGate {
  private seen = new Set<string>();
  pass(kind: string, at: string): boolean {
    const k = `${kind}@${at}`;
    if (this.seen.has(k) || this.seen.size >= 5) return false;
    this.seen.add(k);
    return true;
  }
}

export interface Clock {
  setTimeout(fn: () => void, ms: number): unknown;
  clearTimeout(h: unknown): void;
}

/** Events wait 3 s after the last one; then up to 20 go in one message, the rest 3 s later. */
export class EventQueue {
  private q: Record<string, unknown>[] = [];
  private timer: unknown = null;
  constructor(
    private readonly send: (msg: { t: 'ev'; events: Record<string, unknown>[] }) => void,
    private readonly clock: Clock,
  ) {}
  push(ev: Record<string, unknown>): void {
    this.q.push(ev);
    this.arm();
  }
  private arm(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = this.clock.setTimeout(() => {
      this.timer = null;
      this.sendSome();
      if (this.q.length) this.arm();
    }, 3000);
  }
  private sendSome(): void {
    const batch = this.q.splice(0, 20);
    if (batch.length) this.send({ t: 'ev', events: batch });
  }
  /** Sends everything now (the page is being hidden). */
  flush(): void {
    if (this.timer !== null) this.clock.clearTimeout(this.timer);
    this.timer = null;
    while (this.q.length) this.sendSome();
  }
}

/** Share of successes in percent when at least 20 answers exist. */
export function compatShare(answer: unknown): number | null {
  const a = answer as { ok?: unknown; fail?: unknown } | null;
  const ok = typeof a?.ok === 'number' ? a.ok : NaN;
  const fail = typeof a?.fail === 'number' ? a.fail : NaN;
  if (!(ok >= 0 && fail >= 0) || ok + fail < 20) return null;
  return Math.round((ok * 100) / (ok + fail));
}
