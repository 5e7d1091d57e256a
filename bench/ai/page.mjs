#!/usr/bin/env node
// The page's AI and study work against named peers:
//
//   node bench/ai/page.mjs [--rounds N]
//
// Auto-sync: a 2-hour level track (72,000 values, ten per second) and 1,500 cues
// late by 3.4 s. Ours: the fit over prefix sums (`fitSync`). Peer: the naive
// fit that walks every sample of every cue for each of the 7 x 2,401 candidates
// (`fitSyncNaive`, the same answer).
// Library search: 400 scripts of 6,000 lines (2.4 M lines). Ours: `searchLibrary`
// for a two-word query with the folded lines cached (the first search, which folds
// them, is printed on its own). Peer: `grep -i -F -c` for the first word over the
// same lines written as one text file.
// Printed: median [min-max] milliseconds of both and of the per-round ratio ours / peer.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';
import { alternate, row } from '../common/abba.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, '../../web');
const argv = process.argv.slice(2);
const rounds = Math.max(1, Number(argv[argv.indexOf('--rounds') + 1] ?? process.env.OVS_BENCH_ROUNDS ?? 5) | 0 || 5);

const { createServer } = await import(resolve(web, 'node_modules/vite/dist/node/index.js'));
const vite = await createServer({ root: web, configFile: false, logLevel: 'error', server: { middlewareMode: true, hmr: false }, appType: 'custom' });
const sync = await vite.ssrLoadModule('/src/app/ai/sync.ts');
const lib = await vite.ssrLoadModule('/src/app/learn/library.ts');

let seed = 11;
const rnd = () => (seed = (seed * 1103515245 + 12345) % 2147483648) / 2147483648;
const ms = (fn) => {
  const t0 = performance.now();
  fn();
  return performance.now() - t0;
};

const dir = mkdtempSync(join(tmpdir(), 'ovs-ai-bench-'));
try {
  const rows = [];
  // A 2-hour track: quiet noise with speech bursts; the cues follow the bursts 3.4 s late.
  const levels = new Float32Array(72000);
  for (let i = 0; i < levels.length; i++) levels[i] = 0.002 + rnd() * 0.002;
  const cues = [];
  let t = 5;
  while (cues.length < 1500 && t < 7150) {
    const len = 1 + rnd() * 3;
    for (let i = Math.round(t * 10); i < Math.round((t + len) * 10); i++) levels[i] = 0.2 + rnd() * 0.1;
    cues.push({ start: t + 3.4, end: t + len + 3.4 });
    t += len + 0.8 + rnd() * 2.5;
  }
  let a;
  let b;
  const cell = await alternate(
    rounds,
    async () => ms(() => (a = sync.fitSync(levels, cues, 0))),
    async () => ms(() => (b = sync.fitSyncNaive(levels, cues, 0))),
  );
  if (JSON.stringify(a) !== JSON.stringify(b)) throw new Error(`fits differ: ${JSON.stringify(a)} ${JSON.stringify(b)}`);
  rows.push(row(`auto-sync 2 h, ${cues.length} cues (offset ${a.offset} s)`, cell));

  // 400 scripts x 6,000 lines.
  const words = 'water cycle cloud river rain sea ocean mountain forest energy light heat plant root leaf seed soil wind storm ice snow lake valley city market'.split(' ');
  const entries = [];
  const text = [];
  for (let v = 0; v < 400; v++) {
    const lines = [];
    for (let i = 0; i < 6000; i++) {
      const s = Array.from({ length: 8 }, () => words[Math.floor(rnd() * words.length)]).join(' ');
      const line = `Line ${i}: the ${s} again`;
      lines.push({ start: i * 2, end: i * 2 + 1.5, text: line });
      text.push(line);
    }
    entries.push(lib.libraryEntry('k' + v, `video ${v}.mkv`, lines, null, v));
  }
  const file = join(dir, 'lines.txt');
  writeFileSync(file, text.join('\n') + '\n');
  const cold = ms(() => lib.searchLibrary(entries, 'Storm Valley'));
  const grep = () =>
    ms(() => {
      const r = spawnSync('grep', ['-i', '-F', '-c', 'storm', file]);
      if (r.status !== 0) throw new Error(String(r.stderr));
    });
  const cell2 = await alternate(
    rounds,
    async () => ms(() => lib.searchLibrary(entries, 'storm valley')),
    async () => grep(),
  );
  rows.push(row('library search 2.4 M lines (warm)', cell2));
  const head = ['', 'ours ms', 'peer ms', 'ours/peer'];
  const widths = head.map((h, i) => Math.max(h.length, ...rows.map((r) => String(r[i]).length)));
  for (const r of [head, ...rows]) console.log(r.map((c, i) => String(c).padEnd(widths[i])).join('  '));
  console.log(`first library search (folds 2.4 M lines): ${cold.toFixed(0)} ms`);
  console.log('peers: the naive full-scan fit of the same data; grep -i -F -c over the same lines');
} finally {
  await vite.close();
  rmSync(dir, { recursive: true, force: true });
}
