// The GIF encoder: LZW against a reference decoder (width growth, the clear
// at 4096), the palette and the one-colour case, and a decode of the whole
// file by ffmpeg (frames, delay, every pixel).
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { encodeGif, lzwEncode, mapPixels, medianCutPalette } from '../../src/app/gif/encoder';

/** A plain GIF LZW decoder (least significant bit first), answering the indices and the codes read. */
function lzwDecode(bytes: Uint8Array, m: number): { out: number[]; codes: number[]; widths: number[] } {
  const clear = 1 << m;
  const end = clear + 1;
  let width = m + 1;
  let dict: number[][] = [];
  const reset = () => {
    dict = Array.from({ length: end + 1 }, (_, i) => [i]);
    width = m + 1;
  };
  reset();
  let bit = 0;
  const read = () => {
    let v = 0;
    for (let i = 0; i < width; i++, bit++) v |= ((bytes[bit >> 3]! >> (bit & 7)) & 1) << i;
    return v;
  };
  const out: number[] = [];
  const codes: number[] = [];
  const widths: number[] = [];
  let prev: number[] | null = null;
  for (;;) {
    widths.push(width);
    const code = read();
    codes.push(code);
    if (code === clear) {
      reset();
      prev = null;
      continue;
    }
    if (code === end) break;
    let entry: number[];
    if (code < dict.length) entry = dict[code]!;
    else if (prev && code === dict.length) entry = [...prev, prev[0]!];
    else throw new Error(`bad code ${code} at ${codes.length}`);
    out.push(...entry);
    if (prev && dict.length < 4096) dict.push([...prev, entry[0]!]);
    if (dict.length === 1 << width && width < 12) width++;
    prev = entry;
  }
  return { out, codes, widths };
}

describe('LZW', () => {
  it.each([
    ['empty', [], 2],
    ['one index', [1], 2],
    ['runs', [0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0], 2],
    ['ramp over 16 colours', Array.from({ length: 600 }, (_, i) => i % 16), 4],
  ])('%s round-trips', (_n, idx, m) => {
    expect(lzwDecode(lzwEncode(idx, m), m).out).toEqual(idx);
  });

  it('the code width grows to 12 bits and a full dictionary is cleared (at 4096) and started over', () => {
    // Pseudo-random indices give many new strings quickly.
    let x = 7;
    const idx = Array.from({ length: 40000 }, () => ((x = (x * 1103515245 + 12345) >>> 0) >>> 16) & 255);
    const d = lzwDecode(lzwEncode(idx, 8), 8);
    expect(d.out).toEqual(idx);
    expect(Math.max(...d.widths)).toBe(12);
    const clears = d.codes.filter((c) => c === 256).length;
    expect(clears).toBeGreaterThan(2);
    // After a clear the width starts over at 9 bits.
    const after = d.codes.indexOf(256, 1);
    expect(d.widths[after + 1]).toBe(9);
    // The codes before the first clear inside the data fill the dictionary exactly.
    expect(after - 1).toBe(4096 - 258 + 1);
  });
});

describe('palette and mapping', () => {
  const solid = (w: number, h: number, rgb: number[]) => {
    const f = new Uint8ClampedArray(w * h * 4);
    for (let i = 0; i < w * h; i++) f.set([rgb[0]!, rgb[1]!, rgb[2]!, 255], i * 4);
    return f;
  };

  it('a one-colour video gives a 2-entry colour table and minimum code size 2', () => {
    const gif = encodeGif([solid(8, 4, [200, 10, 30]), solid(8, 4, [200, 10, 30])], 8, 4, 10);
    expect(String.fromCharCode(...gif.slice(0, 6))).toBe('GIF89a');
    expect(gif[10]).toBe(0x80); // c = 1: 2 entries
    expect([...gif.slice(13, 19)]).toEqual([200, 10, 30, 0, 0, 0]);
    // After the loop extension, the graphic control (delay 10) and the image descriptor: code size 2.
    const desc = gif.indexOf(0x2c, 19);
    expect([...gif.slice(desc - 8, desc)]).toEqual([0x21, 0xf9, 0x04, 0x00, 10, 0, 0, 0]);
    expect(gif[desc + 10]).toBe(2);
    expect(gif.at(-1)).toBe(0x3b);
    expect(String.fromCharCode(...gif.slice(19 + 3, 19 + 14))).toBe('NETSCAPE2.0');
  });

  it('median cut splits along the widest channel and takes the rounded means; the cache maps by 15-bit cells', () => {
    const f = new Uint8ClampedArray([0, 0, 0, 255, 10, 0, 0, 255, 200, 0, 0, 255, 210, 0, 0, 255]);
    expect(medianCutPalette([f], 2)).toEqual([
      [5, 0, 0],
      [205, 0, 0],
    ]);
    expect(medianCutPalette([f], 256).length).toBe(4);
    const pal: [number, number, number][] = [
      [0, 0, 0],
      [255, 255, 255],
    ];
    const cache = new Int16Array(32768).fill(-1);
    expect([...mapPixels(new Uint8Array([10, 10, 10, 255, 250, 250, 250, 255, 13, 13, 13, 255]), pal, cache)]).toEqual([0, 1, 0]);
    expect(cache[(1 << 10) | (1 << 5) | 1]).toBe(0);
  });

  it('samples every step-th pixel across frames when there are many', () => {
    // 3 frames of 300 x 200 = 180,000 pixels: step 3.
    const frames = [0, 1, 2].map((k) => solid(300, 200, [k * 100, 0, 0]));
    const pal = medianCutPalette(frames, 256);
    // Cuts at half the count split runs of one colour too; boxes of one colour stop splitting.
    expect([...new Set(pal.map((c) => c.join(',')))].sort()).toEqual(['0,0,0', '100,0,0', '200,0,0']);
    expect(pal.length).toBeLessThan(256);
  });
});

describe('GIF file decoded by ffmpeg', () => {
  it('frame count, 10 frames per second, and every pixel as the palette says', () => {
    const w = 96;
    const h = 54;
    const frames = Array.from({ length: 12 }, (_, k) => {
      const f = new Uint8ClampedArray(w * h * 4);
      for (let y = 0; y < h; y++) {
        for (let x = 0; x < w; x++) {
          const o = (y * w + x) * 4;
          f[o] = (x * 5 + k * 20) & 255;
          f[o + 1] = (y * 9) & 255;
          f[o + 2] = ((x ^ y) * 3 + k * 7) & 255;
          f[o + 3] = 255;
        }
      }
      return f;
    });
    const gif = encodeGif(frames, w, h, 10);
    const dir = mkdtempSync(join(tmpdir(), 'ovs-gif-'));
    try {
      const file = join(dir, 'a.gif');
      writeFileSync(file, gif);
      const probe = spawnSync(
        'ffprobe',
        [
          '-v',
          'error',
          '-count_frames',
          '-select_streams',
          'v:0',
          '-show_entries',
          'stream=nb_read_frames,r_frame_rate,width,height',
          '-of',
          'json',
          file,
        ],
        { encoding: 'utf8' },
      );
      expect(probe.status, probe.stderr).toBe(0);
      const st = JSON.parse(probe.stdout).streams[0];
      expect(st).toMatchObject({ width: w, height: h, nb_read_frames: '12', r_frame_rate: '10/1' });
      const raw = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-f', 'rawvideo', '-pix_fmt', 'rgb24', '-'], { maxBuffer: 1 << 26 });
      expect(raw.status).toBe(0);
      const pixels = raw.stdout as Buffer;
      expect(pixels.length).toBe(12 * w * h * 3);
      const palette = medianCutPalette(frames, 256);
      const cache = new Int16Array(32768).fill(-1);
      frames.forEach((f, k) => {
        const idx = mapPixels(f, palette, cache);
        for (let i = 0; i < w * h; i++) {
          const want = palette[idx[i]!]!;
          const o = (k * w * h + i) * 3;
          if (pixels[o] !== want[0] || pixels[o + 1] !== want[1] || pixels[o + 2] !== want[2]) {
            throw new Error(`frame ${k} pixel ${i}: ${[pixels[o], pixels[o + 1], pixels[o + 2]]} want ${want}`);
          }
        }
      });
      expect(readFileSync(file).includes(Buffer.from('NETSCAPE2.0'))).toBe(true);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }, 60000);
});
