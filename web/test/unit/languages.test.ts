import { describe, expect, it } from 'vitest';
import { chooseLang, mapLang } from '../../src/app/i18n/languages';
import { loadLang, setTableForTests, translate } from '../../src/app/i18n/i18n';

describe('language mapping', () => {
  it.each([
    ['pt-BR', 'pt'],
    ['PT', 'pt'],
    ['zh-Hant', 'zh-TW'],
    ['zh-HK', 'zh-TW'],
    ['zh-mo', 'zh-TW'],
    ['zh_TW', 'zh-TW'],
    ['zh', 'zh-CN'],
    ['zh-Hans-CN', 'zh-CN'],
    ['zh-SG', 'zh-CN'],
    ['en-US', 'en'],
    ['ko-KR', 'ko'],
    ['id', 'id'],
    ['ja', 'ja'],
    ['xx', null],
    ['', null],
    ['english', null],
    ['de_AT', 'de'],
    ['ptx', null],
    ['idn', null],
  ])('%s → %s', (tag, want) => {
    expect(mapLang(tag)).toBe(want);
  });

  it('takes the first candidate that maps, else English', () => {
    expect(chooseLang(['xx', 'fr-CA', 'de'])).toBe('fr');
    expect(chooseLang([null, undefined, 'klingon'])).toBe('en');
    expect(chooseLang([42, 'ru'])).toBe('ru');
  });
});

describe('translate', () => {
  it('falls back from the language to English to the key and fills placeholders', async () => {
    setTableForTests('de', { 'panel.added': 'Hinzugefügt ({n})' });
    expect(translate('panel.added', { n: 3 })).toBe('Hinzugefügt (3)');
    expect(translate('net.online')).toBe('Back online');
    expect(translate('no.such.key')).toBe('no.such.key');
    expect(translate('save.done', {})).toBe('Saved: {name}');
    expect(translate('close.ask', { list: 'recording, watch-together room' })).toBe(
      'Something is still running: recording, watch-together room. Closing now stops it. Close anyway?',
    );
    expect(translate('toString')).toBe('toString');
    await loadLang('en');
    expect(translate('panel.added', { n: 2 })).toBe('Added to playlist (2)');
  });

  it('loads a language chunk over English', async () => {
    expect(await loadLang('pt')).toBe(true);
    expect(translate('home.open')).toBe('Abrir arquivos');
    expect(translate('net.offline')).toContain('Você está off-line');
    await loadLang('en');
  });
});
