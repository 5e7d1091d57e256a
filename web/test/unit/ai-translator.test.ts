import { describe, expect, it } from 'vitest';
import { BrowserTranslator, scriptLanguage, translateLines, type BrowserTranslatorApi, type Timers } from '../../src/app/ai/translator';

// Timers that never fire: the limits are not under test here.
const still: Timers = { set: () => 0, clear: () => {} };

function fakeApi(opts: { unavailable?: string[]; failing?: string[] } = {}) {
  const made: string[] = [];
  const translated: string[] = [];
  const api: BrowserTranslatorApi = {
    availability: async (o) => ((opts.unavailable ?? []).includes(o.sourceLanguage) ? 'unavailable' : 'available'),
    create: async (o) => {
      made.push(`${o.sourceLanguage}>${o.targetLanguage}`);
      return {
        translate: async (text: string) => {
          translated.push(text);
          if ((opts.failing ?? []).includes(o.sourceLanguage)) throw new Error('broken');
          return `[${o.targetLanguage}] ${text}`.repeat(text === 'long' ? 200 : 1);
        },
      };
    },
  };
  return { api, made, translated };
}

describe('browser translator', () => {
  it('guesses the source from the script when no detector answers', () => {
    expect(['안녕', 'こんにちは', '你好', 'Привет', 'Hello'].map(scriptLanguage)).toEqual(['ko', 'ja', 'zh', 'ru', 'en']);
  });

  it('translates into the interface language, caches, and reuses the pair', async () => {
    const f = fakeApi();
    const tr = new BrowserTranslator(f.api, null, still);
    expect(await tr.translate('Hello', 'ko-KR')).toBe('[ko] Hello');
    expect(await tr.translate('Hello', 'ko')).toBe('[ko] Hello');
    expect(await tr.translate('World', 'ko')).toBe('[ko] World');
    expect(f.made).toEqual(['en>ko']);
    expect(f.translated).toEqual(['Hello', 'World']);
    expect((await tr.translate('long', 'ko'))!.length).toBe(600);
  });

  it('answers "same" for text already in the target language and uses the detector first', async () => {
    const f = fakeApi();
    const detector = { create: async () => ({ detect: async (t: string) => [{ detectedLanguage: t === 'Bonjour' ? 'fr' : 'und' }] }) };
    const tr = new BrowserTranslator(f.api, detector, still);
    expect(await tr.translate('Hello', 'en')).toBeNull();
    expect(tr.last).toBe('same');
    expect(await tr.translate('Bonjour', 'en')).toBe('[en] Bonjour');
    expect(f.made).toEqual(['fr>en']);
  });

  it('remembers pairs that fail', async () => {
    const f = fakeApi({ unavailable: ['ru'], failing: ['ko'] });
    const tr = new BrowserTranslator(f.api, null, still);
    expect(await tr.translate('Привет', 'en')).toBeNull();
    expect(tr.last).toBe('fail');
    expect(await tr.translate('Пока', 'en')).toBeNull();
    expect(f.made).toEqual([]);
    // A failure after the translator exists does not mark the pair.
    expect(await tr.translate('안녕', 'en')).toBeNull();
    expect(await tr.translate('안녕히', 'en')).toBeNull();
    expect(f.translated).toEqual(['안녕', '안녕히']);
  });

  it('translates lines in order, stops on request, and fails when the first three all fail', async () => {
    const ok = new BrowserTranslator(fakeApi().api, null, still);
    const seen: number[] = [];
    expect(
      await translateLines(
        ok,
        ['Hi', '你好', 'Yo'],
        'ja',
        () => null,
        (n) => seen.push(n),
      ),
    ).toEqual({
      out: ['[ja] Hi', '[ja] 你好', '[ja] Yo'],
    });
    expect(seen).toEqual([0]);
    let n = 0;
    expect(
      await translateLines(
        ok,
        ['a', 'b', 'c'],
        'ja',
        () => (n++ === 2 ? 'stop' : null),
        () => {},
      ),
    ).toEqual({ stop: 'stop' });
    const bad = new BrowserTranslator(fakeApi({ failing: ['en'] }).api, null, still);
    // Lines already in the target language do not count towards the three failures.
    expect(
      await translateLines(
        bad,
        ['ひらがな', 'a', 'b', 'c', 'd'],
        'ja',
        () => null,
        () => {},
      ),
    ).toEqual({ fail: true });
    const mixed = new BrowserTranslator(fakeApi({ failing: ['en'] }).api, null, still);
    expect(
      await translateLines(
        mixed,
        ['a', '한국', 'b', 'c'],
        'ja',
        () => null,
        () => {},
      ),
    ).toEqual({
      out: ['a', '[ja] 한국', 'b', 'c'],
    });
  });
});
