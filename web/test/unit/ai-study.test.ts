import { describe, expect, it } from 'vitest';
import {
  acceptOverview,
  langPhrase,
  parseBullets,
  parseQuiz,
  partition,
  planStudy,
  quizParts,
  readStudy,
  replaceTexts,
  summaryMarkdown,
  summaryTexts,
  type LectureSummary,
} from '../../src/app/ai/study';

const lines = (n: number, text: string, step = 5) => Array.from({ length: n }, (_, i) => ({ start: i * step, text }));

describe('partition', () => {
  const table: [string, { start: number; text: string }[], number, number][] = [
    // total = 300 * 51 = 15,300 -> ceil/12 = 1,275 -> at least 2,400
    ['short latin text uses the 2,400 floor', lines(300, 'x'.repeat(50)), 2400, 7],
    // total = 4,000 * 101 = 404,000 -> /12 = 33,667 -> capped at 18,000
    ['long latin text is capped at 18,000', lines(4000, 'y'.repeat(100)), 18000, 23],
    // CJK: capped at 4,500
    ['CJK text is capped at 4,500', lines(2000, '日本語の講義です。'.repeat(10)), 4500, 41],
    // 50,000 chars total / 12 = ceil(4,167) within bounds
    ['a twelfth of the text in between', lines(1000, 'z'.repeat(49)), 4167, 13],
  ];
  it.each(table)('%s', (_n, input, size, count) => {
    const { parts, size: got } = partition(input);
    expect(got).toBe(size);
    expect(parts.length).toBe(count);
    for (const p of parts) expect(p.text.length).toBeLessThanOrEqual(size);
  });

  it('starts each part at the time of its first line and skips empty lines', () => {
    const input = [{ start: 0, text: '  ' }, ...lines(100, 'w'.repeat(99)).map((l) => ({ ...l, start: l.start + 1 }))];
    const { parts } = partition(input);
    expect(parts[0]!.start).toBe(1);
    // 24 lines of 100 characters with blanks fit 2,400 (24*99 + 23 blanks = 2,399)
    expect(parts[1]!.start).toBe(1 + 24 * 5);
  });

  it('picks five quiz parts spread evenly', () => {
    expect(quizParts(3)).toEqual([0, 1, 2]);
    expect(quizParts(5)).toEqual([0, 1, 2, 3, 4]);
    expect(quizParts(12)).toEqual([1, 3, 6, 8, 10]);
    expect(quizParts(6)).toEqual([0, 1, 3, 4, 5]);
  });
});

describe('prompts', () => {
  it('names the language and writes the prompts word for word', () => {
    expect(langPhrase('ko')).toBe('Korean');
    expect(langPhrase('zh-TW')).toBe('Traditional Chinese');
    expect(langPhrase('zh-CN')).toBe('Chinese');
    expect(langPhrase('xx')).toBe('English');
    expect(langPhrase(null)).toBe('the same language as the transcript');
    const plan = planStudy(lines(20, 'hello world'), 'German');
    expect(plan.tasks.length).toBe(2);
    expect(plan.tasks[0]).toEqual([
      'You summarise parts of a video or lecture transcript. Write 2 to 4 short bullet points in German with the key facts of this part. Reply only with the bullets, each line starting with "- ".',
      plan.parts[0]!.text + '\n\n(Write the bullet points in German.)',
      220,
    ]);
    expect(plan.tasks[1]![0]).toBe(
      'You write quiz questions about a video or lecture. Write exactly one multiple-choice question in German about the key fact of this part, with four different options and exactly one correct answer. Use exactly this format and nothing else:\nQ: <question>\nA) <option>\nB) <option>\nC) <option>\nD) <option>\nANSWER: <letter>',
    );
    expect(plan.tasks[1]![1]).toBe(plan.parts[0]!.text + '\n\n(Write the question and the options in German.)');
    expect(plan.tasks[1]![2]).toBe(260);
  });
});

describe('reply parsers', () => {
  const bullets: [string, string, string[]][] = [
    [
      'English dashes and numbers',
      '- First fact\n* **Second** fact\n2) Third\n• Fourth\n· Fifth',
      ['First fact', 'Second fact', 'Third', 'Fourth'],
    ],
    ['refusals and lead-ins dropped', "Here are the bullet points:\nI'm sorry, I can't\n- Real point\n-\n- x", ['Real point']],
    ['Korean', '- 첫 번째 사실\n- 죄송합니다\n- 두 번째', ['첫 번째 사실', '두 번째']],
    ['Japanese', '· 申し訳ありません\n- 重要な点\n1. 二つ目', ['重要な点', '二つ目']],
    ['Chinese', '- 抱歉\n- 无法总结\n- 要点一\n- 要点二', ['要点一', '要点二']],
  ];
  it.each(bullets)('bullets: %s', (_n, answer, want) => expect(parseBullets(answer)).toEqual(want));

  const quiz: [string, string, { q: string; answer: number } | null][] = [
    ['English', 'Q: What is water?\nA) H2O\nB) CO2\nC) O2\nD) NaCl\nANSWER: A', { q: 'What is water?', answer: 0 }],
    ['bold and parentheses', '**Question:** Which?\n(A) one\n(B) two\n(C) three\n(D) four\nAnswer: (c)', { q: 'Which?', answer: 2 }],
    ['Korean', '질문: 수도는?\nA. 서울\nB. 부산\nC. 대구\nD. 인천\n정답: B', { q: '수도는?', answer: 1 }],
    ['Japanese', '問題：首都は？\nA：東京\nB：大阪\nC：京都\nD：札幌\n答え：D', { q: '首都は？', answer: 3 }],
    [
      'Chinese with the answer as text',
      '问题：首都是哪里？\nA) 北京\nB) 上海\nC) 广州\nD) 深圳\n答案：上海',
      { q: '首都是哪里？', answer: 1 },
    ],
    ['a letter inside a word is not the answer', 'Q: x?\nA) a1\nB) b1\nC) c1\nD) d1\nANSWER: Option C', { q: 'x?', answer: 2 }],
    ['missing option', 'Q: x?\nA) a\nB) b\nC) c\nANSWER: A', null],
    ['options not all different', 'Q: x?\nA) a\nB) a\nC) c\nD) d\nANSWER: A', null],
    ['no answer line', 'Q: x?\nA) a\nB) b\nC) c\nD) d', null],
  ];
  it.each(quiz)('quiz: %s', (_n, answer, want) => {
    const got = parseQuiz(answer);
    if (!want) expect(got).toBeNull();
    else expect({ q: got?.q, answer: got?.answer }).toEqual(want);
  });

  it('keeps an overview unless it is a refusal or says nothing', () => {
    expect(acceptOverview('  This lecture explains the water cycle.  ')).toBe('This lecture explains the water cycle.');
    expect(acceptOverview("I'm sorry, but I cannot do that for you.")).toBe('');
    expect(acceptOverview('对不起，我不能')).toBe('');
    expect(acceptOverview(' x ')).toBe('');
  });
});

describe('summary result', () => {
  const summary: LectureSummary = {
    overview: 'About water.',
    moments: [
      { t: 0, points: ['Rain', 'Clouds'] },
      { t: 3725, points: ['Sea'] },
    ],
    quiz: [{ q: 'Wet?', opts: ['yes', 'no', 'maybe', 'never'], answer: 0, t: 0 }],
    lang: 'en',
    at: 1,
  };
  it('reads moments and questions from the batch', () => {
    const plan = planStudy(lines(20, 'hello world'), 'English');
    const got = readStudy(plan, ['- one\n- two', 'Q: q?\nA) 1\nB) 2\nC) 3\nD) 4\nANSWER: D']);
    expect(got.moments).toEqual([{ t: 0, points: ['one', 'two'] }]);
    expect(got.quiz[0]).toMatchObject({ q: 'q?', answer: 3, t: 0 });
  });
  it('replaces texts in order and keeps originals for empty translations', () => {
    const texts = summaryTexts(summary);
    expect(texts).toEqual(['About water.', 'Rain', 'Clouds', 'Sea', 'Wet?', 'yes', 'no', 'maybe', 'never']);
    const tr = replaceTexts(summary, ['Über Wasser.', 'Regen', '', 'Meer', 'Nass?', 'ja', 'nein', 'vielleicht', 'nie']);
    expect(tr.moments[0]!.points).toEqual(['Regen', 'Clouds']);
    expect(tr.quiz[0]!.opts).toEqual(['ja', 'nein', 'vielleicht', 'nie']);
  });
  it('writes Markdown', () => {
    const md = summaryMarkdown('Lecture', summary, { overview: 'Overview', moments: 'Key moments', quiz: 'Review quiz', answer: 'Answer' });
    expect(md).toBe(
      [
        '# Lecture',
        '',
        '## Overview',
        '',
        'About water.',
        '',
        '## Key moments',
        '',
        '- **0:00** Rain / Clouds',
        '- **1:02:05** Sea',
        '',
        '## Review quiz',
        '',
        '1. Wet?',
        '   A) yes',
        '   B) no',
        '   C) maybe',
        '   D) never',
        '   Answer: A',
        '',
      ].join('\n') + '\n',
    );
  });
});
