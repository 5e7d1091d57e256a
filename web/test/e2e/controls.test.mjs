// The player's controls in Debian's chromium on the web build: keys, the
// progress bar and the wheel with a real mouse, the Escape chain, the key
// editor, go to time, menus and frame steps on media made by ffmpeg.
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { booted, launch, openPage, serveDist } from './harness.mjs';

let srv;
let browser;
let dir;

function ffmpeg(args) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ffmpeg: ${r.stderr}`);
}

/** A video of `secs` seconds at `rate` frames per second (rate as ffmpeg reads it). */
function clip(name, secs, rate) {
  const out = join(dir, name);
  ffmpeg([
    '-f',
    'lavfi',
    '-i',
    `testsrc2=size=320x240:rate=${rate}:duration=${secs}`,
    '-f',
    'lavfi',
    '-i',
    `sine=frequency=440:duration=${secs}`,
    '-c:v',
    'libx264',
    '-preset',
    'ultrafast',
    '-pix_fmt',
    'yuv420p',
    '-g',
    '12',
    '-c:a',
    'aac',
    '-movflags',
    '+faststart',
    out,
  ]);
  return out;
}

before(async () => {
  dir = mkdtempSync(join(tmpdir(), 'ovs-ctl-'));
  clip('long.mp4', 30, 25);
  clip('f23.mp4', 6, '24000/1001');
  clip('f60.mp4', 6, 60);
  writeFileSync(join(dir, 'broken.mp4'), 'not a video\n'.repeat(50));
  // A converted stream that sends its first part and then waits, as a slow conversion does.
  const head = readFileSync(join(dir, 'long.mp4')).subarray(0, 300000);
  srv = await serveDist({
    extra(req, res) {
      if (!req.url.startsWith('/media/')) return false;
      res.writeHead(200, { 'content-type': 'video/mp4', 'cache-control': 'no-store' });
      res.write(head);
      return true;
    },
  });
  browser = await launch();
});

after(async () => {
  await browser?.close();
  await srv?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

/** The player with `file` open and paused at 0 (fresh storage unless `keep`). */
async function player(file, { keep = false } = {}) {
  const { page, problems } = await openPage(browser.context, null, {
    init: keep
      ? []
      : [
          {
            fn: () => {
              if (!sessionStorage.getItem('fresh')) {
                localStorage.clear();
                sessionStorage.setItem('fresh', '1');
              }
            },
          },
        ],
  });
  await page.setViewportSize({ width: 1280, height: 720 });
  await page.goto(srv.origin + '/app/');
  await booted(page);
  if (file) {
    await page.setInputFiles('#fileInput', join(dir, file));
    await page.waitForFunction(() => document.getElementById('video').readyState >= 2 && document.getElementById('video').duration > 0);
    await page.evaluate(() => document.getElementById('video').pause());
  }
  return { page, problems };
}

const time = (page) => page.evaluate(() => document.getElementById('video').currentTime);
const osdText = (page) => page.textContent('#osd');
async function waitFor(page, fn, arg) {
  await page.waitForFunction(fn, arg, { timeout: 10000, polling: 50 });
}

/** The desktop bridge: probe answers a 30 s remux item; stream requests after the first wait for the test. */
function heldBridge() {
  const listeners = {};
  window.__held = [];
  window.__emit = (name, payload) => (listeners[name] || []).forEach((cb) => cb(payload));
  const url = (start) => `${location.origin}/media/a.mp4?start=${start}`;
  window.__OVS__ = {
    invoke(cmd, args) {
      if (cmd === 'probe') {
        return Promise.resolve({
          name: 'a.mkv',
          size: 1,
          container: 'matroska',
          duration: 30,
          vcodec: 'h264',
          acodec: 'aac',
          width: 320,
          height: 240,
          audio: [],
          subs: [],
          direct_ok: false,
          needs: 'remux',
          chapters: [{ start: 10, title: 'Two' }],
        });
      }
      if (cmd === 'media_url') {
        if (args.start === 0) return Promise.resolve(url(0));
        return new Promise((resolve) => window.__held.push({ start: args.start, answer: () => resolve(url(args.start)) }));
      }
      if (cmd === 'launch_files') return Promise.resolve([]);
      return Promise.resolve(null);
    },
    listen(event, cb) {
      (listeners[event] = listeners[event] || []).push(cb);
      return () => {};
    },
    open() {
      return Promise.resolve(null);
    },
    message() {
      return Promise.resolve();
    },
    onDragDrop() {
      return () => {};
    },
  };
}

describe('controls', () => {
  it('keys pressed while a converted stream restarts build on the pending seek; only the newest answer plays', async () => {
    const { page, problems } = await openPage(browser.context, null, { init: [{ fn: heldBridge }] });
    await page.goto(srv.origin + '/app/');
    await booted(page);
    await page.evaluate(() => __emit('open-files', ['/films/a.mkv']));
    await waitFor(page, () => document.getElementById('video').readyState >= 1);
    await page.evaluate(() => document.getElementById('video').pause());
    // The chapter of the probe is marked on the progress bar.
    await waitFor(page, () => document.querySelectorAll('.seek-mark').length === 1);
    await page.focus('body');
    for (let i = 0; i < 3; i++) await page.keyboard.press('ArrowRight');
    await waitFor(page, () => window.__held.length === 3);
    assert.deepEqual(await page.evaluate(() => window.__held.map((h) => h.start)), [5, 10, 15]);
    await waitFor(page, () => document.getElementById('timeBtn').textContent === '0:15 / 0:30');
    // The answers arrive newest first: the older two are dropped.
    await page.evaluate(() => window.__held[2].answer());
    await waitFor(page, () => document.getElementById('video').src.endsWith('start=15'));
    await page.evaluate(() => {
      window.__held[0].answer();
      window.__held[1].answer();
    });
    await page.waitForTimeout(300);
    assert.match(await page.evaluate(() => document.getElementById('video').src), /start=15$/);
    assert.equal(await page.textContent('#timeBtn'), '0:15 / 0:30');
    assert.deepEqual(
      problems.filter((p) => !/Failed to load resource/.test(p)),
      [],
    );
    await page.close();
  });

  it('keys play, seek, change volume and speed; held keys repeat only where they should', async () => {
    const { page, problems } = await player('long.mp4');
    await page.focus('body');
    await page.keyboard.press('Space');
    await waitFor(page, () => !document.getElementById('video').paused);
    await page.keyboard.press('k');
    await waitFor(page, () => document.getElementById('video').paused);
    // Shift+K has no action of its own: it falls back to K.
    await page.keyboard.press('Shift+K');
    await waitFor(page, () => !document.getElementById('video').paused);
    await page.keyboard.press('k');
    await waitFor(page, () => document.getElementById('video').paused);

    await page.evaluate(() => {
      document.getElementById('video').currentTime = 10;
    });
    await waitFor(page, () => !document.getElementById('video').seeking);
    await page.keyboard.press('ArrowRight');
    await waitFor(page, () => Math.abs(document.getElementById('video').currentTime - 15) < 0.1);
    assert.equal(await osdText(page), '+5 s');
    await page.keyboard.press('Shift+ArrowLeft');
    await waitFor(page, () => document.getElementById('video').currentTime < 0.1);
    assert.equal(await osdText(page), '-15 s');
    await page.keyboard.press('5');
    await waitFor(page, () => Math.abs(document.getElementById('video').currentTime - 15) < 0.1);
    await page.keyboard.press('End');
    await waitFor(page, () => Math.abs(document.getElementById('video').currentTime - 29) < 0.1);
    await page.keyboard.press('Home');
    await waitFor(page, () => document.getElementById('video').currentTime < 0.1);

    await page.keyboard.press('ArrowDown');
    await page.keyboard.press('ArrowDown');
    assert.equal(await page.evaluate(() => document.getElementById('video').volume), 0.9);
    assert.equal(await osdText(page), 'Volume 90%');
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('qn.settings')).volume), 0.9);

    await page.keyboard.press(']');
    await page.keyboard.press(']');
    await page.keyboard.press('>');
    assert.equal(await page.evaluate(() => document.getElementById('video').playbackRate), 1.45);
    assert.equal(await osdText(page), 'Speed 1.45×');
    assert.equal(await page.textContent('#speedBtn'), '1.45×');
    await page.keyboard.press('=');
    assert.equal(await page.evaluate(() => document.getElementById('video').playbackRate), 1);

    // Holding M sends repeated key-downs: mute toggles once.
    await page.keyboard.down('m');
    await page.evaluate(() => {
      for (let i = 0; i < 3; i++)
        document.dispatchEvent(new KeyboardEvent('keydown', { key: 'm', code: 'KeyM', repeat: true, bubbles: true }));
    });
    await page.keyboard.up('m');
    assert.equal(await page.evaluate(() => document.getElementById('video').muted), true);
    await page.keyboard.press('m');
    assert.equal(await page.evaluate(() => document.getElementById('video').muted), false);
    // Holding the arrow repeats the seek.
    await page.evaluate(() => {
      for (let i = 0; i < 3; i++)
        document.dispatchEvent(new KeyboardEvent('keydown', { key: 'ArrowRight', code: 'ArrowRight', repeat: true, bubbles: true }));
    });
    await waitFor(page, () => Math.abs(document.getElementById('video').currentTime - 15) < 0.2);

    // Y opens watch together's room dialog; Escape closes it.
    await page.keyboard.press('y');
    await waitFor(page, () => document.getElementById('dlgRoom')?.open === true);
    await page.keyboard.press('Escape');
    await waitFor(page, () => document.getElementById('dlgRoom')?.open === false);

    // Keys typed into a field do nothing.
    await page.evaluate(() => {
      const i = document.createElement('input');
      i.id = 'scratch';
      document.body.appendChild(i);
    });
    await page.focus('#scratch');
    await page.keyboard.press('m');
    assert.equal(await page.evaluate(() => document.getElementById('video').muted), false);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('the progress bar seeks with the mouse and shows the time under the pointer; the wheel sets the volume', async () => {
    const { page, problems } = await player('long.mp4');
    const box = await page.locator('#seekBar').boundingBox();
    await page.mouse.move(box.x + box.width * 0.25, box.y + box.height / 2);
    assert.equal(await page.isVisible('#seekHover'), true);
    assert.equal(await page.textContent('#seekHover'), '0:07');
    await page.mouse.click(box.x + box.width * 0.5, box.y + box.height / 2);
    await waitFor(page, () => Math.abs(document.getElementById('video').currentTime - 15) < 0.3);
    // A drag ends where the pointer is let go.
    await page.mouse.move(box.x + box.width * 0.2, box.y + box.height / 2);
    await page.mouse.down();
    await page.mouse.move(box.x + box.width * 0.6, box.y + box.height / 2, { steps: 5 });
    await page.mouse.move(box.x + box.width * 0.8, box.y + box.height / 2, { steps: 5 });
    await page.mouse.up();
    await waitFor(page, () => Math.abs(document.getElementById('video').currentTime - 24) < 0.3);
    assert.match(await page.textContent('#timeBtn'), /^0:2[34] \/ 0:30$/);
    await page.click('#timeBtn');
    assert.match(await page.textContent('#timeBtn'), /^−0:0[67] \/ 0:30$/);
    // The seek bar takes the arrows while it has the focus.
    await page.focus('#seekBar');
    await page.keyboard.press('ArrowLeft');
    await waitFor(page, () => Math.abs(document.getElementById('video').currentTime - 19) < 0.3);

    await page.mouse.move(640, 300);
    await page.mouse.wheel(0, 100);
    await waitFor(page, () => Math.abs(document.getElementById('video').volume - 0.95) < 1e-9);
    await page.mouse.wheel(0, -100);
    await waitFor(page, () => document.getElementById('video').volume === 1);
    // A click on the picture plays, a second one pauses.
    await page.mouse.click(640, 300);
    await waitFor(page, () => !document.getElementById('video').paused);
    await page.mouse.click(640, 300);
    await waitFor(page, () => document.getElementById('video').paused);
    // Holding the button plays at 2× while held; the release restores the speed and is no click.
    await page.mouse.down();
    await waitFor(page, () => document.getElementById('video').playbackRate === 2);
    assert.equal(await osdText(page), '2× while held');
    await page.mouse.up();
    await waitFor(page, () => document.getElementById('video').playbackRate === 1);
    assert.equal(await page.evaluate(() => document.getElementById('video').paused), true);
    // The context menu of the picture is the tools menu, at the pointer.
    await page.mouse.click(300, 200, { button: 'right' });
    assert.equal(await page.evaluate(() => __ctl.openMenuId()), 'tools');
    await page.keyboard.press('Escape');
    assert.equal(await page.evaluate(() => __ctl.openMenuId()), null);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('Escape closes the panel and menus first, then asks twice before the start screen', async () => {
    const { page } = await player('long.mp4');
    await page.focus('body');
    await page.keyboard.press('p');
    assert.equal(await page.isVisible('#panel'), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#panel'), false);
    await page.keyboard.press('t');
    assert.equal(await page.isVisible('#popMenu'), true);
    assert.equal(await page.locator('#popMenu .menu-head').count(), 8);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#popMenu'), false);
    await page.keyboard.press('o');
    assert.equal(await page.isVisible('#quickPop'), true);
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#quickPop'), false);
    assert.equal(await page.evaluate(() => document.activeElement.id), 'quickBtn');
    await page.focus('body');
    await page.keyboard.press('Escape');
    assert.equal(await osdText(page), 'Press Esc again for the start screen');
    assert.equal(await page.getAttribute('html', 'data-loaded'), '1');
    await page.keyboard.press('Escape');
    await waitFor(page, () => !document.documentElement.dataset.loaded);
    await page.close();
  });

  it('Escape closes the error card first', async () => {
    const { page } = await player(null);
    await page.setInputFiles('#fileInput', join(dir, 'broken.mp4'));
    await waitFor(page, () => !!document.getElementById('errCard'));
    await page.keyboard.press('Escape');
    await waitFor(page, () => !document.getElementById('errCard'));
    assert.equal(await page.getAttribute('#stage', 'data-pstate'), 'ready');
    await page.close();
  });

  it('the key editor rebinds, names the displaced action and keeps the binding', async () => {
    const { page, problems } = await player('long.mp4');
    await page.keyboard.press('Shift+?');
    assert.equal(await page.isVisible('#dlgHelp'), true);
    await page.click('[data-action="note"] .key-btn');
    assert.equal(await page.textContent('[data-action="note"] .key-btn'), 'Press a key…');
    // A reserved Ctrl key is refused and the editor keeps waiting.
    await page.keyboard.press('Control+f');
    await waitFor(page, () => document.querySelector('#toast .toast-msg')?.textContent === "This key can't be used");
    assert.equal(await page.textContent('[data-action="note"] .key-btn'), 'Press a key…');
    await page.keyboard.press('Shift+N');
    await waitFor(page, () => document.querySelector('#toast .toast-msg')?.textContent === '“Next / previous item ▶” has no key now');
    assert.equal(await page.textContent('[data-action="note"] .key-btn'), 'Shift+N');
    assert.equal(await page.textContent('[data-action="next"] .key-btn'), '—');
    assert.deepEqual(await page.evaluate(() => JSON.parse(localStorage.getItem('qn.keys'))), { note: ['Shift+N'], next: [] });
    // Escape while waiting stops waiting and keeps the dialog open.
    await page.click('[data-action="mute"] .key-btn');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#dlgHelp'), true);
    assert.equal(await page.textContent('[data-action="mute"] .key-btn'), 'M');
    await page.keyboard.press('Escape');
    assert.equal(await page.isVisible('#dlgHelp'), false);

    await page.reload();
    await booted(page);
    assert.deepEqual(await page.evaluate(() => __ctl.overrides()), { note: ['Shift+N'], next: [] });
    await page.keyboard.press('Shift+?');
    await page.click('#keysResetAll');
    assert.equal(await page.evaluate(() => localStorage.getItem('qn.keys')), null);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('quick settings, sleep timer, stats, aspect and the touch lock', async () => {
    const { page, problems } = await player('long.mp4');
    await page.focus('body');
    await page.keyboard.press('o');
    await page.locator('#q_brightness').fill('150');
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('qn.settings')).brightness), 150);
    assert.match(await page.evaluate(() => document.getElementById('video').style.filter), /brightness\(150%\)/);
    await page.click('#q_reset');
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('qn.settings')).brightness), 100);
    // Tab stays inside the popover.
    for (let i = 0; i < 30; i++) await page.keyboard.press('Tab');
    assert.equal(await page.evaluate(() => !!document.activeElement.closest('#quickPop')), true);
    await page.keyboard.press('Escape');

    // The sleep timer from the tools menu: the chip counts down, "Off" ends it.
    await page.keyboard.press('t');
    await page.click('#popMenu .menu-item:has-text("Sleep timer")');
    await page.click('#popMenu .menu-item:has-text("30 min")');
    assert.equal(await osdText(page), 'Sleep in 30 min');
    await waitFor(page, () => /^😴 (29:5\d|30:00)$/.test(document.getElementById('sleepChip').textContent));
    await page.click('#sleepChip');
    assert.equal(await page.getAttribute('#popMenu .menu-item:has-text("30 min")', 'aria-checked'), 'true');
    await page.click('#popMenu .menu-item:has-text("Off")');
    assert.equal(await page.isVisible('#sleepChip'), false);

    await page.keyboard.press('i');
    await waitFor(page, () => /Resolution: 320 × 240/.test(document.getElementById('statsBox')?.textContent ?? ''));
    assert.match(await page.textContent('#statsBox'), /Playback speed: 1× · Volume: 100%/);
    await page.keyboard.press('i');
    assert.equal(await page.isVisible('#statsBox'), false);

    // Aspect with an item open and per-file memory on: this item only, the setting stays.
    await page.keyboard.press('t');
    await page.click('#popMenu .menu-item:has-text("Aspect ratio")');
    await page.click('#popMenu .menu-item:has-text("Fill (crop)")');
    assert.equal(await osdText(page), 'Aspect: Fill (crop)');
    assert.equal(await page.evaluate(() => document.getElementById('video').style.objectFit), 'cover');
    assert.equal(await page.evaluate(() => JSON.parse(localStorage.getItem('qn.settings')).aspect), 'fit');

    // The lock: keys do nothing, a press held on the picture unlocks.
    await page.keyboard.press('t');
    await page.click('#popMenu .menu-item:has-text("Lock screen")');
    assert.equal(await osdText(page), 'Screen locked');
    await page.keyboard.press('k');
    assert.equal(await page.evaluate(() => document.getElementById('video').paused), true);
    await page.mouse.move(640, 300);
    await page.mouse.down();
    await waitFor(page, () => !__ctl.state.locked);
    await page.mouse.up();
    assert.equal(await osdText(page), 'Unlocked');
    await page.keyboard.press('k');
    await waitFor(page, () => !document.getElementById('video').paused);
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('go to time reads the answer and refuses bad text', async () => {
    const { page } = await player('long.mp4');
    await page.focus('body');
    await page.keyboard.press('g');
    assert.equal(await page.inputValue('#askInput'), '0:00');
    await page.fill('#askInput', '0:21');
    await page.keyboard.press('Enter');
    await waitFor(page, () => Math.abs(document.getElementById('video').currentTime - 21) < 0.2);
    for (const bad of ['1:', '-5', '1:2:3:4', '1e9', '']) {
      const seq = await page.evaluate(() => document.getElementById('toast').dataset.seq ?? '');
      await page.keyboard.press('g');
      await page.fill('#askInput', bad);
      await page.keyboard.press('Enter');
      await waitFor(
        page,
        (before) =>
          !document.getElementById('askDlg').open &&
          document.getElementById('toast').dataset.seq !== before &&
          document.querySelector('#toast .toast-msg')?.textContent?.startsWith("Couldn't read that time"),
        seq,
      );
      assert.ok(Math.abs((await time(page)) - 21) < 0.2);
    }
    await page.keyboard.press('g');
    await page.fill('#askInput', '99999999');
    await page.keyboard.press('Enter');
    await waitFor(page, () => Math.abs(document.getElementById('video').currentTime - 29.5) < 0.2);
    await page.close();
  });

  for (const [file, fps] of [
    ['f23.mp4', 24000 / 1001],
    ['long.mp4', 25],
    ['f60.mp4', 60],
  ]) {
    it(`a frame step at ${fps.toFixed(3)} fps lands on the next frame`, async () => {
      const { page } = await player(file);
      // Right after opening the step is 1/30 s.
      assert.ok(Math.abs((await page.evaluate(() => __ctl.frames.duration())) - 1 / 30) < 1e-9);
      await page.evaluate(() => document.getElementById('video').play());
      await waitFor(page, () => __ctl.frames.count >= 10);
      await page.evaluate(() => document.getElementById('video').pause());
      const f = await page.evaluate(() => __ctl.frames.duration());
      assert.ok(Math.abs(f - 1 / fps) < 0.0015, `frame ${f} at ${fps}`);
      await page.evaluate((t) => {
        document.getElementById('video').currentTime = t;
      }, 40 / fps);
      await waitFor(page, () => !document.getElementById('video').seeking);
      await page.focus('body');
      await page.keyboard.press('.');
      await waitFor(page, () => !document.getElementById('video').seeking);
      const t1 = await time(page);
      assert.equal(Math.floor(t1 * fps + 1e-6), 41, `after one step: ${t1}`);
      await page.keyboard.press(',');
      await page.keyboard.press(',');
      await waitFor(page, (want) => Math.floor(document.getElementById('video').currentTime * want + 1e-6) === 39, fps);
      await page.close();
    });
  }
});
