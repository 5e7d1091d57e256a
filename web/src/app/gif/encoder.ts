// The GIF encoder (its own chunk, loaded on first use): a median-cut palette
// of at most 256 colours over a sample of all frames, a 15-bit colour cache
// for the pixel mapping, and LZW with growing code width and a clear code
// when the dictionary is full. `encodeGif` is what the capture tools call.

export type Rgba = Uint8ClampedArray | Uint8Array;

/** At most `maxColours` colours for all frames (RGB triples). */
export function medianCutPalette(frames: readonly Rgba[], maxColours = 256): [number, number, number][] {
  let total = 0;
  for (const f of frames) total += f.length >> 2;
  const step = Math.max(1, Math.floor(total / 60000));
  const samples: number[] = [];
  let n = 0;
  for (const f of frames) {
    const px = f.length >> 2;
    // The sampled pixels are every step-th one counted across all frames.
    let i = (step - (n % step)) % step;
    for (; i < px; i += step) {
      const o = i << 2;
      samples.push((f[o]! << 16) | (f[o + 1]! << 8) | f[o + 2]!);
    }
    n += px;
  }
  let boxes: number[][] = [samples];
  const channelOf = (v: number, ch: number) => (v >> (16 - 8 * ch)) & 255;
  while (boxes.length < maxColours) {
    let best = -1;
    let bestScore = 0;
    let bestCh = 0;
    boxes.forEach((b, bi) => {
      if (b.length < 2) return;
      const mn = [255, 255, 255];
      const mx = [0, 0, 0];
      for (const v of b) {
        for (let c = 0; c < 3; c++) {
          const x = channelOf(v, c);
          if (x < mn[c]!) mn[c] = x;
          if (x > mx[c]!) mx[c] = x;
        }
      }
      const range = [mx[0]! - mn[0]!, mx[1]! - mn[1]!, mx[2]! - mn[2]!];
      let ch = 0;
      if (range[1]! > range[ch]!) ch = 1;
      if (range[2]! > range[ch]!) ch = 2;
      const score = range[ch]! * Math.sqrt(b.length);
      if (score > bestScore) {
        bestScore = score;
        best = bi;
        bestCh = ch;
      }
    });
    if (best < 0) break;
    const box = boxes[best]!.slice().sort((a, b) => channelOf(a, bestCh) - channelOf(b, bestCh));
    const half = box.length >> 1;
    boxes = [...boxes.slice(0, best), box.slice(0, half), box.slice(half), ...boxes.slice(best + 1)];
  }
  return boxes.map((b) => {
    if (!b.length) return [0, 0, 0];
    let r = 0;
    let g = 0;
    let bl = 0;
    for (const v of b) {
      r += (v >> 16) & 255;
      g += (v >> 8) & 255;
      bl += v & 255;
    }
    return [Math.round(r / b.length), Math.round(g / b.length), Math.round(bl / b.length)];
  });
}

/** Palette indices of one frame, through a cache per 15-bit colour cell. */
export function mapPixels(
  frame: Rgba,
  palette: readonly [number, number, number][],
  cache: Int16Array = new Int16Array(32768).fill(-1),
): Uint8Array {
  const px = frame.length >> 2;
  const out = new Uint8Array(px);
  for (let i = 0; i < px; i++) {
    const o = i << 2;
    const r = frame[o]!;
    const g = frame[o + 1]!;
    const b = frame[o + 2]!;
    const cell = ((r >> 3) << 10) | ((g >> 3) << 5) | (b >> 3);
    let idx = cache[cell]!;
    if (idx < 0) {
      let best = 0;
      let bestD = Infinity;
      for (let p = 0; p < palette.length; p++) {
        const c = palette[p]!;
        const d = (c[0] - r) ** 2 + (c[1] - g) ** 2 + (c[2] - b) ** 2;
        if (d < bestD) {
          bestD = d;
          best = p;
        }
      }
      idx = best;
      cache[cell] = idx;
    }
    out[i] = idx;
  }
  return out;
}

/** Bits packed least significant first. */
class BitWriter {
  bytes: number[] = [];
  private acc = 0;
  private n = 0;
  write(code: number, width: number): void {
    this.acc |= code << this.n;
    this.n += width;
    while (this.n >= 8) {
      this.bytes.push(this.acc & 255);
      this.acc >>>= 8;
      this.n -= 8;
    }
  }
  flush(): void {
    if (this.n > 0) this.bytes.push(this.acc & 255);
    this.acc = 0;
    this.n = 0;
  }
}

/** LZW codes of `indices` with minimum code size `m`, as bytes. */
export function lzwEncode(indices: ArrayLike<number>, m: number): Uint8Array {
  const clear = 1 << m;
  const end = clear + 1;
  let width = m + 1;
  let next = end + 1;
  let dict = new Map<number, number>();
  const w = new BitWriter();
  w.write(clear, width);
  if (indices.length) {
    let prefix = indices[0]!;
    for (let i = 1; i < indices.length; i++) {
      const k = indices[i]!;
      const key = prefix * 256 + k;
      const hit = dict.get(key);
      if (hit !== undefined) {
        prefix = hit;
        continue;
      }
      w.write(prefix, width);
      if (next < 4096) {
        dict.set(key, next++);
        if (next > 1 << width && width < 12) width++;
      } else {
        w.write(clear, width);
        dict = new Map();
        width = m + 1;
        next = end + 1;
      }
      prefix = k;
    }
    w.write(prefix, width);
  }
  w.write(end, width);
  w.flush();
  return Uint8Array.from(w.bytes);
}

/** The GIF of `frames` (RGBA, width x height each) with `delay` hundredths of a second per frame, looping forever. */
export function encodeGif(frames: readonly Rgba[], width: number, height: number, delay: number): Uint8Array {
  const palette = medianCutPalette(frames, 256);
  let c = 1;
  while (1 << c < palette.length) c++;
  const size = 1 << c;
  const minCode = Math.max(2, c);
  const out: number[] = [];
  const u16 = (v: number) => out.push(v & 255, (v >> 8) & 255);
  for (const ch of 'GIF89a') out.push(ch.charCodeAt(0));
  u16(width);
  u16(height);
  out.push(0x80 | ((c - 1) << 4) | (c - 1), 0, 0);
  for (let i = 0; i < size; i++) {
    const p = palette[i] ?? [0, 0, 0];
    out.push(p[0], p[1], p[2]);
  }
  out.push(0x21, 0xff, 0x0b);
  for (const ch of 'NETSCAPE2.0') out.push(ch.charCodeAt(0));
  out.push(0x03, 0x01, 0x00, 0x00, 0x00);
  const cache = new Int16Array(32768).fill(-1);
  for (const f of frames) {
    out.push(0x21, 0xf9, 0x04, 0x00);
    u16(delay);
    out.push(0, 0);
    out.push(0x2c);
    u16(0);
    u16(0);
    u16(width);
    u16(height);
    out.push(0, minCode);
    const data = lzwEncode(mapPixels(f, palette, cache), minCode);
    for (let i = 0; i < data.length; i += 255) {
      const n = Math.min(255, data.length - i);
      out.push(n);
      for (let j = 0; j < n; j++) out.push(data[i + j]!);
    }
    out.push(0);
  }
  out.push(0x3b);
  return Uint8Array.from(out);
}
