// Subtitles in the web build (Debian's chromium, web/dist on 127.0.0.1): a
// clip opened together with its SubRip file shows the line over the video,
// and the online search dialog finds and loads a subtitle from a stand-in of
// the cloud service that answers its shapes.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { booted, distInBrowser, openPage } from './harness.mjs';

const dist = distInBrowser();
let dir;
let clip;
before(() => {
  dir = mkdtempSync(join(tmpdir(), 'ovs-subs-web-'));
  const p = join(dir, 'Trip.2021.mp4');
  execFileSync('ffmpeg', [
    '-hide_banner',
    '-loglevel',
    'error',
    '-nostdin',
    '-f',
    'lavfi',
    '-i',
    'testsrc2=size=640x360:rate=25',
    '-t',
    '6',
    '-c:v',
    'libx264',
    '-preset',
    'ultrafast',
    '-pix_fmt',
    'yuv420p',
    '-movflags',
    '+faststart',
    p,
  ]);
  clip = readFileSync(p);
});
after(() => rmSync(dir, { recursive: true, force: true }));

const overlayText = (page) => page.evaluate(() => document.getElementById('subs').innerText);

async function openClip(page, srt) {
  await page.setInputFiles('#fileInput', [
    { name: 'Trip.2021.mp4', mimeType: 'video/mp4', buffer: clip },
    { name: 'Trip.2021.en.srt', mimeType: 'application/x-subrip', buffer: Buffer.from(srt) },
  ]);
}

async function seekAndRead(page, t) {
  return page.evaluate(
    (to) =>
      new Promise((res) => {
        const v = document.getElementById('video');
        v.pause();
        v.addEventListener('seeked', () => setTimeout(() => res(document.getElementById('subs').innerText), 50), { once: true });
        v.currentTime = to;
      }),
    t,
  );
}

describe('subtitles in the web build', () => {
  it('a clip opened with its SubRip file shows its lines at their times', async () => {
    const { page, problems } = await openPage(dist.browser.context, dist.srv.origin + '/app/');
    await booted(page);
    await openClip(page, '1\n00:00:00,200 --> 00:00:02,500\nHello <i>web</i>\n\n2\n00:00:03,000 --> 00:00:05,000\nSecond & last\n');
    await page.waitForFunction(() => document.getElementById('subs').innerText === 'Hello web', null, { timeout: 20000 });
    assert.equal(await seekAndRead(page, 4), 'Second & last');
    assert.equal(await seekAndRead(page, 2.7), '');
    assert.equal(await page.evaluate(() => document.querySelector('#subs[data-loaded]') !== null), true);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('finds, downloads and shows a subtitle from the online search', async () => {
    const { page, problems } = await openPage(dist.browser.context, dist.srv.origin + '/app/');
    const asked = [];
    const srt = Buffer.from('1\n00:00:00,000 --> 00:00:06,000\nFrom the <b>cloud</b>\n');
    await page.route(/\/api\/subs\//, async (route) => {
      const req = route.request();
      const url = new URL(req.url());
      asked.push({ method: req.method(), path: url.pathname, query: Object.fromEntries(url.searchParams), body: req.postData() });
      if (url.pathname === '/api/subs/search') {
        return route.fulfill({
          json: {
            results: [
              {
                id: 'a1',
                name: 'Trip.2021.fr.srt',
                release: 'Trip.2021.FR',
                lang: 'fr',
                title: 'Trip',
                year: 2021,
                season: null,
                episode: null,
                hi: false,
                downloads: 5000,
              },
              {
                id: 'b2',
                name: 'Trip.2021.en.srt',
                release: '<img src=x onerror=window.__pwned=1>Trip.2021.WEB',
                lang: 'en',
                title: 'Trip',
                year: 2021,
                season: null,
                episode: null,
                hi: true,
                downloads: 12,
              },
              { bogus: true },
            ],
          },
        });
      }
      return route.fulfill({ json: { name: 'Trip.2021.en.srt', data: srt.toString('base64') } });
    });
    await booted(page);
    await openClip(page, '1\n00:00:00,000 --> 00:00:06,000\nLocal line\n');
    await page.waitForFunction(() => document.getElementById('subs').innerText === 'Local line', null, { timeout: 20000 });
    await page.evaluate(() => document.getElementById('video').pause());
    await page.click('#subBtn');
    await page.click('#subMenu button:has-text("Find subtitles online")');
    assert.equal(await page.inputValue('#ssQuery'), 'Trip 2021');
    assert.equal(await page.inputValue('#ssLang'), 'en');
    assert.equal(asked.length, 0, 'nothing is sent before Search');
    await page.click('#ssGo');
    await page.waitForSelector('#ssList li');
    assert.deepEqual(asked[0], { method: 'GET', path: '/api/subs/search', query: { query: 'Trip 2021', lang: 'en' }, body: null });
    const rows = await page.$$eval('#ssList .ss-pick', (bs) => bs.map((b) => b.innerText.replace(/\s+/g, ' ').trim()));
    assert.deepEqual(rows, [
      '<img src=x onerror=window.__pwned=1>Trip.2021.WEB EN · Trip (2021) · Hearing impaired · Downloads: 12',
      'Trip.2021.FR FR · Trip (2021) · Downloads: 5,000',
    ]);
    assert.equal(await page.textContent('#ssStatus'), 'Found 2. Pick one to use it right away.');
    await page.click('#ssList li:first-child button');
    await page.waitForFunction(() => !document.getElementById('dlgSubs').open);
    assert.deepEqual(asked[1], { method: 'POST', path: '/api/subs/download', query: {}, body: '{"id":"b2"}' });
    assert.equal(await overlayText(page), 'From the cloud');
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
