// The Matroska writer: JPEG frames and PCM sound written piece by piece are
// read back by ffprobe and ffmpeg with their codecs, sizes and duration.
import { spawnSync } from 'node:child_process';
import { mkdtempSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { AUDIO_TRACK, MkvWriter, VIDEO_TRACK } from '../../src/app/recorder/mkv';

function ffmpeg(args: string[]) {
  const r = spawnSync('ffmpeg', ['-hide_banner', '-loglevel', 'error', '-y', ...args], { encoding: 'utf8' });
  if (r.status !== 0) throw new Error(r.stderr);
}

describe('MkvWriter', () => {
  it('3 s of 25 fps JPEG frames and 48 kHz stereo PCM read back as MJPEG + PCM of 3 s', () => {
    const dir = mkdtempSync(join(tmpdir(), 'ovs-mkv-'));
    try {
      ffmpeg(['-f', 'lavfi', '-i', 'testsrc2=size=320x180:rate=25:duration=3', '-q:v', '5', join(dir, 'f%03d.jpg')]);
      const jpegs = readdirSync(dir)
        .filter((n) => n.endsWith('.jpg'))
        .sort()
        .map((n) => new Uint8Array(readFileSync(join(dir, n))));
      expect(jpegs.length).toBe(75);
      const pieces: Uint8Array[] = [];
      const w = new MkvWriter({ video: { width: 320, height: 180 }, audio: { rate: 48000, channels: 2 } }, (b) => pieces.push(b));
      // Sound in blocks of 1024 frames, frames every 40 ms, interleaved by time as a recorder produces them.
      const block = 1024;
      let sample = 0;
      for (let i = 0; i < jpegs.length; i++) {
        const t = i * 40;
        while ((sample / 48000) * 1000 <= t + 40 && sample < 3 * 48000) {
          const pcm = new Int16Array(block * 2);
          for (let k = 0; k < block; k++)
            pcm[2 * k] = pcm[2 * k + 1] = Math.round(8000 * Math.sin((2 * Math.PI * 440 * (sample + k)) / 48000));
          w.add(AUDIO_TRACK, (sample / 48000) * 1000, new Uint8Array(pcm.buffer));
          sample += block;
        }
        w.add(VIDEO_TRACK, t, jpegs[i]!);
      }
      w.finish();
      expect(pieces.length).toBeGreaterThan(4);
      const file = join(dir, 'rec.mkv');
      writeFileSync(file, Buffer.concat(pieces));
      expect(w.written).toBe(readFileSync(file).length);
      const probe = spawnSync(
        'ffprobe',
        ['-v', 'error', '-show_entries', 'stream=codec_name,width,height,sample_rate,channels', '-of', 'json', file],
        { encoding: 'utf8' },
      );
      expect(probe.status, probe.stderr).toBe(0);
      const streams = JSON.parse(probe.stdout).streams;
      expect(streams).toEqual([
        { codec_name: 'mjpeg', width: 320, height: 180 },
        { codec_name: 'pcm_s16le', sample_rate: '48000', channels: 2 },
      ]);
      // Decoding the whole file: every frame and the sound's length.
      const dec = spawnSync('ffmpeg', ['-v', 'error', '-i', file, '-map', '0:v', '-f', 'null', '-', '-map', '0:a', '-f', 's16le', '-'], {
        maxBuffer: 1 << 26,
      });
      expect(dec.status, String(dec.stderr)).toBe(0);
      const seconds = (dec.stdout as Buffer).length / 4 / 48000;
      expect(Math.abs(seconds - 3)).toBeLessThan(0.1);
      const frames = spawnSync(
        'ffprobe',
        ['-v', 'error', '-count_frames', '-select_streams', 'v:0', '-show_entries', 'stream=nb_read_frames', '-of', 'csv=p=0', file],
        { encoding: 'utf8' },
      );
      expect(frames.stdout.trim()).toBe('75');
      // A recording cut off after its second piece still opens (what was written stays playable).
      writeFileSync(join(dir, 'cut.mkv'), Buffer.concat(pieces.slice(0, 5)));
      const cut = spawnSync(
        'ffprobe',
        [
          '-v',
          'error',
          '-count_frames',
          '-select_streams',
          'v:0',
          '-show_entries',
          'stream=nb_read_frames',
          '-of',
          'csv=p=0',
          join(dir, 'cut.mkv'),
        ],
        { encoding: 'utf8' },
      );
      expect(Number(cut.stdout.trim())).toBeGreaterThan(10);
    } finally {
      rmSync(dir, { recursive: true, force: true });
    }
  }, 60000);
});
