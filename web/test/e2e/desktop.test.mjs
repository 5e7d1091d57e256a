// Desktop mode in chromium: a scripted `__OVS__` records every call and
// answers from a table the test sets.
import { describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { booted, distInBrowser, openPage } from './harness.mjs';

const dist = distInBrowser();

/** The stand-in for the shell's injected bridge (same shape as src/app/bridge/ovs.d.ts). */
function fakeBridge({ answers, storage }) {
  if (storage && !sessionStorage.getItem('seeded')) {
    sessionStorage.setItem('seeded', '1');
    for (const [k, v] of Object.entries(storage)) localStorage.setItem(k, v);
  }
  const calls = [];
  const listeners = {};
  const drops = [];
  window.__calls = calls;
  window.__answers = answers;
  window.__emit = (name, payload) => (listeners[name] || []).slice().forEach((cb) => cb(payload));
  window.__drag = (ev) => drops.forEach((cb) => cb(ev));
  const answer = (key) => {
    const a = window.__answers[key];
    if (!a) return Promise.resolve(null);
    if (a.pending) return new Promise(() => {});
    if ('error' in a) return Promise.reject(a.error);
    return Promise.resolve(a.value);
  };
  window.__OVS__ = {
    invoke(cmd, args, opts) {
      calls.push({ cmd, args: args instanceof Uint8Array ? { bytes: args.length } : args, headers: opts && opts.headers });
      return answer(cmd);
    },
    listen(event, cb) {
      calls.push({ cmd: 'listen:' + event });
      (listeners[event] = listeners[event] || []).push(cb);
      return () => {
        listeners[event] = listeners[event].filter((x) => x !== cb);
      };
    },
    open(options) {
      calls.push({ cmd: 'dialog:open', args: options });
      return answer('dialog:open');
    },
    message() {
      return Promise.resolve();
    },
    onDragDrop(cb) {
      calls.push({ cmd: 'listen:drag-drop' });
      drops.push(cb);
      return () => {};
    },
  };
}

async function desktopPage(answers = {}, storage = null, url = '/app/') {
  const r = await openPage(dist.browser.context, null, { init: { fn: fakeBridge, arg: { answers, storage } } });
  await r.page.goto(dist.srv.origin + url);
  await booted(r.page);
  return r;
}

const calls = (page) => page.evaluate(() => window.__calls);
const names = (list) => list.map((c) => c.cmd);
const waitCall = (page, cmd, n = 1) => page.waitForFunction(([c, k]) => window.__calls.filter((x) => x.cmd === c).length >= k, [cmd, n]);

describe('desktop build with a scripted bridge', () => {
  it('starts in order: window state, close listener, title, native files, then opens the command-line files', async () => {
    const { page, problems } = await desktopPage(
      {
        launch_files: { value: ['/media/Ep 10.webm', '/media/Ep 2.webm', '/media/Ep 2.srt', '/media/readme.txt.pdf'] },
        media_url: { value: dist.srv.origin + '/nothing.webm' },
      },
      { 'qn.settings': JSON.stringify({ winOnTop: true }) },
    );
    await page.waitForFunction(() => document.querySelectorAll('#plList li').length === 2);
    const list = await calls(page);
    const order = names(list);
    const at = (c) => order.indexOf(c);
    for (const c of [
      'win_on_top',
      'listen:close-requested',
      'win_title',
      'listen:drag-drop',
      'listen:open-files',
      'listen:download-progress',
      'launch_files',
    ]) {
      assert.ok(at(c) >= 0, `${c} was called: ${order.join(', ')}`);
    }
    assert.ok(at('win_on_top') < at('listen:close-requested'));
    assert.ok(at('listen:close-requested') < at('win_title'));
    assert.ok(at('win_title') < at('listen:drag-drop'));
    assert.ok(at('listen:open-files') < at('launch_files'));
    assert.deepEqual(list.find((c) => c.cmd === 'win_on_top').args, { on: true });
    assert.deepEqual(list.find((c) => c.cmd === 'win_title').args, { title: 'Orvellascope Player' });
    for (const ev of ['mini-edge', 'asr-progress', 'llm-progress']) assert.ok(order.includes('listen:' + ev));

    assert.deepEqual(await page.$$eval('#plList .pl-name', (l) => l.map((x) => x.textContent)), ['Ep 2.webm', 'Ep 10.webm']);
    await page.waitForFunction(() => window.__calls.some((c) => c.cmd === 'win_title' && c.args.title === 'Ep 2.webm — Orvellascope'));
    const after = await calls(page);
    assert.ok(
      after.some((c) => c.args && c.args.path === '/media/Ep 2.webm'),
      'the first file goes to the native side',
    );
    assert.equal(
      after.filter((c) => c.cmd === 'win_title' && c.args.title === 'Orvellascope Player').length,
      1,
      'the title is sent only when it changes',
    );
    assert.equal(await page.isVisible('#onTopBtn'), true);
    assert.equal(await page.getAttribute('html', 'data-build'), 'desktop');
    assert.deepEqual(
      problems.filter((p) => !/nothing\.webm|Failed to load resource/.test(p)),
      [],
    );
    await page.close();
  });

  for (const [label, answer] of [
    ['never answers', { pending: true }],
    ['fails', { error: 'boom' }],
    ['answers garbage', { value: { not: 'a list' } }],
  ]) {
    it(`starts when launch_files ${label}`, async () => {
      const { page } = await desktopPage({ launch_files: answer, app_busy: answer });
      assert.ok(names(await calls(page)).includes('listen:close-requested'));
      assert.equal(await page.$$eval('#plList li', (l) => l.length), 0);
      await page.close();
    });
  }

  it('opens "open-files" paths and native drops; a drop onto an open dialog is refused', async () => {
    const { page } = await desktopPage({ media_url: { value: dist.srv.origin + '/nothing.webm' } });
    await page.evaluate(() => window.__emit('open-files', ['/x/a.mkv', '/x/notes.doc']));
    await page.waitForFunction(() => document.querySelectorAll('#plList li').length === 1);
    await page.evaluate(() => window.__drag({ type: 'enter', paths: ['/x/b.mp4'] }));
    assert.equal(await page.isVisible('#dropZone'), true);
    await page.evaluate(() => window.__drag({ type: 'drop', paths: ['/x/b.mp4', '/x/a.mkv'] }));
    assert.equal(await page.isVisible('#dropZone'), false);
    await page.waitForFunction(() => document.querySelectorAll('#plList li').length === 2);
    await page.evaluate(() => document.getElementById('askDlg').showModal());
    await page.evaluate(() => window.__drag({ type: 'drop', paths: ['/x/c.mp4'] }));
    await page.waitForFunction(
      () => document.querySelector('#toast .toast-msg')?.textContent === 'Close the open window first, then drop the file.',
    );
    assert.equal(
      await page.evaluate(() => document.getElementById('toast').parentElement.id),
      'askDlg',
      'the toast moves into the open modal',
    );
    assert.equal(await page.$$eval('#plList li', (l) => l.length), 2);
    await page.evaluate(() => document.getElementById('askDlg').close());
    await page.waitForFunction(() => document.getElementById('toast').parentElement === document.body);
    await page.close();
  });

  it('subtitles alone with nothing playing ask for a video first', async () => {
    const { page } = await desktopPage();
    await page.evaluate(() => window.__emit('open-files', ['/x/a.srt']));
    await page.waitForFunction(() => document.querySelector('#toast .toast-msg')?.textContent === 'Open a video first.');
    await page.close();
  });

  it('close flow: acknowledged at once, closes when nothing runs', async () => {
    const { page } = await desktopPage({ app_busy: { value: false } });
    await page.evaluate(() => window.__emit('close-requested', null));
    await waitCall(page, 'win_close');
    const order = names(await calls(page)).filter((c) => ['win_close_ack', 'app_busy', 'win_close'].includes(c));
    assert.deepEqual(order, ['win_close_ack', 'app_busy', 'win_close']);
    await page.close();
  });

  it('close flow: busy work asks once, a second request is acknowledged but not asked again, Cancel keeps the window', async () => {
    const { page } = await desktopPage({ app_busy: { value: true } });
    await page.evaluate(() => window.__emit('close-requested', null));
    await page.waitForSelector('#askDlg[open]');
    assert.equal(
      await page.textContent('#askMsg'),
      'Something is still running: download, save, AI job or TV cast. Closing now stops it. Close anyway?',
    );
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'askCancel', 'a dangerous question starts on Cancel');
    assert.match(await page.getAttribute('#askOk', 'class'), /danger/);
    await page.evaluate(() => window.__emit('close-requested', null));
    await waitCall(page, 'win_close_ack', 2);
    assert.equal(names(await calls(page)).filter((c) => c === 'app_busy').length, 1, 'no second question');
    await page.keyboard.press('Escape');
    await page.waitForSelector('#askDlg:not([open])', { state: 'attached' });
    await page.waitForTimeout(100);
    assert.equal(names(await calls(page)).includes('win_close'), false);

    await page.evaluate(() => window.__emit('close-requested', null));
    await page.waitForSelector('#askDlg[open]');
    await page.click('#askOk');
    await waitCall(page, 'win_close');
    await page.close();
  });

  it('links to https pages with target _blank open in the system browser', async () => {
    const { page } = await desktopPage();
    const pages = dist.browser.context.pages().length;
    await page.click('#siteLink');
    await waitCall(page, 'open_external');
    assert.equal((await calls(page)).find((c) => c.cmd === 'open_external').args.url, 'https://orvellascope.app/');
    assert.equal(dist.browser.context.pages().length, pages, 'no new browser window');
    await page.close();
  });
});
