/* Service worker of the web build: offline player shell, engine cache, share target.
   The build fills in CFG: {version, engineHash, precache, engine}. */
'use strict';
const CFG = __SW_CONFIG__;
const SHELL = 'qn-shell-' + CFG.version;
const ENGINE = 'qn-engine-' + CFG.engineHash;
const SHARE = 'qn-share';
const MEDIA =
  /\.(?:mp4|m4v|mov|qt|mkv|mk3d|webm|avi|divx|xvid|wmv|asf|flv|f4v|ts|m2ts|mts|m2t|tp|trp|mpg|mpeg|mpe|m1v|m2v|vob|mod|tod|3gp|3g2|ogv|ogm|rm|rmvb|dv|mxf|hevc|h265|h264|265|264|y4m|mp3|m4a|m4b|aac|flac|wav|ogg|oga|opus|wma|alac|aiff|aif|ape|wv|mka|ac3|eac3|dts|amr|caf|mpc|tta|m3u8|mpd|m4s)$/i;
const PRECACHED = new Set(CFG.precache);

self.addEventListener('install', (event) => {
  event.waitUntil(
    (async () => {
      const cache = await caches.open(SHELL);
      // One file at a time: a file that fails is skipped, the rest stay.
      for (const url of CFG.precache) {
        try {
          const res = await fetch(url, { cache: 'reload' });
          if (res.ok) await cache.put(url, res);
        } catch (e) {
          /* offline or gone: skipped */
        }
      }
    })(),
  );
});

self.addEventListener('activate', (event) => {
  event.waitUntil(
    (async () => {
      for (const key of await caches.keys()) {
        if ((key.startsWith('qn-shell-') && key !== SHELL) || (key.startsWith('qn-engine') && key !== ENGINE)) {
          await caches.delete(key);
        }
      }
      await self.clients.claim();
    })(),
  );
});

self.addEventListener('message', (event) => {
  const d = event.data;
  if (d === 'skipWaiting' || (d && d.type === 'skipWaiting')) self.skipWaiting();
});

async function put(cacheName, req, res) {
  try {
    const c = await caches.open(cacheName);
    await c.put(req, res);
  } catch (e) {
    /* storage full */
  }
}

async function navigate(req, url) {
  try {
    const res = await fetch(req);
    if (res.ok && url.pathname.startsWith('/app')) await put(SHELL, '/app/', res.clone());
    return res;
  } catch (e) {
    const c = await caches.open(SHELL);
    return (await c.match('/app/')) || Response.error();
  }
}

async function networkFirst(req, cacheName) {
  try {
    const res = await fetch(req);
    if (res.ok) await put(cacheName, req, res.clone());
    return res;
  } catch (e) {
    const hit = await caches.match(req, { cacheName });
    return hit || Response.error();
  }
}

async function cacheFirst(req, cacheName, init) {
  const hit = await caches.match(req, { cacheName });
  if (hit) return hit;
  const res = await fetch(req, init);
  if (res.status === 200) await put(cacheName, req, res.clone());
  return res;
}

/* The share target stores files only for a launch by the system's share
   sheet or by the player itself. Where the Sec-Fetch-Site header is visible
   it must be "none" or "same-origin". Chromium does not show Sec-Fetch-*
   headers to service workers, so without it the request must carry the
   player's own Origin, or be browser-initiated: no initiating page (empty
   clientId), no referrer and no real Origin. A request from another site
   always has an initiating page and is refused. */
function shareAllowed(event) {
  const req = event.request;
  const site = req.headers.get('sec-fetch-site');
  if (site !== null) return site === 'none' || site === 'same-origin';
  const origin = req.headers.get('origin');
  if (origin === self.location.origin) return true;
  return !event.clientId && !req.referrer && (origin === null || origin === 'null');
}

async function shareTarget(event) {
  const req = event.request;
  if (!shareAllowed(event)) return Response.redirect('/app/', 303);
  let stored = 0;
  try {
    const form = await req.formData();
    const files = form.getAll('media').filter((f) => typeof f === 'object' && f !== null && typeof f.arrayBuffer === 'function');
    const cache = await caches.open(SHARE);
    const now = Date.now();
    for (let i = 0; i < files.length; i++) {
      const f = files[i];
      try {
        const headers = new Headers({
          'content-type': f.type || 'application/octet-stream',
          'x-name': encodeURIComponent(f.name || 'shared'),
        });
        await cache.put('/__shared/' + now + '-' + i, new Response(f, { headers }));
        stored++;
      } catch (e) {
        /* too large for the cache */
      }
    }
  } catch (e) {
    stored = 0;
  }
  return Response.redirect(stored ? '/app/?shared=1' : '/app/?shared=0', 303);
}

self.addEventListener('fetch', (event) => {
  const req = event.request;
  let url;
  try {
    url = new URL(req.url);
  } catch (e) {
    return;
  }
  if (url.origin !== self.location.origin) return;
  if (url.pathname === '/admin' || url.pathname.startsWith('/admin/')) return;
  if (req.method === 'POST' && url.pathname === '/app/share-target') {
    event.respondWith(shareTarget(event));
    return;
  }
  if (req.method !== 'GET') return;
  if (MEDIA.test(url.pathname) || req.headers.has('range')) return;
  if (req.mode === 'navigate') {
    event.respondWith(navigate(req, url));
    return;
  }
  if (url.pathname.startsWith('/engine/')) {
    if (url.pathname.endsWith('.json')) event.respondWith(networkFirst(req, ENGINE));
    else event.respondWith(cacheFirst(req, ENGINE, { cache: 'reload' }));
    return;
  }
  if (url.pathname.startsWith('/assets/') || url.pathname.startsWith('/icons/')) {
    event.respondWith(cacheFirst(req, SHELL));
    return;
  }
  if (PRECACHED.has(url.pathname)) event.respondWith(networkFirst(req, SHELL));
});
