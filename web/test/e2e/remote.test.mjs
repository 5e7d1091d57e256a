// The phone remote in chromium: a player page pairs through the cloud stand-in's
// relay, a second page (the phone) opens the pairing link and plays, seeks and sets
// the volume of the player; both survive a relay restart; a broken link is refused.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { booted, launch, openPage, serveDist } from './harness.mjs';
import { startCloudStandin } from '../../../tests/standins/cloud/standin.mjs';

describe('the phone remote', () => {
  let cloud;
  let srv;
  let browser;
  let dir;
  let clip;

  before(async () => {
    cloud = await startCloudStandin();
    srv = await serveDist();
    browser = await launch({ args: cloud.chromiumArgs() });
    dir = mkdtempSync(join(tmpdir(), 'ovs-remote-'));
    clip = join(dir, 'clip.webm');
    const r = spawnSync('ffmpeg', [
      '-hide_banner',
      '-loglevel',
      'error',
      '-y',
      '-f',
      'lavfi',
      '-i',
      'testsrc2=size=320x180:rate=25:duration=20',
      '-f',
      'lavfi',
      '-i',
      'sine=frequency=440:duration=20',
      '-c:v',
      'libvpx',
      '-deadline',
      'realtime',
      '-b:v',
      '200k',
      '-c:a',
      'libopus',
      '-shortest',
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

  const quiet = {
    fn: () => {
      localStorage.setItem('qn.tips.off', '1');
      localStorage.setItem('qn.lastVer', '0.1.80');
    },
  };

  it('the phone page plays, seeks and sets the volume of the player, also after a relay restart', async () => {
    const { page: player, problems } = await openPage(browser.context, srv.origin + '/app/', { init: [quiet] });
    await booted(player);
    await player.setInputFiles('#fileInput', [clip]);
    await player.waitForFunction(() => document.getElementById('video').duration > 19);
    await player.evaluate(() => document.getElementById('video').pause());

    await player.click('#moreBtn');
    await player.getByText('Control from your phone', { exact: true }).click();
    await player.waitForSelector('#dlgRemote[data-status="paired"]');
    assert.equal(await player.textContent('#rmStatus'), 'Scan the QR with your phone');
    assert.ok(await player.isVisible('#rmQr svg'));
    const pair = JSON.parse(await player.evaluate(() => sessionStorage.getItem('qn.rm.pair')));
    assert.match(pair.code, /^\d{6}$/);

    const { page: phone, problems: phoneProblems } = await openPage(
      browser.context,
      `${srv.origin}/remote/#c=${pair.code}&k=${pair.secret}&l=en`,
    );
    await phone.waitForSelector('#remote[data-state="live"]');
    assert.equal(await phone.textContent('#rmConn'), 'Connected');
    assert.equal(await phone.textContent('#rmName'), 'clip.webm');
    assert.equal(await phone.textContent('#rmD'), '0:20');
    // No subtitles on the player: their buttons stay hidden.
    assert.equal(await phone.isHidden('#rmSubRow'), true);
    await player.waitForFunction(() => document.getElementById('rmStatus').textContent === '1 phone(s) connected');

    // play
    await phone.click('#rmPlay');
    await player.waitForFunction(() => !document.getElementById('video').paused);
    await phone.waitForFunction(() => document.getElementById('rmPlay').textContent === '⏸');
    // pause again, then seek with the slider (sent on release)
    await phone.click('#rmPlay');
    await player.waitForFunction(() => document.getElementById('video').paused);
    await phone.evaluate(() => {
      const s = document.getElementById('rmSeek');
      s.value = '12';
      s.dispatchEvent(new Event('input', { bubbles: true }));
      s.dispatchEvent(new Event('change', { bubbles: true }));
    });
    await player.waitForFunction(() => Math.abs(document.getElementById('video').currentTime - 12) < 0.5);
    await phone.waitForFunction(() => document.getElementById('rmT').textContent === '0:12');
    // volume
    await phone.evaluate(() => {
      const s = document.getElementById('rmVol');
      s.focus();
      s.value = '30';
      s.dispatchEvent(new Event('input', { bubbles: true }));
    });
    await player.waitForFunction(() => Math.abs(document.getElementById('video').volume - 0.3) < 0.01);
    // a skip of 15 s back from 12 stops at the start
    await phone.click('#rmBack');
    await phone.click('#rmBack');
    await player.waitForFunction(() => document.getElementById('video').currentTime < 0.5);

    const cmds = cloud.relayMessages.filter((r) => r.m.t === 'rmcmd').map((r) => [r.m.c, r.m.v]);
    assert.deepEqual(cmds, [
      ['toggle', undefined],
      ['toggle', undefined],
      ['seek', 12],
      ['vol', 0.3],
      ['skip', -10],
      ['skip', -10],
    ]);

    // The service restarts: the player resumes its pairing, the phone finds it again.
    cloud.restartRelay();
    await phone.waitForSelector('#remote[data-state="connecting"]');
    await phone.waitForSelector('#remote[data-state="live"]', { timeout: 30000 });
    await player.waitForSelector('#dlgRemote[data-status="paired"]');
    const again = JSON.parse(await player.evaluate(() => sessionStorage.getItem('qn.rm.pair')));
    assert.deepEqual(again, pair);
    await phone.click('#rmPlay');
    await player.waitForFunction(() => !document.getElementById('video').paused);

    // Disconnect: the phone is told the player went away.
    await player.click('#rmStop');
    await phone.waitForSelector('#remote[data-state="gone"]');
    assert.equal(await phone.textContent('#rmHead'), 'Disconnected');
    assert.equal(await player.evaluate(() => sessionStorage.getItem('qn.rm.pair')), null);
    assert.deepEqual([...problems, ...phoneProblems], []);
    await phone.close();
    await player.close();
  });

  it('a fifth phone is told that 4 phones are already connected', async () => {
    const WebSocket = createRequire(import.meta.url)('ws');
    const open = () =>
      new Promise((resolve, reject) => {
        const ws = new WebSocket(cloud.wsUrl, { ca: cloud.certs.ca });
        ws.once('open', () => resolve(ws));
        ws.once('error', reject);
      });
    const next = (ws, t) =>
      new Promise((resolve) => {
        const on = (d) => {
          const m = JSON.parse(String(d));
          if (m.t === t) {
            ws.off('message', on);
            resolve(m);
          }
        };
        ws.on('message', on);
      });
    const host = await open();
    host.send(JSON.stringify({ t: 'rmhost' }));
    const { code, secret } = await next(host, 'rmhosted');
    const phones = await Promise.all([open(), open(), open(), open()]);
    for (const p of phones) {
      const joined = next(p, 'rmjoined');
      p.send(JSON.stringify({ t: 'rmjoin', code, secret }));
      await joined;
    }
    const { page, problems } = await openPage(browser.context, `${srv.origin}/remote/#c=${code}&k=${secret}&l=en`);
    await page.waitForSelector('#remote[data-state="bad"]');
    assert.equal(await page.textContent('#rmConn'), '4 phones are already connected');
    assert.deepEqual(problems, []);
    await page.close();
    for (const ws of [host, ...phones]) ws.close();
  });

  it('a link without its secret shows the bad-link text at once, in the link’s language', async () => {
    const { page, problems } = await openPage(browser.context, `${srv.origin}/remote/#c=123456&l=de`);
    await page.waitForSelector('#remote[data-state="bad"]');
    assert.match(await page.textContent('#rmConn'), /^Dieser Link kann keine Verbindung herstellen/);
    assert.equal(await page.isHidden('#rmLive'), true);
    assert.deepEqual(problems, []);
    await page.close();
  });
});
