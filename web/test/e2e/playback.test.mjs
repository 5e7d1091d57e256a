// The playback road on the real player page in Debian's chromium: a scripted
// desktop bridge that fails rungs, hls.js with aborted requests, rapid
// switching, bad input, the error card's buttons and the playlist position;
// then the real native side (headless command host) with media made by ffmpeg.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { rmSync } from 'node:fs';
import { join } from 'node:path';
import {
  findInvoke,
  installBridge,
  Invoker,
  launchChromium,
  makeFixtures,
  nativeReady,
  playerDist,
  playerInit,
  playerReady,
  sleep,
  startServer,
  tempDir,
} from './playback-support.mjs';

let pageDir;
let mediaDir;
let srv;
let browser;

before(async () => {
  mediaDir = tempDir('ovs-pb-media-');
  makeFixtures(mediaDir, ['good.mp4', 'long.mp4', 'broken.mp4', 'empty.mp4', 'hls/index.m3u8']);
  pageDir = playerDist();
  srv = await startServer({ pageDir, mediaDir });
  browser = await launchChromium();
});

after(async () => {
  await browser?.close();
  await srv?.close();
  if (mediaDir) rmSync(mediaDir, { recursive: true, force: true });
});

const media = (name) => `${srv.origin}/media/${name}`;
const PLAYER = '/app/index.html';

/** The player page; `bridge(cmd, args)` scripts the desktop side (none: the web build). */
async function open({ bridge = null, init = null } = {}) {
  const page = await browser.context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  // Nothing may leave the machine: requests to anything but loopback are aborted.
  await page.route(
    (url) => url.hostname !== '127.0.0.1' && url.hostname !== 'localhost',
    (r) => r.abort('addressunreachable'),
  );
  const calls = bridge ? await installBridge(page, bridge) : [];
  // Every test starts from empty storage (the browser profile is shared).
  await playerInit(page);
  if (init) await page.addInitScript(init);
  await page.goto(srv.origin + PLAYER);
  await playerReady(page);
  return { page, calls, problems };
}

async function until(page, fn, arg, timeout = 20000) {
  try {
    await page.waitForFunction(fn, arg, { timeout, polling: 50 });
  } catch (e) {
    const snap = await page.evaluate(() => ({ snap: __pb.snap(), log: __pb.log(), card: __pb.card() })).catch(() => null);
    throw new Error(`${e.message}\nstate: ${JSON.stringify(snap, null, 1)}`);
  }
}

const playing = (page) =>
  until(page, () => {
    const v = document.getElementById('video');
    return v && v.currentTime > 0.2 && v.videoWidth > 0 && ['playing', 'ended', 'ready'].includes(__pb.snap().state);
  });

const cardShown = (page) => until(page, () => !!__pb.card());

const H264_PROBE = {
  name: 'a.mp4',
  size: 1000,
  container: 'mp4',
  duration: 2,
  vcodec: 'h264',
  acodec: 'aac',
  width: 320,
  height: 240,
  audio: [],
  subs: [],
  direct_ok: true,
  needs: 'direct',
  hdr: false,
  pix_fmt: 'yuv420p',
  fps: 25,
  sample_rate: 48000,
  channels: 1,
  chapters: [],
};

describe('scripted desktop bridge', () => {
  it('a rung that fails moves to the next one, which plays and is learned', async () => {
    const { page, calls, problems } = await open({
      bridge: async (cmd, a) => {
        if (cmd === 'probe') return H264_PROBE;
        if (cmd === 'media_url') return a.mode === 'direct' ? media('broken.mp4') : media('good.mp4');
        throw `Command ${cmd} not found`;
      },
    });
    await page.evaluate(() => __pb.playList([__pb.path('/videos/a.mp4')]));
    await playing(page);
    const snap = await page.evaluate(() => __pb.snap());
    assert.equal(snap.mode, 'remux');
    assert.equal(snap.crossOrigin, 'anonymous', 'loopback streams are fetched with CORS so the audio graph can attach');
    const urls = calls.filter((c) => c.cmd === 'media_url').map((c) => c.args.mode);
    assert.deepEqual(urls, ['direct', 'remux']);
    assert.equal(calls.find((c) => c.cmd === 'media_url').args.start, 0);
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('qn.rung'))), { 'mp4/h264/aac': 'remux' });
    // The real page names the item in the title line and the window title.
    assert.equal(await page.textContent('#pbTitle'), 'a.mp4');
    assert.equal(await page.title(), 'a.mp4 — Orvellascope');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('a learned rung starts higher; a probe failure starts at transcode; every rung failing ends on the decode card', async () => {
    const { page, calls } = await open({
      bridge: async (cmd, a) => {
        if (cmd === 'probe') {
          if (a.path.endsWith('bad.mp4')) throw 'ffprobe: moov atom not found';
          return H264_PROBE;
        }
        if (cmd === 'media_url') return media('broken.mp4');
        throw `Command ${cmd} not found`;
      },
      init: () => localStorage.setItem('qn.rung', JSON.stringify({ 'mp4/h264/aac': 'transcode' })),
    });
    await page.evaluate(() => __pb.playList([__pb.path('/videos/a.mp4')]));
    await cardShown(page);
    assert.deepEqual(
      calls.filter((c) => c.cmd === 'media_url').map((c) => c.args.mode),
      ['transcode', 'safe'],
    );
    const card = await page.evaluate(() => __pb.card());
    assert.equal(card.kind, 'decode');
    assert.equal(card.title, 'Playback ran into a problem');

    calls.length = 0;
    await page.evaluate(() => __pb.playList([__pb.path('/videos/bad.mp4')]));
    await cardShown(page);
    assert.deepEqual(
      calls.filter((c) => c.cmd === 'media_url').map((c) => c.args.mode),
      ['transcode', 'safe'],
    );
    await page.close();
  });

  it('HEVC in MP4 plays direct where the element says "probably"; a stored "keep" choice starts large files with boost', async () => {
    const { page, calls } = await open({
      bridge: async (cmd) => {
        if (cmd === 'probe') return { ...H264_PROBE, vcodec: 'hevc', width: 2560, height: 1440, needs: 'transcode', direct_ok: false };
        if (cmd === 'media_url') return media('good.mp4');
        throw `Command ${cmd} not found`;
      },
      init: () => {
        const orig = HTMLMediaElement.prototype.canPlayType;
        HTMLMediaElement.prototype.canPlayType = function (t) {
          return t === 'video/mp4; codecs="hvc1.1.6.L120.90"' ? 'probably' : orig.call(this, t);
        };
        localStorage.setItem('qn.stutter.pref', JSON.stringify({ choice: 'keep', ua: navigator.userAgent, at: 1 }));
      },
    });
    await page.evaluate(() => __pb.playList([__pb.path('/v/phone.mp4')]));
    await playing(page);
    const mu = calls.filter((c) => c.cmd === 'media_url');
    assert.equal(mu.length, 1);
    assert.equal(mu[0].args.mode, 'direct');
    assert.equal(mu[0].args.boost, true);
    assert.equal(mu[0].args.maxH, null);
    await page.close();
  });

  it('rapid switching drops every answer of the older item', async () => {
    const { page, calls } = await open({
      bridge: async (cmd, a) => {
        if (cmd === 'probe') {
          if (a.path.endsWith('slow-probe.mp4')) await sleep(700);
          return H264_PROBE;
        }
        if (cmd === 'media_url') {
          if (a.path.endsWith('slow-url.mp4')) {
            await sleep(700);
            return media('broken.mp4');
          }
          return media('good.mp4');
        }
        throw `Command ${cmd} not found`;
      },
    });
    await page.evaluate(() => {
      const list = [__pb.path('/v/slow-probe.mp4'), __pb.path('/v/slow-url.mp4'), __pb.path('/v/fast.mp4')];
      __pb.road.setPlaylist(list, -1);
      void __pb.road.play(0);
      setTimeout(() => void __pb.road.play(1), 50);
      setTimeout(() => void __pb.road.play(2), 200);
    });
    await playing(page);
    await sleep(1200);
    const snap = await page.evaluate(() => __pb.snap());
    assert.equal(snap.index, 2);
    assert.equal(snap.name, 'fast.mp4');
    assert.equal(snap.mode, 'direct');
    assert.equal(snap.src, media('good.mp4'));
    assert.equal(await page.evaluate(() => __pb.card()), null);
    const paths = calls.filter((c) => c.cmd === 'media_url').map((c) => c.args.path);
    assert.ok(!paths.includes('/v/slow-probe.mp4'), 'the stale probe answer must not lead to a stream request');
    await page.close();
  });

  it('a stream that ends early is asked again from where it stopped, three times, then the network card', async () => {
    const { page, calls } = await open({
      bridge: async (cmd) => {
        if (cmd === 'probe') return { ...H264_PROBE, container: 'mkv', duration: 100, needs: 'remux', direct_ok: false };
        if (cmd === 'media_url') return media('good.mp4');
        throw `Command ${cmd} not found`;
      },
    });
    await page.evaluate(() => __pb.playList([__pb.path('/v/a.mkv')]));
    await cardShown(page);
    const starts = calls.filter((c) => c.cmd === 'media_url').map((c) => Math.round(c.args.start));
    assert.deepEqual(starts, [0, 2, 4, 6]);
    assert.ok(calls.filter((c) => c.cmd === 'media_url').every((c) => c.args.mode === 'remux'));
    const card = await page.evaluate(() => __pb.card());
    assert.equal(card.kind, 'network');
    assert.equal(card.msg, 'The link returned an error (HTTP EOF). It may have moved or expired.');
    assert.equal(card.action, 'Try again');
    await page.close();
  });

  it('seeking a converted stream: inside the buffer stays, outside asks for a new stream at the target', async () => {
    const { page, calls } = await open({
      bridge: async (cmd) => {
        if (cmd === 'probe') return { ...H264_PROBE, container: 'mkv', duration: 100, needs: 'remux', direct_ok: false };
        if (cmd === 'media_url') return media('long.mp4');
        throw `Command ${cmd} not found`;
      },
    });
    const streams = () => calls.filter((c) => c.cmd === 'media_url');
    await page.evaluate(() => __pb.playList([__pb.path('/v/long.mkv')]));
    await playing(page);
    await until(page, () => document.getElementById('video').buffered.length > 0 && document.getElementById('video').buffered.end(0) > 1.5);
    await page.evaluate(() => __pb.road.seek(1));
    assert.equal(streams().length, 1, 'a seek inside the buffer needs no new stream');
    assert.ok(Math.abs((await page.evaluate(() => document.getElementById('video').currentTime)) - 1) < 0.3);
    // Outside what is buffered: a new stream from the target, which becomes the offset.
    await page.evaluate(() => __pb.road.seek(50));
    assert.equal(streams().length, 2);
    assert.equal(streams()[1].args.start, 50);
    assert.equal(await page.evaluate(() => __pb.snap().offset), 50);
    await until(page, () => __pb.snap().time > 50.2);
    // Past the end: clamped to the duration less 0.05.
    await page.evaluate(() => __pb.road.seek(500));
    assert.ok(Math.abs(streams()[2].args.start - 99.95) < 1e-9, `start ${streams()[2].args.start}`);
    await page.close();
  });

  it('a file deleted while playing: the new stream of a seek is refused, the player says so and keeps the old one', async () => {
    let deleted = false;
    const { page } = await open({
      bridge: async (cmd) => {
        if (cmd === 'probe') return { ...H264_PROBE, container: 'mkv', duration: 100, needs: 'remux', direct_ok: false };
        if (cmd === 'media_url') {
          if (deleted) throw 'file not found';
          return media('long.mp4');
        }
        throw `Command ${cmd} not found`;
      },
    });
    await page.evaluate(() => __pb.playList([__pb.path('/v/gone.mkv')]));
    await playing(page);
    deleted = true;
    await page.evaluate(() => __pb.road.seek(60));
    await until(page, () => document.querySelector('#toast .toast-msg')?.textContent === 'Playback failed.');
    const snap = await page.evaluate(() => __pb.snap());
    assert.equal(snap.offset, 0);
    assert.equal(snap.src, media('long.mp4'));
    assert.equal(await page.evaluate(() => __pb.card()), null);
    await page.close();
  });

  it('a link that redirects into a private address: the native refusal is what the card says', async () => {
    const { page, calls } = await open({
      bridge: async (cmd) => {
        if (cmd === 'url_stream') throw 'blocked url';
        throw `Command ${cmd} not found`;
      },
    });
    await page.evaluate((u) => __pb.playList([__pb.link(u)]), `${srv.origin}/to-private.mp4`);
    await cardShown(page);
    const us = calls.filter((c) => c.cmd === 'url_stream');
    assert.equal(us.length, 1);
    assert.equal(us[0].args.mode, 'remux');
    const card = await page.evaluate(() => __pb.card());
    assert.equal(card.kind, 'network');
    assert.equal(card.msg, 'blocked url');
    await page.close();
  });

  it('a link the element cannot open goes through the native conversion and plays', async () => {
    const { page, calls } = await open({
      bridge: async (cmd, a) => {
        if (cmd === 'url_stream') return { url: media('good.mp4'), duration: 2 };
        throw `Command ${cmd} not found`;
      },
      // The player's controls set speed and pitch from the settings when an item starts: the same values.
      init: () => {
        if (!localStorage.getItem('qn.settings')) localStorage.setItem('qn.settings', JSON.stringify({ speed: 1.5, pitch: false }));
      },
    });
    // An audio graph is attached (the sound features' hook).
    await page.evaluate(() => {
      __pb.flags.graph = true;
    });
    await page.evaluate(() => {
      const v = document.getElementById('video');
      v.volume = 0.3;
      v.muted = true;
      v.defaultPlaybackRate = 1.5;
      v.playbackRate = 1.5;
      v.preservesPitch = false;
      v.dataset.old = '1';
    });
    // Another origin: the link plays without the audio graph, so the element is replaced.
    const link = media('broken.mp4').replace('127.0.0.1', 'localhost');
    await page.evaluate((u) => __pb.playList([__pb.link(u)]), link);
    await playing(page);
    const snap = await page.evaluate(() => __pb.snap());
    assert.equal(snap.mode, 'remux');
    const us = calls.filter((c) => c.cmd === 'url_stream');
    assert.equal(us.length, 1);
    assert.equal(us[0].args.url, link);
    assert.equal(us[0].args.probe, true, 'the duration is probed while it is unknown');
    const v = await page.evaluate(() => {
      const e = document.getElementById('video');
      return {
        volume: e.volume,
        muted: e.muted,
        rate: e.playbackRate,
        pitch: e.preservesPitch,
        old: e.dataset.old ?? null,
        n: document.querySelectorAll('video').length,
      };
    });
    assert.equal(v.n, 1);
    assert.deepEqual(
      { ...v, volume: Math.round(v.volume * 10) / 10 },
      { volume: 0.3, muted: true, rate: 1.5, pitch: false, old: '1', n: 1 },
    );
    await page.close();
  });

  it('a downloader item: the engine is installed when missing, the answer is played as remux with its title', async () => {
    let installed = false;
    const { page, calls } = await open({
      bridge: async (cmd, a) => {
        if (cmd === 'ytdl_install') {
          installed = true;
          return null;
        }
        if (cmd === 'ytdl_stream') {
          if (!installed) throw 'not-installed';
          return { url: media('good.mp4'), duration: 2, live: false, title: 'A real title' };
        }
        throw `Command ${cmd} not found`;
      },
    });
    await page.evaluate(() => __pb.playList([__pb.grab('https://video.example/watch?v=abcdefghijk&t=1', 'abcdefghijk')]));
    await playing(page);
    const ys = calls.filter((c) => c.cmd === 'ytdl_stream');
    assert.equal(ys.length, 2);
    assert.deepEqual([ys[1].args.mode, ys[1].args.start, ys[1].args.audio], ['remux', 1, false]);
    // The height cap comes from the page's measured capabilities (at least 2160 with nothing stored).
    assert.ok(ys[1].args.height >= 2160, `height ${ys[1].args.height}`);
    const snap = await page.evaluate(() => __pb.snap());
    assert.deepEqual([snap.mode, snap.name, snap.offset, snap.crossOrigin], ['remux', 'A real title', 1, 'anonymous']);
    await page.close();
  });

  it('a downloader failure falls back to the page scan; a DRM refusal does not', async () => {
    const { page, calls } = await open({
      bridge: async (cmd, a) => {
        if (cmd === 'ytdl_stream') throw a.url.includes('drm') ? 'drm' : 'ERROR: Unsupported URL: https://shop.example/p';
        if (cmd === 'scan_page')
          return [
            { url: media('long.mp4'), name: 'x', kind: 'audio' },
            { url: media('good.mp4'), name: 'clip', kind: 'video' },
          ];
        throw `Command ${cmd} not found`;
      },
    });
    await page.evaluate(() => __pb.playList([__pb.grab('https://shop.example/p', 'Shop page')]));
    await playing(page);
    const snap = await page.evaluate(() => __pb.snap());
    assert.equal(snap.src, media('good.mp4'), 'the first "video" result plays');
    assert.equal(snap.mode, 'browser');
    assert.equal(await page.evaluate(() => __pb.road.current.ff), true);
    calls.length = 0;
    await page.evaluate(() => __pb.playList([__pb.grab('https://drm.example/p', 'Film')]));
    await cardShown(page);
    assert.ok(!calls.some((c) => c.cmd === 'scan_page'));
    assert.equal((await page.evaluate(() => __pb.card())).kind, 'generic');
    await page.close();
  });

  it('switching the audio track of a local file asks for a new stream with that track at the current time', async () => {
    const { page, calls } = await open({
      bridge: async (cmd) => {
        if (cmd === 'probe') return { ...H264_PROBE, duration: 12 };
        if (cmd === 'media_url') return media('long.mp4');
        throw `Command ${cmd} not found`;
      },
    });
    await page.evaluate(() => __pb.playList([__pb.path('/v/two-tracks.mp4')]));
    await playing(page);
    assert.equal(await page.evaluate(() => __pb.road.switchAudio(1)), true);
    const last = calls.filter((c) => c.cmd === 'media_url').at(-1);
    assert.equal(last.args.audio, 1);
    assert.equal(last.args.mode, 'remux', 'direct delivery has no track choice');
    assert.ok(last.args.start > 0);
    await page.close();
  });

  it('Report copies the diagnostics and opens a mail through the native side', async () => {
    const { page, calls } = await open({
      bridge: async (cmd) => {
        if (cmd === 'probe') return H264_PROBE;
        if (cmd === 'media_url') return media('broken.mp4');
        if (cmd === 'open_external') return null;
        throw `Command ${cmd} not found`;
      },
    });
    await page.evaluate(() => __pb.playList([__pb.path('/videos/a.mp4')]));
    await cardShown(page);
    await browser.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: srv.origin });
    await page.click('#errReport');
    for (let i = 0; i < 50 && !calls.some((c) => c.cmd === 'open_external'); i++) await sleep(100);
    const copied = await page.evaluate(() => navigator.clipboard.readText()).catch(() => null);
    if (copied !== null) assert.match(copied, /^Orvellascope 0\.1\.80 · Linux\n/);
    const mail = calls.find((c) => c.cmd === 'open_external');
    assert.ok(mail, 'open_external was called');
    const body = decodeURIComponent(mail.args.url.split('body=')[1]).split('\n');
    assert.ok(mail.args.url.startsWith('mailto:support@orvellascope.app?subject=%5BOrvellascope%5D%20playback%20problem&body='));
    assert.deepEqual(body.slice(0, 4), ['Orvellascope 0.1.80 · Linux', 'format: mp4 / h264 / aac', 'engine: safe', 'error: decode']);
    assert.equal(body.at(-1), '—');
    await page.close();
  });
});

describe('the real page around the road', () => {
  const clips = { 'a.mp4': ['good.mp4', 2], 'b.mp4': ['long.mp4', 12], 'c.mp4': ['long.mp4', 12], 'bad.mp4': ['broken.mp4', 2] };
  const bridge = async (cmd, a) => {
    const name = (a.path ?? '').split('/').pop();
    if (cmd === 'probe') return { ...H264_PROBE, name, duration: clips[name][1] };
    if (cmd === 'media_url') return media(clips[name][0]);
    if (cmd === 'dialog:open') return null;
    throw `Command ${cmd} not found`;
  };
  const at = (page) => page.evaluate(() => ({ index: __pb.snap().index, name: __pb.snap().name }));
  // The control bar hides while an item plays; a pointer move over the picture brings it back.
  const clickControl = async (page, selector) => {
    const box = await page.locator('#stage').boundingBox();
    await page.mouse.move(box.x + box.width / 2, box.y + box.height / 2);
    await page.mouse.move(box.x + box.width / 2 + 8, box.y + box.height / 2 + 8);
    await page.click(selector);
  };

  it('auto-advance, then Next and Previous move from the item that is playing (one playlist position)', async () => {
    const { page } = await open({ bridge });
    await page.evaluate(() => __pb.playList(['/v/a.mp4', '/v/b.mp4', '/v/c.mp4'].map((p) => __pb.path(p))));
    await until(page, () => __pb.snap().name === 'b.mp4' && __pb.snap().state === 'playing');
    assert.deepEqual(await at(page), { index: 1, name: 'b.mp4' });
    assert.match(await page.textContent('#plList [aria-current="true"]'), /b\.mp4/, 'the playlist marks the item auto-advance started');
    await clickControl(page, '#nextBtn');
    await until(page, () => __pb.snap().name === 'c.mp4' && __pb.snap().state === 'playing');
    assert.equal((await at(page)).index, 2, 'Next goes past the item auto-advance started');
    // Previous early in an item goes back one; past 3 s it restarts the item.
    await page.evaluate(() => __pb.road.seek(1));
    await clickControl(page, '#prevBtn');
    await until(page, () => __pb.snap().name === 'b.mp4' && __pb.snap().state === 'playing');
    await page.evaluate(() => __pb.road.seek(6));
    await until(page, () => __pb.snap().time > 5);
    await clickControl(page, '#prevBtn');
    await until(page, () => __pb.snap().time < 3);
    assert.deepEqual(await at(page), { index: 1, name: 'b.mp4' });
    await page.close();
  });

  it('the error card: "Home" closes the item, "Open another file" opens the dialog, "Next" on the last item starts over', async () => {
    const { page, calls } = await open({ bridge });
    await page.evaluate(() => __pb.playList([__pb.path('/v/bad.mp4')]));
    await cardShown(page);
    assert.equal(await page.title(), 'bad.mp4 — Orvellascope');
    await page.click('#errHome');
    await until(page, () => !__pb.card() && __pb.snap().state === 'empty');
    assert.equal(await page.title(), 'Orvellascope Player');
    assert.equal(await page.evaluate(() => document.documentElement.dataset.loaded ?? null), null);
    assert.equal(await page.isVisible('#home'), true, 'the start screen shows');
    assert.equal(await page.textContent('#pbTitle'), '');

    await page.evaluate(() => __pb.playList([__pb.path('/v/bad.mp4')]));
    await cardShown(page);
    await page.click('#errOpenOther');
    await until(page, () => !__pb.card());
    for (let i = 0; i < 50 && !calls.some((c) => c.cmd === 'dialog:open'); i++) await sleep(100);
    const dlg = calls.find((c) => c.cmd === 'dialog:open');
    assert.ok(dlg, 'the file dialog opened');
    assert.equal(dlg.args.title, 'Open video or music files — Orvellascope');

    // The last item fails: "Next" starts the list over; a list of one goes home.
    await page.evaluate(() => __pb.playList([__pb.path('/v/a.mp4'), __pb.path('/v/bad.mp4')], 1));
    await cardShown(page);
    assert.equal((await page.evaluate(() => __pb.card())).action, 'Next');
    await page.click('#errAction');
    await until(page, () => __pb.snap().name === 'a.mp4' && !__pb.card());
    await page.evaluate(() => __pb.playList([__pb.path('/v/bad.mp4')]));
    await cardShown(page);
    await page.click('#errAction');
    await until(page, () => !__pb.card() && __pb.snap().state === 'empty');
    assert.equal(await page.title(), 'Orvellascope Player');
    await page.close();
  });

  it('a refused play() leaves Play on the button and a hint that starts playing', async () => {
    const { page } = await open({
      bridge,
      init: () => {
        const real = HTMLMediaElement.prototype.play;
        window.__refuse = true;
        HTMLMediaElement.prototype.play = function () {
          if (window.__refuse) return Promise.reject(new DOMException('needs a gesture', 'NotAllowedError'));
          return real.call(this);
        };
      },
    });
    await page.evaluate(() => __pb.playList([__pb.path('/v/b.mp4')]));
    await until(page, () => __pb.snap().refused === true);
    assert.equal(await page.isVisible('#playHint'), true);
    assert.equal(await page.textContent('#playHint'), '▶Press Play to start');
    assert.equal(await page.getAttribute('#playBtn', 'title'), 'Play');
    assert.equal(await page.evaluate(() => document.getElementById('video').paused), true);
    await page.evaluate(() => {
      window.__refuse = false;
    });
    await page.click('#playHint');
    await until(page, () => __pb.snap().state === 'playing');
    assert.equal(await page.isVisible('#playHint'), false);
    assert.equal(await page.getAttribute('#playBtn', 'title'), 'Pause');
    await page.close();
  });
});

describe('web build', () => {
  it('a 0-byte file shows the empty-file message without trying the decoder', async () => {
    const { page } = await open();
    await page.evaluate(() => __pb.playList([__pb.file('empty.mp4', new Uint8Array(0))]));
    await cardShown(page);
    const card = await page.evaluate(() => __pb.card());
    assert.equal(card.kind, 'decode');
    assert.match(card.msg, /^This file is empty \(0 bytes\)/);
    assert.equal(await page.evaluate(() => __pb.snap().decoderTried), false);
    await page.close();
  });

  it('a text file named .mp4 ends on a card that names the failure', async () => {
    const { page } = await open();
    await page.evaluate(() => __pb.playList([__pb.file('x.mp4', 'hello, not a video '.repeat(50))]));
    await cardShown(page);
    const card = await page.evaluate(() => __pb.card());
    assert.equal(card.kind, 'generic');
    assert.equal(card.title, "This file can't be played here");
    assert.match(card.msg, /^Playback failed\./);
    await page.close();
  });

  it('a 404 link shows the HTTP status', async () => {
    const { page } = await open();
    await page.evaluate((u) => __pb.playList([__pb.link(u)]), `${srv.origin}/missing.mp4`);
    await cardShown(page);
    const card = await page.evaluate(() => __pb.card());
    assert.equal(card.kind, 'http');
    assert.equal(card.title, "The link didn't open");
    assert.equal(card.msg, 'The link returned an error (HTTP 404). It may have moved or expired.');
    // Focus starts on the action and Tab stays inside the card.
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'errAction');
    const seen = new Set();
    for (let i = 0; i < 7; i++) {
      await page.keyboard.press(i % 3 === 2 ? 'Shift+Tab' : 'Tab');
      seen.add(await page.evaluate(() => (document.activeElement?.closest('#errCard') ? 'in' : 'out')));
    }
    assert.deepEqual([...seen], ['in']);
    await page.click('#errDismiss');
    assert.equal(await page.evaluate(() => __pb.card()), null);
    assert.equal(await page.evaluate(() => __pb.snap().state), 'ready');
    await page.close();
  });

  it('a playable browser file plays in the element', async () => {
    const { page } = await open();
    await page.evaluate(async (u) => __pb.playList([await __pb.fetchFile(u, 'good.mp4')]), media('good.mp4'));
    await playing(page);
    assert.equal(await page.evaluate(() => __pb.snap().mode), 'browser');
    await page.close();
  });
});

describe('HLS through hls.js', () => {
  // Make the element refuse HLS itself so that hls.js is loaded.
  const noNativeHls = () => {
    const orig = HTMLMediaElement.prototype.canPlayType;
    HTMLMediaElement.prototype.canPlayType = function (t) {
      return /mpegurl/i.test(t) ? '' : orig.call(this, t);
    };
  };

  it('plays an HLS link', async () => {
    const { page } = await open({ init: noNativeHls });
    await page.evaluate((u) => __pb.playList([__pb.link(u)]), media('hls/index.m3u8'));
    await playing(page);
    const snap = await page.evaluate(() => __pb.snap());
    assert.equal(snap.hls, true);
    assert.equal(snap.mode, 'browser');
    await page.close();
  });

  it('fatal network errors restart loading twice; the third ends hls.js and shows the network card', async () => {
    const { page } = await open({ init: noNativeHls });
    await page.route('**/media/hls/index.m3u8', (r) => r.abort('connectionreset'));
    await page.evaluate((u) => __pb.playList([__pb.link(u)]), media('hls/index.m3u8'));
    await cardShown(page);
    const log = await page.evaluate(() => __pb.log());
    assert.deepEqual(
      log.filter((l) => l.startsWith('hls recover')),
      ['hls recover 1 networkError', 'hls recover 2 networkError'],
    );
    assert.equal(log.filter((l) => l.startsWith('hls fatal')).length, 1);
    assert.equal(await page.evaluate(() => __pb.snap().hls), false);
    assert.equal((await page.evaluate(() => __pb.card())).kind, 'network');
    await page.close();
  });

  it('on the desktop a failed HLS link climbs to the native conversion', async () => {
    const { page, calls } = await open({
      init: noNativeHls,
      bridge: async (cmd) => {
        if (cmd === 'url_stream') return { url: media('good.mp4'), duration: 2 };
        throw `Command ${cmd} not found`;
      },
    });
    await page.route('**/media/hls/index.m3u8', (r) => r.abort('connectionreset'));
    await page.evaluate((u) => __pb.playList([__pb.link(u)]), media('hls/index.m3u8'));
    await playing(page);
    const snap = await page.evaluate(() => __pb.snap());
    assert.equal(snap.mode, 'remux');
    assert.equal(snap.hls, false);
    assert.equal(calls.filter((c) => c.cmd === 'url_stream').length, 1);
    await page.close();
  });
});

describe('real native side', () => {
  let inv = null;
  let skip = false;
  let nativeMedia;
  let appPage;

  before(async () => {
    const bin = findInvoke();
    if (!bin) {
      skip = 'no headless command host built (build/<dir>/ovs-invoke)';
      return;
    }
    nativeMedia = tempDir('ovs-pb-native-');
    makeFixtures(nativeMedia, ['good.mp4', 'ac3.mkv', 'hdr.mkv']);
    inv = new Invoker(bin);
    const missing = await nativeReady(inv, join(nativeMedia, 'good.mp4'));
    if (missing.length) skip = `the native side does not offer ${missing.join(', ')} yet (${bin})`;
  });

  after(async () => {
    await inv?.close();
    if (nativeMedia) rmSync(nativeMedia, { recursive: true, force: true });
  });

  /** The page under the shell's http origin, so that the loopback server's CORS answer names it. */
  async function openNative() {
    const page = await browser.context.newPage();
    const calls = await installBridge(page, (cmd, args) => inv.call(cmd, args));
    await page.route('http://ovs.localhost/**', async (r) => {
      const u = new URL(r.request().url());
      const resp = await fetch(srv.origin + u.pathname);
      r.fulfill({ status: resp.status, headers: Object.fromEntries(resp.headers), body: Buffer.from(await resp.arrayBuffer()) });
    });
    await playerInit(page);
    await page.goto('http://ovs.localhost' + PLAYER);
    await playerReady(page);
    return { page, calls };
  }

  const cases = [
    ['an H.264 MP4 plays direct', 'good.mp4', ['direct']],
    ['an MKV with AC-3 plays through remux or transcode', 'ac3.mkv', ['remux', 'transcode']],
    ['a 10-bit HDR file plays through tonemap', 'hdr.mkv', ['tonemap', 'safehdr']],
  ];
  for (const [title, file, modes] of cases) {
    it(title, async (t) => {
      if (skip) return t.skip(skip);
      const { page, calls } = await openNative();
      appPage = page;
      await page.evaluate((p) => __pb.playList([__pb.path(p)]), join(nativeMedia, file));
      await playing(page);
      const snap = await page.evaluate(() => __pb.snap());
      t.diagnostic(`played in mode ${snap.mode}`);
      assert.ok(modes.includes(snap.mode), `mode ${snap.mode}, expected one of ${modes}`);
      assert.ok(snap.src.startsWith('http://127.0.0.1:'), snap.src);
      assert.ok(calls.some((c) => c.cmd === 'probe'));
      await appPage.close();
    });
  }
});
