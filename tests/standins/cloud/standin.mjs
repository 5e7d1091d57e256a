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
// CORS is open (the page's origin differs); preflights are answered. Use it from a
// test (`startCloudStandin()`), or run `node tests/standins/cloud/main.mjs`.
import { spawnSync } from 'node:child_process';
import { X509Certificate, createHash } from 'node:crypto';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:https';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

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
  const actual = server.address().port;
  return {
    port: actual,
    origin: `https://127.0.0.1:${actual}`,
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
      for (const r of stalled) r.destroy();
      server.closeAllConnections?.();
      await new Promise((resolve) => server.close(resolve));
      rmSync(certs.dir, { recursive: true, force: true });
    },
  };
}
