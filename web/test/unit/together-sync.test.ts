// Watch together's pure rules: room clock, echo suppression, applying a state, media
// matching through release tags and episodes, stroke pieces, rejoin pace.
import { describe, expect, it } from 'vitest';
import {
  MAX_STROKE_POINTS,
  attendanceCsv,
  attendanceFileName,
  cleanMember,
  cleanPoll,
  cleanStroke,
  csvCell,
  hexColor,
  idBefore,
  lectureFileName,
  markAttendance,
  applyPlan,
  cleanMediaName,
  cleanState,
  clampPoint,
  isEcho,
  pieceDelays,
  rejoinDelay,
  roomClock,
  sameMedia,
  splitStroke,
} from '../../src/app/together/sync';

describe('room clock and received states', () => {
  it.each([
    ['paused stays', { playing: false, time: 10, rate: 1 }, 5000, 0, 10],
    ['playing runs on', { playing: true, time: 10, rate: 1 }, 2000, 0, 12],
    ['the age counts', { playing: true, time: 10, rate: 1, age: 500 }, 500, 0, 11],
    ['the rate counts', { playing: true, time: 10, rate: 2 }, 1000, 0, 12],
    ['the duration caps', { playing: true, time: 99, rate: 1 }, 5000, 100, 100],
  ])('%s', (_n, s, ms, d, want) => {
    expect(roomClock(s, ms, d)).toBeCloseTo(want, 6);
  });
  it.each([
    [{ playing: true, time: NaN, rate: 1 }, null],
    [{ playing: 'yes', time: 1, rate: 1 }, null],
    [null, null],
    [
      { playing: true, time: -5, rate: 99, age: -1 },
      { playing: true, time: 0, rate: 4, age: 0 },
    ],
    [
      { playing: false, time: 3, rate: Infinity, age: 1e9 },
      { playing: false, time: 3, rate: 1, age: 60000 },
    ],
  ])('a received state %j is cleaned to %j', (raw, want) => {
    expect(cleanState(raw)).toEqual(want);
  });
});

describe('echo suppression', () => {
  const applied = { state: { playing: true, time: 20, rate: 1 }, at: 1000 };
  it.each([
    ['a seek 0.5 s after applying, to nearly the same time, is not sent', { playing: true, time: 20.6, rate: 1 }, 1500, true],
    ['the same change 1.5 s later is sent', { playing: true, time: 21.5, rate: 1 }, 2500, false],
    ['a different playing flag is sent', { playing: false, time: 20.5, rate: 1 }, 1500, false],
    ['a time 0.7 s off the projection is sent', { playing: true, time: 21.2, rate: 1 }, 1500, false],
    ['a rate 0.02 off is sent', { playing: true, time: 20.5, rate: 1.02 }, 1500, false],
    ['a rate 0.01 off is not', { playing: true, time: 20.5, rate: 1.01 }, 1500, true],
  ])('%s', (_n, local, now, echo) => {
    expect(isEcho(local, applied, now)).toBe(echo);
  });
  it('nothing applied: everything is sent', () => {
    expect(isEcho({ playing: true, time: 1, rate: 1 }, null, 0)).toBe(false);
  });
});

describe('applying a room state', () => {
  it.each([
    ['a 0.7 s difference is left alone', { time: 10.7, rate: 1, paused: false }, { playing: true, time: 10, rate: 1 }, 0, {}],
    ['a 0.9 s difference seeks', { time: 10.9, rate: 1, paused: false }, { playing: true, time: 10, rate: 1 }, 0, { seek: 10 }],
    [
      'a paused guest of a playing room plays',
      { time: 10, rate: 1, paused: true },
      { playing: true, time: 10, rate: 1 },
      0,
      { play: true },
    ],
    ['a paused room pauses the guest', { time: 10, rate: 1, paused: false }, { playing: false, time: 10, rate: 1 }, 100, { pause: true }],
    [
      'a room paused within 1.2 s of the end does not',
      { time: 99, rate: 1, paused: false },
      { playing: false, time: 99, rate: 1 },
      100,
      {},
    ],
    ['the rate follows beyond 0.01', { time: 10, rate: 1, paused: false }, { playing: true, time: 10, rate: 1.5 }, 0, { rate: 1.5 }],
  ])('%s', (_n, local, room, d, want) => {
    expect(applyPlan(local, room, d)).toEqual(want);
  });
});

describe('media matching', () => {
  it.each([
    ['Show.S01E02.1080p.WEB-DL.x264.mkv', 'show s01e02'],
    ['[Group] Movie Name (2019) 2160p HDR.mp4', 'movie name'],
    ['a_b-c.BluRay.10bit.HEVC.AAC.mkv', 'a b c'],
    ['WEB.mkv', ''],
  ])('%s is cleaned to "%s"', (name, want) => {
    expect(cleanMediaName(name)).toBe(want);
  });
  it.each([
    [
      'release tags differ, durations within 2 s',
      { name: 'Show.S01E02.1080p.WEB.mkv', duration: 1400 },
      { name: 'show s01e02 720p.mp4', duration: 1401.5 },
      true,
    ],
    ['episodes differ', { name: 'Show.S01E02.1080p.mkv', duration: 1400 }, { name: 'Show.S01E03.720p.mkv', duration: 1400 }, false],
    ['only one name has an episode', { name: 'Show.S01E02.mkv', duration: 1400 }, { name: 'Show.mkv', duration: 1400 }, false],
    ['same episode, another series', { name: 'Alpha.S01E02.mkv', duration: 1400 }, { name: 'Omega.S01E02.mkv', duration: 1400 }, false],
    ['durations 3 s apart', { name: 'Movie.1080p.mkv', duration: 100 }, { name: 'Movie.720p.mkv', duration: 103 }, false],
    ['a duration unknown', { name: 'Movie.1080p.mkv' }, { name: 'Movie.720p.mkv', duration: 100 }, false],
    ['the same name, sizes unknown', { name: 'Clip.MP4' }, { name: 'clip.mp4', size: 10 }, true],
    [
      'the same name, sizes differ, durations close',
      { name: 'clip.mp4', size: 10, duration: 50 },
      { name: 'clip.mp4', size: 11, duration: 51 },
      true,
    ],
    [
      'the same name, sizes differ, durations far',
      { name: 'clip.mp4', size: 10, duration: 50 },
      { name: 'clip.mp4', size: 11, duration: 90 },
      false,
    ],
    ['cleaned names empty', { name: 'WEB.mkv', duration: 50 }, { name: 'HDTV.mp4', duration: 50 }, false],
  ])('%s', (_n, own, room, want) => {
    expect(sameMedia(own, room)).toBe(want);
  });
});

describe('strokes', () => {
  const pts = (n: number) => Array.from({ length: n }, (_, i) => i);
  it.each([
    [0, []],
    [1, [1]],
    [590, [590]],
    [591, [590, 2]],
    [1179, [590, 590]],
    [1180, [590, 590, 2]],
  ])('%i points are sent as pieces of %j points', (n, sizes) => {
    const pieces = splitStroke(pts(n));
    expect(pieces.map((p) => p.length)).toEqual(sizes);
    // Every piece starts at the previous piece's last point; together they are the stroke.
    for (let i = 1; i < pieces.length; i++) expect(pieces[i]![0]).toBe(pieces[i - 1]!.at(-1));
    expect(pieces.flatMap((p, i) => (i ? p.slice(1) : p))).toEqual(pts(n));
  });
  it('the first 30 pieces go at once, then one every 70 ms', () => {
    const d = pieceDelays(32);
    expect(d.slice(0, 30).every((x) => x === 0)).toBe(true);
    expect(d.slice(30)).toEqual([70, 140]);
  });
  it.each([
    [
      [0.5, 0.5],
      [0.5, 0.5],
    ],
    [
      [-3, 9],
      [-0.1, 1.1],
    ],
    [[NaN, 0], null],
    [['1', 0], null],
    [[1], null],
  ])('point %j becomes %j', (p, want) => {
    expect(clampPoint(p)).toEqual(want);
  });
});

describe('rejoin pace', () => {
  it.each([
    [0, 0, 0.8],
    [3, 10000, 6.4],
    [4, 10000, 8],
    [6, 60000, 8],
    [7, 60000, 20],
    [7, 599999, 20],
    [8, 600000, null],
  ])('retry %i with the link down %i ms waits %s s', (retry, down, want) => {
    const got = rejoinDelay(retry, down);
    if (want === null) expect(got).toBeNull();
    else expect(got).toBeCloseTo(want, 6);
  });
});

describe('what comes in from the relay', () => {
  it.each([
    ['#abc', '#abc'],
    ['#A0B1C2', '#A0B1C2'],
    ['red', '#ff3b6b'],
    ['#abcd', '#ff3b6b'],
    ['#12345g', '#ff3b6b'],
    ['url(javascript:x)', '#ff3b6b'],
    [42, '#ff3b6b'],
  ])('colour %j is taken as %s', (v, want) => {
    expect(hexColor(v)).toBe(want);
  });

  it('members: texts cut, colours checked, flags only when true', () => {
    expect(cleanMember({ id: 'm1', name: 'x'.repeat(40), color: 'blue', host: 'yes', call: true })).toEqual({
      id: 'm1',
      name: 'x'.repeat(24),
      color: '#ff3b6b',
      host: false,
      call: true,
      watch: false,
      show: false,
    });
    expect(cleanMember({ name: 'no id' })).toBeNull();
    expect(cleanMember({ id: 'm2', name: '   ' })!.name).toBe('Guest');
  });

  it('strokes: points clamped, bad ones dropped, at most 2,000, width bounded', () => {
    const s = cleanStroke({ pts: [[0.5, 0.5], [NaN, 1], [9, -9], 'x'], color: '#fff', w: 1e9, by: 'm1' })!;
    expect(s.pts).toEqual([
      [0.5, 0.5],
      [1.1, -0.1],
    ]);
    expect(s.w).toBe(0.05);
    expect(cleanStroke({ pts: Array.from({ length: 50000 }, () => [0, 0]) })!.pts).toHaveLength(MAX_STROKE_POINTS);
    expect(cleanStroke({ pts: [['a', 'b']] })).toBeNull();
    expect(cleanStroke({ pts: 'nope' })).toBeNull();
  });

  it('polls: 2 to 4 choices, counts whole and not negative, answer in range', () => {
    const p = cleanPoll({
      id: 'p1',
      q: 'q'.repeat(500),
      opts: ['a', 'b', 'c', 'd', 'e'],
      counts: [1.6, -3, 'x', Infinity],
      open: true,
      answer: 7,
    })!;
    expect(p.q).toHaveLength(140);
    expect(p.opts).toEqual(['a', 'b', 'c', 'd']);
    expect(p.counts).toEqual([2, 0, 0, 0]);
    expect(p.answer).toBeNull();
    expect(cleanPoll({ id: 'p1', opts: ['only'] })).toBeNull();
    expect(cleanPoll({ id: 'p2', opts: ['a', 'b'], answer: 1 })!.answer).toBe(1);
  });

  it.each([
    ['m2', 'm10', true],
    ['m10', 'm2', false],
    ['a', 'b', true],
    ['m7', 'x7', true],
    ['mx', 'm1', false],
  ])('%s offers before %s: %s', (a, b, want) => {
    expect(idBefore(a, b)).toBe(want);
  });
});

describe('attendance', () => {
  it.each([
    ['plain', 'plain'],
    ['=SUM(A1)', "'=SUM(A1)"],
    ['+1', "'+1"],
    ['-1', "'-1"],
    ['@x', "'@x"],
    ['\tx', "'\tx"],
    ['a,b', '"a,b"'],
    ['say "hi"', '"say ""hi"""'],
    ['two\nlines', '"two\nlines"'],
    ['=a,"b"', `"'=a,""b"""`],
  ])('cell %j is written %j', (v, want) => {
    expect(csvCell(v)).toBe(want);
  });

  it('counts the minutes of every stay and marks who is here', () => {
    const rows = new Map();
    const min = 60000;
    markAttendance(rows, ['Ann', 'Bob'], 0);
    markAttendance(rows, ['Ann'], 10 * min); // Bob leaves after 10 minutes
    markAttendance(rows, ['Ann', 'Bob'], 20 * min); // and comes back
    markAttendance(rows, ['Ann'], 25 * min);
    const csv = attendanceCsv(rows, 30 * min, (ms) => `t${ms / min}`);
    expect(csv.startsWith('\ufeff')).toBe(true);
    expect(csv.split('\r\n')).toEqual(['\ufeffName,First joined,Last seen,Minutes,Here now', 'Ann,t0,t30,30,O', 'Bob,t0,t25,15,', '']);
  });

  it('file names', () => {
    expect(attendanceFileName('ABC123', '2026-01-02T10:30:05.123Z')).toBe('attendance_ABC123_2026-01-02-10-30.csv');
    expect(lectureFileName('ABC123', '2026-01-02T10:30:05.123Z', 'webm')).toBe('lecture_ABC123_2026-01-02-10-30-05.webm');
  });
});
