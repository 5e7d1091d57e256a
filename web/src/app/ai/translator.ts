// The browser's built-in translator (where a browser has one): one text at a time into the
// interface language, with a cache, the language detector and the pairs known to fail.
// The browser objects are handed in, so this runs against fakes in tests.

export type TranslateOutcome = 'ok' | 'same' | 'fail';

export interface BrowserTranslatorApi {
  availability(o: { sourceLanguage: string; targetLanguage: string }): Promise<string>;
  create(o: { sourceLanguage: string; targetLanguage: string }): Promise<{ translate(text: string): Promise<string> }>;
}
export interface BrowserDetectorApi {
  create(): Promise<{ detect(text: string): Promise<{ detectedLanguage?: string }[]> }>;
}

const CACHE_MAX = 300;

/** A promise that gives up after `ms` (rejects). */
function within<T>(p: Promise<T>, ms: number, timers: Timers): Promise<T> {
  return new Promise((resolve, reject) => {
    const h = timers.set(() => reject(new Error('timeout')), ms);
    p.then(
      (v) => {
        timers.clear(h);
        resolve(v);
      },
      (e) => {
        timers.clear(h);
        reject(e);
      },
    );
  });
}
export interface Timers {
  set(fn: () => void, ms: number): unknown;
  clear(h: unknown): void;
}
const realTimers: Timers = { set: (fn, ms) => setTimeout(fn, ms), clear: (h) => clearTimeout(h as ReturnType<typeof setTimeout>) };

/** The language of a text from its script, for when the detector says nothing. */
export function scriptLanguage(text: string): string {
  if (/[\uac00-\ud7a3]/.test(text)) return 'ko';
  if (/[\u3040-\u30ff]/.test(text)) return 'ja';
  if (/[\u4e00-\u9fff]/.test(text)) return 'zh';
  if (/[\u0400-\u04ff]/.test(text)) return 'ru';
  return 'en';
}

export class BrowserTranslator {
  last: TranslateOutcome = 'ok';
  private cache = new Map<string, string>();
  private translators = new Map<string, { translate(text: string): Promise<string> }>();
  private failing = new Set<string>();
  private detector: Promise<{ detect(text: string): Promise<{ detectedLanguage?: string }[]> } | null> | null = null;

  constructor(
    private api: BrowserTranslatorApi | null,
    private detectorApi: BrowserDetectorApi | null,
    private timers: Timers = realTimers,
  ) {}

  present(): boolean {
    return !!this.api;
  }

  private async source(text: string): Promise<string> {
    if (this.detectorApi) {
      this.detector ??= within(this.detectorApi.create(), 8000, this.timers).catch(() => null);
      const d = await this.detector;
      try {
        const best = d ? (await d.detect(text))[0]?.detectedLanguage : undefined;
        const code = best?.split('-')[0];
        if (code && code !== 'und') return code;
      } catch {
        /* the script decides */
      }
    }
    return scriptLanguage(text);
  }

  /** One text into `uiLang` within 20 s; null when nothing came back (see `last`). */
  async translate(text: string, uiLang: string): Promise<string | null> {
    const target = uiLang.toLowerCase().split('-')[0]!;
    const key = target + '\u0000' + text;
    const hit = this.cache.get(key);
    if (hit !== undefined) {
      this.last = 'ok';
      return hit;
    }
    if (!this.api) {
      this.last = 'fail';
      return null;
    }
    try {
      return await within(this.translateNow(text, target, key), 20000, this.timers);
    } catch {
      this.last = 'fail';
      return null;
    }
  }

  private async translateNow(text: string, target: string, key: string): Promise<string | null> {
    const source = await this.source(text);
    if (source === target) {
      this.last = 'same';
      return null;
    }
    const pair = source + '>' + target;
    if (this.failing.has(pair)) {
      this.last = 'fail';
      return null;
    }
    try {
      let tr = this.translators.get(pair);
      if (!tr) {
        const o = { sourceLanguage: source, targetLanguage: target };
        if ((await within(this.api!.availability(o), 8000, this.timers)) === 'unavailable') {
          this.failing.add(pair);
          this.last = 'fail';
          return null;
        }
        tr = await within(this.api!.create(o), 60000, this.timers);
        this.translators.set(pair, tr);
      }
      const out = String(await tr.translate(text)).slice(0, 600);
      this.cache.set(key, out);
      if (this.cache.size > CACHE_MAX) this.cache.delete(this.cache.keys().next().value!);
      this.last = 'ok';
      return out;
    } catch {
      if (!this.translators.has(pair)) this.failing.add(pair);
      this.last = 'fail';
      return null;
    }
  }
}

/** The browser's own objects, when it has them. */
export function browserTranslator(): BrowserTranslator {
  const g = globalThis as { Translator?: BrowserTranslatorApi; LanguageDetector?: BrowserDetectorApi };
  return new BrowserTranslator(g.Translator ?? null, g.LanguageDetector ?? null);
}

/**
 * Lines one after another (the browser path of subtitle translation): `stopped` is asked
 * before each line; when the first three lines that were not already in the target
 * language all failed, the whole run fails. Lines without a result keep their text.
 */
export async function translateLines(
  tr: BrowserTranslator,
  lines: readonly string[],
  uiLang: string,
  stopped: () => 'stop' | 'gone' | null,
  progress: (pct: number) => void,
): Promise<{ out: string[] } | { stop: 'stop' | 'gone' } | { fail: true }> {
  const out: string[] = [];
  const counted: TranslateOutcome[] = [];
  for (let i = 0; i < lines.length; i++) {
    const s = stopped();
    if (s) return { stop: s };
    if (i % 10 === 0) progress(Math.round((i * 100) / lines.length));
    const v = await tr.translate(lines[i]!, uiLang);
    if (tr.last !== 'same') {
      counted.push(tr.last);
      if (counted.length === 3 && counted.every((o) => o === 'fail')) return { fail: true };
    }
    out.push(v ?? lines[i]!);
  }
  return { out };
}
