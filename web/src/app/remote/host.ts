// The player's side of the phone remote: hosts a pairing on the relay, pushes the
// playback state once a second when it changed, and carries out the phones' commands.
import {
  HOST_RETRIES,
  hostRetryDelay,
  pairingLink,
  qrSvg,
  remoteAction,
  remoteStateText,
  type CommandContext,
  type PlayerSnapshot,
  type RemoteAction,
} from './logic';

export const PAIR_KEY = 'qn.rm.pair';

/** The part of a WebSocket the host uses (the browser's, or `ws` in tests). */
export interface SocketLike {
  readyState: number;
  send(text: string): void;
  close(): void;
  onopen: ((ev: unknown) => void) | null;
  onmessage: ((ev: { data: unknown }) => void) | null;
  onclose: ((ev: unknown) => void) | null;
  onerror: ((ev: unknown) => void) | null;
}

export type HostStatus = 'off' | 'starting' | 'paired' | 'retrying';

export interface HostView {
  status: HostStatus;
  /** The status line's text key and values. */
  line: { key: string; vars?: Record<string, number> };
  phones: number;
  link: string;
  svg: string;
}

export interface HostDeps {
  relay: string;
  site: string;
  open(url: string): SocketLike;
  lang(): string;
  storage: { getItem(k: string): string | null; setItem(k: string, v: string): void; removeItem(k: string): void };
  snapshot(): PlayerSnapshot;
  context(): CommandContext;
  act(a: Exclude<RemoteAction, { kind: 'search' } | { kind: 'note' }>): void;
  search(q: string): { t: number; x: string }[];
  /** Shows a short message (a text key). */
  toast(key: string): void;
  changed(v: HostView): void;
  now?: () => number;
}

interface Pairing {
  code: string;
  secret: string;
}

function readStored(storage: HostDeps['storage']): Pairing | null {
  try {
    const v = JSON.parse(storage.getItem(PAIR_KEY) ?? 'null') as unknown;
    if (v && typeof v === 'object') {
      const { code, secret } = v as Record<string, unknown>;
      if (typeof code === 'string' && typeof secret === 'string' && code && secret) return { code, secret };
    }
  } catch {
    /* a damaged value is forgotten below */
  }
  return null;
}

export class RemoteHost {
  status: HostStatus = 'off';
  phones = 0;
  link = '';
  svg = '';
  retries = 0;
  private sock: SocketLike | null = null;
  private pairing: Pairing | null = null;
  private lastText = '';
  private push: ReturnType<typeof setInterval> | null = null;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private line: HostView['line'] = { key: 'rm.off' };
  private lastCmdAt = -Infinity;
  private note = '';
  private noteUntil = 0;
  private readonly now: () => number;

  constructor(private readonly d: HostDeps) {
    this.now = d.now ?? (() => Date.now());
  }

  /** Resumes a pairing kept from before a reload; answers whether there was one. */
  resume(): boolean {
    const p = readStored(this.d.storage);
    if (!p) return false;
    this.pairing = p;
    this.connect(p);
    return true;
  }

  /** "Show QR": a fresh pairing, any old one forgotten. */
  start(): void {
    this.stopSocket();
    this.forget();
    this.retries = 0;
    this.connect(null);
  }

  /** "Disconnect". */
  disconnect(): void {
    const s = this.sock;
    this.forget();
    if (s && s.readyState === 1) s.send('{"t":"rmend"}');
    this.stopSocket();
    this.end('rm.off');
    this.d.toast('rm.disconnected');
  }

  /** A message the page showed; within 3 s of a command it goes to the phone for 8 s. */
  noteShown(text: string): void {
    const now = this.now();
    if (now - this.lastCmdAt > 3000) return;
    this.note = text;
    this.noteUntil = now + 8000;
    this.pushState(true);
  }

  /** Sends the state when it changed (or always with `force`). */
  pushState(force = false): void {
    const s = this.sock;
    if (!s || s.readyState !== 1 || this.status !== 'paired') return;
    const snap = { ...this.d.snapshot() };
    snap.note = this.now() < this.noteUntil ? this.note : '';
    const text = remoteStateText(snap);
    if (!force && text === this.lastText) return;
    this.lastText = text;
    s.send(text);
  }

  view(): HostView {
    return { status: this.status, line: this.line, phones: this.phones, link: this.link, svg: this.svg };
  }

  private emit(): void {
    this.d.changed(this.view());
  }

  private forget(): void {
    this.pairing = null;
    this.d.storage.removeItem(PAIR_KEY);
  }

  private stopSocket(): void {
    if (this.push) clearInterval(this.push);
    if (this.timer) clearTimeout(this.timer);
    this.push = this.timer = null;
    const s = this.sock;
    this.sock = null;
    if (s) {
      s.onopen = s.onmessage = s.onclose = s.onerror = null;
      try {
        s.close();
      } catch {
        /* already closed */
      }
    }
  }

  private end(key: string): void {
    this.stopSocket();
    this.status = 'off';
    this.phones = 0;
    this.link = this.svg = '';
    this.line = { key };
    this.emit();
  }

  private connect(resume: Pairing | null): void {
    this.status = resume ? 'retrying' : 'starting';
    this.line = { key: 'rm.getting' };
    this.emit();
    let s: SocketLike;
    try {
      s = this.d.open(this.d.relay);
    } catch {
      this.failed();
      return;
    }
    this.sock = s;
    let hosted = false;
    this.timer = setTimeout(() => {
      if (!hosted) this.failed();
    }, 10000);
    s.onopen = () => s.send(JSON.stringify(resume ? { t: 'rmhost', code: resume.code, secret: resume.secret } : { t: 'rmhost' }));
    s.onmessage = (ev) => {
      let m: Record<string, unknown>;
      try {
        m = JSON.parse(String(ev.data)) as Record<string, unknown>;
      } catch {
        return;
      }
      if (!m || typeof m !== 'object') return;
      if (m.t === 'rmhosted') {
        hosted = true;
        this.hosted(m);
      } else if (m.t === 'rmcmd') this.command(m.c, m.v);
      else if (m.t === 'rmphones') {
        const n = typeof m.n === 'number' && Number.isFinite(m.n) ? Math.max(0, Math.floor(m.n)) : 0;
        if (n > this.phones) this.d.toast('rm.phoneJoined');
        this.phones = n;
        this.showLine();
      } else if (m.t === 'rmgone') {
        this.forget();
        this.end('rm.off');
      } else if (m.t === 'error') {
        const code = String(m.code ?? '');
        if (resume && (code === 'slowdown' || code === 'full')) this.failed();
        else {
          const paired = this.status === 'paired' || !!resume;
          this.forget();
          this.end(paired ? 'rm.off' : 'rm.offline');
        }
      }
    };
    s.onclose = () => {
      if (this.sock === s) this.failed();
    };
    s.onerror = () => undefined;
  }

  private hosted(m: Record<string, unknown>): void {
    const code = typeof m.code === 'string' ? m.code : '';
    const secret = typeof m.secret === 'string' ? m.secret : '';
    if (!code || !secret) {
      this.failed();
      return;
    }
    if (this.timer) clearTimeout(this.timer);
    this.timer = null;
    if (this.pairing?.code !== code) this.phones = 0;
    this.pairing = { code, secret };
    this.d.storage.setItem(PAIR_KEY, JSON.stringify(this.pairing));
    this.retries = 0;
    this.status = 'paired';
    this.link = pairingLink(this.d.site, code, secret, this.d.lang());
    this.svg = qrSvg(this.link);
    this.lastText = '';
    this.showLine();
    this.pushState(true);
    if (this.push) clearInterval(this.push);
    this.push = setInterval(() => this.pushState(), 1000);
  }

  private showLine(): void {
    this.line = this.phones > 0 ? { key: 'rm.phones', vars: { n: this.phones } } : { key: 'rm.scan' };
    this.emit();
  }

  private command(c: unknown, v: unknown): void {
    this.lastCmdAt = this.now();
    const a = remoteAction(c, v, this.d.context());
    if (!a) return;
    if (a.kind === 'search') {
      const hits = this.d
        .search(a.q)
        .slice(0, 20)
        .map((h) => ({ t: Math.round(h.t * 10) / 10, x: Array.from(h.x).slice(0, 160).join('') }));
      this.sock?.send(JSON.stringify({ t: 'rmres', hits }));
      return;
    }
    if (a.kind === 'note') this.d.toast(a.key);
    else this.d.act(a);
    setTimeout(() => this.pushState(), 150);
  }

  /** A broken or refused socket: resume later while a pairing and retries remain, else end. */
  private failed(): void {
    const wasStarting = this.status === 'starting';
    this.stopSocket();
    const p = this.pairing ?? readStored(this.d.storage);
    if (p && this.retries < HOST_RETRIES) {
      this.pairing = p;
      this.status = 'retrying';
      this.line = { key: 'rm.off' };
      this.emit();
      const wait = hostRetryDelay(this.retries) * 1000;
      this.retries += 1;
      this.timer = setTimeout(() => this.connect(p), wait);
      return;
    }
    this.forget();
    this.end(wasStarting ? 'rm.offline' : 'rm.off');
  }
}
