#!/usr/bin/env node
// Subtitle decoding and parsing against ffmpeg reading the same file, and
// the overlay's per-frame lookup against a plain scan of every cue.
//
//   node bench/subtitles/parse.mjs [--runs N]
//
// Files made here: a 2 MB SubRip file in CP949 (iconv) and a 20,000-cue
// UTF-8 SubRip file. Ours: decodeSubtitleBytes + parseSubtitles on the bytes.
// Anchor: `ffmpeg -i file -f srt -` converting the same file (with
// -sub_charenc CP949 for the legacy one). Printed: median milliseconds and
// the ratio ours / ffmpeg. Overlay: the markup for one frame with 20,000
// cues loaded, against filtering all cues for the same moment.
import { execFileSync, spawnSync } from 'node:child_process';
import { mkdtempSync, rmSync, writeFileSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve, dirname } from 'node:path';
import { fileURLToPath } from 'node:url';
import { performance } from 'node:perf_hooks';

const here = dirname(fileURLToPath(import.meta.url));
const web = resolve(here, '../../web');
const argv = process.argv.slice(2);
const runs = Math.max(1, Number(argv[argv.indexOf('--runs') + 1] ?? 5) | 0 || 5);

const { createServer } = await import(resolve(web, 'node_modules/vite/dist/node/index.js'));
const vite = await createServer({ root: web, configFile: false, logLevel: 'error', server: { middlewareMode: true, hmr: false }, appType: 'custom' });
const fmt = await vite.ssrLoadModule('/src/app/subs/format.ts');
const state = await vite.ssrLoadModule('/src/app/subs/state.ts');

const dir = mkdtempSync(join(tmpdir(), 'ovs-subs-bench-'));
const ts = (x) => {
  const ms = Math.round(x * 1000);
  const p = (n, w = 2) => String(n).padStart(w, '0');
  return `${p(Math.floor(ms / 3600000))}:${p(Math.floor(ms / 60000) % 60)}:${p(Math.floor(ms / 1000) % 60)},${p(ms % 1000, 3)}`;
};
function srt(n, line) {
  const out = [];
  for (let i = 0; i < n; i++) out.push(`${i + 1}\n${ts(i * 2)} --> ${ts(i * 2 + 1.5)}\n${line(i)}\n`);
  return out.join('\n');
}
const median = (xs) => xs.slice().sort((a, b) => a - b)[Math.floor(xs.length / 2)];
function timeIt(fn) {
  const xs = [];
  for (let i = 0; i < runs; i++) {
    const t0 = performance.now();
    fn();
    xs.push(performance.now() - t0);
  }
  return median(xs);
}
function ffmpegMs(file, extra = []) {
  return timeIt(() => {
    const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', ...extra, '-i', file, '-f', 'srt', '-'], { maxBuffer: 1 << 28 });
    if (r.status !== 0) throw new Error(String(r.stderr));
  });
}

try {
  // 2 MB Korean SubRip in CP949.
  const koLine = (i) => `${i}번째 줄입니다. 우리 같이 학교에 가요, 괜찮아요?`;
  const perCue = execFileSync('iconv', ['-f', 'UTF-8', '-t', 'CP949'], { input: srt(100, koLine) }).length / 100;
  const ko = srt(Math.ceil(2 * 1024 * 1024 / perCue), koLine);
  const legacy = join(dir, 'legacy.srt');
  writeFileSync(legacy, execFileSync('iconv', ['-f', 'UTF-8', '-t', 'CP949'], { input: ko, maxBuffer: 1 << 28 }));
  const legacyBytes = new Uint8Array(readFileSync(legacy));
  const big = join(dir, 'big.srt');
  writeFileSync(big, srt(20000, (i) => `Line <i>${i}</i> of a long film, with a few words.`));
  const bigBytes = new Uint8Array(readFileSync(big));

  const rows = [];
  const decodeOnly = timeIt(() => fmt.decodeSubtitleBytes(legacyBytes, 'auto', 'ko'));
  const ours1 = timeIt(() => fmt.parseSubtitles(fmt.decodeSubtitleBytes(legacyBytes, 'auto', 'ko').text, 'legacy.srt', 'ko'));
  const ff1 = ffmpegMs(legacy, ['-sub_charenc', 'CP949']);
  rows.push([`decode+parse ${(legacyBytes.length / 1048576).toFixed(1)} MB CP949`, ours1, ff1]);
  rows.push([`  of which decoding with detection`, decodeOnly, ff1]);
  const ours2 = timeIt(() => fmt.parseSubtitles(fmt.decodeSubtitleBytes(bigBytes, 'auto', 'en').text, 'big.srt', 'en'));
  rows.push(['decode+parse 20,000 cues', ours2, ffmpegMs(big)]);

  const cues = fmt.parseSubtitles(new TextDecoder().decode(bigBytes), 'big.srt');
  const s = { ...state.freshState('x'), primary: cues };
  const frames = 6000;
  const step = (cues.at(-1).end) / frames;
  const overlay = timeIt(() => {
    for (let f = 0; f < frames; f++) state.overlayMarkup(s, f * step);
  }) / frames;
  const scan = timeIt(() => {
    for (let f = 0; f < frames; f++) {
      const t = f * step;
      cues.filter((c) => c.start <= t && t < c.end).map((c) => c.html).join('<br>');
    }
  }) / frames;
  rows.push(['overlay markup per frame, 20,000 cues (peer: scan of all cues)', overlay, scan]);

  console.log(`runs: ${runs}`);
  for (const [name, ours, peer] of rows) console.log(`${name}: ${ours.toFixed(3)} ms vs ${peer.toFixed(3)} ms  ratio ${(ours / peer).toFixed(3)}`);
} finally {
  rmSync(dir, { recursive: true, force: true });
  await vite.close();
}
