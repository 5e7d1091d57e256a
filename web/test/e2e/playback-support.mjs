// Helpers of the playback road's browser tests and benchmark: media made by
// ffmpeg, a 127.0.0.1 server with byte ranges, the test page built by Vite,
// Debian's chromium, a scripted or forwarding `__OVS__`, and the headless
// command host of the native side.
import { spawn, spawnSync } from 'node:child_process';
import { createServer } from 'node:http';
import { createReadStream, existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, statSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { createInterface } from 'node:readline';
import { launch, listenLoopback } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
export const WEB = resolve(here, '../..');
export const REPO = resolve(WEB, '..');

export const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export function tempDir(prefix) {
  return mkdtempSync(join(tmpdir(), prefix));
}

function ffmpeg(args) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`ffmpeg ${args.join(' ')}: ${r.stderr || r.error}`);
}

const SRC = (secs, size = '320x240', rate = 25) => ['-f', 'lavfi', '-i', `testsrc2=size=${size}:rate=${rate}:duration=${secs}`];
const TONE = (secs) => ['-f', 'lavfi', '-i', `sine=frequency=440:sample_rate=48000:duration=${secs}`];

// H.264 and AAC in an MP4 that starts playing at once; `extra` goes after the preset.
const H264_AAC = (secs, extra = []) => [
  ...SRC(secs),
  ...TONE(secs),
  '-c:v',
  'libx264',
  '-preset',
  'ultrafast',
  ...extra,
  '-pix_fmt',
  'yuv420p',
  '-c:a',
  'aac',
  '-movflags',
  '+faststart',
];

/** The media files a test asks for, made once in `dir`. */
export const FIXTURES = {
  'good.mp4': (o) => ffmpeg([...H264_AAC(2), o]),
  'long.mp4': (o) => ffmpeg([...H264_AAC(12, ['-g', '25']), o]),
  'broken.mp4': (o) => writeFileSync(o, 'this is a text file, not a video\n'.repeat(20)),
  'empty.mp4': (o) => writeFileSync(o, ''),
  'ac3.mkv': (o) => ffmpeg([...SRC(3), ...TONE(3), '-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p', '-c:a', 'ac3', o]),
  'hdr.mkv': (o) =>
    ffmpeg([
      ...SRC(3),
      '-c:v',
      'libx265',
      '-preset',
      'ultrafast',
      '-pix_fmt',
      'yuv420p10le',
      '-x265-params',
      'log-level=error:colorprim=bt2020:transfer=smpte2084:colormatrix=bt2020nc',
      '-color_primaries',
      'bt2020',
      '-color_trc',
      'smpte2084',
      '-colorspace',
      'bt2020nc',
      o,
    ]),
  'hls/index.m3u8': (o) => {
    mkdirSync(dirname(o), { recursive: true });
    ffmpeg([
      ...SRC(4),
      ...TONE(4),
      '-c:v',
      'libx264',
      '-preset',
      'ultrafast',
      '-g',
      '25',
      '-pix_fmt',
      'yuv420p',
      '-c:a',
      'aac',
      '-f',
      'hls',
      '-hls_time',
      '1',
      '-hls_list_size',
      '0',
      '-hls_segment_filename',
      join(dirname(o), 'seg%03d.ts'),
      o,
    ]);
  },
  'clip30.mp4': (o) => ffmpeg([...H264_AAC(30, ['-g', '25']), o]),
  '1080p.mp4': (o) =>
    ffmpeg([
      ...SRC(10, '1920x1080', 30),
      ...TONE(10),
      '-c:v',
      'libx264',
      '-preset',
      'veryfast',
      '-pix_fmt',
      'yuv420p',
      '-c:a',
      'aac',
      '-movflags',
      '+faststart',
      o,
    ]),
  'hevc10.mkv': (o) =>
    ffmpeg([
      ...SRC(10, '1920x1080', 30),
      ...TONE(10),
      '-c:v',
      'libx265',
      '-preset',
      'ultrafast',
      '-pix_fmt',
      'yuv420p10le',
      '-x265-params',
      'log-level=error',
      '-c:a',
      'aac',
      o,
    ]),
};

export function makeFixtures(dir, names) {
  for (const n of names) {
    const out = join(dir, n);
    if (!existsSync(out)) FIXTURES[n](out);
  }
}

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css',
  '.mp4': 'video/mp4',
  '.mkv': 'video/x-matroska',
  '.m3u8': 'application/vnd.apple.mpegurl',
  '.ts': 'video/mp2t',
  '.json': 'application/json',
  '.wasm': 'application/wasm',
};

/** Sends a file with byte ranges. */
function sendFile(req, res, file, extraHeaders = {}) {
  let st;
  try {
    st = statSync(file);
    if (!st.isFile()) throw new Error('not a file');
  } catch {
    res.writeHead(404, extraHeaders).end();
    return;
  }
  const size = st.size;
  const type = TYPES[extname(file)] ?? 'application/octet-stream';
  const base = { 'content-type': type, 'accept-ranges': 'bytes', 'cache-control': 'no-store', ...extraHeaders };
  const m = /^bytes=(\d*)-(\d*)$/.exec(req.headers.range ?? '');
  if (m && size > 0) {
    let a = m[1] === '' ? Math.max(0, size - Number(m[2])) : Number(m[1]);
    let b = m[1] !== '' && m[2] !== '' ? Math.min(Number(m[2]), size - 1) : size - 1;
    if (a >= size || b < a) {
      res.writeHead(416, { ...base, 'content-range': `bytes */${size}` }).end();
      return;
    }
    res.writeHead(206, { ...base, 'content-range': `bytes ${a}-${b}/${size}`, 'content-length': b - a + 1 });
    if (req.method === 'HEAD') return res.end();
    createReadStream(file, { start: a, end: b }).pipe(res);
    return;
  }
  res.writeHead(200, { ...base, 'content-length': size });
  if (req.method === 'HEAD' || size === 0) return res.end();
  createReadStream(file).pipe(res);
}

/**
 * A server on 127.0.0.1: "/" is the test page, "/media/" the fixtures,
 * "/missing.mp4" answers 404, "/to-private.mp4" redirects into a private
 * host (the browser resolves no names but loopback ones, so nothing leaves
 * the machine). `hits` counts requests per path.
 */
export async function startServer({ pageDir, mediaDir, corsOrigin = null }) {
  const hits = new Map();
  const server = createServer((req, res) => {
    const u = new URL(req.url, 'http://x');
    const path = decodeURIComponent(u.pathname);
    hits.set(path, (hits.get(path) ?? 0) + 1);
    const cors = corsOrigin ? { 'access-control-allow-origin': corsOrigin } : {};
    if (path === '/missing.mp4') return res.writeHead(404, cors).end('gone');
    if (path === '/to-private.mp4') return res.writeHead(302, { ...cors, location: 'http://intranet.invalid/x.mp4' }).end();
    if (path.startsWith('/media/')) {
      const f = normalize(join(mediaDir, path.slice(7)));
      if (!f.startsWith(mediaDir)) return res.writeHead(403).end();
      return sendFile(req, res, f, cors);
    }
    const f = normalize(join(pageDir, path === '/' ? 'index.html' : path));
    if (!f.startsWith(pageDir)) return res.writeHead(403).end();
    return sendFile(req, res, f);
  });
  return listenLoopback(server, { hits });
}

/** The built player (web/dist): the tests run on the real player page. */
export function playerDist() {
  const dist = join(WEB, 'dist');
  if (!existsSync(join(dist, 'app/index.html'))) throw new Error(`no build in ${dist}: run npm run build first`);
  return dist;
}

/**
 * Prepares a page of the real player for the road's tests: empty storage on
 * its first load, no tips, no service worker between the page and the test
 * server (media requests go straight to it).
 */
export async function playerInit(page) {
  await page.addInitScript(() => {
    if (!sessionStorage.getItem('pb.fresh')) {
      localStorage.clear();
      localStorage.setItem('qn.tips.off', '1');
      sessionStorage.setItem('pb.fresh', '1');
    }
    delete Navigator.prototype.serviceWorker;
  });
}

/** After the player started: `__pb`, the road's test surface of the real page with item makers. */
export async function playerReady(page) {
  await page.waitForFunction(() => document.documentElement.dataset.boot === 'done' && !!window.__qn?.pb, null, { timeout: 30000 });
  await page.evaluate(() => {
    const pb = window.__qn.pb;
    const name = (p) => p.split('/').pop() || p;
    window.__pb = {
      get road() {
        return pb.road();
      },
      flags: pb.flags,
      playList: (list, index = 0) => pb.playList(list, index),
      path: (path) => pb.item({ kind: 'path', path, name: name(path) }),
      link: (url) => pb.item({ kind: 'url', url, name: name(url) }),
      grab: (page, n) => pb.item({ kind: 'url', grab: page, name: n }),
      file: (n, bytes, type = '') => {
        const f = new File([bytes], n, { type });
        return pb.item({ kind: 'file', file: f, name: n, size: f.size });
      },
      async fetchFile(url, n) {
        const b = new Uint8Array(await (await fetch(url)).arrayBuffer());
        const f = new File([b], n);
        return pb.item({ kind: 'file', file: f, name: n, size: f.size });
      },
      snap: () => pb.snap(),
      log: () => pb.log(),
      card: () => pb.card(),
    };
  });
}

export function launchChromium() {
  return launch({
    profilePrefix: 'ovs-pb-chromium-',
    args: [
      '--mute-audio',
      // No name resolution beyond loopback: no test request can leave the machine.
      '--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE ovs.localhost, EXCLUDE 127.0.0.1',
      // The page under the shell's origin is served by the test itself, so the browser cannot
      // place it in the loopback address space; let it reach the loopback media server.
      '--disable-features=LocalNetworkAccessChecks,BlockInsecurePrivateNetworkRequests',
    ],
  });
}

/**
 * Installs a desktop bridge in the page whose calls go to `handle(cmd, args)`
 * in this process; every call is recorded in `calls`.
 */
export async function installBridge(page, handle, calls = []) {
  await page.exposeBinding('__ovsCall', async (_src, cmd, args) => {
    calls.push({ cmd, args });
    try {
      return { ok: await handle(cmd, args ?? {}) };
    } catch (e) {
      return { err: typeof e === 'string' ? e : (e?.message ?? String(e)) };
    }
  });
  await page.addInitScript(() => {
    const w = window;
    w.__OVS__ = {
      invoke: async (cmd, args) => {
        const r = await w.__ovsCall(cmd, args ?? {});
        if ('err' in r) throw r.err;
        return r.ok ?? null;
      },
      listen: () => () => {},
      open: async (options) => {
        const r = await w.__ovsCall('dialog:open', options ?? {});
        return 'err' in r ? null : (r.ok ?? null);
      },
      message: async () => {},
      onDragDrop: () => () => {},
    };
  });
  return calls;
}

/** The newest headless command host of the build folders, or null. */
export function findInvoke() {
  if (process.env.OVS_INVOKE) return existsSync(process.env.OVS_INVOKE) ? process.env.OVS_INVOKE : null;
  const dir = join(REPO, 'build');
  let best = null;
  let bestTime = 0;
  let entries = [];
  try {
    entries = readdirSync(dir);
  } catch {
    return null;
  }
  for (const d of entries) {
    const p = join(dir, d, 'ovs-invoke');
    try {
      const t = statSync(p).mtimeMs;
      if (t > bestTime) {
        best = p;
        bestTime = t;
      }
    } catch {
      /* not built there */
    }
  }
  return best;
}

/** The headless command host: one call per line, answers matched by sequence number. */
export class Invoker {
  constructor(path, env = process.env) {
    this.seq = 0;
    this.waiting = new Map();
    this.child = spawn(path, [], { stdio: ['pipe', 'pipe', 'inherit'], env });
    this.closed = new Promise((r) => this.child.on('close', r));
    const rl = createInterface({ input: this.child.stdout });
    rl.on('line', (line) => {
      let m;
      try {
        m = JSON.parse(line);
      } catch {
        return;
      }
      if (typeof m.seq !== 'number') return;
      const w = this.waiting.get(m.seq);
      if (!w) return;
      this.waiting.delete(m.seq);
      if ('err' in m) w.reject(m.err);
      else w.resolve(m.ok);
    });
  }

  call(cmd, args = {}) {
    const n = ++this.seq;
    return new Promise((resolve, reject) => {
      this.waiting.set(n, { resolve, reject });
      this.child.stdin.write(`${cmd} ${JSON.stringify(args)}\n`);
    });
  }

  async close() {
    this.child.stdin.end();
    const t = setTimeout(() => this.child.kill('SIGKILL'), 10000);
    await this.closed;
    clearTimeout(t);
  }
}

/** Whether the native side answers the commands the road needs (a missing command answers "Command X not found"). */
export async function nativeReady(inv, probePath) {
  const missing = [];
  for (const [cmd, args] of [
    ['probe', { path: probePath }],
    ['media_url', { path: probePath, mode: 'direct', start: 0 }],
  ]) {
    try {
      await inv.call(cmd, args);
    } catch (e) {
      if (String(e).endsWith('not found') && String(e).startsWith('Command')) missing.push(cmd);
    }
  }
  return missing;
}

export function readJson(file) {
  return JSON.parse(readFileSync(file, 'utf8'));
}
