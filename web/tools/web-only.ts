// Build step for the web-only files: the service worker (with the list of
// files it keeps offline and the version of that list), the web-app
// manifest, and the app icons drawn as PNG/ICO.
import { createHash } from 'node:crypto';
import { existsSync, readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { deflateSync } from 'node:zlib';
import type { Plugin } from 'vite';
import { engineFiles } from './engine-files.ts';

export const VIDEO_EXTS = (
  'mp4 m4v mov qt mkv mk3d webm avi divx xvid wmv asf flv f4v ts m2ts mts m2t tp trp mpg mpeg mpe m1v m2v vob ' +
  'mod tod 3gp 3g2 ogv ogm rm rmvb dv mxf hevc h265 h264 265 264 y4m'
).split(' ');
export const AUDIO_EXTS = 'mp3 m4a m4b aac flac wav ogg oga opus wma alac aiff aif ape wv mka ac3 eac3 dts amr caf mpc tta'.split(' ');
const LANG_CHUNKS = ['ko', 'ja', 'zh-CN', 'zh-TW', 'es', 'pt', 'fr', 'de', 'ru', 'vi', 'id'];
const COLOR = '#0b0d12';

// ---- PNG ------------------------------------------------------------------

const CRC_TABLE = (() => {
  const t = new Uint32Array(256);
  for (let n = 0; n < 256; n++) {
    let c = n;
    for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
    t[n] = c >>> 0;
  }
  return t;
})();

function crc32(buf: Uint8Array): number {
  let c = 0xffffffff;
  for (const b of buf) c = CRC_TABLE[(c ^ b) & 0xff]! ^ (c >>> 8);
  return (c ^ 0xffffffff) >>> 0;
}

function chunk(type: string, data: Uint8Array): Buffer {
  const len = Buffer.alloc(4);
  len.writeUInt32BE(data.length);
  const td = Buffer.concat([Buffer.from(type, 'ascii'), Buffer.from(data)]);
  const crc = Buffer.alloc(4);
  crc.writeUInt32BE(crc32(td));
  return Buffer.concat([len, td, crc]);
}

/** The player icon: a violet rounded square (full bleed when maskable) with a white play triangle. */
export function iconPng(size: number, maskable = false): Buffer {
  const raw = Buffer.alloc((size * 4 + 1) * size);
  const r = maskable ? 0 : size * 0.22;
  const inset = maskable ? 0 : size * 0.04;
  const tri = maskable ? 0.3 : 0.36; // triangle half-height relative to size
  for (let y = 0; y < size; y++) {
    raw[y * (size * 4 + 1)] = 0;
    for (let x = 0; x < size; x++) {
      const o = y * (size * 4 + 1) + 1 + x * 4;
      const px = x + 0.5;
      const py = y + 0.5;
      // rounded square
      const lo = inset + r;
      const hi = size - inset - r;
      const dx = px < lo ? lo - px : px > hi ? px - hi : 0;
      const dy = py < lo ? lo - py : py > hi ? py - hi : 0;
      const inside = px >= inset && px <= size - inset && py >= inset && py <= size - inset && dx * dx + dy * dy <= r * r + 1e-9;
      if (!inside) continue;
      // play triangle pointing right, centred
      const cx = size * 0.54;
      const cy = size / 2;
      const h = size * tri;
      const left = cx - h * 0.8;
      const t = (px - left) / (h * 1.6);
      const inTri = t >= 0 && t <= 1 && Math.abs(py - cy) <= h * (1 - t);
      const [R, G, B] = inTri ? [255, 255, 255] : [0x7c, 0x5c, 0xff];
      raw[o] = R;
      raw[o + 1] = G;
      raw[o + 2] = B;
      raw[o + 3] = 255;
    }
  }
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(size, 0);
  ihdr.writeUInt32BE(size, 4);
  ihdr[8] = 8; // bit depth
  ihdr[9] = 6; // RGBA
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', new Uint8Array(0)),
  ]);
}

/** An ICO file holding one PNG image. */
export function icoFromPng(png: Buffer, size: number): Buffer {
  const h = Buffer.alloc(22);
  h.writeUInt16LE(0, 0);
  h.writeUInt16LE(1, 2);
  h.writeUInt16LE(1, 4);
  h[6] = size >= 256 ? 0 : size;
  h[7] = size >= 256 ? 0 : size;
  h[8] = 0;
  h[9] = 0;
  h.writeUInt16LE(1, 10);
  h.writeUInt16LE(32, 12);
  h.writeUInt32LE(png.length, 14);
  h.writeUInt32LE(22, 18);
  return Buffer.concat([h, png]);
}

// ---- manifest ---------------------------------------------------------------

export function manifest(): Record<string, unknown> {
  return {
    id: '/app/',
    name: 'Orvellascope — Ad-free video & music player',
    short_name: 'Orvellascope',
    start_url: '/app/?source=pwa',
    scope: '/',
    display: 'standalone',
    orientation: 'any',
    background_color: COLOR,
    theme_color: COLOR,
    icons: [
      { src: '/icons/icon-192.png', sizes: '192x192', type: 'image/png' },
      { src: '/icons/icon-512.png', sizes: '512x512', type: 'image/png' },
      { src: '/icons/icon-512-maskable.png', sizes: '512x512', type: 'image/png', purpose: 'maskable' },
      { src: '/icon.svg', sizes: 'any', type: 'image/svg+xml' },
    ],
    file_handlers: [
      {
        action: '/app/',
        launch_type: 'single-client',
        accept: {
          'video/*': VIDEO_EXTS.map((e) => '.' + e),
          'audio/*': AUDIO_EXTS.map((e) => '.' + e),
          'text/plain': ['.srt', '.vtt', '.smi', '.sami', '.ass', '.ssa', '.sub'],
        },
      },
    ],
    share_target: {
      action: '/app/share-target',
      method: 'POST',
      enctype: 'multipart/form-data',
      params: { files: [{ name: 'media', accept: ['video/*', 'audio/*', '.mkv', '.srt', '.smi', '.vtt', '.ass'] }] },
    },
    shortcuts: [{ name: 'Open player', url: '/app/' }],
  };
}

// ---- plugin -----------------------------------------------------------------

function listFiles(dir: string): string[] {
  if (!existsSync(dir)) return [];
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const p = join(dir, name);
    if (statSync(p).isDirectory()) out.push(...listFiles(p));
    else out.push(p);
  }
  return out.sort();
}

function sha(parts: (string | Buffer)[]): string {
  const h = createHash('sha256');
  for (const p of parts) {
    h.update(p);
    h.update('\0');
  }
  return h.digest('hex').slice(0, 12);
}

export function webOnly(root: string): Plugin {
  const swSource = resolve(root, 'src/sw/sw.js');
  const publicDir = resolve(root, 'public');
  return {
    name: 'orvellascope-web-only',
    apply: 'build',
    generateBundle(_opts, bundle) {
      const icon192 = iconPng(192);
      const icon512 = iconPng(512);
      const mask512 = iconPng(512, true);
      const fav = icoFromPng(iconPng(32), 32);
      this.emitFile({ type: 'asset', fileName: 'icons/icon-192.png', source: icon192 });
      this.emitFile({ type: 'asset', fileName: 'icons/icon-512.png', source: icon512 });
      this.emitFile({ type: 'asset', fileName: 'icons/icon-512-maskable.png', source: mask512 });
      this.emitFile({ type: 'asset', fileName: 'favicon.ico', source: fav });
      this.emitFile({ type: 'asset', fileName: 'manifest.webmanifest', source: JSON.stringify(manifest(), null, 2) + '\n' });

      // The app's scripts: its entry chunk and every chunk it imports statically; its style sheet; the language chunks.
      const files = Object.values(bundle);
      const byName = new Map(files.map((f) => [f.fileName, f]));
      const app = files.find((f) => f.type === 'chunk' && f.isEntry && f.name === 'app');
      const scripts = new Set<string>();
      const walk = (fileName: string): void => {
        if (scripts.has(fileName)) return;
        const f = byName.get(fileName);
        if (!f || f.type !== 'chunk') return;
        scripts.add(fileName);
        for (const i of f.imports) walk(i);
      };
      if (app) walk(app.fileName);
      for (const f of files) {
        if (f.type === 'chunk' && LANG_CHUNKS.includes(f.name)) scripts.add(f.fileName);
      }
      const styles = files.filter((f) => f.type === 'asset' && /^assets\/app-[^/]+\.css$/.test(f.fileName)).map((f) => f.fileName);
      const precache = [
        '/app/',
        ...[...styles, ...[...scripts].sort()].map((f) => '/' + f),
        '/favicon.ico',
        '/icon.svg',
        '/icons/icon-192.png',
        '/icons/icon-512.png',
        '/manifest.webmanifest',
        '/site.css',
      ];
      const template = readFileSync(swSource, 'utf8');
      const engine = [
        ...listFiles(join(publicDir, 'engine')).map((p) => ({ fileName: relative(publicDir, p), source: readFileSync(p) })),
        ...engineFiles(root),
      ];
      const engineHash = sha(engine.flatMap((f) => [f.fileName, Buffer.from(f.source)]));
      const version = sha([template, ...precache]);
      const config = { version, engineHash, precache, engine: engine.map((f) => '/' + f.fileName) };
      this.emitFile({ type: 'asset', fileName: 'sw.js', source: template.replace('__SW_CONFIG__', JSON.stringify(config)) });
    },
  };
}
