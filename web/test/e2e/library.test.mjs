// The library on the real player page in chromium, over the real native side
// (the headless command host): a folder of ffmpeg-made clips opened through
// `list_media`, reordered, the current item removed, Next and Previous,
// resume after a reload, and the A-B loop.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { copyFileSync, mkdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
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
  startServer,
  tempDir,
} from './playback-support.mjs';

/** The page's key of a file: FNV-1a over "name|size" (UTF-16 units) in base 36, then the size in base 36. */
function fileKeyOf(name, size) {
  const s = `${name}|${size}`;
  let h = 0x811c9dc5;
  for (let i = 0; i < s.length; i++) {
    h ^= s.charCodeAt(i);
    h = Math.imul(h, 16777619) >>> 0;
  }
  return h.toString(36) + size.toString(36);
}

describe('library with the real native side', () => {
  let inv = null;
  let skip = false;
  let media;
  let srv;
  let browser;
  let show;

  before(async () => {
    const bin = findInvoke();
    if (!bin) {
      skip = 'no headless command host built (build/<dir>/ovs-invoke)';
      return;
    }
    media = tempDir('ovs-lib-media-');
    makeFixtures(media, ['clip30.mp4']);
    show = join(media, 'Show');
    mkdirSync(show);
    for (const n of ['Ep 10.mp4', 'Ep 2.mp4', 'Ep 1.mp4']) copyFileSync(join(media, 'clip30.mp4'), join(show, n));
    writeFileSync(join(show, 'readme.txt'), 'not media');
    // Two sound tracks (440 Hz and 880 Hz) for the remembered track choice, and two chapters.
    const meta = join(media, 'chapters.txt');
    writeFileSync(
      meta,
      ';FFMETADATA1\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=0\nEND=6000\ntitle=Cold open\n[CHAPTER]\nTIMEBASE=1/1000\nSTART=6000\nEND=20000\ntitle=Part two\n',
    );
    const dual = spawnSync('ffmpeg', [
      '-hide_banner',
      '-loglevel',
      'error',
      '-y',
      '-f',
      'lavfi',
      '-i',
      'testsrc2=size=320x240:rate=25:duration=20',
      '-f',
      'lavfi',
      '-i',
      'sine=frequency=440:sample_rate=48000:duration=20',
      '-f',
      'lavfi',
      '-i',
      'sine=frequency=880:sample_rate=48000:duration=20',
      '-f',
      'ffmetadata',
      '-i',
      meta,
      '-map',
      '0:v',
      '-map',
      '1:a',
      '-map',
      '2:a',
      '-map_chapters',
      '3',
      '-c:v',
      'libx264',
      '-preset',
      'ultrafast',
      '-pix_fmt',
      'yuv420p',
      '-c:a',
      'aac',
      join(media, 'dual.mkv'),
    ]);
    if (dual.status !== 0) throw new Error(`ffmpeg: ${dual.stderr}`);
    const recap = join(media, 'Recap');
    mkdirSync(recap);
    copyFileSync(join(media, 'clip30.mp4'), join(recap, 'Recap 1.mp4'));
    writeFileSync(
      join(recap, 'Recap 1.srt'),
      '1\n00:00:01,000 --> 00:00:03,000\nfirst line\n\n2\n00:00:08,000 --> 00:00:10,000\nthe line before <i>the break</i>\n\n3\n00:00:14,000 --> 00:00:16,000\nlater\n',
    );
    inv = new Invoker(bin);
    const missing = await nativeReady(inv, join(show, 'Ep 1.mp4'));
    if (missing.length) skip = `the native side does not offer ${missing.join(', ')} yet (${bin})`;
    srv = await startServer({ pageDir: playerDist(), mediaDir: media });
    browser = await launchChromium();
  });

  after(async () => {
    await browser?.close();
    await srv?.close();
    await inv?.close();
    if (media) rmSync(media, { recursive: true, force: true });
  });

  async function openPlayer() {
    const page = await browser.context.newPage();
    await installBridge(page, (cmd, args) => (cmd === 'dialog:open' ? null : inv.call(cmd, args)));
    await page.route('http://ovs.localhost/**', async (r) => {
      const resp = await fetch(srv.origin + new URL(r.request().url()).pathname);
      r.fulfill({ status: resp.status, headers: Object.fromEntries(resp.headers), body: Buffer.from(await resp.arrayBuffer()) });
    });
    await playerInit(page);
    await page.goto('http://ovs.localhost/app/index.html');
    await playerReady(page);
    return page;
  }

  const names = (page) => page.$$eval('#plList .pl-name', (l) => l.map((x) => x.textContent));
  const current = (page) => page.textContent('#plList [aria-current="true"] .pl-name');
  const playingName = (page, name) =>
    page.waitForFunction(
      (n) => {
        const v = document.getElementById('video');
        return __pb.snap().name === n && !v.paused && v.currentTime > 0.2;
      },
      name,
      { timeout: 30000, polling: 50 },
    );

  it('opens a folder in natural order, reorders, removes the current item, steps, resumes after a reload, loops A-B', async (t) => {
    if (skip) return t.skip(skip);
    const page = await openPlayer();
    assert.equal(await page.evaluate((d) => __qn.lib.openFolder(d), show), 3);
    await page.click('#panelBtn');
    assert.deepEqual(await names(page), ['Ep 1.mp4', 'Ep 2.mp4', 'Ep 10.mp4']);
    assert.equal(await page.textContent('#plCount'), 'Items: 3');
    await playingName(page, 'Ep 1.mp4');

    // Ep 10 up one place: the current item stays current.
    await page.click('#plList .pl-row:nth-child(3) button[aria-label="Move up"]');
    assert.deepEqual(await names(page), ['Ep 1.mp4', 'Ep 10.mp4', 'Ep 2.mp4']);
    assert.equal(await current(page), 'Ep 1.mp4');
    // Removing the current item starts the one now at its place.
    await page.click('#plList .pl-row:nth-child(1) button[aria-label="Remove"]');
    await playingName(page, 'Ep 10.mp4');
    assert.deepEqual(await names(page), ['Ep 10.mp4', 'Ep 2.mp4']);
    await page.click('#nextBtn');
    await playingName(page, 'Ep 2.mp4');
    await page.click('#prevBtn');
    await playingName(page, 'Ep 10.mp4');

    // A-B loop over 1 s … 3 s: reaching B goes back to A.
    await page.evaluate(() => __pb.road.seek(1));
    await page.waitForFunction(() => __pb.road.currentTime() >= 1 && __pb.road.currentTime() < 2);
    await page.evaluate(() => __qn.lib.abStep());
    await page.waitForFunction(() => __pb.road.currentTime() >= 3 && __pb.road.currentTime() < 4);
    await page.evaluate(() => __qn.lib.abStep());
    const ab = await page.evaluate(() => __qn.lib.ab());
    assert.ok(ab.a !== null && ab.b !== null && ab.b - ab.a >= 0.5, JSON.stringify(ab));
    await page.waitForFunction(
      (b) => {
        const now = __pb.road.currentTime();
        if (now >= b - 0.05) window.__reachedB = true;
        return window.__reachedB && now < b - 0.5;
      },
      ab.b,
      { timeout: 20000, polling: 20 },
    );
    // Save the loop under its suggested name; it is listed for the item.
    await page.click('#tab-notes');
    await page.click('#loopSave');
    await page.waitForSelector('#askDlg[open]');
    await page.click('#askOk');
    await page.waitForSelector('#loopList .chip');
    assert.match(await page.textContent('#loopList .chip'), /^🔁 0:0\d–0:0\d$/);
    await page.click('#tab-playlist');
    await page.evaluate(() => __qn.lib.abStep());
    assert.deepEqual(await page.evaluate(() => __qn.lib.ab()), { a: null, b: null });

    // Leave Ep 10 at 12 s, reload, open the folder again and pick Ep 10: it resumes there.
    await page.evaluate(() => __pb.road.seek(12));
    await page.waitForFunction(() => __pb.road.currentTime() > 12.2);
    await page.evaluate(() => document.getElementById('video').pause());
    await page.waitForFunction(() => __qn.lib.resume()?.pos === 12);
    await page.reload();
    await playerReady(page);
    assert.deepEqual(await page.$$eval('#recentList .recent-name', (l) => l.map((x) => x.textContent)), [
      'Ep 10.mp4',
      'Ep 2.mp4',
      'Ep 1.mp4',
    ]);
    await page.evaluate((d) => __qn.lib.openFolder(d, false), show);
    await page.click('#panelBtn');
    await page.click('#plList .pl-row:nth-child(3) .pl-name');
    await page.waitForFunction(() => __pb.snap().name === 'Ep 10.mp4' && __pb.road.currentTime() >= 11.9, null, { timeout: 30000 });
    assert.equal(await page.textContent('#toast .toast-msg'), 'Resumed from 0:12');
    await page.close();
  });

  it('favourites and notes of a playing item, through the panel tabs', async (t) => {
    if (skip) return t.skip(skip);
    const page = await openPlayer();
    await page.evaluate((d) => __qn.lib.openFolder(d), show);
    await playingName(page, 'Ep 1.mp4');
    await page.click('#favBtn');
    assert.equal(await page.textContent('#favBtn'), '★');
    const favs = await page.evaluate(() => __qn.lib.favourites());
    assert.equal(favs.length, 1);
    assert.deepEqual([favs[0].kind, favs[0].path, favs[0].title], ['path', join(show, 'Ep 1.mp4'), 'Ep 1.mp4']);
    await page.click('#panelBtn');
    await page.click('#tab-favs');
    assert.equal(await page.textContent('#favList .fav-title'), 'Ep 1.mp4');
    // Arrow keys move between tabs.
    await page.focus('#tab-favs');
    await page.keyboard.press('ArrowRight');
    assert.equal(await page.getAttribute('#tab-notes', 'aria-selected'), 'true');
    await page.fill('#noteText', 'a line worth keeping');
    await page.keyboard.press('Enter');
    await page.click('#sec-notes button[aria-label="Bookmark this moment"]');
    assert.deepEqual(await page.$$eval('#noteList .note-text', (l) => l.map((x) => x.textContent)).then((x) => x.sort()), [
      'a line worth keeping',
      '★',
    ]);
    // Off again: the button turns back, the list is empty.
    await page.click('#favBtn');
    assert.equal(await page.textContent('#favBtn'), '☆');
    assert.deepEqual(await page.evaluate(() => __qn.lib.favourites()), []);
    await page.close();
  });

  it('a file starts with its remembered speed, picture shape, sync and sound track, and says so', async (t) => {
    if (skip) return t.skip(skip);
    const page = await openPlayer();
    await page.evaluate((p) => __qn.lib.openFolder(p), media);
    await page.waitForFunction(() => __pb.snap().name === 'clip30.mp4' || __pb.snap().name === 'dual.mkv', null, { timeout: 30000 });
    // Remember a record for dual.mkv as the controls would have written it, then play it afresh.
    const key = await page.evaluate(async () => {
      const i = __qn.lib.playlist().names.indexOf('dual.mkv');
      await __pb.road.play(i);
      return __qn.lib.keyOf();
    });
    await page.waitForFunction(() => __pb.snap().name === 'dual.mkv' && __pb.road.currentTime() > 0.2, null, { timeout: 30000 });
    await page.evaluate(
      (k) => localStorage.setItem('qn.pf.' + k, JSON.stringify({ speed: 1.5, subDelay: 0.5, aspect: 'fill', zoom: 120, audio: 1 })),
      key,
    );
    await page.evaluate(async () => {
      const names = __qn.lib.playlist().names;
      await __pb.road.play(names.indexOf('clip30.mp4'));
    });
    await page.waitForFunction(() => __pb.snap().name === 'clip30.mp4', null, { timeout: 30000 });
    await page.evaluate(async () => {
      await __pb.road.play(__qn.lib.playlist().names.indexOf('dual.mkv'));
    });
    await page.waitForFunction(() => document.getElementById('osd')?.textContent?.startsWith('This file’s settings:'), null, {
      timeout: 30000,
      polling: 20,
    });
    assert.equal(await page.textContent('#osd'), 'This file’s settings: 1.5× · Sync +0.5s · Fill (crop) 120% · Audio track #2');
    // The message comes as the item starts; the element takes the speed once its source is set.
    await page.waitForFunction(() => document.getElementById('video').playbackRate === 1.5, null, { timeout: 10000 }).catch(() => {});
    const st = await page.evaluate(() => {
      const v = document.getElementById('video');
      return { rate: v.playbackRate, fit: v.style.objectFit, transform: v.style.transform, audio: __pb.road.snapshot().audio };
    });
    assert.equal(st.rate, 1.5);
    assert.equal(st.fit, 'cover');
    assert.match(st.transform, /scale\(1\.2/);
    assert.equal(st.audio, 1);

    // The info tab names the file's form and lists its chapters; a chapter seeks to its start.
    await page.click('#panelBtn');
    await page.click('#tab-info');
    const info = await page.$$eval('#infoList dt', (l) => l.map((x) => x.textContent));
    for (const k of ['Name', 'Type', 'Duration', 'Resolution', 'Video codec', 'Audio codec', 'Engine', 'Chapters', 'Location'])
      assert.ok(info.includes(k), `${k} in ${info}`);
    assert.deepEqual(await page.$$eval('#infoList .chapter-link', (l) => l.map((x) => x.textContent)), [
      '0:00  Cold open',
      '0:06  Part two',
    ]);
    await page.click('#infoList .chapter-link >> nth=1');
    await page.waitForFunction(() => Math.abs(__pb.road.currentTime() - 6) < 1.5);
    await page.close();
  });

  it('after days away, resuming recalls the line heard last', async (t) => {
    if (skip) return t.skip(skip);
    const page = await openPlayer();
    const file = join(media, 'Recap', 'Recap 1.mp4');
    const key = fileKeyOf('Recap 1.mp4', statSync(file).size);
    // Left at 20 s three days ago: it resumes 10 s earlier (half the position at most), at 10 s.
    await page.evaluate(
      ([k, at]) => {
        localStorage.setItem('qn.resume.' + k, '20');
        localStorage.setItem('qn.rs.' + k, String(at));
        // The default-player question would take the toast's place.
        localStorage.setItem('qn.defaultAsked', String(Date.now()));
      },
      [key, Date.now() - 3 * 86400000],
    );
    await page.reload();
    await playerReady(page);
    await page.evaluate((d) => __qn.lib.openFolder(d), join(media, 'Recap'));
    await page.waitForFunction(() => document.querySelector('#toast .toast-msg')?.textContent?.startsWith('Previously:'), null, {
      timeout: 30000,
      polling: 50,
    });
    assert.equal(await page.textContent('#toast .toast-msg'), 'Previously: the line before the break');
    assert.equal(await page.textContent('#toast .toast-act'), 'Start over');
    await page.click('#toast .toast-act');
    await page.waitForFunction(() => __pb.road.currentTime() < 3);
    assert.equal(await page.evaluate(() => __qn.lib.resume()), null);
    await page.close();
  });
});
