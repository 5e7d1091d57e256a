// Sound, picture and the stutter remedies in the built player page (chromium)
// with a scripted desktop bridge: a 1440-line file from the command line, the
// panel's controls on the playing item, and a "lower" remedy that restarts
// the native stream with a smaller maxH.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createReadStream, mkdirSync, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { booted, launch, serveDist } from './harness.mjs';
import { installBridge, tempDir } from './playback-support.mjs';

let dir;
let srv;
let browser;
const SHOTS = process.env.OVS_SHOTS || '';

function ffmpeg(args) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ffmpeg: ${r.stderr}`);
}

before(async () => {
  dir = tempDir('ovs-fx-app-');
  ffmpeg([
    '-f',
    'lavfi',
    '-i',
    'testsrc2=size=2560x1440:rate=25:duration=12',
    '-f',
    'lavfi',
    '-i',
    'sine=frequency=440:sample_rate=48000:duration=12',
    '-c:v',
    'libx264',
    '-preset',
    'ultrafast',
    '-g',
    '25',
    '-pix_fmt',
    'yuv420p',
    '-c:a',
    'aac',
    '-movflags',
    '+faststart',
    join(dir, 'big.mp4'),
  ]);
  ffmpeg(['-f', 'lavfi', '-i', 'aevalsrc=0.4*sin(2*PI*220*t)+0.3*sin(2*PI*1760*t):s=48000:d=12', '-c:a', 'aac', join(dir, 'song.m4a')]);
  // The native server's streams answer with CORS, so the page's sound chain may take them.
  srv = await serveDist({
    extra(req, res) {
      if (!req.url.startsWith('/stream/')) return false;
      const f = join(dir, req.url.endsWith('.m4a') ? 'song.m4a' : 'big.mp4');
      const size = statSync(f).size;
      const m = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
      const a = m ? Number(m[1]) : 0;
      const b = m && m[2] ? Number(m[2]) : size - 1;
      res.writeHead(m ? 206 : 200, {
        'content-type': 'video/mp4',
        'accept-ranges': 'bytes',
        'access-control-allow-origin': '*',
        'content-length': b - a + 1,
        ...(m ? { 'content-range': `bytes ${a}-${b}/${size}` } : {}),
      });
      createReadStream(f, { start: a, end: b }).pipe(res);
      return true;
    },
  });
  browser = await launch({
    profilePrefix: 'ovs-fx-app-',
    args: ['--mute-audio', '--enable-unsafe-swiftshader', '--use-angle=swiftshader', '--window-size=1280,800'],
  });
});

after(async () => {
  await browser?.close();
  await srv?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

/** The player with a scripted native side: the file plays from the test server; every call is recorded. */
async function player(storage = {}, { file = 'big.mp4', probe = null } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 760 });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  let streams = 0;
  const calls = await installBridge(page, (cmd, args) => {
    switch (cmd) {
      case 'launch_files':
        return [`/videos/${file}`];
      case 'probe':
        return (
          probe ?? {
            container: 'mp4',
            vcodec: 'h264',
            acodec: 'aac',
            width: 2560,
            height: 1440,
            duration: 12,
            audio: [{}],
            subs: [],
            needs: 'direct',
            size: 1,
          }
        );
      case 'media_url':
        return `${srv.origin}/stream/${++streams}/${file}`;
      case 'set_max_width':
        return { h264: 'libx264', av1: null, max_width: args.width ?? 3840 };
      default:
        return null;
    }
  });
  await page.addInitScript((s) => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    localStorage.clear();
    for (const [k, v] of Object.entries(s)) localStorage.setItem(k, JSON.stringify(v));
  }, storage);
  await page.goto(`${srv.origin}/app/`);
  await booted(page);
  await page.waitForFunction(
    () => {
      const v = document.getElementById('video');
      return v && v.readyState >= 2 && !v.paused;
    },
    null,
    { timeout: 30000 },
  );
  await page.evaluate(() => document.querySelector('#tip button')?.click());
  return { page, calls, problems };
}

const state = (page) => page.evaluate(() => window.__qn.fx.fxState());

describe('the player page', () => {
  it('the panel changes the playing item: picture filter, rotation, aspect, night mode through the chain', async () => {
    const { page, problems } = await player();
    // The ambient light shows the picture behind the stage.
    await page.waitForFunction(() => {
      const c = document.querySelector('.fx-ambient');
      if (!c || c.hidden) return false;
      const d = c.getContext('2d').getImageData(0, 0, 32, 18).data;
      return d.some((x, i) => i % 4 !== 3 && x > 40);
    });
    await page.click('#fxBtn');
    await page.waitForSelector('#dlgFx[open]');
    // Sound: night mode and an equaliser preset build the chain on the element.
    await page.click('#dlgFx [data-key="night"]');
    await page.click('#dlgFx [data-value="rock"]');
    let st = await state(page);
    assert.equal(st.chain, true);
    assert.equal(st.attached, true);
    const settings = await page.evaluate(() => JSON.parse(localStorage.getItem('qn.settings')));
    assert.equal(settings.night, true);
    assert.equal(settings.eqPreset, 'rock');
    assert.deepEqual(settings.eq, [4, 3, 2, 0, -1, -1, 1, 3, 4, 4]);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, 'fx-sound-chromium.png') });
    // Picture: a preset and brightness reach the video's filter.
    await page.click('#dlgFx [data-tab="picture"]');
    await page.click('#dlgFx [data-value="sepia"]');
    await page.$eval('#dlgFx input[data-key="brightness"]', (el) => {
      el.value = '130';
      el.dispatchEvent(new Event('input', { bubbles: true }));
    });
    st = await state(page);
    assert.equal(st.filter, 'brightness(130%) contrast(100%) saturate(100%) sepia(75%)');
    // Rotate a quarter turn: the picture shrinks to fit; the aspect 4:3 gives a fixed box.
    await page.click('#dlgFx [data-i18n="fx.rotate"]');
    await page.click('#dlgFx [data-value="4x3"]');
    st = await state(page);
    assert.match(st.transform, /^rotate\(90deg\) scale\(0\.\d+, 0\.\d+\)$/);
    assert.equal(st.objectFit, 'fill');
    const stage = await page.$eval('#stage', (s) => [s.clientWidth, s.clientHeight]);
    const w = Math.min(stage[0], Math.round((stage[1] * 4) / 3));
    assert.equal(st.width, `${w}px`);
    assert.deepEqual(st.overrides, { rotate: 90, aspect: '4x3' });
    if (SHOTS) await page.screenshot({ path: join(SHOTS, 'fx-picture-chromium.png') });
    // Reset picture: settings back, the item's rotation cleared.
    await page.click('#dlgFx .fx-reset');
    st = await state(page);
    assert.equal(st.filter, '');
    assert.deepEqual(st.overrides, { aspect: '4x3' });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('a link whose sound may not be processed: the element is replaced by a clone, the chain torn down, the sound plays plain', async () => {
    const { page, problems } = await player();
    await page.evaluate(() => {
      window.__qn.fx.toggleNight(true);
      const v = document.getElementById('video');
      v.volume = 0.4;
      v.__old = true;
    });
    assert.equal((await state(page)).attached, true);
    // Another origin (localhost instead of 127.0.0.1), played without CORS.
    const link = srv.origin.replace('127.0.0.1', 'localhost') + '/stream/9/big.mp4';
    await page.evaluate((url) => window.__qn.fx.road().playItem({ id: 'lnk', kind: 'url', name: 'big.mp4', size: 0, url }), link);
    await page.waitForFunction(
      () => {
        const v = document.getElementById('video');
        return !v.__old && v.readyState >= 2;
      },
      null,
      { timeout: 30000 },
    );
    const after = await page.evaluate(() => {
      const v = document.getElementById('video');
      return {
        volume: v.volume,
        cross: v.getAttribute('crossorigin'),
        count: document.querySelectorAll('video').length,
        osd: document.getElementById('osd').textContent,
      };
    });
    assert.equal(after.count, 1);
    assert.equal(after.volume, 0.4);
    assert.equal(after.cross, null);
    assert.equal(after.osd, 'Sound effects aren’t available for this link (the site doesn’t allow it).');
    const st = await state(page);
    assert.equal(st.chain, false);
    assert.equal(st.context, null);
    // The picture settings follow the new element.
    await page.evaluate(() => window.__qn.fx.setPicture({ contrast: 150 }));
    assert.match((await state(page)).filter, /contrast\(150%\)/);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('music: the chain is built for the visualiser, whose bars follow the sound', async () => {
    const { page, problems } = await player(
      {},
      { file: 'song.m4a', probe: { container: 'mp4', acodec: 'aac', duration: 12, audio: [{}], subs: [], needs: 'direct', size: 1 } },
    );
    assert.equal((await state(page)).chain, true);
    await page.waitForFunction(() => {
      const c = document.querySelector('.fx-visualiser');
      if (!c || c.hidden || !c.width) return false;
      const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
      let lit = 0;
      for (let i = 3; i < d.length; i += 4) if (d[i] > 0) lit++;
      return lit > c.width * 4;
    });
    if (SHOTS) await page.screenshot({ path: join(SHOTS, 'fx-visualiser-chromium.png') });
    // Ambient light has nothing to show for music.
    assert.equal(await page.$eval('.fx-ambient', (c) => c.hidden), true);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('the stutter bar asks; "Play lower" with "Automatically" restarts at the lower class and remembers', async () => {
    const { page, calls } = await player();
    await page.waitForFunction(
      () => {
        const v = document.getElementById('video');
        return v.buffered.length && v.buffered.end(0) - v.currentTime > 1.5;
      },
      null,
      { timeout: 30000 },
    );
    await page.waitForFunction(
      () => {
        document.getElementById('video').dispatchEvent(new Event('waiting'));
        return !!document.getElementById('stutterBar');
      },
      null,
      { timeout: 30000, polling: 700 },
    );
    assert.equal(await page.$eval('#stutterBar p', (p) => p.textContent), 'Stutter detected. Play at FHD instead?');
    const buttons = await page.$$eval('#stutterBar button', (b) => b.map((x) => x.textContent));
    assert.deepEqual(buttons, ['Play lower', 'Keep quality (more read-ahead)', 'Leave it']);
    if (SHOTS) await page.screenshot({ path: join(SHOTS, 'stutter-bar-chromium.png') });
    await page.check('#stutterBar input[type=checkbox]');
    await page.click('#stutterBar button.primary');
    await page.waitForFunction(() => !document.getElementById('stutterBar'));
    await page.waitForFunction(() => document.getElementById('toast').textContent.includes('Playing at FHD'));
    const last = calls.filter((c) => c.cmd === 'media_url').at(-1);
    assert.equal(last.args.maxH, 1080);
    assert.equal(last.args.mode, 'transcode');
    const settings = await page.evaluate(() => JSON.parse(localStorage.getItem('qn.settings')));
    assert.equal(settings.maxRes, '1080');
    assert.equal((await page.evaluate(() => JSON.parse(localStorage.getItem('qn.stutter.pref')))).choice, 'lower');
    await page.close();
  });

  it('a forced "lower" remedy restarts the native stream with the smaller maxH, at the current time, keeping speed', async () => {
    const { page, calls, problems } = await player();
    const first = calls.filter((c) => c.cmd === 'media_url');
    assert.equal(first.length, 1);
    assert.equal(first[0].args.maxH, null);
    // The speed as the user sets it (the ">" key): the player's speed, which every new source takes up again
    // once its metadata is in. A rate set on the element alone was put back to 1 by then.
    await page.evaluate(() => {
      window.__ctl.runAction('fasterBig');
      document.getElementById('video').currentTime = 4;
    });
    await page.waitForFunction(() => document.getElementById('video').currentTime >= 4);
    assert.equal(await page.evaluate(() => document.getElementById('video').playbackRate), 1.25);
    await page.evaluate(() => window.__qn.fx.stutter.lowerTo(1080, true));
    const again = calls.filter((c) => c.cmd === 'media_url');
    assert.equal(again.length, 2);
    assert.equal(again[1].args.maxH, 1080);
    assert.equal(again[1].args.mode, 'transcode');
    assert.ok(again[1].args.start >= 4, `restarted at ${again[1].args.start}`);
    const snap = await page.evaluate(() => ({
      src: document.getElementById('video').src,
      rate: document.getElementById('video').playbackRate,
      toast: document.getElementById('toast').textContent,
    }));
    assert.match(snap.src, /\/stream\/2\//);
    assert.equal(snap.rate, 1.25);
    // …and after the new source's metadata too.
    await page.waitForFunction(() => document.getElementById('video').readyState >= 1);
    assert.equal(await page.evaluate(() => document.getElementById('video').playbackRate), 1.25);
    assert.match(snap.toast, /Playing at FHD/);
    // Remembered for this browser, with the earlier maximum resolution.
    const pref = await page.evaluate(() => JSON.parse(localStorage.getItem('qn.stutter.pref')));
    assert.equal(pref.choice, 'lower');
    assert.equal(pref.prevMaxRes, 'auto');
    assert.equal(pref.ua, await page.evaluate(() => navigator.userAgent));
    // "Original quality" puts everything back and restarts without the cap.
    await page.evaluate(() => window.__qn.fx.stutter.restoreOriginal());
    const last = calls.filter((c) => c.cmd === 'media_url').at(-1);
    assert.equal(last.args.maxH, null);
    assert.equal(last.args.mode, 'direct');
    assert.equal(await page.evaluate(() => localStorage.getItem('qn.stutter.pref')), null);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('with the stored choice "lower", stalls of the 1440-line stream lower it by themselves and say so', async () => {
    const ua = await (async () => {
      const p = await browser.context.newPage();
      const u = await p.evaluate(() => navigator.userAgent);
      await p.close();
      return u;
    })();
    const { page, calls } = await player({ 'qn.stutter.pref': { choice: 'lower', ua, at: 1, prevMaxRes: 'auto' } });
    // The monitor rests 3 s after the start; stalls with the whole file buffered count as stalls.
    await page.waitForFunction(
      () => {
        const v = document.getElementById('video');
        return v.buffered.length && v.buffered.end(0) - v.currentTime > 1.5;
      },
      null,
      { timeout: 30000 },
    );
    await page.waitForFunction(
      () => {
        const v = document.getElementById('video');
        v.dispatchEvent(new Event('waiting'));
        return window.__qn.fx.stutter.monitor.lastVerdict === 'stalls' || document.getElementById('toast').textContent.includes('Stutter');
      },
      null,
      { timeout: 30000, polling: 700 },
    );
    await page.waitForFunction(() => document.getElementById('toast').textContent.includes('Stutter: playing at FHD'), null, {
      timeout: 10000,
    });
    const last = calls.filter((c) => c.cmd === 'media_url').at(-1);
    assert.equal(last.args.maxH, 1080);
    await page.close();
  });
});
