// The web build in Debian's chromium, served on 127.0.0.1.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { spawnSync } from 'node:child_process';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { booted, distInBrowser, openPage, serveDist } from './harness.mjs';

const dist = distInBrowser();

describe('web build', () => {
  it('starts under the content-security policy with defaults, English and no errors', async () => {
    const { page, problems } = await openPage(dist.browser.context, dist.srv.origin + '/app/');
    await booted(page);
    assert.equal(await page.title(), 'Orvellascope Player');
    assert.equal(await page.getAttribute('html', 'data-build'), 'web');
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.equal(await page.textContent('#homeOpenBtn'), 'Open files');
    assert.equal(await page.getAttribute('#playBtn', 'title'), 'Play');
    assert.equal(await page.isHidden('#onTopBtn'), true, 'the always-on-top button is desktop only');
    assert.equal(await page.evaluate(() => globalThis.__qn.version), '0.1.80');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('starts with defaults from hostile storage', async () => {
    const { page, problems } = await openPage(dist.browser.context, null, {
      init: {
        fn: () => {
          if (sessionStorage.getItem('seeded')) return;
          sessionStorage.setItem('seeded', '1');
          localStorage.setItem(
            'qn.settings',
            JSON.stringify({ volume: 'loud', muted: 'yes', theme: ['light'], speed: '9'.repeat(50), eq: { a: 1 } }),
          );
          localStorage.setItem('qn.lang', 'x'.repeat(5000));
          localStorage.setItem('qn.tips.seen', '{"not":"a list"}');
          localStorage.setItem('qn.grab.fav', '{broken');
        },
      },
    });
    await page.goto(dist.srv.origin + '/app/');
    await booted(page);
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    const system = await page.evaluate(() => (matchMedia('(prefers-color-scheme: light)').matches ? 'light' : 'dark'));
    assert.equal(await page.getAttribute('html', 'data-theme'), system, 'a bad theme falls back to the system one');
    assert.deepEqual(await page.evaluate(() => [document.getElementById('video').volume, document.getElementById('video').muted]), [
      1,
      false,
    ]);
    assert.equal(await page.evaluate(() => localStorage.getItem('qn.grab.fav')), null, 'the old favourites key is removed');
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('chooses the language from the address, storage and browser, and switches it', async () => {
    const { page } = await openPage(dist.browser.context, dist.srv.origin + '/app/?lang=pt-BR');
    await booted(page);
    assert.equal(await page.getAttribute('html', 'lang'), 'pt');
    assert.equal(await page.textContent('#homeOpenBtn'), 'Abrir arquivos');
    assert.equal(await page.textContent('#askCancel'), 'Cancelar');
    assert.equal(await page.getAttribute('#quickBtn', 'title'), 'Ajustes rápidos');

    await page.goto(dist.srv.origin + '/app/?lang=zh-Hant');
    await booted(page);
    assert.equal(await page.getAttribute('html', 'lang'), 'zh-TW');

    await page.evaluate(() => localStorage.setItem('qn.lang', 'de'));
    await page.goto(dist.srv.origin + '/app/?lang=xx-unknown');
    await booted(page);
    assert.equal(await page.getAttribute('html', 'lang'), 'de');

    await page.selectOption('#langSel', 'ko');
    await page.waitForFunction(() => document.documentElement.lang === 'ko');
    assert.equal(await page.textContent('#homeOpenBtn'), '파일 열기');
    assert.equal(await page.evaluate(() => localStorage.getItem('qn.lang')), 'ko', 'stored raw');
    assert.match(page.url(), /[?&]lang=ko\b/, 'the lang parameter is rewritten');
    await page.evaluate(() => localStorage.removeItem('qn.lang'));
    await page.close();
  });

  it('opens browser files: classification, de-duplication and the unsupported message', async () => {
    const { page } = await openPage(dist.browser.context, dist.srv.origin + '/app/');
    await booted(page);
    // Files on disk keep their modification time between two picks.
    const dir = mkdtempSync(join(tmpdir(), 'ovs-files-'));
    const files = ['ep10.webm', 'ep2.webm'].map((n) => {
      writeFileSync(join(dir, n), n);
      return join(dir, n);
    });
    await page.setInputFiles('#fileInput', files);
    await page.waitForFunction(() => document.querySelectorAll('#plList li').length === 2);
    assert.deepEqual(await page.$$eval('#plList .pl-name', (l) => l.map((x) => x.textContent)), ['ep2.webm', 'ep10.webm']);
    assert.equal(await page.title(), 'ep2.webm — Orvellascope');
    await page.setInputFiles('#fileInput', files);
    await page.waitForTimeout(200);
    assert.equal(await page.$$eval('#plList li', (l) => l.length), 2, 'the same files are not added twice');
    await page.setInputFiles('#fileInput', [{ name: 'notes.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF') }]);
    await page.waitForSelector('#toast:not([hidden])');
    assert.equal(await page.textContent('#toast .toast-msg'), '“notes.pdf” isn’t a video, music or subtitle file.');
    await page.close();
    rmSync(dir, { recursive: true, force: true });
  });

  it('previews the hovered time of a browser file above the progress bar', async () => {
    const { page } = await openPage(dist.browser.context, dist.srv.origin + '/app/');
    await booted(page);
    const dir = mkdtempSync(join(tmpdir(), 'ovs-preview-'));
    const clip = join(dir, 'counter.webm');
    const r = spawnSync('ffmpeg', [
      '-hide_banner',
      '-loglevel',
      'error',
      '-y',
      '-f',
      'lavfi',
      '-i',
      'testsrc2=size=320x180:rate=25:duration=20',
      '-c:v',
      'libvpx',
      '-deadline',
      'realtime',
      '-b:v',
      '400k',
      '-g',
      '25',
      clip,
    ]);
    assert.equal(r.status, 0, String(r.stderr));
    await page.setInputFiles('#fileInput', [clip]);
    await page.waitForFunction(() => {
      const v = document.getElementById('video');
      return v.videoWidth > 0 && v.duration > 19;
    });
    const box = await page.locator('#seekBar').boundingBox();
    const at = async (f) => page.mouse.move(box.x + box.width * f, box.y + box.height / 2);
    await page.hover('#controls');
    await at(0.5);
    await page.waitForFunction(() => Math.abs((__qn.lib.preview().at ?? -9) - 10) < 0.6);
    assert.equal(await page.isVisible('#seekPreview'), true);
    const size = await page.$eval('#seekPreview', (c) => [c.width, c.height]);
    assert.deepEqual(size, [160, 90]);
    // Quick moves while a seek runs: the last place wins.
    await at(0.9);
    await at(0.7);
    await at(0.25);
    await page.waitForFunction(() => Math.abs((__qn.lib.preview().at ?? -9) - 5) < 0.6);
    await page.mouse.move(box.x + box.width / 2, box.y - 200);
    await page.waitForFunction(() => !__qn.lib.preview().shown);
    await page.close();
    rmSync(dir, { recursive: true, force: true });
  });

  it('the start screen offers the ways in and the sixteen built-in tools', async () => {
    const { page } = await openPage(dist.browser.context, dist.srv.origin + '/app/');
    await booted(page);
    const titles = await page.$$eval('#homeTiles .tile-t', (l) => l.map((x) => x.textContent));
    // The web build has no downloader tile.
    assert.deepEqual(titles, [
      'Files on this device',
      'Whole folder',
      'Network stream',
      'Studio recording',
      'Broadcast studio',
      'Watch together',
      'Find videos',
      'Screen recording',
      'Save a direct link',
    ]);
    assert.equal(await page.$$eval('#homeTools .tool-tile', (l) => l.length), 16);
    assert.equal(await page.textContent('#homeTools .tool-tile:nth-child(4) .tile-t'), 'Play a link');
    // The start screen is above the empty video.
    assert.equal(await page.evaluate(() => document.elementFromPoint(innerWidth / 2, 60)?.closest('#home') !== null), true);
    await page.click('#homeTools .tool-tile:nth-child(4)');
    await page.waitForSelector('#dlgUrl[open]');
    assert.equal(await page.getAttribute('#urlInput', 'placeholder'), 'https://…/video.mp4');
    await page.keyboard.press('Escape');
    await page.close();
  });

  it('a favourite file opens again from its stored handle; without the handle the picker asks for it', async () => {
    const { page } = await openPage(dist.browser.context, dist.srv.origin + '/app/');
    const dir = mkdtempSync(join(tmpdir(), 'ovs-fav-'));
    const clip = join(dir, 'clip.webm');
    const r = spawnSync('ffmpeg', [
      '-hide_banner',
      '-loglevel',
      'error',
      '-y',
      '-f',
      'lavfi',
      '-i',
      'testsrc2=size=320x180:rate=25:duration=6',
      '-c:v',
      'libvpx',
      '-deadline',
      'realtime',
      '-b:v',
      '300k',
      clip,
    ]);
    assert.equal(r.status, 0, String(r.stderr));
    // The picker hands out a real file handle from the origin's private file system.
    await page.addInitScript(() => {
      window.__picks = 0;
      window.showOpenFilePicker = async () => {
        window.__picks++;
        const root = await navigator.storage.getDirectory();
        return [await root.getFileHandle('fav clip.webm')];
      };
    });
    await page.reload();
    await booted(page);
    await page.evaluate(async (b64) => {
      const root = await navigator.storage.getDirectory();
      const fh = await root.getFileHandle('fav clip.webm', { create: true });
      const w = await fh.createWritable();
      await w.write(Uint8Array.from(atob(b64), (c) => c.charCodeAt(0)));
      await w.close();
    }, readFileSync(clip).toString('base64'));
    const playing = () =>
      page.waitForFunction(() => {
        const v = document.getElementById('video');
        return document.title.startsWith('fav clip.webm') && v.currentTime > 0.1;
      });
    await page.click('#homeOpenBtn');
    await playing();
    await page.click('#favBtn');
    const favs = await page.evaluate(() => __qn.lib.favourites());
    assert.deepEqual([favs.length, favs[0].kind, favs[0].handle], [1, 'file', true]);

    // Next time: the favourite card opens the file without any picker.
    await page.reload();
    await booted(page);
    await page.click('#homeFavs .recent-open');
    await playing();
    assert.equal(await page.evaluate(() => window.__picks), 0);

    // With the handle gone, the user is asked to pick the file again and the picker opens.
    await page.evaluate(
      (id) =>
        new Promise((res, rej) => {
          const o = indexedDB.open('qn-favs', 1);
          o.onsuccess = () => {
            const tx = o.result.transaction('handles', 'readwrite');
            tx.objectStore('handles').delete(id);
            tx.oncomplete = () => res(null);
            tx.onerror = () => rej(tx.error);
          };
        }),
      favs[0].id,
    );
    await page.reload();
    await booted(page);
    // Every toast line shown from here on (another toast may follow at once).
    await page.evaluate(() => {
      window.__toasts = [];
      new MutationObserver(() => {
        const m = document.querySelector('#toast .toast-msg')?.textContent;
        if (m && window.__toasts.at(-1) !== m) window.__toasts.push(m);
      }).observe(document.body, { subtree: true, childList: true, characterData: true });
    });
    await page.click('#homeFavs .recent-open');
    await playing();
    assert.ok((await page.evaluate(() => window.__toasts)).includes('Pick “fav clip.webm” again to play it'));
    assert.equal(await page.evaluate(() => window.__picks), 1);
    await page.close();
    rmSync(dir, { recursive: true, force: true });
  });

  it('shows the first tip once, next to its anchor; "Don\'t show tips" turns them off', async () => {
    const { page } = await openPage(dist.browser.context, dist.srv.origin + '/app/');
    await booted(page);
    // The first tip shows on a first start: nothing played yet.
    await page.evaluate(() => {
      localStorage.removeItem('qn.tips.seen');
      localStorage.removeItem('qn.tips.off');
      localStorage.removeItem('qn.recent');
    });
    await page.reload();
    await booted(page);
    await page.waitForSelector('#tip:not([hidden])');
    assert.equal(await page.getAttribute('#tip', 'data-tip'), 'open');
    assert.equal(await page.textContent('#tip strong'), 'Start here');
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('qn.tips.seen'))), ['open']);
    await page.click('#tip button:not(.primary)');
    assert.equal(await page.isHidden('#tip'), true);
    assert.equal(await page.evaluate(() => localStorage.getItem('qn.tips.off')), '1', 'stored raw');
    await page.evaluate(() => localStorage.removeItem('qn.tips.seen'));
    await page.reload();
    await booted(page);
    await page.waitForTimeout(800);
    assert.equal(await page.isHidden('#tip'), true, 'no tips once they are off');
    await page.close();
  });

  it('a private session keeps nothing, except the kept keys', async () => {
    const { page } = await openPage(dist.browser.context, dist.srv.origin + '/app/');
    await booted(page);
    await page.evaluate(() => localStorage.setItem('qn.recent', '["before"]'));
    await page.click('#privateBtn');
    assert.equal(await page.getAttribute('html', 'data-private'), '1');
    assert.equal(await page.evaluate(() => sessionStorage.getItem('qn.private')), '1');
    await page.reload();
    await booted(page);
    assert.equal(await page.getAttribute('html', 'data-private'), '1', 'a reload stays private');
    await page.waitForFunction(() => document.querySelector('#toast .toast-msg')?.textContent?.startsWith('Private session on.'));
    await page.click('#privateBtn');
    assert.equal(await page.getAttribute('html', 'data-private'), null);
    assert.equal(await page.evaluate(() => localStorage.getItem('qn.recent')), '["before"]');
    await page.close();
  });
});

describe('service worker', () => {
  it('offers a waiting new version with "Reload" and reloads into it', async () => {
    const swText = readFileSync(new URL('../../dist/sw.js', import.meta.url), 'utf8');
    let bump = 0;
    const local = await serveDist({
      extra: (req, res) => {
        if (!bump || req.url.split('?')[0] !== '/sw.js') return false;
        res.writeHead(200, { 'content-type': 'text/javascript', 'cache-control': 'no-cache' });
        res.end(`${swText}\n// build ${bump}\n`);
        return true;
      },
    });
    const { page } = await openPage(dist.browser.context, local.origin + '/app/', {
      init: { fn: () => localStorage.setItem('qn.tips.off', '1') },
    });
    try {
      await booted(page);
      await page.evaluate(() => navigator.serviceWorker.ready);
      await page.reload();
      await booted(page);
      await page.waitForFunction(() => !!navigator.serviceWorker.controller);
      // A new build is published: the check finds it, it installs and waits.
      bump = 1;
      await page.evaluate(async () => (await navigator.serviceWorker.getRegistration()).update());
      await page.waitForFunction(() => document.querySelector('#toast .toast-msg')?.textContent === 'A new version is ready.');
      assert.equal(await page.textContent('#toast .toast-act'), 'Reload');
      await page.evaluate(() => (window.__before = true));
      await page.click('#toast .toast-act');
      await page.waitForFunction(() => !window.__before && document.documentElement.dataset.boot === 'done');
      assert.equal(await page.evaluate(async () => (await navigator.serviceWorker.getRegistration()).waiting), null);
    } finally {
      await page.close();
      await local.close();
    }
  });

  it('the desktop program is offered when the download host names an https installer', async () => {
    const local = await serveDist();
    const { page } = await openPage(dist.browser.context, null);
    try {
      // The download host (the same server here) answers latest.json.
      await page.route('https://dl.orvellascope.app/latest.json', (r) =>
        r.fulfill({
          status: 200,
          contentType: 'application/json',
          body: JSON.stringify({ linux: { url: 'https://dl.orvellascope.app/releases/0.2.0/Orvellascope-0.2.0-x86_64.run' } }),
        }),
      );
      await page.goto(local.origin + '/app/');
      await booted(page);
      await page.waitForSelector('#homeDesktop');
      assert.equal(
        await page.getAttribute('#homeDesktop', 'href'),
        'https://dl.orvellascope.app/releases/0.2.0/Orvellascope-0.2.0-x86_64.run',
      );
      assert.equal(await page.textContent('#homeDesktop'), '🖥️Get the desktop app — plays every format, free');
    } finally {
      await page.close();
      await local.close();
    }
  });

  it('serves /app/ offline and takes shared files from the same origin only', async () => {
    const local = await serveDist();
    const other = createServer((req, res) => {
      res
        .writeHead(200, { 'content-type': 'text/html' })
        .end(
          `<form id="f" method="post" enctype="multipart/form-data" action="${local.origin}/app/share-target"><input type="file" name="media" id="m"></form>`,
        );
    });
    await new Promise((r) => other.listen(0, '127.0.0.2', r));
    const { page, problems } = await openPage(dist.browser.context, local.origin + '/app/');
    try {
      await booted(page);
      await page.evaluate(() => navigator.serviceWorker.ready);
      await page.reload();
      await booted(page);
      await page.waitForFunction(() => !!navigator.serviceWorker.controller);

      // A form on another site posts a file: refused, nothing stored.
      await page.goto(`http://127.0.0.2:${other.address().port}/`);
      await page.setInputFiles('#m', { name: 'evil.mp4', mimeType: 'video/mp4', buffer: Buffer.from('x') });
      await page.evaluate(() => document.getElementById('f').submit());
      await page.waitForURL(local.origin + '/app/');
      await booted(page);
      assert.equal(await page.evaluate(async () => (await (await caches.open('qn-share')).keys()).length), 0);
      assert.equal(await page.$$eval('#plList li', (l) => l.length), 0);

      // The player's own page posts a file: stored, picked up and opened, the parameter removed.
      await page.evaluate(() => {
        document.body.insertAdjacentHTML(
          'beforeend',
          '<form id="sf" method="post" enctype="multipart/form-data" action="/app/share-target"><input type="file" name="media" id="sm"></form>',
        );
      });
      await page.setInputFiles('#sm', { name: 'Shared clip.webm', mimeType: 'video/webm', buffer: Buffer.from('x') });
      await page.evaluate(() => document.getElementById('sf').submit());
      await page.waitForURL(/\/app\//);
      await booted(page);
      await page.waitForFunction(() => document.querySelectorAll('#plList li').length === 1);
      assert.equal(await page.textContent('#plList .pl-name'), 'Shared clip.webm');
      assert.equal(new URL(page.url()).searchParams.has('shared'), false);
      assert.equal(await page.evaluate(async () => (await (await caches.open('qn-share')).keys()).length), 0);
      // The shared bytes are no video: let the player finish trying (the in-page decoder fetches its
      // files from this server) before the server goes.
      await page.waitForFunction(() => !!window.__qn?.pb?.card(), null, { timeout: 30000 });

      // Offline: the server is gone, the cached player still starts.
      await local.close();
      await page.goto(local.origin + '/app/');
      await booted(page);
      assert.equal(await page.title(), 'Orvellascope Player');
      // (the decoder's own report of the shared bytes, which are no video, is expected)
      assert.deepEqual(
        problems.filter((p) => !/Failed to load resource|ERR_|Invalid data found when processing input/.test(p)),
        [],
      );
    } finally {
      await page.close();
      other.close();
      await local.close().catch(() => {});
    }
  });
});

describe('casting in the browser', () => {
  it("casts through the browser's own remote playback and explains mirroring when it has no device", async () => {
    // The browser's device discovery cannot run here: a stand-in with the RemotePlayback
    // interface (availability callbacks, prompt, connect and disconnect events) replaces it.
    const { page, problems } = await openPage(dist.browser.context, dist.srv.origin + '/app/', {
      init: {
        fn: () => {
          const remote = new EventTarget();
          const watchers = [];
          let prompts = 0;
          remote.state = 'disconnected';
          remote.watchAvailability = (cb) => {
            watchers.push(cb);
            cb(false);
            return Promise.resolve(watchers.length);
          };
          remote.prompt = () => {
            prompts++;
            return Promise.resolve();
          };
          Object.defineProperty(HTMLMediaElement.prototype, 'remote', { configurable: true, get: () => remote });
          globalThis.__remote = {
            available: (on) => watchers.forEach((cb) => cb(on)),
            fire: (name) => remote.dispatchEvent(new Event(name)),
            prompts: () => prompts,
          };
        },
      },
    });
    await booted(page);
    assert.equal(await page.isHidden('#castBtn'), true, 'no device: no cast button');
    await page.evaluate(() => globalThis.__remote.available(true));
    await page.waitForSelector('#castBtn', { state: 'visible' });
    await page.click('#castBtn');
    assert.equal(await page.evaluate(() => globalThis.__remote.prompts()), 1);
    await page.evaluate(() => globalThis.__remote.fire('connect'));
    await page.waitForFunction(() => document.querySelector('#toast')?.textContent?.includes('Connected to the TV'));
    await page.evaluate(() => globalThis.__remote.fire('disconnect'));
    await page.waitForFunction(() => document.querySelector('#toast')?.textContent?.includes('Disconnected from the TV'));

    // The device goes away: the button with it; casting from the menu offers the TV help.
    await page.evaluate(() => globalThis.__remote.available(false));
    await page.waitForSelector('#castBtn', { state: 'hidden' });
    await page.keyboard.press('t');
    await page.click('#popMenu .menu-item:has-text("Cast to TV")');
    await page.waitForFunction(() => document.querySelector('#toast')?.textContent?.includes('No cast device is available'));
    await page.click('#toast button:has-text("Watch on a TV")');
    await page.waitForSelector('#dlgTv[open]');
    assert.equal(await page.textContent('#tvTitle'), 'Watch it big on a smart TV');
    const steps = await page.$$eval('#tvSteps li', (li) => li.map((x) => x.textContent.split(':')[0]));
    assert.deepEqual(steps, ['Linux', 'Chrome / Edge']);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
