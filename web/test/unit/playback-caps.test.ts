import { describe, expect, it } from 'vitest';
import { LocalStore, MemoryStorage } from '../../src/app/core/store';
import {
  capContentType,
  capsLine,
  capsNeedRefresh,
  heightLabel,
  classWidth,
  convLabel,
  grabHeightCap,
  hlsLevelCap,
  maxResClass,
  measureCaps,
  measureCodec,
  pictureClass,
  readCaps,
  CAPS_KEY,
} from '../../src/app/playback/caps';

describe('capability content types', () => {
  it.each([
    ['h264', 1080, 'video/mp4; codecs="avc1.640033"'],
    ['h264', 4320, 'video/mp4; codecs="avc1.64003C"'],
    ['hevc', 2160, 'video/mp4; codecs="hvc1.1.6.L153.B0"'],
    ['hevc', 4320, 'video/mp4; codecs="hvc1.1.6.L183.B0"'],
    ['hevc', 8640, 'video/mp4; codecs="hvc1.1.6.L186.B0"'],
    ['vp9', 1440, 'video/webm; codecs="vp09.00.51.08"'],
    ['vp9', 8640, 'video/webm; codecs="vp09.00.62.08"'],
    ['av1', 4320, 'video/mp4; codecs="av01.0.17M.08"'],
  ])('%s %i', (c, h, want) => expect(capContentType(c as never, h as number)).toBe(want));
});

describe('measuring', () => {
  it('stops at the first height that is not supported and smooth', async () => {
    const asked: number[] = [];
    const h = await measureCodec('vp9', {
      canPlayType: () => '',
      decodingInfo: async (cfg) => {
        asked.push(cfg.video.height);
        expect(cfg.video.bitrate).toBe(cfg.video.width * cfg.video.height * 3);
        return { supported: true, smooth: cfg.video.height !== 2160 };
      },
    });
    expect(h).toBe(1440);
    expect(asked).toEqual([1080, 1440, 2160]);
  });

  it('without the query: "probably" counts, smooth only up to 2160', async () => {
    expect(await measureCodec('h264', { canPlayType: () => 'probably' })).toBe(2160);
    expect(await measureCodec('hevc', { canPlayType: () => 'maybe' })).toBe(0);
  });

  it('best of the four, stored and read back; bad records read as none', async () => {
    const rec = await measureCaps({ canPlayType: (t) => (t.includes('avc1') ? 'probably' : '') }, 'UA', 5);
    expect(rec).toEqual({ at: 5, ua: 'UA', max: { h264: 2160, hevc: 0, vp9: 0, av1: 0 }, best: 2160 });
    const local = new MemoryStorage();
    const s = new LocalStore(local, null);
    s.set(CAPS_KEY, rec);
    expect(readCaps(s)).toEqual(rec);
    s.set(CAPS_KEY, { ...rec, max: { ...rec.max, av1: 1234 } });
    expect(readCaps(s)).toBeNull();
  });

  it('refresh when forced, missing, another browser or older than 30 days', () => {
    const rec = { at: 1000, ua: 'A', max: { h264: 1080, hevc: 0, vp9: 0, av1: 0 }, best: 1080 };
    expect(capsNeedRefresh(rec, 'A', 1000 + 2_592_000_000)).toBe(false);
    expect(capsNeedRefresh(rec, 'A', 1001 + 2_592_000_000)).toBe(true);
    expect(capsNeedRefresh(rec, 'B', 1000)).toBe(true);
    expect(capsNeedRefresh(rec, 'A', 1000, true)).toBe(true);
    expect(capsNeedRefresh(null, 'A', 1000)).toBe(true);
  });
});

describe('resolution classes and caps', () => {
  it('maximum playback resolution: auto is the measured best, 2160 unmeasured, never below 1080', () => {
    expect(maxResClass('auto', null)).toBe(2160);
    expect(maxResClass('auto', 0)).toBe(2160);
    expect(maxResClass('auto', 4320)).toBe(4320);
    expect(maxResClass('1440', 4320)).toBe(1440);
    expect([1080, 1440, 2160, 4320, 8640, 720].map(classWidth)).toEqual([1920, 2560, 3840, 7680, 15360, 3840]);
    expect([convLabel(7680), convLabel(3840)]).toEqual(['8K', '4K']);
  });

  it('downloader height cap', () => {
    expect(grabHeightCap(720, 'auto', 4320, null)).toBe(720);
    expect(grabHeightCap(null, 'auto', null, null)).toBe(2160);
    expect(grabHeightCap(null, '4320', null, 1440)).toBe(1440);
  });

  it('picture class and the hls.js level cap', () => {
    expect(pictureClass(3840, 1600)).toBe(2160);
    expect(pictureClass(1920, 1080)).toBe(1080);
    expect(pictureClass(1280, 720)).toBe(720);
    const levels = [
      { width: 640, height: 360 },
      { width: 1920, height: 1080 },
      { width: 3840, height: 2160 },
    ];
    expect(hlsLevelCap(levels, 1440)).toBe(1);
    expect(hlsLevelCap(levels, 4320)).toBe(2);
    expect(hlsLevelCap([{ width: 3840, height: 2160 }], 1080)).toBe(-1);
  });
});

describe('capability line', () => {
  it('labels each codec by its highest smooth height', () => {
    expect([1080, 1440, 2160, 4320, 8640, 720].map(heightLabel)).toEqual(['FHD', '2K', '4K', '8K', '16K', '720p']);
    expect(capsLine({ at: 0, ua: '', max: { h264: 2160, hevc: 0, vp9: 1440, av1: 8640 }, best: 8640 })).toBe(
      'AV1 16K · VP9 2K · HEVC ✗ · H264 4K',
    );
    expect(capsLine(null)).toBe('AV1 ✗ · VP9 ✗ · HEVC ✗ · H264 ✗');
  });
});
