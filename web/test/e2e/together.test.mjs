// Watch together in chromium: three player pages meet in a room of the cloud stand-in's
// relay (with 200 ms added to every relay message), play the same clip in step through
// play, seek and pause, chat, draw on the board and answer a poll; a broken link rejoins
// the same room and a restarted relay ends it with its message.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { booted, launch, openPage, serveDist } from './harness.mjs';
import { startCloudStandin } from '../../../tests/standins/cloud/standin.mjs';

const SHOTS = process.env.OVS_E2E_SHOTS || '';

describe('watch together', () => {
  let cloud;
  let srv;
  let browser;
  let dir;
  let clip;

  before(async () => {
    cloud = await startCloudStandin();
    srv = await serveDist();
    browser = await launch({ args: cloud.chromiumArgs() });
    dir = mkdtempSync(join(tmpdir(), 'ovs-together-'));
    clip = join(dir, 'lesson.webm');
    const r = spawnSync('ffmpeg', [
      '-hide_banner',
      '-loglevel',
      'error',
      '-y',
      '-f',
      'lavfi',
      '-i',
      'testsrc2=size=320x180:rate=25:duration=60',
      '-f',
      'lavfi',
      '-i',
      'sine=frequency=440:duration=60',
      '-c:v',
      'libvpx',
      '-deadline',
      'realtime',
      '-b:v',
      '150k',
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
      localStorage.setItem('qn.diagAsked', String(Date.now()));
    },
  };

  const videoTime = (p) => p.evaluate(() => document.getElementById('video').currentTime);
  const paused = (p) => p.evaluate(() => document.getElementById('video').paused);
  const states = (code) => cloud.relayMessages.filter((r) => r.m.t === 'state' && r.room === code).length;

  async function loadClip(page) {
    await page.setInputFiles('#fileInput', [clip]);
    await page.waitForFunction(() => document.getElementById('video').duration > 59);
    await page.evaluate(() => document.getElementById('video').pause());
  }

  async function inStep(pages, wantPaused) {
    for (const p of pages.slice(1)) {
      await p.waitForFunction((w) => document.getElementById('video').paused === w, wantPaused, { timeout: 10000 });
    }
    // All pages read at nearly the same moment; the spread is the skew.
    const times = await Promise.all(pages.map(videoTime));
    const spread = Math.max(...times) - Math.min(...times);
    return { times, spread };
  }

  it('three pages join, stay in step, chat, draw and vote', async () => {
    cloud.relayFaults({ latencyMs: 200 });
    const { page: a, problems } = await openPage(browser.context, srv.origin + '/app/?together=1', { init: [quiet] });
    await booted(a);
    await loadClip(a);
    await a.waitForSelector('#dlgRoom[open]');
    assert.equal(await a.textContent('#wtTitle'), 'Watch together');
    await a.fill('#wtNick', 'Ann');
    await a.selectOption('#wtMode', 'party');
    await a.click('#wtCreate');
    await a.waitForSelector('#wtPanel:not([hidden])');
    const code = await a.evaluate(() => window.__room().code);
    assert.match(code, /^[A-Z0-9]{6}$/);
    assert.equal(new URL(a.url()).searchParams.get('room'), code);
    assert.match(await a.textContent('#wtPill'), new RegExp(`👥 1 · ${code.slice(0, 3)}-${code.slice(3)}`));

    const guests = [];
    for (const name of ['Bob', 'Cy']) {
      const { page } = await openPage(browser.context, `${srv.origin}/app/?room=${code}`, { init: [quiet] });
      await booted(page);
      await loadClip(page);
      await page.waitForSelector('#dlgRoom[open]');
      assert.equal(await page.inputValue('#wtCode'), `${code.slice(0, 3)}-${code.slice(3)}`);
      await page.fill('#wtNick', name);
      await page.click('#wtJoin');
      await page.waitForSelector('#wtPanel:not([hidden])');
      guests.push(page);
    }
    const [b, c] = guests;
    const all = [a, b, c];
    await a.waitForFunction(() => document.querySelectorAll('#wtMembers li').length === 3);
    await a.waitForFunction(() => /👥 3/.test(document.getElementById('wtPill').textContent));
    // The host's video is paused: it is asked to play it for the newcomers.
    await a.waitForFunction(
      () =>
        document.querySelector('#toast .toast-msg')?.textContent ===
        'Someone joined while your video is paused. Press play so they can see it',
      null,
      { timeout: 20000 },
    );
    // The desktop-only note about calls is not shown where calls exist.
    assert.equal(await b.isVisible('#wtCallWhy'), false);
    // The host shows its loaded video to the call by itself once others are there (and it plays);
    // stopped once, it stays off. The sync checks below start from a paused room.
    await a.waitForSelector('#wtCall .wtc-btn[data-act="stopShow"]');
    await b.waitForFunction(() => window.__room().members.some((m) => m.show));
    await a.click('#wtCall .wtc-btn[data-act="stopShow"]');
    await a.evaluate(() => document.getElementById('video').pause());
    await inStep(all, true);

    // play, seek, pause: each within 0.8 s on every page, at most 2 state messages per action
    const actions = [
      ['play', () => a.evaluate(() => document.getElementById('video').play()), false],
      ['seek', () => b.evaluate(() => (document.getElementById('video').currentTime = 40)), false],
      ['pause', () => c.evaluate(() => document.getElementById('video').pause()), true],
    ];
    for (const [what, act, wantPaused] of actions) {
      const before = states(code);
      await act();
      if (what === 'seek') await a.waitForFunction(() => document.getElementById('video').currentTime > 39, null, { timeout: 10000 });
      const { spread, times } = await inStep(all, wantPaused);
      await new Promise((r) => setTimeout(r, 1500));
      const again = await inStep(all, wantPaused);
      assert.ok(Math.min(spread, again.spread) < 0.8 && again.spread < 0.8, `${what}: pages ${times} / ${again.times} apart`);
      const sent = states(code) - before;
      assert.ok(sent >= 1 && sent <= 2, `${what}: ${sent} state messages`);
    }
    assert.ok((await videoTime(a)) > 39);
    assert.equal(await paused(b), true);

    // chat: shown as text on the others, unread counted on a closed panel
    await c.click('#wtHide');
    await a.fill('#wtChatIn', 'hello <img src=x onerror=alert(1)>');
    await a.press('#wtChatIn', 'Enter');
    await b.waitForFunction(() => document.querySelector('#wtChat .wt-line span')?.textContent?.startsWith('hello <img'));
    assert.equal(await b.evaluate(() => document.querySelectorAll('#wtChat img').length), 0);
    await c.waitForFunction(() => document.querySelector('#wtPill .wt-unread')?.textContent === '1');
    await c.waitForSelector('.wt-float');

    // board: a stroke drawn with the pen on one page shows on the others
    await a.click('#wtPen');
    const box = await a.locator('#wtBoard').boundingBox();
    await a.mouse.move(box.x + box.width * 0.2, box.y + box.height * 0.2);
    await a.mouse.down();
    for (let i = 1; i <= 10; i++) await a.mouse.move(box.x + box.width * (0.2 + i * 0.05), box.y + box.height * (0.2 + i * 0.04));
    await a.mouse.up();
    await b.waitForFunction(() => window.__room().strokes.length === 1);
    const stroke = await b.evaluate(() => window.__room().strokes[0]);
    assert.ok(stroke.pts.length >= 2 && stroke.pts.every(([x, y]) => x >= 0 && x <= 1 && y >= 0 && y <= 1));
    assert.equal(stroke.w, 0.006);

    // a poll: asked by the host, voted by a guest, counted for the host
    await a.getByRole('button', { name: 'Ask a poll / quiz' }).click();
    await a.fill('#wtPollQ', 'Next chapter?');
    await a.fill('#wtPollO0', 'Yes');
    await a.fill('#wtPollO1', 'Later');
    await a.click('#wtPollAsk');
    await b.waitForSelector('#wtPollCard:not([hidden]) .wt-opt');
    await b.locator('#wtPollCard .wt-opt').nth(1).click();
    await a.waitForFunction(() => document.querySelector('#wtPollCard')?.textContent.includes('Votes: 1'));
    if (SHOTS) {
      await a.screenshot({ path: join(SHOTS, 'together-host.png') });
      await b.screenshot({ path: join(SHOTS, 'together-guest.png') });
    }

    // attendance: a CSV with everyone present
    const [sheet] = await Promise.all([a.waitForEvent('download'), a.getByRole('button', { name: 'Export attendance' }).click()]);
    assert.match(sheet.suggestedFilename(), new RegExp(`^attendance_${code}_\\d{4}-\\d\\d-\\d\\d-\\d\\d-\\d\\d\\.csv$`));
    const csv = readFileSync(await sheet.path(), 'utf8');
    assert.ok(csv.startsWith('\ufeffName,First joined,Last seen,Minutes,Here now\r\n'), csv);
    for (const n of ['Ann', 'Bob', 'Cy']) assert.match(csv, new RegExp(`\r\n${n},[^\r\n]*,O\r\n`));

    // lesson recording: the picture with the board, as a 1280×720 video
    await a.evaluate(() => document.getElementById('video').play());
    await a.click('#wtRec');
    await a.waitForFunction(() => document.getElementById('wtRec').textContent === 'Stop & save recording');
    await a.waitForTimeout(2500);
    const [lesson] = await Promise.all([a.waitForEvent('download'), a.click('#wtRec')]);
    assert.match(lesson.suggestedFilename(), new RegExp(`^lecture_${code}_[-0-9]{19}\\.(webm|mp4)$`));
    const probe = spawnSync(
      'ffprobe',
      ['-v', 'error', '-show_entries', 'stream=codec_type,width,height', '-of', 'json', await lesson.path()],
      {
        encoding: 'utf8',
      },
    );
    const streams = JSON.parse(probe.stdout).streams;
    assert.deepEqual(
      streams.filter((x) => x.codec_type === 'video').map((x) => [x.width, x.height]),
      [[1280, 720]],
    );

    // a broken link: every page rejoins the same room as the same member
    const youB = await b.evaluate(() => window.__room().you);
    cloud.dropRelayLinks();
    await b.waitForFunction(() => window.__room().down === true || /🔄/.test(document.getElementById('wtPill').textContent));
    await b.waitForFunction(() => window.__room().down === false && window.__room().linkOpen, null, { timeout: 15000 });
    assert.equal(await b.evaluate(() => window.__room().you), youB);
    assert.equal(await b.evaluate(() => window.__room().code), code);

    // a restarted relay has forgotten the room: it ends with its message
    cloud.restartRelay();
    await b.waitForFunction(() => !window.__room().active, null, { timeout: 15000 });
    await b.waitForFunction(() =>
      document.body.textContent.includes('The room has closed (the server restarted). Please create a new room.'),
    );
    assert.equal(new URL(b.url()).searchParams.get('room'), null);
    assert.deepEqual(problems, []);
    cloud.relayFaults({ latencyMs: 0 });
  });
});
