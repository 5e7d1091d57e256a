// The cinema screen over several monitors in the built player page (chromium) with a
// scripted desktop bridge that answers three monitors: the layout at the main monitor,
// the panes of each mode drawn from the playing video (one picture continuing across
// the slices), the pass through "off", the request counter and a failing native wall.
// (Xvfb offers one monitor, so the real program's test covers the one-monitor wall.)
import { after, before, describe, it } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createReadStream, rmSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { booted, launch, serveDist } from './harness.mjs';
import { installBridge, tempDir } from './playback-support.mjs';

let dir;
let srv;
let browser;
const SHOTS = process.env.OVS_SHOTS || '';

// Main monitor in the middle, one at each side (physical pixels, relative to the wall).
const MONITORS = [
  { x: 1280, y: 0, w: 1280, h: 720, scale: 1, main: true },
  { x: 0, y: 0, w: 1280, h: 720, scale: 1, main: false },
  { x: 2560, y: 0, w: 1280, h: 720, scale: 1, main: false },
];

before(async () => {
  dir = tempDir('ovs-window-');
  const r = spawnSync(
    'ffmpeg',
    ['-hide_banner', '-loglevel', 'error', '-y', '-f', 'lavfi', '-i', 'testsrc2=size=640x360:rate=25:duration=20']
      .concat(['-c:v', 'libx264', '-preset', 'ultrafast', '-g', '25', '-pix_fmt', 'yuv420p', '-movflags', '+faststart'])
      .concat([join(dir, 'clip.mp4')]),
    { encoding: 'utf8' },
  );
  if (r.status !== 0) throw new Error(`ffmpeg: ${r.stderr}`);
  srv = await serveDist({
    extra(req, res) {
      if (!req.url.startsWith('/stream/')) return false;
      const f = join(dir, 'clip.mp4');
      const size = statSync(f).size;
      const m = /^bytes=(\d+)-(\d*)$/.exec(req.headers.range ?? '');
      const a = m ? Number(m[1]) : 0;
      const b = m && m[2] ? Number(m[2]) : size - 1;
      res.writeHead(m ? 206 : 200, {
        'content-type': 'video/mp4',
        'accept-ranges': 'bytes',
        'access-control-allow-origin': '*',
        'content-length': b - a + 1,
        ...(m ? { 'content-range': `bytes ${a}-${b}/${size}` } : {}),
      });
      createReadStream(f, { start: a, end: b }).pipe(res);
      return true;
    },
  });
  browser = await launch({ profilePrefix: 'ovs-window-', args: ['--mute-audio', '--window-size=1280,800'] });
});

after(async () => {
  await browser?.close();
  await srv?.close();
  if (dir) rmSync(dir, { recursive: true, force: true });
});

/** The player with a scripted native side answering three monitors; `wall` may replace `win_wall`'s answer. */
async function player({ wall = null } = {}) {
  const page = await browser.context.newPage();
  await page.setViewportSize({ width: 1280, height: 720 });
  const problems = [];
  page.on('pageerror', (e) => problems.push(e.message));
  const calls = await installBridge(page, (cmd, args) => {
    switch (cmd) {
      case 'launch_files':
        return ['/videos/clip.mp4'];
      case 'probe':
        return {
          container: 'mp4',
          vcodec: 'h264',
          acodec: '',
          width: 640,
          height: 360,
          duration: 20,
          audio: [],
          subs: [],
          needs: 'direct',
          size: 1,
        };
      case 'media_url':
        return `${srv.origin}/stream/clip.mp4`;
      case 'win_monitors':
        return MONITORS.length;
      case 'win_wall':
        if (wall) return wall(args);
        return args.on ? MONITORS : [];
      case 'win_fullscreen':
        return args.on;
      default:
        return null;
    }
  });
  await page.addInitScript(() => {
    if (sessionStorage.getItem('seeded')) return;
    sessionStorage.setItem('seeded', '1');
    localStorage.clear();
    localStorage.setItem('qn.defaultAsked', String(Date.now() + 315360000000));
  });
  await page.goto(`${srv.origin}/app/`);
  await booted(page);
  await page.waitForFunction(() => window.__win && document.getElementById('video').currentTime > 0.3, null, { timeout: 20000 });
  return { page, calls, problems };
}

const wallCalls = (calls) => calls.filter((c) => c.cmd === 'win_wall').map((c) => c.args.on);
const panes = (page) =>
  page.evaluate(() =>
    [...document.querySelectorAll('.cinema-wall canvas')].map((c) => ({
      cls: c.className,
      left: parseFloat(c.style.left),
      top: parseFloat(c.style.top),
      w: parseFloat(c.style.width),
      filter: c.style.filter,
      bw: c.width,
    })),
  );

describe('cinema screen over three monitors', () => {
  it('IMAX wide: the player sits on the main monitor and the slices continue one picture', async () => {
    const { page, calls, problems } = await player();
    await page.evaluate(() => window.__win.setWallMode('imax'));
    assert.deepEqual(wallCalls(calls), [true]);
    const layout = await page.evaluate(() => {
      const a = document.getElementById('app');
      const b = document.body;
      return {
        classes: [...b.classList].filter((c) => c.startsWith('wall')),
        app: [a.style.left, a.style.top, a.style.width, a.style.height],
        vars: ['--wx', '--wy', '--ww', '--wh'].map((v) => b.style.getPropertyValue(v)),
        osd: document.getElementById('osd').textContent,
        fit: getComputedStyle(document.getElementById('video')).objectFit,
      };
    });
    assert.deepEqual(layout.classes, ['walling', 'wall-imax']);
    assert.deepEqual(layout.app, ['1280px', '0px', '1280px', '720px']);
    assert.deepEqual(layout.vars, ['1280px', '0px', '1280px', '720px']);
    assert.equal(layout.osd, 'Cinema screen: IMAX wide (one picture across all monitors) · 3 monitors');
    assert.equal(layout.fit, 'cover');
    const p = await panes(page);
    assert.deepEqual(
      p.map((x) => [x.cls, x.left, x.w, x.bw]),
      [
        ['wall-pane wall-slice', 1280, 1280, 1280],
        ['wall-pane wall-slice', 0, 1280, 1280],
        ['wall-pane wall-slice', 2560, 1280, 1280],
      ],
    );
    // Paused, a frame is still drawn; the picture runs on across the seams: each slice's
    // last column matches the next slice's first column far better than its own first one.
    await page.evaluate(() => document.getElementById('video').pause());
    await page.waitForFunction(() => window.__win.wall.drawn > 3);
    const seams = await page.evaluate(async () => {
      const at = window.__win.wall.drawn;
      while (window.__win.wall.drawn < at + 2) await new Promise((r) => setTimeout(r, 50));
      const cs = [...document.querySelectorAll('.cinema-wall canvas')];
      const byLeft = cs.sort((a, b) => parseFloat(a.style.left) - parseFloat(b.style.left));
      const col = (c, x) => c.getContext('2d').getImageData(x, 0, 1, c.height).data;
      const diff = (a, b) => {
        let s = 0;
        for (let i = 0; i < a.length; i += 4) s += Math.abs(a[i] - b[i]) + Math.abs(a[i + 1] - b[i + 1]) + Math.abs(a[i + 2] - b[i + 2]);
        return s / (a.length / 4);
      };
      const out = [];
      for (let i = 0; i + 1 < byLeft.length; i++) {
        const a = byLeft[i];
        const b = byLeft[i + 1];
        out.push({ seam: diff(col(a, a.width - 1), col(b, 0)), across: diff(col(a, 0), col(b, 0)) });
      }
      return out;
    });
    for (const s of seams) assert.ok(s.seam * 4 < s.across, JSON.stringify(seams));
    if (SHOTS) await page.screenshot({ path: join(SHOTS, 'wall-imax-page.png') });
    assert.deepEqual(problems, []);
    await page.close();
  });

  it('a new mode passes through off; ScreenX lights the sides, the same picture fills every other monitor', async () => {
    const { page, calls } = await player();
    await page.evaluate(() => window.__win.setWallMode('screenx'));
    await page.evaluate(() => window.__win.setWallMode('mirror'));
    assert.deepEqual(wallCalls(calls), [true, false, true]);
    const mirror = await panes(page);
    assert.deepEqual(
      mirror.map((x) => [x.cls, x.left]),
      [
        ['wall-pane wall-full', 0],
        ['wall-pane wall-full', 2560],
      ],
    );
    await page.evaluate(() => window.__win.setWallMode('screenx'));
    const side = await panes(page);
    assert.deepEqual(
      side.map((x) => [x.cls, x.left, x.bw, x.filter]),
      [
        ['wall-pane wall-edge', 0, 320, 'blur(14px) brightness(0.72) saturate(1.25)'],
        ['wall-pane wall-edge', 2560, 320, 'blur(14px) brightness(0.72) saturate(1.25)'],
      ],
    );
    const shades = await page.evaluate(() => [...document.querySelectorAll('.wall-shade')].map((s) => s.style.background));
    assert.equal(shades.length, 2);
    assert.match(shades[0], /to left/);
    assert.match(shades[1], /to right/);
    // The side panes hold the picture's colours, not black.
    await page.waitForFunction(() => window.__win.wall.drawn > 2);
    const bright = await page.evaluate(() =>
      [...document.querySelectorAll('canvas.wall-edge')].map((c) => {
        const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
        let s = 0;
        for (let i = 0; i < d.length; i += 4) s += d[i] + d[i + 1] + d[i + 2];
        return s / (d.length / 4);
      }),
    );
    for (const b of bright) assert.ok(b > 30, JSON.stringify(bright));

    await page.evaluate(() => window.__win.setWallMode('off'));
    assert.deepEqual(wallCalls(calls), [true, false, true, false, true, false]);
    const off = await page.evaluate(() => ({
      layer: !!document.querySelector('.cinema-wall'),
      classes: [...document.body.classList].filter((c) => c.startsWith('wall')),
      app: document.getElementById('app').style.cssText,
      osd: document.getElementById('osd').textContent,
    }));
    assert.deepEqual(off, { layer: false, classes: [], app: '', osd: 'Cinema screen: Off' });
    await page.close();
  });

  it('only the newest request lays the page out; a failing wall shows its text and stays off', async () => {
    const { page } = await player();
    await page.evaluate(async () => {
      const a = window.__win.setWallMode('imax');
      const b = window.__win.setWallMode('mirror');
      await Promise.all([a, b]);
    });
    const state = await page.evaluate(() => ({
      mode: window.__win.wallMode(),
      classes: [...document.body.classList].filter((c) => c.startsWith('wall')),
      panes: document.querySelectorAll('.cinema-wall canvas').length,
    }));
    assert.deepEqual(state, { mode: 'mirror', classes: ['walling', 'wall-mirror'], panes: 2 });
    await page.close();

    const failing = await player({
      wall: (args) => {
        if (args.on) throw 'monitor list unavailable';
        return [];
      },
    });
    await failing.page.evaluate(() => window.__win.setWallMode('imax'));
    const after = await failing.page.evaluate(() => ({
      mode: window.__win.wallMode(),
      walling: document.body.classList.contains('walling'),
      toast: document.getElementById('toast').textContent,
    }));
    assert.equal(after.mode, 'off');
    assert.equal(after.walling, false);
    assert.match(after.toast, /monitor list unavailable/);
    await failing.page.close();
  });
});
