import { afterEach, describe, expect, it, vi } from 'vitest';
import { NO_BRIDGE, errorText, hasDesktopBridge, listen, native, openFilesDialog, openFolderDialog } from '../../src/app/bridge/native';

type Call = { cmd: string; args: unknown; opts: unknown };

function install(answer: (cmd: string) => Promise<unknown>, open?: (o: unknown) => Promise<unknown>) {
  const calls: Call[] = [];
  const listeners = new Map<string, (p: unknown) => void>();
  (globalThis as Record<string, unknown>).__OVS__ = {
    invoke: (cmd: string, args: unknown, opts: unknown) => {
      calls.push({ cmd, args, opts });
      return answer(cmd);
    },
    listen: (ev: string, cb: (p: unknown) => void) => {
      listeners.set(ev, cb);
      return () => listeners.delete(ev);
    },
    open: open ?? (async () => null),
    message: async () => {},
    onDragDrop: () => () => {},
  };
  return { calls, listeners };
}

afterEach(() => {
  delete (globalThis as Record<string, unknown>).__OVS__;
});

describe('native bridge', () => {
  it('without the shell every command rejects with a clear text and the defaults still answer', async () => {
    expect(hasDesktopBridge()).toBe(false);
    await expect(native.probe('/a.mp4')).rejects.toBe(NO_BRIDGE);
    expect(await native.launch_files()).toEqual([]);
    expect(await native.app_busy()).toBe(false);
    expect(await native.ytdl_search_gen()).toBe(0);
    await expect(native.win_title('x')).resolves.toBeUndefined();
    expect(listen('open-files', () => {})).toBeTypeOf('function');
  });

  it('sends the argument keys exactly, with null for missing optional values', async () => {
    const { calls } = install(async () => 'ok');
    await native.media_url('/v/a.mkv', 'remux', 12.5, 1, { maxH: 1080 });
    await native.url_stream('https://x/y', 'direct', 0);
    await native.ytdl_stream('https://v/1', true, 'direct', 3, { cap: 720 });
    await native.ytdl_search('cats', 'yt', 7);
    await native.win_mini(true);
    await native.cast_control('seek');
    await native.ytdl_install();
    await native.ytdl_install(true);
    expect(calls.map((c) => [c.cmd, c.args])).toEqual([
      ['media_url', { path: '/v/a.mkv', mode: 'remux', start: 12.5, audio: 1, maxH: 1080, fps: null, boost: null }],
      ['url_stream', { url: 'https://x/y', mode: 'direct', start: 0, maxH: null, fps: null, boost: null, probe: true }],
      [
        'ytdl_stream',
        { url: 'https://v/1', audio: true, mode: 'direct', start: 3, fresh: false, height: 0, cap: 720, fps: null, boost: null },
      ],
      ['ytdl_search', { q: 'cats', site: 'yt', n: 20, newest: false, gen: 7 }],
      ['win_mini', { on: true, width: 980, height: 88 }],
      ['cast_control', { action: 'seek', value: 0 }],
      ['ytdl_install', {}],
      ['ytdl_install', { nightly: true }],
    ]);
  });

  it('save_bytes sends the raw bytes with the URI-encoded name in "x-name"', async () => {
    const { calls } = install(async () => '/home/u/Downloads/Orvellascope/a b.png');
    const bytes = new Uint8Array([1, 2, 3]);
    expect(await native.save_bytes(bytes, 'a b/ü.png')).toBe('/home/u/Downloads/Orvellascope/a b.png');
    expect(calls[0]!.args).toBe(bytes);
    expect(calls[0]!.opts).toEqual({ headers: { 'x-name': 'a%20b%2F%C3%BC.png' } });
  });

  it('failures reject with the error text; the defaulting wrappers answer their default', async () => {
    install(async (cmd) => {
      if (cmd === 'ytdl_search_gen') return 'seven';
      if (cmd === 'launch_files') return { not: 'a list' };
      throw cmd === 'probe' ? new Error('not a media file') : 'network path';
    });
    await expect(native.probe('/x')).rejects.toBe('not a media file');
    await expect(native.list_media('//srv/share')).rejects.toBe('network path');
    expect(await native.ytdl_search_gen()).toBe(0);
    expect(await native.launch_files()).toEqual([]);
    expect(await native.app_busy()).toBe(false);
    await expect(native.win_close_ack()).resolves.toBeUndefined();
    await expect(native.audio_levels_cancel()).resolves.toBeUndefined();
    await expect(native.ytdl_search_stop(3)).resolves.toBeUndefined();
  });

  it('a throwing event handler does not break the bridge; unlisten works', () => {
    const { listeners } = install(async () => null);
    const seen: unknown[] = [];
    const un = listen('open-files', (p) => {
      seen.push(p);
      throw new Error('handler bug');
    });
    const err = vi.spyOn(console, 'error').mockImplementation(() => {});
    listeners.get('open-files')!(['/a.mp4']);
    expect(seen).toEqual([['/a.mp4']]);
    un();
    expect(listeners.has('open-files')).toBe(false);
    err.mockRestore();
  });

  it('open dialogs: one answer becomes a list, none an empty list; a folder is a path or null', async () => {
    let answer: unknown = '/one.mp4';
    install(
      async () => null,
      async () => answer,
    );
    expect(await openFilesDialog()).toEqual(['/one.mp4']);
    answer = null;
    expect(await openFilesDialog()).toEqual([]);
    answer = ['/a', 7, '/b'];
    expect(await openFilesDialog()).toEqual(['/a', '/b']);
    answer = '/dir';
    expect(await openFolderDialog()).toBe('/dir');
    answer = null;
    expect(await openFolderDialog()).toBeNull();
  });

  it('answers are decoded once into their types, whatever shape arrives', async () => {
    let answer: unknown = null;
    install(async () => answer);
    // A real probe answer keeps its values; unknown texts become undefined, unknown amounts 0.
    answer = {
      name: 'a.mkv',
      size: 1234,
      container: 'matroska',
      duration: 12.5,
      vcodec: 'hevc',
      acodec: '',
      width: 1920,
      height: 1080,
      audio: [{ index: 1, codec: 'aac', lang: 'en', title: null, default: true }],
      subs: [{ index: 2, codec: 'subrip' }],
      direct_ok: false,
      needs: 'remux',
      hdr: false,
      pix_fmt: 'yuv420p',
      fps: null,
      sample_rate: 48000,
      channels: 2,
      chapters: [{ start: 10.5, title: 'Two' }, { start: '20' }, { start: 30, title: null }, 'x'],
    };
    const p = await native.probe('/a.mkv');
    expect(p).toMatchObject({
      size: 1234,
      container: 'matroska',
      duration: 12.5,
      vcodec: 'hevc',
      acodec: undefined,
      needs: 'remux',
      fps: 0,
    });
    expect(p.audio).toEqual([{ index: 1, codec: 'aac', lang: 'en', title: null, default: true }]);
    expect(p.subs).toEqual([{ index: 2, codec: 'subrip', lang: null, title: null, default: false }]);
    expect(p.chapters).toEqual([
      { start: 10.5, title: 'Two' },
      { start: 30, title: '' },
    ]);
    const cases: [() => Promise<unknown>, unknown, unknown][] = [
      [
        () => native.probe('/x'),
        'text',
        { size: 0, duration: 0, width: 0, height: 0, audio: [], subs: [], direct_ok: false, hdr: false, fps: 0, chapters: [] },
      ],
      [
        () => native.url_stream('https://x/y', 'remux', 0),
        { url: 'http://127.0.0.1:1/s/t', duration: 61 },
        { url: 'http://127.0.0.1:1/s/t', duration: 61 },
      ],
      [() => native.url_stream('https://x/y', 'remux', 0), { duration: -1 }, { url: null, duration: 0 }],
      [
        () => native.ytdl_stream('https://v/1', false, 'remux', 0),
        { url: 'u', live: true, title: 'T' },
        { url: 'u', duration: 0, live: true, title: 'T' },
      ],
      [() => native.set_max_width(1920), { h264: 'libx264', av1: null, max_width: 1920 }, { h264: 'libx264', av1: null, max_width: 1920 }],
      [() => native.set_max_width(1920), [], null],
      [() => native.sibling_subs('/a.mkv'), { subs: ['/a.srt', 3], videos: null }, { subs: ['/a.srt'], videos: 0 }],
      [() => native.sibling_subs('/a.mkv'), { subs: [], videos: 4 }, { subs: [], videos: 4 }],
      [
        () => native.scan_page('https://p'),
        [{ url: 'https://m.mp4', kind: 'video' }, { kind: 'x' }],
        [{ url: 'https://m.mp4', kind: 'video' }],
      ],
      [() => native.read_small_file('/a.srt'), [72, 105, 300], new Uint8Array([72, 105, 44])],
      [() => native.list_media('/d'), ['/d/a.mp4', null], ['/d/a.mp4']],
      [() => native.win_peek(true), 'yes', false],
      [
        () => native.win_wall(true),
        [{ x: 0, y: 0, w: 1920, h: 1080, scale: 1, main: true }],
        [{ x: 0, y: 0, w: 1920, h: 1080, scale: 1, main: true }],
      ],
    ];
    for (const [run, given, expected] of cases) {
      answer = given;
      expect(await run(), JSON.stringify(given)).toEqual(expected);
    }
    answer = { not: 'bytes' };
    await expect(native.read_small_file('/a.srt')).rejects.toBe('not a text file');
  });

  it('error texts of every shape become strings', () => {
    expect(errorText('busy')).toBe('busy');
    expect(errorText(new Error('timeout'))).toBe('timeout');
    expect(errorText({ message: 'x' })).toBe('x');
    expect(errorText(42)).toBe('42');
  });
});
