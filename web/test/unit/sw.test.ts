// The service worker's request handling, run in a sandbox with a cache store in memory.
import { readFileSync } from 'node:fs';
import { resolve } from 'node:path';
import vm from 'node:vm';
import { describe, expect, it } from 'vitest';

type Listener = (ev: unknown) => void;

class MemCache {
  m = new Map<string, Response>();
  constructor(private origin: string) {}
  private key(r: RequestInfo | URL): string {
    const u = typeof r === 'string' ? r : r instanceof URL ? r.href : r.url;
    return new URL(u, this.origin).href;
  }
  async put(r: RequestInfo, res: Response) {
    this.m.set(this.key(r), res);
  }
  async match(r: RequestInfo) {
    return this.m.get(this.key(r))?.clone();
  }
  async delete(r: RequestInfo) {
    return this.m.delete(this.key(r));
  }
  async keys() {
    return [...this.m.keys()].map((k) => new Request(k));
  }
}

function loadWorker(network: (req: Request) => Promise<Response>) {
  const origin = 'https://player.test';
  const listeners = new Map<string, Listener[]>();
  const stores = new Map<string, MemCache>();
  const caches = {
    async open(name: string) {
      if (!stores.has(name)) stores.set(name, new MemCache(origin));
      return stores.get(name)!;
    },
    async keys() {
      return [...stores.keys()];
    },
    async delete(name: string) {
      return stores.delete(name);
    },
    async match(r: RequestInfo, o?: { cacheName?: string }) {
      const names = o?.cacheName ? [o.cacheName] : [...stores.keys()];
      for (const n of names) {
        const hit = await stores.get(n)?.match(r);
        if (hit) return hit;
      }
      return undefined;
    },
  };
  const cfg = { version: 'v2', engineHash: 'e2', precache: ['/app/', '/assets/app-x.js', '/site.css'], engine: [] };
  const src = readFileSync(resolve(__dirname, '../../src/sw/sw.js'), 'utf8').replace('__SW_CONFIG__', JSON.stringify(cfg));
  const self = {
    location: new URL(origin + '/sw.js'),
    addEventListener: (t: string, f: Listener) => listeners.set(t, [...(listeners.get(t) ?? []), f]),
    clients: { claim: async () => {} },
    skipWaiting: () => {},
  };
  const absRedirect = (url: string, status?: number) => Response.redirect(new URL(url, origin).href, status);
  const ResponseShim = Object.assign(
    function (this: unknown, ...a: ConstructorParameters<typeof Response>) {
      return new Response(...a);
    },
    {
      redirect: absRedirect,
      error: () => Response.error(),
    },
  );
  const ctx = vm.createContext({
    self,
    caches,
    URL,
    Headers,
    Request,
    Response: ResponseShim,
    Date,
    console,
    fetch: (r: RequestInfo, init?: RequestInit) => network(new Request(typeof r === 'string' ? new URL(r, origin).href : r, init)),
  });
  vm.runInContext(src, ctx);
  async function dispatch(type: string, ev: Record<string, unknown>) {
    let p: Promise<unknown> | undefined;
    const full = { ...ev, respondWith: (x: Promise<unknown>) => (p = Promise.resolve(x)), waitUntil: (x: Promise<unknown>) => (p = x) };
    for (const f of listeners.get(type) ?? []) f(full);
    return p ? await p : undefined;
  }
  return { origin, stores, caches, dispatch };
}

function shareRequest(base: string, site: string | null, files: File[], origin: string | null = null, referrer = '') {
  const fd = new FormData();
  for (const f of files) fd.append('media', f);
  fd.append('title', 'x');
  const headers: Record<string, string> = {};
  if (site !== null) headers['sec-fetch-site'] = site;
  if (origin !== null) headers.origin = origin;
  const req = new Request(base + '/app/share-target', { method: 'POST', body: fd, headers });
  Object.defineProperty(req, 'referrer', { value: referrer });
  return req;
}

describe('service worker', () => {
  it.each([
    // [Sec-Fetch-Site, Origin, clientId, referrer, accepted]
    ['same-origin', null, 'c1', '', true],
    ['none', null, '', '', true],
    ['cross-site', null, '', '', false],
    ['same-site', 'https://player.test', 'c1', '', false],
    [null, 'https://player.test', 'c1', 'https://player.test/app/', true],
    [null, 'https://evil.test', 'c1', 'https://evil.test/', false],
    [null, 'null', 'c1', '', false],
    [null, null, 'c1', '', false],
    [null, null, '', 'https://evil.test/', false],
    [null, 'https://evil.test', '', '', false],
    [null, null, '', '', true],
    [null, 'null', '', '', true],
  ])(
    'share target: Sec-Fetch-Site %s, Origin %s, client %j, referrer %j → stored=%s',
    async (site, origin, clientId, referrer, accepted) => {
      const w = loadWorker(async () => new Response('net'));
      const req = shareRequest(w.origin, site, [new File(['abc'], 'My clip.mp4', { type: 'video/mp4' })], origin, referrer);
      const res = (await w.dispatch('fetch', { request: req, clientId })) as Response;
      expect(res.status).toBe(303);
      const share = w.stores.get('qn-share');
      if (accepted) {
        expect(res.headers.get('location')).toBe(w.origin + '/app/?shared=1');
        const [k] = await share!.keys();
        expect(new URL(k!.url).pathname).toMatch(/^\/__shared\/\d+-0$/);
        const stored = (await share!.match(k!))!;
        expect(stored.headers.get('x-name')).toBe('My%20clip.mp4');
        expect(stored.headers.get('content-type')).toBe('video/mp4');
        expect(await stored.text()).toBe('abc');
      } else {
        expect(res.headers.get('location')).toBe(w.origin + '/app/');
        expect(share?.m.size ?? 0).toBe(0);
      }
    },
  );

  it('a share without files or with an unreadable form answers shared=0', async () => {
    const w = loadWorker(async () => new Response('net'));
    const empty = (await w.dispatch('fetch', { request: shareRequest(w.origin, 'none', []) })) as Response;
    expect(empty.headers.get('location')).toBe(w.origin + '/app/?shared=0');
    const bad = new Request(w.origin + '/app/share-target', {
      method: 'POST',
      body: 'not a form',
      headers: { 'sec-fetch-site': 'none', 'content-type': 'multipart/form-data; boundary=x' },
    });
    const r = (await w.dispatch('fetch', { request: bad })) as Response;
    expect(r.headers.get('location')).toBe(w.origin + '/app/?shared=0');
  });

  it('install keeps the files it could fetch; activate drops older shell and engine caches', async () => {
    const w = loadWorker(async (req) =>
      req.url.endsWith('/site.css') ? Promise.reject(new TypeError('offline')) : new Response('ok:' + new URL(req.url).pathname),
    );
    await w.caches.open('qn-shell-old');
    await w.caches.open('qn-engine-old');
    await w.caches.open('qn-share');
    await w.dispatch('install', {});
    const shell = w.stores.get('qn-shell-v2')!;
    expect([...shell.m.keys()].map((k) => new URL(k).pathname).sort()).toEqual(['/app/', '/assets/app-x.js']);
    await w.dispatch('activate', {});
    expect([...w.stores.keys()].sort()).toEqual(['qn-share', 'qn-shell-v2']);
  });

  it('navigations are network-first and fall back to the cached /app/ offline', async () => {
    let online = true;
    const w = loadWorker(async (req) => {
      if (!online) throw new TypeError('offline');
      return new Response('page ' + new URL(req.url).pathname, { status: 200 });
    });
    const nav = (p: string) => Object.assign(new Request(w.origin + p), {}) as Request;
    const navReq = (p: string) => {
      const r = nav(p);
      Object.defineProperty(r, 'mode', { value: 'navigate' });
      return r;
    };
    expect(await ((await w.dispatch('fetch', { request: navReq('/app/?x=1') })) as Response).text()).toBe('page /app/');
    online = false;
    expect(await ((await w.dispatch('fetch', { request: navReq('/app/') })) as Response).text()).toBe('page /app/');
  });

  it('leaves other origins, /admin, media and range requests to the network', async () => {
    const w = loadWorker(async () => new Response('net'));
    for (const req of [
      new Request('https://elsewhere.test/assets/a.js'),
      new Request(w.origin + '/admin/x'),
      new Request(w.origin + '/media/movie.mp4'),
      new Request(w.origin + '/assets/a.js', { headers: { range: 'bytes=0-' } }),
      new Request(w.origin + '/api/x', { method: 'POST', body: 'x' }),
    ]) {
      expect(await w.dispatch('fetch', { request: req })).toBeUndefined();
    }
  });

  it('assets are cache-first and stored on the first fetch', async () => {
    let n = 0;
    const w = loadWorker(async () => new Response('v' + ++n, { status: 200 }));
    const get = async () => ((await w.dispatch('fetch', { request: new Request(w.origin + '/assets/a-1.js') })) as Response).text();
    expect(await get()).toBe('v1');
    expect(await get()).toBe('v1');
  });
});
