// The pure steps of the player's subtitles: overlay markup, delay
// arithmetic, the pause at a line's end, the line search and save names.
import { describe, expect, it } from 'vitest';
import { parseSubtitles } from '../../src/app/subs/format';
import {
  clockText,
  freshState,
  nextDelay,
  nextSize,
  overlayMarkup,
  pauseAtLineEnd,
  reportStep,
  searchCues,
  syncSrtName,
} from '../../src/app/subs/state';
import { searchLangDefault } from '../../src/app/subs/online';

const primary = parseSubtitles(
  '1\n00:00:01,000 --> 00:00:04,000\nBottom <i>one</i>\n\n2\n00:00:02,000 --> 00:00:03,000\nBottom two\n\n3\n00:00:05,000 --> 00:00:06,000\n<img src=x onerror=alert(1)>Hi & bye',
  'a.srt',
);
const top = parseSubtitles('[Events]\nDialogue: 0,0:00:02.00,0:00:03.00,D,,0,0,0,,{\\an8}Sign', 'a.ass');
const secondary = parseSubtitles('1\n00:00:02,000 --> 00:00:04,000\n둘째 자막', 'b.srt');

describe('overlay markup', () => {
  const s = { ...freshState('x'), primary: [...primary, ...top].sort((a, b) => a.start - b.start), secondary };
  it('groups lines into top and bottom, secondary first, each in its own span', () => {
    expect(overlayMarkup(s, 2.5)).toEqual({
      bottom:
        '<span class="s2" dir="auto">둘째 자막</span><br><span dir="auto">Bottom <i>one</i></span><br><span dir="auto">Bottom two</span>',
      top: '<span dir="auto">Sign</span>',
      plain: '둘째 자막\nSign\nBottom one\nBottom two',
      active: expect.any(Array),
    });
    expect(overlayMarkup(s, 5.5).bottom).toBe('<span dir="auto">Hi &amp; bye</span>');
    expect(overlayMarkup({ ...s, shown: false }, 2.5)).toMatchObject({ bottom: '', top: '' });
  });

  it('takes the delay off the position', () => {
    expect(overlayMarkup({ ...s, delay: 2 }, 7.5).bottom).toBe('<span dir="auto">Hi &amp; bye</span>');
    expect(overlayMarkup({ ...s, delay: -4.5 }, 0.8).bottom).toBe('<span dir="auto">Hi &amp; bye</span>');
  });
});

describe('delay, size, pause and search', () => {
  it('keeps the delay at tenths', () => {
    let d = 0;
    for (let i = 0; i < 3; i++) d = nextDelay(d, -0.1);
    expect(d).toBe(-0.3);
    expect(nextDelay(0.3, 0.5)).toBe(0.8);
    expect([nextSize(250, 10), nextSize(55, -10), nextSize(100, 10)]).toEqual([250, 50, 110]);
  });

  it('pauses once after a line ends, not after a seek away', () => {
    const s = freshState('x');
    const line = primary[0]!;
    const steps: [number, boolean][] = [
      [3.9, false],
      [4.02, true],
      [4.2, false],
    ];
    for (const [t, want] of steps) expect(pauseAtLineEnd(s, t, t < 4 ? [line] : [])).toBe(want);
    pauseAtLineEnd(s, 3.5, [line]);
    expect(pauseAtLineEnd(s, 30, [])).toBe(false);
  });

  it('finds lines in both lists by start, any case', () => {
    expect(searchCues(primary, secondary, 'BOTTOM')).toEqual([
      { start: 1, text: 'Bottom one' },
      { start: 2, text: 'Bottom two' },
    ]);
    expect(searchCues(primary, secondary, '자막')).toEqual([{ start: 2, text: '둘째 자막' }]);
    expect(searchCues(primary, secondary, '  ')).toEqual([]);
    expect(searchCues(Array(300).fill(primary[0]), [], 'one')).toHaveLength(200);
  });

  it('names, times and the search language', () => {
    expect([syncSrtName('Film.mkv'), syncSrtName('.mkv'), syncSrtName('Film.part1.webm'), syncSrtName('Noext')]).toEqual([
      'Film.sync.srt',
      'subtitles.sync.srt',
      'Film.part1.sync.srt',
      'Noext.sync.srt',
    ]);
    expect([clockText(59.9), clockText(61), clockText(3725)]).toEqual(['0:59', '1:01', '1:02:05']);
    expect([
      searchLangDefault('ja', 'ko'),
      searchLangDefault('xx', 'pt'),
      searchLangDefault(null, 'zh-TW'),
      searchLangDefault(null, 'it'),
    ]).toEqual(['ja', 'pt-br', 'zh-tw', 'en']);
  });
});

describe('reports of the in-page reading', () => {
  const lines = (n: number) => primary.slice(0, n);
  // [case, state, tracks, lines per track, step]
  const table: [string, Parameters<typeof reportStep>[0], { index: number }[], Record<number, number>, ReturnType<typeof reportStep>][] = [
    [
      'nothing loaded: the first track',
      { primary: [], target: 1, embeddedChoice: null },
      [{ index: 2 }, { index: 1 }],
      { 1: 3, 2: 3 },
      { kind: 'choose', index: 1 },
    ],
    ['a secondary load is waiting', { primary: [], target: 2, embeddedChoice: null }, [{ index: 1 }], { 1: 3 }, { kind: 'keep' }],
    ['a file is shown', { primary: lines(2), target: 1, embeddedChoice: null }, [{ index: 1 }], { 1: 9 }, { kind: 'keep' }],
    [
      'an automatic track gives way to a lower one',
      { primary: lines(2), target: 1, embeddedChoice: { index: 3, auto: true } },
      [{ index: 3 }, { index: 2 }],
      { 2: 1, 3: 2 },
      { kind: 'choose', index: 2 },
    ],
    [
      'a track the user chose stays',
      { primary: lines(2), target: 1, embeddedChoice: { index: 3, auto: false } },
      [{ index: 3 }, { index: 2 }],
      { 2: 1, 3: 2 },
      { kind: 'keep' },
    ],
    [
      'the shown track grew',
      { primary: lines(2), target: 1, embeddedChoice: { index: 1, auto: true } },
      [{ index: 1 }],
      { 1: 3 },
      { kind: 'replace', index: 1 },
    ],
    ['no tracks yet', { primary: [], target: 1, embeddedChoice: null }, [], {}, { kind: 'keep' }],
  ];
  it.each(table)('%s', (_l, s, tracks, counts, want) => expect(reportStep(s, tracks, (i) => counts[i] ?? 0)).toEqual(want));
});
