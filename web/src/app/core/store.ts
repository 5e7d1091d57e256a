// LocalStore: browser local storage behind one guarded interface, with the
// private-session overlay. While a private session runs, every key that is
// not kept across sessions (see KEPT) is overlaid: its writes and removals go
// to an in-memory map and never reach storage; turning the session off drops
// the map.

/** The part of the Web Storage interface that the store uses. */
export interface StorageLike {
  readonly length: number;
  key(index: number): string | null;
  getItem(key: string): string | null;
  setItem(key: string, value: string): void;
  removeItem(key: string): void;
}

/** Keys written to storage even in a private session. "keys" must match exactly. */
const KEPT = /^qn\.(?:settings|lang|ss\.lang|tips|caps|float|defaultAsked|diagAsked|keys$|noticeSeenKey|updAt|lastVer|push\.)/;

export const PRIVATE_KEY = 'qn.private';

export function isKeptInPrivate(key: string): boolean {
  return KEPT.test(key);
}

export class LocalStore {
  private overlay: Map<string, string | null> | null = null;

  constructor(
    private readonly local: StorageLike | null,
    private readonly session: StorageLike | null,
  ) {}

  /** Whether the tab's session storage says the tab was private (read at start). */
  sessionSaysPrivate(): boolean {
    try {
      return this.session?.getItem(PRIVATE_KEY) === '1';
    } catch {
      return false;
    }
  }

  get isPrivate(): boolean {
    return this.overlay !== null;
  }

  /** Turns the private overlay on or off; off discards everything written meanwhile. */
  setPrivate(on: boolean): void {
    if (on) {
      if (!this.overlay) this.overlay = new Map();
      try {
        this.session?.setItem(PRIVATE_KEY, '1');
      } catch {
        /* storage unavailable */
      }
    } else {
      this.overlay = null;
      try {
        this.session?.removeItem(PRIVATE_KEY);
      } catch {
        /* storage unavailable */
      }
    }
  }

  private overlaid(key: string): boolean {
    return this.overlay !== null && !KEPT.test(key);
  }

  getRaw(key: string): string | null {
    if (this.overlay && this.overlay.has(key)) return this.overlay.get(key) ?? null;
    try {
      return this.local?.getItem(key) ?? null;
    } catch {
      return null;
    }
  }

  /** Writes raw text; answers whether it reads back the same. */
  setRaw(key: string, text: string): boolean {
    if (this.overlaid(key)) {
      this.overlay!.set(key, text);
    } else {
      try {
        this.local?.setItem(key, text);
      } catch {
        /* full or unavailable */
      }
    }
    return this.getRaw(key) === text;
  }

  get<T>(key: string, fallback: T): T {
    const raw = this.getRaw(key);
    if (raw === null) return fallback;
    try {
      const v = JSON.parse(raw) as T | null;
      return v === null || v === undefined ? fallback : v;
    } catch {
      return fallback;
    }
  }

  set(key: string, value: unknown): void {
    let text: string | undefined;
    try {
      text = JSON.stringify(value);
    } catch {
      return;
    }
    if (text === undefined) return;
    this.setRaw(key, text);
  }

  remove(key: string): void {
    if (this.overlaid(key)) {
      this.overlay!.set(key, null);
      return;
    }
    try {
      this.local?.removeItem(key);
    } catch {
      /* unavailable */
    }
  }

  /** Stored keys merged with the overlay (tombstones dropped), filtered by prefix. */
  list(prefix = ''): string[] {
    const keys = new Set<string>();
    try {
      const n = this.local?.length ?? 0;
      for (let i = 0; i < n; i++) {
        const k = this.local!.key(i);
        if (k !== null && k.startsWith(prefix)) keys.add(k);
      }
    } catch {
      /* unavailable */
    }
    if (this.overlay) {
      for (const [k, v] of this.overlay) {
        if (!k.startsWith(prefix)) continue;
        if (v === null) keys.delete(k);
        else keys.add(k);
      }
    }
    return [...keys];
  }
}

/** A storage stand-in that keeps nothing between loads (used when the browser offers none). */
export class MemoryStorage implements StorageLike {
  private m = new Map<string, string>();
  get length(): number {
    return this.m.size;
  }
  key(i: number): string | null {
    return [...this.m.keys()][i] ?? null;
  }
  getItem(k: string): string | null {
    return this.m.has(k) ? this.m.get(k)! : null;
  }
  setItem(k: string, v: string): void {
    this.m.set(k, String(v));
  }
  removeItem(k: string): void {
    this.m.delete(k);
  }
}

function browserStorage(kind: 'localStorage' | 'sessionStorage'): StorageLike | null {
  try {
    const s = (globalThis as unknown as Record<string, StorageLike | undefined>)[kind];
    return s ?? null;
  } catch {
    return null;
  }
}

let shared: LocalStore | null = null;

/** The page's one store. */
export function store(): LocalStore {
  if (!shared) shared = new LocalStore(browserStorage('localStorage'), browserStorage('sessionStorage'));
  return shared;
}

// ---- field validation helpers for stored records -------------------------

/** A list read from storage: non-lists give [], entries failing `ok` are dropped, the last `cap` kept. */
export function readList<T>(s: LocalStore, key: string, ok: (v: unknown) => v is T, cap: number, keep: 'first' | 'last' = 'last'): T[] {
  const v = s.get<unknown>(key, []);
  if (!Array.isArray(v)) return [];
  const good = v.filter(ok);
  if (good.length <= cap) return good;
  return keep === 'last' ? good.slice(good.length - cap) : good.slice(0, cap);
}

export const isShortString =
  (max: number) =>
  (v: unknown): v is string =>
    typeof v === 'string' && v.length <= max;

/** A stored time in milliseconds: a finite, non-negative number, else the fallback. */
export function readTime(s: LocalStore, key: string, fallback = 0): number {
  const v = s.get<unknown>(key, fallback);
  return typeof v === 'number' && Number.isFinite(v) && v >= 0 ? v : fallback;
}
