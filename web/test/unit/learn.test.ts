import 'fake-indexeddb/auto';
import { IDBFactory } from 'fake-indexeddb';
import { describe, expect, it } from 'vitest';
import { autoChapters, chapterKeywords, chapterStarts, keywordTokens } from '../../src/app/learn/chapters';
import { dictationScore, dictationTokens } from '../../src/app/learn/dictation';
import { ScriptStore, libraryEntry, searchLibrary, type ScriptEntry } from '../../src/app/learn/library';
import {
  classifyLines,
  currentLineIndex,
  lineWords,
  overlappingLine,
  plainText,
  scriptText,
  toScriptLines,
  type ScriptLine,
} from '../../src/app/learn/script';
import { addWord, dueWords, gradeWord, parseBook, wordBookCsv, type WordEntry } from '../../src/app/learn/words';

const L = (start: number, end: number, text: string): ScriptLine => ({ start, end, text });

describe('script lines', () => {
  it('turns cue markup into plain text lines with the delay', () => {
    expect(plainText('<i>Tom&nbsp;&amp; Jerry</i><br>say &lt;hi&gt; &quot;x&quot; &#39;y&#39;')).toBe('Tom & Jerry say <hi> "x" \'y\'');
    const cues = [
      { start: 5, end: 6, html: 'b' },
      { start: 1, end: 2, html: '<b> a </b>' },
      { start: 3, end: 4, html: '<i></i>' },
    ];
    expect(toScriptLines(cues, 0.5)).toEqual([L(1.5, 2.5, 'a'), L(5.5, 6.5, 'b')]);
  });

  const a = [L(1, 2, 'one'), L(3, 4, 'two')];
  const table: [string, ScriptLine[], ScriptLine[], string][] = [
    ['delay change', a, [L(1.5, 2.5, 'one'), L(3.5, 4.5, 'two')], 'delay'],
    ['embedded subtitles still arriving', a, [...a, L(5, 6, 'three')], 'grown'],
    ['same times, another encoding', a, [L(1, 2, 'uno'), L(3.005, 4, 'dos')], 'recoded'],
    ['another file', a, [L(9, 10, 'x')], 'new'],
    ['first lines', [], a, 'new'],
    ['a prefix with other texts', a, [L(1, 2, 'one'), L(3, 4, 'TWO'), L(5, 6, 'x')], 'new'],
  ];
  it.each(table)('classifies: %s', (_n, old, next, want) => expect(classifyLines(old, next)).toBe(want));

  it('finds the line at a moment and the overlapping second line', () => {
    const lines = [L(1, 2, 'a'), L(3, 4, 'b'), L(6, 8, 'c')];
    expect([0.5, 0.96, 2.5, 5.96, 100].map((t) => currentLineIndex(lines, t))).toEqual([-1, 0, 0, 2, 2]);
    const second = [L(0, 1.1, 'x'), L(1.2, 2.2, 'y'), L(2.1, 3, 'z')];
    expect(overlappingLine(L(1, 2, 'a'), second)?.text).toBe('y');
    expect(overlappingLine(L(1, 2, 'a'), [L(1.8, 3, 'w')])).toBeNull();
  });

  it('splits words with apostrophes and hyphens, trimmed for the word book', () => {
    const parts = lineWords("'Tis well-known, 42 times!");
    expect(parts.filter((p) => p.word).map((p) => p.word)).toEqual(['Tis', 'well-known', 'times']);
    expect(parts.map((p) => p.text).join('')).toBe("'Tis well-known, 42 times!");
  });

  it('writes the script file with chapter headings and translations', () => {
    const text = scriptText(
      'Talk',
      [L(0, 2, 'Hi'), L(200, 202, 'Later')],
      [
        { start: 0, title: 'Start' },
        { start: 199.7, title: 'Next' },
      ],
      (l) => (l.text === 'Hi' ? 'Salut' : null),
    );
    expect(text).toBe('# Talk\n\n## 0:00 Start\n\n[0:00] Hi\n          Salut\n\n## 3:19 Next\n\n[3:20] Later\n');
  });
});

// A lecture: one line every 4 s (3 s long), with a 3 s pause every `every` lines.
function lecture(minutes: number, every: number, topics: string[][]): ScriptLine[] {
  const lines: ScriptLine[] = [];
  let t = 0;
  let i = 0;
  while (t < minutes * 60) {
    const chapter = Math.min(topics.length - 1, Math.floor(t / 240));
    const words = topics[chapter]!;
    lines.push(L(t, t + 3, `Now the ${words[i % words.length]} and the ${words[(i + 1) % words.length]} matter`));
    t += i % every === every - 1 ? 6 : 4;
    i++;
  }
  return lines;
}

describe('chapters', () => {
  const topics = Array.from({ length: 10 }, (_, k) => [`volcano${k}`, `magma${k}`, `crater${k}`]);
  it('cuts a 40-minute lecture with regular pauses into 150-480 s chapters with keyword titles', () => {
    const ch = autoChapters(lecture(40, 20, topics));
    expect(ch.length).toBeGreaterThan(4);
    expect(ch[0]!.start).toBe(0);
    for (let i = 1; i < ch.length; i++) {
      const len = ch[i]!.start - ch[i - 1]!.start;
      expect(len).toBeGreaterThanOrEqual(149.7);
      expect(len).toBeLessThanOrEqual(480);
    }
    for (const c of ch) expect(c.title.split(' · ').length).toBeGreaterThanOrEqual(2);
  });
  it('gives no chapters for a 4-minute clip', () => expect(autoChapters(lecture(4, 5, topics))).toEqual([]));

  it('forces a chapter at the longest pause when none is 2 s long', () => {
    // lines every 4 s with 1 s gaps, a 1.5 s gap at 200 s and 1.8 s at 300 s
    const lines: ScriptLine[] = [];
    for (let t = 0; t < 1000; t += 4) lines.push(L(t, t + (t === 196 ? 2.5 : t === 296 ? 2.2 : 3), 'x'));
    const starts = chapterStarts(lines).map((i) => lines[i]!.start);
    expect(starts.slice(0, 2)).toEqual([0, 300]);
  });

  it('stops at 40 chapters', () => {
    const lines: ScriptLine[] = [];
    for (let t = 0; t < 60000; t += 10) lines.push(L(t, t + 3, 'x'));
    expect(chapterStarts(lines).length).toBe(40);
  });

  it('takes keywords without particles, stop words, numbers and long CJK runs', () => {
    expect(keywordTokens('The Café 2024 학교에서 공부를 했다 東京大学の研究室では')).toEqual(['cafe', '학교', '공부']);
    expect(chapterKeywords(['lava', 'lava', 'rock', 'rock', 'sun'], [['lava', 'lava', 'rock', 'rock', 'sun'], ['rock']])).toEqual([
      'lava',
      'rock',
      'sun',
    ]);
  });
});

describe('word book', () => {
  const e = (w: string, at = 1): WordEntry => ({ w, ctx: 'c', name: 'v', t: 1, at });
  it('adds words newest first, keeps review state of the same word and caps the book', () => {
    let book = addWord([], e('Hello'));
    book[0] = gradeWord(book[0]!, 'good', 0);
    book = addWord(book, e('world', 2));
    book = addWord(book, e('héllo', 3));
    expect(book.map((x) => x.w)).toEqual(['héllo', 'world']);
    expect(book[0]!.reps).toBe(1);
    const big = Array.from({ length: 3000 }, (_, i) => e('w' + i));
    expect(addWord(big, e('new')).length).toBe(3000);
  });

  it('schedules reviews: Good gives 1, 3, then about 7 days; Again gives 10 minutes', () => {
    const day = 86_400_000;
    let x = gradeWord(e('a'), 'good', 0);
    expect([x.iv, x.due]).toEqual([1, day]);
    x = gradeWord(x, 'good', 0);
    expect(x.iv).toBe(3);
    x = gradeWord(x, 'good', 0);
    expect(x.iv).toBe(7);
    const again = gradeWord(x, 'again', 5);
    expect(again).toMatchObject({ due: 5 + 600_000, iv: 0, reps: 0 });
    expect(again.ease).toBeCloseTo(2.1, 9);
    const easy = gradeWord(e('b'), 'easy', 0);
    expect(easy.iv).toBe(3);
    expect(easy.ease).toBeCloseTo(2.45, 9);
    expect(gradeWord({ ...e('c'), reps: 9, iv: 300, ease: 3 }, 'easy', 0).iv).toBe(365);
    expect(dueWords([{ ...e('later'), due: 10 }, e('new'), { ...e('soon'), due: 5 }], 6).map((w) => w.w)).toEqual(['new', 'soon']);
  });

  it('exports CSV with escaping', () => {
    const csv = wordBookCsv([{ ...e('=SUM(A1)'), tr: 'say "hi"', ctx: 'line\r\none', name: '@video' }, e('-x')]);
    expect(csv).toBe('\uFEFFFront,Back,Context,Source\r\n"\'=SUM(A1)","say ""hi""","line one","\'@video"\r\n"\'-x","","c","v"\r\n');
  });

  it('reads a damaged book as empty', () => {
    expect(parseBook('{')).toEqual([]);
    expect(parseBook('[{"w":"a","ctx":"b"},{"w":1}]')).toEqual([{ w: 'a', ctx: 'b' }]);
  });
});

describe('dictation', () => {
  it('splits tokens', () => {
    expect(dictationTokens("Don’t STOP, it's 2 good!")).toEqual(['dont', 'stop', 'its', '2', 'good']);
    expect(dictationTokens('東京へ行く 학교에')).toEqual(['東', '京', 'へ', '行', 'く', '학교에']);
  });
  const table: [string, string, string, number, boolean[]][] = [
    ['exact', 'The cat sat down', 'the cat sat down', 100, [true, true, true, true]],
    ['one word missing', 'The cat sat down', 'the cat down', 75, [true, true, false, true]],
    ['extra words lower the score through the larger divisor', 'The cat sat', 'the big fat cat sat there', 67, [true, true, true]],
    ['order matters', 'a b c', 'c b a', 33, [false, false, true]],
    ['tie: advance in the reference first', 'a b', 'b a', 50, [false, true]],
    ['empty reference, empty answer', '!!', '', 100, []],
    ['empty reference, some answer', '', 'x', 0, []],
  ];
  it.each(table)('%s', (_n, ref, typed, score, hits) => expect(dictationScore(ref, typed)).toMatchObject({ score, hits }));
});

describe('script library', () => {
  const entry = (key: string, at: number, texts: string[]): ScriptEntry =>
    libraryEntry(
      key,
      key + '.mkv',
      texts.map((t, i) => L(i * 2.04, i * 2.04 + 1, t)),
      null,
      at,
    );
  it('searches all videos, best first, 20 per video', () => {
    const lib = [
      entry('old', 1, ['the quick brown fox', 'brown and quick', 'nothing']),
      entry('new', 2, ['Quick Brown fox again', 'a brown thing quick', ...Array.from({ length: 30 }, () => 'quick brown')]),
    ];
    const hits = searchLibrary(lib, '  QUICK   brown ');
    expect(hits.filter((h) => h.key === 'new').length).toBe(20);
    expect(hits[0]).toMatchObject({ key: 'new', start: 0 });
    // the old video's full-phrase line outranks the new video's line with the words apart
    expect(hits.findIndex((h) => h.key === 'old')).toBe(19);
    expect(hits[20]).toMatchObject({ key: 'new', text: 'a brown thing quick' });
    expect(hits.at(-1)).toMatchObject({ key: 'old', text: 'brown and quick' });
    expect(searchLibrary(lib, 'q')).toEqual([]);
    expect(searchLibrary([entry('k', 1, ['東京へ'])], '東').length).toBe(1);
    expect(lib[0]!.lines[1]!.start).toBe(2);
  });

  it('keeps the 400 newest scripts in IndexedDB', async () => {
    const idb = new IDBFactory();
    const store = new ScriptStore(idb);
    for (let i = 0; i < 405; i++) await store.put(entry('v' + i, i, ['line ' + i]));
    // What this store keeps in memory and what another page reads from the database agree.
    for (const all of [await store.all(), await new ScriptStore(idb).all()]) {
      expect(all.length).toBe(400);
      expect(all.some((e) => e.key === 'v4')).toBe(false);
      expect(all.some((e) => e.key === 'v5')).toBe(true);
    }
    await store.put(entry('v10', 1000, ['again']));
    for (const all of [await store.all(), await new ScriptStore(idb).all()]) {
      expect(all.length).toBe(400);
      expect(all.find((e) => e.key === 'v10')!.lines[0]!.text).toBe('again');
    }
    // Searches reuse the entries read once (and their folded lines).
    expect(await store.all()).toBe(await store.all());
    await store.clear();
    expect(await store.all()).toEqual([]);
    expect(await new ScriptStore(idb).all()).toEqual([]);
  });

  it('reads as empty without IndexedDB', async () => {
    const store = new ScriptStore(null);
    await store.put(entry('x', 1, ['a']));
    expect(await store.all()).toEqual([]);
  });
});
