// The English table is the reference: every key the core uses exists there, and
// every other language only translates existing keys with the same placeholders.
import { readFileSync, readdirSync, statSync } from 'node:fs';
import { join, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';
import { en } from '../../src/app/i18n/en';
import { LANGS } from '../../src/app/i18n/languages';

const APP = resolve(__dirname, '../../src/app');
const CORE_DIRS = ['core', 'start', 'ui', 'i18n', 'bridge', 'play', 'library', 'subs', 'controls', 'grab', 'find'];

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((n) => {
    const p = join(dir, n);
    return statSync(p).isDirectory() ? files(p) : p.endsWith('.ts') ? [p] : [];
  });
}

const placeholders = (s: string) => [...s.matchAll(/\{(\w+)\}/g)].map((m) => m[1]).sort();

describe('strings', () => {
  it('every key the core translates is in the English table', () => {
    const used = new Set<string>();
    for (const f of CORE_DIRS.flatMap((d) => files(join(APP, d)))) {
      for (const m of readFileSync(f, 'utf8').matchAll(/\b(?:t|translate)\(\s*'([A-Za-z0-9_.]+)'(?!\s*\+)/g)) used.add(m[1]!);
    }
    const html = readFileSync(resolve(APP, '../../app/index.html'), 'utf8');
    for (const m of html.matchAll(/data-i18n(?:-title|-tip|-aria|-ph)?="([^"]+)"/g)) used.add(m[1]!);
    expect(used.size).toBeGreaterThan(20);
    expect([...used].filter((k) => !(k in en))).toEqual([]);
  });

  it.each(LANGS.filter((l) => l !== 'en'))('%s carries every English key and no other', async (lang) => {
    const table = (await import(`../../src/app/i18n/lang/${lang}.ts`)).default as Record<string, string>;
    expect(
      Object.keys(en).filter((k) => !(k in table)),
      `${lang} lacks`,
    ).toEqual([]);
    expect(
      Object.keys(table).filter((k) => !(k in en)),
      `${lang} has keys English does not`,
    ).toEqual([]);
  });

  it.each(LANGS.filter((l) => l !== 'en' && l !== 'id'))('%s translates: texts are not English copies', async (lang) => {
    const table = (await import(`../../src/app/i18n/lang/${lang}.ts`)).default as Record<string, string>;
    // Names, symbols and words every language writes alike may stay as they are.
    const same = (k: string) =>
      table[k] === en[k] &&
      /[a-z]{4,}/.test(
        en[k]!.replace(
          /\{\w+\}|Orvellascope|HEVC|H\.265|HTTP|Chrome|Edge|GPU|CPU|HDR|SDR|Windows|KakaoTalk|iPhone|Galaxy|M3U8?|PLS|OK|Linux|URL|JSON|Pause|Player|Online|Audio|Video|Image|Camera|Microphone|Info|Volume|item|Notes|Original|Sepia|Normal|Cinema|Saturation|Equalizer|Downloads|Karaoke|Balance|Centre|Vignette/g,
          '',
        ),
      );
    expect(Object.keys(en).filter(same), `${lang}: English copies`).toEqual([]);
  });

  it.each(LANGS.filter((l) => l !== 'en'))('%s translates only English keys, keeping placeholders', async (lang) => {
    const table = (await import(`../../src/app/i18n/lang/${lang}.ts`)).default as Record<string, string>;
    for (const [k, v] of Object.entries(table)) {
      expect(k in en, `${lang}: unknown key ${k}`).toBe(true);
      expect(placeholders(v), `${lang}: ${k}`).toEqual(placeholders(en[k]!));
    }
  });
});
