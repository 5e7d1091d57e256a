// The call inside the real player page's room panel, in chromium with fake camera and
// microphone: two pages meet in a room of the cloud stand-in's relay, join the call from
// the panel and each sees the other's camera; the host then goes live from the broadcast
// studio and the guest sees the studio's picture in the call.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import { booted, launch, openPage, serveDist } from './harness.mjs';
import { startCloudStandin } from '../../../tests/standins/cloud/standin.mjs';

const SHOTS = process.env.OVS_E2E_SHOTS || '';

const quiet = {
  fn: () => {
    localStorage.setItem('qn.tips.off', '1');
    localStorage.setItem('qn.lastVer', '0.1.80');
    localStorage.setItem('qn.diagAsked', String(Date.now()));
  },
};

/** The size of a tile's picture and its brightest channel (a black picture is 0). */
const tilePicture = (page, id) =>
  page.evaluate((id) => {
    const v = document.querySelector(`#wtCall .wtc-tile[data-id="${id}"] video`);
    if (!v || !v.videoWidth) return { w: 0, h: 0, max: 0 };
    const c = document.createElement('canvas');
    c.width = 64;
    c.height = 36;
    const ctx = c.getContext('2d');
    ctx.drawImage(v, 0, 0, 64, 36);
    const d = ctx.getImageData(0, 0, 64, 36).data;
    let max = 0;
    for (let i = 0; i < d.length; i += 4) max = Math.max(max, d[i], d[i + 1], d[i + 2]);
    return { w: v.videoWidth, h: v.videoHeight, max };
  }, id);

describe('the call in the room panel', () => {
  let cloud;
  let srv;
  let browser;

  before(async () => {
    cloud = await startCloudStandin();
    srv = await serveDist();
    browser = await launch({
      args: [
        ...cloud.chromiumArgs(),
        '--use-fake-device-for-media-stream',
        '--use-fake-ui-for-media-stream',
        '--allow-loopback-in-peer-connection',
        '--disable-features=WebRtcHideLocalIpsWithMdns',
      ],
    });
  });

  after(async () => {
    await browser?.close();
    await srv?.close();
    await cloud?.close();
  });

  async function member(url, name, act) {
    const { page, problems } = await openPage(browser.context, url, { init: [quiet] });
    await page.setViewportSize({ width: 1280, height: 760 });
    await booted(page);
    await page.waitForSelector('#dlgRoom[open]');
    await page.fill('#wtNick', name);
    await page.click(act);
    await page.waitForSelector('#wtPanel:not([hidden])');
    const id = await page.evaluate(() => window.__room().you);
    return { page, problems, id, name };
  }

  it('two pages join the call from the panel and see each other’s camera', async () => {
    const a = await member(srv.origin + '/app/?together=1', 'Ann', '#wtCreate');
    const code = await a.page.evaluate(() => window.__room().code);
    const b = await member(`${srv.origin}/app/?room=${code}`, 'Bob', '#wtJoin');
    // Where calls exist, the desktop's explanation is not there.
    assert.equal(await a.page.locator('#wtCallWhy').count(), 0);

    for (const m of [a, b]) await m.page.click('#wtCall .wtc-btn[data-act="join"]');
    for (const [me, other] of [
      [a, b],
      [b, a],
    ]) {
      const tile = `#wtCall .wtc-tile[data-id="${other.id}"]`;
      await me.page.waitForSelector(tile);
      await me.page.waitForFunction((sel) => document.querySelector(`${sel} video`)?.videoWidth > 0, tile);
      const pic = await tilePicture(me.page, other.id);
      assert.ok(pic.w >= 320 && pic.h >= 180, `picture ${pic.w}x${pic.h}`);
      assert.ok(pic.max > 60, `brightest channel ${pic.max}`);
      assert.equal(await me.page.textContent(`${tile} .wtc-name`), other.name);
    }
    // The panel redraws (a chat line) without dropping the call.
    await b.page.fill('#wtChatIn', 'hi');
    await b.page.press('#wtChatIn', 'Enter');
    await a.page.waitForFunction(() => document.querySelector('#wtChat .wt-line span')?.textContent === 'hi');
    await a.page.waitForFunction(() => document.querySelectorAll('#wtMembers .wt-badge').length >= 2);
    assert.equal(await a.page.locator(`#wtCall .wtc-tile[data-id="${b.id}"] video`).count(), 1);
    assert.equal(await a.page.locator('#wtCall .wtc-btn[data-act="leave"]').isVisible(), true);
    if (SHOTS) {
      await a.page.locator('#wtCall .wtc-grid').scrollIntoViewIfNeeded();
      await a.page.screenshot({ path: join(SHOTS, 'together-call.png') });
    }

    await b.page.click('#wtCall .wtc-btn[data-act="leave"]');
    await a.page.waitForSelector(`#wtCall .wtc-tile[data-id="${b.id}"]`, { state: 'detached' });
    // A guest without a video of its own follows the call to watch: not with its camera any more.
    await b.page.waitForFunction(() => document.querySelector('#wtCall .wtc-bar')?.dataset.state !== 'call');
    assert.deepEqual([...a.problems, ...b.problems], []);
    await a.page.close();
    await b.page.close();
  });

  it('the studio goes live into a new lecture room and a guest sees its picture', async () => {
    const { page: a, problems } = await openPage(browser.context, srv.origin + '/app/?broadcast=1', { init: [quiet] });
    await a.setViewportSize({ width: 1280, height: 760 });
    await booted(a);
    await a.waitForSelector('#dlgBs[open] [data-add="camera"]');
    await a.click('#dlgBs [data-add="camera"]');
    await a.waitForFunction(() => window.__qn?.broadcast?.mixer()?.hasPicture());
    await a.click('#dlgBs .bs-go');
    await a.waitForFunction(() => window.__qn.broadcast.state().live);
    const room = await a.evaluate(() => ({ code: window.__room().code, mode: window.__room().mode, you: window.__room().you }));
    assert.equal(room.mode, 'lecture');
    assert.equal(await a.textContent('#dlgBs .bs-go'), 'End broadcast');

    const b = await member(`${srv.origin}/app/?room=${room.code}`, 'Bob', '#wtJoin');
    // A guest without a video of its own joins the call by itself and watches the studio.
    const tile = `#wtCall .wtc-tile[data-id="${room.you}"]`;
    await b.page.waitForSelector(tile);
    await b.page.waitForFunction((sel) => document.querySelector(`${sel} video`)?.videoWidth > 0, tile);
    const pic = await tilePicture(b.page, room.you);
    assert.ok(pic.w >= 320 && pic.w * 9 === pic.h * 16, `picture ${pic.w}x${pic.h}`);
    assert.ok(pic.max > 60, `brightest channel ${pic.max}`);
    await a.waitForFunction(() => / · 1 watching/.test(document.querySelector('#dlgBs .bs-pill')?.textContent ?? ''));
    if (SHOTS) await b.page.screenshot({ path: join(SHOTS, 'together-studio-guest.png') });

    // Ending the broadcast stops the showing for the room.
    await a.click('#dlgBs .bs-go');
    await a.waitForFunction(() => !window.__qn.broadcast.state().live);
    await b.page.waitForFunction((id) => !window.__room().members.find((m) => m.id === id)?.show, room.you);
    assert.deepEqual([...problems, ...b.problems], []);
    await a.close();
    await b.page.close();
  });
});
