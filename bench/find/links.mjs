#!/usr/bin/env node
// The page's media-link search on 4 MB texts against GNU grep pulling the bare addresses
// out of the same file.
//
//   node bench/find/links.mjs [--runs N]
//
// Texts made here: a page-like text with 3,000 links among markup, and three hostile ones
// (an unclosed quoted value, attribute names without values, a run of address prefixes).
// Ours: findLinks on the text already in memory (what the find dialog does). Peer:
// `grep -oiE 'https?:\\?/\\?/[^ "'<>()]{3,2048}'` on the file, its whole run. Printed:
// milliseconds, median [min-max], and the ratio ours / grep per round (A B, B A, ...).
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
const rounds = Math.max(1, Number(argv[argv.indexOf('--runs') + 1] ?? process.env.OVS_BENCH_ROUNDS ?? 5) | 0 || 5);

const { createServer } = await import(resolve(web, 'node_modules/vite/dist/node/index.js'));
const vite = await createServer({ root: web, configFile: false, logLevel: 'error', server: { middlewareMode: true, hmr: false, watch: null }, appType: 'custom' });
const { findLinks } = await vite.ssrLoadModule('/src/app/find/logic.ts');

const SIZE = 4_000_000;
const fill = (unit) => unit.repeat(Math.ceil(SIZE / unit.length)).slice(0, SIZE);
const texts = {
  page: fill(
    Array.from(
      { length: 10 },
      (_, i) =>
        `<div class="card"><a href="/v/${i}/clip-${i}.mp4">clip ${i}</a><img src="/t/${i}.jpg"> see https://cdn.example/a/${i}.webm and more text here </div>\n`,
    ).join(''),
  ),
  unclosed: 'src="' + 'a'.repeat(SIZE - 5),
  names: fill('src src= href =url '),
  prefixes: fill('http:\\/\\/'),
};

const dir = mkdtempSync(join(tmpdir(), 'ovs-links-bench-'));
const out = [['text', 'findLinks ms', 'grep -oE ms', 'ratio']];
try {
  for (const [name, text] of Object.entries(texts)) {
    const file = join(dir, `${name}.txt`);
    writeFileSync(file, text);
    const cell = await alternate(
      rounds,
      async () => {
        const t0 = performance.now();
        findLinks(text, 'https://site.example/page.html');
        return performance.now() - t0;
      },
      async () => {
        const t0 = performance.now();
        const r = spawnSync('grep', ['-oiE', `https?:\\\\?/\\\\?/[^ "'<>()]{3,2048}`, file], { maxBuffer: 1 << 28 });
        return r.status === 0 || r.status === 1 ? performance.now() - t0 : null;
      },
    );
    out.push(row(name, cell));
  }
} finally {
  rmSync(dir, { recursive: true, force: true });
  await vite.close();
}
for (const r of out) console.log(r.map((c, i) => (i ? c.padStart(28) : c.padEnd(10))).join(''));
