// The in-page probe on real headers: every file is made by ffmpeg at test
// time, sniffed from its head and tail slices as the page reads them, and
// the track lists are checked against what ffmpeg was told to write. Broken
// headers (cut boxes, lying sizes, zeros) answer cleanly.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import fc from 'fast-check';
import { PROBE_SLICE, ebmlTracks, mp4Tracks, probeFile, readVint, sniff } from '../../src/app/engine/sniff';

const dir = mkdtempSync(join(tmpdir(), 'ovs-sniff-'));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

const V = ['-f', 'lavfi', '-i', 'testsrc2=size=160x90:rate=10:duration=1'];
const A = ['-f', 'lavfi', '-i', 'sine=frequency=440:duration=1'];
const SRT = '1\n00:00:00,100 --> 00:00:00,800\nHello\n';
const ASS =
  '[Script Info]\nScriptType: v4.00+\nPlayResY: 360\n\n[V4+ Styles]\nFormat: Name, Fontname, Fontsize, PrimaryColour, SecondaryColour, OutlineColour, BackColour, Bold, Italic, Underline, StrikeOut, ScaleX, ScaleY, Spacing, Angle, BorderStyle, Outline, Shadow, Alignment, MarginL, MarginR, MarginV, Encoding\nStyle: Default,Arial,20,&H00FFFFFF,&H000000FF,&H00000000,&H00000000,0,0,0,0,100,100,0,0,1,1,0,2,10,10,10,1\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\nDialogue: 0,0:00:00.10,0:00:00.80,Default,,0,0,0,,Hi\n';

function make(name: string, args: string[]): string {
  const out = join(dir, name);
  execFileSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-nostdin', '-y', ...args, out]);
  return out;
}

class TestFile extends Blob {
  constructor(
    parts: BlobPart[],
    readonly name: string,
  ) {
    super(parts);
  }
}
const fileOf = (path: string, name = path.split('/').pop()!): TestFile => new TestFile([readFileSync(path)], name);

beforeAll(() => {
  writeFileSync(join(dir, 's.srt'), SRT);
  writeFileSync(join(dir, 's.ass'), ASS);
});

describe('sniff: one real file per row of the signature table', () => {
  const h264 = ['-c:v', 'libx264', '-preset', 'ultrafast', '-pix_fmt', 'yuv420p'];
  const rows: { name: string; args: () => string[]; want: Record<string, unknown> }[] = [
    {
      name: 'a.mp4',
      args: () => [...V, ...A, ...h264, '-c:a', 'aac'],
      want: { container: 'mp4', vcodec: 'h264', acodec: 'aac', audio: false },
    },
    { name: 'a.mov', args: () => [...V, ...A, ...h264, '-c:a', 'pcm_s16le'], want: { container: 'mov', vcodec: 'h264', acodec: 'pcm' } },
    { name: 'a.m4a', args: () => [...A, '-c:a', 'aac', '-f', 'ipod'], want: { container: 'm4a', acodec: 'aac', audio: true } },
    {
      name: 'h.mp4',
      args: () => [...V, '-c:v', 'libx265', '-preset', 'ultrafast', '-tag:v', 'hvc1', '-x265-params', 'log-level=none'],
      want: { container: 'mp4', vcodec: 'hevc' },
    },
    { name: 'o.mp4', args: () => [...A, '-c:a', 'libopus', '-strict', '-2'], want: { container: 'mp4', acodec: 'opus', audio: true } },
    { name: 'f.mp4', args: () => [...V, ...A, '-c:v', 'mpeg4', '-c:a', 'ac3'], want: { container: 'mp4', vcodec: 'mpeg4', acodec: 'ac3' } },
    {
      name: 'a.mkv',
      args: () => [...V, ...A, ...h264, '-c:a', 'libopus'],
      want: { container: 'mkv', vcodec: 'h264', acodec: 'opus', audio: false },
    },
    {
      name: 'h.mkv',
      args: () => [...V, ...A, '-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'log-level=none', '-c:a', 'ac3'],
      want: { container: 'mkv', vcodec: 'hevc', acodec: 'ac3' },
    },
    {
      name: 'a.webm',
      args: () => [...V, ...A, '-c:v', 'libvpx-vp9', '-deadline', 'realtime', '-c:a', 'libvorbis'],
      want: { container: 'webm', vcodec: 'vp9', acodec: 'vorbis' },
    },
    { name: 'a.mka', args: () => [...A, '-c:a', 'flac'], want: { container: 'mkv', acodec: 'flac', audio: true } },
    { name: 'a.wav', args: () => [...A], want: { container: 'wav', acodec: 'pcm', audio: true } },
    { name: 'x.avi', args: () => [...V, '-c:v', 'libxvid'], want: { container: 'avi', vcodec: 'mpeg4' } },
    { name: 'f.avi', args: () => [...V, '-c:v', 'mpeg4'], want: { container: 'avi', vcodec: 'mpeg4' } },
    { name: 'm.avi', args: () => [...V, '-c:v', 'mjpeg'], want: { container: 'avi', vcodec: 'mjpeg' } },
    { name: 'w.avi', args: () => [...V, '-c:v', 'msmpeg4v2'], want: { container: 'avi', vcodec: 'unknown' } },
    { name: 'h.avi', args: () => [...V, ...h264], want: { container: 'avi', vcodec: 'h264' } },
    { name: 'a.flv', args: () => [...V, ...A, ...h264, '-c:a', 'aac'], want: { container: 'flv', vcodec: 'h264', acodec: 'aac' } },
    { name: 'a.wmv', args: () => [...V, ...A, '-c:v', 'wmv2', '-c:a', 'wmav2'], want: { container: 'asf', vcodec: 'wmv', acodec: 'wma' } },
    { name: 'a.wma', args: () => [...A, '-c:a', 'wmav2'], want: { container: 'asf', vcodec: undefined, acodec: 'wma', audio: true } },
    { name: 'a.ts', args: () => [...V, ...A, ...h264, '-c:a', 'aac'], want: { container: 'ts', vcodec: 'h264' } },
    {
      name: 'h.ts',
      args: () => [...V, '-c:v', 'libx265', '-preset', 'ultrafast', '-x265-params', 'log-level=none'],
      want: { container: 'ts', vcodec: 'hevc' },
    },
    { name: 'a.flac', args: () => [...A], want: { container: 'flac', acodec: 'flac', audio: true } },
    { name: 'a.opus', args: () => [...A, '-c:a', 'libopus'], want: { container: 'ogg', acodec: 'opus', audio: true } },
    { name: 'v.ogg', args: () => [...A, '-c:a', 'libvorbis'], want: { container: 'ogg', acodec: 'vorbis', audio: true } },
    {
      name: 't.ogv',
      args: () => [...V, ...A, '-c:v', 'libtheora', '-c:a', 'libvorbis'],
      want: { container: 'ogg', vcodec: 'theora', acodec: 'vorbis', audio: false },
    },
    { name: 'a.mp3', args: () => [...A], want: { container: 'mp3', acodec: 'mp3', audio: true } },
    { name: 'n.mp3', args: () => [...A, '-write_xing', '0', '-id3v2_version', '0'], want: { container: 'mp3', acodec: 'mp3' } },
    { name: 'a.aac', args: () => [...A, '-c:a', 'aac', '-f', 'adts'], want: { container: 'aac', acodec: 'aac', audio: true } },
    {
      name: 'a.mpg',
      args: () => [...V, ...A, '-c:v', 'mpeg2video', '-c:a', 'mp2', '-f', 'vob'],
      want: { container: 'mpeg', vcodec: 'mpeg2' },
    },
  ];
  it.each(rows)('$name', async ({ name, args, want }) => {
    const got = await probeFile(fileOf(make(name, args())));
    expect(got).toMatchObject(want);
  });
});

describe('track lists', () => {
  it('Matroska: kinds, languages (BCP47 over Language, else "eng"), names and subtitle codecs per track', async () => {
    const p = make('t.mkv', [
      ...V,
      ...A,
      ...A,
      '-i',
      join(dir, 's.srt'),
      '-i',
      join(dir, 's.ass'),
      '-map',
      '0',
      '-map',
      '1',
      '-map',
      '2',
      '-map',
      '3',
      '-map',
      '4',
      '-c:v',
      'libx264',
      '-preset',
      'ultrafast',
      '-c:a',
      'libopus',
      '-c:s:0',
      'srt',
      '-c:s:1',
      'ass',
      '-metadata:s:a:0',
      'language=jpn',
      '-metadata:s:a:0',
      'title=Commentary',
      '-metadata:s:s:0',
      'language=kor',
      '-metadata:s:s:1',
      'title=Signs',
    ]);
    const got = await probeFile(fileOf(p));
    expect(got.tracks.map((t) => [t.kind, t.lang, t.name])).toEqual([
      ['video', 'und', ''],
      ['audio', 'jpn', 'Commentary'],
      ['audio', 'und', ''],
      ['sub', 'kor', ''],
      ['sub', 'und', 'Signs'],
    ]);
    expect(got.subs).toEqual([
      { codec: 'srt', lang: 'kor', title: '', stream: 3 },
      { codec: 'ass', lang: 'und', title: 'Signs', stream: 4 },
    ]);
    expect(got.atracks).toEqual([
      { lang: 'jpn', title: 'Commentary' },
      { lang: 'und', title: '' },
    ]);
  });

  it('MP4 with the index at the end: handler kinds, mdhd languages, own names over generic handler names, mov_text', async () => {
    // A file larger than the head slice, so that "moov" is read from the tail.
    const p = make('t.mp4', [
      '-f',
      'lavfi',
      '-i',
      'testsrc2=size=1280x720:rate=25:duration=3',
      ...A,
      ...A,
      '-i',
      join(dir, 's.srt'),
      '-map',
      '0',
      '-map',
      '1',
      '-map',
      '2',
      '-map',
      '3',
      '-c:v',
      'libx264',
      '-preset',
      'ultrafast',
      '-qp',
      '0',
      '-c:a',
      'aac',
      '-c:s',
      'mov_text',
      '-metadata:s:a:0',
      'language=fra',
      '-metadata:s:a:1',
      'title=Director',
      '-metadata:s:s:0',
      'language=deu',
    ]);
    const bytes = readFileSync(p);
    expect(bytes.length).toBeGreaterThan(2 * PROBE_SLICE);
    expect(bytes.subarray(0, PROBE_SLICE).indexOf('moov')).toBe(-1);
    const got = await probeFile(fileOf(p));
    expect(got.tracks.map((t) => [t.kind, t.lang, t.name])).toEqual([
      ['video', 'und', ''],
      ['audio', 'fra', ''],
      ['audio', 'und', 'Director'],
      ['sub', 'deu', ''],
    ]);
    expect(got.subs).toEqual([{ codec: 'mov_text', lang: 'deu', title: '', stream: 3 }]);
    expect(got.atracks.length).toBe(2);
  });

  it('an MKV with 40 audio tracks lists 40 tracks and 8 audio entries', async () => {
    const maps = Array.from({ length: 40 }, () => ['-map', '0']).flat();
    const p = make('forty.mkv', [...A, ...maps, '-c:a', 'flac']);
    const got = await probeFile(fileOf(p));
    expect(got.tracks.length).toBe(40);
    expect(got.tracks.every((t) => t.kind === 'audio')).toBe(true);
    expect(got.atracks.length).toBe(8);
  });
});

describe('broken input stops cleanly', () => {
  let mp4: Uint8Array;
  let mkv: Uint8Array;
  beforeAll(() => {
    mp4 = new Uint8Array(
      readFileSync(make('fast.mp4', [...V, ...A, '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', '-movflags', '+faststart'])),
    );
    mkv = new Uint8Array(readFileSync(make('cut.mkv', [...V, ...A, '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'libopus'])));
  });

  it('every cut of an MP4 and an MKV head answers without throwing, and the whole header answers the full list', () => {
    const fullMp4 = mp4Tracks([mp4]).map((t) => t.kind);
    const fullMkv = ebmlTracks(mkv).map((t) => t.kind);
    expect(fullMp4).toEqual(['video', 'audio']);
    expect(fullMkv).toEqual(['video', 'audio']);
    for (let cut = 0; cut < Math.min(mp4.length, 6000); cut += 7) {
      const r = sniff(mp4.subarray(0, cut), null, 'x.mp4');
      expect(r.tracks.length).toBeLessThanOrEqual(2);
    }
    for (let cut = 0; cut < Math.min(mkv.length, 6000); cut += 5) {
      const r = sniff(mkv.subarray(0, cut), null, 'x.mkv');
      expect(r.tracks.length).toBeLessThanOrEqual(2);
    }
  });

  it('lying box and element sizes: huge, zero, below the head size', () => {
    const moovAt = Buffer.from(mp4).indexOf('moov') - 4;
    const trakAt = Buffer.from(mp4).indexOf('trak') - 4;
    const cases: [string, (b: DataView) => void][] = [
      ['moov size larger than the file', (v) => v.setUint32(moovAt, 0x7fffffff)],
      ['moov size 0 (runs to the end)', (v) => v.setUint32(moovAt, 0)],
      ['moov size below its head', (v) => v.setUint32(moovAt, 3)],
      ['trak size larger than moov', (v) => v.setUint32(trakAt, 0xfffffff0)],
      ['trak 64-bit size with a high half', (v) => (v.setUint32(trakAt, 1), v.setUint32(trakAt + 8, 5))],
    ];
    for (const [, mangle] of cases) {
      const b = mp4.slice();
      mangle(new DataView(b.buffer));
      const r = sniff(b, null, 'x.mp4');
      expect(r.container).toBe('mp4');
      expect(r.tracks.length).toBeLessThanOrEqual(2);
    }
    // The Tracks element claims more than the file holds: the entries that are there are still read.
    const m = mkv.slice();
    const at = Buffer.from(m).indexOf(Buffer.from([0x16, 0x54, 0xae, 0x6b]), 64);
    const size = readVint(m, at + 4)!;
    m[at + 4] = 0x01;
    for (let i = 1; i < 8 && size.len === 8; i++) m[at + 4 + i] = 0xfe;
    expect(() => ebmlTracks(m)).not.toThrow();
  });

  it('zeros, a wrong extension and an empty file fall back to the name', async () => {
    const zeros = new Uint8Array(1 << 20);
    expect(sniff(zeros, null, 'film.mkv')).toMatchObject({ container: 'mkv', tracks: [] });
    expect(sniff(zeros, null, 'noext')).toMatchObject({ container: 'unknown' });
    expect(await probeFile(new TestFile([], 'empty.mp4'))).toMatchObject({ container: 'mp4' });
    // An MKV named .mp4 is still Matroska.
    expect(sniff(mkv, null, 'wrong.mp4')).toMatchObject({ container: 'mkv', vcodec: 'h264', acodec: 'opus' });
  });

  it('a large file is read in two slices that never overlap', async () => {
    const reads: [number, number][] = [];
    const size = 4_000_000_000;
    const fake = {
      name: 'big.mkv',
      size,
      slice(a: number, b: number) {
        reads.push([a, b]);
        return new Blob([mkv.slice(0, Math.min(b - a, mkv.length))]);
      },
    } as unknown as Blob & { name: string };
    const r = await probeFile(fake);
    expect(r.container).toBe('mkv');
    expect(reads).toEqual([
      [0, PROBE_SLICE],
      [size - PROBE_SLICE, size],
    ]);
  });
});

describe('random damage', () => {
  it('random bytes behind every signature, and random byte flips in real headers, never throw', () => {
    const mp4 = new Uint8Array(
      readFileSync(make('fuzz.mp4', [...V, ...A, '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'aac', '-movflags', '+faststart'])),
    );
    const mkv = new Uint8Array(readFileSync(make('fuzz.mkv', [...V, ...A, '-c:v', 'libx264', '-preset', 'ultrafast', '-c:a', 'libopus'])));
    const heads = [
      [0x1a, 0x45, 0xdf, 0xa3],
      [0, 0, 0, 0x20, 0x66, 0x74, 0x79, 0x70],
      [0x52, 0x49, 0x46, 0x46],
      [0x47],
      [0x4f, 0x67, 0x67, 0x53],
      [0xff, 0xf1],
    ];
    fc.assert(
      fc.property(fc.constantFrom(...heads), fc.uint8Array({ maxLength: 4096 }), (head, rest) => {
        const b = new Uint8Array([...head, ...rest]);
        const r = sniff(b, rest.length > 100 ? rest.subarray(50) : null, 'x.bin');
        return typeof r.container === 'string' && r.tracks.length <= 64 && r.atracks.length <= 8;
      }),
      { numRuns: 400 },
    );
    fc.assert(
      fc.property(
        fc.constantFrom(mp4.subarray(0, 8192), mkv.subarray(0, 8192)),
        fc.array(fc.tuple(fc.nat(8191), fc.integer({ min: 0, max: 255 })), { minLength: 1, maxLength: 16 }),
        (base, flips) => {
          const b = base.slice();
          for (const [at, v] of flips) b[at] = v;
          const r = sniff(b, null, 'x.bin');
          return r.tracks.length <= 64;
        },
      ),
      { numRuns: 400 },
    );
  });
});
