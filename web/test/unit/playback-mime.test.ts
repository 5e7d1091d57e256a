import { describe, expect, it } from 'vitest';
import { linkContainer, mimeFor, prefersEngine } from '../../src/app/playback/mime';
import { itemFingerprint } from '../../src/app/playback/fingerprint';

describe('MIME choice', () => {
  it.each([
    [{ container: 'mp4', vcodec: 'h264', acodec: 'aac' }, 'video/mp4; codecs="avc1.640028, mp4a.40.2"'],
    [{ container: 'MOV', vcodec: 'hevc', acodec: 'ac3' }, 'video/mp4; codecs="hvc1.1.6.L120.90, ac-3"'],
    [{ container: 'mkv', vcodec: 'av1', acodec: 'opus' }, 'video/webm; codecs="av01.0.08M.08, opus"'],
    [{ container: 'webm', vcodec: 'vp9' }, 'video/webm; codecs="vp09.00.40.08"'],
    [{ container: 'mp4', vcodec: 'mpeg4', acodec: 'eac3' }, 'video/mp4; codecs="ec-3"'],
    [{ container: 'mp4', vcodec: 'wmv' }, 'video/mp4'],
    [{ container: 'm4a', acodec: 'alac' }, 'audio/mp4'],
    [{ container: 'mp3', acodec: 'mp3' }, 'audio/mpeg'],
    [{ container: 'flac' }, 'audio/flac'],
    [{ container: 'ogg' }, 'audio/ogg'],
    [{ container: 'wav' }, 'audio/wav'],
    [{ container: 'aac' }, 'audio/aac'],
    [{ container: 'avi', vcodec: 'h264' }, null],
    [{}, null],
  ])('%j -> %s', (p, want) => expect(mimeFor(p)).toBe(want));
});

describe('engine preference for a browser file', () => {
  const yes = () => 'maybe';
  const no = () => '';
  it.each([
    ['force setting', { container: 'mp4', vcodec: 'h264' }, 'force', yes, true],
    ['playable mp4', { container: 'mp4', vcodec: 'h264', acodec: 'aac' }, null, no, false],
    ['AC-3 audio even when the element says maybe', { container: 'mkv', vcodec: 'h264', acodec: 'ac3' }, null, yes, true],
    ['HEVC the element refuses', { container: 'mp4', vcodec: 'hevc', acodec: 'aac' }, null, no, true],
    ['HEVC the element accepts', { container: 'mp4', vcodec: 'hevc', acodec: 'aac' }, null, yes, false],
    ['AVI: no MIME type can be built', { container: 'avi', vcodec: 'h264', acodec: 'mp3' }, null, yes, true],
    ['no probe', undefined, null, no, false],
  ])('%s', (_n, p, setting, cpt, want) => {
    expect(prefersEngine(p as never, setting, cpt as (t: string) => string)).toBe(want);
  });
});

describe('link container', () => {
  it.each([
    ['https://x.test/live/index.m3u8?token=1', 'hls'],
    ['https://x.test/a/b.MP4', 'mp4'],
    ['https://x.test/watch', 'url'],
    ['https://x.test/', 'url'],
    ['not a url', 'url'],
  ])('%s -> %s', (u, c) => expect(linkContainer(u)).toBe(c));
});

describe('item fingerprint', () => {
  it('FNV-1a over UTF-16 code units of name|size in base 36, then the size in base 36', () => {
    expect(itemFingerprint({ name: 'a.mp4', size: 10 })).toBe('1kgi5vua');
    expect(itemFingerprint({ name: '영화 😀.mkv', size: 123456789 })).toBe('7p2xmq21i3v9');
    expect(itemFingerprint({ name: 'x', size: 0 })).toBe('ykn0030');
  });
  it('downloader items by their canonical link; shared phone files by their content address', () => {
    expect(itemFingerprint({ name: 'v', size: 1, grab: 'https://site.test/w?v=1&x=2' }, (l) => l.split('&')[0]!)).toBe(
      'g:https://site.test/w?v=1',
    );
    expect(itemFingerprint({ name: 'v', size: 99, uri: 'content://x/1' })).toBe('c1330dum0');
  });
});
