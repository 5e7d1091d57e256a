// End to end: a <video> in Debian's chromium plays every delivery mode of the loopback media
// server for at least one second. The streams are registered with media_url through the
// headless command host (ovs-invoke), exactly as the front end registers them.
//
//   node tests/server/video_e2e.mjs <path of ovs-invoke> <work folder>
import { spawn, spawnSync } from 'node:child_process';
import { mkdirSync, existsSync, readdirSync, readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { createInterface } from 'node:readline';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const repo = resolve(here, '../..');
const require = createRequire(join(repo, 'web', 'package.json'));
const { chromium } = require('playwright-core');

const [invokePath, workDir] = process.argv.slice(2);
if (!invokePath || !workDir) {
  console.error('usage: video_e2e.mjs <ovs-invoke> <work folder>');
  process.exit(2);
}
mkdirSync(workDir, { recursive: true });

function ffmpeg(args, out) {
  const path = join(workDir, out);
  if (existsSync(path)) return path;
  const tmp = join(workDir, `tmp-${process.pid}-${out}`);
  const r = spawnSync('ffmpeg', ['-nostdin', '-hide_banner', '-loglevel', 'error', '-y', ...args, tmp], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ffmpeg failed for ${out}: ${r.stderr}`);
  spawnSync('mv', [tmp, path]);
  return path;
}

const video = (secs, size) => ['-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=25:duration=${secs}`, '-f', 'lavfi', '-i', `sine=duration=${secs}`];
const mp4 = ffmpeg([...video(5, '320x240'), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25', '-c:a', 'aac', '-shortest', '-movflags', '+faststart'], 'e2e.mp4');
const mkv = ffmpeg([...video(5, '320x240'), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-g', '25', '-c:a', 'flac', '-shortest'], 'e2e.mkv');
const hdr = ffmpeg([...video(4, '640x360'), '-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'log-level=error', '-pix_fmt', 'yuv420p10le',
  '-color_primaries', 'bt2020', '-color_trc', 'smpte2084', '-colorspace', 'bt2020nc', '-c:a', 'aac', '-shortest'], 'e2e-hdr.mkv');
const mp3 = ffmpeg(['-f', 'lavfi', '-i', 'sine=frequency=330:duration=5', '-c:a', 'libmp3lame'], 'e2e.mp3');

const cases = [
  { name: 'direct', path: mp4, mode: 'direct' },
  { name: 'remux', path: mkv, mode: 'remux' },
  { name: 'transcode', path: mp4, mode: 'transcode', maxH: 360, fps: 24 },
  { name: 'tonemap', path: hdr, mode: 'tonemap' },
  { name: 'safe', path: mp4, mode: 'safe' },
  { name: 'safehdr', path: hdr, mode: 'safehdr' },
  { name: 'audio', path: mp3, mode: 'remux' },
  { name: 'direct-boost', path: mp4, mode: 'direct', boost: true },
];

// The command host: one JSON answer per line.
const host = spawn(invokePath, [], { stdio: ['pipe', 'pipe', 'inherit'] });
const answers = new Map();
const waiters = new Map();
createInterface({ input: host.stdout }).on('line', (line) => {
  const a = JSON.parse(line);
  if (a.seq === undefined) return;
  answers.set(a.seq, a);
  waiters.get(a.seq)?.(a);
});
let seq = 0;
function call(command, args) {
  seq += 1;
  const n = seq;
  host.stdin.write(`${command} ${JSON.stringify(args)}\n`);
  return new Promise((res) => (answers.has(n) ? res(answers.get(n)) : waiters.set(n, res)));
}

function ffmpegChildren() {
  const out = [];
  for (const d of readdirSync('/proc')) {
    if (!/^\d+$/.test(d)) continue;
    try {
      const stat = readFileSync(`/proc/${d}/stat`, 'utf8');
      const comm = stat.slice(stat.indexOf('(') + 1, stat.lastIndexOf(')'));
      const ppid = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (ppid === host.pid && comm.includes('ffmpeg')) out.push(d);
    } catch { /* gone */ }
  }
  return out;
}

let failures = 0;
const browser = await chromium.launch({
  executablePath: process.env.OVS_CHROMIUM || '/usr/bin/chromium',
  headless: true,
  args: [
    '--no-sandbox', '--disable-gpu', '--no-first-run', '--disable-background-networking', '--disable-component-update',
    '--autoplay-policy=no-user-gesture-required', '--mute-audio',
    // no name resolution beyond loopback: no request can leave the machine
    '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE 127.0.0.1',
    // the test page is about:blank, which the browser cannot place in the loopback address space
    '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests',
  ],
});
try {
  const page = await browser.newPage();
  await page.goto('about:blank');
  for (const c of cases) {
    const args = { path: c.path, mode: c.mode, start: 0 };
    if (c.maxH) args.maxH = c.maxH;
    if (c.fps) args.fps = c.fps;
    if (c.boost) args.boost = true;
    const a = await call('media_url', args);
    if (a.err) {
      console.error(`FAIL ${c.name}: media_url answered ${a.err}`);
      failures += 1;
      continue;
    }
    const result = await page.evaluate(async (url) => {
      const v = document.createElement('video');
      v.muted = true;
      v.src = url;
      document.body.replaceChildren(v);
      const end = Date.now() + 60000;
      try { await v.play(); } catch (e) { return { ok: false, why: `play(): ${e}` }; }
      while (Date.now() < end) {
        if (v.error) return { ok: false, why: `media error ${v.error.code} ${v.error.message}` };
        if (v.currentTime >= 1) return { ok: true, t: v.currentTime, w: v.videoWidth, h: v.videoHeight };
        await new Promise((r) => setTimeout(r, 50));
      }
      return { ok: false, why: `stuck at ${v.currentTime}` };
    }, a.ok);
    if (result.ok) {
      console.log(`ok   ${c.name}: played ${result.t.toFixed(2)} s (${result.w}x${result.h})`);
    } else {
      console.error(`FAIL ${c.name}: ${result.why}`);
      failures += 1;
    }
    // leaving the element ends the stream: its ffmpeg must go
    await page.evaluate(() => {
      const v = document.querySelector('video');
      if (v) { v.removeAttribute('src'); v.load(); v.remove(); }
    });
  }
  await page.close();
} finally {
  await browser.close();
}
const deadline = Date.now() + 5000;
while (ffmpegChildren().length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
if (ffmpegChildren().length) {
  console.error(`FAIL ffmpeg children left after the browser closed: ${ffmpegChildren().join(' ')}`);
  failures += 1;
}
host.stdin.end();
await new Promise((r) => host.on('exit', r));
if (failures) {
  console.error(`${failures} of ${cases.length} failed`);
  process.exit(1);
}
console.log(`all ${cases.length} modes played`);
