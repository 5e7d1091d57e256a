// The in-page decoder on the real player page in Debian's chromium: files made
// by ffmpeg play through the engine (pictures by the browser's VideoDecoder,
// Opus sound decoded by the engine into the AudioContext), qn.engine=force
// routes a plain MP4 through it, a seek lands within a frame, and embedded
// SRT, ASS and mov_text tracks come out with the right cues.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { join } from 'node:path';
import { launchChromium, makeFixtures, playerDist, playerInit, playerReady, startServer, tempDir } from './playback-support.mjs';

let mediaDir;
let srv;
let browser;

/** ffprobe's packet times (start and end, in ms) of one stream. */
function ffprobeTimes(file, stream) {
  const r = spawnSync(
    'ffprobe',
    ['-v', 'error', '-select_streams', String(stream), '-show_entries', 'packet=pts_time,duration_time,size', '-of', 'csv=p=0', file],
    { encoding: 'utf8' },
  );
  if (r.status !== 0) throw new Error(r.stderr);
  return (
    r.stdout
      .trim()
      .split('\n')
      .map((l) => l.split(',').map(Number))
      // mov_text fills the gaps between cues with empty samples (a 2-byte length of 0).
      .filter(([, , size]) => size > 2)
      .map(([pts, dur]) => [Math.round(pts * 1000), Math.round((pts + dur) * 1000)])
  );
}

/** The (start, end) of every cue of a SubRip text, in ms. */
function srtTimes(text) {
  const ms = (h, m, s, f) => ((Number(h) * 60 + Number(m)) * 60 + Number(s)) * 1000 + Number(f);
  return [...text.matchAll(/(\d+):(\d\d):(\d\d),(\d{3}) --> (\d+):(\d\d):(\d\d),(\d{3})/g)].map((m) => [
    ms(m[1], m[2], m[3], m[4]),
    ms(m[5], m[6], m[7], m[8]),
  ]);
}

function ffmpeg(args) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stderr);
}

const SRT = '1\n00:00:01,000 --> 00:00:02,000\nFirst line\n\n2\n00:00:03,500 --> 00:00:04,250\nSecond, with a comma\n';
const ASS = [
  '[Script Info]',
  'ScriptType: v4.00+',
  'PlayResY: 480',
  '',
  '[V4+ Styles]',
  'Format: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding',
  'Style: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1',
  '',
  '[Events]',
  'Format: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text',
  'Dialogue: 0,0:00:01.00,0:00:02.50,Default,,0,0,0,,Hello, {\\i1}world{\\i0}',
  'Dialogue: 1,0:00:04.00,0:00:05.00,Default,,0,0,0,,Line one\\NLine two',
  '',
].join('\n');

const V = (secs) => ['-f', 'lavfi', '-i', `testsrc2=size=320x240:rate=25:duration=${secs}`];
const A = (secs) => ['-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${secs}`];
const H264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25'];

before(async () => {
  mediaDir = tempDir('ovs-engine-media-');
  makeFixtures(mediaDir, ['good.mp4']);
  const { writeFileSync } = await import('node:fs');
  writeFileSync(join(mediaDir, 's.srt'), SRT);
  writeFileSync(join(mediaDir, 's.ass'), ASS);
  ffmpeg([...V(6), ...A(6), ...H264, '-c:a', 'libopus', join(mediaDir, 'engine.mkv')]);
  ffmpeg([
    ...V(6),
    ...A(6),
    '-i',
    join(mediaDir, 's.srt'),
    '-i',
    join(mediaDir, 's.ass'),
    '-map',
    '0',
    '-map',
    '1',
    '-map',
    '2',
    '-map',
    '3',
    ...H264,
    '-c:a',
    'libopus',
    '-c:s:0',
    'srt',
    '-c:s:1',
    'ass',
    join(mediaDir, 'subs.mkv'),
  ]);
  ffmpeg([
    ...V(6),
    ...A(6),
    '-i',
    join(mediaDir, 's.srt'),
    '-map',
    '0',
    '-map',
    '1',
    '-map',
    '2',
    ...H264,
    '-c:a',
    'aac',
    '-c:s',
    'mov_text',
    join(mediaDir, 'subs.mp4'),
  ]);
  ffmpeg([...V(4), ...A(4), ...H264, '-c:a', 'ac3', join(mediaDir, 'ac3.mkv')]);
  // Sound with a cover picture (one PNG picture marked as attached).
  ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=200x200:duration=0.04', '-frames:v', '1', join(mediaDir, 'cover.png')]);
  ffmpeg([
    ...A(4),
    '-i',
    join(mediaDir, 'cover.png'),
    '-map',
    '0',
    '-map',
    '1',
    '-c:a',
    'libopus',
    '-c:v',
    'png',
    '-disposition:v',
    'attached_pic',
    join(mediaDir, 'cover.mp4'),
  ]);
  // Ten minutes at 10 pictures a second: far more than any queue may hold.
  ffmpeg([
    '-f',
    'lavfi',
    '-i',
    'testsrc2=size=320x240:rate=10:duration=600',
    ...A(600),
    ...H264,
    '-c:a',
    'libopus',
    '-b:a',
    '32k',
    join(mediaDir, 'long.mkv'),
  ]);
  srv = await startServer({ pageDir: playerDist(), mediaDir });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await srv?.close();
  if (mediaDir) rmSync(mediaDir, { recursive: true, force: true });
});

const media = (name) => `${srv.origin}/media/${name}`;

/** The element refuses every browser file (its source becomes a missing address). */
const elementCannot = () => {
  const d = Object.getOwnPropertyDescriptor(HTMLMediaElement.prototype, 'src');
  Object.defineProperty(HTMLMediaElement.prototype, 'src', {
    configurable: true,
    get() {
      return d.get.call(this);
    },
    set(v) {
      d.set.call(this, String(v).startsWith('blob:') ? '/refused-by-test' : v);
    },
  });
};

async function open(init = null) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  await page.route(
    (url) => url.hostname !== '127.0.0.1' && url.hostname !== 'localhost',
    (r) => r.abort('addressunreachable'),
  );
  await playerInit(page);
  if (init) await page.addInitScript(init);
  await page.goto(srv.origin + '/app/index.html');
  await playerReady(page);
  return { page, problems };
}

async function until(page, fn, arg, timeout = 30000) {
  try {
    await page.waitForFunction(fn, arg, { timeout, polling: 50 });
  } catch (e) {
    const st = await page
      .evaluate(() => ({ snap: __pb.snap(), log: __pb.log(), card: __pb.card(), q: __qn.engine.quality(), info: __qn.engine.info() }))
      .catch(() => null);
    throw new Error(`${e.message}\nstate: ${JSON.stringify(st, null, 1)}`);
  }
}

describe('playing through the engine', () => {
  it('an MKV with H.264 and Opus that the element refuses plays through the engine, with pictures and sound', async () => {
    const { page, problems } = await open(elementCannot);
    await page.evaluate(async (u) => __pb.playList([await __pb.fetchFile(u, 'engine.mkv')]), media('engine.mkv'));
    await until(page, () => __pb.snap().mode === 'wasm' && __qn.engine.session() !== null);
    const info = await page.evaluate(() => __qn.engine.info());
    assert.equal(info.vcodec, 'h264');
    assert.equal(info.acodec, 'opus');
    assert.equal(info.hw, true);
    assert.equal(info.variant, 'webcodecs');
    assert.ok(Math.abs(info.duration - 6) < 0.1, `duration ${info.duration}`);
    assert.equal(await page.evaluate(() => __pb.snap().decoderTried), true);
    // Time moves, pictures are drawn, and the tone is heard.
    await until(page, () => __pb.road.currentTime() > 1.5 && __qn.engine.quality().shown > 20);
    await until(page, () => __qn.engine.level() > 0.03);
    const v = await page.evaluate(() => {
      const el = __pb.road.element;
      return { obj: el.srcObject instanceof MediaStream, audio: el.srcObject.getAudioTracks().length, w: el.videoWidth };
    });
    assert.deepEqual(v, { obj: true, audio: 1, w: 320 });
    // The end comes once, after the last picture.
    await until(page, () => __pb.road.engineEnded() || __pb.snap().state === 'ended', null, 20000);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('qn.engine=force routes a plain MP4 (H.264 + AAC) through the engine', async () => {
    const { page } = await open(() => localStorage.setItem('qn.engine', JSON.stringify('force')));
    await page.evaluate(async (u) => __pb.playList([await __pb.fetchFile(u, 'good.mp4')]), media('good.mp4'));
    await until(page, () => __pb.snap().mode === 'wasm' && (__qn.engine.quality()?.shown ?? 0) > 5);
    const info = await page.evaluate(() => __qn.engine.info());
    assert.equal(info.vcodec, 'h264');
    assert.match(info.acodec, /^aac/);
    await page.close();
  });

  it('a seek lands within one frame of the target, also backwards', async () => {
    const { page } = await open(() => localStorage.setItem('qn.engine', JSON.stringify('force')));
    await page.evaluate(async (u) => __pb.playList([await __pb.fetchFile(u, 'engine.mkv')]), media('engine.mkv'));
    await until(page, () => __pb.snap().mode === 'wasm' && (__qn.engine.quality()?.shown ?? 0) > 3);
    for (const target of [3.52, 1.08, 4.6]) {
      const got = await page.evaluate(async (t) => {
        const s = __qn.engine.session();
        s.pause();
        await s.seek(t);
        await s.painted(5000);
        return { shown: s.lastShown, now: s.currentTime() };
      }, target);
      assert.ok(Math.abs(got.shown - target) <= 0.04 + 1e-6, `target ${target}: shown ${got.shown}`);
      assert.ok(Math.abs(got.now - target) < 0.001, `target ${target}: clock ${got.now}`);
    }
    await page.close();
  });
});

describe('what the engine cannot decode, and what it leaves out', () => {
  it('H.264 with AC-3: the pictures play through the browser decoder, the sound is marked "(×)"', async () => {
    const { page } = await open();
    await page.evaluate(async (u) => __pb.playList([await __pb.fetchFile(u, 'ac3.mkv')]), media('ac3.mkv'));
    // AC-3 is a format the element is known not to play: the engine is the first choice.
    await until(page, () => __pb.snap().mode === 'wasm' && (__qn.engine.quality()?.shown ?? 0) > 10);
    const info = await page.evaluate(() => __qn.engine.info());
    assert.equal(info.vcodec, 'h264');
    assert.equal(info.hw, true);
    assert.equal(info.acodec, 'ac3 (×)');
    await page.close();
  });

  it('a cover picture next to sound is left out: the file plays as sound only', async () => {
    const { page } = await open(() => localStorage.setItem('qn.engine', JSON.stringify('force')));
    await page.evaluate(async (u) => __pb.playList([await __pb.fetchFile(u, 'cover.mp4')]), media('cover.mp4'));
    await until(page, () => __pb.snap().mode === 'wasm' && !!__qn.engine.session());
    const info = await page.evaluate(() => __qn.engine.info());
    assert.deepEqual([info.vcodec, info.acodec, info.width, info.height], ['', 'opus', 0, 0]);
    await until(page, () => __pb.road.currentTime() > 1 && __qn.engine.level() > 0.03);
    await page.close();
  });
});

describe('bad input', () => {
  it('a text file, a megabyte of zeros and a cut MKV, all sent to the engine, end in a card or play what is there', async () => {
    const cases = await (async () => {
      const { readFileSync } = await import('node:fs');
      const mkv = readFileSync(join(mediaDir, 'engine.mkv'));
      return [
        ['text.mkv', Buffer.from('not a video\n'.repeat(100))],
        ['zeros.mkv', Buffer.alloc(1 << 20)],
        ['cut.mkv', mkv.subarray(0, Math.floor(mkv.length / 2))],
      ];
    })();
    for (const [name, bytes] of cases) {
      const { page, problems } = await open(() => localStorage.setItem('qn.engine', JSON.stringify('force')));
      await page.evaluate(([n, b]) => __pb.playList([__pb.file(n, new Uint8Array(b))]), [name, [...bytes]]);
      await until(page, () => __pb.snap().decoderTried && (!!__pb.card() || __pb.snap().state === 'ended'), null, 40000);
      if (name === 'cut.mkv') {
        // The half that is there plays through the engine, then the item ends.
        assert.equal(await page.evaluate(() => __pb.card()), null, name);
      } else {
        assert.ok(await page.evaluate(() => __pb.log().some((l) => l.startsWith('engine refused'))), name);
      }
      assert.deepEqual(problems, [], name);
      await page.close();
    }
  });
});

describe('loading', () => {
  it('an engine script that cannot be loaded falls back to the element, and the next file loads it again', async () => {
    const { page } = await open(() => localStorage.setItem('qn.engine', JSON.stringify('force')));
    const blocked = (url) => /\/engine\/libav-[^/]*\.js$/.test(url.pathname) && !url.pathname.includes('.wasm.');
    await page.route(blocked, (r) => r.fulfill({ status: 404, body: 'gone' }));
    await page.evaluate(async (u) => __pb.playList([await __pb.fetchFile(u, 'good.mp4')]), media('good.mp4'));
    await until(page, () => __pb.snap().mode === 'browser' && __pb.road.element.currentTime > 0);
    assert.ok(await page.evaluate(() => __pb.log().includes('engine refused: engine script')));
    await page.unroute(blocked);
    await page.evaluate(async (u) => __pb.playList([await __pb.fetchFile(u, 'engine.mkv')]), media('engine.mkv'));
    await until(page, () => __pb.snap().mode === 'wasm' && (__qn.engine.quality()?.shown ?? 0) > 3);
    await page.close();
  });
});

describe('bounded read-ahead', () => {
  it('a ten-minute file holds at most 24 pictures and about 8 s of sound, playing and paused', async () => {
    const { page } = await open(() => localStorage.setItem('qn.engine', JSON.stringify('force')));
    await page.evaluate(async (u) => __pb.playList([await __pb.fetchFile(u, 'long.mkv')]), media('long.mkv'));
    await until(page, () => __pb.snap().mode === 'wasm' && (__qn.engine.quality()?.shown ?? 0) > 3);
    const sample = (ms) =>
      page.evaluate(async (ms) => {
        const s = __qn.engine.session();
        const out = { pictures: 0, decoding: 0, ahead: 0, samples: 0 };
        const end = performance.now() + ms;
        while (performance.now() < end) {
          const b = s.buffered();
          out.pictures = Math.max(out.pictures, b.pictures);
          out.decoding = Math.max(out.decoding, b.decoding);
          out.ahead = Math.max(out.ahead, b.soundAhead);
          out.samples++;
          await new Promise((r) => setTimeout(r, 20));
        }
        return out;
      }, ms);
    const playing = await sample(4000);
    await page.evaluate(() => __qn.engine.session().pause());
    const paused = await sample(3000);
    for (const r of [playing, paused]) {
      assert.ok(r.samples > 20);
      assert.ok(r.pictures <= 24 && r.decoding <= 12, JSON.stringify(r));
      assert.ok(r.ahead <= 8.5, JSON.stringify(r));
    }
    // The reader stopped: the sound scheduled ahead does not grow while paused.
    const a = await page.evaluate(() => __qn.engine.session().buffered().soundAhead);
    await new Promise((r) => setTimeout(r, 1000));
    const b = await page.evaluate(() => __qn.engine.session().buffered().soundAhead);
    assert.ok(Math.abs(a - b) < 0.001, `${a} → ${b}`);
    await page.close();
  });
});

describe('embedded text subtitles', () => {
  const extract = (page, name) =>
    page.evaluate(async (u) => {
      const b = await (await fetch(u)).arrayBuffer();
      const f = new File([b], u.split('/').pop());
      return __qn.engine.extract(f, { wanted: () => true });
    }, media(name));

  it('SRT and ASS tracks of an MKV', async () => {
    const { page } = await open();
    const tracks = await extract(page, 'subs.mkv');
    assert.deepEqual(
      tracks.map((t) => [t.index, t.codec, t.ass, t.stream]),
      [
        [1, 'subrip', false, 2],
        [2, 'ass', true, 3],
      ],
    );
    // The cue times are the container's (the muxer shifted them by the Opus pre-skip), as ffprobe reads them.
    assert.deepEqual(srtTimes(tracks[0].text), ffprobeTimes(join(mediaDir, 'subs.mkv'), 2));
    assert.match(
      tracks[0].text,
      /^1\n00:00:01,0\d\d --> 00:00:02,0\d\d\nFirst line\n\n2\n00:00:03,5\d\d --> 00:00:04,2\d\d\nSecond, with a comma\n$/,
    );
    const ass = tracks[1].text;
    assert.ok(ass.startsWith('[Script Info]\nScriptType: v4.00+\nPlayResY: 480\n'), ass);
    assert.ok(ass.includes('[V4+ Styles]'));
    assert.ok(ass.includes('[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n'));
    // Times as the container holds them (shifted by the Opus pre-skip, under 10 ms).
    assert.match(ass, /\nDialogue: 0,0:00:01\.0\d,0:00:02\.5\d,Default,,0,0,0,,Hello, \{\\i1\}world\{\\i0\}\n/);
    assert.match(ass, /\nDialogue: 1,0:00:04\.0\d,0:00:05\.0\d,Default,,0,0,0,,Line one\\NLine two\n/);
    await page.close();
  });

  it('the embedded SubRip track of a browser file is read by the engine and shown over the video', async () => {
    const { page } = await open();
    await page.evaluate(async (u) => __pb.playList([await __pb.fetchFile(u, 'subs.mkv')]), media('subs.mkv'));
    await until(page, () => __pb.road.currentTime() > 0.2);
    // Reading starts 900 ms into playback; then the line at 3.5 s shows over the picture.
    let shown = '';
    for (let i = 0; i < 100 && shown !== 'Second, with a comma'; i++) {
      shown = await page.evaluate(async () => {
        const r = __pb.road;
        r.element.pause();
        await r.seek(3.7);
        await new Promise((res) => setTimeout(res, 200));
        return document.getElementById('subs').innerText.trim();
      });
    }
    assert.equal(shown, 'Second, with a comma');
    await page.close();
  });

  it('a mov_text track of an MP4', async () => {
    const { page } = await open();
    const tracks = await extract(page, 'subs.mp4');
    assert.equal(tracks.length, 1);
    assert.equal(tracks[0].codec, 'mov_text');
    assert.deepEqual(srtTimes(tracks[0].text), ffprobeTimes(join(mediaDir, 'subs.mp4'), 2));
    assert.equal(
      tracks[0].text,
      '1\n00:00:01,000 --> 00:00:02,000\nFirst line\n\n2\n00:00:03,500 --> 00:00:04,250\nSecond, with a comma\n',
    );
    await page.close();
  });
});
