// Matching subtitle files to videos, the online search words, and the
// language tests and labels of subtitle tracks.
import { describe, expect, it } from 'vitest';
import {
  episodeOf,
  rankSubtitleFiles,
  seriesStem,
  subtitleMatchScore,
  subtitleNameParts,
  subtitleSearchQuery,
} from '../../src/app/subs/match';
import { languageDisplayName, subtitleLanguageDiffers, trackLabel } from '../../src/app/subs/lang';

describe('matching', () => {
  const scores: [string, string, number][] = [
    ['Show.S01E02.1080p.mkv', 'Show.S01E02.kor.srt', 80],
    ['Show.S01E02.1080p.mkv', 'Show.S01E03.srt', 0],
    ['Movie 2019.mkv', 'Movie.srt', 80],
    ['Movie 2.mkv', 'Movie.srt', 0],
    ['Movie II.mkv', 'Movie.en.srt', 0],
    ['Movie.mkv', 'Movie.srt', 100],
    ['Movie.mkv', 'Movie.ko.forced.srt', 100],
    ['Movie.mkv', 'Movie.zh-CN.srt', 100],
    ['[Group] Series - 05 [1080p].mkv', 'Series.E05.ass', 70],
    ['[Group] Series - 05 [1080p].mkv', 'Series - 06.ass', 0],
    ['Drama.E12.mp4', 'E12.srt', 55],
    ['Drama 12화.mp4', 'Drama 12화.한국어.smi', 100],
    ['Other Show.S01E02.mkv', 'Show.S01E02.srt', 0],
    ['Show.S01E02.mkv', '', 0],
  ];
  it.each(scores)('%s with %s scores %i', (video, sub, want) => expect(subtitleMatchScore(video, sub)).toBe(want));

  it('ranks by score, language tag, tagging and extension', () => {
    const cands = ['Show.S01E02.txt', 'Show.S01E02.sub', 'Show.S01E02.en.srt', 'Show.S01E02.srt', 'Show.S01E02.ko.srt', 'Show.S01E03.srt'];
    expect(rankSubtitleFiles('Show.S01E02.mkv', cands, (x) => x, 'ko', 2)).toEqual([
      'Show.S01E02.ko.srt',
      'Show.S01E02.srt',
      'Show.S01E02.sub',
      'Show.S01E02.txt',
      'Show.S01E02.en.srt',
    ]);
    expect(rankSubtitleFiles('Show.S01E02.mkv', cands, (x) => x, 'en-US', 2)[0]).toBe('Show.S01E02.en.srt');
    // A single unrelated subtitle beside a single video is still used; with more videos it is not.
    expect(rankSubtitleFiles('Holiday.mp4', [{ p: '/x/notes.srt' }], (c) => c.p, 'ko', 1)).toEqual([{ p: '/x/notes.srt' }]);
    expect(rankSubtitleFiles('Holiday.mp4', ['notes.srt'], (x) => x, 'ko', 3)).toEqual([]);
  });

  const episodes: [string, { s: number; e: number } | null][] = [
    ['Show.S01E02.mkv', { s: 1, e: 2 }],
    ['show s1 e203.mkv', { s: 1, e: 203 }],
    ['Show 2x05.mkv', { s: 2, e: 5 }],
    ['Show 1.2x05.mkv', null],
    ['Show EP07.mkv', { s: 0, e: 7 }],
    ['Show Episode 3.mkv', { s: 0, e: 3 }],
    ['Film E2019.mkv', null],
    ['Drama 12화.mp4', { s: 0, e: 12 }],
    ['番組 第3話.mp4', { s: 0, e: 3 }],
    ['Film 2020회.mp4', null],
    ['[Grp] Anime - 05v2 [720p].mkv', { s: 0, e: 5 }],
    ['Anime_-_07_(BD).mkv', { s: 0, e: 7 }],
    ['Movie - 1999.mkv', null],
    ['Keep.mkv', null],
  ];
  it.each(episodes)('episode of %s', (name, want) => expect(episodeOf(name)).toEqual(want));

  it('name parts and series stems', () => {
    expect(subtitleNameParts('Show.S01E02.eng.sdh.srt')).toEqual({ base: 'show s01e02', lang: 'en' });
    expect(subtitleNameParts('Film.pt-BR.srt')).toEqual({ base: 'film', lang: 'pt' });
    expect(subtitleNameParts('Film.es-419.srt')).toEqual({ base: 'film', lang: 'es' });
    expect(subtitleNameParts('Film.日本語.srt')).toEqual({ base: 'film', lang: 'ja' });
    expect(subtitleNameParts('Film.Director.Cut.srt')).toEqual({ base: 'film director cut', lang: null });
    expect(seriesStem('[Grp] My Show - 05 [1080p].mkv')).toBe('my show');
    expect(seriesStem('My.Show.2021.S02E01.mkv')).toBe('my show');
    expect(seriesStem('드라마 12화.mp4')).toBe('드라마');
  });

  const queries: [string, { query: string; season?: number; episode?: number }][] = [
    ['The.Show.S02E05.1080p.WEB-DL.x264.mkv', { query: 'The Show', season: 2, episode: 5 }],
    ['Some Movie (2019) [1080p] BluRay.mkv', { query: 'Some Movie 2019' }],
    ['Some.Movie.2019.1080p.BluRay.x265.mkv', { query: 'Some Movie 2019' }],
    ['[SubGroup] Anime Title - 12 [720p].mkv', { query: 'Anime Title', episode: 12 }],
    ['드라마 제목 第5화 720p.mp4', { query: '드라마 제목', episode: 5 }],
    ['Clip - .mp4', { query: 'Clip' }],
    ['x'.repeat(200) + '.mkv', { query: 'x'.repeat(120) }],
  ];
  it.each(queries)('search words of %s', (name, want) => expect(subtitleSearchQuery(name)).toEqual(want));
});

describe('languages', () => {
  const en = [
    'Where are you going?',
    'I know, but this is what we have to do.',
    'You can not be here right now.',
    'All of them are with me and my friend.',
  ];
  const fr = [
    'Je ne sais pas ce que vous avez fait.',
    'Mais il est avec moi, et elle aussi.',
    'Oui, bien sûr, tu es là pour ça.',
    'Les enfants sont sur la plage avec une amie.',
  ];
  const table: [string, string[], string, boolean][] = [
    ['Korean lines under English', ['안녕하세요 여러분'], 'en', true],
    ['Korean lines under Korean', ['안녕하세요 여러분'], 'ko', false],
    ['Japanese lines under Chinese', ['こんにちは、元気ですか。'], 'zh-CN', true],
    ['Chinese lines under Chinese', ['你好，我们今天一起去学校吧。'], 'zh-TW', false],
    ['Russian under Russian', ['Привет, как дела?'], 'ru', false],
    ['English under French', en, 'fr', true],
    ['French under French', fr, 'fr', false],
    ['English under English', en, 'en', false],
    ['English under Italian (no word list)', en, 'it', false],
    ['too few words', ['the and you'], 'fr', false],
    ['digits only', ['123 456'], 'en', false],
  ];
  it.each(table)('%s', (_l, lines, lang, want) => expect(subtitleLanguageDiffers(lines, lang)).toBe(want));

  it('track labels', () => {
    expect(languageDisplayName('kor', 'en')).toBe('Korean');
    expect(languageDisplayName('eng', 'ko')).toBe('영어');
    expect(languageDisplayName('und', 'en')).toBe('');
    expect(languageDisplayName('', 'en')).toBe('');
    expect(languageDisplayName('pt_BR', 'en')).toBe('Brazilian Portuguese');
    expect(languageDisplayName('qqq', 'en')).toBe('qqq');
    expect(trackLabel('Embedded #2', { lang: 'jpn', title: 'Signs & Songs' }, 'en')).toBe('Embedded #2 · Japanese · Signs & Songs');
    expect(trackLabel('Embedded #3', { lang: 'eng', title: 'English' }, 'en')).toBe('Embedded #3 · English');
    expect(trackLabel('Embedded #4', { lang: '', name: 'y'.repeat(60) }, 'en')).toBe(`Embedded #4 · ${'y'.repeat(40)}`);
  });
});
