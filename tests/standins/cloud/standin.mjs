// A stand-in for the player's cloud service and download host, for tests: HTTPS on
// 127.0.0.1 with a throwaway certificate authority made by openssl, every request
// recorded, and per-route scripts for latency and faults (an error status, a broken
// body, a dropped connection, a stall). It speaks the service's HTTP side:
//
//   GET  /api/public/notice?lang=…   → {notice: {id, rev, body, url}} (scripted)
//   POST /api/collect                ← text/plain JSON ({t: "ev", events} or {t: "pv", …})
//   POST /api/ping                   ← "1"
//   GET  /api/compat?k=…             → {ok, fail}
//   GET  /api/paths?v=…              → {codec: {direct, remux, transcode, safe}}
//   GET  /api/subs/search?query=…    → {results}
//   POST /api/subs/download {id}     → {name, data} or {error}
//   GET  /latest.json                → {windows: {url}, linux: {version, url, sha256}}
//
// WebSocket relay on /ws (same port), the phone remote's messages:
//   player: rmhost [code, secret] → rmhosted {code, secret}; rmstate {s} and rmres {hits}
//           go to the phones; rmend ends the pairing (phones get rmgone); it receives
//           rmcmd {c, v}, rmphones {n}, rmgone, error {code}
//   phone:  rmjoin {code, secret} → rmjoined {state} (and rmwait while the player is away),
//           error "rmnotfound" / "rmfull" (4 phones) / "rmbad"; rmcmd {c, v} goes to the player
//   both:   ping → pong
// and watch-together rooms (rooms.mjs): create, join, leave, state, media, chat, board,
// polls, calls' signalling and the rest of the room messages.
// `restartRelay()` drops every socket and forgets every pairing and room, as a restarted
// service would; `dropRelayLinks()` only breaks the links; `relayFaults()` adds latency,
// silences pongs and changes limits.
//
// CORS is open (the page's origin differs); preflights are answered. Use it from a
// test (`startCloudStandin()`), or run `node tests/standins/cloud/main.mjs`.
import { spawnSync } from 'node:child_process';
import { X509Certificate, createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createRequire } from 'node:module';
import { randomBytes } from 'node:crypto';
import { existsSync } from 'node:fs';
import { defaultRoomLimits, roomHandlers } from './rooms.mjs';

// `ws` is one of the web build's development packages.
const { WebSocketServer } = createRequire(new URL('../../../web/package.json', import.meta.url))('ws');

const MAX_PHONES = 4;

/**
 * The relay: one handler table from message type to handler(conn, m), filled by the phone
 * remote (below), the rooms (rooms.mjs) and, when present, further modules through
 * `extend`. `conn` is {ws, ip, member, …} per socket. Scripted faults: `latencyMs` delays
 * every message the relay sends, `noPong` leaves pings unanswered, `dropSockets()` breaks
 * every link (rooms kept), `restart()` also forgets every room and pairing.
 */
function relayServer(server) {
  const wss = new WebSocketServer({ server, path: '/ws', maxPayload: 256 * 1024 });
  const messages = [];
  const relay = {
    latencyMs: 0,
    noPong: false,
    limits: defaultRoomLimits(),
    ice: { iceServers: [{ urls: 'stun:127.0.0.1:3478' }], relay: false },
    say(ws, m) {
      const text = typeof m === 'string' ? m : JSON.stringify(m);
      if (relay.latencyMs > 0) setTimeout(() => ws.readyState === 1 && ws.send(text), relay.latencyMs);
      else if (ws.readyState === 1) ws.send(text);
    },
    handlers: {},
    closers: [],
    extend(table, onClose) {
      Object.assign(relay.handlers, table);
      if (onClose) relay.closers.push(onClose);
    },
  };
  const remote = remoteHandlers(relay);
  const rooms = roomHandlers(relay);
  relay.extend(remote.handlers, remote.onClose);
  relay.extend(rooms.handlers, rooms.onClose);
  relay.handlers.ping = (c) => {
    if (!relay.noPong) relay.say(c.ws, { t: 'pong' });
  };
  wss.on('connection', (ws, req) => {
    const conn = { ws, ip: req.socket.remoteAddress ?? '', member: null, hostOf: null, phoneOf: null };
    ws.on('message', (data) => {
      let m;
      try {
        m = JSON.parse(String(data));
      } catch {
        return;
      }
      if (!m || typeof m !== 'object') return;
      messages.push({
        at: Date.now(),
        role: conn.hostOf ? 'host' : conn.phoneOf ? 'phone' : conn.member ? 'member' : 'new',
        room: conn.member?.room.code ?? null,
        id: conn.member?.id ?? null,
        m,
      });
      const h = Object.hasOwn(relay.handlers, m.t) ? relay.handlers[m.t] : null;
      if (h) h(conn, m);
      else relay.say(ws, { t: 'error', code: 'bad' });
    });
    ws.on('close', () => {
      for (const f of relay.closers) f(conn);
    });
  });
  return {
    relay,
    messages,
    pairings: remote.pairings,
    rooms: rooms.rooms,
    dropSockets() {
      for (const c of wss.clients) c.terminate();
    },
    restart() {
      remote.pairings.clear();
      rooms.reset();
      for (const c of wss.clients) c.terminate();
    },
    close() {
      rooms.reset();
      for (const c of wss.clients) c.terminate();
      wss.close();
    },
  };
}

/** The phone remote's pairings: one player and up to four phones. */
function remoteHandlers(relay) {
  const pairings = new Map();
  const say = relay.say;
  const phonesOf = (p) => say(p.host, { t: 'rmphones', n: p.phones.size });
  const handlers = {
    rmhost(c, m) {
      const ws = c.ws;
      let p = typeof m.code === 'string' ? pairings.get(m.code) : undefined;
      if (p && p.secret !== m.secret) return say(ws, { t: 'error', code: 'rmbad' });
      if (!p && typeof m.code === 'string' && /^[0-9]{6}$/.test(m.code) && typeof m.secret === 'string' && m.secret) {
        p = { code: m.code, secret: m.secret, host: null, phones: new Set(), state: null };
        pairings.set(p.code, p);
      }
      if (!p) {
        let code;
        do code = String(100000 + Math.floor(Math.random() * 900000));
        while (pairings.has(code));
        p = { code, secret: randomBytes(12).toString('hex'), host: null, phones: new Set(), state: null };
        pairings.set(code, p);
      }
      if (p.host && p.host !== ws) p.host.close();
      p.host = ws;
      c.hostOf = p;
      say(ws, { t: 'rmhosted', code: p.code, secret: p.secret });
      if (p.phones.size) phonesOf(p);
    },
    rmstate(c, m) {
      if (!c.hostOf) return;
      c.hostOf.state = m.s ?? null;
      for (const ph of c.hostOf.phones) say(ph, { t: 'rmstate', s: m.s });
    },
    rmres(c, m) {
      if (!c.hostOf) return;
      for (const ph of c.hostOf.phones) say(ph, { t: 'rmres', hits: m.hits });
    },
    rmend(c) {
      if (!c.hostOf) return;
      pairings.delete(c.hostOf.code);
      for (const ph of c.hostOf.phones) say(ph, { t: 'rmgone' });
      c.hostOf.phones.clear();
      c.hostOf = null;
    },
    rmjoin(c, m) {
      const ws = c.ws;
      const p = pairings.get(String(m.code));
      if (!p) return say(ws, { t: 'error', code: 'rmnotfound' });
      if (p.secret !== m.secret) return say(ws, { t: 'error', code: 'rmbad' });
      if (!p.phones.has(ws) && p.phones.size >= MAX_PHONES) return say(ws, { t: 'error', code: 'rmfull' });
      p.phones.add(ws);
      c.phoneOf = p;
      say(ws, { t: 'rmjoined', state: p.state });
      if (!p.host || p.host.readyState !== 1) say(ws, { t: 'rmwait' });
      else phonesOf(p);
    },
    rmcmd(c, m) {
      if (!c.phoneOf || !c.phoneOf.host) return;
      say(c.phoneOf.host, { t: 'rmcmd', c: m.c, v: m.v });
    },
  };
  return {
    pairings,
    handlers,
    onClose(c) {
      const { hostOf, phoneOf, ws } = c;
      if (hostOf && hostOf.host === ws) {
        hostOf.host = null;
        for (const ph of hostOf.phones) say(ph, { t: 'rmwait' });
      }
      if (phoneOf && phoneOf.phones.delete(ws) && phoneOf.host) phonesOf(phoneOf);
    },
  };
}

/** The names the certificate covers: loopback and the service's own host names (mapped to loopback by the test). */
export const SERVICE_HOSTS = ['api.orvellascope.app', 'dl.orvellascope.app'];

function openssl(args, dir) {
  const r = spawnSync('openssl', args, { cwd: dir, encoding: 'utf8' });
  if (r.status !== 0) throw new Error(`openssl ${args.join(' ')}: ${r.stderr || r.error}`);
}

/**
 * A certificate authority and a server certificate signed by it, both for a day.
 * Answers the PEM texts, the CA file's path and the server key's SPKI digest
 * (base64 of SHA-256, what chromium's --ignore-certificate-errors-spki-list takes).
 */
export function makeTestCertificates(dir = mkdtempSync(join(tmpdir(), 'ovs-cloud-ca-'))) {
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes'];
  openssl(
    [
      'req', '-x509', ...ec, '-keyout', 'ca.key', '-out', 'ca.crt', '-days', '1', '-subj', '/CN=Orvellascope test CA',
      '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign',
    ],
    dir,
  );
  openssl(['req', ...ec, '-keyout', 'server.key', '-out', 'server.csr', '-subj', '/CN=127.0.0.1'], dir);
  const san = ['IP:127.0.0.1', 'DNS:localhost', ...SERVICE_HOSTS.map((h) => `DNS:${h}`)].join(',');
  writeFileSync(join(dir, 'server.ext'), `subjectAltName=${san}\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n`);
  openssl(
    [
      'x509', '-req', '-in', 'server.csr', '-CA', 'ca.crt', '-CAkey', 'ca.key', '-CAcreateserial', '-out', 'server.crt',
      '-days', '1', '-extfile', 'server.ext',
    ],
    dir,
  );
  const cert = readFileSync(join(dir, 'server.crt'), 'utf8');
  const spki = new X509Certificate(cert).publicKey.export({ type: 'spki', format: 'der' });
  return {
    dir,
    caFile: join(dir, 'ca.crt'),
    ca: readFileSync(join(dir, 'ca.crt'), 'utf8'),
    cert,
    key: readFileSync(join(dir, 'server.key'), 'utf8'),
    spki: createHash('sha256').update(spki).digest('base64'),
  };
}

/** The default answers; a test replaces them with `answer(route, value)`. */
function defaultAnswers() {
  return {
    notice: null,
    compat: { ok: 0, fail: 0 },
    paths: {},
    subsSearch: { results: [] },
    subsDownload: { error: 'not found' },
    latest: null,
  };
}

const ROUTES = {
  'GET /api/public/notice': 'notice',
  'POST /api/collect': 'collect',
  'POST /api/ping': 'ping',
  'GET /api/compat': 'compat',
  'GET /api/paths': 'paths',
  'GET /api/subs/search': 'subsSearch',
  'POST /api/subs/download': 'subsDownload',
  'GET /latest.json': 'latest',
};

const MAX_BODY = 1 << 20;

/**
 * Starts the stand-in on 127.0.0.1 (port 0 = any free one). Answers
 * {origin, port, certs, requests, answer(), script(), waitFor(), clear(), close()}.
 *
 * script(route, {delayMs, status, body, drop, stall, times}) changes how a route
 * (the names above: "notice", "collect", …) answers: after `delayMs`, or with `status`
 * and a raw `body`, or by destroying the connection (`drop`) or never answering
 * (`stall`); `times` limits the script to that many requests (then the route answers
 * normally again).
 */
export async function startCloudStandin({ port = 0, certs = makeTestCertificates() } = {}) {
  const requests = [];
  const waiters = new Set();
  let answers = defaultAnswers();
  const scripts = new Map();
  const stalled = new Set();

  const send = (res, status, value, type = 'application/json') => {
    const body = typeof value === 'string' ? value : JSON.stringify(value);
    res.writeHead(status, { 'content-type': type, 'cache-control': 'no-store' });
    res.end(body);
  };

  const server = createServer({ cert: certs.cert, key: certs.key }, (req, res) => {
    res.setHeader('access-control-allow-origin', '*');
    res.setHeader('access-control-allow-headers', 'content-type');
    res.setHeader('access-control-allow-methods', 'GET, POST, OPTIONS');
    const url = new URL(req.url, 'https://127.0.0.1');
    const chunks = [];
    let size = 0;
    req.on('data', (c) => {
      size += c.length;
      if (size <= MAX_BODY) chunks.push(c);
    });
    req.on('end', () => {
      if (req.method === 'OPTIONS') {
        res.writeHead(204);
        res.end();
        return;
      }
      const route = ROUTES[`${req.method} ${url.pathname}`] ?? null;
      const body = Buffer.concat(chunks).toString('utf8');
      const rec = {
        at: Date.now(),
        method: req.method,
        path: url.pathname,
        query: Object.fromEntries(url.searchParams),
        route,
        headers: {
          'content-type': req.headers['content-type'] ?? null,
          origin: req.headers.origin ?? null,
          dnt: req.headers.dnt ?? null,
          'sec-gpc': req.headers['sec-gpc'] ?? null,
          cookie: req.headers.cookie ?? null,
          host: req.headers.host ?? null,
        },
        body,
        json: (() => {
          try {
            return JSON.parse(body);
          } catch {
            return null;
          }
        })(),
      };
      requests.push(rec);
      for (const w of [...waiters]) {
        if (w.match(rec)) {
          waiters.delete(w);
          w.resolve(rec);
        }
      }
      const sc = route ? scripts.get(route) : undefined;
      if (sc && sc.times !== undefined) {
        sc.times -= 1;
        if (sc.times <= 0) scripts.delete(route);
      }
      const answer = () => {
        if (sc?.drop) {
          req.socket.destroy();
          return;
        }
        if (sc?.stall) {
          stalled.add(res);
          return;
        }
        if (sc?.status !== undefined) {
          send(res, sc.status, sc.body ?? '', sc.type ?? 'text/plain');
          return;
        }
        switch (route) {
          case 'notice':
            return send(res, 200, answers.notice ? { notice: answers.notice } : {});
          case 'collect':
          case 'ping':
            res.writeHead(204);
            return res.end();
          case 'compat':
            return send(res, 200, answers.compat);
          case 'paths':
            return send(res, 200, answers.paths);
          case 'subsSearch':
            return send(res, 200, answers.subsSearch);
          case 'subsDownload':
            return send(res, 200, answers.subsDownload);
          case 'latest':
            return answers.latest ? send(res, 200, answers.latest) : send(res, 404, 'no release');
          default:
            return send(res, 404, 'not here', 'text/plain');
        }
      };
      if (sc?.delayMs) setTimeout(answer, sc.delayMs);
      else answer();
    });
  });
  await new Promise((resolve, reject) => {
    server.once('error', reject);
    server.listen(port, '127.0.0.1', resolve);
  });
  const relay = relayServer(server);
  // A module beside this one may add handlers (the selective forwarding unit's requests).
  const sfuFile = new URL('./sfu.mjs', import.meta.url);
  if (existsSync(sfuFile)) (await import(sfuFile.href)).install?.(relay.relay);
  const actual = server.address().port;
  return {
    port: actual,
    origin: `https://127.0.0.1:${actual}`,
    /** The WebSocket relay's address. */
    wsUrl: `wss://127.0.0.1:${actual}/ws`,
    /** Every relay message received, in order: {at, role ("host", "phone", "new"), m}. */
    relayMessages: relay.messages,
    /** Drops every relay socket and forgets every pairing and room. */
    restartRelay: () => relay.restart(),
    /** Breaks every relay link; rooms and pairings stay (the clients rejoin). */
    dropRelayLinks: () => relay.dropSockets(),
    /**
     * Scripted relay faults and settings: {latencyMs, noPong, limits: {...}, ice: {iceServers, relay, expiresAt}}.
     */
    relayFaults(how) {
      if ('latencyMs' in how) relay.relay.latencyMs = how.latencyMs;
      if ('noPong' in how) relay.relay.noPong = how.noPong;
      if (how.limits) Object.assign(relay.relay.limits, how.limits);
      if (how.ice) relay.relay.ice = how.ice;
    },
    /** The rooms held: code → room. */
    rooms: relay.rooms,
    certs,
    requests,
    /** Sets what a route answers ("notice": the notice object or null; "latest": the manifest; …). */
    answer(route, value) {
      answers = { ...answers, [route]: value };
    },
    script(route, how) {
      if (how) scripts.set(route, { ...how });
      else scripts.delete(route);
    },
    /** The recorded requests of a route. */
    of(route) {
      return requests.filter((r) => r.route === route);
    },
    /** Resolves with the first request (already recorded or next) that `match` accepts. */
    waitFor(match, timeoutMs = 15000) {
      const seen = requests.find(match);
      if (seen) return Promise.resolve(seen);
      return new Promise((resolve, reject) => {
        const w = { match, resolve };
        waiters.add(w);
        setTimeout(() => {
          if (waiters.delete(w)) reject(new Error('cloud stand-in: no matching request in time'));
        }, timeoutMs);
      });
    },
    clear() {
      requests.length = 0;
      answers = defaultAnswers();
      scripts.clear();
    },
    /** Chromium switches that send the service's host names here and trust this certificate only. */
    chromiumArgs() {
      return [
        `--host-resolver-rules=${SERVICE_HOSTS.map((h) => `MAP ${h}:443 127.0.0.1:${actual}`).join(', ')}`,
        `--ignore-certificate-errors-spki-list=${certs.spki}`,
      ];
    },
    async close() {
      relay.close();
      for (const r of stalled) r.destroy();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
      rmSync(certs.dir, { recursive: true, force: true });
    },
  };
}
