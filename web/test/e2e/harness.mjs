// Shared pieces of the browser tests: a static server for web/dist on
// 127.0.0.1 and Debian's chromium driven by playwright-core.
import { createServer } from 'node:http';
import { mkdtempSync, readFileSync, rmSync, statSync, existsSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { extname, join, normalize, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { after, before } from 'node:test';
import { chromium } from 'playwright-core';

const here = dirname(fileURLToPath(import.meta.url));
export const DIST = resolve(here, '../../dist');

/** The shell's content-security policy for HTML pages (the player page must run under it). */
export const CSP = [
  "default-src 'self'",
  "script-src 'self' 'wasm-unsafe-eval'",
  "style-src 'self' 'unsafe-inline'",
  "img-src 'self' data: blob: https:",
  "media-src 'self' blob: http://127.0.0.1:* http: https:",
  "connect-src 'self' ipc: http://127.0.0.1:* https: wss:",
  "font-src 'self'",
  "object-src 'none'",
  "base-uri 'self'",
  "frame-ancestors 'none'",
].join('; ');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json',
  '.webmanifest': 'application/manifest+json',
  '.svg': 'image/svg+xml',
  '.png': 'image/png',
  '.ico': 'image/x-icon',
  '.txt': 'text/plain; charset=utf-8',
  '.xml': 'application/xml',
  '.wasm': 'application/wasm',
};

/** Serves web/dist on 127.0.0.1 (a free port). `extra(req, res)` may answer a request first. */
export async function serveDist({ extra, root = DIST } = {}) {
  if (!existsSync(join(root, 'app/index.html'))) throw new Error(`no build in ${root}: run npm run build first`);
  const server = createServer((req, res) => {
    if (extra && extra(req, res)) return;
    let path;
    try {
      path = decodeURIComponent(new URL(req.url, 'http://x').pathname);
    } catch {
      res.writeHead(400).end();
      return;
    }
    let file = normalize(join(root, path));
    if (!file.startsWith(root)) {
      res.writeHead(403).end();
      return;
    }
    try {
      if (statSync(file).isDirectory()) file = join(file, 'index.html');
      const body = readFileSync(file);
      const type = TYPES[extname(file)] ?? 'application/octet-stream';
      const headers = { 'content-type': type, 'cache-control': 'no-cache' };
      if (type.startsWith('text/html')) headers['content-security-policy'] = CSP;
      res.writeHead(200, headers).end(req.method === 'HEAD' ? undefined : body);
    } catch {
      res.writeHead(404, { 'content-type': 'text/html; charset=utf-8' }).end(readFileSync(join(root, '404.html')));
    }
  });
  return listenLoopback(server);
}

/**
 * Puts an HTTP server on a free port of 127.0.0.1. Answers its port and origin,
 * the `fields` given, and `close()`, which also drops the open connections.
 */
export async function listenLoopback(server, fields = {}) {
  const sockets = new Set();
  server.on('connection', (s) => {
    sockets.add(s);
    s.on('close', () => sockets.delete(s));
  });
  await new Promise((r) => server.listen(0, '127.0.0.1', r));
  const { port } = server.address();
  return {
    port,
    origin: `http://127.0.0.1:${port}`,
    ...fields,
    async close() {
      for (const s of sockets) s.destroy();
      await new Promise((r) => server.close(r));
    },
  };
}

export const CHROMIUM = process.env.OVS_CHROMIUM || '/usr/bin/chromium';

/** Debian's chromium, headless, with a fresh profile; `args` are added to the usual switches. */
export async function launch({ args = [], profilePrefix = 'ovs-chromium-' } = {}) {
  const profile = mkdtempSync(join(tmpdir(), profilePrefix));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: CHROMIUM,
    headless: true,
    args: [
      '--no-sandbox',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
      '--autoplay-policy=no-user-gesture-required',
      ...args,
    ],
  });
  return {
    context,
    async close() {
      await context.close().catch(() => {});
      rmSync(profile, { recursive: true, force: true });
    },
  };
}

/**
 * For a test file on the built pages: serves web/dist and starts chromium before its
 * tests, ends both after them. The answer's `srv` and `browser` are set once started.
 */
export function distInBrowser() {
  const env = { srv: null, browser: null };
  before(async () => {
    env.srv = await serveDist();
    env.browser = await launch();
  });
  after(async () => {
    await env.browser?.close();
    await env.srv?.close();
  });
  return env;
}

/** Opens a page and collects its console errors, page errors and policy violations. */
export async function openPage(context, url, { init } = {}) {
  const page = await context.newPage();
  const problems = [];
  page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
  page.on('console', (m) => {
    // The service and download hosts are out of reach here: the browser's own note of that is not the page's.
    const service = /^https:\/\/(?:api|dl)\.orvellascope\.app\//.test(m.location()?.url ?? '');
    if (m.type() === 'error' && !(service && m.text().startsWith('Failed to load resource'))) problems.push(`console: ${m.text()}`);
  });
  await page.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      console.error(`csp violation: ${e.violatedDirective} ${e.blockedURI}`);
    });
  });
  if (init) for (const s of [].concat(init)) await page.addInitScript(s.fn, s.arg);
  if (url) await page.goto(url);
  return { page, problems };
}

export async function booted(page) {
  await page.waitForFunction(() => document.documentElement.dataset.boot === 'done', null, { timeout: 20000 });
}
