// The AI features of the real player page in chromium against the headless command host
// (build/<dir>/ovs-invoke) running the stand-in engines (the speech transcriber and the
// language-model server of tests/standins), installed beforehand in a private data folder
// and named by OVS_ENGINE_TABLES. A clip spoken by espeak-ng gets AI subtitles, which
// appear as cues; a translation through the language model replaces them; a summary renders
// as text, markup in the model's answer included.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { chmodSync, copyFileSync, existsSync, mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import {
  findInvoke,
  installBridge,
  Invoker,
  launchChromium,
  playerDist,
  playerInit,
  playerReady,
  startServer,
  tempDir,
} from './playback-support.mjs';

const env = { skip: false, work: null, srv: null, browser: null, plain: null, scripted: null, overview: null };

const SENTENCES = [
  'Welcome to this short lecture about water.',
  'Water evaporates from the warm sea.',
  'The vapour rises into the cold sky.',
  'Clouds form when the vapour cools down.',
  'Rain falls back onto the ground.',
  'Rivers carry the water to the sea.',
  'Plants drink the water through their roots.',
  'Some water sinks deep into the soil.',
  'The sun drives the whole cycle.',
  'And then it all starts again.',
];

// The language model's scripted answers for the summary (each job starts its own server,
// which answers from the top of its list): the part's bullets and its question, then the
// overview (with markup that must stay text).
const REPLIES = [
  '- Water evaporates from the sea.\n- Clouds form and rain falls.',
  'Q: What drives the water cycle?\nA) The sun\nB) The moon\nC) The wind\nD) The rivers\nANSWER: A',
].join('\n---\n');
const OVERVIEW = '<img src=x onerror="window.__pwned=1">This lecture explains how water moves between sea, sky and land.';

function makeClip(dir) {
  const args = ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y'];
  let filter = '';
  let joined = '';
  SENTENCES.forEach((s, i) => {
    const wav = join(dir, `s${i}.wav`);
    execFileSync('espeak-ng', ['-v', 'en', '-s', '150', '-w', wav, s]);
    args.push('-i', wav);
    filter += `[${i}]aresample=22050,apad=pad_dur=1.5[p${i}];`;
    joined += `[p${i}]`;
  });
  const speech = join(dir, 'speech.wav');
  execFileSync('ffmpeg', [
    ...args,
    '-filter_complex',
    `${filter}${joined}concat=n=${SENTENCES.length}:v=0:a=1,adelay=1000[o]`,
    '-map',
    '[o]',
    speech,
  ]);
  const clip = join(dir, 'Water Lecture.mp4');
  execFileSync('ffmpeg', [
    ...['-hide_banner', '-loglevel', 'error', '-nostdin', '-y'],
    ...['-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25', '-i', speech],
    ...['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'aac', '-shortest', clip],
  ]);
  return clip;
}

/** The stand-ins installed as the engines' programs and models, and the tables naming them. */
function installEngines(invoke, data) {
  const standins = join(dirname(invoke), 'tests', 'standins');
  const whisper = join(standins, 'ovs_standin_whisper_cli');
  const llama = join(standins, 'ovs_standin_llama_server');
  if (!existsSync(whisper) || !existsSync(llama)) return null;
  const tools = join(data, 'app.quintora.player', 'tools');
  const put = (from, to) => {
    mkdirSync(dirname(to), { recursive: true });
    copyFileSync(from, to);
    chmodSync(to, 0o755);
  };
  const model = (dir, name) => {
    mkdirSync(dir, { recursive: true });
    writeFileSync(join(dir, name), Buffer.alloc(1000, 7));
    writeFileSync(join(dir, name + '.ok'), 'c'.repeat(64));
    return { size: 1000, sha256: 'c'.repeat(64) };
  };
  put(whisper, join(tools, 'whisper', 'bin', 'Release', 'whisper-cli'));
  writeFileSync(join(tools, 'whisper', 'engine.tag'), 'standin');
  put(llama, join(tools, 'llm', 'bin', 'llama-server'));
  writeFileSync(join(tools, 'llm', 'engine.tag'), 'standin');
  const asrModels = ['small', 'base'].map((name) => ({
    name,
    file: `ggml-${name}.bin`,
    ...model(join(tools, 'whisper'), `ggml-${name}.bin`),
  }));
  const llmModels = ['best', 'fast'].map((name) => ({
    name,
    files: [{ name: `${name}.gguf`, ...model(join(tools, 'llm'), `${name}.gguf`) }],
  }));
  const tables = join(data, 'tables.json');
  writeFileSync(
    tables,
    JSON.stringify({ asr: { tag: 'standin', models: asrModels }, llm: { tag: 'standin', program: 'llama-server', models: llmModels } }),
  );
  return tables;
}

before(async () => {
  const invoke = findInvoke();
  if (!invoke) return (env.skip = 'no headless command host built (build/<dir>/ovs-invoke)');
  env.work = tempDir('ovs-ai-page-');
  const data = join(env.work, 'data');
  const tables = installEngines(invoke, data);
  if (!tables) return (env.skip = 'the stand-in engines are not built next to ovs-invoke');
  env.clip = makeClip(env.work);
  const replies = join(env.work, 'replies.txt');
  writeFileSync(replies, REPLIES);
  const overview = join(env.work, 'overview.txt');
  writeFileSync(overview, OVERVIEW);
  const base = { ...process.env, XDG_DATA_HOME: data, OVS_ENGINE_TABLES: tables, STANDIN_LOADING: '0' };
  // Speech and translation (the model echoes numbered lines as "T:<line>"), and a second host
  // whose model answers the summary's tasks from the script.
  env.plain = new Invoker(invoke, base);
  env.scripted = new Invoker(invoke, { ...base, STANDIN_REPLIES: replies });
  env.overview = new Invoker(invoke, { ...base, STANDIN_REPLIES: overview });
  env.srv = await startServer({ pageDir: playerDist(), mediaDir: env.work });
  env.browser = await launchChromium();
});

after(async () => {
  await env.browser?.close();
  await env.srv?.close();
  await env.plain?.close();
  await env.scripted?.close();
  await env.overview?.close();
  if (env.work) rmSync(env.work, { recursive: true, force: true });
});

async function until(page, fn, arg, timeout = 90000) {
  await page.waitForFunction(fn, arg, { timeout, polling: 100 });
}

async function menu(page, prefix) {
  await page.evaluate(() => document.getElementById('subBtn').click());
  const ok = await page.evaluate((p) => {
    const b = [...document.querySelectorAll('#subMenu button')].find((x) => x.textContent.startsWith(p));
    b?.click();
    return !!b;
  }, prefix);
  assert.ok(ok, `no menu entry ${prefix}`);
}

describe('AI features against the stand-in engines', () => {
  it('AI subtitles appear as cues, a translation replaces them, a summary renders as text', async (t) => {
    if (env.skip) return t.skip(env.skip);
    const page = await env.browser.context.newPage();
    const problems = [];
    page.on('pageerror', (e) => problems.push(e.message));
    let asks = 0;
    const host = (cmd) => (cmd !== 'llm_ask' ? env.plain : asks++ === 0 ? env.scripted : env.overview);
    const calls = await installBridge(page, (cmd, args) => host(cmd).call(cmd, args));
    await page.route('http://ovs.localhost/**', async (r) => {
      const u = new URL(r.request().url());
      const resp = await fetch(env.srv.origin + u.pathname);
      r.fulfill({ status: resp.status, headers: Object.fromEntries(resp.headers), body: Buffer.from(await resp.arrayBuffer()) });
    });
    await playerInit(page);
    await page.goto('http://ovs.localhost/app/index.html');
    await playerReady(page);
    await page.evaluate((p) => __pb.playList([__pb.path(p)]), env.clip);
    await until(page, () => document.getElementById('video').readyState >= 1);
    await page.evaluate(() => document.getElementById('video').pause());

    // Speech to subtitles: the transcriber's lines become the cues (and the script).
    await menu(page, '✨ ');
    await until(page, () => document.querySelector('#subs[data-loaded]') !== null);
    const run = calls.find((c) => c.cmd === 'asr_run');
    assert.deepEqual(run.args, { path: env.clip, model: 'small', lang: 'auto' });
    await page.evaluate(() => {
      document.getElementById('panelBtn').click();
      document.getElementById('tab-script').click();
    });
    await until(page, () => document.querySelectorAll('#scList .sc-line').length >= 8);
    const heard = await page.evaluate(() => [...document.querySelectorAll('#scList .sc-text')].map((e) => e.textContent));
    assert.ok(
      heard.every((x) => x === 'speech'),
      JSON.stringify(heard),
    );
    const first = await page.evaluate(() => Number(document.querySelector('#scList .sc-line').dataset.i));
    assert.equal(first, 0);

    // Translation through the language model replaces the lines; the original shows above.
    await menu(page, '🌐 Translate subtitles');
    try {
      await until(page, () => document.querySelector('#scList .sc-text')?.textContent === 'T:speech');
    } catch (e) {
      const toastNow = await page.evaluate(() => document.querySelector('#toast')?.textContent);
      throw new Error(`${e.message}\ncalls: ${JSON.stringify(calls.filter((c) => c.cmd.startsWith('llm')))}\ntoast: ${toastNow}`);
    }
    const tr = calls.find((c) => c.cmd === 'llm_translate');
    assert.equal(tr.args.dst, 'en');
    assert.equal(tr.args.src, 'auto');
    assert.equal(tr.args.lines.length, heard.length);
    // A click on the first line goes to just before it; a little later it shows with the original above.
    await page.evaluate(
      () =>
        new Promise((res) => {
          const v = document.getElementById('video');
          v.addEventListener('seeked', res, { once: true });
          document.querySelector('#scList .sc-line').click();
        }),
    );
    await page.evaluate(() => {
      const v = document.getElementById('video');
      v.pause();
      v.currentTime += 0.15;
    });
    await until(page, () => document.getElementById('subs').textContent.includes('T:speech'));
    const shown = await page.evaluate(() => document.getElementById('subs').innerText);
    assert.match(shown, /speech[\s\S]*T:speech/);

    // Summary and quiz: the scripted answers, shown as text.
    await menu(page, '📝 ');
    await until(page, () => !!document.querySelector('#studyBody .study-q'));
    const ask = calls.find((c) => c.cmd === 'llm_ask');
    assert.equal(ask.args.model, 'best');
    assert.match(
      ask.args.tasks[0][0],
      /^You summarise parts of a video or lecture transcript\. Write 2 to 4 short bullet points in English/,
    );
    const view = await page.evaluate(() => ({
      overview: document.querySelector('#studyBody p').textContent,
      points: [...document.querySelectorAll('.study-moments ul li')].map((e) => e.textContent),
      question: document.querySelector('.study-q p').textContent,
      options: [...document.querySelectorAll('.study-opts button')].map((e) => e.textContent),
      images: document.querySelectorAll('#dlgStudy img').length,
    }));
    assert.deepEqual(view, {
      overview: '<img src=x onerror="window.__pwned=1">This lecture explains how water moves between sea, sky and land.',
      points: ['Water evaporates from the sea.', 'Clouds form and rain falls.'],
      question: '1. What drives the water cycle?',
      options: ['A) The sun', 'B) The moon', 'C) The wind', 'D) The rivers'],
      images: 0,
    });
    // A wrong pick marks it and the right one.
    await page.evaluate(() => document.querySelectorAll('.study-opts button')[2].click());
    assert.deepEqual(await page.evaluate(() => [...document.querySelectorAll('.study-opts button')].map((b) => b.className)), [
      'right',
      '',
      'wrong',
      '',
    ]);
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
