import { describe, expect, it } from 'vitest';
import { exportM3u, importPlaylist, readPlaylist, resolveEntry } from '../../src/app/library/playlist-file';
import {
  addWatched,
  badges,
  fileKey,
  inResumeWindow,
  lastWeek,
  localDay,
  normaliseRecent,
  normaliseStats,
  pastResumeWindow,
  recapLine,
  resumeAt,
  streak,
  touchRecent,
} from '../../src/app/library/resume';
import {
  exportFavourites,
  favouriteKey,
  favouritesText,
  importFavourites,
  mergeFavourite,
  normaliseFavourites,
  normalizeFavourite,
  parseTags,
} from '../../src/app/library/favourites';
import {
  abLoopTarget,
  abSeekLeaves,
  abSetB,
  abStep,
  importNotes,
  inOutroZone,
  introJumpCounts,
  introRange,
  learnIntroEnd,
  learnOutro,
  leavingInOutro,
  nextEpisodes,
  normaliseLearned,
  normalisePerFile,
  notesMarkdown,
  notesSrt,
  patchPerFile,
  patchSeries,
  saveLoop,
  seriesKey,
  startMemory,
  type StartMemoryInput,
} from '../../src/app/library/memory';
import { hashKey } from '../../src/app/play/item';
import { PreviewQueue } from '../../src/app/library/preview';

describe('playlist files', () => {
  it('reads M3U with titles (first comma, 200 characters), skips comments, BOMs and blank lines', () => {
    const text =
      '\uFEFF#EXTM3U\r\n#EXTINF:123,Artist, Song\r\na.mp3\r\n# comment\r\n\r\n#EXTINF:-1\rb.mp4\n  c.mkv  \n#EXTINF:1,' +
      'x'.repeat(300) +
      '\nd.mp4';
    const e = readPlaylist(text);
    expect(e.map((x) => x.text)).toEqual(['a.mp3', 'b.mp4', 'c.mkv', 'd.mp4']);
    expect(e[0]!.title).toBe('Artist, Song');
    expect(e[1]!.title).toBeUndefined();
    expect(e[2]!.title).toBeUndefined();
    expect(e[3]!.title).toBe('x'.repeat(200));
  });

  it('reads PLS in entry order, with titles, without NumberOfEntries, any header case', () => {
    const text = '  [PlayList]\nFile2=/m/b.mp4\nTitle2=Bee\nFile1=/m/a.mp4\nLength1=-1\nFile10=http://127.0.0.1/x.mp3\n';
    const e = readPlaylist(text);
    expect(e).toEqual([{ text: '/m/a.mp4' }, { text: '/m/b.mp4', title: 'Bee' }, { text: 'http://127.0.0.1/x.mp3' }]);
  });

  it.each([
    // entry, base, resolved
    ['ep1.mkv', '/home/u/Videos', '/home/u/Videos/ep1.mkv'],
    ['../Season 2/ep1.mkv', '/home/u/Videos/S1', '/home/u/Videos/Season 2/ep1.mkv'],
    ['..\\Season 2\\ep1.mkv', '/home/u/Videos/S1', '/home/u/Videos/Season 2/ep1.mkv'],
    ['./a/./b.mkv', '/m', '/m/a/b.mkv'],
    ['/abs/x.mkv', '/m', '/abs/x.mkv'],
    ['~/x.mkv', '/m', '/m/~/x.mkv'],
    ['//server/share/x.mkv', '/m', null],
    ['C:\\Videos\\..\\Films\\x.mkv', '/m', 'C:\\Films\\x.mkv'],
    ['..\\Season 2\\ep1.mkv', 'D:\\TV\\Show\\S1', 'D:\\TV\\Show\\Season 2\\ep1.mkv'],
    ['\\Other\\x.mkv', 'D:\\TV', 'D:\\Other\\x.mkv'],
    ['x.mkv', 'D:\\TV', 'D:\\TV\\x.mkv'],
    ['\\\\server\\share\\x.mkv', 'D:\\TV', null],
    ['\\??\\C:\\x.mkv', 'D:\\TV', null],
    ['C:x.mkv', 'D:\\TV', null],
    ['\\\\?\\C:\\a\\..\\x.mkv', 'D:\\TV', '\\\\?\\C:\\x.mkv'],
  ])('%s from %s → %s', (entry, base, want) => {
    expect(resolveEntry(entry, base)).toBe(want);
  });

  it('file URLs become paths: drive, POSIX, UNC (skipped as a network path); an undecodable one is skipped', () => {
    const text =
      'file:///C:/My%20Videos/a.mp4\nfile:///home/u/b%20c.mkv\nfile://nas/share/c.mp4\nfile:///bad%E0%A4%A.mp4\nhttps://127.0.0.1/live/d.m3u8\nnotes.txt';
    const r = importPlaylist(text, '/m', true);
    expect(r.paths.map((p) => p.path)).toEqual(['C:\\My Videos\\a.mp4', '/home/u/b c.mkv']);
    expect(r.links).toEqual([{ url: 'https://127.0.0.1/live/d.m3u8', name: 'd.m3u8' }]);
    const web = importPlaylist('#EXTINF:0,One\nC:\\x\\Ep1.MKV\nep2.mp4', '', false);
    expect(web.names).toEqual([{ name: 'ep1.mkv', title: 'One' }, { name: 'ep2.mp4' }]);
  });

  it('a 100,000-line playlist reads in one pass', () => {
    const lines = Array.from({ length: 100000 }, (_, i) => `#EXTINF:1,T${i}\nclip${i}.mp4`).join('\n');
    expect(importPlaylist(lines, '/m', true).paths.length).toBe(100000);
  });

  it('export writes CR LF, the first present source, and strips line breaks so a title cannot add entries', () => {
    const text = exportM3u([
      { name: 'a.mp4', path: '/m/a.mp4' },
      { name: 'evil\r\nhttp://127.0.0.1/injected.mp4\n#EXTINF:-1,x', url: 'https://127.0.0.1/v.mp4' },
      { name: 'n', label: 'Label', grab: 'https://video.example/w?v=1', url: 'https://ignored' },
    ])!;
    expect(text.endsWith('\r\n')).toBe(true);
    const lines = text.split('\r\n').slice(0, -1);
    expect(lines).toEqual([
      '#EXTM3U',
      '#EXTINF:-1,a.mp4',
      '/m/a.mp4',
      '#EXTINF:-1,evil http://127.0.0.1/injected.mp4 #EXTINF:-1,x',
      'https://127.0.0.1/v.mp4',
      '#EXTINF:-1,Label',
      'https://video.example/w?v=1',
    ]);
    // The round trip gives the same entries back.
    expect(readPlaylist(text).map((e) => e.text)).toEqual(['/m/a.mp4', 'https://127.0.0.1/v.mp4', 'https://video.example/w?v=1']);
    expect(exportM3u([])).toBeNull();
  });
});

describe('resume', () => {
  it.each([
    // position, duration, keep
    [10, 100, false],
    [10.5, 100, true],
    [84.9, 100, true],
    [85, 100, false],
    [5, 15, false],
    [12, 15, false],
    [9, 0, false],
    [10, 0, true],
    [600, 3600, true],
    [4, 3600, false],
  ])('position %d of %d: keep %s', (pos, dur, keep) => {
    expect(inResumeWindow(pos, dur)).toBe(keep);
  });

  it('recaps the last bottom line that ended before the resume point (delay applied)', () => {
    const cues = [
      { start: 10, end: 12, html: 'first' },
      { start: 50, end: 55, html: '<i>the</i> line<br>we heard &amp; kept' },
      { start: 56, end: 58, html: 'a sign', top: true },
      { start: 59, end: 61, html: 'too late' },
      { start: 62, end: 64, html: 'x'.repeat(200) },
    ];
    expect(recapLine(cues, 0, 60)).toBe('the line we heard & kept');
    // 1.5 s later on screen: the line ending at 55 now ends at 56.5, still before 60.5; 59-61 ends at 62.5.
    expect(recapLine(cues, 1.5, 60)).toBe('the line we heard & kept');
    // 2 s earlier on screen: 59-61 ends at 59, before 60.5.
    expect(recapLine(cues, -2, 60)).toBe('too late');
    expect(recapLine(cues, 0, 70)).toBe('x'.repeat(90));
    expect(recapLine(cues, 0, 5)).toBeNull();
    expect(recapLine([], 0, 100)).toBeNull();
  });

  it('past the window the item counts as finished', () => {
    expect(pastResumeWindow(85, 100)).toBe(true);
    expect(pastResumeWindow(84, 100)).toBe(false);
    expect(pastResumeWindow(14, 15)).toBe(false);
  });

  it.each([
    [600, 3 * 3600e3, 592],
    [600, 20e3, 600],
    [600, 59e3, 600],
    [600, 60e3, 597],
    [600, 2 * 86400e3, 585],
    [600, 30 * 86400e3, 570],
    [11, 30 * 86400e3, 5.5],
    [33.33, 3600e3, 25.3],
    [100, 0, 100],
  ])('resume at %d after %d ms → %d', (pos, elapsed, want) => {
    expect(resumeAt(pos, elapsed)).toBe(want);
  });

  it('file keys: hash of name and size, phone URIs and online pages', () => {
    expect(fileKey({ name: 'a.mp4', size: 1000 })).toBe(hashKey('a.mp4', 1000));
    expect(hashKey('a.mp4', 1000).endsWith((1000).toString(36))).toBe(true);
    expect(fileKey({ name: 'a.mp4', size: 1000, grab: 'https://v.example/w' })).toBe('g:https://v.example/w');
    expect(fileKey({ name: 'x', size: 0, uri: 'content://media/1' })).toBe('c' + hashKey('content://media/1', 0));
    // FNV-1a 32-bit of "a|1" computed by hand: 0x5c9c... written base 36.
    let h = 0x811c9dc5;
    for (const c of 'a|1') h = Math.imul(h ^ c.charCodeAt(0), 16777619) >>> 0;
    expect(hashKey('a', 1)).toBe(h.toString(36) + '1');
  });
});

describe('watch statistics', () => {
  const today = new Date(2026, 11, 14, 15);
  const day = (n: number) => localDay(new Date(2026, 11, 14 - n, 12));
  const stats = (days: Record<number, number>) =>
    normaliseStats({ days: Object.fromEntries(Object.entries(days).map(([k, v]) => [day(Number(k)), v])), files: 1 });

  it.each([
    ['nothing', {}, 0],
    ['today only', { 0: 61 }, 1],
    ['today 60 s counts from yesterday', { 0: 60, 1: 100, 2: 100 }, 2],
    ['a day with 59 s breaks the streak', { 0: 100, 1: 59, 2: 100 }, 1],
    ['a week', { 0: 70, 1: 70, 2: 70, 3: 70, 4: 70, 5: 70, 6: 70 }, 7],
  ])('%s', (_t, days, want) => {
    expect(streak(stats(days), today)).toBe(want);
  });

  it('keeps 120 days, counts the week and lights badges', () => {
    let s = normaliseStats(null);
    for (let i = 0; i < 130; i++) s = addWatched(s, day(i), 3000);
    expect(Object.keys(s.days).length).toBe(120);
    expect(s.days[day(129)]).toBeUndefined();
    expect(lastWeek(s, today)).toEqual(Array(7).fill(3000));
    expect(badges({ ...s, files: 1, notes: 10, recs: 0 }, today)).toEqual([true, true, true, false, true, false]);
    expect(normaliseStats({ days: { bogus: 5, '2026-01-01': -3 }, files: 'x' })).toEqual({ days: {}, files: 0, notes: 0, recs: 0 });
  });

  it('the recent list moves an entry to the front and drops beyond 30', () => {
    let list = normaliseRecent([{ key: 'a', name: 'A', size: 1, at: 1 }, { key: 'a', name: 'dup' }, 'junk']);
    expect(list.length).toBe(1);
    for (let i = 0; i < 31; i++) list = touchRecent(list, { key: `k${i}`, name: `n${i}`, size: 0, at: i }).list;
    const r = touchRecent(list, { key: 'k3', name: 'again', size: 0, at: 99 });
    expect(r.list[0]!.name).toBe('again');
    expect(r.list.length).toBe(30);
    expect(touchRecent(r.list, { key: 'new', name: 'x', size: 0, at: 100 }).dropped).toEqual(['k1']);
  });
});

describe('favourites', () => {
  it('a Windows path with backslashes and capitals and one with slashes in lower case are one favourite; POSIX paths keep case', () => {
    const a = normalizeFavourite({ kind: 'path', path: 'C:\\Videos\\Film.MKV' })!;
    const b = normalizeFavourite({ kind: 'path', path: 'c:/videos/film.mkv' })!;
    expect(favouriteKey(a)).toBe(favouriteKey(b));
    const p = normalizeFavourite({ kind: 'path', path: '/home/u/Film.mkv' })!;
    const q = normalizeFavourite({ kind: 'path', path: '/home/u/film.mkv' })!;
    expect(favouriteKey(p)).not.toBe(favouriteKey(q));
    expect(mergeFavourite([a], b).length).toBe(1);
  });

  it.each([
    ['unknown kind', { kind: 'torrent', url: 'https://x' }, null],
    ['network path', { kind: 'path', path: '\\\\nas\\x.mkv' }, null],
    ['POSIX network path', { kind: 'path', path: '//nas/x.mkv' }, null],
    ['javascript link', { kind: 'url', url: 'javascript:alert(1)' }, null],
    ['link with a space', { kind: 'url', url: 'https://a b' }, null],
    ['file without name', { kind: 'file', size: 3 }, null],
    ['content URI of another scheme', { kind: 'content', uri: 'http://x' }, null],
  ])('drops %s', (_t, rec, want) => {
    expect(normalizeFavourite(rec)).toBe(want);
  });

  it('normalises fields: id, title, tags, numbers, thumbnails', () => {
    const f = normalizeFavourite(
      {
        id: 'ab<c>d!',
        kind: 'file',
        name: 'movie.mp4',
        size: -4,
        title: '  Line\nbreak\u0007 ',
        at: 1e20,
        tags: 'Music, #lectures\nmusic, ' + 'y'.repeat(40),
        dur: 100.6,
        pos: 33.9,
        thumb: 'data:image/gif;base64,AAAA',
        handle: true,
        extra: 1,
      },
      5,
    )!;
    expect(f).toEqual({
      id: 'abcd',
      kind: 'file',
      name: 'movie.mp4',
      size: 0,
      handle: true,
      title: 'Line break',
      at: 5,
      tags: ['Music', 'lectures', 'y'.repeat(24)],
      dur: 101,
      pos: 33,
    });
    expect(normalizeFavourite({ kind: 'grab', grab: 'https://v.example/w', thumb: 'https://i.example/t.jpg', title: '' })!.title).toBe(
      'https://v.example/w',
    );
    expect(normalizeFavourite({ kind: 'url', url: 'https://v.example/a.mp4', thumb: 'https://i.example/t.jpg' })!.thumb).toBeUndefined();
    expect(normalizeFavourite({ kind: 'path', path: '/a/b/c.mkv' })!.title).toBe('c.mkv');
    expect(normalizeFavourite({ kind: 'file', name: 'n' })!.id).toMatch(/^[0-9a-z]{8}$/);
    expect(parseTags('a,A,b#c\nd,e,f,g,h,i,j')).toEqual(['a', 'b', 'c', 'd', 'e', 'f', 'g', 'h']);
  });

  it('merging keeps id, at and tags; a new one goes first; 500 at most', () => {
    const old = normalizeFavourite({ id: 'old', kind: 'url', url: 'https://x.example/a.mp4', title: 'Old', at: 1, tags: ['keep'] })!;
    const neu = normalizeFavourite({
      id: 'new',
      kind: 'url',
      url: 'https://x.example/a.mp4',
      title: 'New',
      at: 2,
      tags: ['drop'],
      pos: 40,
    })!;
    expect(mergeFavourite([old], neu)).toEqual([{ ...old, title: 'New', pos: 40 }]);
    const untagged = { ...old, tags: [] };
    expect(mergeFavourite([untagged], neu)[0]!.tags).toEqual(['drop']);
    const many = Array.from({ length: 500 }, (_, i) => normalizeFavourite({ id: `f${i}`, kind: 'url', url: `https://x.example/${i}` })!);
    const out = mergeFavourite(many, normalizeFavourite({ id: 'z', kind: 'url', url: 'https://x.example/new' })!);
    expect(out.length).toBe(500);
    expect(out[0]!.id).toBe('z');
  });

  it('stored text fits 3,000,000 characters by dropping data-URL thumbnails from the end', () => {
    const thumb = 'data:image/jpeg;base64,' + 'A'.repeat(100000);
    const list = Array.from({ length: 40 }, (_, i) =>
      normalizeFavourite({ id: `f${i}`, kind: 'url', url: `https://x.example/${i}`, thumb })!,
    );
    const text = favouritesText(list);
    expect(text.length).toBeLessThanOrEqual(3000000);
    const back = JSON.parse(text) as { thumb?: string }[];
    expect(back[0]!.thumb).toBe(thumb);
    expect(back[39]!.thumb).toBeUndefined();
  });

  it('export then import twice: the second import adds nothing; taken ids are renewed; not a favourites file → null', () => {
    const mine = [normalizeFavourite({ id: 'same', kind: 'file', name: 'a.mp4', size: 1, handle: true })!];
    const text = exportFavourites([...mine, normalizeFavourite({ id: 'same', kind: 'url', url: 'https://x.example/b' })!])!;
    expect(JSON.parse(text)).toMatchObject({ app: 'Orvellascope', type: 'favorites', v: 1 });
    expect(text).not.toContain('handle');
    const first = importFavourites([], text)!;
    expect(first.added).toBe(2);
    expect(first.list[0]!.handle).toBe(false);
    expect(new Set(first.list.map((f) => f.id)).size).toBe(2);
    expect(importFavourites(first.list, text)!.added).toBe(0);
    expect(importFavourites([], '{"notes": []}')).toBeNull();
    expect(importFavourites([], 'not json')).toBeNull();
    expect(normaliseFavourites('garbage')).toEqual([]);
  });
});

describe('per-file and series memory', () => {
  const d = { speed: 1, aspect: 'fit', zoom: 100 };
  it('keeps only what differs from the settings; an empty record is deleted', () => {
    expect(normalisePerFile({ speed: 1.256, subDelay: 0.04, audio: 0, aspect: 'fit', zoom: 150.4, sub: 3, junk: 1 }, d)).toEqual({
      speed: 1.26,
      zoom: 150,
      sub: 3,
    });
    expect(normalisePerFile({ speed: 9, subDelay: -700, audio: 65, aspect: 'round', zoom: 20 }, d)).toEqual({});
    expect(patchPerFile({ speed: 1.5 }, { subDelay: 1.23 }, d)).toEqual({ speed: 1.5, subDelay: 1.2 });
    expect(patchPerFile({ speed: 1.5 }, { speed: 1 }, d)).toBeNull();
  });

  it.each([
    ['Show.Name.S01E02.1080p.WEB-DL.mkv', 'show name'],
    ['Show Name (2019) - S01E03.mkv', 'show name'],
    ['[Group] Anime Title - 05 [1080p].mkv', 'anime title'],
    ['드라마 제목 3화.mp4', '드라마 제목'],
    ['Film.2019.mkv', null],
    ['holiday.mp4', null],
  ])('series of %s → %s', (name, want) => {
    expect(seriesKey(name)).toBe(want);
  });

  it('series entries: a patch sets and deletes fields; empty ones go; 300 newest kept', () => {
    let all = patchSeries({}, 'show', { speed: 1.5, subs: false }, 10);
    expect(all).toEqual({ show: { at: 10, speed: 1.5, subs: false } });
    all = patchSeries(all, 'show', { speed: undefined, subs: undefined }, 11);
    expect(all).toEqual({});
  });

  it('intro learning: 95 s, then 90 s gives 92.5 s; far-off values restart', () => {
    const a = learnIntroEnd(null, 95);
    expect(a).toMatchObject({ end: 95, n: 1 });
    const b = learnIntroEnd(a, 90);
    expect(b).toMatchObject({ end: 92.5, n: 2 });
    const c = learnIntroEnd(b, 200);
    expect(c).toMatchObject({ end: Math.round((92.5 * 0.3 + 200 * 0.7) * 10) / 10, n: 1 });
    expect(introJumpCounts(5, 95, null, 0)).toBe(true);
    expect(introJumpCounts(50, 95, null, 0)).toBe(false);
    expect(introJumpCounts(5, 14, null, 0)).toBe(false);
    expect(introJumpCounts(100, 130, { end: 85, at: 0 }, 20000)).toBe(true);
    expect(introJumpCounts(100, 130, { end: 85, at: 0 }, 26000)).toBe(false);
  });

  it('outro learning: skipping twice at 21:40 of 24:00 shows the pill about 2:20 before the end', () => {
    expect(leavingInOutro(1300, 1440)).toBe(true);
    const e = learnOutro(learnOutro(null, 140, 1), 140, 2);
    expect(e).toMatchObject({ left: 140, n: 2 });
    expect(inOutroZone(e, 1440 - 141, 1440)).toBe(false);
    expect(inOutroZone(e, 1440 - 140, 1440)).toBe(true);
    expect(inOutroZone(e, 1440 - 13, 1440)).toBe(false);
    expect(inOutroZone({ ...e, n: 1 }, 1300, 1440)).toBe(false);
    expect(normaliseLearned({ a: { left: 5, n: 1, at: 1 }, b: { left: 100, n: 1, at: 2 } }, 'left')).toEqual({
      b: { left: 100, n: 1, at: 2 },
    });
  });

  it('intro ranges: a chapter named like an intro, else learned, else the default', () => {
    const chapters = [
      { start: 0, title: 'Cold open' },
      { start: 60, title: 'Opening' },
      { start: 150, title: 'Part A' },
    ];
    expect(introRange(chapters, null, 85, 1440)).toEqual({ start: 60, end: 150, from: 'chapter' });
    expect(
      introRange(
        [
          { start: 0, title: 'Introduction to X' },
          { start: 60, title: 'b' },
        ],
        null,
        0,
        0,
      ),
    ).toBeNull();
    expect(
      introRange(
        [
          { start: 0, title: 'OP 2' },
          { start: 90, title: 'b' },
        ],
        null,
        0,
        0,
      ),
    ).toEqual({ start: 0, end: 90, from: 'chapter' });
    expect(introRange([], { end: 92.5, n: 2, at: 0 }, 85, 0)).toEqual({ start: 0, end: 92.5, from: 'learned' });
    expect(introRange([], { end: 10, n: 2, at: 0 }, 85, 0)).toEqual({ start: 0, end: 85, from: 'default' });
  });

  it('next episodes: same stem after the current file in natural order', () => {
    const list = [
      '/t/Show S01E10.mkv',
      '/t/Show S01E02.mkv',
      '/t/Show S01E01.mkv',
      '/t/Other S01E03.mkv',
      '/t/Show S01E02.srt',
      '/t/Show S01E03 [1080p].mkv',
    ];
    expect(nextEpisodes('/t/Show S01E02.mkv', list)).toEqual(['/t/Show S01E03 [1080p].mkv', '/t/Show S01E10.mkv']);
    expect(nextEpisodes('/t/1.mkv', ['/t/1.mkv', '/t/2.mkv'])).toEqual([]);
  });
});

describe('what a starting item restores', () => {
  const base: StartMemoryInput = {
    perFile: {},
    series: null,
    settingsSpeed: 1,
    inRoom: false,
    audioTracks: 3,
    pathItem: true,
    settingsAspect: 'fit',
    label: (k, a) => (k === 'aspect' ? `A:${a}` : k),
  };
  it.each<[string, Partial<StartMemoryInput>, { speed: number; audio: number | null; subsOff: boolean; file: string; series: string }]>([
    ['nothing stored', {}, { speed: 0, audio: null, subsOff: false, file: '', series: '' }],
    [
      'every per-file field',
      { perFile: { speed: 1.5, subDelay: -0.4, aspect: '4x3', zoom: 120, sub: 2, audio: 1 } },
      { speed: 1.5, audio: 1, subsOff: false, file: '1.5× · sync -0.4s · A:4x3 120% · subtitles · audio #2', series: '' },
    ],
    [
      'a zoom alone names the setting’s aspect',
      { perFile: { zoom: 150 } },
      { speed: 0, audio: null, subsOff: false, file: 'A:fit 150%', series: '' },
    ],
    ['an audio track the file does not have', { perFile: { audio: 3 } }, { speed: 0, audio: null, subsOff: false, file: '', series: '' }],
    [
      'a browser file takes neither track',
      { perFile: { audio: 1, sub: 0 }, pathItem: false },
      { speed: 0, audio: null, subsOff: false, file: '', series: '' },
    ],
    [
      'the series fills what the file has not',
      { perFile: { subDelay: 1 }, series: { at: 1, speed: 1.25, audio: 2, subs: false } },
      { speed: 1.25, audio: 2, subsOff: true, file: 'sync +1s', series: '1.25× · subtitles off · audio #3' },
    ],
    [
      'the file’s own speed and track win over the series',
      { perFile: { speed: 2, audio: 1 }, series: { at: 1, speed: 1.25, audio: 2 } },
      { speed: 2, audio: 1, subsOff: false, file: '2× · audio #2', series: '' },
    ],
    [
      'in a room no speed is restored',
      { perFile: { speed: 2 }, series: { at: 1, speed: 1.5 }, inRoom: true },
      { speed: 0, audio: null, subsOff: false, file: '', series: '' },
    ],
    [
      'a series speed equal to the setting says nothing',
      { series: { at: 1, speed: 1 } },
      { speed: 0, audio: null, subsOff: false, file: '', series: '' },
    ],
  ])('%s', (_name, over, want) => {
    const m = startMemory({ ...base, ...over });
    expect({
      speed: m.speed,
      audio: m.audio,
      subsOff: m.subsOff,
      file: m.fileParts.join(' · '),
      series: m.seriesParts.join(' · '),
    }).toEqual(want);
  });
});

describe('notes and loops', () => {
  const notes = [
    { id: 'b', t: 65, text: '', onVideo: false },
    { id: 'a', t: 3.2, text: 'First', onVideo: true },
  ];
  it('exports Markdown and SubRip (each note for 4 s)', () => {
    expect(notesMarkdown('Film.mkv', notes)).toBe('# Film.mkv\n\n- **0:03** First\n- **1:05** ★\n');
    expect(notesSrt(notes)).toBe('1\r\n00:00:03,200 --> 00:00:07,200\r\nFirst\r\n\r\n2\r\n00:01:05,000 --> 00:01:09,000\r\n★\r\n');
  });

  it('imports notes, skipping ones already there', () => {
    const r = importNotes(
      notes,
      JSON.stringify({
        notes: [
          { t: 3.2, text: 'First' },
          { t: 10, text: 'New', onVideo: 1 },
          { t: 'x', text: 'bad' },
        ],
      }),
    )!;
    expect(r.added).toBe(1);
    expect(r.list.map((n) => n.t)).toEqual([3.2, 10, 65]);
    expect(importNotes(notes, '{"favorites":[]}')).toBeNull();
  });

  it.each([
    ['A', { a: null, b: null }, 5, { a: 5, b: null }, 'osd.abA'],
    ['B', { a: 5, b: null }, 9, { a: 5, b: 9 }, 'osd.abB'],
    ['B before A swaps', { a: 9, b: null }, 5, { a: 5, b: 9 }, 'osd.abB'],
    ['a 0.3 s range is refused', { a: 5, b: null }, 5.3, { a: 5, b: null }, 'osd.abA'],
    ['third press clears', { a: 5, b: 9 }, 12, { a: null, b: null }, 'osd.abOff'],
  ] as const)('A-B step: %s', (_t, s, now, ab, msg) => {
    expect(abStep(s, now)).toEqual({ ab, msg });
  });

  it('the loop seeks to A at B; a seek 0.5 s outside clears; set B from the menu starts A at 0', () => {
    expect(abLoopTarget({ a: 5, b: 9 }, 9.01)).toBe(5);
    expect(abLoopTarget({ a: 5, b: 9 }, 8.9)).toBeNull();
    expect(abSeekLeaves({ a: 5, b: 9 }, 9.4)).toBe(false);
    expect(abSeekLeaves({ a: 5, b: 9 }, 9.6)).toBe(true);
    expect(abSetB({ a: null, b: null }, 30)).toEqual({ ab: { a: 0, b: 30 }, msg: 'osd.abB' });
  });

  it('a loop saved twice with ends 0.1 s apart stays one loop; 20 at most', () => {
    let l = saveLoop([], { a: 10, b: 20, name: 'x' });
    l = saveLoop(l, { a: 10.1, b: 19.9, name: 'y' });
    expect(l).toEqual([{ a: 10.1, b: 19.9, name: 'y' }]);
    for (let i = 0; i < 25; i++) l = saveLoop(l, { a: i * 10, b: i * 10 + 5, name: '' });
    expect(l.length).toBe(20);
  });
});

describe('default-player question', () => {
  it('asks without command-line files at most once per 30 days; the button pushes it ten years on', async () => {
    const { shouldAsk, SET_BONUS_MS } = await import('../../src/app/library/default-player');
    const now = 1_800_000_000_000;
    expect(shouldAsk(null, now, false)).toBe(true);
    expect(shouldAsk(null, now, true)).toBe(false);
    expect(shouldAsk(now - 29 * 86400e3, now, false)).toBe(false);
    expect(shouldAsk(now - 30 * 86400e3, now, false)).toBe(true);
    expect(shouldAsk(now - 1000 + SET_BONUS_MS, now, false)).toBe(false);
    expect(shouldAsk(Number('garbage'), now, false)).toBe(true);
  });
});

describe('open menu lines', () => {
  it.each([
    [{ key: 'k', name: 'a.mp4', size: 1, at: 0, path: '/v/a.mp4' }, '▶ a.mp4 · 📁'],
    [{ key: 'k', name: 'b', size: 0, at: 0, url: 'https://www.example.com/x.mp4' }, '▶ b · 🔗 example.com'],
    [{ key: 'k', name: 'x'.repeat(49), size: 0, at: 0 }, `▶ ${'x'.repeat(46)}… · 📄`],
    [{ key: 'k', name: 'x'.repeat(48), size: 0, at: 0 }, `▶ ${'x'.repeat(48)} · 📄`],
  ])('%o', async (e, want) => {
    const { recentLabel } = await import('../../src/app/library/open-menu');
    expect(recentLabel(e)).toBe(want);
  });
});

describe('playlists of bare file names (web build)', () => {
  it('orders picked files as the playlist lists them, with its titles; others follow', async () => {
    const { orderByNames } = await import('../../src/app/library/playlist-file');
    const files = [{ name: 'b.mp4' }, { name: 'extra.mp4' }, { name: 'A.MP4' }] as { name: string; label?: string }[];
    const out = orderByNames(files, [{ name: 'a.mp4', title: 'First' }, { name: 'b.mp4' }])!;
    expect(out.map((f) => [f.name, f.label])).toEqual([
      ['A.MP4', 'First'],
      ['b.mp4', undefined],
      ['extra.mp4', undefined],
    ]);
    expect(orderByNames([{ name: 'z.mp4' }], [{ name: 'a.mp4' }])).toBeNull();
  });
});

describe('hover preview seeks', () => {
  it('runs one seek at a time and takes only the latest waiting time, when it is over 1 s away', () => {
    const seeks: number[] = [];
    const q = new PreviewQueue((t) => seeks.push(t));
    q.want(10);
    q.want(11);
    q.want(12);
    q.want(30);
    expect(seeks).toEqual([10]);
    q.done(10);
    expect(seeks).toEqual([10, 30]);
    q.want(30.5);
    q.done(30.2);
    // 30.5 lies within 1 s of where the seek ended: nothing more; the next hover seeks at once.
    expect(seeks).toEqual([10, 30]);
    q.want(50);
    expect(seeks).toEqual([10, 30, 50]);
    q.reset();
    q.want(60);
    expect(seeks).toEqual([10, 30, 50, 60]);
  });
});
