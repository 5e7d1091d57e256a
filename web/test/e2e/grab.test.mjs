// Online video on the real player page in chromium, over the real native side (the
// headless command host) driving the stand-in downloader: a keyword search, a page link
// opened as a result and streamed into the player, two saves of which the first is
// cancelled while its start is still on its way back, and the second saved to disk.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import {
  REPO,
  findInvoke,
  Invoker,
  launchChromium,
  makeFixtures,
  playerDist,
  playerInit,
  playerReady,
  startServer,
  tempDir,
} from './playback-support.mjs';

const IDENT = 'app.quintora.player';

describe('online video with the real native side and the stand-in downloader', () => {
  let skip = false;
  let home;
  let media;
  let srv;
  let browser;
  let inv;
  let fakeDir;
  const events = [];
  let pageRef = null;

  before(async () => {
    const bin = findInvoke();
    const fake = bin && join(dirname(bin), 'tests/ytdl/ytdl_fake_downloader');
    if (!bin || !existsSync(fake)) {
      skip = 'no headless command host and stand-in downloader built (build/<dir>/ovs-invoke, tests/ytdl/ytdl_fake_downloader)';
      return;
    }
    home = tempDir('ovs-grab-home-');
    media = tempDir('ovs-grab-media-');
    makeFixtures(media, ['clip30.mp4']);
    const tools = join(home, 'data', IDENT, 'tools');
    fakeDir = join(tools, 'fake');
    mkdirSync(fakeDir, { recursive: true });
    copyFileSync(fake, join(tools, 'yt-dlp'));
    srv = await startServer({ pageDir: playerDist(), mediaDir: media });
    const watch = `${srv.origin}/watch/clip`;
    const info = {
      id: 'clip',
      title: 'Test clip',
      duration: 30,
      webpage_url: watch,
      extractor: 'generic',
      url: `${srv.origin}/media/clip30.mp4`,
      ext: 'mp4',
      vcodec: 'avc1.64001e',
      acodec: 'mp4a.40.2',
      width: 320,
      height: 240,
    };
    writeFileSync(join(fakeDir, 'version.script'), '1:2025.06.30\n');
    writeFileSync(join(fakeDir, 'info.json'), JSON.stringify(info));
    writeFileSync(join(fakeDir, 'info.script'), `@file ${join(fakeDir, 'info.json')}\n`);
    writeFileSync(join(fakeDir, 'search.script'), `@file ${join(REPO, 'tests/ytdl/fixtures/search-flat.json')}\n`);
    // Each save: a little progress, a pause (the first job is cancelled meanwhile), then the file.
    writeFileSync(join(fakeDir, 'job.script'), '@ovsp 4\n@sleep 2500\n@ovsp 8\n@touch clip.mp4\n1:OVSF {P}/clip.mp4\n');
    const env = {
      ...process.env,
      HOME: home,
      XDG_DATA_HOME: join(home, 'data'),
      XDG_CONFIG_HOME: join(home, 'config'),
      XDG_CACHE_HOME: join(home, 'cache'),
      XDG_DOWNLOAD_DIR: join(home, 'Downloads'),
    };
    inv = new Invoker(bin, env, {
      onEvent: (name, payload) => {
        events.push({ name, payload });
        void pageRef?.evaluate(([n, p]) => window.__emit(n, p), [name, payload]).catch(() => {});
      },
    });
    try {
      const st = await inv.call('ytdl_status', {});
      if (!st?.installed) skip = `the stand-in downloader did not answer its version (${JSON.stringify(st)})`;
    } catch (e) {
      skip = `the native side does not offer ytdl_status (${e})`;
    }
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    await srv?.close();
    await inv?.close();
    for (const d of [home, media]) if (d) rmSync(d, { recursive: true, force: true });
  });

  /** The page with a desktop bridge whose calls go to the host; `hold(cmd, args)` may delay an answer. */
  async function openPlayer(calls, hold) {
    const page = await browser.context.newPage();
    await page.setViewportSize({ width: 1280, height: 800 });
    await page.exposeBinding('__ovsCall', async (_src, cmd, args) => {
      calls.push({ cmd, args });
      try {
        if (cmd === 'dialog:open') return { ok: null };
        const answer = inv.call(cmd, args ?? {});
        const gate = hold?.(cmd, args);
        const v = await answer;
        if (gate) await gate;
        return { ok: v };
      } catch (e) {
        return { err: typeof e === 'string' ? e : String(e?.message ?? e) };
      }
    });
    await page.addInitScript(() => {
      const w = window;
      const listeners = new Map();
      w.__emit = (name, payload) => listeners.get(name)?.forEach((cb) => cb(payload));
      w.__OVS__ = {
        invoke: async (cmd, args) => {
          const r = await w.__ovsCall(cmd, args ?? {});
          if ('err' in r) throw r.err;
          return r.ok ?? null;
        },
        listen: (name, cb) => {
          if (!listeners.has(name)) listeners.set(name, new Set());
          listeners.get(name).add(cb);
          return () => listeners.get(name).delete(cb);
        },
        open: async () => null,
        onDragDrop: () => () => {},
      };
    });
    await page.route('http://ovs.localhost/**', async (r) => {
      const resp = await fetch(srv.origin + new URL(r.request().url()).pathname);
      r.fulfill({ status: resp.status, headers: Object.fromEntries(resp.headers), body: Buffer.from(await resp.arrayBuffer()) });
    });
    await playerInit(page);
    await page.goto('http://ovs.localhost/app/index.html');
    await playerReady(page);
    pageRef = page;
    return page;
  }

  const snap = (page) => page.evaluate(() => __qn.grab.snap());

  it('searches, streams a result, queues two saves, cancels one whose start is pending, saves the other', async (t) => {
    if (skip) return t.skip(skip);
    const calls = [];
    let release;
    const held = new Promise((r) => (release = r));
    let starts = 0;
    const page = await openPlayer(calls, (cmd) => (cmd === 'ytdl_start' && ++starts === 1 ? held : null));

    // A keyword search on one site lists the downloader's rows (entries without an address dropped).
    await page.evaluate(() => __qn.grab.open());
    await page.waitForSelector('#dlgGrab[open]');
    await page.waitForFunction(() => /2025\.06\.30/.test(document.getElementById('gEngineText')?.textContent ?? ''));
    await page.selectOption('#grabSite', 'yt');
    await page.fill('#grabSearch', 'cats');
    await page.click('#grabFind');
    await page.waitForFunction(() => !__qn.grab.snap().searching && __qn.grab.snap().rows.length > 0, null, { timeout: 30000 });
    const found = await snap(page);
    assert.ok(
      found.rows.some((r) => r.title === '검색 결과 検索' && r.url === 'https://www.youtube.com/watch?v=abcdEFGH123'),
      JSON.stringify(found.rows),
    );
    assert.equal(found.status, `${found.rows.length} found`);
    const search = calls.find((c) => c.cmd === 'ytdl_search');
    assert.deepEqual([search.args.q, search.args.site, search.args.n], ['cats', 'yt', 20]);
    assert.ok(search.args.gen >= 1);
    // Titles from the downloader are text, never markup.
    assert.equal(await page.$$eval('#grabList .gx-title img, #grabList .gx-title script', (l) => l.length), 0);

    // A page link is looked up as one row; playing it streams it into the player.
    const watch = `${srv.origin}/watch/clip`;
    await page.fill('#grabSearch', watch);
    await page.click('#grabFind');
    await page.waitForFunction((u) => __qn.grab.snap().rows.length === 1 && __qn.grab.snap().rows[0].url === u, watch, { timeout: 30000 });
    assert.equal((await snap(page)).rows[0].title, 'Test clip');
    assert.equal(calls.filter((c) => c.cmd === 'ytdl_info').at(-1).args.typed, true);
    await page.click('#grabList .gx-play');
    await page.waitForFunction(
      () => {
        const v = document.getElementById('video');
        return __pb.snap().name === 'Test clip' && !v.paused && v.currentTime > 0.3;
      },
      null,
      { timeout: 60000, polling: 100 },
    );
    assert.equal(await page.evaluate(() => __qn.grab.isOpen()), false);
    assert.ok(calls.some((c) => c.cmd === 'ytdl_stream' && c.args.url === watch));
    const seen = await page.evaluate(() => JSON.parse(localStorage.getItem('qn.grab.seen')));
    assert.deepEqual(seen, ['127.0.0.1/watch/clip']);
    await page.evaluate(() => document.getElementById('video').pause());

    // Two saves: the whole video (its start answer held back) and a section of it.
    await page.evaluate(() => __qn.grab.open());
    await page.waitForSelector('#grabList .gx-save');
    await page.click('#grabList .gx-save');
    await page.waitForFunction(() => __qn.grab.snap().queue.length === 1);
    await page.evaluate((u) => __qn.grab.save(u, 'Test clip', 2, 5), watch);
    await page.click('#gTab-queue');
    assert.equal(await page.textContent('#gQueueN'), '2');
    // Cancel the first while its start has not answered: nothing is reported yet.
    await page.click('#grabQueue li[data-state="run"] .gx-cancel');
    let q = (await snap(page)).queue;
    assert.deepEqual(
      q.map((e) => e.state),
      ['cancel', 'wait'],
    );
    assert.equal(q[0].id, null);
    release();
    // The id arrives, the job is cancelled at once, then the section job runs to the end.
    await page.waitForFunction(() => __qn.grab.snap().queue[1].state === 'done', null, { timeout: 60000, polling: 100 });
    q = (await snap(page)).queue;
    assert.equal(q[0].state, 'cancel');
    assert.ok(q[0].id, 'the cancelled entry learned its id');
    const cancels = calls.filter((c) => c.cmd === 'ytdl_cancel').map((c) => c.args.id);
    assert.deepEqual(cancels, [q[0].id]);
    const cancelled = events.find((e) => e.payload?.id === q[0].id && e.payload.state !== 'running');
    assert.equal(cancelled?.payload.state, 'cancelled');
    const startArgs = calls.filter((c) => c.cmd === 'ytdl_start').map((c) => c.args);
    assert.deepEqual(startArgs[1].opts, { subs: false, thumb: false, from: 2, to: 5 });
    assert.ok(q[1].path && existsSync(q[1].path), q[1].path);
    assert.match(readFileSync(q[1].path, 'utf8'), /WEBVTT|clip/);
    assert.ok(q[1].path.startsWith(join(home, 'Downloads')) || q[1].path.includes('Orvellascope'), q[1].path);
    // The queue shows what happened; the saved video is listed.
    await page.waitForSelector('#grabQueue li[data-state="done"]');
    assert.deepEqual(await page.$$eval('#grabQueue li .gx-meta', (l) => l.map((x) => x.textContent)), ['Saved', 'Cancelled']);
    const lib = await page.evaluate(() => JSON.parse(localStorage.getItem('qn.grab.lib')));
    assert.equal(lib[0].path, q[1].path);
    if (process.env.OVS_SHOTS) {
      mkdirSync(process.env.OVS_SHOTS, { recursive: true });
      await page.screenshot({ path: join(process.env.OVS_SHOTS, 'grab-queue.png') });
    }
    await page.close();
  });
});
