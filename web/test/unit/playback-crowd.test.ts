import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { createServer, type Server } from 'node:http';
import { MemoryStorage } from '../../src/app/core/store';

// The page's store reads the browser's storage: give it one before it is made.
const local = new MemoryStorage();
(globalThis as Record<string, unknown>).localStorage = local;

const { refreshCrowd } = await import('../../src/app/playback/index');
const { linkStartTime } = await import('../../src/app/playback/road');

let server: Server;
let base = '';
let answer = '';
let status = 200;
const asked: string[] = [];

beforeAll(async () => {
  server = createServer((req, res) => {
    asked.push(req.url ?? '');
    res.writeHead(status, { 'content-type': 'application/json' }).end(answer);
  });
  await new Promise<void>((r) => server.listen(0, '127.0.0.1', r));
  base = `http://127.0.0.1:${(server.address() as { port: number }).port}`;
});
afterAll(() => new Promise<void>((r) => server.close(() => r())));

describe('crowd counts from the cloud service', () => {
  it('asks for the codec list, refuses bad answers and keeps only what fits', async () => {
    answer = '<html>oops</html>';
    expect(await refreshCrowd(base)).toBe(false);
    expect(local.getItem('qn.paths')).toBeNull();
    status = 500;
    answer = '{}';
    expect(await refreshCrowd(base)).toBe(false);
    status = 200;
    answer = JSON.stringify({ hevc: { direct: 1, remux: 2, transcode: 30, safe: 0 }, '<script>': { direct: 1 }, vp9: [1, 2] });
    expect(await refreshCrowd(base)).toBe(true);
    expect(asked.at(-1)).toBe('/api/paths?v=hevc,h264,av1,vp9,vp8,mpeg2video,mpeg4,vc1,wmv3,msmpeg4v3,prores,dnxhd,theora,mjpeg');
    const stored = JSON.parse(local.getItem('qn.paths')!);
    expect(stored.m).toEqual({ hevc: { direct: 1, remux: 2, transcode: 30, safe: 0 } });
    expect(Math.abs(stored.at - Date.now())).toBeLessThan(60_000);
    // Fresh counts are not fetched again within a day.
    const n = asked.length;
    expect(await refreshCrowd(base)).toBe(false);
    expect(asked.length).toBe(n);
  });
});

describe('start time of a link', () => {
  it.each([
    ['https://v.example/w?v=x&t=90', 90],
    ['https://v.example/w?v=x&t=1m30s', 90],
    ['https://v.example/w?v=x&t=1h0m5s', 3605],
    ['https://v.example/w?start=12.5', 12.5],
    ['https://v.example/w#t=42', 42],
    ['https://v.example/w?t=abc', 0],
    ['not a link', 0],
  ])('%s -> %s', (u, n) => expect(linkStartTime(u)).toBe(n));
});
