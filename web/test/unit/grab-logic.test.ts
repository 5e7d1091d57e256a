import { readFileSync } from 'node:fs';
import { describe, expect, it } from 'vitest';
import {
  checkedSearch,
  codeVariants,
  formatBytes,
  hasMore,
  isPlaylistUrl,
  isProductCode,
  mergeRows,
  pickSubtitleLang,
  PREF_DEFAULTS,
  pushHistory,
  readPrefs,
  readSavedSearches,
  relevance,
  resultKey,
  rowsM3u,
  saveSearch,
  showRows,
  titleKeywords,
  type GrabRow,
} from '../../src/app/grab/logic';
import { classifyError, downloadErrorText, grabErrorText, isBreakage, matchedPart, scrubDiagnostic } from '../../src/app/grab/errors';
import { en } from '../../src/app/i18n/en';

const t = (key: string, vars?: Record<string, string | number>): string =>
  (en[key] ?? key).replace(/\{(\w+)\}/g, (m, n: string) => (vars && n in vars ? String(vars[n]) : m));

const row = (url: string, o: Partial<GrabRow> = {}): GrabRow => ({
  url,
  title: '',
  channel: null,
  duration: null,
  thumbnail: null,
  views: null,
  src: 'yt',
  ...o,
});

describe('result keys', () => {
  it.each([
    ['https://www.youtube.com/watch?v=abc123&t=5', 'yt:abc123'],
    ['https://m.youtube.com/watch?v=abc123', 'yt:abc123'],
    ['https://music.youtube.com/watch?v=abc123&list=x', 'yt:abc123'],
    ['https://youtu.be/abc123?t=9', 'yt:abc123'],
    ['https://www.youtube.com/shorts/sh0rt/', 'yt:sh0rt'],
    ['https://www.youtube.com/embed/emb1?autoplay=1', 'yt:emb1'],
    ['https://www.youtube.com/live/liv3', 'yt:liv3'],
    ['https://www.youtube.com/@chan/videos/', 'youtube.com/@chan/videos'],
    ['https://www.example.com/path/to/', 'example.com/path/to'],
    ['https://example.com/', 'example.com'],
    ['https://m.example.org/v?id=2', 'example.org/v'],
    ['not a url', 'not a url'],
  ])('%s → %s', (url, key) => expect(resultKey(url)).toBe(key));

  it('de-duplicates rows of the same video across hosts and forms', () => {
    const { rows, added } = mergeRows(
      [row('https://www.youtube.com/watch?v=A')],
      [row('https://youtu.be/A'), row('https://youtu.be/B'), row('https://m.youtube.com/watch?v=B')],
    );
    expect(rows.map((r) => r.url)).toEqual(['https://www.youtube.com/watch?v=A', 'https://youtu.be/B']);
    expect(added).toBe(1);
  });
});

describe('product codes', () => {
  it.each([
    ['abc 1234', true],
    ['abc-1234', true],
    ['ABC1234z', true],
    ['a1', false],
    ['hello world', false],
    ['abcdef 1234', false],
    ['ab 12', false],
    ['cats', false],
    ['x9', false],
    ['-abc123', false],
    ['v1.2.34', true],
    ['a'.repeat(23) + '12', false],
  ])('%s is a product code: %s', (q, yes) => expect(isProductCode(q)).toBe(yes));

  it.each([
    ['abc 1234', ['abc 1234', 'ABC-1234', 'ABC1234', 'ABC 1234']],
    ['ABC-1234', ['ABC-1234', 'ABC1234', 'ABC 1234']],
    ['ssis_001a', ['ssis_001a', 'SSIS-001A', 'SSIS001A', 'SSIS 001A']],
    ['fc2.ppv.12345', ['fc2.ppv.12345', 'FC2.PPV.12345', 'fc2ppv12345', 'fc2-ppv-12345']],
    ['cute cats', ['cute cats']],
  ])('%s has the variants %j', (q, v) => expect(codeVariants(q)).toEqual(v));
});

describe('filtering and order', () => {
  const base = { query: 'cat video', sort: 'rel' as const, dur: 'any' as const, hideSeen: false, seen: new Set<string>() };

  it('scores word share, code match, views, a known length and the received position', () => {
    expect(relevance(row('u', { title: 'Cat Video' }), 'cat video', 0)).toBeCloseTo(10);
    expect(relevance(row('u', { title: 'cat', views: 999, duration: 5 }), 'cat video', 2)).toBeCloseTo(5 + 0.6 * 3 + 0.5 - 0.02);
    // a product code written another way in the title counts once more
    expect(relevance(row('u', { title: 'ABC-1234 trailer' }), 'abc 1234', 0)).toBeCloseTo(20);
    expect(relevance(row('u', { title: 'ABC-1234 trailer' }), 'abc1234', 0)).toBeCloseTo(10);
    expect(relevance(row('u', { title: 'nothing' }), 'a', 0)).toBe(0);
  });

  it.each([
    ['views', ['b', 'c', 'a', 'd']],
    ['short', ['c', 'a', 'b', 'd']],
    ['long', ['b', 'a', 'c', 'd']],
    ['new', ['a', 'b', 'c', 'd']],
  ] as const)('sort %s', (sort, order) => {
    const raw = [
      row('https://x.org/a', { views: 5, duration: 300 }),
      row('https://x.org/b', { views: 50, duration: 4000 }),
      row('https://x.org/c', { views: 10, duration: 30 }),
      row('https://x.org/d'),
    ];
    expect(showRows(raw, { ...base, sort }).map((r) => r.url.slice(-1))).toEqual(order);
  });

  it('relevance puts the matching title first and keeps the received order on ties', () => {
    const raw = [
      row('https://x.org/1', { title: 'dogs' }),
      row('https://x.org/2', { title: 'A cat video' }),
      row('https://x.org/3', { title: 'dogs' }),
    ];
    expect(showRows(raw, base).map((r) => r.url.slice(-1))).toEqual(['2', '1', '3']);
  });

  it.each([
    ['short', ['a']],
    ['mid', ['b', 'c']],
    ['long', ['d']],
    ['any', ['a', 'b', 'c', 'd', 'e']],
  ] as const)('length %s (a row without a length fits only "any")', (dur, keep) => {
    const raw = [239, 240, 1200, 1201, null].map((d, i) => row(`https://x.org/${'abcde'[i]}`, { duration: d }));
    expect(showRows(raw, { ...base, sort: 'new', dur }).map((r) => r.url.slice(-1))).toEqual(keep);
  });

  it('hide watched drops rows whose key was seen, in any form of the link', () => {
    const raw = [row('https://youtu.be/seen1'), row('https://www.youtube.com/watch?v=new1')];
    const out = showRows(raw, { ...base, sort: 'new', hideSeen: true, seen: new Set(['yt:seen1']) });
    expect(out.map((r) => r.url)).toEqual(['https://www.youtube.com/watch?v=new1']);
  });

  it.each([
    ['web', 1, 8, 20, true],
    ['web', 1, 9, 20, false],
    ['all', 3, 0, 20, true],
    ['yt', 5, 3, 80, true],
    ['yt', 5, 4, 100, false],
    ['yt', 0, 0, 20, false],
  ])('more results on %s after %i new rows at page %i, count %i: %s', (site, added, page, count, more) =>
    expect(hasMore(site, added, page, count)).toBe(more),
  );

  it.each([
    ['https://www.youtube.com/playlist?list=PL1', true],
    ['https://www.youtube.com/watch?v=a&list=PL1', true],
    ['https://www.youtube.com/@someone', true],
    ['https://www.youtube.com/channel/UC1/videos/', true],
    ['https://soundcloud.com/a/sets/b', true],
    ['https://www.youtube.com/watch?v=a&blist=1', false],
    ['https://vimeo.com/123', false],
  ])('%s is a playlist: %s', (url, yes) => expect(isPlaylistUrl(url)).toBe(yes));
});

describe('preferences', () => {
  it('reads stored preferences field by field, keeping only known values', () => {
    expect(readPrefs(null)).toEqual(PREF_DEFAULTS);
    expect(readPrefs('nonsense')).toEqual(PREF_DEFAULTS);
    expect(
      readPrefs({ playQ: 1080, site: 'nico', sort: 'views', dur: 'long', stopAfter: 5, quality: 'audio', radio: true, auto: false }),
    ).toEqual({
      ...PREF_DEFAULTS,
      playQ: 1080,
      site: 'nico',
      sort: 'views',
      dur: 'long',
      stopAfter: 5,
      quality: 'audio',
      radio: true,
      auto: false,
    });
    expect(
      readPrefs({
        playQ: 1081,
        site: 'evil',
        sort: 'x',
        dur: 'forever',
        stopAfter: 7,
        quality: '999',
        radio: 'yes',
        subs: 0,
        __proto__: { music: true },
      }),
    ).toEqual(PREF_DEFAULTS);
  });
});

describe('titles, exports and stored lists', () => {
  it.each([
    ['Artist - Song Title (Official Video) [4K] #shorts', 'Artist Song Title'],
    ['【MV】 歌 | 東京 · Live ver. / HD', '東京 ver.'],
    ['The Making of a Film: Part 2, the end', 'Making Film Part end'],
    ['a b c', ''],
  ])('keywords of %s', (title, words) => expect(titleKeywords(title)).toBe(words));

  it('writes an m3u with durations and no line breaks in titles or links', () => {
    const text = rowsM3u([row('https://x.org/a\n', { title: 'two\nlines', duration: 61.6 }), row('https://x.org/b', { title: 'b' })]);
    expect(text).toBe('#EXTM3U\n#EXTINF:62,two lines\nhttps://x.org/a\n#EXTINF:-1,b\nhttps://x.org/b\n');
  });

  it('keeps 30 searches, newest first, without case-blind repeats', () => {
    let h: string[] = [];
    for (let i = 0; i < 40; i++) h = pushHistory(h, `q${i}`);
    h = pushHistory(h, 'Q35');
    expect(h.length).toBe(30);
    expect(h.slice(0, 2)).toEqual(['Q35', 'q39']);
    expect(h.filter((x) => x.toLowerCase() === 'q35').length).toBe(1);
  });

  it('saved searches: replace by query in any case, count fresh rows on a check', () => {
    const rows = [row('https://youtu.be/a'), row('https://youtu.be/b')];
    let list = saveSearch([], 'Cats', 'yt', rows, 1);
    list = saveSearch(list, 'dogs', 'all', [], 2);
    list = saveSearch(list, 'cats', 'yt', rows, 3);
    expect(list.map((s) => [s.q, s.at])).toEqual([
      ['cats', 3],
      ['dogs', 2],
    ]);
    const checked = checkedSearch(list[0]!, [row('https://www.youtube.com/watch?v=c'), row('https://youtu.be/a')], 9);
    expect(checked).toEqual({ q: 'cats', site: 'yt', seen: ['yt:c', 'yt:a', 'yt:b'], at: 9, fresh: 1 });
    expect(readSavedSearches([{ q: 'x', seen: ['a', 3], fresh: -2 }, { q: '' }, null, 'y'])).toEqual([
      { q: 'x', site: 'all', seen: ['a'], at: 0, fresh: 0 },
    ]);
  });

  it.each([
    [0, '0 B'],
    [1023, '1023 B'],
    [1536, '1.5 KB'],
    [50 * 1024 * 1024, '50 MB'],
    [3 * 1024 ** 4, '3.0 TB'],
  ])('%i bytes read %s', (n, s) => expect(formatBytes(n)).toBe(s));

  it.each([
    [['en', 'ko'], 'ko', 'ko'],
    [['auto:ko', 'en'], 'ko', 'auto:ko'],
    [['fr', 'auto:en'], 'ko', 'auto:en'],
    [['pt-BR', 'es'], 'pt', 'pt-BR'],
    [['fr'], 'de', null],
  ])('subtitles %j for %s: %s', (listed, ui, pick) => expect(pickSubtitleLang(listed, ui)).toBe(pick));
});

// Failure texts captured from Debian's yt-dlp run against local servers (404, 403, 429 and 500
// answers, a page with no video, a closed port, an unknown host, a hanging server, a full and a
// read-only file system, a folder it may not write, an extraction without ffmpeg).
const captured = (name: string): string => readFileSync(new URL(`./downloader-errors/${name}.txt`, import.meta.url), 'utf8').trim();

describe('failure classes', () => {
  it.each([
    ['404', 'gone', true],
    ['403', 'forbidden', true],
    ['429', 'busy', false],
    ['500', 'net', false],
    ['unsup', 'unsupported', true],
    ['refused', 'net', false],
    ['name', 'net', false],
    ['timeout', 'net', false],
    ['space', 'disk', false],
    ['rofs', 'locked', false],
    ['perm', 'locked', false],
    ['ffmpeg', 'ffmpeg', false],
    ['proc', null, false],
  ])('captured %s: class %s, breakage %s', (name, cls, broken) => {
    const text = captured(name);
    expect(classifyError(text)).toBe(cls);
    expect(isBreakage(text)).toBe(broken);
  });

  it.each([
    ['drm', null],
    ['drm:netflix.com', null],
    ['lan', 'lan'],
    ['LAN', 'lan'],
    ['a lan', null],
    ['ERROR: [youtube] x: Sign in to confirm your age. This video may be inappropriate', 'login'],
    ["ERROR: [youtube] x: Sign in to confirm you're not a bot", 'busy'],
    ['ERROR: [youtube] x: Sign in to confirm you’re not a bot', 'busy'],
    ['ERROR: [youtube] x: Private video. Sign in if you have access', 'login'],
    ['ERROR: [youtube] x: The uploader has not made this video available in your country', 'geo'],
    ['ERROR: [niconico] x: geo-restricted', 'geo'],
    ['ERROR: Join this channel to get access to members-only content', 'login'],
    ['ERROR: Postprocessing: Conversion failed! ffmpeg exited', 'ffmpeg'],
    ['ERROR: unable to write data: [WinError 32] The process cannot access the file', 'locked'],
    ['ERROR: [Errno 122] Disk quota exceeded', 'disk'],
    ['ERROR: <urlopen error [WinError 10061] No connection could be made>', 'net'],
    ['ERROR: <urlopen error [Errno 113] No route to host>', 'net'],
    ['ERROR: Read timed out.', 'timeout'],
    ['timeout', 'timeout'],
    ['ERROR: [generic] Unable to extract title', 'unsupported'],
    ['no playable stream', 'unsupported'],
    ['something new', null],
  ])('%s → %s', (text, cls) => expect(classifyError(text)).toBe(cls));

  it('matches only the first and last 3,000 characters of a long text', () => {
    const mid = 'x'.repeat(2000) + 'HTTP Error 404' + 'x'.repeat(2000);
    expect(classifyError('a'.repeat(3000) + mid + 'b'.repeat(3000))).toBeNull();
    expect(classifyError('a'.repeat(2980) + 'HTTP Error 404' + 'c'.repeat(4000) + 'b'.repeat(3000))).toBe('gone');
    expect(classifyError('a'.repeat(4000) + 'b'.repeat(2980) + 'HTTP Error 403')).toBe('forbidden');
    // up to 6,000 characters the whole text counts
    expect(classifyError('a'.repeat(3000) + 'Not Found' + 'b'.repeat(2900))).toBe('gone');
    expect(matchedPart('ERROR: ' + 'z'.repeat(7000)).length).toBe(6001);
  });

  it.each([
    ['ERROR: Unsupported URL: https://a.example/x', true],
    ['ERROR: [youtube] x: nsig extraction failed: You may experience throttling', true],
    ['ERROR: Requested format is not available. Use --list-formats', true],
    ['ERROR: Unable to download API page: HTTP Error 400', true],
    ['ERROR: [youtube] x: Sign in to confirm you’re not a bot. Unable to extract', false],
    ['drm Unsupported URL', false],
    ['not-installed', false],
    ['ERROR: Unable to download webpage: HTTP Error 503 Service Unavailable; please report this issue', false],
    ['ERROR: Unable to extract: [Errno 104] Connection reset by peer', false],
    ['ERROR: Unable to extract: <urlopen error [WinError 10054]>', false],
    ['ERROR: Unable to extract: [Errno 11001] getaddrinfo failed', false],
    ['ERROR: Unable to extract (geo)', false],
    ['HTTP Error 401', false],
  ])('%s: breakage %s', (text, broken) => expect(isBreakage(text)).toBe(broken));
});

describe('failure words', () => {
  it.each([
    ['not-installed', en['g.engineMissing']],
    ['install: ' + 'x'.repeat(300), t('g.installFailed', { msg: 'x'.repeat(160) })],
    ['superseded', en['g.stopped']],
    ['web search unavailable', en['g.err.net']],
    ['drm:netflix.com', t('grab.drm', { host: 'netflix.com' })],
    ['drm', t('grab.drm', { host: 'www.hulu.com' })],
    ['ERROR: HTTP Error 404: Not Found', en['g.err.gone']],
    ['ERROR:   weird ' + 'y'.repeat(300), t('g.failed', { msg: 'weird ' + 'y'.repeat(194) })],
  ])('%s', (err, words) => expect(grabErrorText(err, t, 'https://www.hulu.com/watch/1')).toBe(words));

  it('a DRM failure without a host or query names "This site"', () =>
    expect(grabErrorText('drm', t)).toBe(t('grab.drm', { host: en['g.thisSite']! })));

  it.each([
    ['not-media', en['dl.err.notMedia']],
    ['signed', en['dl.err.signed']],
    ['stream', en['dl.err.stream']],
    ['platform:vimeo.com', t('dl.err.platform', { host: 'vimeo.com' })],
    ['invalid url', en['dl.err.invalid']],
    ['too many redirects', en['dl.err.invalid']],
    ['No space left on device (os error 28)', en['g.err.disk']],
    ['HTTP 418', t('dl.err.failed', { msg: 'HTTP 418' })],
  ])('download failure %s', (err, words) => expect(downloadErrorText(err, t)).toBe(words));

  it('diagnostics keep no links, keywords or file paths', () => {
    const raw = [
      captured('404'),
      '[youtube:search] Extracting URL: ytsearch20:my secret words',
      captured('perm'),
      'at C:\\Users\\me\\v.mp4',
    ].join('\n');
    const clean = scrubDiagnostic(raw);
    for (const leak of ['github.com', 'https://', 'secret words', '/tmp/h18cap', 'Users\\me', '127.0.0.1'])
      expect(clean).not.toContain(leak);
    expect(clean).toContain('HTTP Error 404');
    expect(clean).toContain('[Errno 13] Permission denied');
  });
});
