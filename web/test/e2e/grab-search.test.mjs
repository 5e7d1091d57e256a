// The search side of "Grab videos" and the link dialogs on the real player page in chromium,
// with a scripted desktop bridge whose answers the test releases one by one: the bot search
// shows rows as each source answers and counts them out of 7, Stop voids the older answers
// and reports what came, the first search raises the generation to the program's, a product
// code is searched in two forms, "More results" ends when a page adds nothing, and the link
// dialogs refuse or hand on links by their verdict.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { installBridge, launchChromium, playerDist, playerInit, playerReady, startServer, tempDir } from './playback-support.mjs';

const row = (id, title, extra = {}) => ({
  url: `https://www.youtube.com/watch?v=${id}`,
  title,
  channel: 'Chan',
  duration: 200,
  thumbnail: null,
  views: 10,
  ...extra,
});

describe('grab search and link dialogs with a scripted bridge', () => {
  let srv;
  let browser;

  before(async () => {
    srv = await startServer({ pageDir: playerDist(), mediaDir: tempDir('ovs-grab-empty-') });
    browser = await launchChromium();
  });
  after(async () => {
    await browser?.close();
    await srv?.close();
  });

  /** A page whose `ytdl_search` and `ytdl_web_search` calls wait until the test answers them. */
  async function open() {
    const calls = [];
    const waiting = [];
    const page = await browser.context.newPage();
    await installBridge(
      page,
      (cmd, args) => {
        if (cmd === 'ytdl_status') return { installed: true, version: '2025.06.30' };
        if (cmd === 'ytdl_search_gen') return 41;
        if (cmd === 'ytdl_search_stop') return null;
        if (cmd === 'ytdl_search' || cmd === 'ytdl_web_search')
          return new Promise((resolve, reject) => waiting.push({ cmd, args, resolve, reject }));
        if (cmd === 'ytdl_start') return 'yt9';
        if (cmd === 'download_start') return 'dl1';
        return null;
      },
      calls,
    );
    await page.route('http://ovs.localhost/**', async (r) => {
      const resp = await fetch(srv.origin + new URL(r.request().url()).pathname);
      r.fulfill({ status: resp.status, headers: Object.fromEntries(resp.headers), body: Buffer.from(await resp.arrayBuffer()) });
    });
    await playerInit(page);
    await page.goto('http://ovs.localhost/app/index.html');
    await playerReady(page);
    const take = async (pred) => {
      for (let i = 0; i < 400; i++) {
        const at = waiting.findIndex(pred);
        if (at >= 0) return waiting.splice(at, 1)[0];
        await new Promise((r) => setTimeout(r, 10));
      }
      throw new Error('no such call: ' + JSON.stringify(waiting.map((w) => [w.cmd, w.args])));
    };
    return { page, calls, waiting, take };
  }

  const snap = (page) => page.evaluate(() => __qn.grab.snap());

  it('bot search: rows as sources answer, the count out of 7, Stop voids the rest', async () => {
    const { page, calls, take, waiting } = await open();
    await page.evaluate(() => __qn.grab.open());
    await page.fill('#grabSearch', 'lofi beats');
    await page.click('#grabFind');
    const yt = await take((w) => w.args.site === 'yt');
    // The first search of the run takes a generation above the program's.
    assert.ok(yt.args.gen > 41, JSON.stringify(yt.args));
    assert.equal(yt.args.n, 40);
    assert.equal(await page.textContent('#grabFind'), '■ Stop');
    assert.equal(await page.isVisible('#grabBot'), false);
    yt.resolve([row('a', 'Lofi beats one'), row('b', 'Lofi beats two')]);
    await page.waitForFunction(() => __qn.grab.snap().rows.length === 2);
    await page.waitForFunction(() => /1\/7 sources · results: 2/.test(document.getElementById('grabStatus').textContent));
    const nico = await take((w) => w.args.site === 'nico');
    assert.deepEqual([nico.args.n, nico.args.newest], [15, true]);
    const evil = '<img src=x onerror="window.__pwned=1">Nico beats';
    nico.resolve([row('a', 'dup of a'), row('n', evil, { url: 'https://www.nicovideo.jp/watch/sm9', channel: '<b>bold</b>' })]);
    await page.waitForFunction(() => __qn.grab.snap().rows.length === 3);
    // A title or channel from a site is text, never markup.
    assert.equal(await page.$$eval('#grabList img:not(.gx-thumb), #grabList b', (l) => l.length), 0);
    assert.ok((await page.$$eval('#grabList .gx-title', (l) => l.map((x) => x.textContent))).includes(evil));
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.match(await page.textContent('#grabStatus'), /2\/7 sources · results: 3/);
    assert.equal(await page.textContent('#grabList .gx-src-nico'), 'NICO');
    // Stop: a newer generation goes to the program, the rows so far stay, late answers are void.
    const gen = (await snap(page)).gen;
    await page.click('#grabFind');
    const stop = calls.find((c) => c.cmd === 'ytdl_search_stop');
    assert.equal(stop.args.gen, gen + 1);
    assert.equal(await page.textContent('#grabStatus'), 'Search stopped · 3 found so far');
    for (const w of waiting.splice(0)) w.resolve([row('late' + w.args.site, 'late')]);
    await new Promise((r) => setTimeout(r, 200));
    assert.equal((await snap(page)).rows.length, 3);
    assert.equal(await page.textContent('#grabFind'), 'Find');
    assert.equal(await page.isHidden('#grabMore'), true);
    await page.close();
  });

  it('one site: a product code in two forms, the variants named, more results until a page adds nothing', async () => {
    const { page, take } = await open();
    await page.evaluate(() => __qn.grab.open());
    await page.selectOption('#grabSite', 'yt');
    await page.fill('#grabSearch', 'abc 1234');
    await page.click('#grabFind');
    const a = await take((w) => w.args.q === 'abc 1234');
    const b = await take((w) => w.args.q === 'ABC-1234');
    assert.deepEqual([a.args.n, b.args.n, a.args.site], [20, 20, 'yt']);
    a.resolve([row('x1', 'ABC-1234 trailer')]);
    b.reject('ERROR: [youtube] x: Unable to download API page: HTTP Error 503');
    await page.waitForFunction(() => !__qn.grab.snap().searching);
    assert.equal(await page.textContent('#grabStatus'), '1 found · also searched as: abc 1234 / ABC-1234 / ABC1234 / ABC 1234');
    assert.equal(await page.isVisible('#grabMore'), true);
    await page.click('#grabMore');
    const more = await take((w) => w.args.q === 'abc 1234');
    assert.equal(more.args.n, 40);
    (await take((w) => w.args.q === 'ABC-1234')).resolve([]);
    more.resolve([row('x1', 'ABC-1234 trailer')]);
    await page.waitForFunction(() => !__qn.grab.snap().searching);
    assert.match(await page.textContent('#grabStatus'), / · No more results$/);
    assert.equal(await page.isHidden('#grabMore'), true);

    // A failure of every form is put into words.
    await page.fill('#grabSearch', 'zzz');
    await page.click('#grabFind');
    (await take((w) => w.args.q === 'zzz')).reject('ERROR: [youtube] x: Sign in to confirm your age. This video may be inappropriate');
    await page.waitForFunction(() => !__qn.grab.snap().searching);
    assert.equal(await page.textContent('#grabStatus'), 'This video needs a login or membership, so it can’t be grabbed.');
    // Stored: the search history, newest first.
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('qn.grab.hist'))), ['zzz', 'abc 1234']);
    await page.close();
  });

  it('the web build offers the desktop app instead of grabbing', async () => {
    const page = await browser.context.newPage();
    await page.route('http://ovs.localhost/**', async (r) => {
      const resp = await fetch(srv.origin + new URL(r.request().url()).pathname);
      r.fulfill({ status: resp.status, headers: Object.fromEntries(resp.headers), body: Buffer.from(await resp.arrayBuffer()) });
    });
    await playerInit(page);
    await page.goto('http://ovs.localhost/app/index.html');
    await playerReady(page);
    await page.evaluate(() => __qn.grab.open('cats'));
    await page.waitForSelector('#dlgGrab[open] .gx-web');
    assert.match(await page.textContent('#dlgGrab .gx-web p'), /works in the desktop app/);
    assert.equal(await page.$('#grabSearch'), null);
    await page.close();
  });

  it('open-link, save-from-link and find dialogs decide by the link verdict', async () => {
    const { page, calls } = await open();
    // Open a media link: a DRM service is refused in place; a host typed without a scheme gets https.
    await page.evaluate(() => __qn.grab.openLink());
    await page.fill('#urlInput', 'https://www.netflix.com/watch/1');
    await page.click('#urlPlay');
    assert.equal(await page.textContent('#urlMsg'), 'netflix.com is a DRM-protected service: its videos can’t be played or saved here.');
    await page.fill('#urlInput', 'media.example.org/clips/a.mp4');
    await page.click('#urlPlay');
    await page.waitForFunction(() => __pb.snap().name === 'a.mp4');
    assert.equal(await page.evaluate(() => document.getElementById('dlgUrl').open), false);

    // Save from a link: a signed link goes to the downloader on the desktop; a plain file is downloaded.
    await page.evaluate(() => __qn.grab.openSave('https://cdn.example/v.mp4?Signature=abc'));
    assert.equal(await page.textContent('#dlMsg'), '');
    assert.equal(await page.inputValue('#dlName'), 'v.mp4');
    await page.click('#dlGo');
    await page.waitForFunction(() => __qn.grab.snap().link.current?.id === 'yt9');
    assert.deepEqual(calls.find((c) => c.cmd === 'ytdl_start').args, {
      url: 'https://cdn.example/v.mp4?Signature=abc',
      quality: 'best',
      opts: {},
      typed: true,
    });
    await page.click('#dlCancel');
    assert.ok(calls.some((c) => c.cmd === 'ytdl_cancel' && c.args.id === 'yt9'));
    await page.evaluate(() => __qn.grab.openSave('https://cdn.example/files/con.mp4'));
    assert.equal(await page.inputValue('#dlName'), 'download.mp4');
    await page.fill('#dlName', 'my/clip?.mp4');
    await page.click('#dlGo');
    await page.waitForFunction(() => __qn.grab.snap().link.current?.id === 'dl1');
    assert.deepEqual(calls.find((c) => c.cmd === 'download_start').args, {
      url: 'https://cdn.example/files/con.mp4',
      filename: 'my_clip_.mp4',
    });
    // Its progress and end come as events for its id; the history keeps the file.
    await page.evaluate(() => __qn.grab.progress({ id: 'dl1', state: 'running', done: 512, total: 1024 }));
    assert.equal(await page.textContent('#dlProgText'), '512 B of 1.0 KB');
    await page.evaluate(() =>
      __qn.grab.progress({ id: 'dl1', state: 'done', done: 1024, total: 1024, path: '/home/u/Downloads/my_clip_.mp4' }),
    );
    assert.equal(await page.textContent('#dlMsg'), 'Download complete');
    assert.match(await page.textContent('#dlHist li'), /^✓ my_clip_\.mp4 · /);
    await page.click('#dlDlgClose').catch(() => page.keyboard.press('Escape'));

    // Find videos: a platform page hands over to "Grab videos"; the clipboard's links are listed.
    await page.evaluate(() => __qn.grab.openFind());
    await page.fill('#findUrl', 'https://www.youtube.com/watch?v=abc');
    await page.click('#findScan');
    await page.waitForSelector('#dlgGrab[open]');
    assert.equal(await page.inputValue('#grabSearch'), 'https://www.youtube.com/watch?v=abc');
    await page.close();
  });
});
