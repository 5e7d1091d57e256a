// The online subtitle client against a stand-in of the cloud service on
// 127.0.0.1 that answers the service's shapes, good and hostile.
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { decodeBase64Capped, downloadSubtitle, searchSubtitles, subsErrorKey, MAX_SUBTITLE_BYTES } from '../../src/app/subs/online';

const SRT = '1\n00:00:01,000 --> 00:00:02,000\n안녕\n';
const seen: { method: string; url: string; type?: string; body: string }[] = [];
let mode = 'good';
let base = '';

function answer(req: IncomingMessage, res: ServerResponse, body: string): unknown {
  seen.push({ method: req.method!, url: req.url!, type: req.headers['content-type'], body });
  const json = (status: number, v: unknown) => res.writeHead(status, { 'content-type': 'application/json' }).end(JSON.stringify(v));
  const url = new URL(req.url!, 'http://x');
  if (mode === 'quota') return json(429, { error: 'quota' });
  if (mode === 'not-configured') return json(503, { error: 'not-configured' });
  if (mode === 'garbage') return void res.writeHead(200).end('<html>oops');
  if (mode === 'weird-error') return json(500, { error: '<script>' });
  if (url.pathname === '/api/subs/search') {
    if (mode === 'not-a-list') return json(200, { results: { 0: 1 } });
    return json(200, {
      results: [
        {
          id: 1,
          name: 'a.en.srt',
          release: 'Show.S01E02.WEB',
          lang: 'en',
          title: 'Show',
          year: 2020,
          season: 1,
          episode: 2,
          hi: false,
          downloads: 900,
        },
        { id: 'k2', name: 'a.ko.srt', release: '', lang: 'ko', title: 'Show', year: 2020, season: 1, episode: 2, hi: true, downloads: 10 },
        { id: 'k3', name: 'b.ko.srt', release: 'Better', lang: 'ko', title: 'Show', year: 'soon', season: -1, episode: 2.5, downloads: 50 },
        { id: '', name: 'no id' },
        { id: { x: 1 }, name: 'object id' },
        { id: 'x'.repeat(500), name: 'long id' },
        'a string row',
        null,
      ],
    });
  }
  if (url.pathname === '/api/subs/download' && req.method === 'POST') {
    const { id } = JSON.parse(body) as { id: string };
    if (id === 'big') return json(200, { name: 'big.srt', data: 'A'.repeat(Math.ceil(MAX_SUBTITLE_BYTES / 3) * 4 + 8) });
    if (id === 'bad64') return json(200, { name: 'x.srt', data: '@@@@' });
    if (id === 'path') return json(200, { name: '../../etc/evil.srt', data: Buffer.from(SRT).toString('base64') });
    return json(200, { name: 'Show.S01E02.ko.srt', data: Buffer.from(SRT).toString('base64') });
  }
  json(404, { error: 'not-found' });
}

const server = createServer((req, res) => {
  let body = '';
  req.on('data', (c) => (body += c));
  req.on('end', () => answer(req, res, body));
});
beforeAll(async () => {
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as AddressInfo).port}/`;
});
afterAll(() => new Promise<void>((r) => server.close(() => r())));

describe('online subtitles', () => {
  it('searches with the service query and keeps only well-formed rows, chosen language first', async () => {
    mode = 'good';
    seen.length = 0;
    const r = await searchSubtitles({ base }, { query: 'The Show', lang: 'ko', season: 1, episode: 2 });
    expect(seen[0]!.method).toBe('GET');
    expect(seen[0]!.url).toBe('/api/subs/search?query=The+Show&lang=ko%2Cen&season=1&episode=2');
    expect(r.ok).toBe(true);
    if (!r.ok) return;
    expect(r.value.map((x) => x.id)).toEqual(['k3', 'k2', '1']);
    expect(r.value[0]).toEqual({
      id: 'k3',
      name: 'b.ko.srt',
      release: 'Better',
      lang: 'ko',
      title: 'Show',
      year: null,
      season: null,
      episode: null,
      hi: false,
      downloads: 50,
    });
    const en = await searchSubtitles({ base }, { query: 'x', lang: 'en' });
    expect(seen[1]!.url).toBe('/api/subs/search?query=x&lang=en');
    expect(en.ok && en.value[0]!.id).toBe('1');
  });

  it('downloads: JSON post, Base64 decoded, names cut to their last part, data capped', async () => {
    mode = 'good';
    seen.length = 0;
    const r = await downloadSubtitle({ base }, 'k2');
    expect(seen[0]).toMatchObject({ method: 'POST', url: '/api/subs/download', type: 'application/json', body: '{"id":"k2"}' });
    expect(r.ok && r.value.name).toBe('Show.S01E02.ko.srt');
    expect(r.ok && new TextDecoder().decode(r.value.bytes)).toBe(SRT);
    const p = await downloadSubtitle({ base }, 'path');
    expect(p.ok && p.value.name).toBe('evil.srt');
    expect(await downloadSubtitle({ base }, 'big')).toEqual({ ok: false, code: 'failed' });
    expect(await downloadSubtitle({ base }, 'bad64')).toEqual({ ok: false, code: 'failed' });
  });

  const failures: [string, string][] = [
    ['quota', 'quota'],
    ['not-configured', 'not-configured'],
    ['garbage', 'failed'],
    ['weird-error', 'failed'],
    ['not-a-list', 'failed'],
  ];
  it.each(failures)('service answer %s gives %s', async (m, code) => {
    mode = m;
    expect(await searchSubtitles({ base }, { query: 'x', lang: 'en' })).toEqual({ ok: false, code });
  });

  it('network failures, offline and message keys', async () => {
    expect(await searchSubtitles({ base: 'http://127.0.0.1:1' }, { query: 'x', lang: 'en' })).toEqual({ ok: false, code: 'failed' });
    expect(await searchSubtitles({ base, online: () => false }, { query: 'x', lang: 'en' })).toEqual({ ok: false, code: 'offline' });
    expect(['not-configured', 'quota', 'rate', 'busy', 'offline', 'failed', 'odd'].map(subsErrorKey)).toEqual([
      'ss.off',
      'ss.quota',
      'ss.busy',
      'ss.busy',
      'net.offline',
      'ss.failed',
      'ss.failed',
    ]);
    expect(decodeBase64Capped('aGk=')).toEqual(new Uint8Array([104, 105]));
    expect(decodeBase64Capped('aGk=', 1)).toBeNull();
  });
});
