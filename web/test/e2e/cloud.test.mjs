// The page against the cloud-service stand-in (HTTPS on 127.0.0.1 with a throwaway
// CA, reached under the service's own host name): the maker's notice shows once per
// revision, as text; failures stay silent; diagnostics send what they may, and
// Do-Not-Track keeps the page view and the presence ping at home.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { booted, launch, openPage, serveDist } from './harness.mjs';
import { startCloudStandin } from '../../../tests/standins/cloud/standin.mjs';

describe('the page and the cloud service', () => {
  let cloud;
  let srv;
  let browser;
  let dir;
  let clip;

  before(async () => {
    cloud = await startCloudStandin();
    srv = await serveDist();
    browser = await launch({ args: cloud.chromiumArgs() });
    dir = mkdtempSync(join(tmpdir(), 'ovs-cloud-'));
    clip = join(dir, 'clip.webm');
    const r = spawnSync('ffmpeg', [
      '-hide_banner',
      '-loglevel',
      'error',
      '-y',
      '-f',
      'lavfi',
      '-i',
      'testsrc2=size=320x180:rate=25:duration=4',
      '-c:v',
      'libvpx',
      '-deadline',
      'realtime',
      '-b:v',
      '300k',
      clip,
    ]);
    assert.equal(r.status, 0, String(r.stderr));
  });

  after(async () => {
    await browser?.close();
    await srv?.close();
    await cloud?.close();
    if (dir) rmSync(dir, { recursive: true, force: true });
  });

  /** Every toast line the page shows from its start. */
  const watchToasts = {
    fn: () => {
      window.__toasts = [];
      new MutationObserver(() => {
        const m = document.querySelector('#toast .toast-msg')?.textContent;
        if (m && !window.__toasts.includes(m)) window.__toasts.push(m);
      }).observe(document, { subtree: true, childList: true, characterData: true });
    },
  };
  const quiet = {
    // No default-player question or first tips in front of what is tested.
    fn: () => {
      localStorage.setItem('qn.tips.off', '1');
      localStorage.setItem('qn.lastVer', '0.1.80');
    },
  };

  it('shows a notice once per revision, as text, with its link', async () => {
    cloud.clear();
    cloud.answer('notice', { id: 'spring', rev: 1, body: '<b>New</b> subtitle search', url: 'https://orvellascope.app/news' });
    const { page, problems } = await openPage(browser.context, srv.origin + '/app/', { init: [quiet, watchToasts] });
    await booted(page);
    const req = await cloud.waitFor((r) => r.route === 'notice');
    assert.equal(req.query.lang, 'en');
    assert.equal(req.headers.cookie, null, 'no credentials');
    await page.waitForFunction(() => window.__toasts.includes('<b>New</b> subtitle search'));
    assert.equal(await page.$$eval('#toast b', (l) => l.length), 0, 'the body is text, not markup');
    assert.equal(await page.textContent('#toast .toast-act'), 'Play');
    assert.equal(await page.evaluate(() => localStorage.getItem('qn.noticeSeenKey')), 'spring@1');

    // The same revision again: asked, not shown.
    const before = cloud.of('notice').length;
    await page.reload();
    await booted(page);
    await cloud.waitFor((r) => r.route === 'notice' && cloud.of('notice').length > before);
    await page.waitForTimeout(800);
    assert.deepEqual(
      (await page.evaluate(() => window.__toasts)).filter((m) => m.includes('subtitle search')),
      [],
    );

    // A new revision of the same notice shows.
    cloud.answer('notice', { id: 'spring', rev: 2, body: 'Subtitle search, now faster', url: 'javascript:alert(1)' });
    await page.reload();
    await booted(page);
    await page.waitForFunction(() => window.__toasts.includes('Subtitle search, now faster'));
    // A link that is not https gets no button.
    assert.equal(await page.$('#toast .toast-act'), null);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('stays silent when the service fails, stalls or drops the connection', async () => {
    for (const how of [{ status: 500, body: 'boom' }, { status: 200, body: '{"notice": {"id": 5' }, { drop: true }, { delayMs: 20000 }]) {
      cloud.clear();
      cloud.answer('notice', { id: 'x', rev: 1, body: 'must not show' });
      cloud.script('notice', how);
      const { page, problems } = await openPage(browser.context, srv.origin + '/app/', { init: [quiet, watchToasts] });
      await booted(page);
      await cloud.waitFor((r) => r.route === 'notice');
      await page.waitForTimeout(1000);
      assert.deepEqual(await page.evaluate(() => window.__toasts), [], JSON.stringify(how));
      assert.notEqual(await page.evaluate(() => localStorage.getItem('qn.noticeSeenKey')), 'x@1');
      // The browser logs the failed load itself; the page adds nothing.
      assert.deepEqual(
        problems.filter((m) => !m.startsWith('console: Failed to load resource')),
        [],
        JSON.stringify(how),
      );
      await page.close();
    }
    cloud.script('notice', null);
  });

  for (const dnt of [false, true]) {
    it(`diagnostics ${dnt ? 'with' : 'without'} Do-Not-Track: play events${dnt ? ' only' : ', the page view and the ping'}`, async () => {
      cloud.clear();
      const init = [
        quiet,
        { fn: () => localStorage.setItem('qn.settings', JSON.stringify({ diag: true })) },
        ...(dnt ? [{ fn: () => Object.defineProperty(Navigator.prototype, 'doNotTrack', { get: () => '1' }) }] : []),
      ];
      const { page } = await openPage(browser.context, srv.origin + '/app/', { init });
      await booted(page);
      await page.setInputFiles('#fileInput', [clip]);
      await page.waitForFunction(() => document.getElementById('video').currentTime > 0.2);
      // The queue sends 3 s after the last event; hiding the page sends at once.
      const ev = await cloud.waitFor((r) => r.route === 'collect' && r.json?.t === 'ev', 20000);
      const play = ev.json.events.find((e) => e.e === 'play');
      assert.ok(play, JSON.stringify(ev.json));
      assert.equal(play.ok, true);
      assert.equal(play.av, '0.1.80');
      assert.equal(play.p, 'web');
      for (const v of Object.values(play)) if (typeof v === 'string') assert.match(v, /^[a-z0-9._-]{0,24}$/);
      assert.equal(ev.headers['content-type']?.startsWith('text/plain'), true);
      if (dnt) {
        await page.waitForTimeout(1000);
        assert.deepEqual(
          cloud.requests.filter((r) => r.route === 'ping' || (r.route === 'collect' && r.json?.t === 'pv')).map((r) => r.path),
          [],
        );
      } else {
        const pv = await cloud.waitFor((r) => r.route === 'collect' && r.json?.t === 'pv');
        assert.deepEqual(Object.keys(pv.json).sort(), ['d', 'l', 'path', 'r', 't']);
        assert.equal(pv.json.path, '/app/');
        const ping = await cloud.waitFor((r) => r.route === 'ping');
        assert.equal(ping.body, '1');
      }
      await page.close();
    });
  }
});
