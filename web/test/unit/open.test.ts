import { describe, expect, it } from 'vitest';
import {
  MEDIA_EXTS,
  SUB_EXTS,
  extOf,
  linkFromText,
  mergeItems,
  naturalCompare,
  pathItems,
  phoneLinkName,
  roomCode,
  sortFiles,
  sortPaths,
} from '../../src/app/core/open-logic';
import { hashKey, type PlayItem } from '../../src/app/play/item';

describe('classification', () => {
  it('has the 65 media and 12 subtitle extensions', () => {
    expect(MEDIA_EXTS.size).toBe(65);
    expect(SUB_EXTS.size).toBe(12);
  });

  it.each([
    ['a.MKV', 'mkv'],
    ['.hidden', ''],
    ['noext', ''],
    ['C:\\x.y\\file', ''],
    ['/a.b/c.Srt', 'srt'],
    ['v.tar.gz', 'gz'],
  ])('extOf(%s) = %s', (n, e) => {
    expect(extOf(n)).toBe(e);
  });

  it('sorts desktop paths into playlists, media (natural order) and subtitles, ignoring others and repeats', () => {
    const r = sortPaths(['/v/ep10.mkv', '/v/ep2.mkv', '/v/ep2.srt', '/v/list.M3U', 'C:\\v\\ep1.MP4', '/v/readme.pdf', '/v/ep2.mkv', 42]);
    expect(r.media).toEqual(['C:\\v\\ep1.MP4', '/v/ep2.mkv', '/v/ep10.mkv']);
    expect(r.subs).toEqual(['/v/ep2.srt']);
    expect(r.playlists).toEqual(['/v/list.M3U']);
  });

  it('browser files: a media type counts as media even without a media extension; a .txt subtitle is not media', () => {
    const f = (name: string, type = '') => ({ name, type, size: 1, lastModified: 1 });
    const r = sortFiles([
      f('clip.bin', 'video/mp4'),
      f('a.txt', 'text/plain'),
      f('song', 'audio/ogg'),
      f('x.pdf', 'application/pdf'),
      f('p.pls'),
    ]);
    expect(r.media.map((x) => x.name)).toEqual(['clip.bin', 'song']);
    expect(r.subs.map((x) => x.name)).toEqual(['a.txt']);
    expect(r.playlists.map((x) => x.name)).toEqual(['p.pls']);
  });

  it('path items carry their subtitles: all with one media file, by name stem with several', () => {
    const one = pathItems(sortPaths(['/a/movie.mkv', '/a/other.srt']));
    expect(one[0]!.subPaths).toEqual(['/a/other.srt']);
    const two = pathItems(sortPaths(['/a/e1.mkv', '/a/e2.mkv', '/a/e1.en.srt', '/a/e2.srt', '/a/e10.srt']));
    expect(two.map((i) => [i.name, i.kind, i.size, i.subPaths])).toEqual([
      ['e1.mkv', 'path', 0, ['/a/e1.en.srt']],
      ['e2.mkv', 'path', 0, ['/a/e2.srt']],
    ]);
  });

  it('natural order compares digit runs as numbers', () => {
    const names = ['Ep 10', 'ep 2', 'Ep 1', 'ep 01', 'Ep 100', 'a'];
    expect([...names].sort(naturalCompare)).toEqual(['a', 'Ep 1', 'ep 01', 'ep 2', 'Ep 10', 'Ep 100']);
  });
});

describe('de-duplication', () => {
  const file = (name: string, size: number, lm: number) => ({ name, size, lastModified: lm, type: '' }) as unknown as File;
  const it0 = (p: Partial<PlayItem>): PlayItem => ({ id: Math.random().toString(36), kind: 'path', name: 'x', size: 0, ...p });

  it('matches by file identity, path, link and downloader page', () => {
    const list = [
      it0({ kind: 'file', file: file('a.mp4', 10, 1) }),
      it0({ path: '/v/b.mkv' }),
      it0({ kind: 'url', url: 'https://x/y.m3u8' }),
      it0({ kind: 'url', grab: 'https://video.example/watch?v=1', url: 'https://cdn/x' }),
    ];
    const incoming = [
      it0({ kind: 'file', file: file('a.mp4', 10, 1) }),
      it0({ kind: 'file', file: file('a.mp4', 10, 2) }),
      it0({ path: '/v/b.mkv' }),
      it0({ path: '/v/B.mkv' }),
      it0({ kind: 'url', url: 'https://x/y.m3u8' }),
      it0({ kind: 'url', grab: 'https://video.example/watch?v=1' }),
      it0({ path: '/v/c.mkv' }),
      it0({ path: '/v/c.mkv' }),
    ];
    const m = mergeItems(list, incoming);
    expect(m.listed.map((l) => l.index)).toEqual([0, 1, 2, 3]);
    expect(m.fresh.map((i) => i.path ?? i.file?.lastModified)).toEqual([2, '/v/B.mkv', '/v/c.mkv']);
  });

  it('handles a large folder', () => {
    const list = Array.from({ length: 5000 }, (_, i) => it0({ path: `/v/${i}.mp4` }));
    const incoming = Array.from({ length: 5000 }, (_, i) => it0({ path: `/v/${i + 2500}.mp4` }));
    const m = mergeItems(list, incoming);
    expect(m.listed).toHaveLength(2500);
    expect(m.fresh).toHaveLength(2500);
  });
});

describe('small helpers', () => {
  it.each([
    ['content://media/external/video/media/1234', 'Shared video'],
    ['content://com.android.providers.media.documents/document/video%3A5678', 'Shared video'],
    ['content://x/document/primary%3A42', 'Shared video'],
    ['file:///storage/emulated/0/Movies/My%20Film.mp4', 'My Film.mp4'],
    ['content://x/document/primary%3AMovies%2FTrip.mkv', 'Trip.mkv'],
    ['file:///a/' + 'n'.repeat(130) + '.mp4', 'n'.repeat(117) + '…'],
  ])('phone name of %s', (uri, want) => {
    expect(phoneLinkName(uri, 'Shared video')).toBe(want);
  });

  it.each([
    ['see https://a.example/v.mp4 and http://b', 'https://a.example/v.mp4'],
    ['  example.com/watch?v=1 ', 'https://example.com/watch?v=1'],
    ['just words here', null],
    ['ftp://x.example/a', null],
  ])('link from %j', (text, want) => {
    expect(linkFromText(text)).toBe(want);
  });

  it('room codes', () => {
    expect(roomCode('ab-c12xyz')).toBe('ABC12X');
    expect(roomCode(null)).toBe('');
  });

  it('fingerprint hash is FNV-1a of name|size in base 36 plus the size', () => {
    // FNV-1a("|0") computed independently: 0x811c9dc5 ^ 0x7c * prime, ^ 0x30 * prime
    let h = 0x811c9dc5;
    for (const c of '|0') h = Math.imul(h ^ c.charCodeAt(0), 16777619) >>> 0;
    expect(hashKey('', 0)).toBe(h.toString(36) + '0');
    expect(hashKey('a.mp4', 1000)).toMatch(/rs$/);
  });
});

describe('subtitle matching for many files at once', () => {
  it('gives what the one-by-one rule gives', async () => {
    const { matchSubNames, subMatcher } = await import('../../src/app/core/open-logic');
    const subs = [
      'Ep 1.srt',
      'ep 1.en.srt',
      'Ep 1_ko.ass',
      'Ep 10.srt',
      'Ep 1-x.vtt',
      'Ep 1 (dub).srt',
      'Ep 1x.srt',
      'other.srt',
      'a.b.c.srt',
    ];
    const media = ['Ep 1.mkv', 'Ep 10.mkv', 'EP 1.MP4', 'a.mkv', 'a.b.mkv', 'none.mkv'];
    const m = subMatcher(subs, (s) => s, media.length);
    for (const x of media) expect(m(x).sort(), x).toEqual(matchSubNames(x, subs, (s) => s, media.length).sort());
    expect(subMatcher(subs, (s) => s, 1)('anything.mkv')).toEqual(subs);
  });
});
