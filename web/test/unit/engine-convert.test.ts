// The decoder's conversion layer and subtitle writers: codec strings from the
// decoder records ffmpeg writes (checked against ffprobe's profile and level),
// sample formats to planar floats, and the SubRip/ASS texts.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, describe, expect, it } from 'vitest';
import { avcCodec, av1Codec, hevcCodec, packedLayout, planarFloats, SampleFormat, time64, vp9Codec } from '../../src/app/engine/webcodecs';
import { packetText, playResY, writeAss, writeSrt } from '../../src/app/engine/extract';
import { drawSize, queueLimits } from '../../src/app/engine/session';
import { chooseVariant } from '../../src/app/engine/loader';

const dir = mkdtempSync(join(tmpdir(), 'ovs-convert-'));
afterAll(() => rmSync(dir, { recursive: true, force: true }));

/** The payload of the first box of `type` in an MP4 ffmpeg wrote. */
function boxPayload(file: string, type: string): Uint8Array {
  const b = readFileSync(file);
  const at = b.indexOf(type);
  const size = b.readUInt32BE(at - 4);
  return new Uint8Array(b.subarray(at + 4, at - 4 + size));
}

function ffprobe(file: string): { profile: string; level: number } {
  const out = execFileSync(
    'ffprobe',
    ['-v', 'error', '-select_streams', 'v:0', '-show_entries', 'stream=profile,level', '-of', 'json', file],
    {
      encoding: 'utf8',
    },
  );
  return JSON.parse(out).streams[0];
}

describe('codec strings', () => {
  it.each([
    ['baseline', 'baseline', '3.0', 'avc1.42c01e', 'Constrained Baseline', 30],
    ['high', 'high', '4.1', 'avc1.640029', 'High', 41],
    ['main', 'main', '3.1', 'avc1.4d401f', 'Main', 31],
  ])('H.264 %s from the avcC record', (_n, profile, level, want, probeProfile, probeLevel) => {
    const f = join(dir, `${profile}.mp4`);
    execFileSync('ffmpeg', [
      '-hide_banner',
      '-loglevel',
      'error',
      '-y',
      '-f',
      'lavfi',
      '-i',
      'testsrc2=size=320x240:duration=0.2',
      '-c:v',
      'libx264',
      '-profile:v',
      profile,
      '-level',
      level,
      '-pix_fmt',
      'yuv420p',
      f,
    ]);
    expect(ffprobe(f)).toEqual({ profile: probeProfile, level: probeLevel });
    expect(avcCodec(boxPayload(f, 'avcC'))).toBe(want);
  });

  it('HEVC Main from the hvcC record', () => {
    const f = join(dir, 'h.mp4');
    execFileSync('ffmpeg', [
      '-hide_banner',
      '-loglevel',
      'error',
      '-y',
      '-f',
      'lavfi',
      '-i',
      'testsrc2=size=320x240:duration=0.2',
      '-c:v',
      'libx265',
      '-x265-params',
      'log-level=none',
      '-tag:v',
      'hvc1',
      f,
    ]);
    const p = ffprobe(f);
    expect(p.profile).toBe('Main');
    const s = hevcCodec(boxPayload(f, 'hvcC'));
    // Main (compatible with Main and Main 10: 0x6 once reversed), tier L; x265 marks its
    // pictures progressive and frame-only (0x90).
    expect(s).toBe(`hvc1.1.6.L${p.level}.90`);
  });

  it('fallbacks without a record, VP9 and AV1', () => {
    expect(avcCodec(undefined, 77, 30)).toBe('avc1.4d001e');
    expect(hevcCodec(undefined, 2, 150)).toBe('hvc1.2.4.L150.B0');
    expect(vp9Codec(0, 0)).toBe('vp09.00.10.08');
    expect(vp9Codec(2, 41, 10)).toBe('vp09.02.41.10');
    // av1C: marker+version 0x81, profile 0 level 8, tier 0, 8 bit.
    expect(av1Codec(new Uint8Array([0x81, 0x08, 0x0c, 0x00]))).toBe('av01.0.08M.08');
    expect(av1Codec(new Uint8Array([0x81, 0x2d, 0xc0, 0x00]))).toBe('av01.1.13H.10');
  });
});

describe('sound and pictures', () => {
  it.each([
    [
      's16 interleaved',
      SampleFormat.S16,
      new Int16Array([-32768, 16384, 0, 32767]),
      [
        [-1, 0],
        [0.5, 32767 / 32768],
      ],
    ],
    [
      's32 planar',
      SampleFormat.S32P,
      [new Int32Array([-2147483648, 1073741824]), new Int32Array([0, 2147483647])],
      [
        [-1, 0.5],
        [0, 2147483647 / 2147483648],
      ],
    ],
    [
      'u8 interleaved',
      SampleFormat.U8,
      new Uint8Array([0, 128, 192, 255]),
      [
        [-1, 0.5],
        [0, 127 / 128],
      ],
    ],
    [
      'float planar stays',
      SampleFormat.FLTP,
      [new Float32Array([0.25, -0.5]), new Float32Array([1, 0])],
      [
        [0.25, -0.5],
        [1, 0],
      ],
    ],
  ] as [string, number, ArrayLike<number> | ArrayLike<number>[], number[][]][])('%s', (_n, fmt, data, want) => {
    const got = planarFloats(fmt, data, 2, 2).map((p) => Array.from(p));
    got.forEach((ch, c) => ch.forEach((v, i) => expect(v).toBeCloseTo(want[c]![i]!, 6)));
  });

  it('at most 32 channels', () => {
    expect(planarFloats(SampleFormat.FLT, new Float32Array(40 * 4), 40, 4).length).toBe(32);
  });

  it('64-bit times and "no time"', () => {
    expect(time64(5, 0)).toBe(5);
    expect(time64(0, 1)).toBe(4294967296);
    expect(time64(-1, -1)).toBe(-1);
    expect(time64(0, -2147483648)).toBeNull();
    expect(time64(undefined, undefined)).toBeNull();
  });

  it('packed plane layouts for odd sizes', () => {
    expect(packedLayout('I420', 5, 3)).toEqual([
      { offset: 0, stride: 5 },
      { offset: 15, stride: 3 },
      { offset: 21, stride: 3 },
    ]);
    expect(packedLayout('I422', 5, 3)[2]).toEqual({ offset: 24, stride: 3 });
    expect(packedLayout('I444', 4, 2)[2]).toEqual({ offset: 16, stride: 4 });
  });

  it('queue limits and the height cap', () => {
    expect(queueLimits(false, 7680, 4320)).toEqual({ max: 24, good: 10 });
    expect(queueLimits(true, 1920, 1080)).toEqual({ max: 32, good: 24 });
    expect(queueLimits(true, 7680, 4320)).toEqual({ max: 16, good: 12 });
    expect(drawSize(3840, 2160, 1080)).toEqual({ w: 1920, h: 1080 });
    expect(drawSize(1000, 563, 480)).toEqual({ w: 852, h: 480 });
    expect(drawSize(1280, 720, 1080)).toEqual({ w: 1280, h: 720 });
    expect(drawSize(1280, 720, null)).toEqual({ w: 1280, h: 720 });
  });
});

describe('variants', () => {
  it('the fuller build when the list names it, else the stock one (also when the list is missing or not a list)', () => {
    expect(chooseVariant(['webcodecs', 'quintora'])).toBe('quintora');
    expect(chooseVariant(['webcodecs'])).toBe('webcodecs');
    expect(chooseVariant(null)).toBe('webcodecs');
    expect(chooseVariant({ quintora: true })).toBe('webcodecs');
  });
});

describe('subtitle texts', () => {
  it('packet texts: mov_text counted, trailing NULs removed, ASS trimmed', () => {
    const enc = new TextEncoder();
    expect(packetText('mov_text', new Uint8Array([0, 3, ...enc.encode('Hi!styl')]))).toBe('Hi!');
    expect(packetText('mov_text', new Uint8Array([0, 50, ...enc.encode('short')]))).toBe('short');
    expect(packetText('mov_text', new Uint8Array([0]))).toBe('');
    expect(packetText('subrip', new Uint8Array([...enc.encode('é'), 0, 0]))).toBe('é');
    expect(packetText('ass', enc.encode('  1,0,Default,,0,0,0,,x \n'))).toBe('1,0,Default,,0,0,0,,x');
  });

  it('SubRip: sorted, numbered, lines without a duration end at the next start but last 0.3 s at least', () => {
    const srt = writeSrt([
      { start: 5, end: 9, open: true, text: 'c' },
      { start: 1, end: 5, open: true, text: 'a' },
      { start: 1.1, end: 3, open: false, text: 'b' },
      { start: 3661.5, end: 3662, open: false, text: 'd' },
    ]);
    expect(srt).toBe(
      '1\n00:00:01,000 --> 00:00:01,300\na\n\n2\n00:00:01,100 --> 00:00:03,000\nb\n\n3\n00:00:05,000 --> 00:00:09,000\nc\n\n4\n01:01:01,500 --> 01:01:02,000\nd\n',
    );
  });

  it('ASS: the stored header up to [Events], or a minimal one; Dialogue lines from event fields', () => {
    const lines = [
      { start: 2, end: 3.5, open: false, text: '2,1,Sign,,0,0,0,,Top, right' },
      { start: 1, end: 2, open: false, text: '1,0,Default,,0,0,0,,Hello\nthere' },
      { start: 4, end: 5, open: false, text: 'too,few,fields' },
    ];
    const header = '\uFEFF[Script Info]\r\nPlayResY: 720\r\n\r\n[V4+ Styles]\r\nStyle: Default\r\n\r\n[Events]\r\nFormat: x\r\n';
    expect(writeAss(header, lines)).toBe(
      '[Script Info]\nPlayResY: 720\n\n[V4+ Styles]\nStyle: Default\n\n[Events]\nFormat: Layer, Start, End, Style, Name, MarginL, MarginR, MarginV, Effect, Text\n' +
        'Dialogue: 0,0:00:01.00,0:00:02.00,Default,,0,0,0,,Hello\\Nthere\nDialogue: 1,0:00:02.00,0:00:03.50,Sign,,0,0,0,,Top, right\n',
    );
    // No [Script Info] section: a minimal one, with PlayResY when the header names it.
    expect(writeAss('[V4+ Styles]\nPlayResY: 1080\n', lines).startsWith('[Script Info]\nPlayResY: 1080\n\n[Events]\n')).toBe(true);
    expect(writeAss('', lines).startsWith('[Script Info]\n\n[Events]\nFormat:')).toBe(true);
    expect(playResY('x\n  PlayResY: 288\n')).toBe(288);
  });
});
