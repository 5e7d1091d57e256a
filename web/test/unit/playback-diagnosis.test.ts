import { describe, expect, it } from 'vitest';
import { cardContent, diagnose, isDrmError, reportMailto, reportText, type CardInput } from '../../src/app/playback/diagnosis';

describe('diagnosis', () => {
  const hevc = { container: 'mp4', vcodec: 'hevc', acodec: 'aac' };
  const avi = { container: 'avi', vcodec: 'h264', acodec: 'mp3' };
  const mp4 = { container: 'mp4', vcodec: 'h264', acodec: 'aac' };
  it.each([
    ['desktop', mp4, 2, 'network'],
    ['desktop', hevc, 3, 'decode'],
    ['desktop', hevc, 4, 'decode'],
    ['web', hevc, 2, 'hevc'],
    ['web', mp4, 2, 'network'],
    ['web', avi, 4, 'codec'],
    ['web', mp4, 3, 'decode'],
    ['web', mp4, 4, 'generic'],
    ['phone', undefined, null, 'generic'],
  ])('%s %j code %s -> %s', (platform, probe, code, kind) => {
    expect(diagnose(platform as never, probe, code as number | null)).toBe(kind);
  });
});

const card = (o: Partial<CardInput>) => cardContent({ kind: 'generic', platform: 'web', browserFile: false, hasNext: false, ...o });

describe('error card words', () => {
  it('titles by kind', () => {
    expect(card({ kind: 'http' }).title.key).toBe('err.titleHttp');
    expect(card({ kind: 'network' }).title.key).toBe('err.titleNetwork');
    expect(card({ kind: 'decode' }).title.key).toBe('err.titleDecode');
    expect(card({ kind: 'hevc' }).title.key).toBe('err.title');
  });

  it('messages: detail cut to 200 for network and decode, the own text with the detail cut to 120 otherwise', () => {
    const long = 'x'.repeat(300);
    expect(card({ kind: 'network', detail: long }).message.raw).toHaveLength(200);
    expect(card({ kind: 'decode', detail: 'boom' }).message).toEqual({ key: '', raw: 'boom' });
    expect(card({ kind: 'decode' }).message.key).toBe('err.decode');
    const g = card({ kind: 'generic', detail: long });
    expect(g.message.key).toBe('err.generic');
    expect(g.message.suffix).toBe(` (${'x'.repeat(120)})`);
    expect(card({ kind: 'generic', browserFile: true }).message.key).toBe('err.decode');
    expect(card({ kind: 'generic', browserFile: false }).message.key).toBe('err.generic');
    expect(card({ kind: 'hevc' }).message.key).toBe('err.hevc');
    expect(card({ kind: 'codec', probe: { container: 'avi', vcodec: 'mpeg4' } }).message).toEqual({
      key: 'err.codec',
      vars: { fmt: 'avi / mpeg4' },
    });
    expect(card({ kind: 'hevc', platform: 'phone' }).message).toEqual({ key: 'err.appCodec', vars: { fmt: 'HEVC' } });
    expect(card({ kind: 'gone' }).message.key).toBe('err.contentGone');
    expect(card({ kind: 'viaOpen' }).message.key).toBe('err.useOpen');
  });

  it('tips, pausing, actions and the desktop link', () => {
    expect(card({ kind: 'hevc' }).tips.map((x) => x.key)).toEqual(['err.tryChrome', 'err.tipsGeneric']);
    expect(card({ kind: 'network' }).tips).toEqual([]);
    expect(card({ kind: 'decode', detail: 'd' }).tips).toEqual([]);
    expect(card({ kind: 'decode' }).tips.map((x) => x.key)).toEqual(['err.tipsGeneric']);
    expect(card({ kind: 'codec', platform: 'phone' }).tips).toEqual([]);
    expect(['hevc', 'codec', 'decode', 'network', 'generic'].map((k) => card({ kind: k as never }).pauses)).toEqual([
      true,
      true,
      true,
      false,
      false,
    ]);
    expect(card({ kind: 'gone' }).action.act).toBe('openFiles');
    expect(card({ kind: 'network' }).action).toEqual({ label: { key: 'h.retry' }, act: 'retry' });
    expect(card({ kind: 'decode', hasNext: true }).action.label).toEqual({ key: 'ctl.next', suffix: ' ⏭' });
    expect(card({ kind: 'decode', hasNext: false }).action.label).toEqual({ key: 'ctl.next' });
    expect(card({ kind: 'decode', installerKnown: true }).tryDesktop).toBe(true);
    expect(card({ kind: 'network', installerKnown: true }).tryDesktop).toBe(false);
    expect(card({ kind: 'decode', installerKnown: true, platform: 'desktop' }).tryDesktop).toBe(false);
  });

  it('DRM refusals are recognised at the end of the text', () => {
    expect(['drm', 'site: drm', 'blocked:drm', 'x drm '].map(isDrmError)).toEqual([true, true, true, true]);
    expect(['drmx', 'nodrm', 'drm rights'].map(isDrmError)).toEqual([false, false, false]);
  });
});

describe('report', () => {
  it('seven lines; unsafe values become "?"', () => {
    const text = reportText({
      version: '0.1.80',
      platform: 'web',
      probe: { container: 'mp4', vcodec: 'h264\nerror: forged', acodec: 'aac' },
      mode: 'remux',
      kind: 'decode',
      ua: 'Mozilla/5.0\r\nX: y',
    });
    expect(text.split('\n')).toEqual([
      'Orvellascope 0.1.80 · Web',
      'format: mp4 / ? / aac',
      'engine: remux',
      'error: decode',
      'UA: Mozilla/5.0  X: y',
      '',
      '—',
    ]);
    const none = reportText({
      version: '0.1.80',
      platform: 'desktop',
      probe: { vcodec: 'a b' },
      mode: '',
      kind: 'generic',
      ua: 'u'.repeat(400),
    });
    expect(none.split('\n')[1]).toBe('format: ?');
    expect(none.split('\n')[2]).toBe('engine: ?');
    expect(none.split('\n')[4]).toBe(`UA: ${'u'.repeat(300)}`);
  });

  it('mail link with the subject and the text URI-encoded', () => {
    expect(reportMailto('help@x.test', 'a & b\nc')).toBe(
      'mailto:help@x.test?subject=%5BOrvellascope%5D%20playback%20problem&body=a%20%26%20b%0Ac',
    );
  });
});
