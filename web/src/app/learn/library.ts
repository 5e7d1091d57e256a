// The script library: the lines of every video watched with subtitles, kept in
// IndexedDB ("qn-script", store "lib") so a phrase can be found across videos.
// The search is pure; the store takes the IndexedDB factory it works on.
import { foldText, type ScriptLine } from './script';

export interface ScriptEntry {
  key: string;
  name: string;
  at: number;
  lines: ScriptLine[];
  src: unknown;
}
export interface LibraryHit {
  key: string;
  name: string;
  src: unknown;
  start: number;
  text: string;
  score: number;
}

export const LIBRARY_MAX = 400;
export const LINES_MAX = 6000;

/** The record stored for a video: times to 0.1 s, texts cut to 400 characters, at most 6,000 lines. */
export function libraryEntry(key: string, name: string, lines: readonly ScriptLine[], src: unknown, at: number): ScriptEntry {
  const r = (t: number): number => Math.round(t * 10) / 10;
  return {
    key,
    name,
    at,
    src,
    lines: lines.slice(0, LINES_MAX).map((l) => ({ start: r(l.start), end: r(l.end), text: l.text.slice(0, 400) })),
  };
}

const HAS_CJK = /[\u3040-\u30ff\u3400-\u9fff\uac00-\ud7a3]/;
const folded = new WeakMap<ScriptEntry, string[]>();
function foldedLines(e: ScriptEntry): string[] {
  let f = folded.get(e);
  if (!f) {
    f = e.lines.map((l) => foldText(l.text));
    folded.set(e, f);
  }
  return f;
}

/** The query as searched: folded, trimmed, white space collapsed; empty when too short. */
export function libraryQuery(q: string): string {
  const s = foldText(q).replace(/\s+/g, ' ').trim();
  return s.length < 2 && !HAS_CJK.test(s) ? '' : s;
}

/** Lines of every video containing all the query's words, best first (at most 120, 20 per video). */
export function searchLibrary(entries: readonly ScriptEntry[], query: string): LibraryHit[] {
  const q = libraryQuery(query);
  if (!q) return [];
  const words = q.split(' ');
  const videos = [...entries].sort((a, b) => b.at - a.at);
  const hits: LibraryHit[] = [];
  videos.forEach((v, pos) => {
    const lines = foldedLines(v);
    let n = 0;
    for (let i = 0; i < lines.length && n < 20; i++) {
      const t = lines[i]!;
      if (!t.includes(words[0]!) || !words.every((w) => t.includes(w))) continue;
      n++;
      const l = v.lines[i]!;
      hits.push({
        key: v.key,
        name: v.name,
        src: v.src,
        start: l.start,
        text: l.text,
        score: (t.includes(q) ? 2 : 1) - pos / (videos.length + 1),
      });
    }
  });
  hits.sort((a, b) => b.score - a.score || a.start - b.start);
  return hits.slice(0, 120);
}

const DB = 'qn-script';
const STORE = 'lib';

/** The library in IndexedDB; failures read as an empty library and drop writes. */
export class ScriptStore {
  private db: Promise<IDBDatabase | null> | null = null;
  constructor(private idb: IDBFactory | null = globalThis.indexedDB ?? null) {}

  private open(): Promise<IDBDatabase | null> {
    this.db ??= new Promise((resolve) => {
      try {
        if (!this.idb) return resolve(null);
        const req = this.idb.open(DB, 1);
        req.onupgradeneeded = () => {
          if (!req.result.objectStoreNames.contains(STORE)) req.result.createObjectStore(STORE, { keyPath: 'key' });
        };
        req.onsuccess = () => {
          const db = req.result;
          const drop = (): void => {
            db.close();
            this.db = null;
          };
          db.onversionchange = drop;
          db.onclose = () => (this.db = null);
          resolve(db);
        };
        req.onerror = () => {
          this.db = null;
          resolve(null);
        };
        req.onblocked = () => resolve(null);
      } catch {
        this.db = null;
        resolve(null);
      }
    });
    return this.db;
  }

  private async run<T>(mode: IDBTransactionMode, fn: (s: IDBObjectStore) => IDBRequest<T> | void): Promise<T | undefined> {
    const db = await this.open();
    if (!db) return undefined;
    return new Promise((resolve) => {
      try {
        const tx = db.transaction(STORE, mode);
        const req = fn(tx.objectStore(STORE));
        tx.oncomplete = () => resolve(req ? req.result : undefined);
        tx.onerror = tx.onabort = () => resolve(undefined);
      } catch {
        resolve(undefined);
      }
    });
  }

  // The entries as last read or written: searches reuse them (and their folded lines).
  private kept: ScriptEntry[] | null = null;

  async all(): Promise<ScriptEntry[]> {
    if (this.kept) return this.kept;
    const read = ((await this.run('readonly', (s) => s.getAll())) as ScriptEntry[] | undefined) ?? [];
    this.kept = read;
    return read;
  }

  /** Writes an entry, then keeps only the 400 newest. */
  async put(entry: ScriptEntry): Promise<void> {
    if ((await this.run('readwrite', (s) => s.put(entry))) === undefined) return;
    const all = this.kept ? [...this.kept.filter((e) => e.key !== entry.key), entry] : await this.all();
    this.kept = all;
    if (all.length <= LIBRARY_MAX) return;
    const old = [...all].sort((a, b) => b.at - a.at).slice(LIBRARY_MAX);
    await this.run('readwrite', (s) => {
      for (const e of old) s.delete(e.key);
    });
    const gone = new Set(old.map((e) => e.key));
    this.kept = all.filter((e) => !gone.has(e.key));
  }

  async clear(): Promise<void> {
    await this.run('readwrite', (s) => s.clear());
    this.kept = null;
  }
}
