// The subtitle text layer: decoding (legacy files made with iconv at test
// time), sanitising, format sniffing, the eight parsers, the active-cue index
// and SubRip writing; a property run over random input.
import { execFileSync } from 'node:child_process';
import { describe, expect, it } from 'vitest';
import fc from 'fast-check';
import {
  activeCues,
  decodeSubtitleBytes,
  detectFormat,
  parseSubtitles,
  sanitizeCueHtml,
  writeSrt,
  MAX_CUE_TIME,
  type SubtitleCue,
} from '../../src/app/subs/format';

const iconv = (text: string, to: string): Uint8Array => new Uint8Array(execFileSync('iconv', ['-f', 'UTF-8', '-t', to], { input: text }));
const utf8 = (s: string): Uint8Array => new TextEncoder().encode(s);

const KO =
  '1\n00:00:01,000 --> 00:00:02,000\n안녕하세요. 오늘은 정말 좋은 날이네요.\n\n2\n00:00:03,000 --> 00:00:04,000\n우리 같이 학교에 가요. 괜찮아요?\n';
const JA = 'こんにちは。今日はいい天気ですね。私は学校へ行きます。本当にありがとうございました。';
const ZH_CN = '你好，我们今天一起去学校吧。这个问题没有关系，我们明天再说。';
const ZH_TW = '你好，我們今天一起去學校吧。這個問題沒有關係，我們明天再說。';
const RU = 'Привет! Как дела? Сегодня мы пойдём в кино, а потом вернёмся домой и будем пить чай.';
const FR = 'Déjà vu : où est le café ? Il était une fois, à Noël, une fenêtre ouverte sur la forêt.';
const DE = 'Über die Brücke gehen wir später. Die Größe der Straße ist schön, nicht wahr?';
const PL = 'Zażółć gęślą jaźń. Pójdź, kińże tę chmurność w głąb flaszy! Świetnie, dziękuję bardzo.';

describe('decoding', () => {
  // [label, text, iconv encoding, UI language, expected encoding]
  const legacy: [string, string, string, string, string][] = [
    ['Korean CP949 under Korean', KO, 'CP949', 'ko', 'euc-kr'],
    ['Korean EUC-KR under English', KO, 'EUC-KR', 'en', 'euc-kr'],
    ['Korean CP949 under Japanese', KO, 'CP949', 'ja', 'euc-kr'],
    ['Japanese Shift_JIS', JA, 'SHIFT_JIS', 'ja', 'shift_jis'],
    ['Japanese Shift_JIS under Korean', JA, 'SHIFT_JIS', 'ko', 'shift_jis'],
    ['Chinese GB18030', ZH_CN, 'GB18030', 'zh-CN', 'gb18030'],
    ['Chinese Big5', ZH_TW, 'BIG5', 'zh-TW', 'big5'],
    ['Russian CP1251 (not KOI8-R)', RU, 'CP1251', 'ru', 'windows-1251'],
    ['Russian CP1251 under English', RU, 'CP1251', 'en', 'windows-1251'],
    ['Russian KOI8-R', RU, 'KOI8-R', 'en', 'koi8-r'],
    ['French CP1252', FR, 'CP1252', 'fr', 'windows-1252'],
    ['German ISO-8859-1', DE, 'ISO-8859-1', 'de', 'windows-1252'],
    ['Polish CP1250', PL, 'CP1250', 'ko', 'windows-1250'],
  ];
  it.each(legacy)('%s', (_label, text, enc, lang, want) => {
    const got = decodeSubtitleBytes(iconv(text, enc), 'auto', lang);
    expect(got.encoding).toBe(want);
    expect(got.text).toBe(text);
  });

  it('byte-order marks, UTF-16 without a mark, strict and lenient UTF-8', () => {
    const text = '1\n00:00:01,000 --> 00:00:02,000\nHello 안녕\n';
    const cases: [Uint8Array, string, string][] = [
      [new Uint8Array([0xef, 0xbb, 0xbf, ...utf8(text)]), 'utf-8', text],
      [new Uint8Array([0xff, 0xfe, ...iconv(text, 'UTF-16LE')]), 'utf-16le', text],
      [new Uint8Array([0xfe, 0xff, ...iconv(text, 'UTF-16BE')]), 'utf-16be', text],
      [iconv(text, 'UTF-16LE'), 'utf-16le', text],
      [iconv(text, 'UTF-16BE'), 'utf-16be', text],
      [utf8(text), 'utf-8', text],
      [new Uint8Array(0), 'utf-8', ''],
    ];
    for (const [bytes, enc, want] of cases) expect(decodeSubtitleBytes(bytes, 'auto', 'en')).toEqual({ text: want, encoding: enc });
    // One broken byte among many good characters is still UTF-8.
    const broken = new Uint8Array([...utf8('안녕하세요 여러분 반갑습니다 '), 0xff, ...utf8(' 좋은 하루')]);
    const got = decodeSubtitleBytes(broken, 'auto', 'ko');
    expect(got.encoding).toBe('utf-8');
    expect(got.text).toContain('반갑습니다 \uFFFD 좋은');
  });

  it('a forced encoding never spoils UTF-8 or marked files, and is used otherwise', () => {
    expect(decodeSubtitleBytes(utf8('안녕하세요'), 'euc-kr', 'ko')).toEqual({ text: '안녕하세요', encoding: 'utf-8' });
    expect(decodeSubtitleBytes(new Uint8Array([0xff, 0xfe, ...iconv('Hé', 'UTF-16LE')]), 'windows-1251', 'ko').text).toBe('Hé');
    expect(decodeSubtitleBytes(iconv(RU, 'CP1251'), 'koi8-r', 'ru').encoding).toBe('koi8-r');
    // A label the platform lacks falls back to detection.
    expect(decodeSubtitleBytes(iconv(RU, 'CP1251'), 'x-no-such', 'ru')).toEqual({ text: RU, encoding: 'windows-1251' });
    // Plain ASCII is valid UTF-8 without a high byte: the forced encoding applies (and reads it the same).
    expect(decodeSubtitleBytes(utf8('plain'), 'shift_jis', 'ja')).toEqual({ text: 'plain', encoding: 'shift_jis' });
  });

  it('binary noise decodes to some text and parses to no cues', () => {
    const noise = new Uint8Array(4096);
    let x = 12345;
    for (let i = 0; i < noise.length; i++) noise[i] = (x = (x * 1103515245 + 12345) >>> 0) >>> 24;
    const d = decodeSubtitleBytes(noise, 'auto', 'ko');
    expect(typeof d.text).toBe('string');
    expect(parseSubtitles(d.text, 'noise.srt', 'ko')).toEqual([]);
  });
});

describe('sanitising', () => {
  const table: [string, string][] = [
    ['<i>Hi</i> <b>there</b> <u>u</u>', '<i>Hi</i> <b>there</b> <u>u</u>'],
    ['line one<br>line two<BR/>three<br />', 'line one<br>line two<br>three'],
    ['<font color="#ff0000">red</font> <c.yellow>v</c>', 'red v'],
    ['<00:00:01.500>karaoke <1x', 'karaoke &lt;1x'],
    ['a < b and c > d & e', 'a &lt; b and c &gt; d &amp; e'],
    ['&lt;i&gt;not markup&lt;/i&gt;', '&lt;i&gt;not markup&lt;/i&gt;'],
    ['&Eacute;t&eacute; &amp; &#233;&#xE9; &nbsp;x&shy;y &bogus; &#0; &#1114112;', 'Été &amp; éé  xy &amp;bogus;'],
    ['<I>upper</I>', '<i>upper</i>'],
    ['<i class="x">styled</i>', '<i>styled</i>'],
    ['<img src=x onerror=alert(1)>after', 'after'],
    ['<script>alert(1)</script>', 'alert(1)'],
    ['<a href="javascript:alert(1)">link</a>', 'link'],
    ['<b onclick="x()">bold</b>', '<b>bold</b>'],
    ['<b unclosed and the rest', '&lt;b unclosed and the rest'],
    ['<b\n>split', '&lt;b<br>&gt;split'],
    ['&lt;img src=x onerror=alert(1)&gt;', '&lt;img src=x onerror=alert(1)&gt;'],
    ['&#60;script&#62;x&#60;/script&#62;', '&lt;script&gt;x&lt;/script&gt;'],
    ['&#1;i>marker', 'i&gt;marker'],
    ['<!-- note -->kept', 'kept'],
    ['  padded  ', 'padded'],
  ];
  it.each(table)('%j', (input, want) => expect(sanitizeCueHtml(input)).toBe(want));

  it('leaves only i, b, u and br elements in a real parse of hostile input', () => {
    const hostile = [
      '<svg onload=x>',
      '<iframe src=javascript:x>',
      '<<i>>',
      '<i<b>>',
      '</i onmouseover=x>',
      '<br onclick=x>',
      '&#x3C;b&#x3E;',
    ];
    for (const h of hostile) {
      const out = sanitizeCueHtml(h);
      const tags = out.match(/<[^>]*>/g) ?? [];
      for (const tag of tags) expect(tag).toMatch(/^<\/?(?:i|b|u)>$|^<br>$/);
    }
  });
});

describe('format sniffing', () => {
  const table: [string, string, string][] = [
    ['x.ass', 'anything', 'ass'],
    ['x.ssa', '', 'ass'],
    ['x.smi', '1\n00:00:01,000 --> 00:00:02,000\nx', 'sami'],
    ['x.txt', '\uFEFF  [Script Info]\nTitle: x', 'ass'],
    ['x.txt', '<SAMI>\n<BODY>', 'sami'],
    ['x.sub', '{1}{1}25\n{10}{20}Hello', 'microdvd'],
    ['x.txt', '  {100}{}Hello', 'microdvd'],
    ['x.dfxp', '', 'ttml'],
    ['x.xml', '<?xml version="1.0"?>\n<tt xmlns="http://www.w3.org/ns/ttml">', 'ttml'],
    ['x.xml', '<tt:tt xmlns:tt="x">', 'ttml'],
    ['x.txt', '0:00:01.000,0:00:02.000\nHello', 'sbv'],
    ['x.txt', '[ar:Artist]\n[00:12.34]Line', 'lrc'],
    ['x.lrc', 'no tags here', 'lrc'],
    ['x.txt', '00:00:01:Hello|World', 'tmplayer'],
    ['x.txt', '0:00:01=Hello', 'tmplayer'],
    ['x.sub', '1\n00:00:01,000 --> 00:00:02,000\n[00:12.34]', 'srt'],
    ['x.vtt', 'WEBVTT\n\n00:01.000 --> 00:02.000\nHi', 'srt'],
    ['x.txt', 'Just a note to myself, not a subtitle.', 'srt'],
  ];
  it.each(table)('%s %j -> %s', (name, text, want) => expect(detectFormat(text, name)).toBe(want));
});

const cue = (start: number, end: number, html: string, top?: boolean): SubtitleCue =>
  top ? { start, end, html, top } : { start, end, html };

describe('SubRip and WebVTT', () => {
  const table: [string, string, SubtitleCue[]][] = [
    ['plain with a fraction of one and two digits', '1\r\n00:01:02,5 --> 00:01:03,50\r\nHello\r\n', [cue(62.5, 63.5, 'Hello')]],
    [
      'no blank lines between cues',
      '1\n00:00:01,000 --> 00:00:02,000\nOne\n2\n00:00:03,000 --> 00:00:04,000\nTwo\n3\n00:00:05,000 --> 00:00:06,000\nThree',
      [cue(1, 2, 'One'), cue(3, 4, 'Two'), cue(5, 6, 'Three')],
    ],
    [
      'a blank line inside a cue text',
      '1\n00:00:01,000 --> 00:00:02,000\nFirst\n\nSecond\n\n2\n00:00:03,000 --> 00:00:04,000\nNext',
      [cue(1, 2, 'First<br>Second'), cue(3, 4, 'Next')],
    ],
    [
      'WebVTT with header, NOTE, STYLE, identifiers and settings',
      'WEBVTT - a film\nKind: captions\n\nNOTE this is a comment\nspanning lines\n\nSTYLE\n::cue { color: red }\n\nintro\n00:01.000 --> 00:02.500 align:start position:10%\n<v Bob>Hi <c.loud>there</c>\n\n00:03.000 --> 00:04.000\nBye',
      [cue(1, 2.5, 'Hi there'), cue(3, 4, 'Bye')],
    ],
    [
      'negative start, hours of three digits, end beyond 100 h',
      '1\n-00:00:01,000 --> 00:00:02,000\nA\n\n2\n100:00:00,000 --> 120:00:00,000\nB',
      [cue(0, 2, 'A'), cue(360000, 360005, 'B')],
    ],
    [
      'a start past 100 h and reversed times are skipped; the rest kept',
      '1\n101:00:00,000 --> 102:00:00,000\nLate\n\n2\n00:00:05,000 --> 00:00:04,000\nBack\n\n3\n00:00:06,000 --> 00:00:07,000\nOk\n\nappended',
      [cue(6, 7, 'Ok<br>appended')],
    ],
    [
      'out of order cues come out sorted',
      '2\n00:00:05,000 --> 00:00:06,000\nB\n\n1\n00:00:01,000 --> 00:00:09,000\nA',
      [cue(1, 9, 'A'), cue(5, 6, 'B')],
    ],
    ['override blocks go, other braces stay', '1\n00:00:01,000 --> 00:00:02,000\n{\\an8}Top {not a tag}', [cue(1, 2, 'Top {not a tag}')]],
    ['mixed line ends', '1\r00:00:01,000 --> 00:00:02,000\r\nA\n\r\n2\n00:00:03,000 --> 00:00:04,000\rB', [cue(1, 2, 'A'), cue(3, 4, 'B')]],
    [
      'an empty cue drops what follows it',
      '1\n00:00:01,000 --> 00:00:02,000\n\nstray\n\n2\n00:00:03,000 --> 00:00:04,000\nB',
      [cue(3, 4, 'B')],
    ],
    ['empty and junk files', '', []],
    ['text only', 'Dear diary,\n\ntoday nothing.', []],
  ];
  it.each(table)('%s', (_l, text, want) => expect(parseSubtitles(text, 'x.srt')).toEqual(want));
});

describe('ASS and SSA', () => {
  const head = (extra = '') =>
    `[Script Info]\nScriptType: v4.00+\nPlayResY: 288\n${extra}\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, Italic, Alignment\nStyle: Default,Arial,20,0,2\nStyle: Top,Arial,20,0,8\nStyle: Slanted,Arial,20,-1,2\n\n[Events]\n`;
  const fmt = 'Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n';
  const table: [string, string, SubtitleCue[]][] = [
    [
      'commas inside the text are kept',
      head() + fmt + 'Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hello, world, again',
      [cue(1, 2.5, 'Hello, world, again')],
    ],
    [
      '\\an8 and \\pos above a third are top',
      head() +
        fmt +
        'Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\an8}Up\nDialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,{\\pos(100,40)}High\nDialogue: 0,0:00:05.00,0:00:06.00,Default,,0,0,0,,{\\pos(100,200)\\an8}Pos wins',
      [cue(1, 2, 'Up', true), cue(3, 4, 'High', true), cue(5, 6, 'Pos wins')],
    ],
    [
      'style placement, a leading * and the legacy \\a tag',
      head() +
        fmt +
        'Dialogue: 0,0:00:01.00,0:00:02.00,*Top,,0,0,0,,From style\nDialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,{\\a6}Legacy top\nDialogue: 0,0:00:05.00,0:00:06.00,Top,,0,0,0,,{\\an2}Forced down',
      [cue(1, 2, 'From style', true), cue(3, 4, 'Legacy top', true), cue(5, 6, 'Forced down')],
    ],
    [
      'drawings between \\p1 and \\p0 vanish',
      head() + fmt + 'Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\p1}m 0 0 l 100 0 100 100{\\p0}Visible',
      [cue(1, 2, 'Visible')],
    ],
    [
      'italic style, bold weights, line breaks and hard spaces',
      head() + fmt + 'Dialogue: 0,0:00:01.00,0:00:02.00,Slanted,,0,0,0,,A\\Nb{\\b700}c{\\b0}\\hd{\\i0}e',
      [cue(1, 2, '<i>A<br>b<b>c</b> d</i>e')],
    ],
    [
      'empty formatting pairs are removed; markup in text is escaped',
      head() + fmt + 'Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\i1}{\\i0}x <script> & y',
      [cue(1, 2, 'x &lt;script&gt; &amp; y')],
    ],
    [
      'column order from the Format line; comments ignored',
      head() +
        'Format: Start, End, Text, Style\nDialogue: 0:00:01.00,0:00:02.00,Text first, then style,Default\nComment: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,Hidden',
      [cue(1, 2, 'Text first, then style,Default')],
    ],
    [
      'no Format line: the default columns',
      '[Events]\nDialogue: 0,0:00:01.5,0:00:02.25,Default,,0,0,0,,Defaults',
      [cue(1.5, 2.25, 'Defaults')],
    ],
    [
      'bad times skip the line',
      head() + fmt + 'Dialogue: 0,1.00,0:00:02.00,Default,,0,0,0,,Bad\nDialogue: 0,0:00:03.00,0:00:04.00,Default,,0,0,0,,Good',
      [cue(3, 4, 'Good')],
    ],
    [
      'a truncated file keeps what it has',
      head() + fmt + 'Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Whole\nDialogue: 0,0:00:03.00,0:00:0',
      [cue(1, 2, 'Whole')],
    ],
    [
      'V4 styles use the SSA numbering',
      '[Script Info]\n[V4 Styles]\nFormat: Name, Alignment\nStyle: Up,6\nStyle: Down,10\n[Events]\nFormat: Marked, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\nDialogue: Marked=0,0:00:01.00,0:00:02.00,Up,,0,0,0,,U\nDialogue: Marked=0,0:00:03.00,0:00:04.00,Down,,0,0,0,,D',
      [cue(1, 2, 'U', true), cue(3, 4, 'D')],
    ],
    [
      'PlayResY decides the top third',
      head('PlayResY: 1080') + fmt + 'Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,{\\pos(960,300)}Upper',
      [cue(1, 2, 'Upper', true)],
    ],
  ];
  it.each(table)('%s', (_l, text, want) => expect(parseSubtitles(text, 'x.ass')).toEqual(want));
});

describe('SAMI', () => {
  const smi = `<SAMI><HEAD><STYLE>.KRCC {Name:Korean; lang:ko-KR} .ENCC {Name:English}</STYLE></HEAD>
<BODY>
<SYNC Start=1000><P Class=KRCC>안녕
  하세요<br>두 번째 줄
<P Class=ENCC>Hello
<SYNC Start="3000"><P Class=KRCC>&nbsp;
<P Class=ENCC>&nbsp;
<SYNC Start=4000><P Class=KRCC><font color=red>빨강</font>
<SYNC Start=5000><p class=encc>Late English
</BODY></SAMI>`;
  const table: [string, string, SubtitleCue[]][] = [
    ['ko', smi, [cue(1, 3, '안녕 하세요<br>두 번째 줄'), cue(4, 9, '빨강')]],
    ['en', smi, [cue(1, 3, 'Hello'), cue(5, 10, 'Late English')]],
    ['fr', smi, [cue(1, 3, 'Hello'), cue(5, 10, 'Late English')]],
    ['ja', smi, [cue(1, 3, 'Hello'), cue(5, 10, 'Late English')]],
    ['zh', smi.replace(/ENCC/gi, 'XXCC'), [cue(1, 3, '안녕 하세요<br>두 번째 줄'), cue(4, 9, '빨강')]],
    ['ko', '<sami><body><sync start=500><p>Classless<sync start=1500><p>Next</body>', [cue(0.5, 1.5, 'Classless'), cue(1.5, 6.5, 'Next')]],
  ];
  it.each(table)('UI %s', (lang, text, want) => expect(parseSubtitles(text, 'x.smi', lang)).toEqual(want));
});

describe('MicroDVD, TTML, SBV, LRC, TMPlayer', () => {
  const ttml = `<?xml version="1.0" encoding="utf-8"?>
<tt xmlns="http://www.w3.org/ns/ttml" xmlns:ttp="http://www.w3.org/ns/ttml#parameter" ttp:frameRate="25" ttp:tickRate="10">
<body><div>
<p begin="00:00:01.500" end="00:00:03">First
   line<br/>second <span tts:color="red">red</span></p>
<tt:p begin="40f" dur="10t">Frames and ticks</tt:p>
<p begin="0.5h" end="1800.5s"/>
<p begin="00:00:10:05" end="12s">Clock with frames</p>
<p begin="bad" end="1s">Invalid</p>
</div></body></tt>`;
  const table: [string, string, string, SubtitleCue[]][] = [
    [
      'MicroDVD with a frame-rate line',
      'x.sub',
      '{1}{1}25\n{25}{50}One|Two\n{75}{}{y:i}Three\nnot a line',
      [cue(1, 2, 'One<br>Two'), cue(3, 6, 'Three')],
    ],
    ['MicroDVD at the default rate', 'x.sub', '{0}{23976}A', [cue(0, 1000, 'A')]],
    [
      'TTML',
      'x.ttml',
      ttml,
      [cue(1.5, 3, 'First line<br>second red'), cue(1.6, 2.6, 'Frames and ticks'), cue(10.2, 12, 'Clock with frames')],
    ],
    [
      'SBV',
      'x.sbv',
      '0:00:01.000,0:00:02.500\nHello[br]there\n\n0:00:03.000,0:00:04.000\nBye\n0:00:05.000,0:00:06.000\nNo blank',
      [cue(1, 2.5, 'Hello<br>there'), cue(3, 4, 'Bye'), cue(5, 6, 'No blank')],
    ],
    [
      'LRC with two tags on one line',
      'x.lrc',
      '[ar:Someone]\n[00:10.00][00:20.00]Chorus\n[00:15.50]Verse\n[00:30.00]',
      [cue(10, 15.5, 'Chorus'), cue(15.5, 20, 'Verse'), cue(20, 30, 'Chorus')],
    ],
    ['LRC with an offset', 'x.lrc', '[offset:+500]\n[00:10.00][00:20.00]Line', [cue(9.5, 19.5, 'Line'), cue(19.5, 29.5, 'Line')]],
    ['LRC with a negative offset', 'x.lrc', '[offset:-1000]\n[00:01.00]A', [cue(2, 12, 'A')]],
    [
      'TMPlayer',
      'x.txt',
      '00:00:01:Hello|World\n00:00:01=  Same time\n00:00:05: \n00:00:09:Later',
      [cue(1, 6, 'Hello<br>World'), cue(1, 6, 'Same time'), cue(9, 14, 'Later')],
    ],
  ];
  it.each(table)('%s', (_l, name, text, want) => {
    const got = parseSubtitles(text, name, 'en');
    expect(got.map((c) => ({ ...c, start: +c.start.toFixed(6), end: +c.end.toFixed(6) }))).toEqual(want);
  });
});

describe('active cues', () => {
  const cues = [cue(0, 100, 'long'), cue(1, 2, 'a'), cue(3, 4, 'b'), cue(3, 5, 'c'), cue(10, 11, 'd')];
  const table: [number, string[]][] = [
    [-1, []],
    [0, ['long']],
    [1.5, ['long', 'a']],
    [2, ['long']],
    [3.5, ['long', 'b', 'c']],
    [4.5, ['long', 'c']],
    [10, ['long', 'd']],
    [100, []],
  ];
  it.each(table)('at %s', (t, want) => expect(activeCues(cues, t).map((c) => c.html)).toEqual(want));

  it('answers from a list that grew', () => {
    const list = [cue(0, 1, 'x')];
    expect(activeCues(list, 0.5)).toHaveLength(1);
    list.push(cue(2, 3, 'y'));
    expect(activeCues(list, 2.5).map((c) => c.html)).toEqual(['y']);
  });
});

describe('SubRip writing', () => {
  const cues = [
    cue(0.5, 1.5, 'Early'),
    cue(1, 3, 'Crosses &amp; <i>keeps</i>'),
    cue(4, 5.0004, 'Two<br>lines &lt;x&gt; &quot;q&quot;&nbsp;!'),
    cue(6, 7, '  '),
    cue(3600 * 101, 3600 * 101 + 1, 'Far'),
  ];
  it('shifts, drops and clamps, for display and for a file', () => {
    expect(writeSrt(cues, -2)).toBe(
      '1\n00:00:00,000 --> 00:00:01,000\nCrosses & <i>keeps</i>\n\n' +
        '2\n00:00:02,000 --> 00:00:03,000\nTwo\nlines <x> "q" !\n\n' +
        '3\n100:59:58,000 --> 100:59:59,000\nFar\n',
    );
    const file = writeSrt([cue(0, 0.01, 'Short')], -0.5, true);
    expect(file).toBe('\uFEFF');
    expect(writeSrt([cue(0, 1, 'A'), cue(1, 2, 'B')], -0.98, true)).toBe(
      '\uFEFF1\r\n00:00:00,000 --> 00:00:00,050\r\nA\r\n\r\n2\r\n00:00:00,020 --> 00:00:01,020\r\nB\r\n',
    );
  });

  it('reads back what it wrote', () => {
    const list = [cue(1, 2, 'A &amp; B'), cue(3.25, 4.125, '<i>two</i><br>lines')];
    expect(parseSubtitles(writeSrt(list, 0, true), 'x.srt')).toEqual(list);
  });
});

describe('hostile and large input', () => {
  // Quadratic scans would need minutes here; linear ones finish well inside the test's time limit.
  const big = (unit: string) => unit.repeat(Math.ceil((2 * 1024 * 1024) / unit.length));
  const cases: [string, string, string][] = [
    ['SAMI of unclosed tags', 'x.smi', '<SAMI><BODY>' + big('<SYNC Start=1<P Class=KR <font ')],
    ['SAMI of many blocks', 'x.smi', '<SAMI><BODY>' + big('<SYNC Start=1000><P Class=KRCC>a<P>')],
    ['TTML of unclosed paragraphs', 'x.ttml', '<tt>' + big('<p begin="1s" end="2s">x<br ')],
    ['TTML of white space and breaks', 'x.ttml', '<tt><p begin="1s" end="2s">' + big(' \t <br/>  ') + '</p>'],
    ['SubRip of tag starts', 'x.srt', '1\n00:00:01,000 --> 00:00:02,000\n' + big('<a\n<b ')],
    ['SubRip of long blank runs in timing lines', 'x.srt', big(' '.repeat(50000) + '00:00:01,000 -->' + ' '.repeat(50000) + 'x\n')],
    ['SubRip of braces', 'x.srt', '1\n00:00:01,000 --> 00:00:02,000\n' + big('{\\{\\')],
    ['SubRip of entity starts', 'x.srt', '1\n00:00:01,000 --> 00:00:02,000\n' + big('&#&#x&abcdefghij')],
    ['ASS of open override blocks', 'x.ass', '[Events]\nDialogue: 0,0:00:01.00,0:00:02.00,D,,0,0,0,,' + big('{\\i1')],
  ];
  it.each(cases)(
    '%s finishes',
    (_l, name, text) => {
      expect(Array.isArray(parseSubtitles(text, name, 'ko'))).toBe(true);
    },
    20000,
  );

  it('a 20 MB SubRip file of 200,000 cues parses whole; starts past 100 h are dropped', () => {
    const parts: string[] = [];
    for (let i = 0; i < 200000; i++) {
      const s = i;
      const ts = (x: number) =>
        `${String(Math.floor(x / 3600)).padStart(2, '0')}:${String(Math.floor(x / 60) % 60).padStart(2, '0')}:${String(x % 60).padStart(2, '0')},000`;
      parts.push(`${i + 1}\n${ts(s)} --> ${ts(s + 1)}\nLine number ${i} with some words to make it longer, as real lines are.\n`);
    }
    parts.push('200001\n100:00:00,001 --> 100:00:02,000\nToo late\n');
    const text = parts.join('\n');
    expect(text.length).toBeGreaterThan(20_000_000);
    const cues = parseSubtitles(text, 'big.srt');
    expect(cues).toHaveLength(200000);
    expect(activeCues(cues, 150000.5).map((c) => c.html)).toEqual([
      'Line number 150000 with some words to make it longer, as real lines are.',
    ]);
  }, 60000);

  it('no input throws; cues come sorted with start < end within the limits', () => {
    const names = fc.constantFrom('a.srt', 'a.vtt', 'a.ass', 'a.smi', 'a.sub', 'a.ttml', 'a.sbv', 'a.lrc', 'a.txt');
    const piece = fc.oneof(
      fc.string(),
      fc.constantFrom(
        '\n',
        '\n\n',
        '-->',
        '00:00:01,000 --> 00:00:02,000',
        '{1}{2}',
        '<SYNC Start=5>',
        '<P Class=KRCC>',
        '<p begin="1s" end="2s">',
        '</p>',
        '[00:01.00]',
        '[Events]',
        'Dialogue: 0,0:00:01.00,0:00:02.00,D,,0,0,0,,',
        '<i>',
        '<b',
        '&#x',
        '&amp;',
        '\r',
        '99:99:99,999',
        '-1',
      ),
    );
    fc.assert(
      fc.property(fc.array(piece, { maxLength: 40 }), names, fc.constantFrom('ko', 'en', 'ja', 'zh'), (parts, name, lang) => {
        const cues = parseSubtitles(parts.join(''), name, lang);
        for (let i = 0; i < cues.length; i++) {
          const c = cues[i]!;
          expect(c.start).toBeGreaterThanOrEqual(0);
          expect(c.start).toBeLessThanOrEqual(MAX_CUE_TIME);
          expect(c.end).toBeGreaterThan(c.start);
          expect(c.end).toBeLessThanOrEqual(MAX_CUE_TIME + 5);
          expect(c.html).not.toBe('');
          expect(c.html.replace(/<\/?[ibu]>|<br>/g, '')).not.toMatch(/[<>]/);
          if (i) expect(cues[i - 1]!.start).toBeLessThanOrEqual(c.start);
        }
      }),
      { numRuns: 1500 },
    );
  });
});
