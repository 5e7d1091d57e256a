import { describe, expect, it } from 'vitest';
import {
  grabAllowed,
  isLink,
  isLocalNetworkLink,
  linkVerdict,
  mixedContentBlocked,
  nameFromUrl,
  playableLink,
  platformCounts,
  safeFileName,
} from '../../src/app/core/links';
import { MAX_LINKS, addressProblem, findLinks, withScheme } from '../../src/app/find/logic';
import { en } from '../../src/app/i18n/en';

describe('link verdict', () => {
  it('carries 51 platform domains, 25 of them protected', () => expect(platformCounts).toEqual({ platforms: 51, protected: 25 }));

  it.each([
    ['', 'invalid', ''],
    ['ftp://a.example/x.mp4', 'invalid', ''],
    ['javascript:alert(1)', 'invalid', ''],
    ['https://user:pw@cdn.example/v.mp4', 'signed', 'cdn.example'],
    ['https://www.netflix.com/watch/1', 'drm', 'netflix.com'],
    ['https://tv.youtube.com/x', 'drm', 'tv.youtube.com'],
    ['https://www.youtube.com/watch?v=1', 'platform', 'youtube.com'],
    ['https://player.vimeo.com./video/1', 'platform', 'vimeo.com'],
    ['https://notyoutube.com/v.mp4', '', 'notyoutube.com'],
    ['https://cdn.example/live/index.m3u8', 'stream', 'cdn.example'],
    ['https://cdn.example/a.mpd/seg', 'stream', 'cdn.example'],
    ['https://cdn.example/Manifest(format=m3u8)', 'stream', 'cdn.example'],
    ['https://cdn.example/a.m3u8x', '', 'cdn.example'],
    ['https://cdn.example/v.mp4?Signature=abc', 'signed', 'cdn.example'],
    ['https://cdn.example/v.mp4?X-Amz-Credential=1&a=b', 'signed', 'cdn.example'],
    ['https://cdn.example/v.mp4?tokens=1&signed=2', '', 'cdn.example'],
    ['  https://CDN.Example/v.mp4  ', '', 'cdn.example'],
  ])('%s → %s (%s)', (text, reason, host) => {
    const v = linkVerdict(text);
    expect([v.reason, v.host, v.ok]).toEqual([reason, host, reason === '']);
  });

  it('plays signed and stream links, refuses platform and DRM pages as media', () => {
    expect(
      ['https://a.example/x.m3u8', 'https://a.example/v.mp4?sig=1', 'https://a.example/v'].map((u) => playableLink(linkVerdict(u))),
    ).toEqual([true, true, true]);
    expect(['https://youtu.be/x', 'https://hulu.com/x', 'nope'].map((u) => playableLink(linkVerdict(u)))).toEqual([false, false, false]);
  });

  it.each([
    ['https://youtu.be/x', true, true],
    ['https://www.netflix.com/x', true, false],
    ['ftp://x.example/a', false, false],
    ['example.com', false, false],
  ])('%s: link %s, grab allowed %s', (text, link, grab) => {
    expect(isLink(text)).toBe(link);
    expect(grabAllowed(text)).toBe(grab);
  });

  it.each([
    ['http://localhost/a', true],
    ['http://127.0.0.1:8080/a', true],
    ['http://10.1.2.3/', true],
    ['http://172.16.0.1/', true],
    ['http://172.31.255.1/', true],
    ['http://172.32.0.1/', false],
    ['http://192.168.1.2/', true],
    ['http://169.254.0.9/', true],
    ['http://[::1]:80/', true],
    ['http://nas.local/v.mp4', true],
    ['https://example.com/', false],
    ['no link', true],
  ])('%s is local: %s', (text, local) => expect(isLocalNetworkLink(text)).toBe(local));

  it.each([
    ['http://a.example/v.mp4', 'https:', true, true],
    ['http://localhost:8080/v.mp4', 'https:', true, false],
    ['http://127.0.0.1/v.mp4', 'https:', true, false],
    ['http://localhost.evil.example/v.mp4', 'https:', true, true],
    ['http://a.example/v.mp4', 'http:', true, false],
    ['http://a.example/v.mp4', 'https:', false, false],
  ])('%s from a %s page (web %s) blocked: %s', (text, proto, web, blocked) => expect(mixedContentBlocked(text, proto, web)).toBe(blocked));
});

describe('safe file names', () => {
  it.each([
    ['con.mp4', 'download.mp4'],
    ['CON.tar.gz', 'download.gz'],
    ['lpt¹.txt', 'download.txt'],
    ['com²', 'download'],
    ['com10.mp4', 'com10.mp4'],
    ['a/b\\c:d*e?f"g<h>i|j.mkv', 'a_b_c_d_e_f_g_h_i_j.mkv'],
    ['  ..hidden.. ', 'hidden'],
    ['name.  .mp4', 'name.mp4'],
    ['tab\there\u0007.srt', 'tab_here_.srt'],
    ['zero\u200bwidth\u202e.mp4', 'zerowidth.mp4'],
    ['...', 'download'],
    ['', 'download'],
    ['video.verylongextension', 'video.verylongextension'],
    ['clip.mp4', 'clip.mp4'],
  ])('%j → %j', (text, name) => expect(safeFileName(text)).toBe(name));

  it('uses the given fallback', () => expect(safeFileName('nul', 'playlist')).toBe('playlist'));

  it('cuts a long name to 180 characters and keeps its extension', () => {
    const name = safeFileName('x'.repeat(300) + '.mp4');
    expect(name.length).toBe(180);
    expect(name.endsWith('x.mp4')).toBe(true);
  });

  it('never leaves half of a surrogate pair at the cut', () => {
    const name = safeFileName('a'.repeat(175) + '😀😀😀.webm');
    expect(name).toBe('a'.repeat(175) + '.webm');
    expect(safeFileName('a'.repeat(174) + '😀😀.webm')).toBe('a'.repeat(174) + '.webm');
    expect(safeFileName('a'.repeat(173) + '😀😀.webm')).toBe('a'.repeat(173) + '😀.webm');
  });

  it.each([
    ['https://a.example/dir/My%20Clip.mp4?x=1', 'My Clip.mp4'],
    ['https://a.example/dir/', 'dir'],
    ['https://a.example/', 'a.example'],
    ['https://a.example/%E0%A4%A.mp4', '%E0%A4%A.mp4'],
    ['https://a.example/a%2Fb%3A.mkv', 'a_b_.mkv'],
    ['not a url', 'download'],
  ])('name from %s: %s', (url, name) => expect(nameFromUrl(url)).toBe(name));
});

describe('link search', () => {
  const base = 'https://site.example/blog/post.html';

  it('finds attribute values and bare addresses, resolves them and keeps one of each', () => {
    const page = `
      <video src="../media/Clip.MP4"></video><source src='../media/Clip.MP4'>
      <a href="/songs/a%20b.mp3">song</a> <a href="/doc.pdf">pdf</a>
      "file": "https:\\/\\/cdn.example\\/live\\/index.m3u8?a=1&amp;b=2", file="./x.txt"
      text https://cdn.example/raw.webm) and http:\\/\\/cdn.example\\/x.ogv more
      <img src="data:video/mp4;base64,AAAA"> <a href="javascript:play('x.mp4')">x</a>
      <a href="https://www.youtube.com/v.mp4">yt</a> <a href="blob:https://site.example/x.mp4">b</a>
      <meta content = "https://cdn.example/poster.jpg"> url='//other.example/v.mkv'
    `;
    expect(findLinks(page, base)).toEqual([
      { url: 'https://site.example/media/Clip.MP4', name: 'Clip.MP4', kind: 'video' },
      { url: 'https://site.example/songs/a%20b.mp3', name: 'a b.mp3', kind: 'audio' },
      { url: 'https://other.example/v.mkv', name: 'v.mkv', kind: 'video' },
      { url: 'https://cdn.example/live/index.m3u8?a=1&b=2', name: 'index.m3u8', kind: 'stream' },
      { url: 'https://cdn.example/raw.webm', name: 'raw.webm', kind: 'video' },
      { url: 'http://cdn.example/x.ogv', name: 'x.ogv', kind: 'video' },
    ]);
  });

  it('cuts long names to 117 characters and an ellipsis', () => {
    const [hit] = findLinks(`src="/${'n'.repeat(200)}.mp4"`, base);
    expect(hit!.name).toBe('n'.repeat(117) + '…');
    const [short] = findLinks(`src="/${'n'.repeat(116)}.mp4"`, base);
    expect(short!.name).toBe('n'.repeat(116) + '.mp4');
  });

  it('stops at 300 links and reads only the first 4,000,000 characters', () => {
    const many = Array.from({ length: 400 }, (_, i) => `src="/v${i}.mp4"`).join(' ');
    expect(findLinks(many, base).length).toBe(MAX_LINKS);
    const late = ' '.repeat(4_000_000) + 'src="/late.mp4"';
    expect(findLinks(late, base)).toEqual([]);
  });

  // Texts built to make a backtracking scanner go quadratic; a linear one reads each once.
  it.each([
    ['unclosed values', 'src="' + 'a'.repeat(4_000_000)],
    ['attribute names without values', 'src src= href =url '.repeat(200_000)],
    ['long unquoted values', ("url='" + 'b'.repeat(2100) + ' ').repeat(1900)],
    ['address prefixes', 'http:\\/\\/'.repeat(400_000)],
    ['blanks before the sign', 'href' + ' '.repeat(4_000_000)],
  ])('a hostile 4 MB text (%s) yields nothing and ends', (_name, text) => {
    expect(findLinks(text, base)).toEqual([]);
  });

  it.each([
    ['example.com/v.mp4', 'https://example.com/v.mp4'],
    ['cdn.example.org:8443/a', 'https://cdn.example.org:8443/a'],
    ['sub.example.com', 'https://sub.example.com'],
    ['http://a.example/x', 'http://a.example/x'],
    ['localhost/x', 'localhost/x'],
    ['not a link', 'not a link'],
  ])('%s typed → %s', (typed, link) => expect(withScheme(typed)).toBe(link));
});

describe('save-from-link address check', () => {
  const t = (key: string, vars?: Record<string, string | number>): string =>
    (en[key] ?? key).replace(/\{(\w+)\}/g, (m, n: string) => (vars && n in vars ? String(vars[n]) : m));
  const desktop = { desktop: true, web: false, phone: false, pageProtocol: 'ovs:' };
  const web = { desktop: false, web: true, phone: false, pageProtocol: 'https:' };

  it.each([
    ['', desktop, ''],
    ['https://cdn.example/v.mp4', desktop, ''],
    ['https://cdn.example/v.mp4?Signature=1', desktop, ''],
    ['https://cdn.example/live.m3u8', desktop, ''],
    ['https://www.youtube.com/watch?v=1', desktop, ''],
    ['https://www.netflix.com/title/1', desktop, t('dl.drm', { host: 'netflix.com' })],
    ['not a link', desktop, en['dl.err.invalid']],
    ['https://cdn.example/v.mp4?Signature=1', web, en['dl.err.signed']],
    ['https://cdn.example/live.m3u8', web, en['dl.err.stream']],
    ['https://vimeo.com/1', web, t('x.platformSave', { host: 'vimeo.com' })],
    ['http://cdn.example/v.mp4', web, en['x.mixed']],
    ['http://127.0.0.1:8080/v.mp4', web, ''],
  ])('%s (%o) → %s', (text, ctx, problem) => expect(addressProblem(text, ctx, t)).toBe(problem));
});
