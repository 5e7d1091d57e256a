// The subtitle text layer in Debian's chromium: legacy files (made with iconv
// here) through the browser's own decoders, and hostile cue markup drawn
// into the overlay through the browser's HTML parser.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { createServer } from 'node:http';
import { readFileSync, rmSync, mkdtempSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { launch, listenLoopback } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const env = { out: null, srv: null, browser: null, page: null, errors: [] };

before(async () => {
  const { build } = await import('vite');
  env.out = mkdtempSync(join(tmpdir(), 'ovs-subs-page-'));
  await build({
    configFile: false,
    root: join(here, 'subs-page'),
    base: '/',
    logLevel: 'error',
    build: { outDir: env.out, emptyOutDir: true, target: 'es2022', modulePreload: { polyfill: false } },
  });
  env.srv = await listenLoopback(
    createServer((req, res) => {
      const path = new URL(req.url, 'http://x').pathname;
      const f = normalize(join(env.out, path === '/' ? 'index.html' : path));
      if (!f.startsWith(env.out)) return res.writeHead(403).end();
      try {
        const body = readFileSync(f);
        const type = extname(f) === '.js' ? 'text/javascript' : 'text/html; charset=utf-8';
        // No content-security policy here: markup that got through would run.
        res.writeHead(200, { 'content-type': type }).end(body);
      } catch {
        res.writeHead(404).end();
      }
    }),
  );
  env.browser = await launch({ profilePrefix: 'ovs-subs-chromium-' });
  env.page = await env.browser.context.newPage();
  env.page.on('pageerror', (e) => env.errors.push(e.message));
  await env.page.goto(env.srv.origin + '/');
  await env.page.waitForFunction(() => !!window.__subs);
});
after(async () => {
  await env.browser?.close();
  await env.srv?.close();
  if (env.out) rmSync(env.out, { recursive: true, force: true });
});

const iconv = (text, to) => [...execFileSync('iconv', ['-f', 'UTF-8', '-t', to], { input: text })];

describe('subtitles in chromium', () => {
  const cases = [
    ['CP949', 'ko', 'euc-kr', '안녕하세요. 오늘은 정말 좋은 날이네요. 우리 같이 학교에 가요.'],
    ['SHIFT_JIS', 'ja', 'shift_jis', 'こんにちは。今日はいい天気ですね。私は学校へ行きます。'],
    ['GB18030', 'zh-CN', 'gb18030', '你好，我们今天一起去学校吧。这个问题没有关系。'],
    ['BIG5', 'zh-TW', 'big5', '你好，我們今天一起去學校吧。這個問題沒有關係。'],
    ['CP1251', 'ru', 'windows-1251', 'Привет! Как дела? Сегодня мы пойдём в кино.'],
    ['KOI8-R', 'en', 'koi8-r', 'Привет! Как дела? Сегодня мы пойдём в кино.'],
    ['CP1252', 'fr', 'windows-1252', 'Déjà vu : où est le café ? Il était une fois, à Noël.'],
    ['CP1250', 'ko', 'windows-1250', 'Zażółć gęślą jaźń. Pójdź, kińże tę chmurność w głąb flaszy!'],
  ];
  for (const [enc, lang, want, text] of cases) {
    it(`decodes ${enc} with the browser's decoders`, async () => {
      const got = await env.page.evaluate(([b, l]) => window.__subs.decode(b, l), [iconv(text, enc), lang]);
      assert.deepEqual(got, { text, encoding: want });
    });
  }

  it('draws hostile cue markup only as text and formatting', async () => {
    const hostile = [
      '<img src=x onerror="window.__pwned=1">',
      '<script>window.__pwned=2</script>',
      '<a href="javascript:window.__pwned=3">link</a>',
      '<b onmouseover="window.__pwned=4">bold</b>',
      '&lt;img src=x onerror=window.__pwned=5&gt;',
      '&#60;svg onload=window.__pwned=6&#62;',
      '<b unclosed and more',
      '<i>ok</i>',
    ];
    const srt = hostile.map((h, i) => `${i + 1}\n00:00:0${i},000 --> 00:00:0${i},900\n${h}\n`).join('\n');
    const seen = [];
    for (let i = 0; i < hostile.length; i++)
      seen.push(await env.page.evaluate(([s, t]) => window.__subs.draw(s, 'x.srt', t), [srt, i + 0.5]));
    assert.deepEqual(
      seen.map((s) => s.text),
      [
        '',
        'window.__pwned=2',
        'link',
        'bold',
        '<img src=x onerror=window.__pwned=5>',
        '<svg onload=window.__pwned=6>',
        '<b unclosed and more',
        'ok',
      ],
    );
    for (const s of seen) for (const tag of s.tags) assert.match(tag, /^(?:span1|[ibu]0|br0)$/);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal(await env.page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(env.errors, []);
  });
});
